#pragma once
// The threads that bring the files of the store (drop) folder to the mail file processing: the monitor thread,
// which offers each .eml file as soon as it is complete in the folder, the sweep thread, which looks at the whole
// folder every few minutes and offers what the monitor missed or could not file yet, and a few filing threads,
// which file the offered files, different files at once (FilingQueue.h: a file is never held by two of them).
// CStoreWatch holds what they work with and owns the threads; the service's worker set starts it after the POP3
// gateway.
//
// The road of a drop file: the monitor (StoreMonitor.cpp) or the sweep (StoreSweep.cpp) finds it and offers it
// (Offer), a filing thread takes it, OfferDropFile below makes sure that its writer is done with it (with what the
// monitor saw of its writer, DropWriters.h, where the kernel grants no read lease), and
// CMailFileProcessor::ProcessFile (MailFileProcessor.h) files it. Without filing threads (none set, or none could
// be created) the monitor and the sweep file by themselves. A file that may still be written is looked at again by
// itself, not by another sweep of the whole folder (LookAgainAfter).
//
// Results: named codes as the system numbers them (OfferDropFile, ProcessFolder), StartResult for the start.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "mailstore/DropWriters.h"
#include "mailstore/FilingQueue.h"
#include "platform/WorkerSignal.h"

class CAccountsManager;
class CLogging;
class CMailFileProcessor;

class CStoreWatch {
  public:
    // `signal` is the workers' stop signal: raised, it ends every thread of the watch. Everything passed in must
    // outlive this object.
    CStoreWatch(CMailFileProcessor& processor, const CAccountsManager& accounts, const std::string& storeFolder,
                CLogging* log, platform::WorkerSignal& signal);
    // A watch with a stop signal of its own, for use on its own: Stop raises it, a start lowers it again.
    CStoreWatch(CMailFileProcessor& processor, const CAccountsManager& accounts, const std::string& storeFolder,
                CLogging* log);
    // Stops and joins every thread.
    virtual ~CStoreWatch();
    CStoreWatch(const CStoreWatch&) = delete;
    CStoreWatch& operator=(const CStoreWatch&) = delete;

    // What StartThreads could not do.
    enum class StartResult { Started, MonitorFailed, SweepFailed };
    // A thread procedure of the watch, and what creates a thread for one.
    using ThreadProc = void (CStoreWatch::*)();
    using ThreadCreator = std::function<std::thread(ThreadProc, CStoreWatch*)>;

    // Makes the service's folders in the store folder (CMailFileProcessor::MakeFolders), then starts the filing
    // threads, the monitor and the sweep thread; threads still there from before are stopped first. When the monitor
    // thread cannot be created, none runs (MonitorFailed); when only the sweep thread cannot, the monitor runs on
    // without it (SweepFailed). Filing threads that cannot be created are done without (with none, the monitor and the
    // sweep file by themselves). `reason` (may be null) receives the system's text of the failure.
    StartResult StartThreads(std::string* reason = nullptr);
    // StartThreads, true only when the monitor and the sweep run; when one cannot be created, none runs.
    bool Start();
    // Ends every thread and joins it; a file being filed is finished first, files still waiting for a filing
    // thread stay in the drop folder. When the signal is not raised yet, Stop raises its pause: the threads end as
    // at a pause of the service.
    void Stop();

    // The monitor thread (StoreMonitor.cpp): offers every .eml file for filing as soon as it is complete in the store
    // folder.
    void Pop3MonitorThread();
    // The sweep thread (StoreSweep.cpp): a sweep at once, then one after each pause (WaitForSweep).
    void StoreSweepThreadProc();
    // A filing thread: files the offered drop files one after the other until the signal is raised (its wait for
    // an offer is woken then by the monitor's end, or by Stop).
    void FilingThreadProc();

    // Hands a drop file (full path) to the filing threads, for the sweep whose tally is given; without filing
    // threads it is filed on the calling thread. `closed` tells that its writer has closed it after its last write
    // (the monitor saw it). While the filing threads are far behind, it waits until they have taken some (or the
    // signal is raised: the file stays for the next start). The monitor and the sweep thread.
    void Offer(const std::string& path, const FilingQueue::Tally& tally = nullptr, bool closed = false);
    // Waits until every offer of the sweep's tally is done, or the signal is raised (false).
    bool WaitForOffers(const FilingQueue::Tally& tally);

    // Lets the sweep run now (changes were lost): it takes every file whatever its age, as the first sweep of a
    // start does; a sweep under way is followed by another at once. Any thread.
    void WakeSweep();
    // Lets the sweep thread offer the drop file (full path) again within `delay`, by itself: a file that may still
    // be written is looked at again, not the whole folder. Any thread.
    void LookAgainAfter(const std::string& path, std::chrono::milliseconds delay);
    // The monitor's memory of files that were closed after writing under a name that is no drop file's (a writer's
    // temporary name): a drop file renamed from such a name is complete. The monitor thread only.
    void NoteClosedName(const std::string& name);
    bool TakeClosedName(const std::string& name);
    // True while the signal is raised: every thread of the watch ends.
    bool ShouldEnd() const { return m_Signal.IsRaised(); }
    // True while the monitor thread watches the store folder: from then on a file that is completed there is
    // filed without waiting for a sweep. Any thread.
    bool IsWatching() const { return m_Watching.load() != 0; }
    // What the monitor knows of the writers of the drop files: the monitor tells it, the filing threads ask it.
    DropWriters& GetWriters() { return m_Writers; }

    // What the threads of the watch work with; fixed at construction.
    CMailFileProcessor& GetProcessor() const { return m_Processor; }
    const CAccountsManager& GetAccounts() const { return m_Accounts; }
    const std::string& GetStoreFolder() const { return m_StoreFolder; }  // ends in '/'
    CLogging* GetLogging() const { return m_pLogging; }                  // may be null
    const platform::WorkerSignal& GetSignal() const { return m_Signal; }

    // Settings, read when the threads start: the pause between sweeps, and how often the monitor looks for a
    // watched folder that has gone (tests shorten both).
    void SetSweepInterval(std::chrono::milliseconds interval) { m_SweepInterval = interval; }
    void SetMonitorWait(int ms) { m_MonitorWaitMs = ms; }
    // How many filing threads a start creates (0: the monitor and the sweep file by themselves).
    void SetFilingThreads(int count) { m_FilingThreadCount = count; }
    // Creates each thread; unset: std::thread. Tests make a creation fail through it.
    void SetThreadCreator(ThreadCreator creator) { m_CreateThread = std::move(creator); }

  private:
    // What the sweep thread does after a pause.
    enum class SweepKind {
        Whole,      // sweeps the folder: its interval has passed
        EveryFile,  // sweeps the folder and takes every file whatever its age: changes were lost (WakeSweep)
        LookAgain,  // offers only the files to look at again (LookAgainAfter)
    };
    // The sweep thread's pause until the next sweep of the whole folder is due (`end`), or less when WakeSweep, a file
    // to look at again or the signal comes.
    SweepKind WaitForSweep(std::chrono::steady_clock::time_point end);
    // Offers the files to look at again, and waits until each is done. The sweep thread.
    void LookAgain();
    // Files one drop file on this thread. One its writer still has open stays: counted in the sweep's tally and
    // logged for a sweep, noted in the debug output for the monitor, whose next event offers it again. One whose
    // writer cannot be seen and that changed a moment ago is looked at again by itself soon (LookAgainAfter).
    void File(const std::string& path, const FilingQueue::Tally& tally, bool closed);

    CMailFileProcessor& m_Processor;
    const CAccountsManager& m_Accounts;
    const std::string m_StoreFolder;
    CLogging* const m_pLogging;
    std::unique_ptr<platform::WorkerSignal> m_pOwnSignal;  // when the watch was given none
    platform::WorkerSignal& m_Signal;

    std::chrono::milliseconds m_SweepInterval{180000};
    int m_MonitorWaitMs = 1000;
    ThreadCreator m_CreateThread;

    int m_FilingThreadCount = 10;

    std::atomic<int> m_Watching{0};  // written by the monitor thread
    std::atomic<bool> m_SweepWake{false};
    std::atomic<bool> m_SweepEveryFile{false};  // changes were lost: the next sweep takes every file
    // When the sweep must run again at the latest (steady clock, in its ticks); max: when its interval says.
    std::atomic<std::chrono::steady_clock::rep> m_SweepDue{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::deque<std::string> m_ClosedOrder;          // oldest first; the monitor thread's
    std::unordered_set<std::string> m_ClosedNames;  // the monitor thread's
    DropWriters m_Writers;
    std::mutex m_LookAgainMutex;
    std::set<std::string> m_LookAgain;  // paths; guarded by m_LookAgainMutex
    FilingQueue m_Queue;
    std::atomic<int> m_Filers{0};  // filing threads started
    std::vector<std::thread> m_FilingThreads;
    std::thread m_MonitorThread;
    std::thread m_SweepThread;
};

// OfferDropFile's results for a file left alone: another process still has it open for writing (or, where no read
// lease tells, the monitor saw it written and not closed since); no read lease tells and the monitor lost track of
// it, and it has not been left alone long enough yet; or it changed after what the monitor has seen so far.
enum : int { DROP_FILE_STILL_WRITTEN = -1, DROP_FILE_SETTLING = -2, DROP_FILE_NOT_SEEN_YET = -3 };

// Hands a drop file to the processing once its writer is done with it. A read lease tells that no process has it
// open for writing, and keeps writers out while it is filed. The kernel grants none on another user's file (the
// mail server's, in a layout where it writes drop files through the drop folder's group); for such a file the
// monitor's knowledge (`writers`, may be null) tells: one it saw written and not closed since waits for its close,
// one it saw complete is taken, as is one whose close it just saw (`closed`). Only where the monitor lost track of
// it is it taken once it has been left alone for the settle time (CMailFileProcessor::HasSettled). A file that was
// kept already for naming no account, and has not changed since, is not read again. Returns ProcessFile's result
// (CMailFileProcessor::PROCESS_...), DROP_FILE_STILL_WRITTEN, DROP_FILE_SETTLING or DROP_FILE_NOT_SEEN_YET.
int OfferDropFile(CMailFileProcessor& processor, const std::string& path, bool closed = false,
                  const DropWriters* writers = nullptr);

// Whether the path's file name is a mail file's name (see IsMailFileName): only such files are filed.
bool IsDropFileName(const std::string& path);
