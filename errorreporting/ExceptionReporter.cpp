#include "errorreporting/ExceptionReporter.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <typeinfo>

#include "errorreporting/CrashHelper.h"
#include "errorreporting/ReportOutput.h"
#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"
#include "osservices/Registry.h"
#include "platform/MachineRoot.h"

namespace errorreporting {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAlternateStackSize = 128 * 1024;
constexpr unsigned kMaxNameClashes = 1000;
constexpr unsigned kOtherThreadWaitMs = 30000;

// Process-wide state the handlers reach without the object: the previous actions, the reporter that is loaded,
// the crash latch.
struct sigaction g_PreviousActions[kSignalCount];
std::atomic<CExceptionReporter*> g_Active{nullptr};
std::atomic<pid_t> g_ReportingThread{0};
std::atomic<bool> g_ReportDone{false};
ProcessMap g_Map;
CrashReport g_Report;
ucontext_t g_TerminateContext;
char g_ExceptionMessage[1024];
HelperRequest g_HelperRequest;

int SignalIndex(int signal) {
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

int CreateReportFile(const char* directory, const ReportTime& t, const char* name, const char* extension,
                     const char* suffix, int openFlags, unsigned& number, char* path, size_t pathSize) {
    // The folder is not reached through a link and must be root's or this user's: someone else who can put a link
    // or a folder of theirs in its place would have the report written wherever they chose.
    const int folder = ::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return -1;
    struct stat info;
    int fd = -1;
    if (::fstat(folder, &info) == 0 && (info.st_uid == 0 || info.st_uid == ::geteuid())) {
        const size_t nameAt = strlen(directory) + 1;
        for (unsigned tries = 0; tries < kMaxNameClashes; ++tries, ++number) {
            char numberText[16] = "";
            if (number > 0)
                FormatText(numberText, sizeof numberText, "_%u", number);
            size_t length = FormatText(path, pathSize, "%s/%04d_%02d_%02d_%02d_%02d_%02d_%03d__%s%s%s%s", directory,
                                       t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond, name,
                                       extension, numberText, suffix);
            if (length >= pathSize)
                break;
            fd = ::openat(folder, path + nameAt, openFlags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0 || errno != EEXIST)
                break;
        }
    }
    ::close(folder);
    return fd;
}

CExceptionReporter::CExceptionReporter() {
    try {
        CacheLoadFacts();
        ReadRegistrySettings();
    } catch (...) {
        // Settings that cannot be read leave the defaults; loading never fails.
    }
    if (!LocateCrashHelper(m_HelperPath, sizeof m_HelperPath))
        m_HelperPath[0] = '\0';
    m_HelperLimitMs = CrashHelperLimitMs();
    const char* temporary = ::getenv("TMPDIR");
    if (!temporary || temporary[0] != '/' || !SetReportDirectory(temporary))
        SetReportDirectory("/tmp");
    PreloadUnwinder();
    InstallAlternateStack();

    g_Active.store(this);
    struct sigaction action {};
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &action, &g_PreviousActions[i]);
    m_PreviousTerminate = std::set_terminate(OnTerminate);
}

CExceptionReporter::~CExceptionReporter() {
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        if (::sigaction(kSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == OnSignal)
            ::sigaction(kSignals[i], &g_PreviousActions[i], nullptr);
    }
    if (std::get_terminate() == OnTerminate)
        std::set_terminate(m_PreviousTerminate);
    g_Active.store(nullptr);
    RemoveAlternateStack();
}

bool CExceptionReporter::SetReportDirectory(const char* directory) {
    if (!directory)
        return false;
    size_t length = strnlen(directory, sizeof m_ReportDirectory);
    if (length >= sizeof m_ReportDirectory)
        return false;
    memcpy(m_ReportDirectory, directory, length);
    if (length > 0 && m_ReportDirectory[length - 1] == '/')
        --length;
    m_ReportDirectory[length] = '\0';
    return true;
}

void CExceptionReporter::CacheLoadFacts() {
    struct tm local {};
    time_t now = ::time(nullptr);
    if (::localtime_r(&now, &local))
        m_Facts.utcOffsetSeconds = local.tm_gmtoff;
    long value = ::sysconf(_SC_CLK_TCK);
    if (value > 0)
        m_Facts.clockTicks = value;
    value = ::sysconf(_SC_PAGESIZE);
    if (value > 0)
        m_Facts.pageSize = static_cast<size_t>(value);
    value = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (value > 0)
        m_Facts.processorCount = value;

    std::string program = platform::ProgramPath();
    CopyText(m_Facts.programPath, sizeof m_Facts.programPath, program.c_str());
    std::string file = BaseName(program.c_str());
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0)
        dot = file.size();
    CopyText(m_Facts.programName, sizeof m_Facts.programName, file.substr(0, dot).c_str());
    CopyText(m_Facts.programExtension, sizeof m_Facts.programExtension, file.substr(dot).c_str());

    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        CopyText(m_Facts.userName, sizeof m_Facts.userName, found->pw_name);
}

void CExceptionReporter::ReadRegistrySettings() {
    std::string key =
        std::string("SOFTWARE\\quorvel\\Crashreporter\\") + m_Facts.programName + m_Facts.programExtension;
    platform::Registry::Key settings;
    if (platform::Registry::OpenKey(platform::Registry::Root::LocalMachine, key,
                                    platform::Registry::kRead | platform::Registry::kWow64_64Key, settings) != 0)
        return;
    uint32_t value = 0;
    uint32_t size = sizeof value;
    if (settings.QueryValue("Flags", nullptr, &value, &size) == 0 && size == sizeof value)
        m_Flags.store(value);
}

void CExceptionReporter::InstallAlternateStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0)
        return;
    if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAlternateStackSize)
        return;  // the host's own is big enough
    m_PreviousAlternateStack = current;
    size_t guard = m_Facts.pageSize;
    size_t size = kAlternateStackSize + static_cast<size_t>(SIGSTKSZ);
    void* memory =
        ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return;
    // A guard page below, so that an overflow of the handler itself faults instead of writing past the stack.
    ::mprotect(memory, guard, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + guard;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, guard + size);
        return;
    }
    m_AlternateStack = memory;
    m_AlternateStackSize = guard + size;
    m_AlternateStackThread = CurrentThreadId();
}

void CExceptionReporter::RemoveAlternateStack() {
    if (!m_AlternateStack)
        return;
    // Only the thread that got the stack can take it back; on another thread the stack stays mapped, since the
    // loading thread may still switch to it.
    stack_t current{};
    if (CurrentThreadId() != m_AlternateStackThread || ::sigaltstack(nullptr, &current) != 0 ||
        current.ss_sp != static_cast<char*>(m_AlternateStack) + m_Facts.pageSize || (current.ss_flags & SS_ONSTACK))
        return;
    // The host's own (smaller) stack comes back, or none.
    stack_t previous = m_PreviousAlternateStack;
    if (previous.ss_flags & SS_DISABLE) {
        previous = stack_t{};
        previous.ss_flags = SS_DISABLE;
    }
    if (::sigaltstack(&previous, nullptr) == 0) {
        ::munmap(m_AlternateStack, m_AlternateStackSize);
        m_AlternateStack = nullptr;
    }
}

bool CExceptionReporter::TakeLatch(pid_t thread) {
    pid_t expected = 0;
    if (g_ReportingThread.compare_exchange_strong(expected, thread))
        return true;
    if (expected == thread)
        return false;  // this thread again: its abort after a report, or a fault while writing one
    // Another thread is writing the report: wait for it, then go on as if reported.
    for (unsigned waited = 0; waited < kOtherThreadWaitMs && !g_ReportDone.load(); waited += 10)
        SleepMilliseconds(10);
    return false;
}

void CExceptionReporter::PassOn(int signal, siginfo_t* info) {
    int index = SignalIndex(signal);
    if (index >= 0)
        ::sigaction(signal, &g_PreviousActions[index], nullptr);
    // A fault the processor raised comes again when the handler returns, now to the previous action, with the
    // same context. Anything else is sent again; it waits, blocked, until this handler returns.
    if (info && info->si_code > 0 && signal != SIGABRT)
        return;
    pid_t process = ::getpid();
    pid_t thread = CurrentThreadId();
    if (!info || ::syscall(SYS_rt_tgsigqueueinfo, process, thread, signal, info) != 0)
        ::syscall(SYS_tgkill, process, thread, signal);
}

void CExceptionReporter::OnSignal(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    CExceptionReporter* self = g_Active.load();
    pid_t thread = CurrentThreadId();
    if (self && TakeLatch(thread)) {
        CrashInfo crash;
        DescribeSignal(signal, info, static_cast<const ucontext_t*>(context), crash);
        crash.threadId = thread;
        self->TopLevelExceptionFilter(crash);
        g_ReportDone.store(true);
    }
    PassOn(signal, info);
    errno = savedErrno;
}

void CExceptionReporter::OnTerminate() {
    CExceptionReporter* self = g_Active.load();
    pid_t thread = CurrentThreadId();
    if (self && TakeLatch(thread)) {
        CrashInfo crash;
        crash.kind = CrashKind::UncaughtException;
        crash.signal = SIGABRT;  // what std::terminate ends the process with
        crash.exceptionCode = codes::kCppException;
        crash.noncontinuable = true;
        crash.threadId = thread;
        if (::getcontext(&g_TerminateContext) == 0)
            crash.context = &g_TerminateContext;
        // The exception being handled is the one that found no catch; a rethrow here reads its message without
        // allocating.
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            crash.exceptionType = type->name();
            try {
                throw;
            } catch (const std::exception& error) {
                CopyText(g_ExceptionMessage, sizeof g_ExceptionMessage, error.what());
                crash.exceptionMessage = g_ExceptionMessage;
            } catch (...) {
            }
        }
        self->TopLevelExceptionFilter(crash);
        g_ReportDone.store(true);
    }
    // Read only now: a local kept across getcontext above could be clobbered when that context is resumed.
    std::terminate_handler previous = self ? self->m_PreviousTerminate : nullptr;
    if (previous && previous != OnTerminate)
        previous();
    std::abort();
}

void CExceptionReporter::TopLevelExceptionFilter(CrashInfo& crash) {
    CrashReport& report = g_Report;
    report.crash = crash;
    report.flags = m_Flags.load();
    report.time = LocalTimeNow(m_Facts.utcOffsetSeconds);
    report.facts = &m_Facts;
    report.map = LoadProcessMap(g_Map) ? &g_Map : nullptr;
    // Frames of this library (the handler, the unwinder's caller) are left out of an uncaught exception's stack.
    const ModuleInfo* self = FindModule(g_Map, reinterpret_cast<uintptr_t>(&OnTerminate));
    report.frameCount =
        CaptureStack(report.crash, self ? self->base : 0, self ? self->end : 0, report.frames, kMaxFrames);
    if (crash.kind == CrashKind::UncaughtException && report.frameCount > 0)
        report.crash.exceptionAddress = report.frames[0].pc;

    // The folder as it is now, even if the host changes it meanwhile.
    static char directory[kMaxReportPath];
    CopyText(directory, sizeof directory, m_ReportDirectory);
    unsigned number = 0;
    int dumpFd = -1;
    if (report.flags & flags::kMiniDump) {
        dumpFd = CreateReportFile(directory, report.time, m_Facts.programName, m_Facts.programExtension, ".dmp", O_RDWR,
                                  number, m_MiniDumpFileName, sizeof m_MiniDumpFileName);
        if (dumpFd >= 0)
            WriteMiniDump(report, dumpFd);
    }
    int openFlags = O_RDWR | ((report.flags & flags::kNormalAttributes) ? 0 : O_DSYNC);
    int fd = CreateReportFile(directory, report.time, m_Facts.programName, m_Facts.programExtension, ".exception",
                              openFlags, number, m_ReportFileName, sizeof m_ReportFileName);
    if (fd >= 0) {
        WriteExceptionReport(report, fd);
        CompleteWithHelper(report, fd, dumpFd);
        ::close(fd);
    }
    if (dumpFd >= 0)
        ::close(dumpFd);
}

void CExceptionReporter::CompleteWithHelper(const CrashReport& report, int reportFd, int dumpFd) {
    // Only the call stack, the modules' variables and the minidump have anything to gain.
    uint32_t wanted = report.flags;
    bool moduleVariables = (wanted & flags::kModules) && (wanted & flags::kModuleVariables);
    if (!(wanted & flags::kCallStack) && !moduleVariables && dumpFd < 0)
        return;

    static char reason[512];
    HelperOutcome outcome = HelperOutcome::Missing;
    if (!m_HelperPath[0]) {
        CopyText(reason, sizeof reason, "the library's own folder is not known");
    } else {
        HelperRequest& request = g_HelperRequest;
        memset(&request, 0, sizeof request);
        const CrashInfo& crash = report.crash;
        request.magic = kHelperMagic;
        request.version = kHelperVersion;
        request.processId = ::getpid();
        request.threadId = crash.threadId;
        request.signal = crash.signal;
        request.signalCode = crash.signalCode;
        request.flags = wanted;
        request.exceptionAddress = crash.exceptionAddress;
        if (crash.context) {
            request.hasContext = 1;
            for (size_t i = 0; i < sizeof request.registers / sizeof request.registers[0]; ++i)
                request.registers[i] = static_cast<uint64_t>(crash.context->uc_mcontext.gregs[i]);
            if (crash.context->uc_mcontext.fpregs)
                ReadOwnMemoryWhole(reinterpret_cast<uintptr_t>(crash.context->uc_mcontext.fpregs), request.floatState,
                                   sizeof request.floatState);
        }
        request.frameCount = static_cast<uint32_t>(report.frameCount);
        for (size_t i = 0; i < report.frameCount && i < kMaxFrames; ++i)
            request.frames[i] = {report.frames[i].pc, report.frames[i].frame, report.frames[i].exact ? 1u : 0u, 0};
        request.hasDump = dumpFd >= 0 ? 1 : 0;

        // The completed report goes into a file of its own beside the report, renamed over it when it is whole.
        int newFd = -1;
        if (FormatText(m_NewReportFileName, sizeof m_NewReportFileName, "%s.part", m_ReportFileName) <
            sizeof m_NewReportFileName)
            newFd = ::open(m_NewReportFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (newFd < 0) {
            FormatText(reason, sizeof reason, "no file for the completed report, Error:%d", errno);
            outcome = HelperOutcome::NotStarted;
        } else {
            outcome =
                RunCrashHelper(m_HelperPath, m_HelperLimitMs, request, reportFd, newFd, dumpFd, reason, sizeof reason);
            ::close(newFd);
            if (outcome == HelperOutcome::Done && ::rename(m_NewReportFileName, m_ReportFileName) == 0)
                return;
            if (outcome == HelperOutcome::Done)
                FormatText(reason, sizeof reason, "the completed report could not take the report's place, Error:%d",
                           errno);
            ::unlink(m_NewReportFileName);
        }
    }
    // What the handler wrote stays, with one line that says why the rest is missing.
    ::lseek(reportFd, 0, SEEK_END);
    ReportOutput out(reportFd);
    out.ReportPrintf(
        "\nVariables, Source Lines and Threads: Crash helper not availble (%s), Cannot display variable details, "
        "source lines or the other threads\n",
        reason);
}

}  // namespace errorreporting
