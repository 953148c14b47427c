// Installing downloaded updates. Each new file is first written beside its target under a hidden name, flushed and
// verified; only when every file of the entry stands ready is each renamed over its target, the old one kept under a
// hidden name (a hard link, so the target name never disappears) until the whole entry is in place: should one
// rename fail, the files already placed are put back. The old target then becomes the backup. An install record in
// the program folder (InstallRecord.h) names every hidden file and folder of the entry before it is made, so that a
// process killed part-way leaves nothing half done: the next start rolls the entry back or finishes it. A running
// program keeps the file it was started from, so nothing waits for a restart. Every folder on the way is entered
// without following a symbolic link, and every name from an archive is checked before anything is written.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>

#include "foundation/FileDigest.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/RegularFile.h"
#include "updater/InstallLock.h"
#include "updater/InstallRecord.h"
#include "updater/Updater.h"

namespace {

constexpr size_t kCopyBuffer = 65536;

// A name as it may stand in the log: control characters shown as '?'.
std::string Printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return text;
}

// The mode of the regular file `name` in the folder, or `fallback` when there is none.
mode_t ExistingMode(int folder, const std::string& name, mode_t fallback) {
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
        return info.st_mode & 0777;
    return fallback;
}

std::string JoinFolders(const std::string& first, const std::string& second) {
    if (first.empty() || second.empty())
        return first + second;
    return first + "/" + second;
}

// One entry's installation: its new files planned, then written under hidden names beside their targets, then put
// in place all together or not at all, each step first written to the install record. Whatever is not completed
// when the object goes is taken back. The caller holds the program folder's update lock for the object's life.
class Installation {
  public:
    Installation(int program, const std::string& entry, const std::function<void(InstallStep)>& onStep)
        : m_Program(program), m_OnStep(onStep) {
        m_Record.entry = entry;
        m_Id = Format("%08x", std::random_device()());
    }
    ~Installation() {
        if (m_Begun && !m_Done) {
            RollBackInstall(m_Program, m_Record);
            RemoveInstallRecord(m_Program);
        }
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // Before Begin: a new file `name` in the folder `folder` (below the program folder), shown as `shown` in the
    // log; its index for Create. And a folder an archive names.
    size_t PlanFile(const std::string& folder, const std::string& name, const std::string& shown) {
        const size_t index = m_Record.files.size();
        const std::string tag = Format("-%s-%zu", m_Id.c_str(), index);
        m_Record.files.push_back({folder,
                                  name,
                                  "." + name.substr(0, 200) + ".new" + tag,
                                  "." + name.substr(0, 200) + ".old" + tag,
                                  false,
                                  {}});
        m_Shown.push_back(shown);
        PlanFolder(folder);
        return index;
    }
    void PlanFolder(const std::string& folder) {
        for (size_t end = folder.find('/'); !folder.empty(); end = folder.find('/', end + 1)) {
            const std::string part = folder.substr(0, end);
            if (std::find(m_Planned.begin(), m_Planned.end(), part) == m_Planned.end())
                m_Planned.push_back(part);
            if (end == std::string::npos)
                break;
        }
    }

    // Records the plan with the folders that will be made: from here on a kill is taken back at the next start.
    bool Begin(std::string& reason) {
        for (const std::string& folder : m_Planned) {
            platform::FileDescriptor fd(OpenFolderBelow(m_Program, folder, nullptr));
            if (!fd && errno == ENOENT)
                m_Record.folders.push_back(folder);
        }
        return Write(InstallPhase::Staging, reason);
    }

    // The folder below the program folder, made as needed; null with errno set.
    std::shared_ptr<platform::FileDescriptor> Folder(const std::string& relative) {
        auto found = m_Folders.find(relative);
        if (found != m_Folders.end())
            return found->second;
        std::vector<std::string> made;
        int fd = OpenFolderBelow(m_Program, relative, &made);
        if (fd < 0)
            return nullptr;
        auto folder = std::make_shared<platform::FileDescriptor>(fd);
        m_Folders[relative] = folder;
        return folder;
    }

    // The new, empty hidden file of planned file `index`, in its folder; -1 with errno set.
    int Create(size_t index) {
        const InstallRecordFile& file = m_Record.files[index];
        auto folder = Folder(file.folder);
        if (!folder)
            return -1;
        struct stat info;
        if (::fstatat(folder->Get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        return ::openat(folder->Get(), file.temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
    }
    // Called when a planned file is written whole.
    void Staged() { Step(InstallStep::FileStaged); }

    // Renames every file into place, each old file kept under its hidden name until all are. When one cannot be
    // placed, all are taken back (the old files return, new names go) and false comes with the failing path and
    // reason: an entry is installed whole or not at all.
    bool Place(std::string& failed, std::string& reason) {
        // Which targets hold a file by the time their new file comes: the old ones, or one placed before it.
        for (size_t i = 0; i < m_Record.files.size(); ++i) {
            InstallRecordFile& file = m_Record.files[i];
            auto folder = Folder(file.folder);
            struct stat info;
            file.hadOld = folder && ::fstatat(folder->Get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            for (size_t j = 0; j < i && !file.hadOld; ++j)
                file.hadOld = m_Record.files[j].folder == file.folder && m_Record.files[j].name == file.name;
        }
        if (!Write(InstallPhase::Placing, reason)) {
            failed = m_Shown.empty() ? std::string() : m_Shown.front();
            return false;
        }
        for (size_t i = 0; i < m_Record.files.size(); ++i) {
            const InstallRecordFile& file = m_Record.files[i];
            auto opened = Folder(file.folder);  // open since its file was written
            const int folder = opened ? opened->Get() : -1;
            if ((file.hadOld && ::linkat(folder, file.name.c_str(), folder, file.kept.c_str(), 0) != 0) ||
                ::renameat(folder, file.temporary.c_str(), folder, file.name.c_str()) != 0) {
                failed = m_Shown[i];
                reason = platform::ErrnoText(errno);
                TakeBack();
                return false;
            }
            Step(InstallStep::FilePlaced);
        }
        for (auto& [relative, folder] : m_Folders)
            ::fsync(folder->Get());
        return true;
    }

    // Whether Place kept an old file of `name` in the folder.
    bool KeptOld(const std::string& folder, const std::string& name) const {
        for (const InstallRecordFile& file : m_Record.files)
            if (file.folder == folder && file.name == name)
                return file.hadOld;
        return false;
    }

    // After Place: the old file kept for the first new file of `name` in the folder becomes `backup` (empty: it
    // goes), every other kept file goes, and the record with them. 0, or the errno of a backup that was not made.
    int Finish(const std::string& folder, const std::string& name, const std::string& backup) {
        for (InstallRecordFile& file : m_Record.files) {
            if (file.folder == folder && file.name == name) {
                file.backup = backup;
                break;
            }
        }
        std::string reason;
        if (Write(InstallPhase::Placed, reason))
            Step(InstallStep::Placed);
        const int error = FinishInstall(m_Program, m_Record);
        RemoveInstallRecord(m_Program);
        m_Done = true;
        return error;
    }

  private:
    bool Write(InstallPhase phase, std::string& reason) {
        m_Record.phase = phase;
        if (int error = WriteInstallRecord(m_Program, m_Record)) {
            reason = "the install record cannot be written: " + platform::ErrnoText(error);
            return false;
        }
        m_Begun = true;
        return true;
    }
    void TakeBack() {
        RollBackInstall(m_Program, m_Record);
        RemoveInstallRecord(m_Program);
        m_Done = true;
    }
    void Step(InstallStep step) {
        if (m_OnStep)
            m_OnStep(step);
    }

    int m_Program;
    const std::function<void(InstallStep)>& m_OnStep;
    std::string m_Id;
    InstallRecord m_Record;
    std::vector<std::string> m_Shown;    // each planned file's path for the log
    std::vector<std::string> m_Planned;  // every folder the files lie in or the archive names, parents first
    std::map<std::string, std::shared_ptr<platform::FileDescriptor>> m_Folders;
    bool m_Begun = false;  // a record is written
    bool m_Done = false;   // completed or taken back: the record is gone
};

// Finishes a staged file: flushed to disk with its mode.
bool FinishStagedFile(int fd, mode_t mode) {
    return ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
}

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Why an archive entry may not be extracted, or empty when it may: only relative names without "..", control
// characters or backslashes, and only files and folders.
std::string EntryProblem(zip_t* archive, zip_uint64_t index, const std::string& name) {
    std::string path = name;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.find('\\') != std::string::npos || !IsSafeRelativePath(path, "/"))
        return "its name is not a safe relative path";
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
        mode_t mode = static_cast<mode_t>(attributes >> 16);
        mode_t type = mode & S_IFMT;
        if (type != 0 && type != S_IFREG && type != S_IFDIR)
            return S_ISLNK(mode) ? "it is a symbolic link" : "it is no file or folder";
        if (type == S_IFDIR && name.back() != '/')
            return "it is a folder without a folder name";
    }
    return {};
}

// An update archive, open for reading, with the installation's plan of its entries.
struct ArchivePlan {
    std::unique_ptr<zip_t, ZipDiscard> archive;
    struct Entry {
        zip_uint64_t index;
        std::string name;  // as the archive names it
        bool folder;
        size_t file;  // the installation's planned file, for a file entry
    };
    std::vector<Entry> entries;
};

// Opens the archive and plans every entry below the folder `prefix` of the program folder. False with the reason
// when it cannot be read or any entry is refused: then nothing is planned that could be written.
bool PlanArchive(int archiveFd, const std::string& prefix, Installation& installation, const std::string& shownBase,
                 ArchivePlan& plan, std::string& reason) {
    int error = 0;
    platform::FileDescriptor copy(::dup(archiveFd));
    if (copy.Get() < 0) {
        reason = platform::ErrnoText(errno);
        return false;
    }
    plan.archive.reset(zip_fdopen(copy.Get(), ZIP_CHECKCONS, &error));
    if (!plan.archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        reason = std::string("the archive cannot be opened: ") + zip_error_strerror(&details);
        zip_error_fini(&details);
        return false;
    }
    copy.Release();  // the archive owns it now

    zip_t* archive = plan.archive.get();
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive, index, 0);
        std::string problem = name ? EntryProblem(archive, index, name) : std::string("it has no name");
        if (!problem.empty()) {
            reason = "the archive entry " + Printable(name ? name : "") + " is refused: " + problem;
            return false;
        }
        plan.entries.push_back({index, name, false, 0});
    }
    for (ArchivePlan::Entry& entry : plan.entries) {
        const std::string& name = entry.name;
        if (name.back() == '/') {
            entry.folder = true;
            installation.PlanFolder(JoinFolders(prefix, name.substr(0, name.size() - 1)));
            continue;
        }
        size_t slash = name.rfind('/');
        std::string parent = slash == std::string::npos ? std::string() : name.substr(0, slash);
        std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        entry.file = installation.PlanFile(JoinFolders(prefix, parent), leaf, shownBase + name);
    }
    return true;
}

// Writes every entry of a planned archive. False with the reason when any cannot be written.
bool StageArchive(ArchivePlan& plan, const std::string& prefix, Installation& installation,
                  const std::string& shownBase, std::string& reason) {
    zip_t* archive = plan.archive.get();
    std::vector<char> buffer(kCopyBuffer);
    for (const ArchivePlan::Entry& entry : plan.entries) {
        const std::string& name = entry.name;
        if (entry.folder) {
            if (!installation.Folder(JoinFolders(prefix, name.substr(0, name.size() - 1)))) {
                reason = "the folder " + shownBase + name + " cannot be made: " + platform::ErrnoText(errno);
                return false;
            }
            continue;
        }
        size_t slash = name.rfind('/');
        std::string parent = slash == std::string::npos ? std::string() : name.substr(0, slash);
        std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        auto folder = installation.Folder(JoinFolders(prefix, parent));
        if (!folder) {
            reason = "the folder of " + shownBase + name + " cannot be made: " + platform::ErrnoText(errno);
            return false;
        }

        zip_stat_t info;
        zip_stat_init(&info);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        mode_t mode = 0;
        if (zip_file_get_external_attributes(archive, entry.index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX)
            mode = static_cast<mode_t>(attributes >> 16) & 0755;
        if (mode == 0)
            mode = ExistingMode(folder->Get(), leaf, 0644);

        platform::FileDescriptor out(installation.Create(entry.file));
        if (out.Get() < 0) {
            reason = shownBase + name + " cannot be written: " + platform::ErrnoText(errno);
            return false;
        }
        std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive, entry.index, 0));
        if (!in || zip_stat_index(archive, entry.index, 0, &info) != 0) {
            reason = std::string("the archive entry ") + Printable(name) + " cannot be read: " + zip_strerror(archive);
            return false;
        }
        zip_uint64_t total = 0;
        for (;;) {
            zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
            if (got < 0) {
                // A damaged entry, its checksum included.
                reason = std::string("the archive entry ") + Printable(name) +
                         " cannot be read: " + zip_file_strerror(in.get());
                return false;
            }
            if (got == 0)
                break;
            if (!platform::WriteAll(out.Get(), std::string_view(buffer.data(), static_cast<size_t>(got)))) {
                reason = shownBase + name + " cannot be written: " + platform::ErrnoText(errno);
                return false;
            }
            total += static_cast<zip_uint64_t>(got);
        }
        if ((info.valid & ZIP_STAT_SIZE) && total != info.size) {
            reason = "the archive entry " + Printable(name) + " is shorter than its stated size";
            return false;
        }
        if (!FinishStagedFile(out.Get(), mode)) {
            reason = shownBase + name + " cannot be written: " + platform::ErrnoText(errno);
            return false;
        }
        installation.Staged();
    }
    return true;
}

// Writes a plain download as planned file `file`, verified against the digest after it was written.
bool StagePlainFile(int sourceFd, const std::shared_ptr<platform::FileDescriptor>& folder, const std::string& name,
                    size_t file, const std::string& shown, const std::string& sha256, Installation& installation,
                    std::string& reason) {
    mode_t mode = ExistingMode(folder->Get(), name, 0644);
    platform::FileDescriptor out(installation.Create(file));
    if (out.Get() < 0) {
        reason = shown + " cannot be written: " + platform::ErrnoText(errno);
        return false;
    }
    std::vector<char> buffer(kCopyBuffer);
    off_t offset = 0;
    for (;;) {
        ssize_t got = ::pread(sourceFd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 ||
            (got > 0 && !platform::WriteAll(out.Get(), std::string_view(buffer.data(), static_cast<size_t>(got))))) {
            reason = shown + " cannot be written: " + platform::ErrnoText(errno);
            return false;
        }
        if (got == 0)
            break;
        offset += got;
    }
    if (!FinishStagedFile(out.Get(), mode)) {
        reason = shown + " cannot be written: " + platform::ErrnoText(errno);
        return false;
    }
    if (::strcasecmp(DigestDescriptorHex("SHA256", out.Get()).c_str(), sha256.c_str()) != 0) {
        reason = shown + " did not read back as written";
        return false;
    }
    installation.Staged();
    return true;
}

// The log lines of an installation, as each program words them.
struct InstallTexts {
    int kind;
    const char* begin;
    const char* stopped;
    const char* deleteBackup;  // backup path
    const char* backupFailed;  // target, backup, reason
    const char* placeFailed;   // download, target, reason
    const char* extract;       // download, folder
    const char* installed;     // name, target, backup
};
constexpr InstallTexts kServiceTexts = {LOG_SEND,
                                        "Tarvik pop3 Updater InstallUpdates.",
                                        "Updater InstallUpdates stopped: the service is stopping.",
                                        " tarvikmailvane delete  %s ",
                                        "tarvikmailvane move  %s %s error %s ",
                                        "About pop3server move  %s %s error %s ",
                                        "tarvikmailvane Install extract %s to %s ",
                                        "About pop3server Server Installed %s %s %s"};
constexpr InstallTexts kAdminTexts = {LOG_RECEIVE,
                                      "Tarvik Mailvane Updater InstallUpdates.",
                                      "Updater InstallUpdates stopped.",
                                      "Fetchwell updater delete  %s ",
                                      "Fetchwell updatermove  %s %s error %s ",
                                      "Fetchwell updatermove  %s %s error %s ",
                                      "Fetchwell updaterInstall extract %s to %s ",
                                      "Fetchwell updater Installed %s %s %s"};

const InstallTexts& Texts(UpdaterBuild build) {
    return build == UpdaterBuild::Admin ? kAdminTexts : kServiceTexts;
}

}  // namespace

int CUpdater::InstallUpdates() {
    const InstallTexts& texts = Texts(m_Context.Build);
    Log(texts.kind, texts.begin);
    std::vector<std::pair<const tagINFOVERSION*, std::string>> due;
    for (const tagINFOVERSION& entry : m_UpdateList) {
        std::string downloaded = LocalDownloadPath(entry);
        struct stat info;
        if (::strcasecmp(entry.m_State.c_str(), kUpdateStateDownloaded) == 0 &&
            ::lstat(downloaded.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            due.emplace_back(&entry, std::move(downloaded));
    }
    if (due.empty()) {
        // An installation that a kill cut short is settled all the same.
        RecoverInterruptedInstallation(m_Context.ProgramFolder, m_Context.Log, texts.kind);
        return 1;
    }
    if (StopRequested()) {
        Log(texts.kind, texts.stopped);
        return 0;
    }

    const std::string& folder = m_Context.ProgramFolder;
    platform::FileDescriptor program(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!program) {
        Log(texts.kind, Format("Updates cannot be installed: the folder %s cannot be opened: %s", folder.c_str(),
                               platform::ErrnoText(errno).c_str()));
        return 0;
    }
    // One installation at a time in a program folder. The wait is bounded and ends with a stop: an installation
    // that cannot have the lock now is left, downloads and all, for the next run.
    std::string why;
    platform::FileDescriptor lock(OpenInstallLock(program.Get(), why));
    if (!lock) {
        Log(texts.kind, Format("Updates not installed now: the update lock %s%s cannot be had: %s; the next run "
                               "installs them",
                               folder.c_str(), kInstallLockName, why.c_str()));
        return 0;
    }
    switch (TakeInstallLock(lock.Get(), m_Context.InstallLockWait, m_Context.Signal)) {
        case InstallLockWait::Taken:
            break;
        case InstallLockWait::Stopped:
            Log(texts.kind, texts.stopped);
            return 0;
        case InstallLockWait::TimedOut:
            Log(texts.kind,
                Format("Updates not installed now: another installation held the update lock %s%s for %lld ms; the "
                       "next run installs them",
                       folder.c_str(), kInstallLockName, static_cast<long long>(m_Context.InstallLockWait.count())));
            return 0;
    }
    // An installation that a kill cut short is settled before another begins.
    SettleInterruptedInstallation(program.Get(), folder, m_Context.Log, texts.kind);

    int result = 1;
    for (const auto& [entry, downloaded] : due) {
        if (StopRequested()) {
            Log(texts.kind, texts.stopped);
            return 0;
        }
        ++m_InstalledCount;
        if (!InstallEntry(*entry, downloaded, program.Get()))
            result = 0;
        // Taken up once, installed or not: the next run fetches it again.
        std::remove(downloaded.c_str());
    }
    return result;
}

bool CUpdater::InstallEntry(const tagINFOVERSION& entry, const std::string& downloaded, int program) {
    const InstallTexts& texts = Texts(m_Context.Build);
    const int kind = texts.kind;
    std::string name = entry.m_FileName;
    std::string subfolder;
    size_t backslash = name.rfind('\\');
    if (backslash != std::string::npos) {
        subfolder = name.substr(0, backslash);
        name = name.substr(backslash + 1);
        std::replace(subfolder.begin(), subfolder.end(), '\\', '/');
    }
    std::string stem = UpdateFileStem(name);
    std::string folderPath = m_Context.ProgramFolder + (subfolder.empty() ? "" : subfolder + "/");
    std::string target = folderPath + name;
    std::string backupName = stem + ".old";
    std::string backup = folderPath + backupName;
    std::string reason;

    // The names come from the signed list; they are checked here again, as this is where they become paths.
    if (!IsSafeRelativePath(entry.m_FileName, "\\")) {
        Log(kind, Format("Update %s refused: its name is not a safe relative path", Printable(name).c_str()));
        return false;
    }
    platform::FileDescriptor source(platform::OpenRegularFile(downloaded, O_RDONLY | O_NOFOLLOW));
    if (source.Get() < 0) {
        Log(kind,
            Format("Update %s cannot be read: %s", downloaded.c_str(), platform::RegularFileErrorText(errno).c_str()));
        return false;
    }
    std::string digest = DigestDescriptorHex("SHA256", source.Get());
    if (digest.empty() || ::strcasecmp(digest.c_str(), entry.m_SHA256.c_str()) != 0) {
        Log(kind, Format("Update %s refused: its SHA256 digest %s is not the one of the update list",
                         downloaded.c_str(), digest.c_str()));
        return false;
    }

    Installation installation(program, entry.m_FileName, m_Context.OnInstallStep);
    ArchivePlan plan;
    size_t plainFile = 0;
    if (entry.m_ZipPacked) {
        Log(kind, Format(texts.extract, downloaded.c_str(), folderPath.c_str()));
        if (!PlanArchive(source.Get(), subfolder, installation, folderPath, plan, reason)) {
            Log(kind, Format("Update %s not installed: %s", name.c_str(), reason.c_str()));
            return false;
        }
    } else {
        plainFile = installation.PlanFile(subfolder, name, target);
    }
    if (!installation.Begin(reason)) {
        Log(kind, Format("Update %s not installed: %s", name.c_str(), reason.c_str()));
        return false;
    }
    std::shared_ptr<platform::FileDescriptor> folder = installation.Folder(subfolder);
    if (!folder) {
        Log(kind, Format("Update %s cannot be installed: the folder %s cannot be made: %s", name.c_str(),
                         folderPath.c_str(), platform::ErrnoText(errno).c_str()));
        return false;
    }

    const bool staged = entry.m_ZipPacked ? StageArchive(plan, subfolder, installation, folderPath, reason)
                                          : StagePlainFile(source.Get(), folder, name, plainFile, target,
                                                           entry.m_SHA256, installation, reason);
    if (!staged) {
        Log(kind, Format("Update %s not installed: %s", name.c_str(), reason.c_str()));
        return false;
    }

    struct stat info;
    const bool targetExisted = ::fstatat(folder->Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    std::string failed;
    if (!installation.Place(failed, reason)) {
        Log(kind, Format(texts.placeFailed, downloaded.c_str(), failed.c_str(), reason.c_str()));
        return false;
    }

    // The backup: the old file under a second name, made once the entry is in place. The service's own library
    // keeps the backup it has.
    const bool replaced = installation.KeptOld(subfolder, name);
    bool backupExists = ::fstatat(folder->Get(), backupName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    bool keepBackup = target.find("tarvikmailvane.dll") != std::string::npos && backupExists;
    const bool makeBackup = targetExisted && !keepBackup;
    if (makeBackup && backupExists) {
        Log(kind, Format(texts.deleteBackup, backup.c_str()));
        ::unlinkat(folder->Get(), backupName.c_str(), 0);
    }
    // A target the entry did not replace is the old file still.
    if (makeBackup && !replaced && ::linkat(folder->Get(), name.c_str(), folder->Get(), backupName.c_str(), 0) != 0)
        Log(kind, Format(texts.backupFailed, target.c_str(), backup.c_str(), platform::ErrnoText(errno).c_str()));
    // The old file kept while the entry was placed becomes the backup; every other kept file goes.
    if (int error = installation.Finish(subfolder, name, makeBackup && replaced ? backupName : std::string()))
        Log(kind, Format(texts.backupFailed, target.c_str(), backup.c_str(), platform::ErrnoText(error).c_str()));
    Log(kind, Format(texts.installed, name.c_str(), target.c_str(), backup.c_str()));
    return true;
}
