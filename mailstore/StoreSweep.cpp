#include "mailstore/StoreSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/AccountsManager.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/StoreWatch.h"
#include "platform/FolderStream.h"
#include "platform/PathText.h"
#include "platform/ThreadName.h"

namespace {

// The window is measured in seconds of real time, so a change of daylight-saving time neither widens nor
// narrows it.
constexpr time_t kSweepWindowSeconds = 60 * 60;

std::string LocalTimeText(time_t when) {
    struct tm local {};
    char text[64] = {};
    if (::localtime_r(&when, &local))
        ::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
    return text;
}

// The names of the folder's .eml entries, in the order the folder lists them.
std::vector<std::string> ListDropNames(const std::string& folder) {
    std::vector<std::string> names;
    platform::FolderStream dir(folder);
    while (const dirent* entry = dir.Next()) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        if (IsDropFileName(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    return names;
}

}  // namespace

time_t GetLastMailboxWriteTime(const CAccountsManager& accounts, const std::string& storeFolder, time_t now) {
    time_t reference = now;
    const std::string store = platform::WithSlash(storeFolder);
    for (int i = 0; i < accounts.GetCount(); ++i) {
        const CAccounts* account = accounts.GetAt(i);
        struct stat st {};
        if (account && ::stat((store + account->m_MailboxName).c_str(), &st) == 0 && st.st_mtime > reference)
            reference = st.st_mtime;
    }
    return reference;
}

int ProcessFolder(CStoreWatch& watch, const std::string& folder, time_t reference, bool everyFile) {
    auto write = [&watch](const std::string& text, LogLevel level) {
        if (CLogging* log = watch.GetLogging())
            log->WriteOldLogEntry(LOG_RECEIVE, text, level);
    };
    CMailFileProcessor& processor = watch.GetProcessor();
    if (!CUtility::DirectoryExists(folder))
        return FOLDER_MISSING;
    const std::string base = platform::WithSlash(folder);

    std::vector<std::string> names = ListDropNames(base);
    if (!names.empty())
        write(Format("Process Folder Started %s %s", folder.c_str(), LocalTimeText(reference).c_str()),
              LogLevel::Basic);
    int offered = 0;
    int skipped = 0;
    const time_t oldest = reference - kSweepWindowSeconds;
    bool whole = true;
    // The filing threads file what the sweep offers; the sweep waits until every offer is done.
    const FilingQueue::Tally tally = std::make_shared<FilingQueue::SweepTally>();
    for (const std::string& name : names) {
        if (watch.ShouldEnd()) {
            whole = false;
            break;
        }
        const std::string path = base + name;
        struct stat st {};
        // Gone (filed by the monitor meanwhile), or no regular file: nothing to offer.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (st.st_mtime < oldest && !everyFile && !processor.IsPending(name)) {
            ++skipped;
            continue;
        }
        try {
            watch.Offer(path, tally);
        } catch (const std::exception&) {
            // Out of memory while offering: the file stays and the next sweep offers it again.
        }
        ++offered;
    }
    if (!watch.WaitForOffers(tally))
        whole = false;
    const int processed = offered - tally->stillWritten.load();
    if (whole && base == watch.GetStoreFolder()) {
        processor.KeepPendingOnly(names);
        processor.RemoveStaleRecords();
        processor.RemoveLeftoverCopies();
        processor.KeepHeldAgain();
    }
    write(Format("Process Folder finished. %d files processed. %d files older than 1 day were not processed", processed,
                 skipped),
          LogLevel::Basic);
    return FOLDER_SWEPT;
}

void CStoreWatch::LookAgain() {
    std::set<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(m_LookAgainMutex);
        paths.swap(m_LookAgain);
    }
    const FilingQueue::Tally tally = std::make_shared<FilingQueue::SweepTally>();
    for (const std::string& path : paths) {
        if (ShouldEnd())
            break;
        struct stat st {};
        // Gone meanwhile (filed on its writer's close, or taken back): nothing to look at.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        try {
            Offer(path, tally);
        } catch (const std::exception&) {
            // Out of memory while offering: the file waits for the next sweep, which offers it whatever its age.
        }
    }
    WaitForOffers(tally);
}

void CStoreWatch::StoreSweepThreadProc() {
    platform::NameThisThread("store-sweep");
    // The first sweep after a start takes mail of any age: it may have waited through an outage of the service. So
    // does a sweep after changes were lost: their files may be of any age too (moved in from elsewhere).
    bool everyFile = true;
    SweepKind next = SweepKind::Whole;
    // Files looked at again between two sweeps of the whole folder do not put the next one off.
    std::chrono::steady_clock::time_point nextWhole;
    while (!ShouldEnd()) {
        try {
            if (next == SweepKind::LookAgain) {
                LookAgain();
            } else {
                // The whole folder covers the files to look at again: they wait for a sweep whatever their age.
                {
                    std::lock_guard<std::mutex> lock(m_LookAgainMutex);
                    m_LookAgain.clear();
                }
                time_t reference = GetLastMailboxWriteTime(m_Accounts, m_StoreFolder, ::time(nullptr));
                ProcessFolder(*this, m_StoreFolder, reference, everyFile);
                everyFile = false;
            }
        } catch (const std::exception&) {
            // A sweep that fails (out of memory) must not take the service down; the next one tries again.
        }
        if (next != SweepKind::LookAgain)
            nextWhole = std::chrono::steady_clock::now() + m_SweepInterval;
        next = WaitForSweep(nextWhole);
        everyFile = next == SweepKind::EveryFile || everyFile;
    }
}
