#pragma once
// The functions that libTarvikErrorReporting.so exports, for hosts that load it with dlopen and find them with
// dlsym. Loading the library installs the crash handlers; unloading it puts the previous ones back.
//
//   SetEXCPTHDLRFlags        replaces the report flags word (bits in errorreporting/CrashReport.h); returns 1
//   GetEXCPTHDLRFlags        the report flags word
//   SetEXCPTHDLRDirectory    the folder that reports go into, stored without one trailing '/'; returns 1, or 0 and
//                            keeps the folder it had for a null or too long path
//   GetEXCPTHDLRDirectory    the folder; the text belongs to the library and lives while it is loaded
//   SetEXCPTHDLRThreadStack  gives the calling thread an alternate signal stack of the library's; returns 1 when
//                            the thread has one big enough for a report (given now, or had before), 0 when none
//                            could be made
//
// The host calls the setters from one thread, normally at start-up; a crash uses what is set at that moment.
//
// Threads. A crash handler runs on the crashing thread, and after a stack overflow that thread's own stack has no
// room left: only a thread with an alternate signal stack gets a report then. The thread that loads the library
// gets one at the load. Every other thread the host starts itself calls SetEXCPTHDLRThreadStack first thing, before
// it does its work; the stack is the thread's until it ends, when the library takes it back (a thread still
// running when the library is unloaded keeps it). Threads that a toolkit or another library starts on its own (a
// GUI kit's event threads, a resolver's) are out of the host's reach and go without: every crash on them is
// reported but a stack overflow, which ends the process with its signal and without a report.
#include <cstdint>

extern "C" {
int SetEXCPTHDLRFlags(uint32_t flags);
uint32_t GetEXCPTHDLRFlags(void);
int SetEXCPTHDLRDirectory(const char* directory);
const char* GetEXCPTHDLRDirectory(void);
int SetEXCPTHDLRThreadStack(void);
}

namespace errorreporting {

constexpr const char* kLibraryFileName = "libTarvikErrorReporting.so";

using SetFlagsFunction = int (*)(uint32_t);
using GetFlagsFunction = uint32_t (*)();
using SetDirectoryFunction = int (*)(const char*);
using GetDirectoryFunction = const char* (*)();
using SetThreadStackFunction = int (*)();

}  // namespace errorreporting
