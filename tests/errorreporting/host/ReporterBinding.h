#pragma once
// How a crash host binds the exception reporter: loads the library by its path, points its reports at a folder and
// sets its flags, as the administration program does.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errorreporting/ErrorReportingApi.h"

// Binds the reporter in `library` to the report folder `folder`, with `flags` (hexadecimal) unless that is null or
// "-"; false, said on standard error where the library cannot be loaded, when it cannot be bound.
inline bool BindReporter(const char* library, const char* folder, const char* flags) {
    void* handle = dlopen(library, RTLD_NOW);
    if (!handle) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return false;
    }
    auto setFlags = reinterpret_cast<errorreporting::SetFlagsFunction>(dlsym(handle, "SetEXCPTHDLRFlags"));
    auto setDirectory = reinterpret_cast<errorreporting::SetDirectoryFunction>(dlsym(handle, "SetEXCPTHDLRDirectory"));
    if (!setFlags || !setDirectory || !setDirectory(folder))
        return false;
    if (flags && strcmp(flags, "-") != 0)
        setFlags(static_cast<uint32_t>(strtoul(flags, nullptr, 16)));
    return true;
}
