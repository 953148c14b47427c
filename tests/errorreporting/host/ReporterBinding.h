#pragma once
// How a crash host binds the exception reporter: loads the library by its path, points its reports at a folder and
// sets its flags, as the administration program does.
#include <dlfcn.h>
#include <sys/resource.h>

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

// A crash host's start: `argv` is HOST LIBRARY MODE FOLDER [FLAGS|-]. Leaves no core file (the crashes are meant)
// and binds the reporter; false, after a usage line where the arguments are too few, when the host cannot go on.
inline bool StartCrashHost(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s LIBRARY MODE FOLDER [FLAGS|-]\n", argv[0]);
        return false;
    }
    struct rlimit noCore {};
    setrlimit(RLIMIT_CORE, &noCore);
    return BindReporter(argv[1], argv[3], argc > 4 ? argv[4] : nullptr);
}
