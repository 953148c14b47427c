#include "platform/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/FileDescriptor.h"
#include "platform/RegularFile.h"
#include "platform/ReplaceFile.h"
#include "platform/WorkerSignal.h"

namespace platform {

namespace {

// How often a bounded wait looks again: short at first, since most holders let go within a moment.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{20};

// A few rounds settle a race with another process that replaces the same file.
constexpr int kAttempts = 5;

bool IsPrivate(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

}  // namespace

int LockWithin(int fd, int operation, std::chrono::milliseconds bound, const WorkerSignal* signal) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
        if (signal && signal->IsRaised())
            return ECANCELED;
        if (::flock(fd, operation | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return EWOULDBLOCK;
        const auto nap = std::min<std::chrono::steady_clock::duration>(pause, deadline - now);
        if (signal)
            signal->WaitFor(std::chrono::ceil<std::chrono::milliseconds>(nap));
        else
            std::this_thread::sleep_for(nap);
        pause = std::min(pause * 2, kLongestPause);
    }
}

int OpenPrivateLockFile(const std::string& path) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        FileDescriptor fd(OpenRegularFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
        if (!fd)
            return -1;
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0)
            return -1;
        if (IsPrivate(st))
            return fd.Release();
        // Others may have it open already: a fresh file takes the name, and their opens lock nothing of ours.
        if (int err = ReplaceFile(path, {}, 0600)) {
            errno = err;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace platform
