// The automatic update task against lighttpd on loopback ports. The publisher's lists are signed with
// `openssl pkeyutl -sign -rawin`, its archives made with Python's zipfile. A good list installs its update; a
// flipped byte, another key, a missing signature, a digest that is not the list's and unsafe archive entries
// install nothing and leave the installed file as it was.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "LogCapture.h"
#include "TestSupport.h"
#include "UpdateTestSupport.h"
#include "foundation/MD5.h"
#include "foundation/RegistryAccess.h"
#include "foundation/SHA256Digest.h"
#include "foundation/ServerConfig.h"
#include "peers/PeerProcess.h"
#include "platform/Registry.h"
#include "service/AutoUpdate.h"

namespace fs = std::filesystem;

namespace {

using testsupport::HasUpdateStamp;
using testsupport::SetUpdateSetting;

const std::string kServerFolder = "www/dwnld/updates/mailvane/x64/freehold/";

// The update server, its keys and certificates, started once for all cases.
class Server : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-update-peers-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        peers::Run("openssl genpkey -algorithm ed25519 -out " + Q("publisher.pem"));
        peers::Run("openssl pkey -in " + Q("publisher.pem") + " -pubout -out " + Q("publisher-public.pem"));
        peers::Run("openssl genpkey -algorithm ed25519 -out " + Q("other.pem"));
        peers::MakeTestCertificates(dir, {{"server", "localhost", "DNS:localhost,IP:127.0.0.1"}});
        fs::create_directories(*this / kServerFolder);

        http = testsupport::FreeLoopbackPort();
        https = testsupport::FreeLoopbackPort();
        ASSERT_TRUE(http != 0 && https != 0);
        std::string config = "server.document-root = \"" + *this / "www" + "\"\nserver.bind = \"127.0.0.1\"\n" +
                             "server.port = " + std::to_string(http) + "\nserver.errorlog = \"" +
                             *this / "lighttpd-error.log" + "\"\nserver.modules = (\"mod_openssl\")\n" +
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
        if (!::testing::UnitTest::GetInstance()->Failed()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }

    std::string operator/(const std::string& name) const { return dir + "/" + name; }
    std::string Q(const std::string& name) const { return "'" + *this / name + "'"; }

    std::string dir;
    uint16_t http = 0, https = 0;

  private:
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
};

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
        std::string list =
            "[UPDATES]\r\nnum=1\r\n[1]\r\nTitle=Mail service\r\nVersion=1.0.0.700\r\n"
            "Filename=TarvikMailvane\r\nDescription=Faster sweep\r\nSize=2048\r\n"
            "MD5=" +
            p.md5 + "\r\nPriority=1\r\nSHA256=" + sha256 + "\r\n";
        testsupport::WriteFile(folder + "updates.txt", list);
        if (p.signingKey) {
            peers::Run("openssl pkeyutl -sign -rawin -inkey " + g_Server->Q(p.signingKey) + " -in '" + folder +
                       "updates.txt' -out '" + folder + "updates.txt.sig'");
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
            MakeAutoUpdateContext(config, m_Capture.Log(), m_Program, "1.0.0.612 x64", nullptr, nullptr, &m_Inventory);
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

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_Server = new Server;
    ::testing::AddGlobalTestEnvironment(g_Server);  // owned by gtest from here on
    return RUN_ALL_TESTS();
}
