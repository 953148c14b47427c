#include "mailstore/POP3Connection.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace {

// The longest a poll goes without asking the signal itself, for a signal the system could give no descriptor.
constexpr int kFlagTestMs = 1000;

}  // namespace

CPOP3Connection::CPOP3Connection(platform::FileDescriptor socket, const platform::WorkerSignal* signal)
    : m_Fd(std::move(socket)), m_pSignal(signal) {}

bool CPOP3Connection::IsStopping() const {
    return m_pSignal && m_pSignal->IsRaised();
}

CPOP3Connection::Result CPOP3Connection::WaitUntil(short events, Clock::time_point deadline) {
    m_LastErrno = 0;
    if (!m_Fd) {
        m_LastErrno = EBADF;
        return Result::Failed;
    }
    for (;;) {
        if (IsStopping())
            return Result::Stopped;
        // Rounded up: a wait never ends before its deadline (a login's answer must not come sooner than its turn).
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Result::Timeout;
        const int signalFd = m_pSignal ? m_pSignal->GetFd() : -1;
        // The client or the signal wakes the wait; only a signal without a descriptor has to be asked now and then.
        const long long most = m_pSignal && signalFd < 0 ? kFlagTestMs : std::numeric_limits<int>::max();
        pollfd items[2] = {{m_Fd.Get(), events, 0}, {signalFd, POLLIN, 0}};
        int ready = ::poll(items, 2, static_cast<int>(std::min<long long>(left, most)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            m_LastErrno = errno;
            return Result::Failed;
        }
        if (items[1].revents & POLLIN)
            return Result::Stopped;
        // An error or hang-up is reported as ready: the following recv or send tells what happened.
        if (items[0].revents & (events | POLLERR | POLLHUP))
            return Result::Ready;
        if (items[0].revents & POLLNVAL) {
            m_LastErrno = EBADF;
            return Result::Failed;
        }
    }
}

CPOP3Connection::Result CPOP3Connection::Hold(Clock::time_point deadline) {
    // Asked for no data, poll reports only a client that is done sending (its side closed), a hang-up or an error:
    // what a client sends meanwhile waits its turn. A client that has closed its side can send nothing more that
    // the wait is for, so it counts as gone.
    Result waited = WaitUntil(POLLRDHUP, deadline);
    if (waited == Result::Timeout)
        return Result::Ready;
    if (waited == Result::Ready)
        return Result::Closed;
    return waited;
}

CPOP3Connection::Result CPOP3Connection::Receive(char* buffer, size_t length, Clock::time_point deadline,
                                                 size_t& received) {
    received = 0;
    for (;;) {
        Result waited = WaitUntil(POLLIN, deadline);
        if (waited != Result::Ready)
            return waited;
        ssize_t got = ::recv(m_Fd.Get(), buffer, length, MSG_DONTWAIT);
        if (got > 0) {
            received = static_cast<size_t>(got);
            return Result::Ready;
        }
        if (got == 0)
            return Result::Closed;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        m_LastErrno = errno;
        return Result::Failed;
    }
}

CPOP3Connection::Result CPOP3Connection::SendAll(const char* data, size_t length, int timeoutMs) {
    iovec piece{const_cast<char*>(data), length};
    return SendPieces(&piece, 1, timeoutMs);
}

CPOP3Connection::Result CPOP3Connection::SendPieces(iovec* pieces, size_t count, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    m_LastErrno = 0;
    for (;;) {
        while (count > 0 && pieces->iov_len == 0) {
            ++pieces;
            --count;
        }
        if (count == 0)
            return Result::Ready;
        if (IsStopping())
            return Result::Stopped;
        // A client that takes a trickle at a time still gets no more than the time-out.
        if (Clock::now() >= deadline)
            return Result::Timeout;
        // The socket usually has room: send first and wait only when it is full, which saves a poll per block.
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
        ssize_t sent = ::sendmsg(m_Fd.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            size_t left = static_cast<size_t>(sent);
            while (count > 0 && left >= pieces->iov_len) {
                left -= pieces->iov_len;
                ++pieces;
                --count;
            }
            if (left > 0) {
                pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
                pieces->iov_len -= left;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Result waited = WaitUntil(POLLOUT, deadline);
            if (waited != Result::Ready)
                return waited;
            continue;
        }
        m_LastErrno = sent < 0 ? errno : EPIPE;
        return Result::Failed;
    }
}
