#pragma once
// What the crash handler hands the crash helper, the program beside the library that reads the crashed process
// from outside (errorreporting/helper/). The handler starts it with these descriptors open:
//
//   0  the request below, written whole, then closed
//   1  the answer: one line, "ok <bytes>" when the completed report (of that many bytes) and the minidump are
//      written, else why not
//   3  the report as the handler wrote it (read only from its start)
//   4  an empty file beside the report that receives the completed report; the handler renames it over the
//      report when the answer is "ok" and the file holds the bytes it names
//   5  the minidump the handler wrote (read and write), or closed when there is none
//
// The helper may allocate and link what it likes; it runs outside the crashed process, whose crashing thread
// waits for the answer (with a time limit) while the helper holds its other threads stopped. It finds the report's
// sections at the offsets the request gives, and blanks the request's secret memory, the bytes of every variable it
// masks and every copy of what they hold (errorreporting/SecretRuns.h), in the report and the minidump.
#include <cstdint>

#include "errorreporting/CrashReport.h"

namespace errorreporting {

constexpr const char* kHelperFileName = "tarvik-crashhelper";

constexpr int kHelperRequestFd = 0;
constexpr int kHelperAnswerFd = 1;
constexpr int kHelperReportFd = 3;
constexpr int kHelperNewReportFd = 4;
constexpr int kHelperDumpFd = 5;

constexpr uint32_t kHelperMagic = 0x48435654;  // "TVCH"
constexpr uint32_t kHelperVersion = 3;
constexpr const char* kHelperDone = "ok";  // followed by a blank and the completed report's size in bytes

struct HelperFrame {
    uint64_t pc;
    uint64_t frame;  // the frame's stack pointer, as the report shows it
    uint32_t exact;  // pc is the instruction itself, not a return address
    uint32_t reserved;
};

struct HelperRequest {
    uint32_t magic;
    uint32_t version;
    int32_t processId;
    int32_t threadId;  // the crashing thread
    int32_t signal;
    int32_t signalCode;
    uint32_t flags;       // the report flags of this crash
    uint32_t hasContext;  // 0 when the crash came without a machine context
    uint64_t exceptionAddress;
    uint64_t registers[23];   // the context's general registers, indexed as ucontext_t's gregs
    uint8_t floatState[512];  // the FXSAVE area
    uint32_t frameCount;
    uint32_t hasDump;
    HelperFrame frames[kMaxFrames];  // the call stack as the report shows it
    ReportLayout layout;             // where the report's sections lie
    SecretMemory secrets;            // the command line's and the environment's secrets in the process's memory
};

}  // namespace errorreporting
