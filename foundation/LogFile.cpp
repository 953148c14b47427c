#include "foundation/LogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/FolderFile.h"
#include "platform/FullIo.h"
#include "platform/LockFile.h"
#include "platform/PathText.h"
#include "platform/RegularFile.h"
#include "platform/ReplaceFile.h"

namespace logfile {

void GiveToFolderOwner(int fd, const struct stat& folder) {
    if (::geteuid() != 0)
        return;
    struct stat made {};
    if (::fstat(fd, &made) != 0 || made.st_uid != 0 || (S_ISREG(made.st_mode) && made.st_size != 0) ||
        !S_ISDIR(folder.st_mode) || folder.st_uid == 0)
        return;
    (void)::fchown(fd, folder.st_uid, static_cast<gid_t>(-1));
}

namespace {

// The same for what root made at `path`, in the folder its parent names; a link there is no folder. A folder named
// by its open descriptor ("/proc/self/fd/<n>", as the administration program names its log folder) is that very
// folder, reached without a walk.
void GiveToOwnerOfFolderAt(int fd, const std::string& path) {
    if (::geteuid() != 0)
        return;
    const std::string parent = platform::ParentFolder(platform::WithoutSlash(path));
    const bool byDescriptor = parent.rfind("/proc/self/fd/", 0) == 0;
    struct stat folder {};
    if ((byDescriptor ? ::stat(parent.c_str(), &folder) : ::lstat(parent.c_str(), &folder)) == 0)
        GiveToFolderOwner(fd, folder);
}

}  // namespace

bool EnsureFolder(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    if (::mkdir(folder.c_str(), kFolderMode) == 0) {
        platform::FileDescriptor made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made)
            GiveToOwnerOfFolderAt(made.Get(), folder);
        return true;
    }
    return errno == EEXIST;
}

namespace {

// The folder that holds `path`, opened without following a link at its own name: a user who owns the folder above
// (the service's user owns the settings folder) could put a link in the place of the log folder, and root would
// write wherever it leads. The way to the folder above is the configuration's. A folder named by its open
// descriptor ("/proc/self/fd/<n>", as the administration program names its log folder) is that very folder.
platform::FileDescriptor OpenFolderOf(const std::string& path) {
    const std::string folder = platform::ParentFolder(platform::WithoutSlash(path));
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (folder.rfind("/proc/self/fd/", 0) == 0 || folder == "/" || folder == ".")
        return platform::FileDescriptor(::open(folder.c_str(), kFlags));
    platform::FileDescriptor above(::open(platform::ParentFolder(folder).c_str(), kFlags));
    if (!above)
        return above;
    const std::string name = folder.substr(folder.rfind('/') + 1);
    return platform::FileDescriptor(::openat(above.Get(), name.c_str(), kFlags | O_NOFOLLOW));
}

}  // namespace

int OpenLogFile(const std::string& path, int accessFlags, struct stat* opened) {
    const size_t slash = path.rfind('/');
    if (path.empty() || slash + 1 == path.size()) {
        errno = ENOENT;
        return -1;
    }
    platform::FileDescriptor folder(OpenFolderOf(path));
    if (!folder)
        return -1;
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat where {};
    struct stat st {};
    platform::FileDescriptor fd(
        platform::OpenOneNameAt(folder.Get(), name, accessFlags | O_CREAT, kFileMode, where, st));
    if (!fd) {
        // A second name may be another file's, elsewhere: root's entries would be appended to it.
        if (errno == EMLINK)
            errno = EACCES;
        return -1;
    }
    GiveToFolderOwner(fd.Get(), where);
    if (opened && ::fstat(fd.Get(), opened) != 0)
        return -1;
    return fd.Release();
}

Lock::Lock(int fd, int operation) : m_Fd(fd), m_Flocked(false) {
    // Each thread appends through descriptors of its own, so threads hold locks on open files of their own: flock
    // settles their order as it does between processes.
    int rc;
    do {
        rc = ::flock(m_Fd, operation);
    } while (rc != 0 && errno == EINTR);
    m_Flocked = rc == 0;
    m_Error = m_Flocked ? 0 : errno;
}

Lock::Lock(int fd, int operation, std::chrono::milliseconds bound) : m_Fd(fd), m_Flocked(false) {
    m_Error = platform::LockWithin(m_Fd, operation, bound);
    m_Flocked = m_Error == 0;
}

Lock::~Lock() {
    if (m_Flocked)
        ::flock(m_Fd, LOCK_UN);
}

// The in-process lock of one log file name: shared by this process's writers for the whole of an entry, held alone
// (NameChange) by one who renames or replaces the file. `changes` counts the changes; a writer that looked at the
// name under an older count looks again.
// The taker is preferred: writers that keep the lock shared between them must not hold off the archive job.
struct NameLock {
    NameLock() {
        pthread_rwlockattr_t attributes;
        ::pthread_rwlockattr_init(&attributes);
        ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        ::pthread_rwlock_init(&lock, &attributes);
        ::pthread_rwlockattr_destroy(&attributes);
    }
    ~NameLock() { ::pthread_rwlock_destroy(&lock); }
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;

    pthread_rwlock_t lock;
    uint64_t changes = 0;  // read under the shared lock, changed under the lock held alone
};

namespace {

// Holds a name lock shared for the life of the object.
class SharedNameLock {
  public:
    explicit SharedNameLock(NameLock& name) : m_Name(name) { ::pthread_rwlock_rdlock(&m_Name.lock); }
    ~SharedNameLock() { ::pthread_rwlock_unlock(&m_Name.lock); }
    SharedNameLock(const SharedNameLock&) = delete;
    SharedNameLock& operator=(const SharedNameLock&) = delete;

  private:
    NameLock& m_Name;
};

}  // namespace

namespace {

// Whether this process is the only one that takes its log files aside (SetSoleTaker).
std::atomic<bool> g_SoleTaker{false};

// The name locks of this process, by path. A lock that nobody but this table holds is forgotten when the table
// grows (a day's new names arrive each day), so a name has at most one lock at a time.
class NameLocks {
  public:
    std::shared_ptr<NameLock> Of(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto& held = m_Locks[path];
        if (!held) {
            if (m_Locks.size() > kPruneAbove)
                Prune();
            held = std::make_shared<NameLock>();
        }
        return held;
    }

  private:
    static constexpr size_t kPruneAbove = 64;
    void Prune() {
        for (auto it = m_Locks.begin(); it != m_Locks.end();) {
            if (it->second && it->second.use_count() == 1)
                it = m_Locks.erase(it);
            else
                ++it;
        }
    }
    std::mutex m_Mutex;
    std::unordered_map<std::string, std::shared_ptr<NameLock>> m_Locks;
};

NameLocks& TheNameLocks() {
    static NameLocks* locks = new NameLocks;  // never destroyed: writers may log while the process exits
    return *locks;
}

// The files one thread keeps open for appending.
class Appender {
  public:
    Appender() = default;
    ~Appender();
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    int Append(const std::string& path, const std::function<std::string()>& header, const std::string& text);

  private:
    using Clock = std::chrono::steady_clock;
    struct OpenFile {
        std::string path;
        std::shared_ptr<NameLock> name;
        platform::FileDescriptor fd;
        dev_t device;
        ino_t inode;
        Clock::time_point used;
        // When the name was last seen to name this file, under the flock, and the name lock's change count then;
        // none yet: the next entry looks.
        Clock::time_point looked;
        std::optional<uint64_t> changes;
        // The last wait for its flock ran out: until the lock is had again, entries only try it once, so that
        // whoever holds it costs each of this thread's files one wait, not one per entry.
        bool lockMissed;
    };
    static constexpr size_t kMaxOpen = 6;
    // A file not written for this long is closed: yesterday's log must not stay open after it was archived.
    static constexpr std::chrono::seconds kIdle{60};
    // Without the flock the name is looked at again after this long, so that a file renamed away by hand (which no
    // name lock tells of) is followed by a new one.
    static constexpr std::chrono::seconds kLookEvery{1};
    // The longest wait for a file's flock. Its writers and the archive job hold it for a moment; anyone else who
    // may open the file (its owner, when that is another user) could hold it for good, and the entry is then lost.
    static constexpr std::chrono::milliseconds kLockWait{1000};
    // How often an entry follows the name to another file before it is given up.
    static constexpr int kRenameRounds = 5;

    // The open file of `path`, if this thread has one.
    OpenFile* Find(const std::string& path);
    // Opens `path` for this thread, under its name lock held shared by the caller.
    OpenFile* Open(const std::string& path, std::shared_ptr<NameLock> name);
    void Forget(const std::string& path);
    // One statx and one write, when this process is the sole taker and the file was looked at since the last
    // change of its name and lately; false when the entry must go the flocked way.
    static bool AppendUnflocked(OpenFile& file, const std::string& text);
    // The entry under the file's flock, to the file the name names; the name lock is held shared.
    int AppendFlocked(const std::string& path, std::shared_ptr<NameLock> name,
                      const std::function<std::string()>& header, const std::string& text);

    std::vector<OpenFile> m_Open;  // the most recently used last
};

Appender::~Appender() = default;

Appender::OpenFile* Appender::Find(const std::string& path) {
    const auto now = Clock::now();
    for (size_t i = 0; i < m_Open.size();) {
        if (m_Open[i].path == path) {
            if (i + 1 != m_Open.size()) {
                OpenFile file = std::move(m_Open[i]);
                m_Open.erase(m_Open.begin() + static_cast<std::ptrdiff_t>(i));
                m_Open.push_back(std::move(file));
            }
            m_Open.back().used = now;
            return &m_Open.back();
        }
        if (now - m_Open[i].used > kIdle) {
            m_Open.erase(m_Open.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return nullptr;
}

Appender::OpenFile* Appender::Open(const std::string& path, std::shared_ptr<NameLock> name) {
    struct stat st;
    platform::FileDescriptor fd(OpenLogFile(path, O_WRONLY | O_APPEND, &st));
    if (!fd)
        return nullptr;
    if (m_Open.size() >= kMaxOpen)
        m_Open.erase(m_Open.begin());
    m_Open.push_back(
        {path, std::move(name), std::move(fd), st.st_dev, st.st_ino, Clock::now(), {}, std::nullopt, false});
    return &m_Open.back();
}

void Appender::Forget(const std::string& path) {
    for (size_t i = 0; i < m_Open.size(); ++i) {
        if (m_Open[i].path == path) {
            m_Open.erase(m_Open.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

bool Appender::AppendUnflocked(OpenFile& file, const std::string& text) {
    if (!file.changes || *file.changes != file.name->changes || file.used - file.looked > kLookEvery)
        return false;
    // Removed (or renamed over) since: the entry goes the flocked way, which opens the file that is there now. Only
    // the link count is asked for: a look at the file's times would have the next write stamp them anew (and the
    // file system journal the inode) even within the same clock tick.
    struct statx held;
    if (::statx(file.fd.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK, &held) != 0 ||
        !(held.stx_mask & STATX_NLINK) || held.stx_nlink == 0)
        return false;
    platform::WriteAll(file.fd.Get(), text);
    return true;
}

int Appender::Append(const std::string& path, const std::function<std::string()>& header, const std::string& text) {
    OpenFile* file = Find(path);
    std::shared_ptr<NameLock> name = file ? file->name : TheNameLocks().Of(path);
    // Held for the whole entry: nobody in this process renames the file meanwhile.
    SharedNameLock named(*name);
    if (file && g_SoleTaker.load(std::memory_order_relaxed) && AppendUnflocked(*file, text))
        return 0;
    return AppendFlocked(path, std::move(name), header, text);
}

int Appender::AppendFlocked(const std::string& path, std::shared_ptr<NameLock> name,
                            const std::function<std::string()>& header, const std::string& text) {
    // Appends to a file that has its header share the flock: each entry is one O_APPEND write, which the kernel
    // keeps whole, so writers need not wait for each other. Only a writer that finds the file empty takes the
    // flock alone, and under it the one that still finds it empty writes the header. A file renamed over ours while
    // we waited for the flock (by another process, or a converted log), or removed since we opened it, is opened
    // again by name, so the entry lands in the file that stays, and never in one that no longer has the name. A few
    // rounds settle that; a name that changes at every look (the folder's owner may rename what is in it) costs the
    // entry rather than holding the writer.
    for (int round = 0; round < kRenameRounds; ++round) {
        OpenFile* file = Find(path);
        if (!file)
            file = Open(path, name);
        if (!file)
            return errno;
        bool replaced = false;
        for (int operation : {LOCK_SH, LOCK_EX}) {
            Lock lock(file->fd.Get(), operation, file->lockMissed ? std::chrono::milliseconds(0) : kLockWait);
            // Held by another all that time: the entry is lost. (A file system without flock writes unlocked.)
            file->lockMissed = lock.Error() == EWOULDBLOCK;
            if (file->lockMissed)
                return EWOULDBLOCK;
            // The name is looked at under the flock: while it still names the open file, its size is the file's.
            struct stat named;
            const bool found = ::lstat(path.c_str(), &named) == 0;
            if (!found && errno != ENOENT)
                return errno;
            const bool same = found && named.st_dev == file->device && named.st_ino == file->inode;
            if (!same) {
                replaced = true;
                break;
            }
            // Nobody renames or replaces the file while we hold its flock: until the name lock's next change,
            // the name is known to be this file's.
            file->changes = name->changes;
            file->looked = file->used;
            if (header && named.st_size == 0) {
                if (operation == LOCK_SH)
                    continue;  // the header is written under the flock held alone
                platform::WriteAll(file->fd.Get(), header() + text);
            } else {
                platform::WriteAll(file->fd.Get(), text);
            }
            break;
        }
        if (!replaced)
            return 0;
        Forget(path);
    }
    return EWOULDBLOCK;
}

}  // namespace

void SetSoleTaker(bool sole) {
    g_SoleTaker = sole;
}

NameChange::NameChange(const std::string& path) : m_Lock(TheNameLocks().Of(path)) {
    ::pthread_rwlock_wrlock(&m_Lock->lock);
    ++m_Lock->changes;
}

NameChange::~NameChange() {
    ::pthread_rwlock_unlock(&m_Lock->lock);
}

int Append(const std::string& path, const std::function<std::string()>& header, const std::string& text) {
    thread_local Appender files;
    return files.Append(path, header, text);
}

namespace {

// The file's text without the header lines at its start.
std::string WithoutHeader(const std::string& text) {
    size_t start = 0;
    while (start < text.size() && text[start] == '#') {
        size_t end = text.find('\n', start);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return text.substr(start);
}

}  // namespace

bool TakeAside(const std::string& path, const std::string& aside) {
    // A file renamed over ours while we waited for its lock is the one to take; a few rounds settle that.
    for (int attempt = 0; attempt < 3; ++attempt) {
        NameChange change(path);
        platform::FileDescriptor fd(platform::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
        if (fd.Get() < 0)
            return false;
        Lock lock(fd.Get());
        if (!platform::IsStillNamed(fd.Get(), path))
            continue;
        return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
    }
    errno = EAGAIN;
    return false;
}

bool PutBack(const std::string& aside, const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == ENOENT && ::access(aside.c_str(), F_OK) != 0)
            return true;  // nothing left to put back
        if (errno != EEXIST)
            return false;
        // Writers have begun a new file: the old lines and the new ones become one file, written whole while
        // the new file's writers wait on its lock; afterwards they reopen it by name.
        // This process's writers stop appending to the new file before it is read.
        NameChange change(path);
        platform::FileDescriptor current(platform::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
        if (current.Get() < 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        Lock lock(current.Get());
        if (!platform::IsStillNamed(current.Get(), path))
            continue;
        platform::FileDescriptor old(platform::OpenRegularFile(aside, O_RDONLY | O_NOFOLLOW));
        std::string before, after;
        if (old.Get() < 0 || !platform::ReadWholeFile(old.Get(), before) ||
            !platform::ReadWholeFile(current.Get(), after))
            return false;
        if (int err = platform::ReplaceFile(path, before + WithoutHeader(after), kFileMode)) {
            errno = err;
            return false;
        }
        ::unlink(aside.c_str());
        return true;
    }
    errno = EAGAIN;
    return false;
}

}  // namespace logfile
