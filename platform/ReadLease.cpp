#include "platform/ReadLease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform {

ReadLease::ReadLease(const std::string& path) {
    // A read lease is granted only on a descriptor opened read-only. O_NONBLOCK keeps the open from waiting on
    // someone else's write lease; a FIFO or a symbolic link is never opened.
    FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened)
        return;
    const int fd = opened.Get();
    // A writer that opens the file while the lease is held makes the kernel signal the lease holder, with SIGIO
    // unless told otherwise, and SIGIO ends a process that does not catch it. The signal is made SIGURG, which is
    // ignored by default, before the lease is taken (taking it makes this process the descriptor's owner), and
    // the owner is cleared right after, so no signal is sent at all.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETOWN, 0);
        m_Fd = std::move(opened);
        m_Held = true;
        return;
    }
    // EAGAIN: the file is open for writing. Anything else (no right to the lease, leases switched off, a file
    // system without them) tells nothing: the descriptor stays for reading, and Held() says that nothing is known.
    m_OpenForWriting = errno == EAGAIN;
    if (!m_OpenForWriting)
        m_Fd = std::move(opened);
}

ReadLease::~ReadLease() = default;

}  // namespace platform
