// The pieces of a crash report that do not write a section: time, signal description, call stack, line output.
#include <execinfo.h>
#include <pthread.h>
#include <setjmp.h>
#include <unwind.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "errorreporting/CrashReport.h"
#include "errorreporting/ReportOutput.h"
#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"
#include "platform/FullIo.h"

#if !defined(__x86_64__)
#error "The exception reporter reads x86-64 machine contexts."
#endif

namespace errorreporting {

ReportTime TimeFromEpoch(int64_t seconds, int millisecond) {
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t secondOfDay = seconds - days * 86400;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t dayOfEra = z - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t mp = (5 * dayOfYear + 2) / 153;
    ReportTime t{};
    t.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
    t.hour = static_cast<int>(secondOfDay / 3600);
    t.minute = static_cast<int>(secondOfDay / 60 % 60);
    t.second = static_cast<int>(secondOfDay % 60);
    t.millisecond = millisecond;
    return t;
}

ReportTime LocalTimeNow(long utcOffsetSeconds) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return TimeFromEpoch(static_cast<int64_t>(now.tv_sec) + utcOffsetSeconds, static_cast<int>(now.tv_nsec / 1000000));
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

void DescribeSignal(int signal, const siginfo_t* info, const ucontext_t* context, CrashInfo& crash) {
    crash.kind = CrashKind::Signal;
    crash.signal = signal;
    crash.signalCode = info ? info->si_code : 0;
    crash.faultAddress = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
    crash.context = context;
    crash.exceptionAddress = context ? static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]) : 0;
    // Faults the processor raised come with si_code > 0; kill(), raise() and abort() give 0 or less.
    bool fault = crash.signalCode > 0;
    crash.noncontinuable = !fault;
    crash.parameterCount = 0;
    switch (signal) {
        case SIGSEGV:
            crash.exceptionCode = codes::kAccessViolation;
            // A page fault (trap 14) tells in its error code whether it wrote (bit 1) or fetched code (bit 4).
            if (fault && context && context->uc_mcontext.gregs[REG_TRAPNO] == 14) {
                greg_t error = context->uc_mcontext.gregs[REG_ERR];
                crash.parameters[0] = (error & 0x10) ? 8 : (error & 0x2) ? 1 : 0;
                crash.parameters[1] = crash.faultAddress;
                crash.parameterCount = 2;
            }
            break;
        case SIGBUS:
            crash.exceptionCode = crash.signalCode == BUS_ADRALN ? codes::kDatatypeMisalignment : codes::kInPageError;
            break;
        case SIGFPE:
            switch (crash.signalCode) {
                case FPE_INTDIV:
                    crash.exceptionCode = codes::kIntegerDivideByZero;
                    break;
                case FPE_INTOVF:
                    crash.exceptionCode = codes::kIntegerOverflow;
                    break;
                case FPE_FLTDIV:
                    crash.exceptionCode = codes::kFloatDivideByZero;
                    break;
                case FPE_FLTOVF:
                    crash.exceptionCode = codes::kFloatOverflow;
                    break;
                case FPE_FLTUND:
                    crash.exceptionCode = codes::kFloatUnderflow;
                    break;
                case FPE_FLTRES:
                    crash.exceptionCode = codes::kFloatInexactResult;
                    break;
                case FPE_FLTSUB:
                    crash.exceptionCode = codes::kArrayBoundsExceeded;
                    break;
                default:
                    crash.exceptionCode = codes::kFloatInvalidOperation;
                    break;
            }
            break;
        case SIGILL:
            crash.exceptionCode = crash.signalCode == ILL_PRVOPC || crash.signalCode == ILL_PRVREG
                                      ? codes::kPrivilegedInstruction
                                      : codes::kIllegalInstruction;
            break;
        case SIGABRT:
            crash.exceptionCode = codes::kFatalAppExit;
            crash.noncontinuable = true;
            break;
        default:
            crash.exceptionCode = static_cast<uint32_t>(signal);
            break;
    }
}

bool ReadProcStat(const char* path, ProcStat& stat) {
    char text[2048];
    if (ReadSmallFile(path, text, sizeof text) <= 0)
        return false;
    // The name may hold blanks and parentheses: it ends at the last ')'.
    char* open = strchr(text, '(');
    char* close = strrchr(text, ')');
    if (!open || !close || close < open)
        return false;
    *close = '\0';
    CopyText(stat.name, sizeof stat.name, open + 1);
    // Fields from the third (the state) on, numbered as proc(5) numbers them, up to the string blocks (48 to 51),
    // which kernels before 3.5 do not show.
    constexpr int kLastField = 51;
    int64_t fields[kLastField + 1] = {};
    const char* p = close + 1;
    const char* end = p + strlen(p);
    int field = 3;
    for (; field <= kLastField && p < end && *p != '\n'; ++field) {
        while (p < end && *p == ' ')
            ++p;
        bool negative = p < end && *p == '-';
        if (negative)
            ++p;
        uint64_t value = 0;
        if (field != 3 && !ParseUnsigned(&p, end, value))
            return false;
        if (field == 3)
            ++p;
        fields[field] = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    }
    if (field <= 24)
        return false;
    stat.parent = static_cast<int>(fields[4]);
    stat.minorFaults = static_cast<uint64_t>(fields[10]);
    stat.majorFaults = static_cast<uint64_t>(fields[12]);
    stat.userTicks = static_cast<uint64_t>(fields[14]);
    stat.kernelTicks = static_cast<uint64_t>(fields[15]);
    stat.priority = static_cast<long>(fields[18]);
    stat.nice = static_cast<long>(fields[19]);
    stat.threads = static_cast<long>(fields[20]);
    stat.startTicks = static_cast<uint64_t>(fields[22]);
    stat.blocks = {static_cast<uint64_t>(fields[48]), static_cast<uint64_t>(fields[49]),
                   static_cast<uint64_t>(fields[50]), static_cast<uint64_t>(fields[51])};
    return true;
}

void ParseRelease(const char* release, uint32_t& major, uint32_t& minor, uint32_t& build) {
    const char* p = release;
    const char* end = p + strlen(p);
    uint64_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        ParseUnsigned(&p, end, parts[i]);
        if (p >= end || *p != '.')
            break;
        ++p;
    }
    major = static_cast<uint32_t>(parts[0]);
    minor = static_cast<uint32_t>(parts[1]);
    build = static_cast<uint32_t>(parts[2]);
}

namespace {

// The uc_flags bit by which the kernel says it kept SS in the top 16 bits of REG_CSGSFS (UC_SIGCONTEXT_SS).
constexpr unsigned long kContextSavedSs = 0x2;

}  // namespace

SegmentSelectors ContextSegments(const ucontext_t& context) {
    uint64_t packed = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_CSGSFS]);
    SegmentSelectors segments{};
    segments.cs = static_cast<uint16_t>(packed);
    segments.gs = static_cast<uint16_t>(packed >> 16);
    segments.fs = static_cast<uint16_t>(packed >> 32);
    segments.ssSaved = (context.uc_flags & kContextSavedSs) != 0;
    segments.ss = segments.ssSaved ? static_cast<uint16_t>(packed >> 48) : 0;
    return segments;
}

namespace {

struct Walk {
    StackFrame* frames;
    size_t max;
    size_t count;
    bool matchPc;
    uintptr_t pc;
    uintptr_t skipFrom;
    uintptr_t skipTo;
    bool started;
    bool outermost;  // the walk came to the frame that has no caller (not to one it had no tables for)
};

_Unwind_Reason_Code WalkStep(struct _Unwind_Context* context, void* argument) {
    Walk& walk = *static_cast<Walk*>(argument);
    int beforeInstruction = 0;
    uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (!walk.started) {
        walk.started = walk.matchPc ? ip == walk.pc : !(ip >= walk.skipFrom && ip < walk.skipTo);
        if (!walk.started)
            return _URC_NO_REASON;
    }
    if (ip == 0) {
        walk.outermost = true;
        return _URC_END_OF_STACK;  // the outermost frame says it has no caller
    }
    if (walk.count >= walk.max)
        return _URC_END_OF_STACK;
    // The frame a signal interrupted gives its own instruction; the others give return addresses.
    walk.frames[walk.count++] = {ip, static_cast<uintptr_t>(_Unwind_GetCFA(context)), beforeInstruction != 0};
    return _URC_NO_REASON;
}

// The stack of the thread whose stack pointer is `rsp`: its mapping, or after an overflow (the stack pointer in the
// main stack's gap or in a thread's guard page) the readable mapping just above. False when neither is known.
bool ThreadStack(const ProcessMap& map, uintptr_t rsp, uintptr_t& start, uintptr_t& end) {
    const MemoryRegion* region = FindRegion(map, rsp);
    if (!region || !region->readable) {
        region = nullptr;
        for (size_t i = 0; i < map.regionCount; ++i) {
            const MemoryRegion& r = map.regions[i];
            if (r.readable && r.start > rsp && r.start - rsp <= 64 * 1024 && (!region || r.start < region->start))
                region = &r;
        }
    }
    if (!region)
        return false;
    start = region->start;
    end = region->end;
    return true;
}

bool IsCode(const ProcessMap* map, uintptr_t address) {
    if (!map) {
        unsigned char probe;
        return ReadOwnMemory(address, &probe, 1) == 1;
    }
    const MemoryRegion* region = FindRegion(*map, address);
    return region && region->executable;
}

// The frame-pointer chain from `rbp` on, for code without unwind tables and for what the unwinder could not walk.
// Each frame pointer is checked before anything is read through it: it lies in the thread's stack [stackStart,
// stackEnd), aligned, above the one before, with its pair of words inside the stack; without a map, every read goes
// through the guard all the same. A return address that leads to no code ends the chain.
size_t WalkFramePointers(const ProcessMap* map, uintptr_t rbp, uintptr_t stackStart, uintptr_t stackEnd,
                         StackFrame* frames, size_t count, size_t max) {
    uintptr_t below = 0;
    while (count < max && rbp != 0 && (rbp & 7) == 0 && rbp > below) {
        if (map && (rbp < stackStart || rbp > stackEnd - 16))
            break;
        uintptr_t pair[2];
        if (!ReadOwnMemoryWhole(rbp, pair, sizeof pair) || pair[1] == 0 || !IsCode(map, pair[1]))
            break;
        frames[count++] = {pair[1], rbp + 16, false};
        below = rbp;
        rbp = pair[0];
    }
    return count;
}

// The unwinder stops at a frame it has no tables for (code built without them), having handed that frame on: the
// frame-pointer chain from `rbp` (the crash's) is followed up to the first frame pointer at or above that frame's
// stack pointer, which is that frame's own, and the walk goes on by the chain from there. Frames the chain cannot
// place are left as they are.
size_t ContinueByFramePointers(const ProcessMap* map, uintptr_t rbp, uintptr_t stackStart, uintptr_t stackEnd,
                               StackFrame* frames, size_t count, size_t max) {
    if (count == 0 || count >= max || frames[count - 1].exact)
        return count;
    const uintptr_t lastStack = frames[count - 1].frame;
    uintptr_t below = 0;
    for (size_t step = 0; step < max && rbp != 0 && (rbp & 7) == 0 && rbp > below; ++step) {
        if (map && (rbp < stackStart || rbp > stackEnd - 16))
            break;
        if (rbp >= lastStack)
            return WalkFramePointers(map, rbp, stackStart, stackEnd, frames, count, max);
        uintptr_t saved = 0;
        if (!ReadOwnMemoryWhole(rbp, &saved, sizeof saved))
            break;
        below = rbp;
        rbp = saved;
    }
    return count;
}

// The unwinder of the C++ runtime reads the stack as its tables say, through whatever the registers hold: a frame
// found by a frame pointer that holds garbage would make it fault. While it walks, a fault of this thread comes back
// here (EscapeFromStackWalk) and the walk ends with the frames it found.
sigjmp_buf g_WalkEscape;
std::atomic<pid_t> g_WalkingThread{0};

void GuardedBacktrace(Walk& walk) {
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    // The mask as it is (the handler's signal blocked) comes back with the jump.
    if (sigsetjmp(g_WalkEscape, 1) == 0) {
        sigset_t previous;
        g_WalkingThread.store(CurrentThreadId());
        ::pthread_sigmask(SIG_UNBLOCK, &faults, &previous);
        _Unwind_Backtrace(WalkStep, &walk);
        g_WalkingThread.store(0);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    g_WalkingThread.store(0);
}

}  // namespace

void EscapeFromStackWalk(int signal) {
    if ((signal == SIGSEGV || signal == SIGBUS) && g_WalkingThread.load() != 0 &&
        g_WalkingThread.load() == CurrentThreadId())
        siglongjmp(g_WalkEscape, 1);
}

size_t CaptureStack(const CrashInfo& crash, const ProcessMap* map, uintptr_t skipFrom, uintptr_t skipTo,
                    StackFrame* frames, size_t max) {
    if (max == 0)
        return 0;
    const bool fromSignal = crash.kind == CrashKind::Signal && crash.context;
    const greg_t* regs = crash.context ? crash.context->uc_mcontext.gregs : nullptr;
    const uintptr_t rsp = regs ? static_cast<uintptr_t>(regs[REG_RSP]) : 0;
    const uintptr_t rbp = regs ? static_cast<uintptr_t>(regs[REG_RBP]) : 0;
    uintptr_t stackStart = 0;
    uintptr_t stackEnd = 0;
    const bool stackKnown = regs && (!map || ThreadStack(*map, rsp, stackStart, stackEnd));
    if (!fromSignal || IsCode(map, crash.exceptionAddress)) {
        Walk walk{frames, max, 0, fromSignal, crash.exceptionAddress, skipFrom, skipTo, false, false};
        GuardedBacktrace(walk);
        if (walk.count > 1 || !crash.context) {
            if (fromSignal && stackKnown && !walk.outermost)
                return ContinueByFramePointers(map, rbp, stackStart, stackEnd, frames, walk.count, max);
            return walk.count;
        }
    }
    const uintptr_t rip = static_cast<uintptr_t>(regs[REG_RIP]);
    if (!stackKnown) {
        frames[0] = {rip, rsp, true};
        return 1;
    }
    size_t count = 0;
    frames[count++] = {rip, rsp, true};
    // A call through a bad pointer (into data, or nowhere) faults before the callee runs: the caller's return
    // address is on top of the stack, and the caller's frame is the one the crash left.
    uintptr_t returnAddress = 0;
    if (!IsCode(map, rip) && max > 1 && (!map || (rsp >= stackStart && rsp + 8 <= stackEnd)) &&
        ReadOwnMemoryWhole(rsp, &returnAddress, sizeof returnAddress) && returnAddress != 0 &&
        IsCode(map, returnAddress)) {
        // The unwinder walks on from there when the kernel's record of the crash says the thread stood inside the
        // call: the instruction before the return address, the stack as it was before the call. The record is put
        // back as it was at once.
        auto* context = const_cast<ucontext_t*>(crash.context);
        greg_t* registers = context->uc_mcontext.gregs;
        const greg_t savedRip = registers[REG_RIP];
        const greg_t savedRsp = registers[REG_RSP];
        registers[REG_RIP] = static_cast<greg_t>(returnAddress - 1);
        registers[REG_RSP] = static_cast<greg_t>(rsp + 8);
        Walk walk{frames + count, max - count, 0, true, returnAddress - 1, skipFrom, skipTo, false, false};
        GuardedBacktrace(walk);
        registers[REG_RIP] = savedRip;
        registers[REG_RSP] = savedRsp;
        if (walk.count > 0) {
            // The caller's frame stands at its return address, as every other caller's does.
            frames[count] = {returnAddress, rsp + 8, false};
            return count + walk.count;
        }
        frames[count++] = {returnAddress, rsp + 8, false};
    }
    return WalkFramePointers(map, rbp, stackStart, stackEnd, frames, count, max);
}

void PreloadUnwinder() {
    void* addresses[4];
    ::backtrace(addresses, 4);
    StackFrame frames[4];
    Walk walk{frames, 4, 0, false, 0, 0, 0, true, false};
    _Unwind_Backtrace(WalkStep, &walk);
}

void ReportOutput::ReportPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = FormatTextV(m_Buffer, sizeof m_Buffer, format, args);
    va_end(args);
    Write(m_Buffer, length < sizeof m_Buffer ? length : sizeof m_Buffer - 1);
}

void ReportOutput::Write(const char* text, size_t length) {
    // Where copies of masked values stand; past the table's end one stretch takes in the rest: more is masked, never
    // less.
    constexpr size_t kMaxCopies = 32;
    TextSpan copies[kMaxCopies];
    size_t copyCount = 0;
    if (m_Runs) {
        m_Runs->FindTextCopies(reinterpret_cast<const uint8_t*>(text), length, [&](size_t begin, size_t end) {
            if (copyCount < kMaxCopies)
                copies[copyCount++] = {begin, end};
            else
                copies[kMaxCopies - 1].end = end;
        });
    }
    static constexpr char kMask[] = "********";
    char lines[2048];
    size_t used = 0;
    size_t copy = 0;
    for (size_t i = 0; i < length;) {
        if (used + sizeof kMask + 2 > sizeof lines) {
            Flush(lines, used);
            used = 0;
        }
        if (copy < copyCount && copies[copy].begin == i) {
            memcpy(lines + used, kMask, sizeof kMask - 1);
            used += sizeof kMask - 1;
            i = copies[copy++].end;
            continue;
        }
        if (text[i] == '\n')
            lines[used++] = '\r';
        lines[used++] = text[i++];
    }
    Flush(lines, used);
}

void ReportOutput::Flush(const char* text, size_t length) {
    if (m_Fd >= 0 && length > 0 && platform::WriteAll(m_Fd, std::string_view(text, length)))
        m_Position += length;
}

}  // namespace errorreporting
