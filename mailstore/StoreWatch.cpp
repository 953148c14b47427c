#include "mailstore/StoreWatch.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <system_error>

#include "foundation/Format.h"
#include "foundation/LogText.h"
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

namespace {

// How soon a file that changed after what the monitor has seen so far is looked at again: the monitor has taken
// its change from the kernel by then, unless it is far behind.
constexpr std::chrono::seconds kSeenAgain{1};

}  // namespace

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
    m_SweepEveryFile = false;
    m_SweepDue = std::chrono::steady_clock::time_point::max().time_since_epoch().count();
    m_ClosedOrder.clear();
    m_ClosedNames.clear();
    {
        // What was to be looked at again waits in the drop folder; the first sweep of the start takes every file.
        std::lock_guard<std::mutex> lock(m_LookAgainMutex);
        m_LookAgain.clear();
    }
    // Before any mail is filed, so that nobody else can have taken the names of the service's folders meanwhile.
    m_Processor.MakeFolders();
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

void CStoreWatch::Offer(const std::string& path, const FilingQueue::Tally& tally, bool closed) {
    if (m_Filers.load() == 0) {
        File(path, tally, closed);
        return;
    }
    // While the filing threads are far behind, a burst waits here: what the monitor cannot take meanwhile the
    // kernel queues, and what overflows there the sweep finds. A stop leaves the file for the next start.
    m_Queue.Add(path, tally, m_Signal, closed);
}

void CStoreWatch::File(const std::string& path, const FilingQueue::Tally& tally, bool closed) {
    int result = 0;
    try {
        result = OfferDropFile(m_Processor, path, closed, &m_Writers);
    } catch (const std::exception&) {
        // Out of memory while filing: the file stays in the drop folder and the sweep offers it again.
    }
    if (result != DROP_FILE_STILL_WRITTEN && result != DROP_FILE_SETTLING && result != DROP_FILE_NOT_SEEN_YET)
        return;
    // A writer that is seen brings the monitor another event with its close. A file whose writer is not seen is
    // looked at again once it may have been left alone long enough, or once the monitor has seen its last change.
    const bool settling = result != DROP_FILE_STILL_WRITTEN;
    const std::chrono::milliseconds wait =
        result == DROP_FILE_SETTLING ? m_Processor.GetSettleTime() : std::chrono::milliseconds(kSeenAgain);
    if (settling)
        LookAgainAfter(path, wait);
    if (tally) {
        ++tally->stillWritten;
        if (m_pLogging) {
            // When it is looked at again, so that whoever waits for it knows how long (a minute, where no writer
            // of another user's file can be seen).
            const time_t due = ::time(nullptr) + std::chrono::ceil<std::chrono::seconds>(wait).count();
            struct tm local {};
            char at[16] = "";
            if (::localtime_r(&due, &local))
                std::strftime(at, sizeof at, "%H:%M:%S", &local);
            m_pLogging->WriteOldLogEntry(
                LOG_RECEIVE,
                settling ? Format("Mail file %s may still be written: it changed a moment ago; it is filed at %s "
                                  "(in %lld s) unless it is written meanwhile",
                                  LogText(path).c_str(), at,
                                  static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(wait).count()))
                         : Format("Mail file %s is still open for writing; it is filed once it is closed",
                                  LogText(path).c_str()),
                LogLevel::Detail);
        }
    } else {
        platform::DebugOutput(Format(settling ? "tarvik pop3 svr monitor %s may still be written"
                                              : "tarvik pop3 svr monitor %s still open for writing",
                                     LogText(path).c_str()));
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
            File(item.path, item.tally, item.closed);
        }
        // The sweep that waits for its last offer is told.
        if (m_Queue.Done(item))
            m_Signal.Notify();
    }
}

void CStoreWatch::WakeSweep() {
    m_SweepEveryFile = true;
    m_SweepWake = true;
    m_Signal.Notify();
}

void CStoreWatch::LookAgainAfter(const std::string& path, std::chrono::milliseconds delay) {
    {
        std::lock_guard<std::mutex> lock(m_LookAgainMutex);
        m_LookAgain.insert(path);
    }
    const auto due = (std::chrono::steady_clock::now() + delay).time_since_epoch().count();
    auto current = m_SweepDue.load();
    while (due < current && !m_SweepDue.compare_exchange_weak(current, due)) {
    }
    m_Signal.Notify();
}

CStoreWatch::SweepKind CStoreWatch::WaitForSweep(std::chrono::steady_clock::time_point end) {
    using Clock = std::chrono::steady_clock;
    auto due = [&] { return std::min(end, Clock::time_point(Clock::duration(m_SweepDue.load()))); };
    // A LookAgainAfter during the wait may bring its end closer; it wakes the wait to look.
    for (Clock::time_point until = due(); !ShouldEnd() && !m_SweepWake.load() && Clock::now() < until; until = due())
        m_Signal.WaitUntil(until, [&] { return m_Signal.IsRaised() || m_SweepWake.load() || due() < until; });
    const bool woken = m_SweepWake.exchange(false);
    // A time that has come is used up; a later one (asked for by a sweep's offer meanwhile) still holds.
    auto reached = m_SweepDue.load();
    if (Clock::time_point(Clock::duration(reached)) <= Clock::now())
        m_SweepDue.compare_exchange_strong(reached, Clock::time_point::max().time_since_epoch().count());
    if (m_SweepEveryFile.exchange(false))
        return SweepKind::EveryFile;
    // Only the interval's end or a wake calls for the whole folder; a time asked for by LookAgainAfter does not.
    return woken || Clock::now() >= end ? SweepKind::Whole : SweepKind::LookAgain;
}

void CStoreWatch::NoteClosedName(const std::string& name) {
    // Enough for the writers that finish at once; an older name is forgotten and its file waits to settle instead.
    constexpr size_t kRemembered = 4096;
    if (!m_ClosedNames.insert(name).second)
        return;
    m_ClosedOrder.push_back(name);
    if (m_ClosedOrder.size() > kRemembered) {
        m_ClosedNames.erase(m_ClosedOrder.front());
        m_ClosedOrder.pop_front();
    }
}

bool CStoreWatch::TakeClosedName(const std::string& name) {
    // The order list keeps the name until it is pushed out; only the set decides.
    return m_ClosedNames.erase(name) != 0;
}

int OfferDropFile(CMailFileProcessor& processor, const std::string& path, bool closed, const DropWriters* writers) {
    // The lease is held while the file is filed, so no writer can start on it half-way.
    platform::ReadLease lease(path);
    if (lease.OpenForWriting()) {
        // Offered again whatever its age once its writer is done.
        processor.NoteStillWritten(path);
        return DROP_FILE_STILL_WRITTEN;
    }
    struct stat st {};
    const bool opened = lease.Descriptor() >= 0 && ::fstat(lease.Descriptor(), &st) == 0;
    if (opened && !lease.Held()) {
        // No lease, so the kernel does not tell whether a writer still has it open; the monitor may have seen it.
        const size_t slash = path.rfind('/');
        const DropWriters::Verdict verdict =
            writers ? writers->Judge(path.substr(slash + 1), st) : DropWriters::Verdict::Unknown;
        int waits = 0;
        if (verdict == DropWriters::Verdict::Writing)
            waits = DROP_FILE_STILL_WRITTEN;
        else if (closed || verdict == DropWriters::Verdict::Complete)
            waits = 0;
        else if (verdict == DropWriters::Verdict::NotSeenYet)
            waits = DROP_FILE_NOT_SEEN_YET;
        else if (!processor.HasSettled(path, st))
            waits = DROP_FILE_SETTLING;
        if (waits != 0) {
            processor.NoteStillWritten(path);
            return waits;
        }
    }
    // Kept before for what it says, and as it was then: it would be kept again.
    if (opened && processor.StillWaits(path, st))
        return CMailFileProcessor::PROCESS_HANDLED;
    // The descriptor under the lease is the one the message is read from.
    return processor.ProcessFile(path, lease.Descriptor());
}

bool IsDropFileName(const std::string& path) {
    size_t slash = path.rfind('/');
    return IsMailFileName(path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}
