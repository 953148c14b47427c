// Installing downloaded updates. Each new file is first written beside its target under a temporary name,
// flushed and verified; only when every file of the entry stands ready is each renamed over its target, the old
// one kept under a hidden name (a hard link, so the target name never disappears) until the whole entry is in
// place: should one rename fail, the files already placed are put back. The old target then becomes the backup. A
// running program keeps the file it was started from, so nothing waits for a restart. Every folder on the way is
// entered without following a symbolic link, and every name from an archive is checked before anything is written.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// Opens the folder `relative` ('/'-separated, may be empty) below the open folder `base`, one part at a time,
// creating missing parts and never following a symbolic link; each part it creates is appended to `created`
// (relative to `base`). -1 with errno set on failure.
int OpenFolderBelow(int base, const std::string& relative, std::vector<std::string>& created) {
    platform::FileDescriptor current(::dup(base));
    size_t start = 0;
    while (current && start < relative.size()) {
        size_t end = relative.find('/', start);
        std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? relative.size() : end + 1;
        if (part.empty())
            continue;
        if (::mkdirat(current.Get(), part.c_str(), 0755) == 0) {
            created.push_back(relative.substr(0, start == relative.size() ? relative.size() : start - 1));
        } else if (errno != EEXIST) {
            int error = errno;
            current.Reset();
            errno = error;
            return -1;
        }
        int next = ::openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        current.Reset(next);
        errno = error;
    }
    return current.Release();
}

// The mode of the regular file `name` in the folder, or `fallback` when there is none.
mode_t ExistingMode(int folder, const std::string& name, mode_t fallback) {
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
        return info.st_mode & 0777;
    return fallback;
}

// New files of one entry, written under temporary names beside their targets, and put in place all together or
// not at all. What is not renamed into place is removed when the staging ends.
class Staging {
  public:
    ~Staging() {
        for (const File& file : m_Files) {
            if (!file.placed && !file.cleared)
                ::unlinkat(file.folder->Get(), file.temporary.c_str(), 0);
            if (!file.kept.empty())
                ::unlinkat(file.folder->Get(), file.kept.c_str(), 0);
        }
    }

    // The folder `relative` below `base`, opened once for all files in it. `base` must stay open while the staging
    // lives: the folders made here go again if the entry cannot be placed.
    std::shared_ptr<platform::FileDescriptor> Folder(int base, const std::string& relative) {
        auto found = m_Folders.find(relative);
        if (found != m_Folders.end())
            return found->second;
        m_Base = base;
        int fd = OpenFolderBelow(base, relative, m_Created);
        if (fd < 0)
            return nullptr;
        auto folder = std::make_shared<platform::FileDescriptor>(fd);
        m_Folders[relative] = folder;
        return folder;
    }

    // A new empty file beside `name` in the folder; -1 with errno set on failure.
    int Create(const std::shared_ptr<platform::FileDescriptor>& folder, const std::string& name,
               const std::string& shown) {
        struct stat info;
        if (::fstatat(folder->Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        std::string temporary;
        int fd = CreateHidden(name, ".new-", [&](const std::string& hidden) {
            temporary = hidden;
            return ::openat(folder->Get(), hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (fd >= 0)
            m_Files.push_back({folder, temporary, name, shown, false, false, {}});
        return fd;
    }

    // Renames every file into place, each old file kept under a hidden name until all are. When one cannot be
    // placed, those placed before are taken back (the old files return, new names go) and false comes with the
    // failing path and reason: an entry is installed whole or not at all.
    bool Place(std::string& failed, std::string& reason) {
        for (File& file : m_Files) {
            struct stat info;
            bool present = ::fstatat(file.folder->Get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (present && CreateHidden(file.name, ".old-", [&](const std::string& hidden) {
                               file.kept = hidden;
                               return ::linkat(file.folder->Get(), file.name.c_str(), file.folder->Get(),
                                               hidden.c_str(), 0) == 0
                                          ? 0
                                          : -1;
                           }) < 0) {
                file.kept.clear();
                return TakeBack(file, failed, reason);
            }
            if (::renameat(file.folder->Get(), file.temporary.c_str(), file.folder->Get(), file.name.c_str()) != 0)
                return TakeBack(file, failed, reason);
            file.placed = true;
        }
        for (auto& [relative, folder] : m_Folders)
            ::fsync(folder->Get());
        return true;
    }

    // The hidden name under which Place kept the old file at `name` in the folder, handed over to the caller
    // (who then owns it); empty when there was none.
    std::string TakeKept(const std::shared_ptr<platform::FileDescriptor>& folder, const std::string& name) {
        for (File& file : m_Files) {
            if (file.folder == folder && file.name == name && !file.kept.empty())
                return std::exchange(file.kept, std::string());
        }
        return {};
    }

  private:
    struct File {
        std::shared_ptr<platform::FileDescriptor> folder;
        std::string temporary;
        std::string name;
        std::string shown;  // the target's path, for the log
        bool placed;
        bool cleared;      // taken back: its temporary name is gone
        std::string kept;  // the old file's hidden name while the entry is placed
    };

    // Calls `make` with hidden names beside `name` (a '.', the name, `tag`, random digits) until one is free;
    // its result, or -1 with errno set.
    template <typename Make>
    static int CreateHidden(const std::string& name, const char* tag, Make make) {
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            int result = make("." + name.substr(0, 200) + tag + Format("%08x", random()));
            if (result >= 0 || errno != EEXIST)
                return result;
        }
        return -1;
    }

    bool TakeBack(const File& failing, std::string& failed, std::string& reason) {
        failed = failing.shown;
        reason = platform::ErrnoText(errno);
        for (auto it = m_Files.rbegin(); it != m_Files.rend(); ++it) {
            int folder = it->folder->Get();
            if (!it->placed) {
                ::unlinkat(folder, it->temporary.c_str(), 0);
            } else if (!it->kept.empty()) {
                if (::renameat(folder, it->kept.c_str(), folder, it->name.c_str()) == 0)
                    it->kept.clear();
            } else {
                ::unlinkat(folder, it->name.c_str(), 0);
            }
            it->placed = false;
            it->cleared = true;
        }
        for (auto& [relative, folder] : m_Folders)
            ::fsync(folder->Get());
        for (auto it = m_Created.rbegin(); it != m_Created.rend(); ++it)
            ::unlinkat(m_Base, it->c_str(), AT_REMOVEDIR);
        return false;
    }

    std::map<std::string, std::shared_ptr<platform::FileDescriptor>> m_Folders;
    std::vector<File> m_Files;
    int m_Base = -1;
    std::vector<std::string> m_Created;  // folders made for the entry, below m_Base, in the order made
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

std::string JoinFolders(const std::string& first, const std::string& second) {
    if (first.empty() || second.empty())
        return first + second;
    return first + "/" + second;
}

// Stages every entry of the archive below the folder `prefix` of the folder `base`. False with the reason when
// any entry is refused or cannot be written.
bool StageArchive(int archiveFd, int base, const std::string& prefix, Staging& staging, const std::string& shownBase,
                  std::string& reason) {
    int error = 0;
    platform::FileDescriptor copy(::dup(archiveFd));
    if (copy.Get() < 0) {
        reason = platform::ErrnoText(errno);
        return false;
    }
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_fdopen(copy.Get(), ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        reason = std::string("the archive cannot be opened: ") + zip_error_strerror(&details);
        zip_error_fini(&details);
        return false;
    }
    copy.Release();  // the archive owns it now

    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        std::string problem =
            name ? EntryProblem(archive.get(), static_cast<zip_uint64_t>(i), name) : std::string("it has no name");
        if (!problem.empty()) {
            reason = "the archive entry " + Printable(name ? name : "") + " is refused: " + problem;
            return false;
        }
        names.emplace_back(name);
    }

    std::vector<char> buffer(kCopyBuffer);
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string& name = names[static_cast<size_t>(i)];
        if (name.back() == '/') {
            if (!staging.Folder(base, JoinFolders(prefix, name.substr(0, name.size() - 1)))) {
                reason = "the folder " + shownBase + name + " cannot be made: " + platform::ErrnoText(errno);
                return false;
            }
            continue;
        }
        size_t slash = name.rfind('/');
        std::string parent = slash == std::string::npos ? std::string() : name.substr(0, slash);
        std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        auto folder = staging.Folder(base, JoinFolders(prefix, parent));
        if (!folder) {
            reason = "the folder of " + shownBase + name + " cannot be made: " + platform::ErrnoText(errno);
            return false;
        }

        zip_stat_t info;
        zip_stat_init(&info);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        mode_t mode = 0;
        if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &system, &attributes) ==
                0 &&
            system == ZIP_OPSYS_UNIX)
            mode = static_cast<mode_t>(attributes >> 16) & 0755;
        if (mode == 0)
            mode = ExistingMode(folder->Get(), leaf, 0644);

        platform::FileDescriptor out(staging.Create(folder, leaf, shownBase + name));
        if (out.Get() < 0) {
            reason = shownBase + name + " cannot be written: " + platform::ErrnoText(errno);
            return false;
        }
        std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        if (!in || zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &info) != 0) {
            reason =
                std::string("the archive entry ") + Printable(name) + " cannot be read: " + zip_strerror(archive.get());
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
    }
    return true;
}

// Stages a plain download as `name` in the folder, verified against the digest after it was written.
bool StagePlainFile(int sourceFd, const std::shared_ptr<platform::FileDescriptor>& folder, const std::string& name,
                    const std::string& shown, const std::string& sha256, Staging& staging, std::string& reason) {
    mode_t mode = ExistingMode(folder->Get(), name, 0644);
    platform::FileDescriptor out(staging.Create(folder, name, shown));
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
    int result = 1;
    for (const tagINFOVERSION& entry : m_UpdateList) {
        std::string downloaded = LocalDownloadPath(entry);
        struct stat info;
        if (::strcasecmp(entry.m_State.c_str(), kUpdateStateDownloaded) != 0 ||
            ::lstat(downloaded.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (StopRequested()) {
            Log(texts.kind, texts.stopped);
            return 0;
        }
        ++m_InstalledCount;
        if (!InstallEntry(entry, downloaded))
            result = 0;
        // Taken up once, installed or not: the next run fetches it again.
        std::remove(downloaded.c_str());
    }
    return result;
}

bool CUpdater::InstallEntry(const tagINFOVERSION& entry, const std::string& downloaded) {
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

    platform::FileDescriptor program(::open(m_Context.ProgramFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Staging staging;
    std::shared_ptr<platform::FileDescriptor> folder =
        program.Get() < 0 ? nullptr : staging.Folder(program.Get(), subfolder);
    if (!folder) {
        Log(kind, Format("Update %s cannot be installed: the folder %s cannot be made: %s", name.c_str(),
                         folderPath.c_str(), platform::ErrnoText(errno).c_str()));
        return false;
    }

    bool staged;
    if (entry.m_ZipPacked) {
        Log(kind, Format(texts.extract, downloaded.c_str(), folderPath.c_str()));
        staged = StageArchive(source.Get(), program.Get(), subfolder, staging, folderPath, reason);
    } else {
        staged = StagePlainFile(source.Get(), folder, name, target, entry.m_SHA256, staging, reason);
    }
    if (!staged) {
        Log(kind, Format("Update %s not installed: %s", name.c_str(), reason.c_str()));
        return false;
    }

    struct stat info;
    const bool targetExisted = ::fstatat(folder->Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    std::string failed;
    if (!staging.Place(failed, reason)) {
        Log(kind, Format(texts.placeFailed, downloaded.c_str(), failed.c_str(), reason.c_str()));
        return false;
    }

    // The backup: the old file under a second name, made once the entry is in place. The service's own library
    // keeps the backup it has.
    const std::string kept = staging.TakeKept(folder, name);
    bool backupExists = ::fstatat(folder->Get(), backupName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    bool keepBackup = target.find("tarvikmailvane.dll") != std::string::npos && backupExists;
    if (targetExisted && !keepBackup) {
        if (backupExists) {
            Log(kind, Format(texts.deleteBackup, backup.c_str()));
            ::unlinkat(folder->Get(), backupName.c_str(), 0);
        }
        // A target the entry did not replace is the old file still.
        bool made = kept.empty() ? ::linkat(folder->Get(), name.c_str(), folder->Get(), backupName.c_str(), 0) == 0
                                 : ::renameat(folder->Get(), kept.c_str(), folder->Get(), backupName.c_str()) == 0;
        if (!made)
            Log(kind, Format(texts.backupFailed, target.c_str(), backup.c_str(), platform::ErrnoText(errno).c_str()));
    }
    if (!kept.empty())
        ::unlinkat(folder->Get(), kept.c_str(), 0);  // what is left of it: a backup kept or not made
    Log(kind, Format(texts.installed, name.c_str(), target.c_str(), backup.c_str()));
    return true;
}
