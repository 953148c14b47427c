// The automatic update task against lighttpd on loopback ports. The publisher's lists are signed with
// `openssl pkeyutl -sign -rawin`, its archives made with Python's zipfile. A good list installs its update; a
// flipped byte, another key, a missing signature, a digest that is not the list's and unsafe archive entries
// install nothing and leave the installed file as it was.
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "LogCapture.h"
#include "TestSupport.h"
#include "UpdateTestSupport.h"
#include "foundation/MD5.h"
#include "foundation/RegistryAccess.h"
#include "foundation/SHA256Digest.h"
#include "foundation/ServerConfig.h"
#include "osservices/Registry.h"
#include "peers/PeerProcess.h"
#include "updater/AutoUpdate.h"
#include "updater/InstallLock.h"

namespace fs = std::filesystem;

namespace {

using testsupport::HasUpdateStamp;
using testsupport::SetUpdateSetting;

const std::string kServerFolder = "www/dwnld/updates/mailvane/x64/freehold/";

// The update server, its keys and certificates, started once for all cases.
class Server : public ::testing::Environment {
  public:
    void SetUp() override {
        m_Folder = std::make_unique<peers::PeerFolder>("tarvik-update-peers");
        peers::MakeSigningKey(m_Folder->Path(), "publisher");
        peers::MakeSigningKey(m_Folder->Path(), "other", false);
        peers::MakeTestCertificates(m_Folder->Path(), {{"server", "localhost", "DNS:localhost,IP:127.0.0.1"}});
        fs::create_directories(*this / kServerFolder);

        http = testsupport::FreeLoopbackPort();
        https = testsupport::FreeLoopbackPort();
        ASSERT_TRUE(http != 0 && https != 0);
        std::string config = "server.document-root = \"" + *this / "www" + "\"\nserver.bind = \"127.0.0.1\"\n" +
                             "server.port = " + std::to_string(http) + "\nserver.errorlog = \"" +
                             *this / "lighttpd-error.log" + "\"\nserver.modules = (\"mod_openssl\", \"mod_cgi\")\n" +
                             // Below /cgi/ the files are Python programs whose output is the answer, sent on as
                             // it comes: endless bodies and trickles.
                             "$HTTP[\"url\"] =~ \"^/cgi/\" {\n  cgi.assign = (\".txt\" => \"/usr/bin/python3\", "
                             "\".zip\" => \"/usr/bin/python3\")\n  server.stream-response-body = 2\n}\n" +
                             // Each case publishes anew: no answer may come from a stale file status.
                             "server.stat-cache-engine = \"disable\"\n" +
                             "mimetype.assign = (\".txt\" => \"text/plain\", \"\" => \"application/octet-stream\")\n" +
                             "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(https) +
                             "\" {\n  ssl.engine = \"enable\"\n  ssl.pemfile = \"" + *this / "server.pem" + "\"\n}\n";
        testsupport::WriteFile(*this / "lighttpd.conf", config);
        ASSERT_TRUE(m_Web.Start({"/usr/sbin/lighttpd", "-D", "-f", *this / "lighttpd.conf"}, *this / "lighttpd.log",
                                {http, https}))
            << testsupport::ReadFile(*this / "lighttpd.log") << testsupport::ReadFile(*this / "lighttpd-error.log");
    }
    void TearDown() override {
        m_Web.Stop();
        m_Folder.reset();
    }

    std::string operator/(const std::string& name) const { return *m_Folder / name; }

    uint16_t http = 0, https = 0;

  private:
    std::unique_ptr<peers::PeerFolder> m_Folder;
    peers::Peer m_Web;
};

Server* g_Server = nullptr;

std::string Sha256Of(const std::string& path) {
    CSHA256Digest digest;
    return digest.GetFileSHA256(path.c_str());
}

// How the publisher (or someone else) puts the list on the server.
struct Publication {
    std::string archive;                       // JSON entries of TarvikMailvane.zip (see make_update_zip.py)
    const char* signingKey = "publisher.pem";  // null: no signature
    bool flipByte = false;                     // one byte of the list changed after signing
    bool wrongDigest = false;                  // the list names the digest of other bytes
    std::string md5 = "00000000000000000000000000000000";  // of the installed file the update brings
    std::string num = "1";                                 // the count the list gives
    int number = 1;                                        // the entry's section
    std::string size = "2048";                             // the size it lists
};

// CGI programs for the folder /cgi/ of the server.
const char* const kEndlessBody =
    "import sys\n"
    "out = sys.stdout.buffer\n"
    "out.write(b'Content-Type: application/octet-stream\\r\\n\\r\\n')\n"
    "block = b';' * 65536\n"
    "try:\n"
    "    while True:\n"
    "        out.write(block)\n"
    "        out.flush()\n"
    "except Exception:\n"
    "    pass\n";
const char* const kTrickle =
    "import sys, time\n"
    "out = sys.stdout.buffer\n"
    "out.write(b'Content-Type: text/plain\\r\\n\\r\\n')\n"
    "try:\n"
    "    for i in range(30):\n"
    "        out.write(b';')\n"
    "        out.flush()\n"
    "        time.sleep(1)\n"
    "except Exception:\n"
    "    pass\n";

class UpdatePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(g_Server, nullptr);
        m_Program = m_Root / "opt/tarvik/";
        testsupport::WriteFile(m_Program + "TarvikMailvane", "installed 1");
        // The publisher's public key where the service looks for it by default.
        std::string keyFolder = m_Root / "etc/tarvikmailvane";
        fs::create_directories(keyFolder);
        ::chmod((m_Root / "etc").c_str(), 0755);
        ::chmod(keyFolder.c_str(), 0755);
        fs::copy_file(*g_Server / "publisher-public.pem", keyFolder + "/updates-public.pem");
        SetUpdateSetting("UpdateServer", "http://127.0.0.1:" + std::to_string(g_Server->http));
    }

    void Publish(const Publication& p) {
        std::string folder = *g_Server / kServerFolder;
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::string archive = folder + "TarvikMailvane.zip";
        testsupport::WriteFile(archive + ".json", p.archive);
        peers::Run("/usr/bin/python3 '" + std::string(TARVIK_SOURCE_DIR) +
                   "/tests/peers/updates/make_update_zip.py' '" + archive + "' '" + archive + ".json'");
        fs::remove(archive + ".json");
        CSHA256Digest digest;
        std::string sha256 = p.wrongDigest ? digest.GetStringSHA256("other bytes") : Sha256Of(archive);
        std::string list = "[UPDATES]\r\nnum=" + p.num + "\r\n[" + std::to_string(p.number) +
                           "]\r\nTitle=Mail service\r\nVersion=1.0.0.700\r\n"
                           "Filename=TarvikMailvane\r\nDescription=Faster sweep\r\nSize=" +
                           p.size + "\r\nMD5=" + p.md5 + "\r\nPriority=1\r\nSHA256=" + sha256 + "\r\n";
        testsupport::WriteFile(folder + "updates.txt", list);
        if (p.signingKey) {
            peers::SignFile(*g_Server / p.signingKey, folder + "updates.txt");
        }
        if (p.flipByte) {
            list[list.find("Faster")] = 'f';
            testsupport::WriteFile(folder + "updates.txt", list);
        }
    }

    int Run(bool install = true) {
        CServerConfig config;
        config.m_UpdateCheck = config.m_UpdateEmail = config.m_UpdateDwnld = true;
        config.m_UpdateInstall = install;
        AutoUpdateContext context =
            MakeAutoUpdateContext(config, m_Capture.Log(), m_Program, "1.0.0.612 x64", nullptr, &m_Inventory);
        context.SendNotice = [this](const std::string&, const std::string& subject, const std::string& body) {
            m_Notices.push_back(subject + "\n" + body);
            return 0;
        };
        return RunAutoUpdate(context);
    }

    // The installed file as it was, and nothing else put in place.
    void ExpectUntouched(const std::string& label) {
        EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane"), "installed 1") << label;
        EXPECT_FALSE(fs::exists(m_Program + "TarvikMailvane.old")) << label;
        EXPECT_FALSE(fs::exists(m_Program + "lib")) << label;
        EXPECT_FALSE(fs::exists(m_Program + "updates")) << label;
        // Of the dot-names only the install's lock stays: the one file that is the installer's for good.
        for (const auto& entry : fs::recursive_directory_iterator(m_Program))
            if (entry.path() != m_Program + kInstallLockName) {
                EXPECT_NE(entry.path().filename().string().front(), '.') << label << ": " << entry.path();
            }
    }

    // An updater of the service's own kind, opened and connected to the update server over HTTP.
    std::unique_ptr<CUpdater> Updater() {
        CServerConfig config;
        AutoUpdateContext context =
            MakeAutoUpdateContext(config, m_Capture.Log(), m_Program, "1.0.0.612 x64", nullptr, nullptr);
        auto updater = std::make_unique<CUpdater>(context.Updater);
        updater->Internet().SetPort(g_Server->http);
        EXPECT_EQ(updater->Internet().Open(kUpdateAgent), 1);
        EXPECT_EQ(updater->Internet().Connect("127.0.0.1"), 1);
        return updater;
    }

    // Puts a CGI program at /cgi/<name> of the server.
    void Cgi(const std::string& name, const std::string& program) {
        testsupport::WriteFile(*g_Server / ("www/cgi/" + name), program);
    }

    const std::string kGoodArchive = R"([["file", "TarvikMailvane", "installed 2", 493], ["dir", "lib/"],
                                         ["file", "lib/helper.so", "helper", 420], ["dir", "share/doc/"]])";

    testsupport::TempRoot m_Root;
    testsupport::LogCapture m_Capture;
    std::string m_Program;
    std::vector<tagINFOVERSION> m_Inventory;
    std::vector<std::string> m_Notices;
};

}  // namespace

TEST_F(UpdatePeer, ASignedListIsAcceptedAndItsUpdateInstalled) {
    Publish({kGoodArchive});
    EXPECT_EQ(Run(), 1) << m_Capture.Text();
    EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane"), "installed 2") << m_Capture.Text();
    EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane.old"), "installed 1");
    EXPECT_EQ(testsupport::ReadFile(m_Program + "lib/helper.so"), "helper");
    EXPECT_TRUE(fs::is_directory(m_Program + "share/doc"));
    EXPECT_FALSE(fs::exists(m_Program + "updates"));
    EXPECT_TRUE(HasUpdateStamp("V4"));
    EXPECT_TRUE(m_Inventory.empty());
    EXPECT_EQ(m_Capture.Count("New Updates available"), 1);
    EXPECT_EQ(m_Capture.Count("Update completed"), 1);
    EXPECT_EQ(m_Capture.Count("with errors"), 0);
    ASSERT_EQ(m_Notices.size(), 1u);
    EXPECT_NE(m_Notices[0].find("New Tarvik Updates available\nTarvik Mailvane 10 version 1.0.0.612 x64 have found 1 "
                                "updates."),
              std::string::npos)
        << m_Notices[0];

    // Once the installed file has the MD5 the list names, the next run finds nothing to do.
    Publication current{kGoodArchive};
    CMD5Digest md5;
    current.md5 = md5.GetFileMD5((m_Program + "TarvikMailvane").c_str());
    for (char& c : current.md5)  // in any case, as the publisher may write it
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Publish(current);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(m_Capture.Count("New Updates available"), 1);
    EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane.old"), "installed 1");
}

TEST_F(UpdatePeer, ForgedListsAndDigestsInstallNothing) {
    struct Case {
        const char* label;
        Publication publication;
        bool removeKey;
        const char* logged;
    } cases[] = {
        {"a byte flipped after signing",
         {kGoodArchive, "publisher.pem", true, false},
         false,
         "Update list refused: the signature does not match"},
        {"signed with another key",
         {kGoodArchive, "other.pem", false, false},
         false,
         "Update list refused: the signature does not match"},
        {"no signature",
         {kGoodArchive, nullptr, false, false},
         false,
         "Update list refused: its signature updates.txt.sig could not be fetched"},
        {"no trusted key on this machine",
         {kGoodArchive, "publisher.pem", false, false},
         true,
         "Update list refused: the public key file"},
        {"a digest that is not the list's", {kGoodArchive, "publisher.pem", false, true}, false, "its SHA256 digest"},
    };
    for (const Case& c : cases) {
        Publish(c.publication);
        if (c.removeKey)
            fs::remove(m_Root / "etc/tarvikmailvane/updates-public.pem");
        Run();
        ExpectUntouched(c.label);
        EXPECT_GE(m_Capture.Count(c.logged), 1) << c.label << "\n" << m_Capture.Text();
        EXPECT_TRUE(HasUpdateStamp("V4")) << c.label;
        if (c.removeKey)
            fs::copy_file(*g_Server / "publisher-public.pem", m_Root / "etc/tarvikmailvane/updates-public.pem");
    }
    EXPECT_EQ(m_Capture.Count("Update completed with errors"), 1);
}

TEST_F(UpdatePeer, UnsafeArchiveEntriesInstallNothing) {
    std::string outside = m_Root / "outside";
    fs::create_directories(outside);
    const std::string escaped = m_Root / "escaped";
    struct Case {
        const char* label;
        std::string archive;
    } cases[] = {
        {"a name that climbs out", R"([["file", "TarvikMailvane", "installed 2", 493], ["file", "../x", "x", 420]])"},
        {"an absolute name",
         R"([["file", "TarvikMailvane", "installed 2", 493], ["file", ")" + escaped + R"(", "x", 420]])"},
        {"a symbolic link", R"([["file", "TarvikMailvane", "installed 2", 493], ["link", "lib", ")" + outside +
                                R"("], ["file", "lib/evil", "x", 420]])"},
        {"a backslash name", R"([["file", "TarvikMailvane", "installed 2", 493], ["file", "..\\x", "x", 420]])"},
    };
    for (const Case& c : cases) {
        Publish({c.archive});
        EXPECT_EQ(Run(), 1) << c.label;
        ExpectUntouched(c.label);
        EXPECT_FALSE(fs::exists(m_Root / "opt/x")) << c.label;
        EXPECT_FALSE(fs::exists(escaped)) << c.label;
        EXPECT_TRUE(fs::is_empty(outside)) << c.label;
        EXPECT_GE(m_Capture.Count("is refused"), 1) << c.label << "\n" << m_Capture.Text();
    }
    EXPECT_EQ(m_Capture.Count("Update completed with errors"), 4);
}

TEST_F(UpdatePeer, WithInstallationOffTheDownloadWaitsInTheUpdateFolder) {
    Publish({kGoodArchive});
    EXPECT_EQ(Run(false), 1) << m_Capture.Text();
    EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane"), "installed 1");
    EXPECT_EQ(Sha256Of(m_Program + "updates/TarvikMailvane.zip"),
              Sha256Of(*g_Server / kServerFolder + "TarvikMailvane.zip"));
    EXPECT_FALSE(fs::exists(m_Program + "updates/updates.txt"));
    EXPECT_FALSE(fs::exists(m_Program + "updates/updates.txt.sig"));
    EXPECT_TRUE(HasUpdateStamp("V4"));
}

TEST_F(UpdatePeer, OverHttpsTheServerMustProveItsName) {
    Publish({kGoodArchive});
    SetUpdateSetting("UpdateServer", "https://localhost:" + std::to_string(g_Server->https));
    // Without the test CA the server's certificate is not trusted: no list, nothing installed.
    Run();
    ExpectUntouched("no trusted CA");
    EXPECT_EQ(m_Capture.Count("New Updates available"), 0);

    SetUpdateSetting("UpdateCAFile", *g_Server / "ca.pem");
    EXPECT_EQ(Run(), 1) << m_Capture.Text();
    EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane"), "installed 2");
}

TEST_F(UpdatePeer, AKeyBelowAFolderOthersMayWriteIsNotTrusted) {
    Publish({kGoodArchive});
    // Whoever may write etc/ may put another key folder in the place of the one below it.
    ASSERT_EQ(::chmod((m_Root / "etc").c_str(), 0777), 0);
    Run();
    ExpectUntouched("etc/ writable by others");
    EXPECT_EQ(m_Capture.Count("Update list refused: the public key's folder " + m_Root / "etc" +
                              " is owned by another user or writable by group or others"),
              1)
        << m_Capture.Text();
}

TEST_F(UpdatePeer, AnEntryThatCannotBePlacedWholeLeavesTheOldFiles) {
    // The file "d" cannot take its name once the folder "d" is there: by then the program and a new folder were
    // already in place, and are taken back.
    Publish({R"([["file", "TarvikMailvane", "installed 2", 493], ["file", "lib/helper.so", "helper", 420],
                ["file", "d", "a file", 420], ["file", "d/x.txt", "x", 420]])"});
    EXPECT_EQ(Run(), 1) << m_Capture.Text();
    ExpectUntouched("a rename that fails");
    EXPECT_FALSE(fs::exists(m_Program + "d"));
    EXPECT_EQ(m_Capture.Count("About pop3server move  "), 1) << m_Capture.Text();
    EXPECT_EQ(m_Capture.Count("About pop3server Server Installed"), 0);
    EXPECT_EQ(m_Capture.Count("Update completed with errors"), 1);
}

TEST_F(UpdatePeer, EntriesAreFoundByTheirNumbersWithinABoundedCount) {
    struct Case {
        const char* num;
        const char* logged;
    } cases[] = {
        {"3", "Update entry 2 skipped: the list has no section [2]"},
        {"1000000", "The update list names 1000000 entries; only the first 256 are read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.num);
        Publication gaps{kGoodArchive};
        gaps.num = c.num;
        gaps.number = 3;
        testsupport::WriteFile(m_Program + "TarvikMailvane", "installed 1");
        fs::remove(m_Program + "TarvikMailvane.old");
        Publish(gaps);
        EXPECT_EQ(Run(), 1) << m_Capture.Text();
        EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane"), "installed 2");
        EXPECT_GE(m_Capture.Count(c.logged), 1) << m_Capture.Text();
    }
}

TEST_F(UpdatePeer, AnUpdateFileLongerThanItsListedSizeIsRefusedAndNotKept) {
    Publication shortSize{kGoodArchive};
    shortSize.size = "100";
    Publish(shortSize);
    EXPECT_EQ(Run(), 1);
    ExpectUntouched("listed size 100");
    EXPECT_EQ(m_Capture.Count("Update download error The answer is longer than the 100 bytes allowed"), 1)
        << m_Capture.Text();
}

TEST_F(UpdatePeer, EndlessBodiesStopAtTheirLimitsAndLeaveNoPartialFile) {
    // The service's stop ends what the limits did not: a run that needs it has failed.
    platform::WorkerSignal stop;
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !finished.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished.load())
            stop.Stop();
    });

    Cgi("updates.txt", kEndlessBody);
    auto updater = Updater();
    updater->Internet().SetStopSignal(&stop);
    EXPECT_EQ(updater->CheckForUpdates("/cgi/", {}), 0);
    EXPECT_EQ(m_Capture.Count("Update list download error The answer is longer than the 4194304 bytes allowed"), 1)
        << m_Capture.Text();
    EXPECT_FALSE(fs::exists(m_Program + "updates/updates.txt"));

    // An update file whose entry names no size stops at the cap for all.
    Cgi("TarvikMailvane.zip", kEndlessBody);
    tagINFOVERSION entry;
    entry.m_FileName = "TarvikMailvane";
    entry.m_ServerLink = "/cgi/";
    entry.m_ZipPacked = 1;
    entry.m_ToDownload = 1;
    entry.m_SHA256 = std::string(64, '0');
    updater->m_UpdateList = {entry};
    updater->m_MaxUnlistedFileSize = 1024 * 1024;
    EXPECT_EQ(updater->DownloadUpdates(CUpdater::kServerFolder, 0), 0);
    EXPECT_EQ(m_Capture.Count("Update download error The answer is longer than the 1048576 bytes allowed"), 1)
        << m_Capture.Text();
    EXPECT_FALSE(fs::exists(m_Program + "updates/TarvikMailvane.zip"));
    EXPECT_FALSE(stop.IsRaised());
    finished = true;
    watchdog.join();
}

TEST_F(UpdatePeer, ATrickleIsCutOff) {
    Cgi("updates.txt", kTrickle);
    auto updater = Updater();
    updater->Internet().SetTimeouts(30000, 2);
    EXPECT_EQ(updater->CheckForUpdates("/cgi/", {}), 0);
    EXPECT_EQ(
        m_Capture.Count("Update list download error Failed in call to InternetReadFile, Error:Operation too slow"), 1)
        << m_Capture.Text();
}

TEST_F(UpdatePeer, TheListsRateIsTakenFromItsOwnStart) {
    // A large list, unsigned, so that nothing after it reports progress.
    std::string list = "[UPDATES]\r\nnum=0\r\n";
    while (list.size() < 1024 * 1024)
        list += "; a line of comment to make the list long\r\n";
    fs::create_directories(*g_Server / kServerFolder);
    fs::remove(*g_Server / (kServerFolder + "updates.txt.sig"));
    testsupport::WriteFile(*g_Server / (kServerFolder + "updates.txt"), list);
    auto updater = Updater();
    const auto before = std::chrono::steady_clock::now();
    updater->CheckForUpdates(CUpdater::kServerFolder, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    // The rate the texts show can be no slower than the whole call's: its clock started with the list.
    std::string text = GetUpdateProgressText();
    ASSERT_NE(text.find(CUpdater::kServerFolder + std::string("updates.txt")), std::string::npos) << text;
    double rate = std::atof(text.c_str() + text.rfind('(') + 1);
    EXPECT_GE(rate + 0.1, static_cast<double>(list.size()) / 1024.0 / seconds) << text;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_Server = new Server;
    ::testing::AddGlobalTestEnvironment(g_Server);  // owned by gtest from here on
    return RUN_ALL_TESTS();
}
