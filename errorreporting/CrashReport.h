#pragma once
// What one crash hands to the report and minidump writers: the signal or uncaught exception with its machine
// context, the call stack, the process map and the facts that were cached when the library was loaded. Filled
// and read on the crashing thread only, while the crash latch is held; nothing here allocates.
#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "errorreporting/ProcessModules.h"
#include "errorreporting/ProcessSecrets.h"
#include "errorreporting/SecretMemory.h"
#include "errorreporting/SecretRuns.h"

namespace errorreporting {

// The line the handler writes for each module when its variables are asked for; the crash helper puts the
// module's variables in its place.
inline constexpr char kModuleVariablesMissing[] =
    " Variables for this Module: Debug Help dll not availble, Cannot display variable details";

// The report flags, by their bits.
namespace flags {
constexpr uint32_t kThreads = 0x1;
constexpr uint32_t kModules = 0x2;
constexpr uint32_t kModuleVariables = 0x4;
constexpr uint32_t kRegisters = 0x8;
constexpr uint32_t kCallStack = 0x10;
constexpr uint32_t kFrameVariables = 0x20;
constexpr uint32_t kNormalAttributes = 0x40;
constexpr uint32_t kMachineCode = 0x100;
constexpr uint32_t kRawStack = 0x200;
constexpr uint32_t kProcesses = 0x400;
constexpr uint32_t kSystemDetails = 0x800;
constexpr uint32_t kEnvironment = 0x1000;
constexpr uint32_t kModuleVersions = 0x2000;
constexpr uint32_t kProcessVersions = 0x4000;
constexpr uint32_t kMiniDump = 0x8000;
constexpr uint32_t kDefault = 0xFF7B;
}  // namespace flags

// Exception codes as the report shows them, by their Windows numbers, so that reports read the same everywhere.
namespace codes {
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kDatatypeMisalignment = 0x80000002;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kIntegerOverflow = 0xC0000095;
constexpr uint32_t kFloatDivideByZero = 0xC000008E;
constexpr uint32_t kFloatOverflow = 0xC0000091;
constexpr uint32_t kFloatUnderflow = 0xC0000093;
constexpr uint32_t kFloatInexactResult = 0xC000008F;
constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kFatalAppExit = 0x40000015;  // abort()
constexpr uint32_t kCppException = 0xE06D7363;  // an uncaught C++ exception
}  // namespace codes

enum class CrashKind { Signal, UncaughtException };

struct CrashInfo {
    CrashKind kind = CrashKind::Signal;
    int signal = 0;      // the signal the process ends with
    int signalCode = 0;  // si_code; 0 for an uncaught exception
    uint32_t exceptionCode = 0;
    bool noncontinuable = false;
    uintptr_t exceptionAddress = 0;  // the instruction
    // Access violations: parameter 0 is 1 for a write, 0 for a read; parameter 1 is the address.
    int parameterCount = 0;
    uint64_t parameters[2] = {};
    uintptr_t faultAddress = 0;  // si_addr
    const ucontext_t* context = nullptr;
    pid_t threadId = 0;
    const char* exceptionType = nullptr;  // uncaught exception: its type's name as the source writes it
    const char* exceptionMessage = nullptr;
};

// Facts taken when the library is loaded, where calls that are not safe in a signal handler are allowed.
struct LoadFacts {
    long utcOffsetSeconds = 0;
    long clockTicks = 100;
    size_t pageSize = 4096;
    long processorCount = 1;
    char programPath[kMaxPath] = {};
    char programName[256] = {};       // the program's file name without its extension
    char programExtension[256] = {};  // with its dot, or empty
    char userName[256] = {};
};

struct ReportTime {
    int year, month, day, hour, minute, second, millisecond;
};

struct StackFrame {
    uintptr_t pc;
    uintptr_t frame;  // the frame's stack pointer (where the frame it called began)
    bool exact;       // pc is the instruction itself (the faulting frame), not a return address
};

constexpr size_t kMaxFrames = 128;

struct CrashReport {
    CrashInfo crash;
    uint32_t flags = 0;
    ReportTime time{};
    const LoadFacts* facts = nullptr;
    ProcessMap* map = nullptr;  // null when /proc/self/maps could not be read
    StackFrame frames[kMaxFrames];
    size_t frameCount = 0;
    // The secret parts of the command line's and the environment's strings at the top of the main stack, and of every
    // string the environment names.
    SecretMemory secrets{};
    // Their runs, by which their copies under other names are found; null while none are known.
    const SecretRuns* runs = nullptr;
};

// Where the report's sections lie in its file, as byte offsets [start, end) (both 0 for a section not written),
// for the crash helper, which completes them: it finds them by these offsets, never by their titles, which a name
// from outside could imitate.
struct ReportLayout {
    uint64_t modulesStart, modulesEnd;
    uint64_t registersStart, registersEnd;
    uint64_t callStackStart, callStackEnd;
    uint64_t size;  // all that the handler wrote
};

// Local time now, from the clock and the UTC offset cached at load; and a UTC time from seconds since 1970.
ReportTime LocalTimeNow(long utcOffsetSeconds);
ReportTime TimeFromEpoch(int64_t seconds, int millisecond);

// The call stack of the crash: from the faulting instruction outwards for a signal, from the first frame
// outside [skipFrom, skipTo) (this library) for an uncaught exception. An instruction outside code (`map` tells
// where code is; without it, what cannot be read is none) is one a call through a bad pointer reached: its caller
// is found by the return address on top of the stack. What the unwinder cannot walk, the frame-pointer chain
// gives, each frame pointer checked against the thread's stack before anything is read through it.
size_t CaptureStack(const CrashInfo& crash, const ProcessMap* map, uintptr_t skipFrom, uintptr_t skipTo,
                    StackFrame* frames, size_t max);
// Called first by the fatal-signal handler: a fault of the thread that walks its stack in CaptureStack ends that
// walk there (it does not return); any other signal returns.
void EscapeFromStackWalk(int signal);
// Makes sure the unwinder is loaded and has done its first-time work, which allocates.
void PreloadUnwinder();

// The text report into the open file `fd`; `layout` receives where its sections lie.
void WriteExceptionReport(const CrashReport& report, int fd, ReportLayout& layout);
// The "System Details:" section.
class ReportOutput;
void ReportSystemDetails(const CrashReport& report, ReportOutput& out);
// The minidump into the open file `fd` (read and write).
void WriteMiniDump(const CrashReport& report, int fd);

// One line of /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat, the fields the report shows.
struct ProcStat {
    char name[64];
    int parent;
    long priority;
    long nice;
    long threads;
    uint64_t userTicks;
    uint64_t kernelTicks;
    uint64_t startTicks;
    uint64_t minorFaults;
    uint64_t majorFaults;
    StringBlocks blocks;  // zeros when the kernel does not show them, or not to this process
};

// Reads one such line; false when the file cannot be read or does not parse.
bool ReadProcStat(const char* path, ProcStat& stat);

// The first three numbers of a kernel release such as "6.1.0-18-amd64"; those missing are 0.
void ParseRelease(const char* release, uint32_t& major, uint32_t& minor, uint32_t& build);

// The segment selectors a machine context holds in REG_CSGSFS. SS is there only when the kernel says it saved it
// (`ssSaved`); otherwise the caller chooses what to show for it.
struct SegmentSelectors {
    uint16_t cs, gs, fs, ss;
    bool ssSaved;
};
SegmentSelectors ContextSegments(const ucontext_t& context);

// The Windows-style code, continuability and parameters of a signal.
void DescribeSignal(int signal, const siginfo_t* info, const ucontext_t* context, CrashInfo& crash);
// "SIGSEGV" and its siblings; "signal" for others.
const char* SignalName(int signal);

}  // namespace errorreporting
