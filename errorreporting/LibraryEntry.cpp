// The library's load and unload hooks and its exports. Only the shared library holds this file: the object
// exists exactly while the library is loaded.
#include <new>

#include "errorreporting/ErrorReportingApi.h"
#include "errorreporting/ExceptionReporter.h"

using errorreporting::CExceptionReporter;

namespace {

alignas(CExceptionReporter) unsigned char g_Storage[sizeof(CExceptionReporter)];
CExceptionReporter* g_Reporter = nullptr;

}  // namespace

__attribute__((constructor)) static void InitExceptionReporter() {
    g_Reporter = new (g_Storage) CExceptionReporter();
}

__attribute__((destructor)) static void ExitExceptionReporter() {
    if (g_Reporter) {
        g_Reporter->~CExceptionReporter();
        g_Reporter = nullptr;
    }
}

extern "C" {

__attribute__((visibility("default"))) int SetEXCPTHDLRFlags(uint32_t flags) {
    if (!g_Reporter)
        return 0;
    g_Reporter->SetFlags(flags);
    return 1;
}

__attribute__((visibility("default"))) uint32_t GetEXCPTHDLRFlags(void) {
    return g_Reporter ? g_Reporter->GetFlags() : 0;
}

__attribute__((visibility("default"))) int SetEXCPTHDLRDirectory(const char* directory) {
    return g_Reporter && g_Reporter->SetReportDirectory(directory) ? 1 : 0;
}

__attribute__((visibility("default"))) const char* GetEXCPTHDLRDirectory(void) {
    return g_Reporter ? g_Reporter->GetReportDirectory() : "";
}

__attribute__((visibility("default"))) int SetEXCPTHDLRThreadStack(void) {
    return g_Reporter && g_Reporter->GiveThreadAlternateStack() ? 1 : 0;
}

}  // extern "C"
