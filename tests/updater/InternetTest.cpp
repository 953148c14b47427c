// The download client against a scripted loopback server: request lines and headers, the results 0, 1 and 2,
// the progress reports, resuming by range, the stop flag and the failure texts.
#include "updater/Internet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "FakeHttpServer.h"
#include "TestSupport.h"
#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"

using testsupport::FakeHttpServer;
using testsupport::HttpAnswer;

namespace {

// Holds copies of one progress call's arguments, strings included, so a test can inspect them
// after Download returns.
struct Report {
    unsigned received, total;
    std::string server, object;
    uintptr_t user;
};

// The progress reports of the running test; the progress function is a plain function, as the service's is.
std::vector<Report> g_Reports;
int g_StopAfter = 0;                                // stop on this call (1-based); 0 never
platform::WorkerSignal* g_SignalToRaise = nullptr;  // raised on the first call: paused or stopped
bool g_RaisePause = false;

// Records each call and, while g_SignalToRaise is set, pauses or stops that signal on every call.
// The return value asks Download to stop once the number of reports reaches g_StopAfter, so
// g_StopAfter 1 stops the download at its first report.
int RecordProgress(unsigned received, unsigned total, const char* server, const char* object, uintptr_t user) {
    g_Reports.push_back({received, total, server, object, user});
    if (g_SignalToRaise && g_RaisePause)
        g_SignalToRaise->Pause();
    else if (g_SignalToRaise)
        g_SignalToRaise->Stop();
    return g_StopAfter != 0 && static_cast<int>(g_Reports.size()) >= g_StopAfter;
}

// The bytes cycle through the 23 letters a to w, so a block written at a wrong offset shows up as
// different content unless the shift is a multiple of 23.
std::string Body(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + i % 23);
    return body;
}

class InternetTest : public ::testing::Test {
  protected:
    // Clears the reports, the stop count and the signal for each test, and sends debug output into
    // m_Debug under m_Mutex, which Debug also takes. TearDown removes the hook so it never refers
    // to a finished fixture.
    void SetUp() override {
        g_Reports.clear();
        g_StopAfter = 0;
        g_SignalToRaise = nullptr;
        platform::SetDebugOutputHook([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Debug += std::string(text);
        });
    }
    void TearDown() override { platform::SetDebugOutputHook(nullptr); }

    // A client opened (directly, whatever the environment's proxy) and connected to the server.
    void Ready(CInternet& client, const FakeHttpServer& server) {
        client.SetAccessType(CInternet::AccessDirect);
        client.SetPort(server.Port());
        // An ASSERT_ failure in this helper ends only Ready; the calling test goes on.
        ASSERT_EQ(client.Open("TarvikMvane"), 1);
        ASSERT_EQ(client.Connect("127.0.0.1"), 1);
    }
    // The user value comes back unchanged in every report; it is 7 unless a test gives another.
    unsigned Get(CInternet& client, const std::string& object, const std::string& local, uintptr_t user = 7) {
        return client.Download(object.c_str(), local.c_str(), RecordProgress, user);
    }
    std::string Debug() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Debug;
    }
    static bool Exists(const std::string& path) {
        // lstat is used so that a symbolic link counts as existing without its target being looked
        // at.
        struct stat info;
        return ::lstat(path.c_str(), &info) == 0;
    }

    testsupport::TempRoot m_Root;
    std::mutex m_Mutex;
    std::string m_Debug;
};

const std::string kStatusFailure = "Failed to retrieve a HTTP OK or partial content status, Error:";

}  // namespace

TEST_F(InternetTest, NothingIsSentWithoutAnOpenConnectedClientAndBothPaths) {
    FakeHttpServer server([](const std::string&) { return HttpAnswer("200 OK", "x"); });
    std::string local = m_Root / "file";
    CInternet client;
    // A client that was never opened fails with 1 before sending anything.
    EXPECT_EQ(Get(client, "a", local), 1u);
    client.SetAccessType(CInternet::AccessDirect);
    client.SetPort(server.Port());
    ASSERT_EQ(client.Open("agent"), 1);
    EXPECT_EQ(Get(client, "a", local), 1u);  // not connected
    ASSERT_EQ(client.Connect("127.0.0.1"), 1);
    // On an open, connected client, an empty object, an empty local path, or a null object with a
    // null progress function each fail with 1.
    EXPECT_EQ(Get(client, "", local), 1u);
    EXPECT_EQ(Get(client, "a", ""), 1u);
    EXPECT_EQ(client.Download(nullptr, local.c_str(), nullptr, 0), 1u);
    client.Close();
    EXPECT_EQ(Get(client, "a", local), 1u);
    // None of the refused calls reached the server or created the file.
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(Exists(local));

    // A client of an unknown access type opens nothing.
    CInternet odd;
    odd.SetAccessType(3);
    // Open fails with 0 and a text that starts with the InternetOpen prefix, and Connect on that
    // client fails too.
    EXPECT_EQ(odd.Open("agent"), 0);
    EXPECT_EQ(odd.GetLastErrorText().rfind("Failed in call to InternetOpen, Error:", 0), 0u);
    EXPECT_EQ(odd.Connect("127.0.0.1"), 0);
}

TEST_F(InternetTest, ServerNamesThatWouldChangeTheAddressAreRefused) {
    CInternet client;
    ASSERT_EQ(client.Open("agent"), 1);
    // Each name is empty or holds a character that would change the URL's meaning. Each is refused
    // with 0 and the connect-failure text, and the client stays usable for the next Connect.
    for (const char* host : {"", "evil.example/x", "user@host", "a host", "host#frag", "host?q"}) {
        EXPECT_EQ(client.Connect(host), 0) << host;
        EXPECT_EQ(client.GetLastErrorText().rfind("Failed to connect to updates server, Error:", 0), 0u) << host;
    }
    for (const char* host : {"updates.example.com", "127.0.0.1", "::1", "[::1]"})
        EXPECT_EQ(client.Connect(host), 1) << host;
    // The last Connect was given "[::1]", and the reported name keeps the brackets.
    EXPECT_EQ(client.GetServerName(), "[::1]");
}

TEST_F(InternetTest, RequestLinesAndHeaders) {
    FakeHttpServer server([](const std::string&) { return HttpAnswer("200 OK", "x"); });
    CInternet client;
    Ready(client, server);
    // A missing leading slash is added and one already given is kept. Space, '#', CR and LF are
    // escaped, so "a b#c\r\nX: y" becomes /a%20b%23c%0D%0AX:%20y and cannot add a header line.
    struct Case {
        const char* object;
        const char* requestLine;
    } cases[] = {
        {"dwnld/updates/updates.txt", "GET /dwnld/updates/updates.txt HTTP/1.1\r\n"},
        {"/dwnld/a.zip", "GET /dwnld/a.zip HTTP/1.1\r\n"},
        {"a b#c\r\nX: y", "GET /a%20b%23c%0D%0AX:%20y HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        // All cases share one connection, and the server's last request is the one this download
        // sent.
        EXPECT_EQ(Get(client, c.object, m_Root / "file"), 0u) << c.object;
        std::string request = server.Requests().back();
        EXPECT_EQ(request.rfind(c.requestLine, 0), 0u) << request;
        EXPECT_NE(request.find("\r\nUser-Agent: TarvikMvane\r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("\r\nPragma: no-cache\r\n"), std::string::npos) << request;
        // No resume offset was set, so no Range header may be sent.
        EXPECT_EQ(request.find("Range:"), std::string::npos) << request;
        EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
    }
}

TEST_F(InternetTest, BodiesInBlocksWithProgressReports) {
    std::string body = Body(12000);
    // The flag is shared with the handler, so the same body is sent first with Content-Length and
    // then without it.
    bool withLength = true;
    FakeHttpServer server([&](const std::string&) { return HttpAnswer("200 OK", body, "", withLength); });
    CInternet client;
    Ready(client, server);
    std::string local = m_Root / "updates/TarvikMailvane.zip";
    testsupport::WriteFile(local, std::string(20000, 'z'));  // a longer old file is replaced, not overlaid

    for (bool length : {true, false}) {
        withLength = length;
        g_Reports.clear();
        EXPECT_EQ(Get(client, "dwnld/TarvikMailvane.zip", local, 42), 0u);
        EXPECT_EQ(testsupport::ReadFile(local), body);
        ASSERT_GE(g_Reports.size(), 4u);  // at least three blocks, and the report at the end
        unsigned previous = 0;
        for (const Report& r : g_Reports) {
            // Each report advances by at most one block. Its total is the announced length, or 0
            // when none was sent.
            EXPECT_LE(r.received - previous, CInternet::kBlockSize);
            EXPECT_EQ(r.total, length ? 12000u : 0u);
            EXPECT_EQ(r.server, "127.0.0.1");
            EXPECT_EQ(r.object, "dwnld/TarvikMailvane.zip");  // as the caller gave it
            EXPECT_EQ(r.user, 42u);
            previous = r.received;
        }
        // The last two reports both show 12000: one comes after the final block and the other at
        // the end of the transfer.
        EXPECT_EQ(g_Reports.back().received, 12000u);
        EXPECT_EQ(g_Reports[g_Reports.size() - 2].received, 12000u);
    }
}

TEST_F(InternetTest, AnEmptyBodyEmptiesTheFile) {
    FakeHttpServer server([](const std::string&) { return HttpAnswer("200 OK", ""); });
    CInternet client;
    Ready(client, server);
    std::string local = m_Root / "updates.txt";
    testsupport::WriteFile(local, "old list");
    EXPECT_EQ(Get(client, "updates.txt", local), 0u);
    EXPECT_TRUE(Exists(local));
    EXPECT_EQ(testsupport::ReadFile(local), "");
    // An empty body still gives the one report at the end, with 0 received.
    ASSERT_EQ(g_Reports.size(), 1u);
    EXPECT_EQ(g_Reports[0].received, 0u);
}

TEST_F(InternetTest, TheProgressFunctionAndTheStopFlagStopATransfer) {
    std::string body = Body(400000);
    FakeHttpServer server([&](const std::string&) { return HttpAnswer("200 OK", body); });
    std::string local = m_Root / "big";
    {
        CInternet client;
        Ready(client, server);
        // The first report returns 1, so the download stops with 2 and keeps what it has written:
        // at most one block, and a prefix of the body.
        g_StopAfter = 1;
        EXPECT_EQ(Get(client, "big", local), 2u);
        ASSERT_EQ(g_Reports.size(), 1u);
        std::string kept = testsupport::ReadFile(local);
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LE(kept.size(), CInternet::kBlockSize);
        EXPECT_EQ(kept, body.substr(0, kept.size()));

        // The same connection serves the next download.
        g_StopAfter = 0;
        // Clearing the stop count lets the same connected client fetch the whole body afterwards.
        EXPECT_EQ(Get(client, "big", local), 0u);
        EXPECT_EQ(testsupport::ReadFile(local), body);
    }
    // A stop and a pause of the client's signal, each raised from the progress function, both end
    // the download with 2 and leave a short file.
    for (bool pause : {false, true}) {
        platform::WorkerSignal signal;
        CInternet client;
        client.SetStopSignal(&signal);
        Ready(client, server);
        g_Reports.clear();
        g_SignalToRaise = &signal;
        g_RaisePause = pause;
        EXPECT_EQ(Get(client, "big", local), 2u) << pause;
        EXPECT_LT(testsupport::ReadFile(local).size(), body.size());
        // The signal stays raised after this, and that raised signal is what the next download
        // meets.
        g_SignalToRaise = nullptr;

        // A flag already raised stops the next one before anything is written.
        std::remove(local.c_str());
        EXPECT_EQ(Get(client, "big", local), 2u);
        EXPECT_FALSE(Exists(local) && testsupport::ReadFile(local).size() > 0);
    }
}

TEST_F(InternetTest, StatusesOtherThan200And206AreFailures) {
    std::string status;
    FakeHttpServer server([&](const std::string&) {
        // Only the 401 answer carries a challenge header.
        return HttpAnswer(status, "<html>error page</html>",
                          status.rfind("401", 0) == 0 ? "WWW-Authenticate: Basic realm=\"updates\"\r\n" : "");
    });
    CInternet client;
    Ready(client, server);
    std::string local = m_Root / "updates.txt";
    for (const char* line : {"404 Not Found", "500 Internal Server Error", "401 Unauthorized", "204 No Content"}) {
        status = line;
        // The file is rewritten each time, so each check sees it as it was before this failure.
        testsupport::WriteFile(local, "installed list");
        EXPECT_EQ(Get(client, "updates.txt", local), 1u) << line;
        EXPECT_EQ(client.GetLastErrorText().rfind(kStatusFailure, 0), 0u) << client.GetLastErrorText();
        // The code is the number at the start of the status line, for example 404 for "404 Not
        // Found".
        EXPECT_EQ(client.GetLastStatusCode(), std::stol(line));
        // The reason is the server's answer, never a success the system reports for no error at all.
        if (std::stol(line) != 401) {
            EXPECT_EQ(client.GetLastErrorText(), kStatusFailure + "the server answered " + line + "\n");
        }
        // The error page never reaches the file.
        EXPECT_EQ(testsupport::ReadFile(local), "installed list") << line;
        EXPECT_TRUE(g_Reports.empty());
    }
    // Refused credentials are access denied; each failure names its own answer, not an earlier one's.
    status = "401 Unauthorized";
    // This request comes after the 204, so the 401 text must not repeat the 204's.
    EXPECT_EQ(Get(client, "updates.txt", local), 1u);
    EXPECT_EQ(client.GetLastErrorText(), kStatusFailure + platform::ErrorText(5) + "\n");
}

TEST_F(InternetTest, RefusedCredentialsFailAndAreNeverWrittenAnywhere) {
    FakeHttpServer server([](const std::string&) {
        return HttpAnswer("401 Unauthorized", "no", "WWW-Authenticate: Basic realm=\"updates\"\r\n");
    });
    CInternet client;
    // The credentials are set before connecting. The 401 makes the client ask once more with them,
    // and then it gives up.
    client.SetHttpCredentials("updater", "s3cret-word");
    Ready(client, server);
    EXPECT_EQ(Get(client, "updates.txt", m_Root / "updates.txt"), 1u);
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);  // asked without, then once with the credentials
    EXPECT_EQ(requests[0].find("Authorization:"), std::string::npos);
    EXPECT_NE(requests[1].find("Authorization: Basic "), std::string::npos);
    EXPECT_EQ(client.GetLastStatusCode(), 401);
    // The password appears in neither the error text, the debug output nor a file.
    EXPECT_EQ(client.GetLastErrorText().find("s3cret"), std::string::npos);
    EXPECT_NE(Debug().find(kStatusFailure), std::string::npos);  // reported
    EXPECT_EQ(Debug().find("s3cret"), std::string::npos);
    EXPECT_FALSE(Exists(m_Root / "updates.txt"));
}

TEST_F(InternetTest, ResumingAsksForTheRestAndNeverLeavesAGap) {
    const std::string whole = "0123456789ABCDEFGHIJ";
    std::string answer;
    // The handler sends whatever answer holds, so each case sets it before its download.
    FakeHttpServer server([&](const std::string&) { return answer; });
    CInternet client;
    Ready(client, server);
    std::string local = m_Root / "part";

    struct Case {
        const char* label;
        std::string before;
        uint64_t offset;
        std::string answer;
        const char* range;  // the Range header sent, or null for none
        unsigned result;
        std::string after;
    } cases[] = {
        {"206 continues the file", whole.substr(0, 10), 10,
         HttpAnswer("206 Partial Content", whole.substr(10), "Content-Range: bytes 10-19/20\r\n"), "bytes=10-", 0,
         whole},
        {"200 to a range starts afresh", whole.substr(0, 10), 10, HttpAnswer("200 OK", whole), "bytes=10-", 0, whole},
        {"offset past the file asks from its end", whole.substr(0, 4), 100,
         HttpAnswer("206 Partial Content", whole.substr(4), "Content-Range: bytes 4-19/20\r\n"), "bytes=4-", 0, whole},
        {"no file asks for everything", "", 10, HttpAnswer("200 OK", whole), nullptr, 0, whole},
        {"206 of another range is refused", whole.substr(0, 10), 10,
         HttpAnswer("206 Partial Content", whole.substr(5), "Content-Range: bytes 5-19/20\r\n"), "bytes=10-", 1,
         whole.substr(0, 10)},
        {"206 without a range is refused", whole.substr(0, 10), 10, HttpAnswer("206 Partial Content", whole.substr(10)),
         "bytes=10-", 1, whole.substr(0, 10)},
    };
    // A Range header is sent only when a file exists, and it asks from the smaller of the offset
    // and the file's length, so a 4-byte file with offset 100 gives bytes=4-. A 200 answer
    // replaces the file. A 206 must name the range that was asked for; otherwise the download
    // fails with 1 and the file is left as it was.
    for (const Case& c : cases) {
        // Each case starts from no file, or from exactly its before text.
        std::remove(local.c_str());
        if (!c.before.empty())
            testsupport::WriteFile(local, c.before);
        client.SetResumeOffset(c.offset);
        answer = c.answer;
        EXPECT_EQ(Get(client, "part", local), c.result) << c.label;
        EXPECT_EQ(testsupport::ReadFile(local), c.after) << c.label;
        std::string request = server.Requests().back();
        if (c.range)
            EXPECT_NE(request.find(std::string("\r\nRange: ") + c.range + "\r\n"), std::string::npos) << c.label;
        else
            EXPECT_EQ(request.find("Range:"), std::string::npos) << c.label;
    }
}

TEST_F(InternetTest, RedirectsAreFollowedAndOnlyTheObjectIsWritten) {
    FakeHttpServer server([](const std::string& request) {
        // Only the old path is redirected, and the redirect page's body must not reach the file.
        if (request.rfind("GET /old ", 0) == 0)
            return HttpAnswer("302 Found", "moved page", "Location: /new\r\n");
        return HttpAnswer("200 OK", "the object");
    });
    CInternet client;
    Ready(client, server);
    EXPECT_EQ(Get(client, "old", m_Root / "file"), 0u);
    EXPECT_EQ(testsupport::ReadFile(m_Root / "file"), "the object");
}

TEST_F(InternetTest, LocalAndNetworkFailuresNameTheirStep) {
    FakeHttpServer server([](const std::string&) { return HttpAnswer("200 OK", "body"); });
    CInternet client;
    Ready(client, server);

    // A local path whose folder does not exist fails at the step of opening the file.
    EXPECT_EQ(Get(client, "x", m_Root / "no/folder/file"), 1u);
    EXPECT_EQ(client.GetLastErrorText().rfind("Failed to open the file to download into, Error:", 0), 0u)
        << client.GetLastErrorText();

    // A symbolic link in the update folder is not followed.
    std::string target = m_Root / "elsewhere";
    testsupport::WriteFile(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), (m_Root / "link").c_str()), 0);
    // Downloading to the link fails, and its target keeps its content.
    EXPECT_EQ(Get(client, "x", m_Root / "link"), 1u);
    EXPECT_EQ(testsupport::ReadFile(target), "keep");
    ::mkdir((m_Root / "folder").c_str(), 0755);
    // A folder given as the local path fails as well.
    EXPECT_EQ(Get(client, "x", m_Root / "folder"), 1u);

    // Nothing listens on the port of a server that has gone.
    uint16_t port;
    {
        // The server is made and destroyed at once, so its listening socket is closed by the time
        // the client connects to its port.
        FakeHttpServer gone([](const std::string&) { return std::string(); });
        port = gone.Port();
    }
    client.SetPort(port);
    EXPECT_EQ(Get(client, "x", m_Root / "file"), 1u);
    const std::string prefix = "Failed in call to SendRequest, Error:";
    EXPECT_EQ(client.GetLastErrorText().rfind(prefix, 0), 0u) << client.GetLastErrorText();
    // The text is longer than the prefix plus one character, so a reason follows the prefix.
    EXPECT_GT(client.GetLastErrorText().size(), prefix.size() + 1);  // the reason is named
    // A failed request leaves no file behind.
    EXPECT_FALSE(Exists(m_Root / "file"));
}

TEST_F(InternetTest, ASilentServerIsGivenUpAndAByteRateLimitStillBringsEverything) {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    // The handler keeps its connection silent until it is released or 30 seconds pass, so the
    // client's own timeouts must end the download.
    FakeHttpServer silent([&](const std::string&) {
        // Says nothing until the client has given up (or a bound has passed).
        std::unique_lock<std::mutex> lock(mutex);
        released.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
        return std::string();
    });
    {
        CInternet client;
        // Short timeouts make the download give up on the silent server, returning 1 with the
        // SendRequest text.
        client.SetTimeouts(1000, 1);
        Ready(client, silent);
        EXPECT_EQ(Get(client, "updates.txt", m_Root / "updates.txt"), 1u);
        EXPECT_EQ(client.GetLastErrorText().rfind("Failed in call to SendRequest, Error:", 0), 0u)
            << client.GetLastErrorText();
        // This is set under the lock after the client has given up. notify_all below then releases
        // the handler, so the silent server's thread can return and be joined.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    released.notify_all();

    std::string body = Body(12000);
    FakeHttpServer server([&](const std::string&) { return HttpAnswer("200 OK", body); });
    CInternet client;
    client.SetByteRateLimit(100.0);  // 100 bytes per millisecond
    Ready(client, server);
    EXPECT_EQ(Get(client, "big", m_Root / "big"), 0u);
    // The rate limit slows the transfer, but the whole body still arrives intact.
    EXPECT_EQ(testsupport::ReadFile(m_Root / "big"), body);
}
