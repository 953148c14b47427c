#include "foundation/LogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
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

// The files one thread keeps open for appending.
class Appender {
  public:
    Appender() = default;
    ~Appender();
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    int Append(const std::string& path, const std::function<std::string()>& header, const std::string& text);

  private:
    struct OpenFile {
        std::string path;
        platform::FileDescriptor fd;
        dev_t device;
        ino_t inode;
        std::chrono::steady_clock::time_point used;
    };
    static constexpr size_t kMaxOpen = 6;
    // A file not written for this long is closed: yesterday's log must not stay open after it was archived.
    static constexpr std::chrono::seconds kIdle{60};

    const OpenFile* Find(const std::string& path);
    void Forget(const std::string& path);

    std::vector<OpenFile> m_Open;  // the most recently used last
};

Appender::~Appender() = default;

const Appender::OpenFile* Appender::Find(const std::string& path) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < m_Open.size();) {
        if (m_Open[i].path == path) {
            OpenFile file = std::move(m_Open[i]);
            m_Open.erase(m_Open.begin() + static_cast<std::ptrdiff_t>(i));
            file.used = now;
            m_Open.push_back(std::move(file));
            return &m_Open.back();
        }
        if (now - m_Open[i].used > kIdle) {
            m_Open.erase(m_Open.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    struct stat st;
    platform::FileDescriptor fd(OpenLogFile(path, O_WRONLY | O_APPEND, &st));
    if (!fd)
        return nullptr;
    if (m_Open.size() >= kMaxOpen)
        m_Open.erase(m_Open.begin());
    m_Open.push_back({path, std::move(fd), st.st_dev, st.st_ino, now});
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

int Appender::Append(const std::string& path, const std::function<std::string()>& header, const std::string& text) {
    // Appends to a file that has its header share the lock: each entry is one O_APPEND write, which the kernel
    // keeps whole, so writers need not wait for each other. Only a writer that finds the file empty takes the
    // lock alone, and under it the one that still finds it empty writes the header. A file renamed over ours while
    // we waited for the lock (a converted log, whose converter holds the lock alone), or removed since we opened
    // it, is opened again by name, so the entry lands in the file that stays.
    for (int attempt = 0;; ++attempt) {
        const OpenFile* file = Find(path);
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
