#include "mailstore/ArchiveJob.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/AccountsManager.h"
#include "foundation/Format.h"
#include "foundation/LogFile.h"
#include "foundation/Logging.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utility.h"
#include "mailstore/ArchiveManager.h"
#include "osservices/Registry.h"
#include "platform/ErrorText.h"
#include "platform/ThreadName.h"

namespace {

constexpr const char* kArchiveKey = "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1";
constexpr uint32_t kArchiveKeyAccess = platform::Registry::kQueryValue | platform::Registry::kSetValue |
                                       platform::Registry::kCreateSubKey | platform::Registry::kWow64_64Key;

void Log(const ArchiveJobContext& job, const std::string& text) {
    if (job.Log)
        job.Log->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
}

std::string LocalDate(time_t when, const char* format) {
    struct tm local {};
    localtime_r(&when, &local);
    char text[32];
    return std::string(text, strftime(text, sizeof text, format, &local));
}

int DayOfMonth(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    return local.tm_mday;
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A log file on its way into the archive: renamed out of its writers' way to this name beside it, which the log
// mask does not match.
constexpr const char* kAsideSuffix = ".archiving";

// Puts a log file taken aside back under its name, or logs why it cannot.
void PutBackOrSay(const ArchiveJobContext& job, const std::string& aside, const std::string& original) {
    if (!logfile::PutBack(aside, original))
        Log(job, Format("Log file %s cannot be put back: %s", aside.c_str(), platform::ErrnoText(errno).c_str()));
}

// Log files left aside by a run that never finished go back first, so their lines are archived (or kept) again.
void PutBackLeftAside(const ArchiveJobContext& job, const std::string& logs) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(logs, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        const std::string_view suffix = kAsideSuffix;
        if (path.size() <= suffix.size() || !path.ends_with(suffix))
            continue;
        PutBackOrSay(job, path, path.substr(0, path.size() - suffix.size()));
    }
}

bool FolderWritable(const std::string& folder) {
    return !folder.empty() && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The archive folder, with an empty setting replaced by its default and a missing folder created.
std::string PrepareArchiveFolder(ArchiveJobContext& job) {
    std::string& folder = job.Config->m_ArchiveFolder;
    if (folder.empty()) {
        // The program folder of an installed service is usually read-only here; the settings folder is not.
        const std::string base = FolderWritable(job.ProgramFolder) ? job.ProgramFolder : job.SettingsFolder;
        Log(job, Format("Archiving folder %s does not exist. Set default to %sArchives", folder.c_str(), base.c_str()));
        folder = base + "Archive/";
    }
    const std::string path = WithoutTrailingSlash(folder);
    if (!CUtility::DirectoryExists(path))
        ::mkdir(path.c_str(), 0777);
    return path;
}

}  // namespace

int ArchiveFiles(ArchiveJobContext& job, int type) {
    if (!job.Config || !job.Manager)
        return ARCHIVE_NOT_RUN;
    CServerConfig& config = *job.Config;
    qvArchive::CArchiveManager& manager = *job.Manager;
    if (!config.m_UseArchiving)
        return ARCHIVE_NOT_RUN;

    const time_t now = job.Clock ? job.Clock() : time(nullptr);
    const auto started = std::chrono::steady_clock::now();

    // When was the last run that was due? A value that cannot be read makes this one due.
    bool readFailed = false;
    time_t last = 0;
    {
        platform::Registry::Key key;
        if (platform::Registry::OpenKey(platform::Registry::Root::LocalMachine, kArchiveKey, kArchiveKeyAccess, key) ==
            0) {
            uint32_t value = 0;
            const uint32_t result = key.QueryDword("LastArchiveTime", value);
            if (result != 0) {
                Log(job, Format("LastArchiveTime read error %s", CUtility::GetSystemErrorText(result).c_str()));
                readFailed = true;
            } else {
                last = static_cast<time_t>(value);
            }
        }
    }

    const std::string folder = PrepareArchiveFolder(job);

    const int period = config.m_ArchivingPeriod;
    std::string archivePath;
    bool due = readFailed;
    const time_t age = now - last;
    switch (period) {
        case 0:
            archivePath = folder + "/TMVANEArchive_" + LocalDate(now, "%Y_%m_%d") + ".zip";
            due = due || age > 86400;
            break;
        case 1:
            archivePath = folder + "/TMVANEArchive_" + LocalDate(now, "%Y_%W") + ".zip";
            due = due || age > 604800;
            break;
        case 2:
            archivePath = folder + "/TMVANEArchive_" + LocalDate(now, "%Y_%m") + ".zip";
            due = due || age > 2592000;
            break;
        default:
            break;
    }

    // Is this the first archive? Until "FirstArchive" reads "TRUE" every run is, and the first run marks it.
    bool first = true;
    {
        platform::Registry::Key key;
        if (platform::Registry::OpenKey(platform::Registry::Root::LocalMachine, kArchiveKey, kArchiveKeyAccess, key) ==
            0) {
            std::string text;
            const uint32_t result = key.QueryString("FirstArchive", text);
            if (result != 0) {
                Log(job, Format("FirstArchive read error %s", CUtility::GetSystemErrorText(result).c_str()));
                key.SetString("FirstArchive", "TRUE");
            } else if (::strcasecmp(text.c_str(), "TRUE") != 0) {
                key.SetString("FirstArchive", "TRUE");
            } else {
                first = false;
            }
            // Written before anything is added: a run that fails later still counts.
            if (due)
                key.SetDword("LastArchiveTime", static_cast<uint32_t>(now));
        }
    }
    if (first)
        archivePath = folder + "/TMVANEArchive_All_" + LocalDate(now, "%Y_%m_%d") + ".zip";
    if (!due)
        return ARCHIVE_NOT_RUN;

    const bool keepToday = config.m_ArchiveKeepDaily && period == 0;
    const int collectPeriod = first ? 3 : period;

    bool created = false;
    struct stat existing {};
    if (::lstat(archivePath.c_str(), &existing) == 0) {
        // An archive that cannot be opened is kept as it is; this run is skipped. Only an archive of our own is
        // added to: a link placed at its name would lead the run into another file, whose entries it would take in
        // and whose name it would then replace.
        std::string error;
        if (!S_ISREG(existing.st_mode)) {
            error = "it is not a regular file";
        } else {
            try {
                if (!manager.m_Archive.Open(archivePath, qvArchive::CZipArchive::zipOpen, manager.m_Options.m_OpenFlag))
                    error = "another archive is open";
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        if (!error.empty()) {
            Log(job, Format("Archive Open file failed on :%s %s", archivePath.c_str(), error.c_str()));
            return ARCHIVE_NOT_RUN;
        }
    } else {
        if (!manager.CreateArchive(archivePath))
            return ARCHIVE_NOT_RUN;
        created = true;
    }

    int files = 0;
    uint64_t bytes = 0;
    std::string lastFolder;  // the folder of the previous folder entry, removed when the next one comes
    const int today = DayOfMonth(now);

    // Log files taken out of their writers' way for this run, by the name each had.
    std::vector<std::pair<std::string, std::string>> asides;

    // Adds the collected entries; false when an exception ended the adding.
    auto addAll = [&](const std::vector<qvArchive::CAddInfo>& list, bool deleteFiles, int& count) {
        try {
            for (const qvArchive::CAddInfo& add : list) {
                const int level = add.m_Folder ? 0 : manager.m_Options.m_CompressionLevel;
                const bool remove =
                    deleteFiles && !(keepToday && DayOfMonth(static_cast<time_t>(add.m_CreationTime)) == today);
                // A log file that goes once archived must take every line written to it along: it is moved out of
                // the writers' way first, and the next entry begins a new file.
                std::string source = add.m_Path;
                if (type == ARCHIVE_LOGS && remove && !add.m_Folder) {
                    const std::string aside = add.m_Path + kAsideSuffix;
                    if (!logfile::TakeAside(add.m_Path, aside)) {
                        Log(job, Format("Archiving error for file %s ", add.m_Path.c_str()));
                        continue;
                    }
                    asides.emplace_back(aside, add.m_Path);
                    source = aside;
                }
                if (!manager.m_Archive.AddNewFile(source, level, true, 7, 65536, add.m_Path)) {
                    Log(job, Format("Archiving error for file %s ", add.m_Path.c_str()));
                    continue;
                }
                ++count;
                ++files;
                bytes += add.m_Size;
                if (!remove)
                    continue;
                // Queued: they go only once the archive holding them has been written.
                if (add.m_Folder) {
                    if (!lastFolder.empty())
                        manager.m_Archive.QueueDelete(lastFolder, true);
                    lastFolder = add.m_Path;
                } else {
                    manager.m_Archive.QueueDelete(source, false);
                }
            }
        } catch (const std::exception&) {
            manager.m_ErrorFlag = 1;
        }
    };

    std::vector<qvArchive::CAddInfo> list;
    if (type == ARCHIVE_MAIL && job.Accounts) {
        for (int i = 0; i < job.Accounts->GetCount(); ++i) {
            const CAccounts* account = job.Accounts->GetAt(i);
            if (!account->HasEmailService(5) || !CUtility::DirectoryExists(account->GetDataFolder()))
                continue;
            list.clear();
            manager.CollectFiles(account->GetDataFolder(), list, now, collectPeriod, "*.eml");
            int count = 0;
            addAll(list, config.m_ArchiveDelete && account->m_ArchiveKeep == 0, count);
            Log(job, Format("Archiving %d files of account %s in file %s ", count, account->m_MailboxName.c_str(),
                            archivePath.c_str()));
        }
    } else if (type == ARCHIVE_LOGS) {
        const std::string logs = job.SettingsFolder + "Logs";
        if (CUtility::DirectoryExists(logs)) {
            PutBackLeftAside(job, logs);
            manager.CollectFiles(logs, list, now, collectPeriod, "*.log");
        }
        int count = 0;
        addAll(list, true, count);
    }

    const bool written = manager.CloseArchive() == 0;
    // What the archive did not take away (not added, or not written) goes back where its writers look for it.
    for (const auto& [aside, original] : asides)
        PutBackOrSay(job, aside, original);
    if (files > 0) {
        if (written) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            Log(job, Format("Archiving Complete of %d files (%.2f Kb) in %u ms.", files,
                            static_cast<double>(bytes) / 1024.0, static_cast<unsigned>(elapsed.count())));
        }
    } else if (created) {
        ::unlink(archivePath.c_str());
    }
    return ARCHIVE_RUN;
}

// --- the archive thread ---

CMailArchiveThread::~CMailArchiveThread() {
    Stop();
}

bool CMailArchiveThread::Start(ArchiveJobContext job, platform::WorkerSignal& signal) {
    Stop();
    m_EventSignalled = false;
    m_Job = std::move(job);
    m_pSignal = &signal;
    try {
        m_Thread = std::thread(&CMailArchiveThread::MailArchiveThreadProc, this);
    } catch (const std::system_error&) {
        return false;
    }
    m_ThreadId = m_Thread.get_id();
    return true;
}

void CMailArchiveThread::Stop() {
    if (m_Thread.joinable()) {
        m_pSignal->Pause();
        m_Thread.join();
    }
    m_ThreadId = std::thread::id();
}

void CMailArchiveThread::SetEvent() {
    m_EventSignalled = true;
    if (m_pSignal)
        m_pSignal->Notify();
}

void CMailArchiveThread::MailArchiveThreadProc() {
    platform::NameThisThread("mail-archive");
    const platform::WorkerSignal& signal = *m_pSignal;
    m_Run = 1;
    while (!signal.IsRaised()) {
        const auto deadline = std::chrono::steady_clock::now() + m_Interval;
        // A signal of the event is taken and the wait goes on to the end of the interval.
        while (!signal.IsRaised() && std::chrono::steady_clock::now() < deadline) {
            signal.WaitUntil(deadline, [&] { return signal.IsRaised() || m_EventSignalled.load(); });
            m_EventSignalled = false;
        }
        if (signal.IsRaised())
            break;
        if (m_Busy)
            continue;
        m_Busy = 1;
        for (int type : {ARCHIVE_MAIL, ARCHIVE_LOGS}) {
            try {
                if (m_ArchiveFiles)
                    m_ArchiveFiles(type);
                else
                    ArchiveFiles(m_Job, type);
            } catch (...) {
                // A run that fails (out of memory) must not take the service down; the next one tries again.
            }
        }
        m_Busy = 0;
    }
    m_Run = 0;
}
