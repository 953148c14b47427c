#pragma once
// The four functions that libTarvikErrorReporting.so exports, for hosts that load it with dlopen and find them
// with dlsym. Loading the library installs the crash handlers; unloading it puts the previous ones back.
//
//   SetEXCPTHDLRFlags      replaces the report flags word (bits in errorreporting/CrashReport.h); returns 1
//   GetEXCPTHDLRFlags      the report flags word
//   SetEXCPTHDLRDirectory  the folder that reports go into, stored without one trailing '/'; returns 1, or 0 and
//                          keeps the folder it had for a null or too long path
//   GetEXCPTHDLRDirectory  the folder; the text belongs to the library and lives while it is loaded
//
// The host calls the setters from one thread, normally at start-up; a crash uses what is set at that moment.
#include <cstdint>

extern "C" {
int SetEXCPTHDLRFlags(uint32_t flags);
uint32_t GetEXCPTHDLRFlags(void);
int SetEXCPTHDLRDirectory(const char* directory);
const char* GetEXCPTHDLRDirectory(void);
}

namespace errorreporting {

constexpr const char* kLibraryFileName = "libTarvikErrorReporting.so";

using SetFlagsFunction = int (*)(uint32_t);
using GetFlagsFunction = uint32_t (*)();
using SetDirectoryFunction = int (*)(const char*);
using GetDirectoryFunction = const char* (*)();

}  // namespace errorreporting
