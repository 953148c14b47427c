#pragma once
// The two threads that bring the files of the store (drop) folder to the mail file processing: the monitor
// thread, which files each .eml file as soon as it is complete in the folder, and the sweep thread, which looks
// at the whole folder every few minutes and files what the monitor missed or could not file yet. CStoreWatch
// holds what both work with and owns both threads; the service starts it with the POP3 gateway.
//
// Results: named codes as the system numbers them (OfferDropFile, ProcessFolder), StartResult for the start.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class CAccountsManager;
class CLogging;
class CMailFileProcessor;
class cFileSystemWatcher;

class CStoreWatch {
  public:
    // `workerStop` and `workerPause` are the service's worker flags; either ends both threads. Everything passed
    // in must outlive this object.
    CStoreWatch(CMailFileProcessor& processor, const CAccountsManager& accounts, const std::string& storeFolder,
                CLogging* log, std::atomic<int>& workerStop, std::atomic<int>& workerPause);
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
    // Ends both threads' waits and joins them. A file being filed is finished first.
    void Stop();
    // Lets the sweep run now (changes were lost); a sweep under way is followed by another at once.
    void WakeSweep();

    // True once a worker flag is raised or Stop is called.
    bool ShouldEnd() const;
    // The sweep thread's pause between sweeps: the interval, or less when WakeSweep or Stop comes.
    void WaitForSweep();
    // Makes the monitor thread's watcher reachable for Stop while it lives (null: gone). False when Stop came
    // first, in which case the watcher is stopped already.
    bool AttachWatcher(cFileSystemWatcher* watcher);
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
    std::atomic<int>& m_WorkerStop;
    std::atomic<int>& m_WorkerPause;
    std::atomic<int> m_Running{0};   // set by Start, cleared by Stop; the monitor runs while it is set
    std::atomic<int> m_Watching{0};  // set by the monitor thread, see IsWatching

  private:
    std::mutex m_Mutex;
    std::condition_variable m_SweepEvent;
    bool m_SweepWake = false;
    std::atomic<bool> m_StopRequested{false};
    cFileSystemWatcher* m_pWatcher = nullptr;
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
