#pragma once
// The file work under the log writer: one folder and one append per entry, safe against other threads and other
// processes writing the same file, so no entry is lost and a file gets its header exactly once. Any thread may call
// these functions; the state they share is this process's (SetSoleTaker, and one name lock per log file name).
//
// Locks, always taken in this order: a log file name's in-process name lock (shared by the writers of this process,
// held alone by NameChange: the one who renames or replaces the file), then the flock of the open file (shared by
// writers, held alone by the one who writes a header or renames the file, across processes).
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace logfile {

constexpr unsigned kFolderMode = 0750;
constexpr unsigned kFileMode = 0640;

// Creates the folder (one level) when it is not there. False with errno set when it cannot be made.
// A folder or file that root makes in a folder of another user is that user's: root's command line and the
// service, running as its own user, share the service's settings folder, and the service must go on writing there.
bool EnsureFolder(const std::string& folder);

// That rule for everyone who makes log folders and files: gives what root just made (open as `fd`: still root's, and
// empty when it is a file) to the owner of the folder it was made in (`folder`, from stat), when that is another
// user. Failures leave it root's. Nothing happens unless the process runs as root.
void GiveToFolderOwner(int fd, const struct stat& folder);

// Opens the file for writing, creating it with kFileMode (and the owner above). It is reached through its folder,
// which is opened without following a link at its own name (its owner may be the service's user, who could put one
// there); a symbolic link in the file's place is not followed, anything but a regular file is refused, and so is a
// file with more than one name (EACCES: the other name may be some other file's, which root would append to).
// -1 with errno set on failure (an empty name fails with ENOENT). `opened`, when given, receives what fstat tells
// of the open file.
int OpenLogFile(const std::string& path, int accessFlags, struct stat* opened = nullptr);

// Holds a flock on the open file (exclusive unless asked for a shared one) for the life of the object.
class Lock {
  public:
    explicit Lock(int fd, int operation = LOCK_EX);
    // Waits for the lock no longer than `bound`: whoever may open the file may hold its lock for good.
    Lock(int fd, int operation, std::chrono::milliseconds bound);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool Held() const { return m_Flocked; }
    // Why it is not held: EWOULDBLOCK when another held it for the whole bound.
    int Error() const { return m_Error; }

  private:
    int m_Fd;
    bool m_Flocked;
    int m_Error = 0;
};

// Appends `text` to the file at `path`; when the file is empty at that moment and `header` is given, its text
// goes first. Returns 0, or the errno of the open (the caller reports it), or EWOULDBLOCK when the file's flock
// was not had within a second (anyone who may open the file can hold it; after such a miss the thread's next
// entries to the file only try it, until it is had again); write errors lose the entry silently.
// Each thread keeps its last few files open between entries. Each entry is one O_APPEND write, which the kernel
// keeps whole against every other writer's; the locks are shared among writers (only the header is written under
// the flock alone), so writers never wait for each other, only for one who takes the file aside. An entry is only
// ever written to the file that the name names at that moment: a file that was removed or renamed since is opened
// again by name. The descriptors are the thread's own, so threads' locks settle their order as processes' do, and
// they are closed when the thread ends.
// In the sole taker (SetSoleTaker), an entry to a file already looked at is one statx and the write under the
// name lock, without the flock or a look at the name.
int Append(const std::string& path, const std::function<std::string()>& header, const std::string& text);

// Tells this process whether it is the only process that takes its log files aside or replaces them (TakeAside,
// PutBack, CLogging::ConvertOldLog): the service, whose archive job does. Its writers then append without the flock
// to a file they have looked at by name: every renaming they must heed happens in this process under a NameChange,
// and a file removed, or renamed over, is seen by the statx of the next entry; one renamed away by hand is followed
// within a second. Every other process (the administration program, the service's command line) keeps the flock,
// so the sole taker never takes a file from under their entries.
void SetSoleTaker(bool sole);

// Held by one who renames or replaces the log file at `path`, for as long as it does so: no writer of this process
// is writing to the file meanwhile, and each looks at the name again before its next entry. Take it before the
// file's flock. Writers of other processes are kept out by the flock.
class NameChange {
  public:
    explicit NameChange(const std::string& path);
    ~NameChange();
    NameChange(const NameChange&) = delete;
    NameChange& operator=(const NameChange&) = delete;

  private:
    std::shared_ptr<struct NameLock> m_Lock;
};

// Takes the log file at `path` out of its writers' way, for one who will read and remove it (the log archive):
// under the file's lock held alone, so that no writer is appending, it is renamed to `aside` (which must not
// exist); every later entry opens a new file by the old name. True when it was taken; false with errno set.
bool TakeAside(const std::string& path, const std::string& aside);

// Puts a file taken aside back at `path`. When writers have made a new file there since, the old lines go
// before the new ones (whose header lines are dropped), under the new file's lock, so no entry is lost. True when
// the file is back (or there was none at `aside`); false with errno set.
bool PutBack(const std::string& aside, const std::string& path);

}  // namespace logfile
