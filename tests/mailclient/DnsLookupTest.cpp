#include "mailclient/DnsLookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "MailClientTestSupport.h"
#include "mailclient/SMTPConnection.h"
#include "platform/Dns.h"
#include "platform/ErrorText.h"

namespace {

using namespace qvEmailFramework;
using Clock = std::chrono::steady_clock;

// A DNS server on one loopback port that answers every UDP query with an empty, truncated answer, so that the
// client asks again over TCP, and accepts TCP connections without ever answering on them. It notes whether a
// client closed such a connection while it was still held; it holds them for 20 seconds at most and then closes
// everything, so that a client that waits without end is set free.
class SilentOverTcpDnsServer {
  public:
    SilentOverTcpDnsServer() {
        for (int attempt = 0; attempt < 20 && m_Port == 0; ++attempt) {
            m_Udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (::bind(m_Udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                ::getsockname(m_Udp, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                ::listen(m_Listener, 8) == 0) {
                m_Port = ntohs(address.sin_port);
            } else {
                ::close(m_Udp);
                ::close(m_Listener);
            }
        }
        m_Thread = std::thread([this] { Run(); });
    }
    ~SilentOverTcpDnsServer() {
        m_Stop = true;
        m_Thread.join();
    }
    uint16_t Port() const { return m_Port; }
    int TcpConnections() const { return m_TcpConnections; }
    bool ClientClosedTcp() const { return m_ClientClosedTcp; }

  private:
    void Run() {
        std::vector<int> held;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
        while (!m_Stop && Clock::now() < end) {
            std::vector<pollfd> entries = {{m_Udp, POLLIN, 0}, {m_Listener, POLLIN, 0}};
            for (int fd : held)
                entries.push_back({fd, POLLIN, 0});
            if (::poll(entries.data(), entries.size(), 50) <= 0)
                continue;
            if (entries[0].revents & POLLIN) {
                unsigned char query[512];
                sockaddr_in from{};
                socklen_t length = sizeof(from);
                ssize_t got = ::recvfrom(m_Udp, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got >= 12) {
                    query[2] |= 0x82;  // a response, truncated
                    query[3] |= 0x80;  // from a recursive server; no records
                    ::sendto(m_Udp, query, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
            if (entries[1].revents & POLLIN) {
                int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    held.push_back(fd);
                    ++m_TcpConnections;
                }
            }
            for (size_t i = 2; i < entries.size(); ++i) {
                if (entries[i].revents == 0)
                    continue;
                char buffer[512];
                if (::recv(entries[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0)
                    continue;  // the query: never answered
                m_ClientClosedTcp = true;
                ::close(entries[i].fd);
                std::erase(held, entries[i].fd);
            }
        }
        for (int fd : held)
            ::close(fd);
        ::close(m_Listener);
        ::close(m_Udp);
    }

    int m_Udp = -1;
    int m_Listener = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_TcpConnections{0};
    std::atomic<bool> m_ClientClosedTcp{false};
    std::thread m_Thread;
};

// A truncated answer sends the lookup to TCP; a server that accepts there and never answers cannot hold it past
// its time-out.
TEST(DnsLookup, AServerThatNeverAnswersOverTcpCannotHoldTheLookup) {
    mailtest::FrameworkScope scope;
    SilentOverTcpDnsServer server;
    ASSERT_NE(server.Port(), 0);
    CSMTPConnection session;
    session.m_DnsBinding.Load();
    session.m_DnsBinding.m_Server = {"127.0.0.1", server.Port()};
    session.m_nTimeout = 1000;
    std::vector<std::string> hosts;
    std::vector<uint16_t> preferences;
    EXPECT_FALSE(session.MXLookup("mx.test", hosts, preferences));
    EXPECT_EQ(platform::GetLastError(), platform::dnsstatus::kServerFailure);
    EXPECT_EQ(server.TcpConnections(), 1);
    // The client left the connection while the server still held it.
    for (int i = 0; i < 100 && !server.ClientClosedTcp(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.ClientClosedTcp());
}

}  // namespace
