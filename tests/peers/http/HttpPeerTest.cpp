// The download client against real servers on loopback ports: lighttpd for plain HTTP (whole files, ranges,
// missing files, basic authentication, an empty file) and for HTTPS with a test CA made by the openssl command
// (one certificate for the right name, one for another name), and tinyproxy with basic authentication in front
// of it. Each peer is started on a free port and stopped by its process id.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "TestSupport.h"
#include "peers/PeerProcess.h"
#include "platform/ErrorText.h"
#include "updater/Internet.h"

namespace {

using testsupport::RandomBytes;

using peers::Peer;
using peers::Run;
using testsupport::FreeLoopbackPort;

// The peers, started once for all cases.
class Peers : public ::testing::Environment {
  public:
    // The order matters: every path goes through the folder, lighttpd's config names good.pem and
    // wrong.pem from MakeCertificates, and the served files must exist before the server starts.
    // An ASSERT that fails inside a helper only leaves that helper, so the later steps still run.
    void SetUp() override {
        m_Folder = std::make_unique<peers::PeerFolder>("tarvik-http-peers");
        MakeCertificates();
        MakeContent();
        StartLighttpd();
        StartTinyproxy();
    }
    // Each peer is stopped before the folder it reads and writes is dropped, the proxy first
    // because it sits in front of the web server.
    void TearDown() override {
        m_Proxy.Stop();
        m_Web.Stop();
        m_Folder.reset();
    }

    // Delegates to PeerFolder's operator/, so a name like "www/dwnld/updates/updates.txt" lands
    // under the shared peer folder.
    std::string operator/(const std::string& name) const { return *m_Folder / name; }

    // Filled in by StartLighttpd and StartTinyproxy; zero means no port was found, which the
    // ASSERTs there treat as a failure.
    uint16_t http = 0, https = 0, wrongName = 0, proxy = 0;
    // Made once and compared byte for byte after each download of TarvikMailvane.zip, so its size
    // (300000) drives the range and size-limit arithmetic in the cases.
    std::string big = RandomBytes(300000);
    // Served both openly and under /protected/; the CRLF line ends must survive the download
    // unchanged.
    const std::string list = "[UPDATES]\r\nnum=1\r\n[1]\r\nTitle=Mail service\r\n";

  private:
    // A test CA and two server certificates: "good" for localhost and 127.0.0.1, "wrong" for another name.
    void MakeCertificates() {
        peers::MakeTestCertificates(m_Folder->Path(), {{"good", "localhost", "DNS:localhost,IP:127.0.0.1"},
                                                       {"wrong", "wrong.example", "DNS:wrong.example"}});
    }

    void MakeContent() {
        // Everything under www/ is served from the document root, so this file is fetched as
        // dwnld/updates/updates.txt.
        testsupport::WriteFile(*this / "www/dwnld/updates/updates.txt", list);
        testsupport::WriteFile(*this / "www/dwnld/updates/TarvikMailvane.zip", big);
        testsupport::WriteFile(*this / "www/dwnld/updates/empty.txt", "");
        testsupport::WriteFile(*this / "www/protected/updates.txt", list);
        // One user:password line in the format the plain auth backend reads; the cases use exactly
        // these credentials.
        testsupport::WriteFile(*this / "users", "updater:right-password\n");
    }

    void StartLighttpd() {
        // All three ports are chosen before the config is written, because the config embeds them
        // and Start receives the same list.
        http = FreeLoopbackPort();
        https = FreeLoopbackPort();
        wrongName = FreeLoopbackPort();
        ASSERT_TRUE(http != 0 && https != 0 && wrongName != 0);
        // One server answers on three sockets. The main port speaks plain HTTP with basic auth on
        // /protected/, and the two $SERVER["socket"] blocks turn on TLS with different
        // certificates. The "" mimetype fallback gives the zip application/octet-stream.
        std::string config =
            "server.document-root = \"" + *this / "www" + "\"\n" + "server.bind = \"127.0.0.1\"\n" +
            "server.port = " + std::to_string(http) + "\n" + "server.errorlog = \"" + *this / "lighttpd-error.log" +
            "\"\n" + "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_openssl\")\n" +
            "mimetype.assign = (\".txt\" => \"text/plain\", \"\" => \"application/octet-stream\")\n" +
            "auth.backend = \"plain\"\n" + "auth.backend.plain.userfile = \"" + *this / "users" + "\"\n" +
            "auth.require = (\"/protected/\" => (\"method\" => \"basic\", \"realm\" => \"updates\", "
            "\"require\" => \"valid-user\"))\n" +
            "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(https) + "\" {\n  ssl.engine = \"enable\"\n" +
            "  ssl.pemfile = \"" + *this / "good.pem" + "\"\n}\n" +
            "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(wrongName) + "\" {\n  ssl.engine = \"enable\"\n" +
            "  ssl.pemfile = \"" + *this / "wrong.pem" + "\"\n}\n";
        testsupport::WriteFile(*this / "lighttpd.conf", config);
        // -D keeps lighttpd in the foreground, so the started process is the one later stopped. On
        // failure both logs are appended to the message.
        ASSERT_TRUE(m_Web.Start({"/usr/sbin/lighttpd", "-D", "-f", *this / "lighttpd.conf"}, *this / "lighttpd.log",
                                {http, https, wrongName}))
            << testsupport::ReadFile(*this / "lighttpd.log") << testsupport::ReadFile(*this / "lighttpd-error.log");
    }

    void StartTinyproxy() {
        proxy = FreeLoopbackPort();
        ASSERT_NE(proxy, 0);
        // Listens and allows loopback only, and BasicAuth makes the proxy demand
        // proxyuser/proxy-password on every request.
        testsupport::WriteFile(*this / "tinyproxy.conf", "Port " + std::to_string(proxy) +
                                                             "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                                             "BasicAuth proxyuser proxy-password\nLogLevel Info\n"
                                                             "MaxClients 10\n");
        // -d keeps tinyproxy in the foreground for the same reason as lighttpd's -D.
        ASSERT_TRUE(m_Proxy.Start({"/usr/bin/tinyproxy", "-d", "-c", *this / "tinyproxy.conf"}, *this / "tinyproxy.log",
                                  {proxy}))
            << testsupport::ReadFile(*this / "tinyproxy.log");
    }

    // Held by pointer so TearDown can drop it at a chosen moment, after both peers are stopped.
    std::unique_ptr<peers::PeerFolder> m_Folder;
    Peer m_Web;
    Peer m_Proxy;
};

// Set in main before any case runs; the cases read ports and expected content through it.
Peers* g_Peers = nullptr;

unsigned g_Reports = 0;
unsigned g_LastReceived = 0;
// Progress callback for Download: it counts every report and remembers the last received count,
// ignoring the other arguments. HttpPeer::SetUp resets both counters so each case starts from
// zero.
int CountProgress(unsigned received, unsigned, const char*, const char*, uintptr_t) {
    ++g_Reports;
    g_LastReceived = received;
    return 0;
}

class HttpPeer : public ::testing::Test {
  protected:
    // mkdtemp replaces XXXXXX in place and creates a fresh directory, so cases never see each
    // other's downloads.
    void SetUp() override {
        ASSERT_NE(g_Peers, nullptr);
        g_Reports = 0;
        g_LastReceived = 0;
        char tmpl[] = "/tmp/tarvik-http-case-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_Dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(m_Dir, ec);
    }

    // A client connected the way the updater connects it, directly or through the proxy.
    void Ready(CInternet& client, uint16_t port, bool secure = false) {
        // Open takes the agent name and Connect the host; both must return 1 before any Download.
        // The setters come first because they configure what Open and Connect use.
        client.SetAccessType(CInternet::AccessDirect);
        client.SetPort(port);
        client.SetSecure(secure);
        client.SetTimeouts(10000, 30);
        ASSERT_EQ(client.Open("TarvikMvane"), 1);
        ASSERT_EQ(client.Connect("127.0.0.1"), 1);
    }
    unsigned Get(CInternet& client, const std::string& object, const std::string& local) {
        // Returns 0 on success and 1 on failure, as the cases expect; the last argument is the
        // context value passed to the callback.
        return client.Download(object.c_str(), local.c_str(), CountProgress, 0);
    }
    std::string Local(const std::string& name) const { return m_Dir + "/" + name; }
    // Used to check that a failed download leaves no file behind, not even an empty one.
    static bool Exists(const std::string& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0;
    }

    std::string m_Dir;
};

// Prefixes of GetLastErrorText; the reason text follows "Error:".
const char* kStatusFailure = "Failed to retrieve a HTTP OK or partial content status, Error:";
const char* kSendFailure = "Failed in call to SendRequest, Error:";

bool StartsWith(const std::string& text, const char* prefix) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test:
    // "abc".rfind("ab", 0) is 0.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

// All four downloads share one client and connection, which checks that a finished answer leaves
// it usable for the next.
TEST_F(HttpPeer, WholeFilesEmptyFilesAndMissingOnes) {
    CInternet client;
    Ready(client, g_Peers->http);
    EXPECT_EQ(Get(client, "dwnld/updates/updates.txt", Local("updates.txt")), 0u) << client.GetLastErrorText();
    EXPECT_EQ(client.GetLastStatusCode(), 200);
    EXPECT_EQ(testsupport::ReadFile(Local("updates.txt")), g_Peers->list);

    // The large file over the same connection, in blocks.
    g_Reports = 0;
    // A leading slash on the object name must work as well as none.
    EXPECT_EQ(Get(client, "/dwnld/updates/TarvikMailvane.zip", Local("TarvikMailvane.zip")), 0u);
    EXPECT_EQ(testsupport::ReadFile(Local("TarvikMailvane.zip")), g_Peers->big);
    // At least one report per full block; integer division drops the partial last block.
    EXPECT_GE(g_Reports, g_Peers->big.size() / CInternet::kBlockSize);
    EXPECT_EQ(g_LastReceived, g_Peers->big.size());

    g_Reports = 0;
    // The old content checks that an empty answer truncates an existing file, and that it is
    // reported exactly once.
    testsupport::WriteFile(Local("empty.txt"), "old content");
    EXPECT_EQ(Get(client, "dwnld/updates/empty.txt", Local("empty.txt")), 0u);
    EXPECT_TRUE(Exists(Local("empty.txt")));
    EXPECT_EQ(testsupport::ReadFile(Local("empty.txt")), "");
    EXPECT_EQ(g_Reports, 1u);

    // A 404 fails with the status prefix and must not create the local file.
    EXPECT_EQ(Get(client, "dwnld/updates/missing.txt", Local("missing.txt")), 1u);
    EXPECT_EQ(client.GetLastStatusCode(), 404);
    EXPECT_TRUE(StartsWith(client.GetLastErrorText(), kStatusFailure)) << client.GetLastErrorText();
    EXPECT_FALSE(Exists(Local("missing.txt")));
}

TEST_F(HttpPeer, ARangeRequestResumesTheFile) {
    CInternet client;
    Ready(client, g_Peers->http);
    std::string local = Local("TarvikMailvane.zip");
    // The local file holds exactly the first 100000 bytes, matching the resume offset.
    testsupport::WriteFile(local, g_Peers->big.substr(0, 100000));
    client.SetResumeOffset(100000);
    EXPECT_EQ(Get(client, "dwnld/updates/TarvikMailvane.zip", local), 0u) << client.GetLastErrorText();
    EXPECT_EQ(client.GetLastStatusCode(), 206);
    // Received counts only the 200000-byte tail (300000 - 100000), not the whole file.
    EXPECT_EQ(g_LastReceived, g_Peers->big.size() - 100000);
    EXPECT_EQ(testsupport::ReadFile(local), g_Peers->big);
}

// With 300000 bytes, a limit of 300000 passes and 299999 fails. When resuming from 100000, the
// 200000-byte tail alone would fit 299999, yet it must fail, because the part already on disk
// counts toward the limit.
TEST_F(HttpPeer, AFileLargerThanAllowedFailsAndIsNotKept) {
    CInternet client;
    Ready(client, g_Peers->http);
    const std::string local = Local("TarvikMailvane.zip");
    struct Case {
        uint64_t limit;
        uint64_t resumeFrom;
        bool fits;
    } cases[] = {
        {g_Peers->big.size(), 0, true},
        {g_Peers->big.size() - 1, 0, false},
        // A resumed part counts: the whole file must fit.
        {g_Peers->big.size(), 100000, true},
        {g_Peers->big.size() - 1, 100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " from " + std::to_string(c.resumeFrom));
        // Each case rewrites the part, since a failed case deletes the file; with resumeFrom 0 it
        // writes an empty file.
        testsupport::WriteFile(local, g_Peers->big.substr(0, c.resumeFrom));
        client.SetResumeOffset(c.resumeFrom);
        client.SetMaxFileSize(c.limit);
        EXPECT_EQ(Get(client, "dwnld/updates/TarvikMailvane.zip", local), c.fits ? 0u : 1u);
        if (c.fits) {
            EXPECT_EQ(testsupport::ReadFile(local), g_Peers->big);
        } else {
            // The oversize failure removes even the part that existed before the call.
            EXPECT_FALSE(Exists(local));
            EXPECT_EQ(client.GetLastErrorText(), "The answer is longer than the " + std::to_string(c.limit) +
                                                     " bytes allowed, Error:The file size exceeds the limit allowed "
                                                     "and cannot be saved.\n");
        }
    }
}

TEST_F(HttpPeer, BasicAuthenticationOfTheServer) {
    std::string local = Local("updates.txt");
    {
        CInternet client;
        Ready(client, g_Peers->http);
        EXPECT_EQ(Get(client, "protected/updates.txt", local), 1u);
        EXPECT_EQ(client.GetLastStatusCode(), 401);
        EXPECT_TRUE(StartsWith(client.GetLastErrorText(), kStatusFailure)) << client.GetLastErrorText();
        EXPECT_FALSE(Exists(local));
    }
    {
        CInternet client;
        // Credentials are set before Ready, so they are in place when Open and Connect run.
        client.SetHttpCredentials("updater", "wrong-password");
        Ready(client, g_Peers->http);
        EXPECT_EQ(Get(client, "protected/updates.txt", local), 1u);
        EXPECT_EQ(client.GetLastStatusCode(), 401);
        EXPECT_FALSE(Exists(local));
    }
    CInternet client;
    client.SetHttpCredentials("updater", "right-password");
    Ready(client, g_Peers->http);
    EXPECT_EQ(Get(client, "protected/updates.txt", local), 0u) << client.GetLastErrorText();
    EXPECT_EQ(testsupport::ReadFile(local), g_Peers->list);
}

TEST_F(HttpPeer, HttpsVerifiesTheCertificateAndTheName) {
    std::string local = Local("updates.txt");
    {
        CInternet client;
        client.SetCAFile(*g_Peers / "ca.pem");
        Ready(client, g_Peers->https, true);
        EXPECT_EQ(Get(client, "dwnld/updates/updates.txt", local), 0u) << client.GetLastErrorText();
        EXPECT_EQ(testsupport::ReadFile(local), g_Peers->list);
        std::remove(local.c_str());
    }
    {
        // The service code for HTTPS selects it as the secure flag does.
        CInternet client;
        client.SetCAFile(*g_Peers / "ca.pem");
        // Ready passes secure=false after this, so TLS must come from the service type alone.
        client.SetServiceType(CInternet::kServiceHttps);
        Ready(client, g_Peers->https);
        EXPECT_EQ(Get(client, "dwnld/updates/updates.txt", local), 0u) << client.GetLastErrorText();
        std::remove(local.c_str());
    }
    struct Case {
        const char* label;
        uint16_t port;
        bool withTestCA;
    } refused[] = {
        {"certificate for another name", g_Peers->wrongName, true},
        {"certificate of a CA the client does not trust", g_Peers->https, false},
    };
    // A fresh client per case. Without SetCAFile the test CA is not given to the client, so the
    // handshake fails and the error comes from sending the request, not from a status.
    for (const Case& c : refused) {
        CInternet client;
        if (c.withTestCA)
            client.SetCAFile(*g_Peers / "ca.pem");
        Ready(client, c.port, true);
        EXPECT_EQ(Get(client, "dwnld/updates/updates.txt", local), 1u) << c.label;
        EXPECT_TRUE(StartsWith(client.GetLastErrorText(), kSendFailure))
            << c.label << ": " << client.GetLastErrorText();
        EXPECT_FALSE(Exists(local)) << c.label;
        // The reason is named after "Error:".
        EXPECT_GT(client.GetLastErrorText().size(), std::strlen(kSendFailure) + 1) << c.label;
    }
    // Plain HTTP spoken to the TLS port is no answer either.
    CInternet client;
    // The TLS port cannot answer plain HTTP with a usable status, so the download fails.
    Ready(client, g_Peers->https, false);
    EXPECT_EQ(Get(client, "dwnld/updates/updates.txt", local), 1u);
    // A leftover empty file is tolerated here; any content is not.
    EXPECT_FALSE(Exists(local) && !testsupport::ReadFile(local).empty());
}

TEST_F(HttpPeer, TheProxyAsksForItsLoginAndPassesTheRequestOn) {
    std::string local = Local("updates.txt");
    std::string proxyServer = "127.0.0.1:" + std::to_string(g_Peers->proxy);
    struct Case {
        const char* label;
        const char* user;
        const char* password;
        unsigned result;
    } cases[] = {
        {"no proxy login", "", "", 1},
        {"wrong proxy password", "proxyuser", "nope", 1},
        {"good proxy login", "proxyuser", "proxy-password", 0},
    };
    for (const Case& c : cases) {
        std::remove(local.c_str());
        CInternet client;
        // Proxy access replaces Ready. The port is still the target server's, and the proxy is
        // named as host:port.
        client.SetAccessType(CInternet::AccessProxy);
        client.SetProxyServer(proxyServer);
        client.SetProxyCredentials(c.user, c.password);
        client.SetPort(g_Peers->http);
        ASSERT_EQ(client.Open("TarvikMvane"), 1);
        ASSERT_EQ(client.Connect("127.0.0.1"), 1);
        EXPECT_EQ(Get(client, "dwnld/updates/updates.txt", local), c.result) << c.label;
        if (c.result == 0) {
            EXPECT_EQ(testsupport::ReadFile(local), g_Peers->list);
        } else {
            // tinyproxy answers a refused login with 401 rather than 407; either is a refusal.
            long status = client.GetLastStatusCode();
            // 401 is accepted only when a user was actually sent, so the "no proxy login" case
            // must get 407.
            EXPECT_TRUE(status == 407 || (status == 401 && *c.user)) << c.label << ": " << status;
            // Both kinds of refusal must yield the same full text, whatever the status was.
            EXPECT_EQ(client.GetLastErrorText(), std::string(kStatusFailure) + platform::ErrorText(5) + "\n");
            EXPECT_TRUE(StartsWith(client.GetLastErrorText(), kStatusFailure)) << client.GetLastErrorText();
            EXPECT_FALSE(Exists(local)) << c.label;
        }
    }
    // HTTPS through the proxy: a tunnel, with the server's certificate still checked at the end of it.
    CInternet client;
    client.SetAccessType(CInternet::AccessProxy);
    client.SetProxyServer(proxyServer);
    client.SetProxyCredentials("proxyuser", "proxy-password");
    // The CA file is still needed, because the certificate is checked at the far end of the
    // tunnel.
    client.SetCAFile(*g_Peers / "ca.pem");
    client.SetSecure(true);
    client.SetPort(g_Peers->https);
    ASSERT_EQ(client.Open("TarvikMvane"), 1);
    ASSERT_EQ(client.Connect("127.0.0.1"), 1);
    // Removed so the comparison below proves this download wrote the file, not an earlier case.
    std::remove(local.c_str());
    EXPECT_EQ(Get(client, "dwnld/updates/updates.txt", local), 0u) << client.GetLastErrorText();
    EXPECT_EQ(testsupport::ReadFile(local), g_Peers->list);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Created after InitGoogleTest, and kept as a raw pointer for the cases to read the ports.
    g_Peers = new Peers;
    ::testing::AddGlobalTestEnvironment(g_Peers);  // owned by gtest from here on
    return RUN_ALL_TESTS();
}
