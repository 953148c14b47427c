// The text report of a crash, section by section. Runs on the crashing thread inside the signal (or terminate)
// handler: every line goes through ReportOutput, every memory read through the guard, every file through plain
// system calls. Names from outside (of processes, threads, files, the environment's and the command line's
// strings) are written escaped, so that none can start a line of its own; the secrets among those strings are
// masked, in the text and in the memory dumps, and so are their copies under other names, wherever they stand.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errorreporting/CrashReport.h"
#include "errorreporting/ReportOutput.h"
#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"
#include "errorreporting/UnvouchedStack.h"

extern char** environ;

namespace errorreporting {
namespace {

bool IsNumber(const char* text) {
    if (!*text)
        return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

// Where an address lies: its module, the section of the module's file and the offset in that section.
struct LogicalAddress {
    const ModuleInfo* module;
    char section[64];
    uint64_t offset;
};

bool GetLogicalAddress(const CrashReport& report, uintptr_t address, LogicalAddress& where) {
    if (!report.map)
        return false;
    where.module = FindModule(*report.map, address);
    if (!where.module || !where.module->pathWhole)
        return false;
    ElfFile file;
    return file.Open(where.module->path) &&
           file.FindSection(address - where.module->loadBias, where.section, sizeof where.section, where.offset);
}

void PrintAddressDetails(const CrashReport& report, ReportOutput& out, const char* lead, uintptr_t address) {
    LogicalAddress where;
    if (GetLogicalAddress(report, address, where))
        out.ReportPrintf("%s0x%.16lX [%s]:0x%08X %s", lead, address, EscapedText(where.section).c_str(),
                         static_cast<unsigned>(where.offset), EscapedText(where.module->path).c_str());
    else
        out.ReportPrintf("%s0x%.16lX [UNKNOWN]", lead, address);
}

void ReportFileVersion(const char* path, ReportOutput& out) {
    uint32_t version[4];
    if (ReadFileVersion(path, version))
        out.ReportPrintf(" File Version: %u.%u.%u.%u\n", version[0], version[1], version[2], version[3]);
}

void ReportEnvironmentStrings(ReportOutput& out, const SecretRuns* runs) {
    static char masked[4096];
    out.ReportPrintf("Environment Strings:\n");
    for (char** entry = environ; entry && *entry; ++entry) {
        MaskEnvironmentEntry(*entry, masked, sizeof masked, runs);
        out.ReportPrintf(" %s\n", masked);
    }
    out.ReportPrintf("\n");
}

void ReportProcesses(const CrashReport& report, ReportOutput& out) {
    out.ReportPrintf("Processes:\n");
    int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out.ReportPrintf(" Failed to list the processes in /proc, Error:%d\n\n", errno);
        return;
    }
    FolderReader folder(fd);
    while (const char* name = folder.Next()) {
        if (!IsNumber(name))
            continue;
        char path[64];
        ProcStat stat;
        FormatText(path, sizeof path, "/proc/%s/stat", name);
        if (!ReadProcStat(path, stat))
            continue;  // gone meanwhile
        out.ReportPrintf(" Name: %s\n", EscapedText(stat.name).c_str());
        out.ReportPrintf(" Process ID: %s\n", name);
        out.ReportPrintf(" Threads: %ld\n", stat.threads);
        out.ReportPrintf(" Parent Process ID: %d\n", stat.parent);
        if (report.flags & flags::kProcessVersions) {
            FormatText(path, sizeof path, "/proc/%s/exe", name);
            ReportFileVersion(path, out);
        }
        out.ReportPrintf(" Base Priority: %ld\n\n", stat.nice);
    }
    ::close(fd);
}

// Seconds since 1970 at boot, from the "btime" line of /proc/stat (after lines that can be very long).
uint64_t BootTime() {
    int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    static LineReader reader;
    reader.Reset(fd);
    const char* line;
    size_t length;
    uint64_t value = 0;
    while (reader.Next(line, length)) {
        if (strncmp(line, "btime ", 6) == 0) {
            const char* p = line + 6;
            ParseUnsigned(&p, line + length, value);
            break;
        }
    }
    ::close(fd);
    return value;
}

void ReportThreads(const CrashReport& report, ReportOutput& out) {
    out.ReportPrintf("Threads:\n");
    int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out.ReportPrintf(" Failed to list the threads in /proc/self/task, Error:%d\n\n", errno);
        return;
    }
    uint64_t boot = BootTime();
    uint64_t ticks = report.facts->clockTicks > 0 ? static_cast<uint64_t>(report.facts->clockTicks) : 100;
    FolderReader folder(fd);
    while (const char* name = folder.Next()) {
        char path[96];
        ProcStat stat;
        FormatText(path, sizeof path, "/proc/self/task/%s/stat", name);
        if (!IsNumber(name) || !ReadProcStat(path, stat))
            continue;
        const char* end = name + strlen(name);
        uint64_t tid = 0;
        ParseUnsigned(&name, end, tid);
        out.ReportPrintf(" Thread ID: 0x%08X\n", static_cast<unsigned>(tid));
        out.ReportPrintf(" Name: %s\n", EscapedText(stat.name).c_str());
        out.ReportPrintf(" Priority Level: %ld\n", stat.priority);
        out.ReportPrintf(" Delta Priority: %ld\n", stat.nice);
        if (boot != 0) {
            // Creation time in UTC, as the system's thread times give it.
            uint64_t started = boot * 1000 + stat.startTicks * 1000 / ticks;
            ReportTime t = TimeFromEpoch(static_cast<int64_t>(started / 1000), static_cast<int>(started % 1000));
            out.ReportPrintf(" Creation Time: %02d:%02d:%02d.%03d %d/%d/%d (D/M/Y)\n", t.hour, t.minute, t.second,
                             t.millisecond, t.day, t.month, t.year);
        }
        out.ReportPrintf("  Kernel Time (Seconds): %lu\n", stat.kernelTicks / ticks);
        out.ReportPrintf(" User Time: (Seconds) %lu\n", stat.userTicks / ticks);
        out.ReportPrintf("\n");
    }
    ::close(fd);
}

void ReportModules(const CrashReport& report, ReportOutput& out) {
    out.ReportPrintf("Modules:\n");
    if (!report.map) {
        out.ReportPrintf(" Failed to read /proc/self/maps\n");
        return;
    }
    for (size_t i = 0; i < report.map->moduleCount; ++i) {
        const ModuleInfo& module = report.map->modules[i];
        out.ReportPrintf(" Name: %s\n", EscapedText(BaseName(module.path)).c_str());
        out.ReportPrintf(" Path: %s\n", EscapedText(module.path).c_str());
        out.ReportPrintf(" HMODULE: 0x%.16lX\n", module.base);
        out.ReportPrintf(" Size: %lu\n", module.end - module.base);
        if (module.buildIdSize > 0) {
            char hex[2 * kMaxBuildId + 1];
            for (size_t b = 0; b < module.buildIdSize; ++b)
                FormatText(hex + 2 * b, 3, "%02x", module.buildId[b]);
            out.ReportPrintf(" Build ID: %s\n", hex);
        }
        if (report.flags & flags::kModuleVariables)
            out.ReportPrintf("%s\n", kModuleVariablesMissing);
        if ((report.flags & flags::kModuleVersions) && module.pathWhole)
            ReportFileVersion(module.path, out);
        out.ReportPrintf("\n");
    }
}

uint16_t CurrentSelector(int which) {
    uint16_t value = 0;
    switch (which) {
        case 0:
            asm volatile("mov %%ds, %0" : "=r"(value));
            break;
        case 1:
            asm volatile("mov %%es, %0" : "=r"(value));
            break;
        default:
            asm volatile("mov %%ss, %0" : "=r"(value));
            break;
    }
    return value;
}

void ReportRegisters(const CrashReport& report, ReportOutput& out) {
    const ucontext_t* context = report.crash.context;
    if (!context)
        return;
    const greg_t* r = context->uc_mcontext.gregs;
    SegmentSelectors segments = ContextSegments(*context);
    unsigned cs = segments.cs;
    unsigned gs = segments.gs;
    unsigned fs = segments.fs;
    // SS, DS and ES never change in user space, so where the context lacks one the current one is the one the
    // thread had.
    unsigned ss = segments.ssSaved ? segments.ss : CurrentSelector(2);
    out.ReportPrintf("Registers:\n");
    struct Named {
        const char* format;
        int index;
    };
    static const Named kGeneral[] = {
        {" RAX    %.16llX\n", REG_RAX}, {" RBX    %.16llX\n", REG_RBX}, {" RCX    %.16llX\n", REG_RCX},
        {" RDX    %.16llX\n", REG_RDX}, {" RSI    %.16llX\n", REG_RSI}, {" RDI    %.16llX\n", REG_RDI},
        {" R8     %.16llX\n", REG_R8},  {" R9     %.16llX\n", REG_R9},  {" R10    %.16llX\n", REG_R10},
        {" R11    %.16llX\n", REG_R11}, {" R12    %.16llX\n", REG_R12}, {" R13    %.16llX\n", REG_R13},
        {" R14    %.16llX\n", REG_R14}, {" R15    %.16llX\n", REG_R15},
    };
    const MemoryRegion* stack = report.map ? FindRegion(*report.map, static_cast<uintptr_t>(r[REG_RSP])) : nullptr;
    // A register that holds a piece of a secret shows none of it; the minidump clears it. So does one that may hold
    // a variable's bytes, until the crash helper vouches for it: all but the pointers unwinding needs. RBP is one
    // of them: optimised code keeps variables in it as in any other, and only a frame pointer is needed.
    // Every register looked up at once: a large secret is read once, not once a register.
    uint64_t values[NGREG];
    RegisterBytes registers[NGREG];
    bool held[NGREG];
    for (size_t i = 0; i < NGREG; ++i) {
        values[i] = static_cast<uint64_t>(r[i]);
        registers[i] = {reinterpret_cast<const uint8_t*>(&values[i]), 0};
    }
    for (const Named& named : kGeneral)
        registers[named.index].size = sizeof values[0];
    registers[REG_RBP].size = sizeof values[0];
    static_assert(NGREG <= kMaxHeldRegisters);
    HeldSecretPieces(report.secrets, registers, NGREG, held, report.map);
    auto printGeneral = [&](const Named& named) {
        const auto value = static_cast<uint64_t>(r[named.index]);
        if (held[named.index] || !report.map || !StackWordStaysOpen(*report.map, stack, value)) {
            out.ReportPrintf("%.8s****************\n", named.format);
            return;
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        out.ReportPrintf(named.format, static_cast<unsigned long long>(r[named.index]));
#pragma GCC diagnostic pop
    };
    for (const Named& named : kGeneral)
        printGeneral(named);
    out.ReportPrintf(" CS:RIP %04X:%.16llX\n", cs, static_cast<unsigned long long>(r[REG_RIP]));
    out.ReportPrintf(" SS:RSP %04X:%.16llX\n", ss, static_cast<unsigned long long>(r[REG_RSP]));
    printGeneral({" RBP    %.16llX\n", REG_RBP});
    out.ReportPrintf(" DS     %04X\n", CurrentSelector(0));
    out.ReportPrintf(" ES     %04X\n", CurrentSelector(1));
    out.ReportPrintf(" FS     %04X\n", fs);
    out.ReportPrintf(" GS     %04X\n", gs);
    out.ReportPrintf(" Flags  %08X\n", static_cast<unsigned>(r[REG_EFL]));
    out.ReportPrintf("\n");
}

// One row per 64 bytes, from the start of the page that holds `address`, at most `length` bytes and never past
// the region's end. A byte that holds a secret of the command line or the environment, or a copy of one, shows as
// "**"; so does, in a `stack`, each byte the crash helper has yet to vouch for (errorreporting/UnvouchedStack.h).
void ReportMemoryDump(const CrashReport& report, ReportOutput& out, uintptr_t address, size_t length, bool stack) {
    const MemoryRegion* region = report.map ? FindRegion(*report.map, address) : nullptr;
    if (!region) {
        out.ReportPrintf("   Unable to get base address of the memory at 0x%.16lX\n", address);
        return;
    }
    uintptr_t base = address & ~static_cast<uintptr_t>(report.facts->pageSize - 1);
    if (base < region->start)
        base = region->start;
    size_t size = region->end - base < length ? region->end - base : length;
    char row[16 + 64 * 5 + 8];
    for (size_t at = 0; at + 64 <= size; at += 64) {
        unsigned char bytes[64];
        if (!ReadOwnMemoryWhole(base + at, bytes, sizeof bytes)) {
            out.ReportPrintf(
                "   Unable to get read access to memory, Address: 0x%.16lX, Base Address: 0x%.16lX, Size: %ld, "
                "Error:%d\n",
                address, base, static_cast<long>(size), EFAULT);
            return;
        }
        size_t used = FormatText(row, sizeof row, "   0x%.16lX", base + at);
        // The copies, marked in a copy of the row by zeros: a copy holds no zero byte, so each of its bytes changes.
        unsigned char marked[64];
        memcpy(marked, bytes, sizeof marked);
        BlankOwnCopies(report.runs, base + at, marked, sizeof marked, 0);
        bool closed[64] = {};
        if (stack)
            ForEachClosedStackByte(report.map, base + at, bytes, sizeof bytes, [&](size_t b) { closed[b] = true; });
        bool secret = report.secrets.Overlaps(base + at, base + at + 64);
        for (int b = 0; b < 64; ++b) {
            if (closed[b] || marked[b] != bytes[b] || (secret && report.secrets.Contains(base + at + b)))
                used += FormatText(row + used, sizeof row - used, " **");
            else
                used += FormatText(row + used, sizeof row - used, " %02X", bytes[b]);
            if (b % 8 == 7 && b != 63)
                used += FormatText(row + used, sizeof row - used, " -");
        }
        used += FormatText(row + used, sizeof row - used, "\n");
        out.Write(row, used);
    }
}

void ReportCallStack(const CrashReport& report, ReportOutput& out) {
    out.ReportPrintf("Call Stack:\n");
    for (size_t i = 0; i < report.frameCount; ++i) {
        const StackFrame& frame = report.frames[i];
        PrintAddressDetails(report, out, " ", frame.pc);
        // A return address points after the call; the call itself is one byte before.
        uintptr_t lookup = frame.exact ? frame.pc : frame.pc - 1;
        const ModuleInfo* module = report.map ? FindModule(*report.map, lookup) : nullptr;
        ElfFile file;
        char name[1024];
        uint64_t displacement = 0;
        if (module && module->pathWhole && file.Open(module->path) &&
            file.FindSymbol(lookup - module->loadBias, name, sizeof name, displacement))
            out.ReportPrintf(" %s+0x%.16lX", EscapedText(name).c_str(), frame.pc - (lookup - displacement));
        out.ReportPrintf("\n  Frame Pointer: 0x%.16lX\n", frame.frame);
        if (report.flags & flags::kRawStack) {
            out.ReportPrintf("\n  Raw Stack Dump\n");
            ReportMemoryDump(report, out, frame.frame - 160, report.facts->pageSize, true);
        }
        if (report.flags & flags::kMachineCode) {
            // An instruction outside code (a call through a bad pointer) lies in data, which is written as a stack
            // is: closed until the crash helper vouches for it.
            const MemoryRegion* code = report.map ? FindRegion(*report.map, frame.pc) : nullptr;
            out.ReportPrintf("\n  Machine code\n");
            ReportMemoryDump(report, out, frame.pc - 160, report.facts->pageSize, !code || !code->executable);
        }
        out.ReportPrintf("\n");
    }
    out.ReportPrintf("\n");
}

// The arguments with their secrets masked. The unmasked text does not stay in the buffer, which lies in this
// library's data and so in a completed minidump.
void ReportCommandLine(ReportOutput& out, const SecretRuns* runs) {
    static char text[4096];
    static char shown[4096];
    ssize_t size = ReadSmallFile("/proc/self/cmdline", text, sizeof text);
    MaskedCommandLine(text, size > 0 ? static_cast<size_t>(size) : 0, shown, sizeof shown, runs);
    memset(text, 0, sizeof text);
    out.ReportPrintf("Command Line: %s\n", shown);
}

}  // namespace

void WriteExceptionReport(const CrashReport& report, int fd, ReportLayout& layout) {
    layout = ReportLayout{};
    ReportOutput out(fd, 0, report.runs);
    const CrashInfo& crash = report.crash;
    const ReportTime& t = report.time;
    out.ReportPrintf("-----------------------------------------------------\n");
    out.ReportPrintf("Time of Exception: %02d:%02d:%02d.%03d %d/%d/%d (D/M/Y)\n", t.hour, t.minute, t.second,
                     t.millisecond, t.day, t.month, t.year);
    out.ReportPrintf("Exception Code: 0x%08X\n", crash.exceptionCode);
    if (crash.kind == CrashKind::Signal) {
        out.ReportPrintf("Signal: %d (%s), Code: %d\n", crash.signal, SignalName(crash.signal), crash.signalCode);
    } else {
        out.ReportPrintf("Uncaught Exception: %s\n",
                         crash.exceptionType ? EscapedText(crash.exceptionType, report.runs).c_str() : "[UNKNOWN]");
        if (crash.exceptionMessage)
            out.ReportPrintf("Exception Message: %s\n", EscapedText(crash.exceptionMessage, report.runs).c_str());
    }
    if (crash.exceptionCode == codes::kAccessViolation && crash.parameterCount >= 1) {
        if (crash.parameters[0] == 8)
            out.ReportPrintf(
                "Access Violation Exception: Due to the thread attempting to execute code at an inaccessible "
                "address\n");
        else if (crash.parameters[0] != 0)
            out.ReportPrintf(
                "Access Violation Exception: Due to the thread attempting to write to an inaccessible address\n");
        else
            out.ReportPrintf(
                "Access Violation Exception: Due to the thread attempting to read from an inaccessible address\n");
        if (crash.parameterCount >= 2)
            out.ReportPrintf("Access Violation Address: 0x%.16lX\n", crash.parameters[1]);
    }
    out.ReportPrintf(crash.noncontinuable ? "Exception is noncontinuable\n" : "Exception is continuable\n");
    PrintAddressDetails(report, out, "Exception Address Details: ", crash.exceptionAddress);
    out.ReportPrintf("\n");

    out.ReportPrintf("Process Path: %s\n", EscapedText(report.facts->programPath, report.runs).c_str());
    static char folder[kMaxPath];
    ssize_t length = ::readlink("/proc/self/cwd", folder, sizeof folder - 1);
    folder[length > 0 ? length : 0] = '\0';
    out.ReportPrintf("Current Directory: %s\n", EscapedText(folder, report.runs).c_str());
    ReportCommandLine(out, report.runs);
    out.ReportPrintf("Process ID: %d\n", static_cast<int>(::getpid()));
    out.ReportPrintf("Thread ID where exception has occurred: 0x%08X\n\n", static_cast<unsigned>(crash.threadId));

    if (report.flags & flags::kSystemDetails)
        ReportSystemDetails(report, out);
    if (report.flags & flags::kEnvironment)
        ReportEnvironmentStrings(out, report.runs);
    if (report.flags & flags::kProcesses)
        ReportProcesses(report, out);
    if (report.flags & flags::kThreads)
        ReportThreads(report, out);
    if (report.flags & flags::kModules) {
        layout.modulesStart = out.Position();
        ReportModules(report, out);
        layout.modulesEnd = out.Position();
    }
    if (report.flags & flags::kRegisters) {
        layout.registersStart = out.Position();
        ReportRegisters(report, out);
        layout.registersEnd = out.Position();
    }
    if (report.flags & flags::kCallStack) {
        layout.callStackStart = out.Position();
        ReportCallStack(report, out);
        layout.callStackEnd = out.Position();
    }
    layout.size = out.Position();
}

}  // namespace errorreporting
