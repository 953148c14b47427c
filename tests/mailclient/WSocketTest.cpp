/*
 * Drives CWSocket against scripted peers on loopback to check the exact bytes of SOCKS4, SOCKS5
 * and HTTP CONNECT proxy handshakes, the codes raised when a proxy refuses, breaks off, stalls or
 * drips its reply, and that a failed handshake leaves the socket closed. ScriptedPeer serves a
 * connection with the given script, and tests call Join before comparing what the script captured.
 * RaisedCode turns a CWSocketException into its code, ReadTunnel checks that bytes sent right
 * after a proxy's reply still reach the caller, and UnansweredPort fills a listener's queue so
 * later connections get no answer.
 */
#include "mailclient/WSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MailClientTestSupport.h"
#include "mailclient/SMTPException.h"

namespace {

using namespace qvEmailFramework;
using mailtest::PeerConnection;
using mailtest::ScriptedPeer;

// Builds a byte string from small integers, so zero bytes and values above 127 can be written
// inline.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// The code a call raises, or 0 when it raises nothing.
template <typename Call>
int RaisedCode(Call call) {
    // Only CWSocketException is caught; any other exception leaves the call and fails the test.
    try {
        call();
    } catch (const CWSocketException& e) {
        return e.m_nError;
    }
    return 0;
}

// What the tunnel delivers after the handshake: the peer's first bytes after its reply must still be there.
std::string ReadTunnel(CWSocket& socket) {
    std::string out;
    char buffer[64];
    // Reads until a CRLF has arrived, the peer closes, or 5000 passes with nothing readable,
    // returning whatever came so that a lost or extra byte shows in the comparison.
    while (socket.IsReadable(5000)) {
        int got = socket.Receive(buffer, sizeof(buffer));
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
        if (out.find("\r\n") != std::string::npos)
            break;
    }
    return out;
}

// A loopback port whose listener never accepts and whose queue is full, so that the next connection's handshake
// is left unanswered.
class UnansweredPort {
  public:
    // The listener gets a system-chosen port and a backlog argument of 0 and never accepts;
    // fillers connect until one raises, at most 8 times, and all stay open in m_Fillers so the
    // queue stays full for later connections.
    UnansweredPort() {
        m_Listener.Create();
        m_Listener.Bind(0, "127.0.0.1");
        m_Listener.Listen(0);
        std::string address;
        m_Listener.GetSockName(address, m_Port);
        for (int i = 0; i < 8 && m_LastCode == 0; ++i) {
            auto socket = std::make_unique<CWSocket>();
            socket->Create();
            m_LastCode = RaisedCode([&] { socket->ConnectWithTimeout("127.0.0.1", m_Port, 300, true); });
            m_Fillers.push_back(std::move(socket));
        }
    }
    uint16_t Port() const { return m_Port; }
    // What the filler that found the queue full raised (1460), 0 when none did.
    int LastCode() const { return m_LastCode; }

  private:
    CWSocket m_Listener;
    uint16_t m_Port = 0;
    int m_LastCode = 0;
    std::vector<std::unique_ptr<CWSocket>> m_Fillers;
};

class WSocketTest : public ::testing::Test {
  protected:
    mailtest::FrameworkScope m_Scope;
    CWSocket m_Socket;
};

TEST_F(WSocketTest, Socks4SendsTheNineByteRequestAndLeavesTheTunnelUntouched) {
    std::string request;
    ScriptedPeer proxy([&](PeerConnection& c) {
        // The request is read whole before replying, and the reply is followed at once by tunnel
        // bytes that the handshake must leave unread.
        c.ReadExactly(9, request);
        c.Send(Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}) + "220 hello\r\n");
        c.ClientClosed();
    });
    m_Socket.Create();
    m_Socket.ConnectViaSocks4("10.1.2.3", 25, "127.0.0.1", proxy.Port(), 5000);
    EXPECT_EQ(ReadTunnel(m_Socket), "220 hello\r\n");
    m_Socket.Close();
    proxy.Join();
    EXPECT_EQ(request, Bytes({4, 1, 0, 0x19, 0x0A, 1, 2, 3, 0}));
}

TEST_F(WSocketTest, Socks4RefusalRaises58AndClosesTheSocket) {
    ScriptedPeer proxy([&](PeerConnection& c) {
        std::string request;
        c.ReadExactly(9, request);
        c.Send(Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}));
        c.ClientClosed();
    });
    m_Socket.Create();
    // A status of 0x5B instead of 0x5A refuses the request, which raises 58 and closes the socket.
    EXPECT_EQ(RaisedCode([&] { m_Socket.ConnectViaSocks4("10.1.2.3", 25, "127.0.0.1", proxy.Port(), 5000); }), 58);
    EXPECT_FALSE(m_Socket.IsCreated());
}

TEST_F(WSocketTest, Socks5GreetingsAndNoAcceptableMethod) {
    for (bool withUser : {false, true}) {
        std::string greeting;
        ScriptedPeer proxy([&](PeerConnection& c) {
            // The greeting is version 5, the number of methods, then the methods: 0 alone without
            // a user, 0 and 2 with one, so 3 or 4 bytes; the method 0xFF in the reply accepts none
            // of them.
            c.ReadExactly(withUser ? 4 : 3, greeting);
            c.Send(Bytes({5, 0xFF}));
            c.ClientClosed();
        });
        m_Socket.Create();
        EXPECT_EQ(RaisedCode([&] {
                      m_Socket.ConnectViaSocks5("mail.test", 25, "127.0.0.1", proxy.Port(), withUser ? "u" : nullptr,
                                                "p", 5000);
                  }),
                  10061);
        proxy.Join();
        EXPECT_EQ(greeting, withUser ? Bytes({5, 2, 0, 2}) : Bytes({5, 1, 0}));
    }
}

TEST_F(WSocketTest, Socks5SubNegotiationAndItsRefusal) {
    std::string subNegotiation;
    ScriptedPeer proxy([&](PeerConnection& c) {
        std::string greeting;
        c.ReadExactly(4, greeting);
        c.Send(Bytes({5, 2}));
        // After the proxy picks method 2 the client sends version 1, then the user and the
        // password each prefixed by its length: 1 + 1 + 4 + 1 + 6 = 13 bytes, read here as 3 + 4 +
        // 6.
        c.ReadExactly(3 + 4 + 6, subNegotiation);
        // A status of 1 instead of 0 refuses the credentials, raised as 5.
        c.Send(Bytes({1, 1}));
        c.ClientClosed();
    });
    m_Socket.Create();
    EXPECT_EQ(RaisedCode([&] {
                  m_Socket.ConnectViaSocks5("mail.test", 25, "127.0.0.1", proxy.Port(), "user", "secret", 5000);
              }),
              5);
    proxy.Join();
    EXPECT_EQ(subNegotiation, Bytes({1, 4}) + "user" + Bytes({6}) + "secret");
}

TEST_F(WSocketTest, Socks5LongUserIsRefusedBeforeTheSubNegotiation) {
    std::string afterGreeting = "unset";
    ScriptedPeer proxy([&](PeerConnection& c) {
        std::string greeting;
        c.ReadExactly(4, greeting);
        c.Send(Bytes({5, 2}));
        afterGreeting.clear();
        c.ReadExactly(1, afterGreeting);  // nothing comes: the client closes
    });
    m_Socket.Create();
    // 256 characters do not fit the one-byte length, so the client raises 87 and closes without
    // sending the sub-negotiation, and the proxy's one-byte read gets nothing.
    std::string user(256, 'u');
    EXPECT_EQ(RaisedCode([&] {
                  m_Socket.ConnectViaSocks5("mail.test", 25, "127.0.0.1", proxy.Port(), user.c_str(), "p", 5000);
              }),
              87);
    proxy.Join();
    EXPECT_EQ(afterGreeting, "");
}

// The connect request for a host name and the replies of every address type, each followed by the tunnel's bytes.
TEST_F(WSocketTest, Socks5RepliesAreReadExactlyForEveryAddressType) {
    // A reply's length depends on its address type: 4 + 1 + 11 + 2 = 18 for a domain, 4 + 16 + 2 =
    // 22 for IPv6, 4 + 4 + 2 = 10 for IPv4; reading exactly that many leaves "220 tunnel" for
    // ReadTunnel.
    const std::string domainReply = Bytes({5, 0, 0, 3, 11}) + "relay.proxy" + Bytes({0, 25});
    const std::string ipv6Reply = Bytes({5, 0, 0, 4}) + std::string(16, '\1') + Bytes({0, 25});
    const std::string ipv4Reply = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 25});
    for (const std::string& reply : {domainReply, ipv6Reply, ipv4Reply}) {
        std::string request;
        ScriptedPeer proxy([&](PeerConnection& c) {
            std::string greeting;
            c.ReadExactly(3, greeting);
            c.Send(Bytes({5, 0}));
            // The connect request for an 11-character host name is 5, 1, 0, type 3, length 11, the
            // name and port 25 in two bytes: 18 bytes in all.
            c.ReadExactly(18, request);
            c.Send(reply + "220 tunnel\r\n");
            c.ClientClosed();
        });
        m_Socket.Create();
        m_Socket.ConnectViaSocks5("mail.test.x", 25, "127.0.0.1", proxy.Port(), nullptr, nullptr, 5000);
        EXPECT_EQ(ReadTunnel(m_Socket), "220 tunnel\r\n");
        m_Socket.Close();
        proxy.Join();
        EXPECT_EQ(request, Bytes({5, 1, 0, 3, 11}) + "mail.test.x" + Bytes({0, 25}));
    }
}

TEST_F(WSocketTest, Socks5ConnectFailuresAndBrokenReplies) {
    struct Case {
        std::string reply;
        bool close;
        int code;
    };
    const Case cases[] = {
        {Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), false, 58},  // connection refused by the target
        {Bytes({5, 0, 0, 9, 0}), false, 87},                 // an unknown address type
        {Bytes({5, 0, 0, 1, 127}), true, 10054},             // the proxy closes in the middle
        {Bytes({5, 0, 0}), false, 10060},                    // the proxy goes quiet
    };
    for (const Case& test : cases) {
        ScriptedPeer proxy([&](PeerConnection& c) {
            std::string bytes;
            c.ReadExactly(3, bytes);
            c.Send(Bytes({5, 0}));
            c.ReadExactly(10, bytes);
            c.Send(test.reply);
            // Only the close case skips ClientClosed, so that script ends right after its partial
            // reply.
            if (!test.close)
                c.ClientClosed();
        });
        m_Socket.Create();
        EXPECT_EQ(RaisedCode([&] {
                      m_Socket.ConnectViaSocks5("10.0.0.1", 25, "127.0.0.1", proxy.Port(), nullptr, nullptr, 300);
                  }),
                  test.code)
            << test.code;
        // Every case, whatever the code, must leave the socket closed.
        EXPECT_FALSE(m_Socket.IsCreated());
    }
}

TEST_F(WSocketTest, HttpProxyTunnelWithCredentialsAndUserAgent) {
    std::string request;
    ScriptedPeer proxy([&](PeerConnection& c) {
        // The request ends at the first blank line; the reply's header and the tunnel's first
        // bytes come in a single send.
        c.ReadUntil("\r\n\r\n", request);
        c.Send("HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n220 tunnel\r\n");
        c.ClientClosed();
    });
    m_Socket.Create();
    std::string response;
    m_Socket.ConnectViaHTTPProxy("mail.test", 25, "127.0.0.1", proxy.Port(), response, "u", "p", 5000, "Agent/1");
    // response holds the proxy's reply up to and including its blank line, and nothing after it.
    EXPECT_EQ(response, "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n");
    EXPECT_EQ(ReadTunnel(m_Socket), "220 tunnel\r\n");
    m_Socket.Close();
    proxy.Join();
    // An HTTP/1.0 CONNECT to host:port, Basic credentials built from user u and password p, and
    // the given User-Agent, each on its own line.
    EXPECT_EQ(request,
              "CONNECT mail.test:25 HTTP/1.0\r\nProxy-authorization: Basic dTpw\r\nUser-Agent: Agent/1\r\n\r\n");
}

TEST_F(WSocketTest, HttpProxyRefusalsKeepTheReplyText) {
    // A 407, a four-digit status and a line without the HTTP/ prefix are all refused with 1225,
    // and the reply text is still handed back in response.
    const std::string replies[] = {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", "HTTP/1.0 2000 Odd\r\n\r\n",
                                   "200 OK\r\n\r\n"};
    for (const std::string& reply : replies) {
        ScriptedPeer proxy([&](PeerConnection& c) {
            std::string request;
            c.ReadUntil("\r\n\r\n", request);
            c.Send(reply);
            c.ClientClosed();
        });
        m_Socket.Create();
        std::string response;
        EXPECT_EQ(RaisedCode([&] {
                      m_Socket.ConnectViaHTTPProxy("mail.test", 25, "127.0.0.1", proxy.Port(), response, nullptr,
                                                   nullptr, 5000, nullptr);
                  }),
                  1225);
        EXPECT_EQ(response, reply);
        EXPECT_FALSE(m_Socket.IsCreated());
    }
}

TEST_F(WSocketTest, HttpProxyReplyIsCappedAndLineBreaksInTheTargetAreRefused) {
    ScriptedPeer proxy([&](PeerConnection& c) {
        std::string request;
        c.ReadUntil("\r\n\r\n", request);
        // The reply never ends its header with a blank line and runs on for 70000 bytes, so the
        // client must stop reading and raise 58.
        c.Send("HTTP/1.0 200 OK\r\n" + std::string(70000, 'x'));
        c.ClientClosed();
    });
    m_Socket.Create();
    std::string response;
    EXPECT_EQ(RaisedCode([&] {
                  m_Socket.ConnectViaHTTPProxy("mail.test", 25, "127.0.0.1", proxy.Port(), response, nullptr, nullptr,
                                               5000, nullptr);
              }),
              58);
    m_Socket.Create();
    EXPECT_EQ(RaisedCode([&] {
                  // A host holding CRLF could add lines to the CONNECT request, so it is refused
                  // with 87 instead of being written out.
                  m_Socket.ConnectViaHTTPProxy("mail.test:25 HTTP/1.0\r\nX-Evil: 1\r\n", 25, "127.0.0.1", 1, response,
                                               nullptr, nullptr, 5000, nullptr);
              }),
              87);
}

TEST_F(WSocketTest, ConnectWithTimeoutToAFullAcceptQueueTimesOut) {
    UnansweredPort port;
    EXPECT_EQ(port.LastCode(), 1460);
}

// Every kind of proxy handshake gives up on a proxy that never accepts within the handshake's time.
TEST_F(WSocketTest, AProxyThatNeverAcceptsTimesOut) {
    UnansweredPort proxy;
    // The queue must be full first, or the handshakes below would not be left unanswered.
    ASSERT_EQ(proxy.LastCode(), 1460);
    std::string response;
    const std::function<void()> handshakes[] = {
        [&] { m_Socket.ConnectViaSocks4("10.1.2.3", 25, "127.0.0.1", proxy.Port(), 300); },
        [&] { m_Socket.ConnectViaSocks5("10.1.2.3", 25, "127.0.0.1", proxy.Port(), "u", "p", 300); },
        [&] {
            m_Socket.ConnectViaHTTPProxy("mail.test", 25, "127.0.0.1", proxy.Port(), response, nullptr, nullptr, 300,
                                         nullptr);
        },
    };
    for (const auto& handshake : handshakes) {
        m_Socket.Create();
        // Each handshake is given 300 and must raise 1460 and close the socket.
        EXPECT_EQ(RaisedCode(handshake), 1460);
        EXPECT_FALSE(m_Socket.IsCreated());
    }
}

// One deadline covers the whole handshake: a proxy that sends its reply a byte at a time, each well within the
// time, is given up once the handshake's time is over.
TEST_F(WSocketTest, AProxyThatDripsItsReplyIsGivenUpInTime) {
    struct Case {
        std::function<void(PeerConnection&)> request;  // reads the client's request (answering a greeting)
        std::string reply;                             // dripped: a valid, granting reply
        std::function<void(uint16_t)> handshake;
    };
    std::string response;
    const Case cases[] = {
        {[](PeerConnection& c) {
             std::string request;
             c.ReadExactly(9, request);
         },
         Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}),
         [&](uint16_t port) { m_Socket.ConnectViaSocks4("10.1.2.3", 25, "127.0.0.1", port, 400); }},
        {[](PeerConnection& c) {
             std::string bytes;
             c.ReadExactly(3, bytes);
             c.Send(Bytes({5, 0}));
             c.ReadExactly(10, bytes);
         },
         Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 25}),
         [&](uint16_t port) { m_Socket.ConnectViaSocks5("10.1.2.3", 25, "127.0.0.1", port, nullptr, nullptr, 400); }},
        {[](PeerConnection& c) {
             std::string request;
             c.ReadUntil("\r\n\r\n", request);
         },
         "HTTP/1.0 200 Connection established\r\n\r\n",
         [&](uint16_t port) {
             m_Socket.ConnectViaHTTPProxy("mail.test", 25, "127.0.0.1", port, response, nullptr, nullptr, 400, nullptr);
         }},
    };
    for (const Case& test : cases) {
        bool clientLeftFirst = false;
        ScriptedPeer proxy([&](PeerConnection& c) {
            test.request(c);
            // Drip sends the granting reply a byte at a time, 100 apart; its result records
            // whether the client closed before the reply was complete.
            clientLeftFirst = c.Drip(test.reply, 100);
        });
        m_Socket.Create();
        // Dripped at 100 per byte, even the 8-byte SOCKS4 reply needs more than the 400 the whole
        // handshake is given, so each case raises 10060 and closes the socket.
        EXPECT_EQ(RaisedCode([&] { test.handshake(proxy.Port()); }), 10060);
        EXPECT_FALSE(m_Socket.IsCreated());
        proxy.Join();
        // The peer must see the client leave before the reply ends, showing the deadline, not the
        // reply, ended the handshake.
        EXPECT_TRUE(clientLeftFirst);
    }
}

TEST_F(WSocketTest, ConnectWithTimeoutReturnsToBlockingAndReportsRefusal) {
    ScriptedPeer peer([](PeerConnection& c) { c.ClientClosed(); });
    m_Socket.Create();
    m_Socket.ConnectWithTimeout("127.0.0.1", peer.Port(), 5000, true);
    // The O_NONBLOCK flag used for the timed connect must be cleared again once the connect
    // succeeds.
    EXPECT_EQ(::fcntl(m_Socket.GetHandle(), F_GETFL) & O_NONBLOCK, 0);
    m_Socket.Close();

    // A free port is found by binding a probe to port 0 and closing it; connecting there is
    // refused, raising 10061, the value kWsaEconnrefused carries.
    CWSocket probe;
    probe.Create();
    probe.Bind(0, "127.0.0.1");
    std::string address;
    uint16_t unused = 0;
    probe.GetSockName(address, unused);
    probe.Close();
    m_Socket.Create();
    EXPECT_EQ(RaisedCode([&] { m_Socket.ConnectWithTimeout("127.0.0.1", unused, 5000, true); }), 10061);
}

TEST_F(WSocketTest, BindToAnyAddressOrAnUnresolvableName) {
    m_Socket.Create();
    m_Socket.Bind(0, nullptr);
    std::string address;
    uint16_t port = 0;
    m_Socket.GetSockName(address, port);
    EXPECT_EQ(address, "0.0.0.0");
    EXPECT_NE(port, 0);
    CWSocket other;
    other.Create();
    EXPECT_EQ(RaisedCode([&] { other.Bind(0, "no-such-host.invalid"); }), 10022);
}

TEST_F(WSocketTest, ResolverFailuresKeepTheirWinsockNumbers) {
    m_Socket.Create();
    int code = RaisedCode([&] { m_Socket.Connect("no-such-host.invalid", 25); });
    // Either of two codes is accepted, since the resolver may give either for this name; the
    // failure must also log at least one line with the text below.
    EXPECT_TRUE(code == 11001 || code == 11002) << code;
    EXPECT_GE(m_Scope.Log().Count("SocketOutboundThread create linsten socket error"), 1);
}

}  // namespace
