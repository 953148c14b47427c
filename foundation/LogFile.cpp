#include "foundation/LogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/RegularFile.h"
#include "platform/ReplaceFile.h"

namespace logfile {

bool EnsureFolder(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    if (::mkdir(folder.c_str(), kFolderMode) == 0 || errno == EEXIST)
        return true;
    return false;
}

int OpenLogFile(const std::string& path, int accessFlags, struct stat* opened) {
    platform::FileDescriptor fd(platform::OpenRegularFile(path, accessFlags | O_CREAT | O_NOFOLLOW, kFileMode));
    if (fd && opened && ::fstat(fd.Get(), opened) != 0) {
        int err = errno;
        fd.Reset();
        errno = err;
        return -1;
    }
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
}

Lock::~Lock() {
    if (m_Flocked)
        ::flock(m_Fd, LOCK_UN);
}

namespace {

// Whether this process is the only one that takes its log files aside (SetSoleTaker).
std::atomic<bool> g_SoleTaker{false};
// The generation of the names of the log files: RetireOpenFiles begins a new one before a file is renamed or
// replaced. A file looked at by name in one generation is known to be the named file until the next begins.
std::atomic<uint64_t> g_Generation{0};
// The entries being written without the lock, by the parity of the generation they were begun in: one who retires
// the open files waits until the old generation's count is 0, while entries begun after go to the other count.
std::atomic<uint32_t> g_Writing[2];
// One retiring at a time, so that each waits only for its own old generation.
std::mutex g_Retiring;

// Counts an entry in as being written in the current generation; returns that generation.
uint64_t EnterWriting() {
    for (;;) {
        const uint64_t generation = g_Generation.load();
        g_Writing[generation & 1].fetch_add(1);
        // A generation that ended meanwhile may already have been waited for: count in the new one.
        if (g_Generation.load() == generation)
            return generation;
        g_Writing[generation & 1].fetch_sub(1);
    }
}

void LeaveWriting(uint64_t generation) {
    g_Writing[generation & 1].fetch_sub(1);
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
        platform::FileDescriptor fd;
        dev_t device;
        ino_t inode;
        Clock::time_point used;
        // When the name was last seen to name this file, under the lock, and in which generation; none yet: the
        // next entry looks.
        Clock::time_point looked;
        std::optional<uint64_t> generation;
    };
    static constexpr size_t kMaxOpen = 6;
    // A file not written for this long is closed: yesterday's log must not stay open after it was archived.
    static constexpr std::chrono::seconds kIdle{60};
    // Without the lock the name is looked at again after this long, so that a file renamed away by hand (which no
    // generation tells of) is followed by a new one.
    static constexpr std::chrono::seconds kLookEvery{1};

    // The open file of `path`, opened when there is none unless `open` is false.
    OpenFile* Find(const std::string& path, bool open = true);
    void Forget(const std::string& path);
    // One statx and one write, when this process is the sole taker and the file was looked at in this generation
    // and lately; false when the entry must go the locked way.
    bool AppendUnlocked(const std::string& path, const std::string& text);

    std::vector<OpenFile> m_Open;  // the most recently used last
};

Appender::~Appender() = default;

Appender::OpenFile* Appender::Find(const std::string& path, bool open) {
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
    if (!open)
        return nullptr;
    struct stat st;
    platform::FileDescriptor fd(OpenLogFile(path, O_WRONLY | O_APPEND, &st));
    if (!fd)
        return nullptr;
    if (m_Open.size() >= kMaxOpen)
        m_Open.erase(m_Open.begin());
    m_Open.push_back({path, std::move(fd), st.st_dev, st.st_ino, now, {}, std::nullopt});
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

bool Appender::AppendUnlocked(const std::string& path, const std::string& text) {
    OpenFile* file = Find(path, false);
    if (!file || !file->generation || file->used - file->looked > kLookEvery)
        return false;
    const uint64_t generation = EnterWriting();
    bool written = false;
    // Removed (or renamed over) since: the entry goes the locked way, which opens the file that is there now. Only
    // the link count is asked for: a look at the file's times would have the next write stamp them anew (and the
    // file system journal the inode) even within the same clock tick.
    struct statx held;
    if (*file->generation == generation &&
        ::statx(file->fd.Get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK, &held) == 0 &&
        (held.stx_mask & STATX_NLINK) && held.stx_nlink > 0) {
        platform::WriteAll(file->fd.Get(), text);
        written = true;
    }
    LeaveWriting(generation);
    return written;
}

int Appender::Append(const std::string& path, const std::function<std::string()>& header, const std::string& text) {
    if (g_SoleTaker.load(std::memory_order_relaxed) && AppendUnlocked(path, text))
        return 0;
    // Appends to a file that has its header share the lock: each entry is one O_APPEND write, which the kernel
    // keeps whole, so writers need not wait for each other. Only a writer that finds the file empty takes the
    // lock alone, and under it the one that still finds it empty writes the header. A file renamed over ours while
    // we waited for the lock (a converted log, whose converter holds the lock alone), or removed since we opened
    // it, is opened again by name, so the entry lands in the file that stays.
    for (int attempt = 0;; ++attempt) {
        OpenFile* file = Find(path);
        if (!file)
            return errno;
        bool replaced = false;
        bool written = false;
        for (int operation : {LOCK_SH, LOCK_EX}) {
            Lock lock(file->fd.Get(), operation);
            // The name is looked at under the lock: while it still names the open file, its size is the file's.
            struct stat named;
            bool found = ::lstat(path.c_str(), &named) == 0;
            bool same = found && named.st_dev == file->device && named.st_ino == file->inode;
            replaced = !same && attempt < 3 && (found || errno == ENOENT);
            if (replaced)
                break;
            // Nobody renames or replaces the file while we hold its lock: until the generation ends, the name
            // is known to be this file's.
            if (same) {
                file->generation = g_Generation.load();
                file->looked = file->used;
            }
            bool empty = header && same && named.st_size == 0;
            if (!empty) {
                platform::WriteAll(file->fd.Get(), text);
                written = true;
            } else if (operation == LOCK_EX) {
                platform::WriteAll(file->fd.Get(), header() + text);
                written = true;
            }
            if (written)
                break;
        }
        if (!replaced)
            return 0;
        Forget(path);
    }
}

}  // namespace

void SetSoleTaker(bool sole) {
    g_SoleTaker = sole;
}

void RetireOpenFiles() {
    std::lock_guard<std::mutex> lock(g_Retiring);
    const uint64_t old = g_Generation.fetch_add(1);
    // Each entry in flight is one statx and one write: the wait is short.
    for (int round = 0; g_Writing[old & 1].load() != 0; ++round) {
        if (round < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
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
        platform::FileDescriptor fd(platform::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
        if (fd.Get() < 0)
            return false;
        Lock lock(fd.Get());
        if (!platform::IsStillNamed(fd.Get(), path))
            continue;
        RetireOpenFiles();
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
        platform::FileDescriptor current(platform::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
        if (current.Get() < 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        Lock lock(current.Get());
        if (!platform::IsStillNamed(current.Get(), path))
            continue;
        // Writers without the lock stop appending to the new file before it is read.
        RetireOpenFiles();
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
