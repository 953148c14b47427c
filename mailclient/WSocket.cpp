/*
 * Implements CWSocket on POSIX sockets: each failing system call becomes an exception through Fail
 * or FailErrno, which turn errno or a resolver code into a Win32-style number, and several calls
 * are retried after EINTR. PollFor carries every bounded wait, watching the socket together with
 * the optional stop signal, and returns kStopped so callers can raise the aborted error. Names
 * resolve through getaddrinfo limited to IPv4 TCP, keeping the first address. Each proxy handshake
 * fixes one deadline at its start, connects with the time left, then sends requests and reads
 * replies with ReceiveExactly against that same deadline. A CWSocketException inside a handshake
 * closes the socket before it is rethrown.
 */
#include "mailclient/WSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/Codecs.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "mailclient/Cleanse.h"
#include "mailclient/EmailFramework.h"
#include "mailclient/SMTPException.h"
#include "platform/ErrorText.h"
#include "platform/WorkerSignal.h"

namespace qvEmailFramework {

namespace {

using Clock = std::chrono::steady_clock;

// What PollFor gives when the stop signal was raised.
constexpr int kStopped = -2;

// Waits for `events` on one descriptor for at most `ms`, going on after interrupts with the time left, and ending
// at once when `stop` (may be null) is raised. The revents, 0 on time-out, -1 (errno set) when the wait fails,
// kStopped when the signal was raised.
int PollFor(int fd, short events, int ms, const platform::WorkerSignal* stop) {
    // The deadline is fixed once, so a retry after EINTR or a one-second slice waits only for the
    // time that remains; a negative `ms` counts as 0 and gives a single poll that does not wait.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (stop && stop->IsRaised())
            return kStopped;
        // The second entry watches the stop signal's descriptor; when the signal has none, its fd
        // is -1 and the count passed to poll drops to 1, so only the socket is watched.
        pollfd entries[2] = {{fd, events, 0}, {stop ? stop->GetFd() : -1, POLLIN, 0}};
        // Rounded up so that 0.4 ms still left becomes a 1 ms wait rather than 0.
        int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
        left = left < 0 ? 0 : left;
        // A signal without a descriptor is asked at least once a second.
        const bool sliced = stop && stop->GetFd() < 0 && left > 1000;
        // Example: 3500 ms left with a signal that has no descriptor: poll waits 1000, 1000 and
        // 1000, checking the signal after each, then waits the last 500 whole and returns 0.
        int rc = ::poll(entries, entries[1].fd < 0 ? 1 : 2, sliced ? 1000 : left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        // Checked again after the wait, so a signal raised during it wins over a socket event that
        // arrived at the same moment.
        if (stop && stop->IsRaised())
            return kStopped;
        if (rc == 0 && sliced)
            continue;
        // Only the socket's revents are returned, and they may hold POLLERR, POLLHUP or POLLNVAL
        // even though only `events` was asked for.
        return rc == 0 ? 0 : entries[0].revents;
    }
}

// Milliseconds left until `deadline`, 0 once it has passed.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Any time left yields at least 1 ms because of the rounding up; very distant deadlines are
    // capped at INT32_MAX so the result fits poll's int.
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT32_MAX));
}

// getaddrinfo for IPv4 and TCP; the first address, or the resolver's number.
int ResolveFirst(const char* host, uint16_t port, sockaddr_in& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    std::string service = std::to_string(port);
    // The port goes in as decimal service text; ResolveIPv4 passes 0 because it keeps only the
    // address.
    int rc = ::getaddrinfo(host ? host : "", service.c_str(), &hints, &result);
    if (rc != 0)
        return static_cast<int>(platform::Win32FromGaiError(rc));
    // Only the first address of the list is kept; the AF_INET hint means it is a sockaddr_in.
    std::memcpy(&address, result->ai_addr, sizeof(address));
    ::freeaddrinfo(result);
    return 0;
}

// `host` is already in network order; only the port is converted, e.g. port 25 is stored as the
// bytes 0x00 0x19.
sockaddr_in IPv4Address(in_addr host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = host;
    return address;
}

// Fills dotted text and a host-order port, the reverse of IPv4Address.
void AddressText(const sockaddr_in& address, std::string& text, uint16_t& port) {
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof(buffer));
    text = buffer;
    port = ntohs(address.sin_port);
}

// A null text counts as having no line break.
bool HasLineBreak(const char* text) {
    return text && std::strpbrk(text, "\r\n") != nullptr;
}

}  // namespace

// Never returns: it throws with the socket's name and log flag, and every caller relies on the
// code after it not running.
void CWSocket::Fail(int code) {
    ThrowWSocketException(code, m_sName, m_bLogToSend);
}

// The errno value is converted by platform::SetLastErrorFromErrno, whose result is the number
// thrown.
void CWSocket::FailErrno(int err) {
    Fail(static_cast<int>(platform::SetLastErrorFromErrno(err)));
}

// Dotted text is taken by inet_aton without a resolver call; only other text goes to getaddrinfo.
// `error` is reset so a success always reports 0.
bool CWSocket::ResolveIPv4(const char* host, in_addr& address, int& error) {
    error = 0;
    if (host && ::inet_aton(host, &address) != 0)
        return true;
    sockaddr_in resolved{};
    error = ResolveFirst(host, 0, resolved);
    if (error != 0)
        return false;
    address = resolved.sin_addr;
    return true;
}

// --- plain calls ---

void CWSocket::Create(bool datagram) {
    // Protocol 0 lets the system pick TCP or UDP for the type.
    Create(datagram ? SOCK_DGRAM : SOCK_STREAM, 0, AF_INET);
}

void CWSocket::Create(int type, int protocol, int family) {
    // SOCK_CLOEXEC keeps the descriptor from passing to programs started with exec; when socket
    // fails, FailErrno throws before Reset, so the descriptor already held stays.
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        FailErrno(errno);
    m_hSocket.Reset(fd);
}

void CWSocket::Close() {
    m_hSocket.Reset();
}

void CWSocket::Attach(int handle) {
    m_hSocket.Reset(handle);
}

int CWSocket::Detach() {
    // After Release the caller owns the descriptor and must close it.
    return m_hSocket.Release();
}

void CWSocket::Bind(uint16_t port, const char* address) {
    in_addr host{};
    host.s_addr = htonl(INADDR_ANY);
    int error = 0;
    // A name that does not resolve raises kBindAddressUnresolved, not the resolver's own number.
    if (address && !ResolveIPv4(address, host, error))
        Fail(socketerror::kBindAddressUnresolved);
    sockaddr_in local = IPv4Address(host, port);
    Bind(reinterpret_cast<const sockaddr*>(&local), sizeof(local));
}

void CWSocket::Bind(const sockaddr* address, socklen_t length) {
    if (::bind(m_hSocket.Get(), address, length) != 0)
        FailErrno(errno);
}

void CWSocket::Connect(const char* host, uint16_t port) {
    sockaddr_in address{};
    int error = ResolveFirst(host, port, address);
    if (error != 0) {
        // A resolver failure is logged before it is raised.
        FrameworkLog(LOG_RECEIVE,
                     Format("SocketOutboundThread create linsten socket error %s",
                            platform::ErrorText(static_cast<uint32_t>(error)).c_str()),
                     LogLevel::Basic);
        Fail(error);
    }
    Connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

void CWSocket::Connect(const sockaddr* address, socklen_t length) {
    int rc;
    do
        rc = ::connect(m_hSocket.Get(), address, length);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        FailErrno(errno);
}

void CWSocket::ConnectWithTimeout(const char* host, uint16_t port, int ms, bool backToBlocking) {
    sockaddr_in address{};
    int error = ResolveFirst(host, port, address);
    if (error != 0) {
        FrameworkLog(
            LOG_RECEIVE,
            Format("Socket create linsten socket error %s", platform::ErrorText(static_cast<uint32_t>(error)).c_str()),
            LogLevel::Basic);
        Fail(error);
    }
    ConnectWithTimeout(reinterpret_cast<const sockaddr*>(&address), sizeof(address), ms, backToBlocking);
}

void CWSocket::SetBlocking(bool blocking) {
    // The current flags are read first so that only O_NONBLOCK changes and the other status flags
    // stay as they were.
    int flags = ::fcntl(m_hSocket.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(m_hSocket.Get(), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0)
        FailErrno(errno);
}

void CWSocket::ConnectWithTimeout(const sockaddr* address, socklen_t length, int ms, bool backToBlocking) {
    // Non-blocking first, so connect returns EINPROGRESS at once and the wait below can be bounded
    // by `ms`.
    SetBlocking(false);
    // An immediate success, such as to a local peer, skips the wait.
    if (::connect(m_hSocket.Get(), address, length) != 0) {
        // EINTR is handled like EINPROGRESS: the connect goes on in the background and the poll
        // decides its outcome.
        if (errno != EINPROGRESS && errno != EINTR)
            FailErrno(errno);
        // Writable means the connect has ended, successfully or not; SO_ERROR below tells which.
        int events = PollFor(m_hSocket.Get(), POLLOUT, ms, m_pStop);
        if (events == kStopped)
            Fail(static_cast<int>(platform::win32::kOperationAborted));
        if (events < 0)
            FailErrno(errno);
        if (events == 0)
            Fail(socketerror::kConnectTimeout);
        int soError = 0;
        socklen_t soLength = sizeof(soError);
        if (::getsockopt(m_hSocket.Get(), SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0)
            FailErrno(errno);
        // SO_ERROR holds the connect's own error, e.g. ECONNREFUSED, which is raised like any
        // errno.
        if (soError != 0)
            FailErrno(soError);
    }
    // A failure above throws first, so the socket is then left non-blocking, as it is when
    // `backToBlocking` is false.
    if (backToBlocking)
        SetBlocking(true);
}

int CWSocket::Send(const void* data, int length, int flags) {
    const char* p = static_cast<const char*>(data);
    int left = length < 0 ? 0 : length;
    while (left > 0) {
        // With a send time-out, each chunk waits first for room and is then sent with
        // MSG_DONTWAIT, so no single send blocks past the wait; without one, send blocks as the
        // socket's mode allows.
        if (m_nSendTimeout > 0) {
            int events = PollFor(m_hSocket.Get(), POLLOUT, m_nSendTimeout, m_pStop);
            if (events == kStopped)
                Fail(static_cast<int>(platform::win32::kOperationAborted));
            if (events < 0)
                FailErrno(errno);
            if (events == 0)
                Fail(static_cast<int>(platform::win32::kWsaEtimedout));
        }
        ssize_t sent = ::send(m_hSocket.Get(), p, static_cast<size_t>(left),
                              flags | MSG_NOSIGNAL | (m_nSendTimeout > 0 ? MSG_DONTWAIT : 0));
        // EAGAIN after a successful wait loops back into another wait rather than failing.
        if (sent < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (sent < 0)
            FailErrno(errno);
        p += sent;
        // Example: 10000 bytes where send takes 6000: `p` moves on 6000 and the next pass sends
        // the remaining 4000.
        left -= static_cast<int>(sent);
    }
    return length;
}

int CWSocket::Receive(void* buffer, int size, int flags) {
    for (;;) {
        // A negative size counts as 0. There is no time limit here; the call blocks as the
        // socket's mode allows.
        ssize_t got = ::recv(m_hSocket.Get(), buffer, static_cast<size_t>(size < 0 ? 0 : size), flags);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            FailErrno(errno);
        return static_cast<int>(got);
    }
}

int CWSocket::SendTo(const void* data, int length, uint16_t port, const char* host, int flags) {
    in_addr target{};
    // Without a host the datagram goes to the broadcast address; a host that does not resolve
    // raises the resolver's number.
    target.s_addr = htonl(INADDR_BROADCAST);
    int error = 0;
    if (host && !ResolveIPv4(host, target, error))
        Fail(error);
    sockaddr_in address = IPv4Address(target, port);
    return SendTo(data, length, reinterpret_cast<const sockaddr*>(&address), sizeof(address), flags);
}

int CWSocket::SendTo(const void* data, int length, const sockaddr* address, socklen_t addressLength, int flags) {
    for (;;) {
        // A datagram goes whole or not at all, so there is no loop over partial sends as in Send.
        ssize_t sent = ::sendto(m_hSocket.Get(), data, static_cast<size_t>(length < 0 ? 0 : length),
                                flags | MSG_NOSIGNAL, address, addressLength);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            FailErrno(errno);
        return static_cast<int>(sent);
    }
}

int CWSocket::ReceiveFrom(void* buffer, int size, sockaddr* address, socklen_t* addressLength, int flags) {
    for (;;) {
        ssize_t got = ::recvfrom(m_hSocket.Get(), buffer, static_cast<size_t>(size < 0 ? 0 : size), flags, address,
                                 addressLength);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            FailErrno(errno);
        return static_cast<int>(got);
    }
}

int CWSocket::ReceiveFrom(void* buffer, int size, std::string& address, uint16_t& port, int flags) {
    // Zeroed, so AddressText has defined input even when the receive fills in no sender.
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    int got = ReceiveFrom(buffer, size, reinterpret_cast<sockaddr*>(&from), &length, flags);
    AddressText(from, address, port);
    return got;
}

bool CWSocket::IsReadable(int ms) {
    if (!IsCreated())
        return false;  // nothing to wait for: a closed socket would only sit out the time
    int events = PollFor(m_hSocket.Get(), POLLIN, ms, m_pStop);
    // POLLHUP and POLLERR count as readable so that the caller's next Receive sees the close or
    // the error; time-out, a failed wait (-1) and kStopped (-2) all give false.
    return events > 0 && (events & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool CWSocket::IsWritable(int ms) {
    int events = PollFor(m_hSocket.Get(), POLLOUT, ms, m_pStop);
    if (events == kStopped)
        Fail(static_cast<int>(platform::win32::kOperationAborted));
    // POLLNVAL means the descriptor is not open, and it is raised as EBADF.
    if (events < 0 || (events & POLLNVAL) != 0)
        FailErrno(events < 0 ? errno : EBADF);
    // POLLERR or POLLHUP without POLLOUT gives false rather than raising.
    return (events & POLLOUT) != 0;
}

void CWSocket::Accept(CWSocket& connected, sockaddr* address, socklen_t* addressLength) {
    int fd;
    do
        fd = ::accept4(m_hSocket.Get(), address, addressLength, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        FailErrno(errno);
    connected.m_hSocket.Reset(fd);
}

void CWSocket::Listen(int backlog) {
    if (::listen(m_hSocket.Get(), backlog) != 0)
        FailErrno(errno);
}

void CWSocket::ShutDown(int how) {
    if (::shutdown(m_hSocket.Get(), how) != 0)
        FailErrno(errno);
}

void CWSocket::IOCtl(unsigned long command, unsigned long* argument) {
    // FIONBIO goes through fcntl instead: a non-zero argument makes the socket non-blocking, a
    // zero or null one makes it blocking.
    if (command == FIONBIO) {
        SetBlocking(argument == nullptr || *argument == 0);
        return;
    }
    if (::ioctl(m_hSocket.Get(), command, argument) != 0)
        FailErrno(errno);
}

// Unlike setsockopt, the option comes first and the level last, defaulting to SOL_SOCKET;
// GetSockOpt follows the same order.
void CWSocket::SetSockOpt(int option, const void* value, socklen_t length, int level) {
    if (::setsockopt(m_hSocket.Get(), level, option, value, length) != 0)
        FailErrno(errno);
}

void CWSocket::GetSockOpt(int option, void* value, socklen_t* length, int level) {
    if (::getsockopt(m_hSocket.Get(), level, option, value, length) != 0)
        FailErrno(errno);
}

// getpeername and getsockname have the same signature, so one body serves both.
void CWSocket::NameCall(int (*call)(int, sockaddr*, socklen_t*), sockaddr* address, socklen_t* length) {
    if (call(m_hSocket.Get(), address, length) != 0)
        FailErrno(errno);
}

void CWSocket::NameCall(int (*call)(int, sockaddr*, socklen_t*), std::string& address, uint16_t& port) {
    // The name is read into a sockaddr_in, so the text form fits IPv4 sockets; `length` goes in as
    // its size.
    sockaddr_in name{};
    socklen_t length = sizeof(name);
    NameCall(call, reinterpret_cast<sockaddr*>(&name), &length);
    AddressText(name, address, port);
}

void CWSocket::GetPeerName(sockaddr* address, socklen_t* length) {
    NameCall(::getpeername, address, length);
}

void CWSocket::GetPeerName(std::string& address, uint16_t& port) {
    NameCall(::getpeername, address, port);
}

void CWSocket::GetSockName(sockaddr* address, socklen_t* length) {
    NameCall(::getsockname, address, length);
}

void CWSocket::GetSockName(std::string& address, uint16_t& port) {
    NameCall(::getsockname, address, port);
}

std::string CWSocket::GetLastErrorText() {
    return platform::ErrorText(platform::GetLastError());
}

// --- proxies ---

CWSocket::Deadline CWSocket::DeadlineIn(int ms) {
    // A negative `ms` gives a deadline that has already passed.
    return Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

void CWSocket::ConnectToProxy(const char* proxy, uint16_t proxyPort, Deadline deadline) {
    // When the deadline has already passed, MsLeft gives 0, the poll does not wait, and a connect
    // that is not immediate raises kConnectTimeout.
    ConnectWithTimeout(proxy, proxyPort, MsLeft(deadline), true);
}

void CWSocket::ReceiveExactly(unsigned char* buffer, size_t size, Deadline deadline) {
    size_t have = 0;
    while (have < size) {
        // Each read waits only for what is left of the handshake's deadline, so a proxy that drips
        // one byte at a time cannot stretch the handshake. IsReadable gives false on time-out, on
        // a failed wait and while stop is raised, and each of these raises kProxyTimeout here.
        if (!IsReadable(MsLeft(deadline)))
            Fail(socketerror::kProxyTimeout);
        // Only the missing bytes are asked for, so nothing after the reply is taken from the
        // socket.
        int got = Receive(buffer + have, static_cast<int>(size - have));
        if (got == 0)
            Fail(socketerror::kProxyClosed);
        have += static_cast<size_t>(got);
    }
}

void CWSocket::ConnectViaSocks4(const char* host, uint16_t port, const char* proxy, uint16_t proxyPort, int ms) {
    const Deadline deadline = DeadlineIn(ms);
    try {
        ConnectToProxy(proxy, proxyPort, deadline);
        in_addr target{};
        int error = 0;
        // SOCKS4 carries only an IPv4 address, so the target is resolved here and not by the
        // proxy.
        if (!ResolveIPv4(host, target, error))
            Fail(error);
        // SOCKS4 connect: version 4, command 1, then the port high byte first, e.g. 443 (0x01BB)
        // gives 1 and 187.
        unsigned char request[9] = {4, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
        // s_addr is already in network order, so it is copied as is.
        std::memcpy(request + 4, &target.s_addr, 4);
        request[8] = 0;  // empty user id
        Send(request, sizeof(request));
        unsigned char reply[8];
        ReceiveExactly(reply, sizeof(reply), deadline);
        // An 8-byte reply: version byte 0, then status 90 when the request is granted.
        if (reply[0] != 0 || reply[1] != 90)
            Fail(socketerror::kProxyRefused);
    } catch (const CWSocketException&) {
        // The socket is closed so that the caller is never left with a half-opened tunnel.
        Close();
        throw;
    }
}

void CWSocket::ConnectViaSocks5(const char* host, uint16_t port, const char* proxy, uint16_t proxyPort,
                                const char* user, const char* password, int ms) {
    const Deadline deadline = DeadlineIn(ms);
    try {
        ConnectToProxy(proxy, proxyPort, deadline);
        if (user) {
            // Version 5 offering two methods, 0 (no authentication) and 2 (user/password); without
            // a user only method 0 is offered.
            const unsigned char greeting[4] = {5, 2, 0, 2};
            Send(greeting, sizeof(greeting));
        } else {
            const unsigned char greeting[3] = {5, 1, 0};
            Send(greeting, sizeof(greeting));
        }
        unsigned char choice[2];
        ReceiveExactly(choice, sizeof(choice), deadline);
        // The chosen method must be one that was offered: with no user, a choice of 2 raises
        // kNoAcceptableMethod.
        if (choice[1] != 0 && !(user && choice[1] == 2))
            Fail(socketerror::kNoAcceptableMethod);

        // Method 2 can only pass the check above when `user` is set, so strlen(user) sees a real
        // string.
        if (choice[1] == 2) {
            size_t userLength = std::strlen(user);
            size_t passwordLength = password ? std::strlen(password) : 0;
            // Each length goes into one byte of the user/password request, so 255 is the longest
            // it can carry.
            if (userLength > 255 || passwordLength > 255)
                Fail(socketerror::kInvalidParameter);
            std::vector<unsigned char> request;
            request.reserve(userLength + passwordLength + 3);
            request.push_back(1);
            request.push_back(static_cast<unsigned char>(userLength));
            request.insert(request.end(), user, user + userLength);
            request.push_back(static_cast<unsigned char>(passwordLength));
            if (password)
                request.insert(request.end(), password, password + passwordLength);
            try {
                Send(request.data(), static_cast<int>(request.size()));
            } catch (const CWSocketException&) {
                // The request holds the password, so it is wiped on the failure path as well as
                // after a successful send.
                Cleanse(request);
                throw;
            }
            Cleanse(request);
            unsigned char status[2];
            ReceiveExactly(status, sizeof(status), deadline);
            if (status[1] != 0)
                Fail(socketerror::kProxyAccessDenied);
        }

        // Connect request: version 5, command 1, reserved 0, then the address type.
        std::vector<unsigned char> request = {5, 1, 0};
        in_addr target{};
        // Dotted IPv4 text goes as type 1 with its 4 bytes; any other name goes as type 3 and is
        // resolved by the proxy, and a null host becomes an empty name.
        if (host && ::inet_aton(host, &target) != 0) {
            request.push_back(1);
            const auto* bytes = reinterpret_cast<const unsigned char*>(&target.s_addr);
            request.insert(request.end(), bytes, bytes + 4);
        } else {
            size_t nameLength = host ? std::strlen(host) : 0;
            if (nameLength > 255)
                Fail(socketerror::kInvalidParameter);
            request.push_back(3);
            request.push_back(static_cast<unsigned char>(nameLength));
            request.insert(request.end(), host, host + nameLength);
        }
        request.push_back(static_cast<unsigned char>(port >> 8));
        request.push_back(static_cast<unsigned char>(port));
        Send(request.data(), static_cast<int>(request.size()));
        ReadSocks5ConnectReply(deadline);
    } catch (const CWSocketException&) {
        Close();
        throw;
    }
}

void CWSocket::ReadSocks5ConnectReply(Deadline deadline) {
    // Version, reply, reserved, address type and the first byte of the address: enough to know the length.
    unsigned char reply[262];
    ReceiveExactly(reply, 5, deadline);
    // A refusal is raised before the rest of the reply is read; the caller's catch then closes the
    // socket.
    if (reply[1] != 0)
        Fail(socketerror::kProxyRefused);
    size_t total;
    switch (reply[3]) {
        case 1:  // IPv4
            total = 10;
            break;
        case 3:  // domain name: its length byte, the name, the port
            // Example: an 11-byte name gives 18: 4 header bytes, the length byte, 11 name bytes
            // and 2 port bytes. The largest, 7 + 255 = 262, fits the buffer.
            total = 7 + static_cast<size_t>(reply[4]);
            break;
        case 4:  // IPv6
            total = 22;
            break;
        default:
            // Fail never returns, so `total` is never used unset.
            Fail(socketerror::kInvalidParameter);
    }
    // The bound address and port are read and dropped, so the tunnel starts at the target's first
    // byte.
    ReceiveExactly(reply + 5, total - 5, deadline);
}

void CWSocket::ConnectViaHTTPProxy(const char* host, uint16_t port, const char* proxy, uint16_t proxyPort,
                                   std::string& response, const char* user, const char* password, int ms,
                                   const char* userAgent) {
    const Deadline deadline = DeadlineIn(ms);
    // Cleared first, so after any failure the caller sees only what this proxy sent.
    response.clear();
    try {
        // A line break in the target or the user agent would add lines of the caller's choosing to the request.
        if (HasLineBreak(host) || HasLineBreak(userAgent))
            Fail(socketerror::kInvalidParameter);
        ConnectToProxy(proxy, proxyPort, deadline);
        SecretText request;
        // Room for the whole request first, so that growing it leaves no copy of the credentials behind.
        request.Get().reserve(512 +
                              2 * ((host ? std::strlen(host) : 0) + (user ? std::strlen(user) : 0) +
                                   (password ? std::strlen(password) : 0) + (userAgent ? std::strlen(userAgent) : 0)));
        // The request line names the target as host:port.
        request.Get() += Format("CONNECT %s:%d HTTP/1.0\r\n", host ? host : "", static_cast<int>(port));
        if (user) {
            SecretText credentials(Format("%s:%s", user, password ? password : ""));
            CBase64Codec coder;
            // "user:password" is Base64-encoded on one line, e.g. "a:b" becomes "YTpi".
            coder.Encode(credentials.Get().data(), credentials.Get().size(), CBase64Codec::kNoLineBreaks);
            request.Get() += "Proxy-authorization: Basic ";
            request.Get().append(coder.GetBuffer(), coder.GetLength());
            request.Get() += "\r\n";
        }
        if (userAgent)
            request.Get() += Format("User-Agent: %s\r\n", userAgent);
        // The blank line ends the request headers.
        request.Get() += "\r\n";
        Send(request.Get().data(), static_cast<int>(request.Get().size()));
        ReadHTTPProxyResponse(deadline, response);

        // The status line must read "HTTP/x.y 200".
        std::string_view text(response);
        // At least six characters are needed, so "HTTP/" alone fails.
        bool ok = text.size() > 5 && text.substr(0, 5) == "HTTP/";
        size_t i = 5;
        // Advances the shared index `i` past a run of digits and is true when there was at least
        // one.
        auto digits = [&] {
            size_t from = i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9')
                ++i;
            return i > from;
        };
        ok = ok && digits() && i < text.size() && text[i++] == '.' && digits();
        // " 200" must be followed by the end or a non-digit, so "HTTP/1.1 200 OK" passes while
        // "HTTP/1.1 2000" and "HTTP/1.1 201" fail.
        ok = ok && text.substr(i, 4) == " 200" && (i + 4 == text.size() || text[i + 4] < '0' || text[i + 4] > '9');
        if (!ok)
            Fail(socketerror::kHttpProxyRefused);
    } catch (const CWSocketException&) {
        Close();
        throw;
    }
}

void CWSocket::ReadHTTPProxyResponse(Deadline deadline, std::string& response) {
    // One byte at a time, so that nothing after the blank line is taken from the tunnel; at most 64 KiB.
    constexpr size_t kLimit = 64 * 1024;
    response.clear();
    // The loop ends as soon as the last four bytes are CR LF CR LF.
    while (response.size() < 4 || response.compare(response.size() - 4, 4, "\r\n\r\n") != 0) {
        // A reply that passes 64 KiB without a blank line raises kProxyRefused.
        if (response.size() >= kLimit)
            Fail(socketerror::kProxyRefused);
        unsigned char c;
        // Each byte gets its own wait against the shared deadline.
        ReceiveExactly(&c, 1, deadline);
        response.push_back(static_cast<char>(c));
    }
}

}  // namespace qvEmailFramework
