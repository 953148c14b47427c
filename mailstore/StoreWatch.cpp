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
    if (!m_MonitorThread.joinable() && !m_SweepThread.joinable())
        return;
    m_Signal.Pause();
    // In the reverse of their start.
    if (m_SweepThread.joinable())
        m_SweepThread.join();
    if (m_MonitorThread.joinable())
        m_MonitorThread.join();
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
