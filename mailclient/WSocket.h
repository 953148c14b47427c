#pragma once
// CWSocket: one IPv4 socket whose every failing call raises CWSocketException (with the Winsock-style number the
// system shows) instead of returning an error. Besides the plain calls it connects by host name, with a time-out,
// and through the client side of three proxy handshakes that open a TCP tunnel to a target: SOCKS4, SOCKS5 (with
// the user/password method) and HTTP CONNECT (with Basic proxy credentials). Proxy replies are read exactly, so
// the first bytes of the tunnelled protocol stay in the socket for its reader. A handshake, the connect to the
// proxy included, ends within the time it is given, however the proxy drips its reply.
//
// A socket belongs to one thread at a time and holds no locks. It owns its descriptor and closes it when it goes.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/FileDescriptor.h"

namespace platform {
class WorkerSignal;
}

namespace qvEmailFramework {

// Numbers the socket raises of its own, besides those the system reports.
namespace socketerror {
constexpr int kConnectTimeout = 1460;          // a connect with time-out did not complete in time
constexpr int kProxyTimeout = 10060;           // a proxy did not send the next part of its reply in time
constexpr int kProxyClosed = 10054;            // a proxy closed the connection before its reply was complete
constexpr int kProxyRefused = 58;              // a SOCKS proxy refused the connect request; a malformed reply
constexpr int kNoAcceptableMethod = 10061;     // a SOCKS5 proxy chose no method that the client offered
constexpr int kProxyAccessDenied = 5;          // a SOCKS5 proxy rejected the user name and password
constexpr int kInvalidParameter = 87;          // a SOCKS5 field over 255 bytes, an unknown address type
constexpr int kHttpProxyRefused = 1225;        // an HTTP proxy answered CONNECT with a status other than 200
constexpr int kBindAddressUnresolved = 10022;  // the local address given to bind cannot be resolved
}  // namespace socketerror

class CWSocket {
  public:
    CWSocket() = default;
    virtual ~CWSocket() = default;
    CWSocket(const CWSocket&) = delete;
    CWSocket& operator=(const CWSocket&) = delete;

    void SetName(const std::string& name) { m_sName = name; }
    // Every wait of the socket (connect, send, IsReadable, IsWritable) ends at once while `stop` is raised: a
    // failing call raises 995 (the operation was aborted), IsReadable gives false. Null: nothing stops them. The
    // signal must outlive the socket's use.
    void SetStopSignal(const platform::WorkerSignal* stop) { m_pStop = stop; }
    // The administration program's sockets log their warnings to the send log while this is set.
    void SetLogFlag(bool logToSend) { m_bLogToSend = logToSend; }

    // An AF_INET socket, stream or datagram (closes one already open).
    void Create(bool datagram = false);
    void Create(int type, int protocol, int family);
    void Close();
    bool IsCreated() const { return m_hSocket.IsOpen(); }
    // Takes a descriptor (closing the one held) or gives it up without closing it.
    void Attach(int handle);
    int Detach();
    int GetHandle() const { return m_hSocket.Get(); }

    // Bind to `port` (host order) on `address`: null binds to any local address; a dotted address as it is;
    // another name is resolved (first IPv4 address), and one that does not resolve raises 10022.
    void Bind(uint16_t port, const char* address = nullptr);
    void Bind(const sockaddr* address, socklen_t length);

    // Connect to the first IPv4 address of `host`.
    void Connect(const char* host, uint16_t port);
    void Connect(const sockaddr* address, socklen_t length);
    // The same, giving up after `ms` milliseconds (1460); the socket is blocking again afterwards when asked.
    void ConnectWithTimeout(const char* host, uint16_t port, int ms, bool backToBlocking);
    void ConnectWithTimeout(const sockaddr* address, socklen_t length, int ms, bool backToBlocking);

    // Sends all bytes (never raising SIGPIPE); returns `length`. With a send time-out set, a send that cannot go
    // on within it raises 10060.
    int Send(const void* data, int length, int flags = 0);
    // Bytes received, 0 when the peer closed.
    int Receive(void* buffer, int size, int flags = 0);
    // Limit for each wait of Send until the peer takes more bytes; 0 waits as long as it takes.
    void SetSendTimeout(int ms) { m_nSendTimeout = ms; }

    // Datagrams: a null host sends to the broadcast address 255.255.255.255.
    int SendTo(const void* data, int length, uint16_t port, const char* host = nullptr, int flags = 0);
    int SendTo(const void* data, int length, const sockaddr* address, socklen_t addressLength, int flags = 0);
    int ReceiveFrom(void* buffer, int size, sockaddr* address, socklen_t* addressLength, int flags = 0);
    int ReceiveFrom(void* buffer, int size, std::string& address, uint16_t& port, int flags = 0);

    // TRUE when data (or a close) waits within `ms`; false on time-out and when the wait itself fails.
    bool IsReadable(int ms);
    // TRUE when a send would not block within `ms`; a failing wait raises.
    bool IsWritable(int ms);

    // The accepted connection goes to `connected`, which closes what it held.
    void Accept(CWSocket& connected, sockaddr* address = nullptr, socklen_t* addressLength = nullptr);
    void Listen(int backlog = SOMAXCONN);
    void ShutDown(int how);
    void IOCtl(unsigned long command, unsigned long* argument);
    void SetSockOpt(int option, const void* value, socklen_t length, int level = SOL_SOCKET);
    void GetSockOpt(int option, void* value, socklen_t* length, int level = SOL_SOCKET);
    void GetPeerName(sockaddr* address, socklen_t* length);
    void GetPeerName(std::string& address, uint16_t& port);
    void GetSockName(sockaddr* address, socklen_t* length);
    void GetSockName(std::string& address, uint16_t& port);

    // Proxy handshakes: connect to the proxy, then open the tunnel to the target, all within `ms`: a connect to
    // the proxy that does not complete in time raises 1460, a reply that is not complete in time 10060. Any
    // failure closes the socket before the error is raised.
    void ConnectViaSocks4(const char* host, uint16_t port, const char* proxy, uint16_t proxyPort, int ms);
    // `user` null: no credentials offered; a null password counts as empty.
    void ConnectViaSocks5(const char* host, uint16_t port, const char* proxy, uint16_t proxyPort, const char* user,
                          const char* password, int ms);
    // `response` receives the proxy's reply up to and including its blank line, also when it refuses.
    void ConnectViaHTTPProxy(const char* host, uint16_t port, const char* proxy, uint16_t proxyPort,
                             std::string& response, const char* user, const char* password, int ms,
                             const char* userAgent);

    // The system text of the thread's last error.
    static std::string GetLastErrorText();

  protected:
    using Deadline = std::chrono::steady_clock::time_point;
    void ReadSocks5ConnectReply(Deadline deadline);
    void ReadHTTPProxyResponse(Deadline deadline, std::string& response);

  private:
    [[noreturn]] void Fail(int code = 0);
    [[noreturn]] void FailErrno(int err);
    static Deadline DeadlineIn(int ms);
    // The connect to a proxy, with what is left of the handshake's time (1460 when it runs out).
    void ConnectToProxy(const char* proxy, uint16_t proxyPort, Deadline deadline);
    // Reads exactly `size` bytes before `deadline` (10060), the peer's close raising 10054.
    void ReceiveExactly(unsigned char* buffer, size_t size, Deadline deadline);
    // The IPv4 address of a dotted text or of a name (first address); false with the resolver's number.
    static bool ResolveIPv4(const char* host, in_addr& address, int& error);
    void SetBlocking(bool blocking);
    // getpeername or getsockname.
    void NameCall(int (*call)(int, sockaddr*, socklen_t*), sockaddr* address, socklen_t* length);
    void NameCall(int (*call)(int, sockaddr*, socklen_t*), std::string& address, uint16_t& port);

    std::string m_sName;
    bool m_bLogToSend = false;
    int m_nSendTimeout = 0;
    const platform::WorkerSignal* m_pStop = nullptr;
    platform::FileDescriptor m_hSocket;
};

}  // namespace qvEmailFramework
