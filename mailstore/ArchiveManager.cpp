/*
 * Keeps the archive options and writes them to, or reads them from, a byte stream, and drives
 * m_Archive for the archive job. CreateArchive opens a new archive and CloseArchive finishes it.
 * Entries come either from CollectFiles, which lists files by mask and age for the caller to add,
 * or from WalkByEnding, which adds files by their name's ending through folder descriptors.
 * Deletions are queued on the archive rather than done at once. m_ErrorFlag, set by a failed step,
 * makes the next CloseArchive report failure and is cleared there.
 */
#include "mailstore/ArchiveManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <istream>
#include <ostream>

#include "foundation/AccountsManager.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderStream.h"

namespace qvArchive {

namespace {

// Least significant byte first: 0x01020304 goes out as 04 03 02 01.
void PutInt(std::ostream& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    out.write(bytes, 4);
}

// The top byte is widened to uint32_t before its shift, so a byte of 0x80 or more does not land in
// an int's sign bit; on a short read value is left untouched.
bool GetInt(std::istream& in, uint32_t& value) {
    unsigned char bytes[4];
    if (!in.read(reinterpret_cast<char*>(bytes), 4))
        return false;
    value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

// The entries of an open folder other than "." and "..", in name order; the descriptor stays the caller's.
std::vector<std::string> FolderEntriesAt(int folderFd) {
    std::vector<std::string> names;
    // A second descriptor of the same folder is opened, so the listing runs on its own descriptor
    // and leaves the caller's where it was.
    platform::FileDescriptor copy(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::FolderStream dir(copy);
    while (const dirent* entry = dir.Next()) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    // Sorted so the order does not depend on how the file system lists names.
    std::sort(names.begin(), names.end());
    return names;
}

// The entries of a folder other than "." and "..", in name order, so that every run walks them alike.
std::vector<std::string> FolderEntries(const std::string& folder) {
    // An empty name lists the current folder; a folder that cannot be opened yields no entries.
    platform::FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd ? FolderEntriesAt(fd.Get()) : std::vector<std::string>();
}

// Strips both '/' and '\\': "a/b\\/" becomes "a/b", and "/" becomes empty.
std::string WithoutTrailingSlashes(std::string path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

// Case-insensitive test of the last `compared` characters; `ending` must be exactly that long, so
// ".eml" with compared 3 never matches, while "x.EML" against ".eml" with 4 does.
bool EndsWithNoCase(const std::string& text, const std::string& ending, size_t compared) {
    if (compared == 0 || text.size() < compared || ending.size() != compared)
        return false;
    return ::strncasecmp(text.c_str() + text.size() - compared, ending.c_str(), compared) == 0;
}

}  // namespace

// --- COptions ---

void COptions::Init() {
    m_CompressionLevel = 5;
    m_Recurse = 1;
    m_SpanMode = 0;
    m_OpenFlag = 0;
    m_VolumeSize = 1457500;
    m_Password.clear();
}

void COptions::Serialize(std::ostream& out) const {
    // The text's length in a byte, or 0xFF and 16 bits, or 0xFF, 0xFFFF and 32 bits.
    const size_t length = m_Password.size();
    // Worked lengths: 10 is the single byte 0A; 300 is FF 2C 01; 0xFFFE and longer take FF FF FF
    // plus four bytes, and the reader knows that form by the 16-bit value 0xFFFF.
    if (length < 0xFF) {
        out.put(static_cast<char>(length));
    } else if (length < 0xFFFE) {
        out.put(static_cast<char>(0xFF));
        out.put(static_cast<char>(length & 0xFF));
        out.put(static_cast<char>(length >> 8));
    } else {
        out.write("\xFF\xFF\xFF", 3);
        PutInt(out, static_cast<uint32_t>(length));
    }
    out.write(m_Password.data(), static_cast<std::streamsize>(length));
    // The five numbers follow in this fixed order, which the reader depends on.
    for (int value : {m_SpanMode, m_OpenFlag, m_VolumeSize, m_Recurse, m_CompressionLevel})
        PutInt(out, static_cast<uint32_t>(value));
}

// Reads the layout the writer above produces; the options change only once the whole record has
// been read, so a short stream leaves them as they were.
bool COptions::Serialize(std::istream& in) {
    int first = in.get();
    if (first == EOF)
        return false;
    uint32_t length = static_cast<uint32_t>(first);
    if (length == 0xFF) {
        const int low = in.get(), high = in.get();
        // Testing high alone is enough: when low already hit the end, the next get also returns
        // EOF.
        if (high == EOF)
            return false;
        length = static_cast<uint32_t>(low | (high << 8));
        if (length == 0xFFFF && !GetInt(in, length))
            return false;
    }
    std::string password(length, '\0');
    if (length && !in.read(password.data(), length))
        return false;
    uint32_t values[5];
    for (uint32_t& value : values) {
        if (!GetInt(in, value))
            return false;
    }
    m_Password = std::move(password);
    m_SpanMode = static_cast<int>(values[0]);
    m_OpenFlag = static_cast<int>(values[1]);
    m_VolumeSize = static_cast<int>(values[2]);
    m_Recurse = static_cast<int>(values[3]);
    m_CompressionLevel = static_cast<int>(values[4]);
    return true;
}

// --- CArchiveManager ---

CArchiveManager::CArchiveManager(CLogging* log, Build build) : m_Logging(log), m_Build(build) {
    m_Archive.SetAdvanced(1500000, 65536, 32768);
}

// Close here ignores m_ErrorFlag, and any exception is swallowed because a destructor must not
// throw.
CArchiveManager::~CArchiveManager() {
    try {
        m_Archive.Close(false, false);
    } catch (...) {
        // The archive on disk stays as it was; nothing queued for deletion goes.
    }
}

void CArchiveManager::Log(const std::string& text) {
    if (m_Logging)
        m_Logging->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
}

// A non-zero m_SpanMode adds the span flag; mode 1 passes volume size 0, any other mode passes
// m_VolumeSize. After an exception, CloseArchive closes what was begun, reports the error and
// clears the flag.
bool CArchiveManager::CreateArchive(const std::string& path) {
    const int mode =
        m_Options.m_SpanMode ? (CZipArchive::zipCreate | CZipArchive::zipSpanFlag) : CZipArchive::zipCreate;
    const int volumeSize = m_Options.m_SpanMode == 1 ? 0 : m_Options.m_VolumeSize;
    std::string text;
    try {
        if (!m_Archive.Open(path, mode, volumeSize)) {
            // Another archive is still open: it is not ours to close here.
            Log(Format("Archive Create new file failed on :%s ", path.c_str()));
            return false;
        }
    } catch (const std::exception&) {
        text = Format("Archive Create new file failed on :%s ", path.c_str());
        m_ErrorFlag = 1;
    } catch (...) {
        text = " another file error";
        m_ErrorFlag = 1;
    }
    if (m_ErrorFlag) {
        Log(text);
        CloseArchive();
        return false;
    }
    return true;
}

// Gives 0 when nothing was open or the archive closed cleanly, and -1 when an earlier error was
// flagged or Close threw.
int CArchiveManager::CloseArchive() {
    int result = 0;
    if (!m_Archive.IsClosed()) {
        const std::string path = m_Archive.GetArchivePath();
        // A pending global comment is applied before Close, so it is written with the archive.
        if (m_CommentPending) {
            m_Archive.SetGlobalComment(m_Comment, -1);
            m_CommentPending = 0;
        }
        try {
            m_Archive.Close(m_ErrorFlag != 0, false);
            if (m_ErrorFlag) {
                Log(Format("Archive %s not written after an error", path.c_str()));
                result = -1;
            }
        } catch (const std::exception& e) {
            Log(Format("Archive Close failed on :%s %s", path.c_str(), e.what()));
            result = -1;
        } catch (...) {
            result = -1;
        }
    }
    // Cleared on every path, so the next archive starts without an old error.
    m_ErrorFlag = 0;
    return result;
}

// The mask is tested on folder names as well, so a subfolder is entered only when its own name
// matches. Age counts from reference: with period 0, reference 1,000,000 and mtime 900,000, the
// age 100,000 exceeds 86,400 and the file is left out. Period 3 takes every file; an unknown
// period takes none but still lists subfolders. Links are examined with lstat, so they are neither
// followed nor listed.
void CArchiveManager::CollectFiles(const std::string& folder, std::vector<CAddInfo>& list, int64_t reference,
                                   int period, const std::string& mask) {
    const std::string base = WithoutTrailingSlashes(folder);
    int64_t limit;
    switch (period) {
        case 0:
            limit = 86400;
            break;
        case 1:
            limit = 604800;
            break;
        case 2:
            limit = 2592000;
            break;
        case 3:
            limit = INT64_MAX;
            break;
        default:
            limit = -1;  // no file
            break;
    }
    std::vector<std::string> subfolders;
    for (const std::string& name : FolderEntries(base)) {
        if (::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) != 0)
            continue;
        const std::string path = base + "/" + name;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            if (m_Options.m_Recurse)
                subfolders.push_back(path);
        } else if (S_ISREG(info.st_mode) && limit >= 0) {
            // The entry's creation time is taken from the modification time.
            const int64_t created = info.st_mtime;
            if (period == 3 || reference - created <= limit) {
                CAddInfo add(path, static_cast<uint64_t>(info.st_size), 0);
                add.m_CreationTime = created;
                list.push_back(std::move(add));
            }
        }
    }
    // A folder's entry goes into the list just before what it holds, after the files of its
    // parent.
    for (const std::string& sub : subfolders) {
        list.emplace_back(sub, 0, 1);
        CollectFiles(sub, list, reference, period, mask);
    }
}

// The base gets exactly one trailing '/', so entry paths are built by appending names. The start
// folder's device is kept for the same-file-system rule. Gives false when the start cannot be
// opened, otherwise whether anything was added.
bool CArchiveManager::WalkByEnding(const std::string& folder, const std::string& ending, size_t compared,
                                   bool deleteFiles, int64_t day, const CAccountsManager* accounts) {
    const std::string base = folder.empty() ? folder : WithoutTrailingSlashes(folder) + "/";
    platform::FileDescriptor start(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (start.Get() < 0 || ::fstat(start.Get(), &info) != 0)
        return false;
    const Walk walk{ending, compared, deleteFiles, day, accounts, info.st_dev};
    return WalkFolder(start.Get(), base, std::string(), walk);
}

// Every step goes from an open folder to a name in it, so no symbolic link on the way is ever followed.
bool CArchiveManager::WalkFolder(int folderFd, const std::string& base, const std::string& relative, const Walk& walk) {
    bool added = false;
    for (const std::string& name : FolderEntriesAt(folderFd)) {
        const std::string path = base + name;
        struct stat info;
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // With m_StayOnFileSystem set, entries on another device, mount points included, are
        // skipped.
        if (m_CollectRules.m_StayOnFileSystem && info.st_dev != walk.device)
            continue;
        if (S_ISDIR(info.st_mode)) {
            platform::FileDescriptor sub(
                ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.Get() >= 0)
                added |= WalkFolder(sub.Get(), path + "/", relative + name + "/", walk);
        }
        // A folder is searched whatever its name; it becomes an entry itself only when its name
        // also matches, and then after its contents. Under a day filter it never does.
        if (!EndsWithNoCase(path, walk.ending, walk.compared))
            continue;
        if (walk.day >= 0) {
            // Only files written on the given local date.
            if (!S_ISREG(info.st_mode))
                continue;
            struct tm written {
            }, wanted{};
            const time_t writtenTime = info.st_mtime, wantedTime = static_cast<time_t>(walk.day);
            localtime_r(&writtenTime, &written);
            localtime_r(&wantedTime, &wanted);
            // Same local calendar day: both the year and the day of the year match.
            if (written.tm_year != wanted.tm_year || written.tm_yday != wanted.tm_yday)
                continue;
        }
        // The entry name is either the path from the walk's start or the name
        // CZipArchive::EntryName builds from the full path.
        const std::string entryName =
            m_CollectRules.m_RelativeNames ? relative + name : CZipArchive::EntryName(path, S_ISDIR(info.st_mode));
        if (!AddWalkedEntry(folderFd, name, path, entryName, info))
            continue;
        added = true;
        if (!walk.deleteFiles)
            continue;
        // The owner is the name of the folder holding the file: "/data/alice/x.eml" gives "alice".
        // That account's files are archived but not queued for deletion when m_ArchiveKeep is set.
        if (walk.day >= 0 && walk.accounts) {
            const std::string owner = std::filesystem::path(base).parent_path().filename().string();
            const CAccounts* account = walk.accounts->FindAccountByMailboxName(owner);
            if (account && account->m_ArchiveKeep)
                continue;
        }
        m_Archive.QueueDelete(path, false);
    }
    return added;
}

bool CArchiveManager::AddWalkedEntry(int folderFd, const std::string& name, const std::string& path,
                                     const std::string& entryName, const struct stat& info) {
    if (S_ISDIR(info.st_mode))
        return m_Archive.AddFolderEntry(entryName);
    if (!S_ISREG(info.st_mode))
        return false;
    // O_NOFOLLOW makes the open fail if the name has turned into a link since fstatat.
    platform::FileDescriptor file(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return false;
    std::string bytes;
    // Without a filter the file is added as it stands. File adds the descriptor, Bytes adds the
    // filter's bytes dated by the file's mtime, and Skip adds nothing.
    const CCollectRules::Content content =
        m_CollectRules.m_Filter ? m_CollectRules.m_Filter(path, file.Get(), bytes) : CCollectRules::Content::File;
    switch (content) {
        case CCollectRules::Content::File:
            // The archive reads the file from its start, whatever the filter read.
            return m_Archive.AddOpenFile(std::move(file), entryName, -1);
        case CCollectRules::Content::Bytes:
            return m_Archive.AddData(entryName, std::move(bytes), info.st_mtime, -1);
        case CCollectRules::Content::Skip:
            break;
    }
    return false;
}

void CArchiveManager::AddFilesByExtension(const std::string& folder, const char* ending, bool deleteFiles) {
    const std::string text = ending ? ending : "";
    // The Admin build compares the whole ending; other builds compare exactly 3 characters, so
    // there only a 3-character ending such as "eml" can match.
    WalkByEnding(folder, text, m_Build == Build::Admin ? text.size() : 3, deleteFiles, -1, nullptr);
}

bool CArchiveManager::AddFilesOfDay(const std::string& folder, const char* ending, int64_t day, bool deleteFiles,
                                    const CAccountsManager* accounts) {
    // A negative day is raised to 0, so the day filter stays on: -5 selects files written on the
    // local date of time 0.
    return WalkByEnding(folder, ending ? ending : "", 4, deleteFiles, std::max<int64_t>(day, 0), accounts);
}

void CArchiveManager::SetArchivePassword() {
    // With an empty password none is set on the archive.
    if (!m_Options.m_Password.empty())
        m_Archive.SetPassword(m_Options.m_Password, -1);
}

// Strips trailing '/' and '\\' and adds one '/': "logs\\" and "logs" both give "logs/", and an
// empty path gives "/".
std::string AppendBackslash(std::string path) {
    return WithoutTrailingSlashes(std::move(path)) + "/";
}

}  // namespace qvArchive
