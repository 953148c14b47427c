/* A stand-in for the exception reporter with its exports and their contract, so the program's binding can be
   tested without the real library. Its thread-stack export only counts who asked; FakeReporterThreadStackCalls
   tells the tests. */
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static uint32_t g_Flags = 0xFF7B;
static char g_Directory[260] = "/tmp";
static int g_ThreadStackCalls = 0;
static int g_ThreadStackLastThread = 0;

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

__attribute__((visibility("default"))) int SetEXCPTHDLRThreadStack(void) {
    __atomic_store_n(&g_ThreadStackLastThread, (int)syscall(SYS_gettid), __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&g_ThreadStackCalls, 1, __ATOMIC_SEQ_CST);
    return 1;
}

/* How many times a thread asked for its alternate stack, and (in `lastThread`) the id of the thread that asked
   last. */
__attribute__((visibility("default"))) int FakeReporterThreadStackCalls(int* lastThread) {
    if (lastThread)
        *lastThread = __atomic_load_n(&g_ThreadStackLastThread, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&g_ThreadStackCalls, __ATOMIC_SEQ_CST);
}
