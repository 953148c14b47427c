#pragma once
// The two threads that bring the files of the store (drop) folder to the mail file processing: the monitor
// thread, which files each .eml file as soon as it is complete in the folder, and the sweep thread, which looks
// at the whole folder every few minutes and files what the monitor missed or could not file yet. CStoreWatch
// holds what both work with and owns both threads; the service starts it with the POP3 gateway.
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

    // Starts the monitor and the sweep thread; threads still there from before are stopped first. When the
    // monitor thread cannot be created, neither runs (MonitorFailed); when only the sweep thread cannot, the
    // monitor runs on alone (SweepFailed). `reason` (may be null) receives the system's text of the failure.
    StartResult StartThreads(std::string* reason = nullptr);
    // StartThreads, true only when both threads run; when one cannot be created, neither runs.
    bool Start();
    // Ends both threads and joins them; a file being filed is finished first. When the signal is not raised yet,
    // Stop raises its pause: the threads end as at a pause of the service.
    void Stop();
    // Lets the sweep run now (changes were lost); a sweep under way is followed by another at once.
    void WakeSweep();

    // True while the signal is raised: both threads end.
    bool ShouldEnd() const { return m_Signal.IsRaised(); }
    const platform::WorkerSignal& GetSignal() const { return m_Signal; }
    // The sweep thread's pause between sweeps: the interval, or less when WakeSweep or the signal comes.
    void WaitForSweep();
    // True while the monitor thread watches the store folder: from then on a file that is completed there is
    // filed without waiting for a sweep.
    bool IsWatching() const { return m_Watching.load() != 0; }

    // Creates each thread; empty: std::thread. Tests make a creation fail through it.
    std::function<std::thread(void (*)(CStoreWatch*), CStoreWatch*)> m_CreateThread;

    // Settings, read when the threads start.
    std::chrono::milliseconds m_SweepInterval{180000};
    int m_MonitorWaitMs = 1000;  // the monitor's longest wait for changes before it looks at the flags again

    CMailFileProcessor& m_Processor;
    const CAccountsManager& m_Accounts;
    const std::string m_StoreFolder;  // ends in '/'
    CLogging* const m_pLogging;       // may be null
    std::atomic<int> m_Watching{0};   // set by the monitor thread, see IsWatching

  private:
    std::unique_ptr<platform::WorkerSignal> m_pOwnSignal;  // when the watch was given none
    platform::WorkerSignal& m_Signal;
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
