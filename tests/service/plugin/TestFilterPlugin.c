/* A filter plug-in for the loader's tests. One source, built in several forms: TEST_PLUGIN_NAME names it, and
 * TEST_PLUGIN_VERSION, TEST_PLUGIN_NO_MAIN_ENTRY, TEST_PLUGIN_INIT_FAILS and TEST_PLUGIN_NO_EXPORT make the faulty
 * ones. Its clean-up appends its name and a line feed to the file that TARVIK_TEST_PLUGIN_LOG names. */
#include <stdio.h>
#include <stdlib.h>

#include "service/TemplatePluginInfo.h"

#ifndef TEST_PLUGIN_VERSION
#define TEST_PLUGIN_VERSION TEMPLATE_PLUGIN_INTERFACE_VERSION
#endif

static void Nothing(void) {}

static void CleanUp(void) {
    const char* log = getenv("TARVIK_TEST_PLUGIN_LOG");
    FILE* file = log ? fopen(log, "a") : NULL;
    if (file) {
        fputs(TEST_PLUGIN_NAME "\n", file);
        fclose(file);
    }
}

static const int kInitFailure = 1;

static const tagTemplatePluginInfo kInfo = {
    0,
    TEST_PLUGIN_VERSION,
    TEST_PLUGIN_NAME,
    Nothing,
#ifdef TEST_PLUGIN_INIT_FAILS
    &kInitFailure,
#else
    NULL,
#endif
    CleanUp,
    NULL,
#ifdef TEST_PLUGIN_NO_MAIN_ENTRY
    NULL,
#else
    Nothing,
#endif
    {NULL, NULL, Nothing, NULL},
};

#ifndef TEST_PLUGIN_NO_EXPORT
__attribute__((visibility("default"))) const tagTemplatePluginInfo* GetTemplatePluginInfo(void) {
    (void)kInitFailure;
    return &kInfo;
}
#else
__attribute__((visibility("default"))) const tagTemplatePluginInfo* GetSomethingElse(void) {
    (void)kInitFailure;
    return &kInfo;
}
#endif
