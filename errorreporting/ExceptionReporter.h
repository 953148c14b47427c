#pragma once
// CExceptionReporter: the one object of the exception reporter library. Made when the library is loaded (on the
// loading thread), it takes its settings (flags from the registry, the report folder), caches the facts that
// cannot be had safely in a signal handler, gives the loading thread an alternate signal stack and installs the
// handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and the std::terminate handler. Destroyed when the
// library is unloaded, it puts back each previous handler that is still displaced by its own.
//
// A crash runs on the crashing thread: one report per process (a second thread that crashes meanwhile waits for
// the first one's report, a crash of the reporting thread itself goes straight on), an optional minidump and the
// text report, both in the report folder. Then the crash helper beside the library (errorreporting/CrashHelper.h)
// adds from outside what a signal handler cannot do safely: the frames' source lines and variables, the modules'
// variables and every thread in the minidump; without it, or when it fails or runs past its time limit, the report
// says why in one line, and the crashing thread's stack and registers stay as the handler wrote them: closed, all
// but what unwinding needs (errorreporting/UnvouchedStack.h). Then the signal goes on to the handler that was there
// before, so the process ends as it would have without the library.
//
// Threads other than the loading one get an alternate stack of the library's when they ask for it
// (GiveThreadAlternateStack, exported as SetEXCPTHDLRThreadStack; errorreporting/ErrorReportingApi.h says which
// threads should), and take it back when they end. A thread without one runs a crash handler on its own stack,
// which is enough for every crash but a stack overflow: that thread then dies of its SIGSEGV without a report.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "errorreporting/CrashReport.h"

namespace errorreporting {

constexpr size_t kMaxReportPath = 4096;

// Creates "<directory>/<time>__<name><extension><suffix>" (before the suffix "_<n>" when n > 0) with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, taking the next number on a clash. `number` gives the first number
// to try and receives the one used. Returns the descriptor, or -1 when no file could be made (a missing folder,
// one that is a link or belongs to another user than root or this one, a name too long); `path` receives the
// last name tried.
int CreateReportFile(const char* directory, const ReportTime& time, const char* name, const char* extension,
                     const char* suffix, int openFlags, unsigned& number, char* path, size_t pathSize);

class CExceptionReporter {
  public:
    CExceptionReporter();
    ~CExceptionReporter();
    CExceptionReporter(const CExceptionReporter&) = delete;
    CExceptionReporter& operator=(const CExceptionReporter&) = delete;

    void SetFlags(uint32_t flags) { m_Flags.store(flags); }
    uint32_t GetFlags() const { return m_Flags.load(); }
    // Stores the folder without one trailing '/'; false (nothing changed) for null or a path that does not fit.
    bool SetReportDirectory(const char* directory);
    const char* GetReportDirectory() const { return m_ReportDirectory; }
    // Gives the calling thread an alternate signal stack unless it has one big enough; false when none could be
    // made. The thread's stack is taken back when it ends, while the library is loaded.
    bool GiveThreadAlternateStack();

  private:
    static void OnSignal(int signal, siginfo_t* info, void* context);
    static void OnTerminate();
    // Lets the signal go on to the action that was there before ours.
    static void PassOn(int signal, siginfo_t* info);
    static bool TakeLatch(pid_t thread);

    void CacheLoadFacts();
    void ReadRegistrySettings();
    void InstallAlternateStack();
    void RemoveAlternateStack();
    // Writes the minidump and the report of one crash.
    void TopLevelExceptionFilter(CrashInfo& crash);
    // Lets the crash helper complete the report (open on `reportFd`, its sections where `layout` says) and the
    // minidump (`dumpFd`, or -1).
    void CompleteWithHelper(const CrashReport& report, const ReportLayout& layout, int reportFd, int dumpFd);

    std::atomic<uint32_t> m_Flags{flags::kDefault};
    char m_ReportDirectory[kMaxReportPath] = {};
    char m_ReportFileName[kMaxReportPath + 512] = {};
    char m_MiniDumpFileName[kMaxReportPath + 512] = {};
    char m_NewReportFileName[kMaxReportPath + 512] = {};
    char m_HelperPath[kMaxPath] = {};  // empty when the library's own folder is not known
    unsigned m_HelperLimitMs = 0;
    LoadFacts m_Facts;
    std::terminate_handler m_PreviousTerminate = nullptr;
    stack_t m_PreviousAlternateStack{};
    void* m_AlternateStack = nullptr;
    size_t m_AlternateStackSize = 0;
    pid_t m_AlternateStackThread = 0;
    pthread_key_t m_ThreadStackKey{};  // each other thread's stack, taken back when it ends
    bool m_HaveThreadStackKey = false;
};

}  // namespace errorreporting
