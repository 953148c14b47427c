#include "foundation/LogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace logfile {
namespace {
// Threads of one process take this before the flock, which only then settles who goes first between processes.
std::mutex g_processLock;
}  // namespace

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

int OpenLogFile(const std::string& path, int accessFlags) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), accessFlags | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK only kept a FIFO from holding the open; a regular file gets plain writes.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Lock::Lock(int fd) : m_Fd(fd), m_Flocked(false) {
    g_processLock.lock();
    int rc;
    do {
        rc = ::flock(m_Fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    m_Flocked = rc == 0;
}

Lock::~Lock() {
    if (m_Flocked)
        ::flock(m_Fd, LOCK_UN);
    g_processLock.unlock();
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int Append(const std::string& path, const std::function<std::string()>& header, const std::string& text) {
    // A file renamed over ours while we waited for the lock (a converted log) is reopened, so the entry lands in
    // the file that stays.
    for (int attempt = 0;; ++attempt) {
        int fd = OpenLogFile(path, O_WRONLY | O_APPEND);
        if (fd < 0)
            return errno;
        std::unique_ptr<int, void (*)(int*)> closeFd(&fd, [](int* open) { ::close(*open); });
        bool replaced = false;
        {
            Lock lock(fd);
            struct stat st, named;
            bool opened = ::fstat(fd, &st) == 0;
            replaced = opened && attempt < 3 && ::lstat(path.c_str(), &named) == 0 &&
                       (named.st_dev != st.st_dev || named.st_ino != st.st_ino);
            if (!replaced) {
                // Only under the lock is "empty" a fact: the one writer that sees it writes the header.
                if (header && opened && st.st_size == 0)
                    WriteAll(fd, header() + text);
                else
                    WriteAll(fd, text);
            }
        }
        if (!replaced)
            return 0;
    }
}

}  // namespace logfile
