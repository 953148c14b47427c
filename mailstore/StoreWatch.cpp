#include "mailstore/StoreWatch.h"

#include <sys/stat.h>

#include <system_error>

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "mailstore/FileSystemWatcher.h"
#include "mailstore/MailBox.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/StoreMonitor.h"
#include "mailstore/StoreSweep.h"
#include "platform/DebugOutput.h"
#include "platform/PathText.h"
#include "platform/ReadLease.h"
#include "platform/ThreadName.h"

CStoreWatch::CStoreWatch(CMailFileProcessor& processor, const CAccountsManager& accounts,
                         const std::string& storeFolder, CLogging* log, platform::WorkerSignal& signal)
    : m_Processor(processor),
      m_Accounts(accounts),
      m_StoreFolder(platform::WithSlash(storeFolder)),
      m_pLogging(log),
      m_Signal(signal) {}

CStoreWatch::CStoreWatch(CMailFileProcessor& processor, const CAccountsManager& accounts,
                         const std::string& storeFolder, CLogging* log)
    : m_Processor(processor),
      m_Accounts(accounts),
      m_StoreFolder(platform::WithSlash(storeFolder)),
      m_pLogging(log),
      m_pOwnSignal(std::make_unique<platform::WorkerSignal>()),
      m_Signal(*m_pOwnSignal) {}

CStoreWatch::~CStoreWatch() {
    Stop();
}

CStoreWatch::StartResult CStoreWatch::StartThreads(std::string* reason) {
    Stop();
    // A signal of its own is lowered again; the service's is the service's to lower.
    if (m_pOwnSignal)
        m_pOwnSignal->Resume();
    m_SweepWake = false;
    auto create = [this](ThreadProc proc) {
        return m_CreateThread ? m_CreateThread(proc, this) : std::thread(proc, this);
    };
    // The filing threads first, so the monitor's first offers find them; with fewer, the others do more.
    for (int i = 0; i < m_FilingThreadCount; ++i) {
        try {
            m_FilingThreads.push_back(create(&CStoreWatch::FilingThreadProc));
        } catch (const std::system_error&) {
            break;
        }
    }
    m_Filers = static_cast<int>(m_FilingThreads.size());
    try {
        m_MonitorThread = create(&CStoreWatch::Pop3MonitorThread);
    } catch (const std::system_error& e) {
        if (reason)
            *reason = e.code().message();
        Stop();
        return StartResult::MonitorFailed;
    }
    try {
        m_SweepThread = create(&CStoreWatch::StoreSweepThreadProc);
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
    if (!m_MonitorThread.joinable() && !m_SweepThread.joinable() && m_FilingThreads.empty())
        return;
    m_Signal.Pause();
    // The filing threads and an offer that waits for room wait on the queue.
    m_Queue.Wake();
    // In the reverse of their start.
    if (m_SweepThread.joinable())
        m_SweepThread.join();
    if (m_MonitorThread.joinable())
        m_MonitorThread.join();
    for (std::thread& filer : m_FilingThreads)
        filer.join();
    m_FilingThreads.clear();
    m_Filers = 0;
    // What still waited stays in the drop folder; the first sweep of the next start offers it.
    m_Queue.Clear();
}

void CStoreWatch::Offer(const std::string& path, const FilingQueue::Tally& tally) {
    if (m_Filers.load() == 0) {
        File(path, tally);
        return;
    }
    // While the filing threads are far behind, a burst waits here: what the monitor cannot take meanwhile the
    // kernel queues, and what overflows there the sweep finds. A stop leaves the file for the next start.
    m_Queue.Add(path, tally, m_Signal);
}

void CStoreWatch::File(const std::string& path, const FilingQueue::Tally& tally) {
    int result = 0;
    try {
        result = OfferDropFile(m_Processor, path);
    } catch (const std::exception&) {
        // Out of memory while filing: the file stays in the drop folder and the sweep offers it again.
    }
    if (result != DROP_FILE_STILL_WRITTEN)
        return;
    // Its writer's close brings the monitor another event; a sweep says so in the log.
    if (tally) {
        ++tally->stillWritten;
        if (m_pLogging)
            m_pLogging->WriteOldLogEntry(
                LOG_RECEIVE,
                Format("Mail file %s is still open for writing; it is filed once it is closed", path.c_str()),
                LogLevel::Detail);
    } else {
        platform::DebugOutput(Format("tarvik pop3 svr monitor %s still open for writing", path.c_str()));
    }
}

bool CStoreWatch::WaitForOffers(const FilingQueue::Tally& tally) {
    if (!tally)
        return !ShouldEnd();
    m_Signal.Wait([&] { return m_Signal.IsRaised() || tally->open.load() == 0; });
    return tally->open.load() == 0;
}

void CStoreWatch::FilingThreadProc() {
    platform::NameThisThread("store-filing");
    FilingQueue::Item item;
    while (m_Queue.Take(item, m_Signal)) {
        struct stat st {};
        // An offer that came while the name was being filed: most often for the file just filed.
        if (!item.again || ::lstat(item.path.c_str(), &st) == 0) {
            File(item.path, item.tally);
        }
        // The sweep that waits for its last offer is told.
        if (m_Queue.Done(item))
            m_Signal.Notify();
    }
}

void CStoreWatch::WakeSweep() {
    m_SweepWake = true;
    m_Signal.Notify();
}

void CStoreWatch::WaitForSweep() {
    m_Signal.WaitFor(m_SweepInterval, [this] { return m_SweepWake.load(); });
    m_SweepWake = false;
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
