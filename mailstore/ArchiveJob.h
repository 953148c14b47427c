#pragma once
// The daily archive job: once a day the service packs delivered mail and its own log files into ZIP archives in
// the archive folder and, by the settings, removes what it packed. ArchiveFiles is one run for one kind of
// file; CMailArchiveThread is the thread that calls it every 24 hours.
//
// Results: ArchiveFiles gives the system's codes, named below; the thread's start answers bool.
//
// The registry key HKLM "SOFTWARE\QUORVEL\ZER3IREDAZI\V1" keeps what outlives a run: "LastArchiveTime"
// (REG_DWORD, the low 32 bits of the start of the last run that was due) and "FirstArchive" (REG_SZ "TRUE"
// once the first archive, the one holding everything, was made). The key is not created here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/WorkerSignal.h"

class CAccountsManager;
class CLogging;
class CServerConfig;
namespace qvArchive {
class CArchiveManager;
}

// What a run works with; the service fills it from its application object.
struct ArchiveJobContext {
    // The archive settings (UseArchiving, ArchivingPeriod, ArchivingKeepDaily, ArchivingDelete,
    // ArchivingFolder). A run sets an empty archive folder to its default.
    CServerConfig* Config = nullptr;
    const CAccountsManager* Accounts = nullptr;
    qvArchive::CArchiveManager* Manager = nullptr;
    CLogging* Log = nullptr;        // may be null
    std::string SettingsFolder;     // ends in '/'; its folder "Logs" holds the log files
    std::string ProgramFolder;      // ends in '/'; its "Archive" is the archive folder when the setting is empty
    std::function<time_t()> Clock;  // the current time; empty: the system clock
};

// The kinds of run.
enum : int { ARCHIVE_MAIL = 1, ARCHIVE_LOGS = 2 };

// ArchiveFiles' results, as the system numbers them.
enum : int { ARCHIVE_RUN = 0, ARCHIVE_NOT_RUN = -1 };

// One run: 1 archives mail, 2 the log files. ARCHIVE_RUN after a run that was due; ARCHIVE_NOT_RUN when archiving
// is off, nothing is due, or the archive can be neither created nor opened.
int ArchiveFiles(ArchiveJobContext& job, int type);

// The archive thread's record. The thread waits for the interval, then runs ArchiveFiles for mail and for the log
// files; it ends when the workers' stop signal is raised. The record owns its thread; the service's worker set
// owns the record.
class CMailArchiveThread {
  public:
    CMailArchiveThread() = default;
    // Stops and joins the thread.
    virtual ~CMailArchiveThread();
    CMailArchiveThread(const CMailArchiveThread&) = delete;
    CMailArchiveThread& operator=(const CMailArchiveThread&) = delete;

    // Starts the thread with a fresh event; a thread still there from before is stopped and joined first.
    // `signal` is the workers' stop signal, which ends the thread; it must outlive the thread. False when the
    // thread cannot be created.
    bool Start(ArchiveJobContext job, platform::WorkerSignal& signal);
    // Waits until the thread has ended. When the signal is not raised yet, Stop raises its pause: the thread ends
    // as at a pause of the service.
    void Stop();
    // Signals the event (auto-reset). The thread neither runs early nor ends for it; it waits out the rest of
    // its interval. Any thread.
    void SetEvent();

    // The thread's procedure: waits, runs, until the signal is raised.
    void MailArchiveThreadProc();

    // What other threads may ask: whether the thread is there, its run flag (1 while it runs) and its busy flag (1
    // while a run is in progress).
    bool HasThread() const { return m_Thread.joinable(); }
    int GetRunFlag() const { return m_Run.load(); }
    int GetBusyFlag() const { return m_Busy.load(); }
    std::thread::id GetThreadId() const { return m_ThreadId; }

    // Settings, read by the thread: the wait between runs, and one run of a kind (unset: ArchiveFiles on the job).
    void SetInterval(std::chrono::milliseconds interval) { m_Interval = interval; }
    void SetArchiveFiles(std::function<int(int type)> run) { m_ArchiveFiles = std::move(run); }

  private:
    std::atomic<bool> m_EventSignalled{false};  // the event; the thread waits for it on the signal
    std::thread m_Thread;
    std::atomic<int> m_Run{0};  // 1 while the thread runs
    std::thread::id m_ThreadId;
    std::atomic<int> m_Busy{0};  // 1 while a run is in progress
    std::chrono::milliseconds m_Interval{86400000};
    std::function<int(int type)> m_ArchiveFiles;
    ArchiveJobContext m_Job;
    platform::WorkerSignal* m_pSignal = nullptr;  // from Start
};
