// The automatic update task against a scripted server: its flags, its settings, the notice it composes, a run
// whose list cannot be fetched and runs that find updates.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "UpdateTestSupport.h"
#include "foundation/RegistryAccess.h"
#include "foundation/ServerConfig.h"
#include "osservices/Registry.h"
#include "platform/MachineRoot.h"
#include "updater/AutoUpdate.h"
#include "updater/UpdateStamp.h"

namespace {

using testsupport::HasUpdateStamp;
using testsupport::SetUpdateSetting;

// How many times the registry store's lock file is opened while `run` runs: every change of the store, written or
// found to change nothing, takes the lock.
int StoreChanges(const std::function<void()>& run) {
    // The watch goes on the store's parent folder, because inotify reports an open of a file
    // inside a watched folder with that file's name. Creating the folder first lets the watch be
    // added on a fresh root.
    std::filesystem::path store = platform::places::RegistryStore();
    std::filesystem::create_directories(store.parent_path());
    ::chmod(store.parent_path().c_str(), 0755);
    // IN_NONBLOCK makes the read loop below end once the queue is drained, since read then fails
    // instead of blocking. The count therefore covers only the opens queued by the time `run`
    // returns.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A failed watch is reported and gives -1, which also fails a caller that expects a positive
    // count.
    if (watch < 0 || ::inotify_add_watch(watch, store.parent_path().c_str(), IN_OPEN) < 0) {
        ADD_FAILURE() << "no inotify watch";
        return -1;
    }
    run();
    int count = 0;
    alignas(inotify_event) char buffer[16384];
    ssize_t got;
    while ((got = ::read(watch, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Only events that carry a name are for files inside the folder. For a store file
            // named s, only opens of s.lock are counted, and opens of the store itself are
            // ignored.
            if (event->len > 0 && store.filename().string() + ".lock" == event->name)
                ++count;
            // Each record is the fixed header followed by len bytes of name, padding included, so
            // this steps to the next record in the buffer.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    return count;
}

// Builds one inventory record. The notice test shows that a record whose m_ToDownload is 0 is left
// out of the report.
tagINFOVERSION Entry(const std::string& name, int priority, int toDownload, const std::string& description) {
    tagINFOVERSION entry;
    entry.m_FileName = name;
    entry.m_Priority = priority;
    entry.m_ToDownload = toDownload;
    entry.m_Description = description;
    return entry;
}

// Each test gets a fresh temporary root, a log capture wired into the updater, and a context whose
// Inventory points at m_Inventory, so what a run lists can be checked afterwards.
class AutoUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        // The trailing slash matters, because tests build paths such as ProgramFolder + "updates"
        // by plain string concatenation.
        m_Context.Updater.ProgramFolder = m_Root / "opt/tarvik/";
        std::filesystem::create_directories(m_Context.Updater.ProgramFolder);
        m_Context.Updater.Log = m_Capture.Log();
        m_Context.Inventory = &m_Inventory;
        // The version text decides the list's address: "x64" and "FREEHOLD" here become the
        // x64/freehold folder that the fetch test expects in its request.
        m_Context.VersionText = "1.0.0.612 x64 FREEHOLD edition";
    }

    testsupport::TempRoot m_Root;
    testsupport::LogCapture m_Capture;
    AutoUpdateContext m_Context;
    std::vector<tagINFOVERSION> m_Inventory;
};

}  // namespace

// Three runs must each stop before any connection and return 0: one with the check off, one with
// the check on but no server, and one with a server text that carries a path.
TEST_F(AutoUpdate, WithTheCheckOffOrNoServerNothingHappens) {
    EXPECT_EQ(RunAutoUpdate(m_Context), 0);
    // The start line prints the flags as 0 or 1 in the order check, email, download, install. With
    // check and download set, it reads 1, 0, 1, 0 below.
    EXPECT_EQ(m_Capture.Count("Start AutoUpdate 0, email 0, dwnld 0, install 0"), 1) << m_Capture.Text();

    m_Context.UpdateCheck = true;
    m_Context.UpdateDwnld = true;
    EXPECT_EQ(RunAutoUpdate(m_Context), 0);
    EXPECT_EQ(m_Capture.Count("Start AutoUpdate 1, email 0, dwnld 1, install 0"), 1);
    EXPECT_EQ(m_Capture.Count("No update server is configured"), 1) << m_Capture.Text();

    m_Context.UpdateServer = "updates.example/path";
    EXPECT_EQ(RunAutoUpdate(m_Context), 0);
    EXPECT_EQ(m_Capture.Count("The update server setting is not a server name"), 1);

    // No stamp, no updates folder and no connection error together show that none of the three
    // runs reached the network.
    EXPECT_FALSE(HasUpdateStamp("V4"));
    EXPECT_FALSE(std::filesystem::exists(m_Context.Updater.ProgramFolder + "updates"));
    EXPECT_EQ(m_Capture.Count("Open connection error"), 0);
}

TEST_F(AutoUpdate, AListThatCannotBeFetchedEndsTheRunAsOneWithoutUpdates) {
    testsupport::FakeHttpServer server(
        [](const std::string&) { return testsupport::HttpAnswer("404 Not Found", "no list here"); });
    testsupport::WriteFile(m_Context.Updater.ProgramFolder + "TarvikMailvane", "installed");
    m_Context.UpdateCheck = m_Context.UpdateDwnld = m_Context.UpdateInstall = true;
    m_Context.UpdateServer = "http://127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(RunAutoUpdate(m_Context), 0);
    // There is exactly one request: the failed list ends the run before a signature or any file is
    // asked for.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(server.Requests()[0].starts_with("GET /dwnld/updates/mailvane/x64/freehold/updates.txt HTTP/1.1"));
    EXPECT_NE(server.Requests()[0].find("User-Agent: TarvikMvane"), std::string::npos);
    // The stamp is still written, because a run whose list cannot be fetched counts as a run that
    // found nothing; the inventory also stays empty.
    EXPECT_TRUE(HasUpdateStamp("V4"));
    EXPECT_EQ(m_Capture.Count("New Updates available"), 0);
    EXPECT_TRUE(m_Inventory.empty());
    EXPECT_FALSE(std::filesystem::exists(m_Context.Updater.ProgramFolder + "updates"));
}

// Port 0 in the table means none was given. Without a scheme the connection is secure, the scheme
// is matched without regard to case, and an IPv6 host written in brackets is kept without them.
// Empty hosts, paths, user parts, other schemes, ports that are 0, above 65535 or empty, and an
// unclosed bracket are all refused.
TEST_F(AutoUpdate, UpdateServerSettings) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        bool secure;
    } cases[] = {
        {"updates.example", true, "updates.example", 0, true},
        {"updates.example:8443", true, "updates.example", 8443, true},
        {"HTTP://127.0.0.1:8080", true, "127.0.0.1", 8080, false},
        {"https://[::1]:443", true, "::1", 443, true},
        {"http://[::1]", true, "::1", 0, false},
        {"", false, "", 0, true},
        {"http://", false, "", 0, false},
        {"updates.example/dwnld", false, "", 0, true},
        {"updates.example:0", false, "", 0, true},
        {"updates.example:65536", false, "", 0, true},
        {"updates.example:", false, "", 0, true},
        {"user@updates.example", false, "", 0, true},
        {"ftp://updates.example", false, "", 0, true},
        {"[::1", false, "", 0, true},
    };
    for (const Case& c : cases) {
        UpdateServerAddress server;
        EXPECT_EQ(ParseUpdateServer(c.text, server), c.ok) << c.text;
        // Host, port and security are compared only for accepted texts, so the expected values in
        // refused rows are never used.
        if (c.ok) {
            EXPECT_EQ(server.Host, c.host) << c.text;
            EXPECT_EQ(server.Port, c.port) << c.text;
            EXPECT_EQ(server.Secure, c.secure) << c.text;
        }
    }
}

// The flags come from the configuration and the other settings from the registry. Before any
// setting is stored, the defaults are an empty server, an empty CA file and a public key under the
// machine root.
TEST_F(AutoUpdate, SettingsComeFromTheServicesRegistryKeyAndTheConfiguration) {
    platform::WorkerSignal signal;
    CServerConfig config;
    config.m_UpdateCheck = true;
    config.m_UpdateInstall = true;
    {
        AutoUpdateContext context =
            MakeAutoUpdateContext(config, m_Capture.Log(), "/opt/tarvik/", "1.0 x64", &signal, &m_Inventory);
        // Only check and install were set in the configuration, so download and email stay off.
        EXPECT_TRUE(context.UpdateCheck && context.UpdateInstall && !context.UpdateDwnld && !context.UpdateEmail);
        EXPECT_EQ(context.UpdateServer, "");
        EXPECT_EQ(context.Updater.PublicKeyFile, platform::UnderRoot("etc/tarvikmailvane/updates-public.pem"));
        EXPECT_EQ(context.Updater.CAFile, "");
        EXPECT_EQ(context.Updater.ProgramFolder, "/opt/tarvik/");
        EXPECT_EQ(context.Updater.Signal, &signal);
        EXPECT_EQ(context.Inventory, &m_Inventory);
    }
    SetUpdateSetting("UpdateServer", "updates.example:8443");
    SetUpdateSetting("UpdatePublicKey", "/etc/keys/publisher.pem");
    SetUpdateSetting("UpdateCAFile", "/etc/keys/ca.pem");
    SetUpdateSetting("UpdateNoticeAddress", "support@example.com");
    // The context is default-constructed, so each value checked below can only come from
    // ReadUpdateSettings.
    AutoUpdateContext context;
    ReadUpdateSettings(context);
    EXPECT_EQ(context.UpdateServer, "updates.example:8443");
    EXPECT_EQ(context.Updater.PublicKeyFile, "/etc/keys/publisher.pem");
    EXPECT_EQ(context.Updater.CAFile, "/etc/keys/ca.pem");
    EXPECT_EQ(context.NoticeAddress, "support@example.com");
}

TEST_F(AutoUpdate, TheNoticeCountsTheChosenEntriesAndWarnsOfHighPriority) {
    const std::string warning =
        "\n\n\n You must update your Tarvik Mailvane 10 with High priority updates \n to prevent functionality "
        "errors.\n";
    // b.exe has m_ToDownload 0 and is left out, so the count is 2. Each chosen entry gives a row
    // of name, priority and description, and the rows are separated by an empty line.
    std::vector<tagINFOVERSION> normal = {Entry("a.exe", 2, 1, "faster"), Entry("b.exe", 0, 0, "current"),
                                          Entry("c.xml", 5, 1, "texts")};
    EXPECT_EQ(ComposeUpdateReport(normal, "1.0 x64"),
              "Tarvik Mailvane 10 version 1.0 x64 have found 2 updates.\n\n \t File Name \t\t Priority \tChanges "
              "\n\ta.exe - \t\t 2 \t faster \n\n\tc.xml - \t\t 5 \t texts \n");
    // A chosen entry of priority 0 appends the warning, which the priorities 2 and 5 above did
    // not.
    std::vector<tagINFOVERSION> high = {Entry("a.exe", 0, 1, "security")};
    EXPECT_EQ(ComposeUpdateReport(high, "1.0 x64"),
              "Tarvik Mailvane 10 version 1.0 x64 have found 1 updates.\n\n \t File Name \t\t Priority \tChanges "
              "\n\ta.exe - \t\t 0 \t security \n" +
                  warning);
}

TEST_F(AutoUpdate, ARunThatFindsUpdatesWritesItsStampOnceAndClearsTheList) {
    // A list with one entry the program does not have, signed as the publisher signs it; the entry's file itself
    // is not on the server.
    const std::string list =
        "[UPDATES]\nnum=1\n[1]\nTitle=Mail service\nVersion=1.0.0.2\nFilename=TarvikMailvane\n"
        "Size=9\nMD5=0123456789ABCDEF0123456789ABCDEF\nSHA256=" +
        std::string(64, 'a') + "\n";
    // The list is written to disk so that openssl signs exactly the bytes the server will send.
    testsupport::WriteFile(m_Root / "updates.txt", list);
    // Quotes a path under the root in single quotes for the shell.
    auto q = [this](const char* name) { return "'" + (m_Root / name) + "'"; };
    // Makes an Ed25519 key pair and a raw signature of the list. Any command that fails stops the
    // test, and its error output is discarded.
    for (const std::string& command : {"openssl genpkey -algorithm ed25519 -out " + q("key.pem"),
                                       "openssl pkey -in " + q("key.pem") + " -pubout -out " + q("pub.pem"),
                                       "openssl pkeyutl -sign -rawin -inkey " + q("key.pem") + " -in " +
                                           q("updates.txt") + " -out " + q("updates.txt.sig")})
        ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
    const std::string signature = testsupport::ReadFile(m_Root / "updates.txt.sig");
    // The trailing space ties each match to the end of the path in the request line, so the list
    // request never matches the signature's. The entry's file and every other request get 404.
    testsupport::FakeHttpServer server([&](const std::string& request) {
        if (request.find("/updates.txt.sig ") != std::string::npos)
            return testsupport::HttpAnswer("200 OK", signature);
        if (request.find("/updates.txt ") != std::string::npos)
            return testsupport::HttpAnswer("200 OK", list);
        return testsupport::HttpAnswer("404 Not Found", "no such file");
    });
    m_Context.UpdateCheck = true;
    m_Context.UpdateServer = "http://127.0.0.1:" + std::to_string(server.Port());
    m_Context.Updater.PublicKeyFile = m_Root / "pub.pem";

    // What one stamp costs once its key is there.
    WriteUpdateStamp("V4");
    const int perStamp = StoreChanges([] { WriteUpdateStamp("V4"); });
    // A count of 0 would let the per-run comparison below pass for a run that wrote nothing.
    ASSERT_GT(perStamp, 0);
    // When only checking, the run ends as completed. With download and install on, the entry's
    // file gets 404, so the run ends with errors.
    struct Case {
        bool download;
        const char* last;
    } cases[] = {
        {false, "Update completed"},
        {true, "Update completed with errors: see the lines above"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        m_Context.Updater.Log = capture.Log();
        m_Context.UpdateDwnld = m_Context.UpdateInstall = c.download;
        // It starts at -1 so that a run which never assigns it fails the check.
        int found = -1;
        // One stamp for the run, whichever steps it took.
        EXPECT_EQ(StoreChanges([&] { found = RunAutoUpdate(m_Context); }), perStamp) << c.last;
        // A result of 1 means updates were found, whereas the earlier runs returned 0.
        EXPECT_EQ(found, 1) << capture.Text();
        EXPECT_EQ(capture.Count("New Updates available"), 1) << capture.Text();
        EXPECT_EQ(capture.Count(c.last), 1) << capture.Text();
        EXPECT_TRUE(HasUpdateStamp("V4"));
        // In both cases the downloaded list and its signature are removed after the run.
        EXPECT_FALSE(std::filesystem::exists(m_Context.Updater.ProgramFolder + "updates/updates.txt"));
        EXPECT_FALSE(std::filesystem::exists(m_Context.Updater.ProgramFolder + "updates/updates.txt.sig"));
    }
}
