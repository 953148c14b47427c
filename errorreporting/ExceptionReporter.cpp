#include "errorreporting/ExceptionReporter.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <typeinfo>

#include "errorreporting/CrashHelper.h"
#include "errorreporting/ProcessSecrets.h"
#include "errorreporting/ReportOutput.h"
#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"
#include "osservices/Registry.h"
#include "platform/MachineRoot.h"

// The C++ runtime's demangler in the form that allocates nothing: it hands the readable name to the callback in
// pieces and keeps its work on the stack. 0 on success.
extern "C" int __gcclibcxx_demangle_callback(const char* mangled, void (*callback)(const char*, size_t, void*),
                                             void* opaque);

namespace errorreporting {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAlternateStackSize = 128 * 1024;
constexpr unsigned kMaxNameClashes = 1000;
constexpr unsigned kOtherThreadWaitMs = 30000;
// The demangler's work grows with the name, on the stack of the thread that ends: longer names stay as they are.
constexpr size_t kMaxDemangledInput = 512;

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
char g_ExceptionType[1024];
ReportLayout g_Layout;
HelperRequest g_HelperRequest;
// The runs of the command line's and the environment's secrets, for the crash being reported; emptied before the
// crash helper reads this library's data. The table lies in memory reserved when the library loads and touched
// only by a crash, as large as the secrets need (two slots a byte) up to kRunAreaSlots; the static table stands
// in when the reservation failed. Past the table's runs, further runs go into a filter of 2 Mbit that answers yes
// for each of them (and, with four bits a run, for one other run in some 10^7 while it holds 10,000): more is
// masked, never less.
constexpr size_t kRunAreaSlots = size_t{1} << 22;
uint64_t* g_RunArea = nullptr;
uint64_t g_SecretRunSlots[16384];
uint64_t g_SecretRunOverflow[32768];
alignas(SecretRuns) unsigned char g_SecretRunsPlace[sizeof(SecretRuns)];
SecretRuns* g_SecretRuns = nullptr;

// A table for `secrets`, built in place without allocating.
SecretRuns& SecretRunsFor(const SecretMemory& secrets) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < secrets.count && i < kMaxSecretSpans; ++i)
        total += secrets.spans[i].end - secrets.spans[i].start;
    uint64_t* slots = g_SecretRunSlots;
    size_t slotCount = sizeof g_SecretRunSlots / sizeof g_SecretRunSlots[0];
    if (g_RunArea) {
        size_t wanted = slotCount;
        while (wanted < kRunAreaSlots && wanted < 2 * total)
            wanted *= 2;
        if (wanted > slotCount) {
            slots = g_RunArea;
            slotCount = wanted;
        }
    }
    g_SecretRuns = new (g_SecretRunsPlace)
        SecretRuns(slots, slotCount, g_SecretRunOverflow, sizeof g_SecretRunOverflow / sizeof g_SecretRunOverflow[0]);
    return *g_SecretRuns;
}

struct DemangledText {
    char* out;
    size_t size;
    size_t used;
    bool cut;
};

void AppendDemangled(const char* piece, size_t length, void* opaque) {
    auto& text = *static_cast<DemangledText*>(opaque);
    if (text.used + length >= text.size) {
        text.cut = true;
        return;
    }
    memcpy(text.out + text.used, piece, length);
    text.used += length;
    text.out[text.used] = '\0';
}

// The name of an exception's type as the source writes it ("std::runtime_error" for "St13runtime_error"); the
// compiler's name when it cannot be demangled here.
const char* ReadableTypeName(const char* mangled) {
    if (strlen(mangled) <= kMaxDemangledInput) {
        DemangledText text{g_ExceptionType, sizeof g_ExceptionType, 0, false};
        g_ExceptionType[0] = '\0';
        if (__gcclibcxx_demangle_callback(mangled, AppendDemangled, &text) == 0 && !text.cut && text.used > 0)
            return g_ExceptionType;
    }
    return mangled;
}

enum class StackGiven { AlreadyHad, Given, Failed };

// Gives the calling thread an alternate signal stack of kAlternateStackSize, with a guard page below it so that an
// overflow of a handler faults instead of writing past it, unless the thread has one at least that big. On Given,
// `memory` and `mapped` are the mapping (guard page included) and `previous` the stack the thread had.
StackGiven GiveAlternateStack(size_t pageSize, void*& memory, size_t& mapped, stack_t& previous) {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0)
        return StackGiven::Failed;
    if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAlternateStackSize)
        return StackGiven::AlreadyHad;
    size_t size = kAlternateStackSize + static_cast<size_t>(SIGSTKSZ);
    void* mapping =
        ::mmap(nullptr, pageSize + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return StackGiven::Failed;
    ::mprotect(mapping, pageSize, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + pageSize;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, pageSize + size);
        return StackGiven::Failed;
    }
    memory = mapping;
    mapped = pageSize + size;
    previous = current;
    return StackGiven::Given;
}

// Puts back the stack the calling thread had before and unmaps the one it was given, when the thread's stack is
// still that one and not in use. Otherwise someone else made it the thread's or took it down: it is left alone.
bool TakeBackAlternateStack(void* memory, size_t mapped, size_t pageSize, const stack_t& previous) {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != static_cast<char*>(memory) + pageSize ||
        (current.ss_flags & (SS_ONSTACK | SS_DISABLE)))
        return false;
    stack_t restored = previous;
    if (restored.ss_flags & SS_DISABLE) {
        restored = stack_t{};
        restored.ss_flags = SS_DISABLE;
    }
    if (::sigaltstack(&restored, nullptr) != 0)
        return false;
    ::munmap(memory, mapped);
    return true;
}

// The alternate stack of a thread that asked for one, taken back when the thread ends.
struct ThreadStack {
    void* memory;
    size_t mapped;
    size_t pageSize;
    stack_t previous;
};

void ReleaseThreadStack(void* value) {
    auto* stack = static_cast<ThreadStack*>(value);
    TakeBackAlternateStack(stack->memory, stack->mapped, stack->pageSize, stack->previous);
    delete stack;
}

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
    if (!g_RunArea) {
        // Address space only: no page of it is taken before a crash writes there.
        void* area = ::mmap(nullptr, kRunAreaSlots * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        g_RunArea = area == MAP_FAILED ? nullptr : static_cast<uint64_t*>(area);
        // In large pages where the system allows it: a crash then takes few page faults to fill it.
        if (g_RunArea)
            ::madvise(area, kRunAreaSlots * sizeof(uint64_t), MADV_HUGEPAGE);
    }
    InstallAlternateStack();
    m_HaveThreadStackKey = ::pthread_key_create(&m_ThreadStackKey, ReleaseThreadStack) == 0;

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
    // Threads still running keep their stacks: a handler installed after ours may still switch to them.
    if (m_HaveThreadStackKey)
        ::pthread_key_delete(m_ThreadStackKey);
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
    if (GiveAlternateStack(m_Facts.pageSize, m_AlternateStack, m_AlternateStackSize, m_PreviousAlternateStack) ==
        StackGiven::Given)
        m_AlternateStackThread = CurrentThreadId();
}

void CExceptionReporter::RemoveAlternateStack() {
    // Only the thread that got the stack can take it back; on another thread the stack stays mapped, since the
    // loading thread may still switch to it. The host's own (smaller) stack comes back, or none.
    if (m_AlternateStack && CurrentThreadId() == m_AlternateStackThread &&
        TakeBackAlternateStack(m_AlternateStack, m_AlternateStackSize, m_Facts.pageSize, m_PreviousAlternateStack))
        m_AlternateStack = nullptr;
}

bool CExceptionReporter::GiveThreadAlternateStack() {
    ThreadStack given{nullptr, 0, m_Facts.pageSize, {}};
    switch (GiveAlternateStack(m_Facts.pageSize, given.memory, given.mapped, given.previous)) {
        case StackGiven::AlreadyHad:
            return true;
        case StackGiven::Failed:
            return false;
        case StackGiven::Given:
            break;
    }
    // Without a record the stack stays the thread's to its end and is not taken back.
    auto* record = new (std::nothrow) ThreadStack(given);
    if (record && (!m_HaveThreadStackKey || ::pthread_setspecific(m_ThreadStackKey, record) != 0))
        delete record;
    return true;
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
    EscapeFromStackWalk(signal);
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
            crash.exceptionType = ReadableTypeName(type->name());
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
    // Where the command line's and the environment's secrets lie, so that no copy of that memory shows them.
    StringBlocks blocks;
    ReadStringBlocks(blocks);
    report.secrets.count = 0;
    FindProcessSecrets(report.map, blocks, report.secrets);
    // And their copies under other names.
    SecretRuns& runs = SecretRunsFor(report.secrets);
    AddSecretRuns(report.secrets, runs, report.map);
    report.runs = &runs;
    // Frames of this library (the handler, the unwinder's caller) are left out of an uncaught exception's stack.
    const ModuleInfo* self = FindModule(g_Map, reinterpret_cast<uintptr_t>(&OnTerminate));
    report.frameCount =
        CaptureStack(report.crash, report.map, self ? self->base : 0, self ? self->end : 0, report.frames, kMaxFrames);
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
    if (fd >= 0)
        WriteExceptionReport(report, fd, g_Layout);
    g_SecretRuns->Clear();
    report.runs = nullptr;
    if (fd >= 0) {
        CompleteWithHelper(report, g_Layout, fd, dumpFd);
        ::close(fd);
    }
    if (dumpFd >= 0)
        ::close(dumpFd);
}

void CExceptionReporter::CompleteWithHelper(const CrashReport& report, const ReportLayout& layout, int reportFd,
                                            int dumpFd) {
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
        request.layout = layout;
        request.secrets = report.secrets;

        // The completed report goes into a file of its own beside the report, renamed over it when it is whole.
        int newFd = -1;
        if (FormatText(m_NewReportFileName, sizeof m_NewReportFileName, "%s.part", m_ReportFileName) <
            sizeof m_NewReportFileName)
            newFd = ::open(m_NewReportFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (newFd < 0) {
            FormatText(reason, sizeof reason, "no file for the completed report, Error:%d", errno);
            outcome = HelperOutcome::NotStarted;
        } else {
            uint64_t completed = 0;
            outcome = RunCrashHelper(m_HelperPath, m_HelperLimitMs, request, reportFd, newFd, dumpFd, completed, reason,
                                     sizeof reason);
            // The completed report takes the report's place only when it holds all that the helper says it wrote.
            struct stat written {};
            bool whole = outcome == HelperOutcome::Done && completed > 0 && ::fstat(newFd, &written) == 0 &&
                         static_cast<uint64_t>(written.st_size) == completed;
            ::close(newFd);
            if (whole && ::rename(m_NewReportFileName, m_ReportFileName) == 0)
                return;
            if (outcome == HelperOutcome::Done && !whole)
                FormatText(reason, sizeof reason, "it answered %s, but its completed report is not whole", kHelperDone);
            else if (outcome == HelperOutcome::Done)
                FormatText(reason, sizeof reason, "the completed report could not take the report's place, Error:%d",
                           errno);
            ::unlink(m_NewReportFileName);
        }
    }
    // What the handler wrote stays, with one line that says why the rest is missing.
    off_t end = ::lseek(reportFd, 0, SEEK_END);
    ReportOutput out(reportFd, end > 0 ? static_cast<uint64_t>(end) : 0);
    // The helper's answer, and the paths in the other reasons, are texts from outside. The stack bytes it did not
    // vouch for stay blanked where they were written (errorreporting/UnvouchedStack.h).
    const bool stacksClosed = dumpFd >= 0 || ((wanted & flags::kCallStack) && (wanted & flags::kRawStack));
    out.ReportPrintf(
        "\nVariables, Source Lines and Threads: Crash helper not availble (%s), Cannot display variable details, "
        "source lines or the other threads%s\n",
        EscapedText(reason).c_str(),
        stacksClosed ? "; stack bytes that unwinding does not need are blanked, as it could not check them" : "");
}

}  // namespace errorreporting
