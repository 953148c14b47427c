#include "mailstore/StoreWatch.h"

#include <system_error>

#include "foundation/MailBox.h"
#include "mailstore/FileSystemWatcher.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/StoreMonitor.h"
#include "mailstore/StoreSweep.h"
#include "platform/PathText.h"
#include "platform/ReadLease.h"

CStoreWatch::CStoreWatch(CMailFileProcessor& processor, const CAccountsManager& accounts,
                         const std::string& storeFolder, CLogging* log, std::atomic<int>& workerStop,
                         std::atomic<int>& workerPause)
    : m_Processor(processor),
      m_Accounts(accounts),
      m_StoreFolder(platform::WithSlash(storeFolder)),
      m_pLogging(log),
      m_WorkerStop(workerStop),
      m_WorkerPause(workerPause) {}

CStoreWatch::~CStoreWatch() {
    Stop();
}

CStoreWatch::StartResult CStoreWatch::StartThreads(std::string* reason) {
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_StopRequested = false;
        m_SweepWake = false;
    }
    m_Running = 1;
    auto create = [this](void (*proc)(CStoreWatch*)) {
        return m_CreateThread ? m_CreateThread(proc, this) : std::thread(proc, this);
    };
    try {
        m_MonitorThread = create(Pop3MonitorThread);
    } catch (const std::system_error& e) {
        if (reason)
            *reason = e.code().message();
        Stop();
        return StartResult::MonitorFailed;
    }
    try {
        m_SweepThread = create(StoreSweepThreadProc);
    } catch (const std::system_error& e) {
        // The monitor files what it sees; only what it misses waits for a sweep that will not come.
        if (reason)
            *reason = e.code().message();
        return StartResult::SweepFailed;
    }
    return StartResult::Started;
}

bool CStoreWatch::Start() {
    if (StartThreads() == StartResult::Started)
        return true;
    Stop();
    return false;
}

void CStoreWatch::Stop() {
    m_Running = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_StopRequested = true;
        if (m_pWatcher)
            m_pWatcher->Stop();
    }
    m_SweepEvent.notify_all();
    if (m_MonitorThread.joinable())
        m_MonitorThread.join();
    if (m_SweepThread.joinable())
        m_SweepThread.join();
}

void CStoreWatch::WakeSweep() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_SweepWake = true;
    }
    m_SweepEvent.notify_all();
}

bool CStoreWatch::ShouldEnd() const {
    return m_StopRequested.load() || m_WorkerStop.load() != 0 || m_WorkerPause.load() != 0;
}

void CStoreWatch::WaitForSweep() {
    const auto deadline = std::chrono::steady_clock::now() + m_SweepInterval;
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_SweepEvent.wait_until(lock, deadline, [this] { return m_StopRequested.load() || m_SweepWake; });
    m_SweepWake = false;
}

bool CStoreWatch::AttachWatcher(cFileSystemWatcher* watcher) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pWatcher = watcher;
    if (watcher && m_StopRequested) {
        watcher->Stop();
        return false;
    }
    return true;
}

int OfferDropFile(CMailFileProcessor& processor, const std::string& path) {
    // The lease is held while the file is filed, so no writer can start on it half-way.
    platform::ReadLease lease(path);
    if (lease.OpenForWriting()) {
        // Offered again whatever its age once its writer is done.
        processor.NoteStillWritten(path);
        return DROP_FILE_STILL_WRITTEN;
    }
    // The descriptor under the lease is the one the message is read from.
    return processor.ProcessFile(path, lease.Descriptor());
}

bool IsDropFileName(const std::string& path) {
    size_t slash = path.rfind('/');
    return IsMailFileName(path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}
