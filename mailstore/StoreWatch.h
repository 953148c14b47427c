#pragma once
// The two threads that bring the files of the store (drop) folder to the mail file processing: the monitor
// thread, which files each .eml file as soon as it is complete in the folder, and the sweep thread, which looks
// at the whole folder every few minutes and files what the monitor missed or could not file yet. CStoreWatch
// holds what both work with and owns both threads; the service's worker set starts it after the POP3 gateway.
//
// The road of a drop file: the monitor (StoreMonitor.cpp) or the sweep (StoreSweep.cpp) finds it, OfferDropFile
// below takes a read lease on it, and CMailFileProcessor::ProcessFile (MailFileProcessor.h) files it.
//
// Results: named codes as the system numbers them (OfferDropFile, ProcessFolder), StartResult for the start.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/WorkerSignal.h"

class CAccountsManager;
class CLogging;
class CMailFileProcessor;

class CStoreWatch {
  public:
    // `signal` is the workers' stop signal: raised, it ends both threads. Everything passed in must outlive this
    // object.
    CStoreWatch(CMailFileProcessor& processor, const CAccountsManager& accounts, const std::string& storeFolder,
                CLogging* log, platform::WorkerSignal& signal);
    // A watch with a stop signal of its own, for use on its own: Stop raises it, a start lowers it again.
    CStoreWatch(CMailFileProcessor& processor, const CAccountsManager& accounts, const std::string& storeFolder,
                CLogging* log);
    // Stops and joins both threads.
    virtual ~CStoreWatch();
    CStoreWatch(const CStoreWatch&) = delete;
    CStoreWatch& operator=(const CStoreWatch&) = delete;

    // What StartThreads could not do.
    enum class StartResult { Started, MonitorFailed, SweepFailed };
    // A thread procedure of the watch, and what creates a thread for one.
    using ThreadProc = void (CStoreWatch::*)();
    using ThreadCreator = std::function<std::thread(ThreadProc, CStoreWatch*)>;

    // Starts the monitor and the sweep thread; threads still there from before are stopped first. When the
    // monitor thread cannot be created, neither runs (MonitorFailed); when only the sweep thread cannot, the
    // monitor runs on alone (SweepFailed). `reason` (may be null) receives the system's text of the failure.
    StartResult StartThreads(std::string* reason = nullptr);
    // StartThreads, true only when both threads run; when one cannot be created, neither runs.
    bool Start();
    // Ends both threads and joins them; a file being filed is finished first. When the signal is not raised yet,
    // Stop raises its pause: the threads end as at a pause of the service.
    void Stop();

    // The monitor thread (StoreMonitor.cpp): files every .eml file as soon as it is complete in the store folder.
    void Pop3MonitorThread();
    // The sweep thread (StoreSweep.cpp): a sweep at once, then one after each pause (WaitForSweep).
    void StoreSweepThreadProc();

    // Lets the sweep run now (changes were lost); a sweep under way is followed by another at once. Any thread.
    void WakeSweep();
    // True while the signal is raised: both threads end.
    bool ShouldEnd() const { return m_Signal.IsRaised(); }
    // True while the monitor thread watches the store folder: from then on a file that is completed there is
    // filed without waiting for a sweep. Any thread.
    bool IsWatching() const { return m_Watching.load() != 0; }

    // What both threads work with; fixed at construction.
    CMailFileProcessor& GetProcessor() const { return m_Processor; }
    const CAccountsManager& GetAccounts() const { return m_Accounts; }
    const std::string& GetStoreFolder() const { return m_StoreFolder; }  // ends in '/'
    CLogging* GetLogging() const { return m_pLogging; }                  // may be null
    const platform::WorkerSignal& GetSignal() const { return m_Signal; }

    // Settings, read when the threads start: the pause between sweeps, and how often the monitor looks for a
    // watched folder that has gone (tests shorten both).
    void SetSweepInterval(std::chrono::milliseconds interval) { m_SweepInterval = interval; }
    void SetMonitorWait(int ms) { m_MonitorWaitMs = ms; }
    // Creates each thread; unset: std::thread. Tests make a creation fail through it.
    void SetThreadCreator(ThreadCreator creator) { m_CreateThread = std::move(creator); }

  private:
    // The sweep thread's pause between sweeps: the interval, or less when WakeSweep or the signal comes.
    void WaitForSweep();

    CMailFileProcessor& m_Processor;
    const CAccountsManager& m_Accounts;
    const std::string m_StoreFolder;
    CLogging* const m_pLogging;
    std::unique_ptr<platform::WorkerSignal> m_pOwnSignal;  // when the watch was given none
    platform::WorkerSignal& m_Signal;

    std::chrono::milliseconds m_SweepInterval{180000};
    int m_MonitorWaitMs = 1000;
    ThreadCreator m_CreateThread;

    std::atomic<int> m_Watching{0};  // written by the monitor thread
    std::atomic<bool> m_SweepWake{false};
    std::thread m_MonitorThread;
    std::thread m_SweepThread;
};

// OfferDropFile's result for a file left alone because another process still has it open for writing.
enum : int { DROP_FILE_STILL_WRITTEN = -1 };

// Hands a drop file to the processing unless another process still has it open for writing; the file cannot be
// opened for writing while it is being filed. Returns ProcessFile's result (CMailFileProcessor::PROCESS_...), or
// DROP_FILE_STILL_WRITTEN.
int OfferDropFile(CMailFileProcessor& processor, const std::string& path);

// Whether the path's file name is a mail file's name (see IsMailFileName): only such files are filed.
bool IsDropFileName(const std::string& path);
