#pragma once
// qvArchive::CArchiveManager: the program's one ZIP archive at a time. It holds the archive options, creates
// and closes the archive, collects the files to archive by age and name mask, and adds files by name ending.
// The service's archive job and the administration program's support report each hold one.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "mailstore/ZipArchive.h"

class CLogging;
class CAccountsManager;

namespace qvArchive {

class COptions {
  public:
    COptions() { Init(); }
    virtual ~COptions() = default;

    void Init();
    // The options in their stored form: the password (as a length-prefixed text), then span mode, open flag,
    // volume size, recurse flag and compression level, each a 32-bit little-endian number.
    void Serialize(std::ostream& out) const;
    bool Serialize(std::istream& in);

    int m_CompressionLevel;  // level of the files the archive job adds
    int m_Recurse;           // CollectFiles descends into subfolders (whose names match the mask)
    int m_SpanMode;          // non-zero asks for a spanned archive, which cannot be written here
    int m_OpenFlag;          // passed as the volume size when an existing archive is opened
    int m_VolumeSize;
    std::string m_Password;  // handed to the archive by SetArchivePassword only
};

// One file or folder to archive.
class CAddInfo {
  public:
    CAddInfo() = default;
    CAddInfo(std::string path, uint64_t size, uint8_t folder)
        : m_Path(std::move(path)), m_Folder(folder), m_Size(size) {}

    std::string m_Path;
    uint8_t m_Folder = 0;  // 1 for a folder entry
    uint64_t m_Size = 0;
    int64_t m_CreationTime = 0;
};

// How AddFilesByExtension names and fills its entries. The defaults are the plain walk: entries named by their
// whole path, every file as it is. The support report of the administration program names its entries below the
// folder it collects, stays on that folder's file system and puts copies of some files in place of the files.
struct CCollectRules {
    // What becomes of one matching file.
    enum class Content {
        File,   // the file as it is
        Bytes,  // the bytes the filter gave, in its place
        Skip,   // nothing
    };
    // Entries are named by their path below the folder AddFilesByExtension was given.
    bool m_RelativeNames = false;
    // Folders and files on another file system than that folder are left out.
    bool m_StayOnFileSystem = false;
    // Asked for each matching file with its path and a descriptor open on it (read from the start; the walk
    // keeps it). Empty: every file as it is.
    std::function<Content(const std::string& path, int fd, std::string& bytes)> m_Filter;
};

class CArchiveManager {
  public:
    // The administration program compares whole name endings in AddFilesByExtension, the service three
    // characters.
    enum class Build { Service, Admin };

    // `log` receives the manager's entries (may be null).
    explicit CArchiveManager(CLogging* log = nullptr, Build build = Build::Service);
    // Closes an open archive normally.
    virtual ~CArchiveManager();
    CArchiveManager(const CArchiveManager&) = delete;
    CArchiveManager& operator=(const CArchiveManager&) = delete;

    // Creates a new archive (an existing file of that name is replaced when the archive is written). A failure
    // is logged as "Archive Create new file failed on :<path> " and leaves no archive open.
    bool CreateArchive(const std::string& path);
    // Stores a pending comment, then writes and closes the archive (without writing it after an error was
    // flagged). 0 when the archive was written or none was open; -1 when it was not written, which is logged.
    // Files queued for deletion go only after a 0.
    int CloseArchive();

    // Appends the files of `folder` matching `mask` (an extension mask such as "*.eml", whose extension matches
    // in any case) whose age at `reference` is within the period: 0 a day, 1 a week, 2 30 days, 3 any age,
    // other values none. With the recurse option, subfolders whose names match the mask follow, each as a
    // folder entry and then its own files. The age is taken from the time the file was last written (Linux
    // keeps no reliable creation time). Symlinks and special files are skipped.
    void CollectFiles(const std::string& folder, std::vector<CAddInfo>& list, int64_t reference, int period,
                      const std::string& mask);

    // Adds every entry below `folder` (subfolders first, then the entry itself) whose path ends in `ending`,
    // in any case, with the default level; with `deleteFiles` each added file goes after a good close. The walk
    // follows no symbolic link (the folder given is taken as it is) and adds only folders and regular files;
    // m_CollectRules say how entries are named and filled.
    void AddFilesByExtension(const std::string& folder, const char* ending, bool deleteFiles);

    // Adds every file below `folder` whose path ends in the four characters `ending` and that was written on
    // the local date of `day`; with `deleteFiles` it goes after a good close, unless the account whose mailbox
    // name is the name of the file's folder keeps archived mail. True when at least one file was added.
    bool AddFilesOfDay(const std::string& folder, const char* ending, int64_t day, bool deleteFiles,
                       const CAccountsManager* accounts = nullptr);

    // Sets the comment that the next close stores as the archive's global comment.
    void SetComment(const std::string& text) {
        m_Comment = text;
        m_CommentPending = 1;
    }
    // Hands a non-empty options password to the archive.
    void SetArchivePassword();

    uint8_t m_CommentPending = 0;
    COptions m_Options;
    CCollectRules m_CollectRules;
    uint8_t m_ErrorFlag = 0;  // set when creating or adding raised an exception; the close then discards
    std::string m_Comment;
    CZipArchive m_Archive;

  private:
    // One walk by name ending; `day` below 0 takes files of every day.
    struct Walk {
        std::string ending;
        size_t compared;
        bool deleteFiles;
        int64_t day;
        const CAccountsManager* accounts;
        dev_t device;  // of the folder the walk started in
    };
    bool WalkByEnding(const std::string& folder, const std::string& ending, size_t compared, bool deleteFiles,
                      int64_t day, const CAccountsManager* accounts);
    // `base` is the folder's path ending in '/' (or empty for the working folder), `relative` its path below the
    // walk's first folder, also ending in '/' (or empty).
    bool WalkFolder(int folderFd, const std::string& base, const std::string& relative, const Walk& walk);
    bool AddWalkedEntry(int folderFd, const std::string& name, const std::string& path, const std::string& entryName,
                        const struct stat& info);
    void Log(const std::string& text);

    CLogging* m_Logging;
    Build m_Build;
};

// Removes trailing '/' and '\' characters and appends one '/'.
std::string AppendBackslash(std::string path);

}  // namespace qvArchive
