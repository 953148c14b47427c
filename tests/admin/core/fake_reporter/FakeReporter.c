/* A stand-in for the exception reporter with its four exports and their contract, so the program's binding can
   be tested without the real library. */
#include <stdint.h>
#include <string.h>

static uint32_t g_Flags = 0xFF7B;
static char g_Directory[260] = "/tmp";

__attribute__((visibility("default"))) int SetEXCPTHDLRFlags(uint32_t flags) {
    g_Flags = flags;
    return 1;
}

__attribute__((visibility("default"))) uint32_t GetEXCPTHDLRFlags(void) {
    return g_Flags;
}

__attribute__((visibility("default"))) int SetEXCPTHDLRDirectory(const char* directory) {
    strncpy(g_Directory, directory ? directory : "", sizeof g_Directory - 1);
    g_Directory[sizeof g_Directory - 1] = '\0';
    size_t length = strlen(g_Directory);
    if (length > 0 && g_Directory[length - 1] == '/')
        g_Directory[length - 1] = '\0';
    return 1;
}

__attribute__((visibility("default"))) const char* GetEXCPTHDLRDirectory(void) {
    return g_Directory;
}
