#pragma once
// CZipArchive: one ZIP archive on disk, written through libzip. It offers the few library calls the archive
// manager, the archive job and the support report use: open or create, add a file or folder, global comment,
// password, close.
//
// The archive's folder is taken as its path says; the archive in it is reached only through the open folder and
// never through a link. It is read through the descriptor it was opened by and written to a new file made in that
// folder, which takes the archive's name once it is whole and is held open from then on: a name that another user
// of the folder swaps meanwhile (for a link to some other file, say) leads neither the reading, nor the commits
// below, nor the descriptor handed out afterwards (ArchiveDescriptor) anywhere else.
//
// libzip reads the added files only when the archive is closed. So each added file is opened at once (never
// through a symlink, and only when it is a regular file) and held open until the close; the entry gets the
// file's bytes as they were at the moment it was added, even when the file is removed or replaced meanwhile.
// Files that are to go once they are archived are queued with QueueDelete and removed only after a close has
// written the archive; a failed close keeps them all. Past a number of held files the archive is written and
// reopened on the next add (a commit), so a large run never runs out of file descriptors.
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

struct zip;
struct zip_source;

namespace qvArchive {

struct ArchiveFile;

class CZipArchive {
  public:
    // Open modes, as the library numbers them.
    static constexpr int zipOpen = 1;          // an existing archive, to add to
    static constexpr int zipOpenReadOnly = 2;  // an existing archive, to read
    static constexpr int zipCreate = 4;        // a new archive; an existing file of that name is replaced
    static constexpr int zipSpanFlag = 0x400;  // spanned (multi-volume): libzip cannot write these

    CZipArchive();
    // Closes an open archive without writing it; owners close normally first.
    ~CZipArchive();
    CZipArchive(const CZipArchive&) = delete;
    CZipArchive& operator=(const CZipArchive&) = delete;

    // Buffer sizes of the library (each raised to at least 1024). libzip sizes its own buffers; kept for the
    // callers that set them.
    void SetAdvanced(int writeBuffer, int generalBuffer, int searchBuffer);

    // Opens or creates the archive at `path`. False when an archive is already open; throws CZipException when
    // the library or the file system fails, or for a spanned mode. `volumeSize` matters only to spanned
    // archives and is otherwise ignored.
    bool Open(const std::string& path, int mode, int volumeSize = 0);
    bool IsClosed() const { return m_Zip == nullptr; }
    const std::string& GetArchivePath() const { return m_Path; }
    // The archive file as this object holds it, with a descriptor of its own: as it was opened, or as the last
    // close or commit wrote it, whatever its name has come to stand for since. Not open when there is none (a new
    // archive not yet written, or one removed for want of entries). Good until the next Open.
    platform::FileDescriptor ArchiveDescriptor() const;

    // Adds a regular file or a folder. With `fullPath` the entry is named after the whole path (relative,
    // '/'-separated, no "." or ".." parts, no leading '/'); otherwise after the file's name alone. `level`: -1
    // the library's default, 0 stored, 1-9 deflate levels. `smartness` and `bufferSize` are the library's
    // tuning knobs; libzip has no use for them. `entryPath`, when given, names the entry in place of `path` (a
    // file that was moved aside to be archived keeps the name it had). False when the entry cannot be added (not
    // a regular file or folder, a symlink, unreadable, or its name is already in the archive); a folder entry
    // that is already there counts as added. Throws CZipException when no archive is open or a commit fails.
    bool AddNewFile(const std::string& path, int level = -1, bool fullPath = true, int smartness = 7,
                    unsigned long bufferSize = 65536, const std::string& entryPath = {});

    // Adds the regular file open as `fd` under `entryName`, a relative name whose parts are separated by '/'
    // (none empty, "." or ".."). The archive owns the descriptor from here on and reads the file as it is now. False
    // when the name is no such name or is taken, or the file is not a regular file. Throws CZipException when no
    // archive is open or a commit fails.
    bool AddOpenFile(platform::FileDescriptor fd, const std::string& entryName, int level = -1);
    // Adds `bytes` as a file entry named as above, with the modification time `mtime`.
    bool AddData(const std::string& entryName, std::string bytes, time_t mtime, int level = -1);
    // Adds a folder entry named as above (a final '/' is added); true when it is there already.
    bool AddFolderEntry(const std::string& entryName);

    // The archive's comment (code page -1: the default; texts are stored as they are, UTF-8). False when the
    // library refuses the text (longer than 65535 bytes, or neither ASCII nor UTF-8).
    bool SetGlobalComment(const std::string& text, int codePage = -1);
    // Files added from now on are encrypted with AES-256 under this password; an empty one stops that.
    void SetPassword(const std::string& text, int codePage = -1);

    // Queues a file (or, with `folder`, an empty folder) to be removed once the archive holding its data has
    // been written.
    void QueueDelete(const std::string& path, bool folder = false);

    // Writes and closes the archive; with `afterException` it is closed without writing (the archive on disk
    // stays as it was before the open). `updateTimeStamp` is not supported by libzip and ignored. Throws
    // CZipException when the archive cannot be written; the archive is closed either way.
    void Close(bool afterException = false, bool updateTimeStamp = false);

    // The entry name for a path, as AddNewFile gives it with `fullPath`; empty when the path names no entry.
    static std::string EntryName(const std::string& path, bool folder);

    // How many added files are held open before a commit; for tests.
    void SetCommitLimit(size_t limit) { m_CommitLimit = limit ? limit : 1; }
    // Run in each commit between the write and the reopening; for tests.
    void SetCommitHook(std::function<void()> hook);

  private:
    struct Deletion {
        std::string path;
        bool folder;
    };
    [[noreturn]] void ThrowError(const std::string& what, int code, int systemError) const;
    // Adds a source as the file entry `name` with the level; frees the source when it cannot be added.
    bool AddSource(::zip_source* source, const std::string& name, int level, time_t mtime);
    bool AddOpenFile(platform::FileDescriptor fd, const std::string& name, int level, bool checkName);
    void Commit();
    void RunDeletions();
    // Opens the library's archive on m_File with the open flags; throws CZipException with `what` on failure.
    void OpenSource(int flags, const char* what);

    zip* m_Zip = nullptr;
    std::string m_Path;
    std::unique_ptr<ArchiveFile> m_File;
    std::function<void()> m_CommitHook;
    std::string m_Password;
    int m_Buffers[3] = {65536, 65536, 32768};
    size_t m_HeldFiles = 0;
    size_t m_CommitLimit = 256;
    std::vector<Deletion> m_Deletions;
};

}  // namespace qvArchive
