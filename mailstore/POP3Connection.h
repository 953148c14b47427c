#pragma once
// CPOP3Connection: one accepted POP3 socket, which it owns, with waits that the workers' stop signal ends. Every
// wait is bounded by a deadline and polls the signal's descriptor with the socket. It belongs to its session's
// thread.
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>

#include "platform/FileDescriptor.h"
#include "platform/WorkerSignal.h"

class CPOP3Connection {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Result { Ready, Closed, Timeout, Stopped, Failed };

    // Owns `socket` from now on. `signal` (may be null: only the deadlines end the waits) must outlive the
    // connection.
    CPOP3Connection(platform::FileDescriptor socket, const platform::WorkerSignal* signal);

    int GetFd() const { return m_Fd.Get(); }
    // Closes the socket now; close's result (0, or -1 with errno).
    int Close() { return m_Fd.Close(); }
    // The errno of the last failed call (0 when the last failure was a time-out, a stop or a closed peer).
    int GetLastErrno() const { return m_LastErrno; }

    // Waits until the socket is ready for `events` (POLLIN or POLLOUT).
    Result WaitUntil(short events, Clock::time_point deadline);
    // Waits until the deadline without reading or sending: Ready once it has passed, Closed as soon as the socket
    // is shut down or reset (its session was ended, or the peer is gone) or the peer has closed its side (a FIN),
    // Stopped at the signal.
    Result Hold(Clock::time_point deadline);
    // Receives what has arrived, at most `length` bytes, waiting until the deadline; Ready with `received` > 0,
    // or why nothing came.
    Result Receive(char* buffer, size_t length, Clock::time_point deadline, size_t& received);
    // Sends every byte within `timeoutMs`: a client that stops taking data cannot hold the session.
    Result SendAll(const char* data, size_t length, int timeoutMs);
    // The same for the bytes of `count` pieces, in order, with as few calls as the socket allows; the pieces are
    // used up on the way.
    Result SendPieces(iovec* pieces, size_t count, int timeoutMs);

    bool IsStopping() const;

  private:
    platform::FileDescriptor m_Fd;
    const platform::WorkerSignal* m_pSignal;
    int m_LastErrno = 0;
};
