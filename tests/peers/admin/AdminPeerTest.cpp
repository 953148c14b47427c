// The administration program's update and support pages against real servers on loopback ports, driven as a person
// drives them (Qt's offscreen platform): lighttpd serves the publisher's signed update lists and archives (signed with
// `openssl pkeyutl -sign -rawin`, archives from Python's zipfile); python3-dnslib answers the support recipient's MX
// question and python3-aiosmtpd receives the support report (the e-mail client's own peers, tests/peers/smtp); the
// report's attachment is checked with unzip -t and zipinfo -1.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <filesystem>
#include <functional>
#include <memory>

#include "TestSupport.h"
#include "UpdateTestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/PropPageSupport.h"
#include "admin/gui/UpdaterDlg.h"
#include "foundation/MD5.h"
#include "foundation/SHA256Digest.h"
#include "peers/PeerProcess.h"

namespace fs = std::filesystem;
using admintext::StringId;

namespace {

const std::string kServerFolder = "www/dwnld/updates/mailvane/x64/freehold/";

// The servers, started once for all cases.
class Servers : public ::testing::Environment {
  public:
    void SetUp() override {
        m_Folder = std::make_unique<peers::PeerFolder>("tarvik-admin-peers");
        peers::MakeSigningKey(m_Folder->Path(), "publisher");
        fs::create_directories(*this / kServerFolder);
        fs::create_directories(*this / "mail");

        http = testsupport::FreeLoopbackPort();
        dns = testsupport::FreeLoopbackPort();
        smtp = testsupport::FreeLoopbackPort();
        ASSERT_TRUE(http != 0 && dns != 0 && smtp != 0);
        testsupport::WriteFile(*this / "lighttpd.conf",
                               "server.document-root = \"" + *this / "www" + "\"\nserver.bind = \"127.0.0.1\"\n" +
                                   "server.port = " + std::to_string(http) + "\nserver.errorlog = \"" +
                                   *this / "lighttpd-error.log" + "\"\nserver.stat-cache-engine = \"disable\"\n" +
                                   "mimetype.assign = (\".txt\" => \"text/plain\", \"\" => "
                                   "\"application/octet-stream\")\n");
        ASSERT_TRUE(
            m_Web.Start({"/usr/sbin/lighttpd", "-D", "-f", *this / "lighttpd.conf"}, *this / "lighttpd.log", {http}))
            << testsupport::ReadFile(*this / "lighttpd-error.log");
        // A second server whose update list comes one byte a second, from a CGI program sent on as it comes.
        slow = testsupport::FreeLoopbackPort();
        ASSERT_NE(slow, 0);
        testsupport::WriteFile(*this / ("slow/" + kServerFolder.substr(4) + "updates.txt"),
                               "import sys, time\nout = sys.stdout.buffer\n"
                               "out.write(b'Content-Type: text/plain\\r\\n\\r\\n')\n"
                               "try:\n    for i in range(120):\n        out.write(b';')\n        out.flush()\n"
                               "        time.sleep(1)\nexcept Exception:\n    pass\n");
        testsupport::WriteFile(
            *this / "slow.conf",
            "server.document-root = \"" + *this / "slow" + "\"\nserver.bind = \"127.0.0.1\"\n" +
                "server.port = " + std::to_string(slow) + "\nserver.errorlog = \"" + *this / "slow-error.log" +
                "\"\nserver.modules = (\"mod_cgi\")\n" +
                "cgi.assign = (\".txt\" => \"/usr/bin/python3\")\nserver.stream-response-body = 2\n");
        ASSERT_TRUE(m_Slow.Start({"/usr/sbin/lighttpd", "-D", "-f", *this / "slow.conf"}, *this / "slow.log", {slow}))
            << testsupport::ReadFile(*this / "slow-error.log");
        // A third one sends every request to the place it asked for, for ever.
        loop = testsupport::FreeLoopbackPort();
        ASSERT_NE(loop, 0);
        fs::create_directories(*this / "loop");
        testsupport::WriteFile(*this / "loop.conf",
                               "server.document-root = \"" + *this / "loop" + "\"\nserver.bind = \"127.0.0.1\"\n" +
                                   "server.port = " + std::to_string(loop) + "\nserver.errorlog = \"" +
                                   *this / "loop-error.log" + "\"\nserver.modules = (\"mod_redirect\")\n" +
                                   "url.redirect = (\"^(.*)$\" => \"$1\")\n");
        ASSERT_TRUE(m_Loop.Start({"/usr/sbin/lighttpd", "-D", "-f", *this / "loop.conf"}, *this / "loop.log", {loop}))
            << testsupport::ReadFile(*this / "loop-error.log");
        // The e-mail client's own peers: its DNS server knows the support recipient's domain, and its mail server
        // refuses the recipients listed in refuse.txt.
        const std::string peers = TARVIK_SOURCE_DIR "/tests/peers/smtp";
        testsupport::WriteFile(*this / "users", "");
        ASSERT_TRUE(m_Dns.Start({"/usr/bin/python3", peers + "/dnspeer.py", "--port", std::to_string(dns)},
                                *this / "dns.log", {dns}))
            << testsupport::ReadFile(*this / "dns.log");
        ASSERT_TRUE(m_Mail.Start({"/usr/bin/python3", peers + "/smtppeer.py", "--port", std::to_string(smtp), "--users",
                                  *this / "users", "--out", *this / "mail", "--refuse", *this / "refuse.txt"},
                                 *this / "smtp.log", {smtp}))
            << testsupport::ReadFile(*this / "smtp.log");
    }
    void TearDown() override {
        m_Web.Stop();
        m_Slow.Stop();
        m_Loop.Stop();
        m_Dns.Stop();
        m_Mail.Stop();
        m_Folder.reset();
    }

    std::string operator/(const std::string& name) const { return *m_Folder / name; }

    uint16_t http = 0, slow = 0, loop = 0, dns = 0, smtp = 0;

  private:
    std::unique_ptr<peers::PeerFolder> m_Folder;
    peers::Peer m_Web, m_Slow, m_Loop, m_Dns, m_Mail;
};

Servers* g_Servers = nullptr;

// Lets the page's queued calls in until `done` holds; a bound on waiting for a peer, not a timing.
bool WaitFor(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 120000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

std::string Md5Of(const std::string& text) {
    CMD5Digest md5;
    return md5.GetStringMD5(text.c_str());
}

std::string Text(StringId id) {
    return admintext::LoadText(id);
}

// A picture of a page as it stands, kept beside the build.
void KeepPicture(QWidget& page, const char* name) {
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/test-artifacts");
    QDir().mkpath(folder);
    EXPECT_TRUE(page.grab().save(folder + "/" + name + ".png"));
}

class AdminPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(g_Servers, nullptr);
        admintext::SetLanguage(admintext::UiLanguage::English);
        m_Program = m_Root / "opt/tarvik/";
        testsupport::WriteFile(m_Program + "TarvikMailvane", "service 1");
        testsupport::WriteFile(m_Program + "MailvaneAdmin", "admin 1");
        const std::string keyFolder = m_Root / "etc/tarvikmailvane";
        fs::create_directories(keyFolder);
        ::chmod((m_Root / "etc").c_str(), 0755);
        ::chmod(keyFolder.c_str(), 0755);
        fs::copy_file(*g_Servers / "publisher-public.pem", keyFolder + "/updates-public.pem");
        testsupport::SetUpdateSetting("UpdateServer", "http://127.0.0.1:" + std::to_string(g_Servers->http));

        m_App = std::make_unique<CTarvikMvaneApp>(m_Program);
        m_App->m_SettingsFolder = m_Root / "settings/";
        fs::create_directories(m_App->m_SettingsFolder);
        m_App->m_DisplayVersion = "1.0.0.612 x64";
        m_App->m_SupportRecipient = "support@support.test";
        m_App->m_SupportDnsServer = {"127.0.0.1", g_Servers->dns};
        m_App->m_Config.m_SMTPConfig.m_Port = g_Servers->smtp;
        m_App->m_Config.m_LogLevel = 3;
        fs::remove(*g_Servers / "refuse.txt");
    }

    // One file the publisher offers: its archive and its entry in the list.
    struct Offer {
        std::string name;
        std::string content;       // what the archive installs under the name
        std::string md5;           // the MD5 the list names for the installed file
        bool wrongDigest = false;  // the list names the SHA-256 of other bytes
    };

    void Publish(const std::vector<Offer>& offers, bool sign = true) {
        const std::string folder = *g_Servers / kServerFolder;
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::string list = "[UPDATES]\r\nnum=" + std::to_string(offers.size()) + "\r\n";
        int number = 0;
        for (const Offer& offer : offers) {
            ++number;
            const std::string archive = folder + offer.name + ".zip";
            testsupport::WriteFile(archive + ".json",
                                   "[[\"file\", \"" + offer.name + "\", \"" + offer.content + "\", 493]]");
            peers::Run("/usr/bin/python3 '" + std::string(TARVIK_SOURCE_DIR) +
                       "/tests/peers/updates/make_update_zip.py' '" + archive + "' '" + archive + ".json'");
            fs::remove(archive + ".json");
            CSHA256Digest digest;
            const std::string sha256 =
                offer.wrongDigest ? digest.GetStringSHA256("other bytes") : digest.GetFileSHA256(archive.c_str());
            list += "[" + std::to_string(number) + "]\r\nTitle=" + offer.name + "\r\nVersion=1.0.0.70" +
                    std::to_string(number) + "\r\nFilename=" + offer.name +
                    "\r\nDescription=Faster\r\nSize=4096\r\nMD5=" + offer.md5 + "\r\nPriority=1\r\nSHA256=" + sha256 +
                    "\r\n";
        }
        testsupport::WriteFile(folder + "updates.txt", list);
        if (sign)
            peers::SignFile(*g_Servers / "publisher.pem", folder + "updates.txt");
    }

    template <typename Page>
    std::unique_ptr<Page> Shown() {
        auto page = std::make_unique<Page>(*m_App, m_Boxes);
        page->resize(page->TemplateSize());
        page->Create();
        page->show();
        return page;
    }

    std::vector<std::string> ListLines(const CUpdaterDlg& page) {
        std::vector<std::string> lines;
        for (int i = 0; i < page.List()->count(); ++i)
            lines.push_back(page.List()->item(i)->text().toStdString());
        return lines;
    }

    void Search(CUpdaterDlg& page) {
        QTest::mouseClick(page.SearchButton(), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&page] { return !page.IsBusy(); }));
    }

    void Install(CUpdaterDlg& page) {
        ASSERT_TRUE(page.InstallButton()->isVisible() && page.InstallButton()->isEnabled());
        QTest::mouseClick(page.InstallButton(), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&page] { return !page.IsBusy(); }));
    }

    testsupport::TempRoot m_Root;
    std::string m_Program;
    std::unique_ptr<CTarvikMvaneApp> m_App;
    admintest::FakeMessageBoxes m_Boxes;
};

TEST_F(AdminPeer, UpdatesAreListedLastFirstInstalledAndThenCurrent) {
    Publish({{"TarvikMailvane", "service 2", "00000000000000000000000000000000"},
             {"MailvaneAdmin", "admin 2", "00000000000000000000000000000000"}});
    auto page = Shown<CUpdaterDlg>();
    Search(*page);
    EXPECT_EQ(ListLines(*page),
              (std::vector<std::string>{"MailvaneAdmin Version 1.0.0.702", "TarvikMailvane Version 1.0.0.701"}));
    EXPECT_TRUE(page->InstallButton()->isVisible());
    EXPECT_TRUE(page->DownloadingLabel()->text().isEmpty());
    KeepPicture(*page, "update-page-found");
    // The administration program's own inventory, freshly taken.
    ASSERT_EQ(m_App->m_UpdateInventory.size(), 2u);

    Install(*page);
    EXPECT_EQ(page->LastUpdateLabel()->text().toStdString(), Text(StringId::UpdateCompleted));
    KeepPicture(*page, "update-page-installed");
    EXPECT_EQ(page->List()->count(), 0);
    EXPECT_FALSE(page->InstallButton()->isEnabled());
    EXPECT_TRUE(page->IsModified());
    // The last download's progress stays on the page.
    EXPECT_EQ(page->DownloadingLabel()->text().toStdString(),
              "Downloading /dwnld/updates/mailvane/x64/freehold/MailvaneAdmin.zip");
    EXPECT_EQ(page->ProgressBar()->value(), 100);
    EXPECT_TRUE(page->AmountsLabel()->text().endsWith(" kb/s)"));
    EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane"), "service 2");
    EXPECT_EQ(testsupport::ReadFile(m_Program + "MailvaneAdmin"), "admin 2");
    EXPECT_EQ(testsupport::ReadFile(m_Program + "MailvaneAdmin.old"), "admin 1");
    EXPECT_FALSE(fs::exists(m_Program + "updates"));
    EXPECT_TRUE(testsupport::HasUpdateStamp("V1"));
    EXPECT_FALSE(testsupport::HasUpdateStamp("V4"));

    // The next search compares with the files as they are now: nothing new.
    Publish({{"TarvikMailvane", "service 2", Md5Of("service 2")}, {"MailvaneAdmin", "admin 2", Md5Of("admin 2")}});
    Search(*page);
    EXPECT_EQ(ListLines(*page), (std::vector<std::string>{Text(StringId::UpdateNothingNew)}));
    EXPECT_TRUE(page->InstallButton()->isHidden());
    EXPECT_TRUE(m_Boxes.m_Shown.empty());
}

TEST_F(AdminPeer, ListsWithoutAGoodSignatureAreShownAsRefused) {
    auto page = Shown<CUpdaterDlg>();
    Publish({{"TarvikMailvane", "service 2", "0"}}, false);
    Search(*page);
    std::vector<std::string> lines = ListLines(*page);
    ASSERT_EQ(lines.size(), 1u);
    const std::string refused = admintext::FillText(Text(StringId::UpdateListRefused), {""});
    EXPECT_EQ(lines[0].rfind(refused + "its signature updates.txt.sig could not be fetched (HTTP status 404)", 0), 0u)
        << lines[0];
    EXPECT_TRUE(page->InstallButton()->isHidden());

    // Bytes changed after signing.
    Publish({{"TarvikMailvane", "service 2", "0"}});
    const std::string list = *g_Servers / kServerFolder + "updates.txt";
    testsupport::WriteFile(list, testsupport::ReadFile(list) + "\r\n");
    Search(*page);
    lines = ListLines(*page);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], refused + "the signature does not match the data and the public key");

    // No list at all is not "nothing new" either.
    fs::remove_all(*g_Servers / kServerFolder);
    Search(*page);
    lines = ListLines(*page);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(admintext::FillText(Text(StringId::UpdateListNotFetched), {""}), 0), 0u) << lines[0];
    EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane"), "service 1");
}

TEST_F(AdminPeer, AFailedDownloadIsShownAsFailed) {
    Publish({{"TarvikMailvane", "service 2", "0", true}, {"MailvaneAdmin", "admin 2", "0"}});
    auto page = Shown<CUpdaterDlg>();
    Search(*page);
    ASSERT_EQ(page->List()->count(), 2);
    Install(*page);
    EXPECT_EQ(page->LastUpdateLabel()->text().toStdString(), Text(StringId::UpdateFailed));
    // What arrived whole is installed; what did not leaves the installed file as it was, and nothing waits.
    EXPECT_EQ(testsupport::ReadFile(m_Program + "TarvikMailvane"), "service 1");
    EXPECT_EQ(testsupport::ReadFile(m_Program + "MailvaneAdmin"), "admin 2");
    EXPECT_FALSE(fs::exists(m_Program + "updates"));
}

// A search that fails shows why on the page: the system's reason, the server's answer or the client's.
TEST_F(AdminPeer, AFailedSearchSaysWhy) {
    Publish({{"TarvikMailvane", "service 2", "0"}}, false);
    const std::string notFetched = admintext::FillText(Text(StringId::UpdateListNotFetched), {""});
    const std::string refused = admintext::FillText(Text(StringId::UpdateListRefused), {""});
    const std::string noConnection = admintext::FillText(Text(StringId::UpdateOpenError), {""});
    const uint16_t closed = testsupport::FreeLoopbackPort();
    const struct {
        std::string server;
        std::string begins;  // the line's start
        std::string names;   // what the line names
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed), notFetched, "actively refused"},
        {"http://no-such-host.invalid", notFetched, "Could not resolve host: no-such-host.invalid"},
        // TLS spoken to a server that speaks plain HTTP.
        {"https://127.0.0.1:" + std::to_string(g_Servers->http), notFetched, "SSL"},
        {"http://127.0.0.1:" + std::to_string(g_Servers->loop), notFetched, "redirects"},
        // The list is there, its signature is not.
        {"http://127.0.0.1:" + std::to_string(g_Servers->http), refused, "the server answered 404 Not Found"},
        {"http://" + std::string(300, 'a'), noConnection, "The server name is not valid."},
    };
    auto page = Shown<CUpdaterDlg>();
    for (const auto& c : cases) {
        testsupport::SetUpdateSetting("UpdateServer", c.server);
        Search(*page);
        const std::vector<std::string> lines = ListLines(*page);
        ASSERT_EQ(lines.size(), 1u) << c.server;
        EXPECT_EQ(lines[0].rfind(c.begins, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.names), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("completed successfully"), std::string::npos) << lines[0];
        EXPECT_TRUE(page->InstallButton()->isHidden());
    }
    KeepPicture(*page, "update-page-failed");
    EXPECT_TRUE(m_Boxes.m_Shown.empty());
}

// Leaving the page while its search waits on a server that trickles: the transfer is stopped, the worker joined,
// and the updater keeps no pointer to the page's stop flag. The search logs where the program logged when it
// began, also when the settings folder has moved on meanwhile.
TEST_F(AdminPeer, ClosingThePageStopsItsSearch) {
    testsupport::SetUpdateSetting("UpdateServer", "http://127.0.0.1:" + std::to_string(g_Servers->slow));
    auto page = Shown<CUpdaterDlg>();
    const std::string receiveLog = m_App->m_Logging.GetLogFilePath(LOG_RECEIVE);
    QTest::mouseClick(page->SearchButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&page] {
        return page->List()->count() == 1 &&
               page->List()->item(0)->text().toStdString() == Text(StringId::UpdateChecking);
    })) << (page->List()->count() ? page->List()->item(0)->text().toStdString() : std::string("(empty)"));
    EXPECT_TRUE(page->IsBusy());
    EXPECT_FALSE(page->SearchButton()->isEnabled());
    const std::string moved = m_Root / "moved/";
    fs::create_directories(moved);
    m_App->m_SettingsFolder = moved;
    page.reset();
    EXPECT_EQ(m_App->Updater().Context().Signal, nullptr);
    EXPECT_NE(testsupport::ReadFile(receiveLog).find("Update list download error the download was stopped"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(moved + "Logs"));
    EXPECT_TRUE(m_Boxes.m_Shown.empty());
}

class SupportPeer : public AdminPeer {
  protected:
    void SetUp() override {
        AdminPeer::SetUp();
        const std::string& settings = m_App->m_SettingsFolder;
        testsupport::WriteFile(settings + "TarvikMailvane.config",
                               "<TARVIK><AdminVersion>1.0.0.612</AdminVersion><accounts><mailbox "
                               "destination=\"a@b.test\" datadir=\"/d/\" password=\"U2llcnJhTm92ZW1iZXI=\" "
                               "isdomain=\"false\"/></accounts></TARVIK>");
        testsupport::WriteFile(settings + "TarvikMailvane_backup_2024-01-02_03-04-05.config",
                               "<TARVIK><accounts><mailbox password='ClearWhiskey");
        testsupport::WriteFile(settings + "Logs/Tarvikzer3iredazi_receive_2024-01-02.log", "a line\n");
        testsupport::WriteFile(settings + "Logs/older/Server.LOG", "an older line\n");
        testsupport::WriteFile(settings + "notes.txt", "private notes\n");
        for (const auto& entry : fs::directory_iterator(*g_Servers / "mail"))
            fs::remove(entry.path());
    }

    void Fill(CPropPageSupport& page) {
        page.SenderEdit()->setText("admin@b.test;other@c.test");
        page.ErrorTimeEdit()->setText("this morning");
        page.DescriptionEdit()->setPlainText(QString::fromUtf8("Der Dienst h\xC3\xA4ngt\nseit gestern"));
    }

    void Send(CPropPageSupport& page) {
        QTest::mouseClick(page.SendButton(), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&page] { return !page.IsSending(); }));
    }

    std::string Mail(const std::string& name) { return testsupport::ReadFile(*g_Servers / ("mail/" + name)); }

    std::string Archive() const { return SupportArchivePath(m_App->m_SettingsFolder, ::time(nullptr)); }
};

TEST_F(SupportPeer, TheReportReachesTheRecipientsMailExchangerWithItsArchive) {
    auto page = Shown<CPropPageSupport>();
    const std::string id = page->SupportIdEdit()->text().toStdString();
    Fill(*page);
    KeepPicture(*page, "support-page-filled");
    Send(*page);
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(m_Boxes.m_Shown[0].text, Text(StringId::SupportArchiveCreated) + "\n" +
                                           Text(StringId::SupportMailSentTo) + ": support@support.test");
    EXPECT_FALSE(page->SendButton()->isEnabled());
    EXPECT_FALSE(fs::exists(Archive()));

    // Only the first address goes into MAIL FROM; the list as typed is where answers go.
    const std::string envelope = Mail("1.envelope");
    EXPECT_EQ(envelope.rfind("from=admin@b.test\nrcpt=support@support.test\n", 0), 0u) << envelope;
    EXPECT_NE(envelope.find("\nlogin=\n"), std::string::npos) << envelope;
    const std::string summary = Mail("1.summary");
    const std::string archiveName = fs::path(Archive()).filename().string();
    for (const std::string& line :
         {std::string("subject=Mailvane Support Report\n"), std::string("defects=0\n"), std::string("parts=2\n"),
          std::string("part0.type=text/plain\n"), "part1.filename=" + archiveName + "\n"})
        EXPECT_NE(summary.find(line), std::string::npos) << line << summary;
    const std::string raw = Mail("1.raw");
    for (const char* line : {"X-Mailer: Tarvik Mailvane Version : 1.0.0.612 x64\r\n",
                             "Reply-To: admin@b.test, other@c.test\r\n", "Content-Type: text/plain; charset=utf-8"})
        EXPECT_NE(raw.find(line), std::string::npos) << line << "\n" << raw.substr(0, 2000);
    const std::string body = Mail("1.part0");
    EXPECT_NE(body.find("SupportID: " + id), std::string::npos) << body;
    EXPECT_NE(body.find("Version: 1.0.0.612 x64 \r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Datum & Zeit des Fehlers: this morning"), std::string::npos) << body;
    EXPECT_NE(body.find("Der Dienst h\xC3\xA4ngt\r\nseit gestern"), std::string::npos) << body;

    // The attachment as it arrived: whole, the program's files by relative names, no password in any of them.
    const std::string attachment = *g_Servers / "mail/1.part1";
    ASSERT_TRUE(fs::exists(attachment)) << raw.substr(0, 2000);
    const admintest::ToolResult test = admintest::RunTool({"/usr/bin/unzip", "-t", attachment});
    EXPECT_EQ(test.status, 0) << test.output;
    const admintest::ToolResult names = admintest::RunTool({"/usr/bin/zipinfo", "-1", attachment});
    EXPECT_EQ(names.output,
              "Logs/Tarvikzer3iredazi_receive_2024-01-02.log\nLogs/older/Server.LOG\nTarvikMailvane.config\n"
              "TarvikMailvane_backup_2024-01-02_03-04-05.config\n");
    const admintest::ToolResult all = admintest::RunTool({"/usr/bin/unzip", "-p", attachment});
    EXPECT_NE(all.output.find("an older line"), std::string::npos);
    EXPECT_EQ(all.output.find("U2llcnJhTm92ZW1iZXI="), std::string::npos);
    EXPECT_EQ(all.output.find("ClearWhiskey"), std::string::npos);
    EXPECT_EQ(all.output.find("private notes"), std::string::npos);
}

// A log far larger than a mail server takes: the mail arrives with an archive below the bound that holds the log's
// newest lines, and its body says what the archive does not hold whole.
TEST_F(SupportPeer, AHugeLogIsSentByItsNewestPartAndTheMailSaysSo) {
    const std::string log = admintest::IncompressibleLines(2 * CSupportReport::kMaxArchiveSize);
    const std::string name = "Logs/Tarvikzer3iredazi_receive_2024-01-02.log";
    testsupport::WriteFile(m_App->m_SettingsFolder + name, log);
    auto page = Shown<CPropPageSupport>();
    Fill(*page);
    Send(*page);
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_FALSE(page->SendButton()->isEnabled());

    // The server numbers the mails of the whole run; this test's is the one in the folder.
    std::string number;
    for (const auto& entry : fs::directory_iterator(*g_Servers / "mail"))
        if (entry.path().extension() == ".envelope")
            number = entry.path().stem().string();
    const std::string attachment = *g_Servers / ("mail/" + number + ".part1");
    ASSERT_TRUE(fs::exists(attachment));
    EXPECT_LE(fs::file_size(attachment), CSupportReport::kMaxArchiveSize);
    const std::string kept = admintest::RunTool({"/usr/bin/unzip", "-p", attachment, name}).output;
    ASSERT_GT(kept.size(), CSupportReport::kMaxArchiveSize / 2);
    EXPECT_EQ(log.compare(log.size() - kept.size(), kept.size(), kept), 0);
    const std::string body = Mail(number + ".part0");
    EXPECT_NE(body.find(name + ": nur die neuesten " + std::to_string(kept.size()) + " von " +
                        std::to_string(log.size()) + " Bytes"),
              std::string::npos)
        << body;
}

// The settings folder's owner (the service's user) puts something else at the archive's name between its writing
// and the mail: a link to a file only root may read, or a file of its own. The mail carries the archive that was
// written, never that file, and what stands at the name afterwards is left alone.
TEST_F(SupportPeer, TheArchiveMailedIsTheOneWrittenWhateverTakesItsName) {
    const std::string secretFolder = m_Root / "root-only/";
    fs::create_directories(secretFolder);
    ::chmod(secretFolder.c_str(), 0700);
    const std::string secret = secretFolder + "secret";
    testsupport::WriteFile(secret, "ROOT-ONLY-SECRET-BYTES\n");
    ::chmod(secret.c_str(), 0600);
    const std::string own = m_Root / "own.zip";
    testsupport::WriteFile(own, "PK-NOT-THE-REPORT\n");

    const std::function<void(const std::string&)> replacements[] = {
        [&secret](const std::string& archive) {
            ASSERT_EQ(::unlink(archive.c_str()), 0);
            ASSERT_EQ(::symlink(secret.c_str(), archive.c_str()), 0);
        },
        [&own](const std::string& archive) {
            ASSERT_EQ(::unlink(archive.c_str()), 0);
            fs::copy_file(own, archive);
        },
    };
    for (const auto& replace : replacements) {
        SupportReportContext context = m_App->MakeSupportReportContext();
        context.ArchiveWritten = replace;
        CSupportReport report(context);
        ASSERT_EQ(report.SendSupportReport("id", "admin@b.test", "now", "swapped"), SupportReportResult::Sent);
        // The server numbers the mails of the whole run; this one is the highest number in the folder.
        int number = 0;
        for (const auto& entry : fs::directory_iterator(*g_Servers / "mail"))
            if (entry.path().extension() == ".envelope")
                number = std::max(number, std::stoi(entry.path().stem().string()));
        const std::string raw = Mail(std::to_string(number) + ".raw");
        const std::string attachment = *g_Servers / ("mail/" + std::to_string(number) + ".part1");
        ASSERT_TRUE(fs::exists(attachment)) << raw.substr(0, 2000);
        EXPECT_EQ(admintest::RunTool({"/usr/bin/unzip", "-t", attachment}).status, 0);
        // The program's own log of the first report is in the second one too.
        const std::string names = admintest::RunTool({"/usr/bin/zipinfo", "-1", attachment}).output;
        for (const char* name : {"Logs/Tarvikzer3iredazi_receive_2024-01-02.log\n", "Logs/older/Server.LOG\n",
                                 "TarvikMailvane.config\n", "TarvikMailvane_backup_2024-01-02_03-04-05.config\n"})
            EXPECT_NE(names.find(name), std::string::npos) << name << names;
        const std::string sent = testsupport::ReadFile(attachment);
        EXPECT_EQ(sent.find("ROOT-ONLY-SECRET-BYTES"), std::string::npos);
        EXPECT_EQ(sent.find("PK-NOT-THE-REPORT"), std::string::npos);
        // What was put at the name stays there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(Archive())));
    }
    EXPECT_EQ(testsupport::ReadFile(secret), "ROOT-ONLY-SECRET-BYTES\n");
}

TEST_F(SupportPeer, ARefusedReportKeepsItsArchiveAndSendOpen) {
    testsupport::WriteFile(*g_Servers / "refuse.txt", "support@support.test\n");
    auto page = Shown<CPropPageSupport>();
    Fill(*page);
    Send(*page);
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(m_Boxes.m_Shown[0].text, Text(StringId::SupportNotSent) + "\n(" + m_App->m_SettingsFolder + "Logs)");
    EXPECT_TRUE(page->SendButton()->isEnabled());
    struct stat info {};
    ASSERT_EQ(::stat(Archive().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(*g_Servers / "mail/1.envelope"));
    const std::string log = testsupport::ReadFile(
        m_App->m_SettingsFolder + "Logs/" + fs::path(m_App->m_Logging.GetLogFilePath(LOG_RECEIVE)).filename().string());
    EXPECT_NE(log.find("Failed to send the SMTP message, error: "), std::string::npos) << log;
    EXPECT_NE(log.find("Support Report Archive created " + Archive()), std::string::npos) << log;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    g_Servers = new Servers;
    ::testing::AddGlobalTestEnvironment(g_Servers);
    return RUN_ALL_TESTS();
}
