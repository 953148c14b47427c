// The support report without a mail server: what the archive holds (checked with unzip -t and zipinfo -1), that no
// copy in it carries a password, that the walk follows no link and stays on its file system, the archive's mode, and
// what a report that cannot be sent leaves behind. The mail itself is tested against real servers in
// tests/peers/admin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "LogCapture.h"
#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/core/SupportReport.h"
#include "admin/core/TarvikMvaneApp.h"
#include "mailclient/EmailFramework.h"
#include "osservices/Registry.h"

namespace fs = std::filesystem;

namespace {

// Every way a password attribute can stand in a file, and what stays untouched.
TEST(BlankPasswordAttributes, EmptiesEveryPasswordValueAndNothingElse) {
    const struct {
        const char* text;
        const char* blanked;
    } cases[] = {
        {R"(<mailbox destination="a@b.example" password="c2VjcmV0" isdomain="false"/>)",
         R"(<mailbox destination="a@b.example" password="" isdomain="false"/>)"},
        {"<x Password = 'secret' ProxyPassword=\"p\"/>", "<x Password = '' ProxyPassword=\"\"/>"},
        {"<x PASSWORD=\"a\nb\" y=\"1\"/>", "<x PASSWORD=\"\" y=\"1\"/>"},
        // Files that are not well-formed: an open value goes to the end, an unquoted one to the next blank.
        {"<x password=\"secret and more", "<x password=\"\""},
        {"<x password=secret y=1>", "<x password= y=1>"},
        {"<x password=secret/>", "<x password=/>"},
        // Not attributes: a word in text, a name that only ends in "password" inside another word, element text.
        {"<t>the password is in the file</t>", "<t>the password is in the file</t>"},
        {"<password>kept</password>", "<password>kept</password>"},
        {"<x mypassword2=\"v\" apassword-x = 'w'/>", "<x mypassword2=\"\" apassword-x = ''/>"},
        {"", ""},
        {"password", "password"},
        {"password=", "password="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlankPasswordAttributes(c.text), c.blanked) << c.text;
}

TEST(SupportReportTexts, BodyPathAddressesAndSupportId) {
    EXPECT_EQ(SupportReportBody("id-1", "1.0.0.612 x64", "today 10:00", "it\nbroke"),
              "\nSupportID: id-1\n\nVersion: 1.0.0.612 x64 \n\nDatum & Zeit des Fehlers: today 10:00\n\n"
              "Fehlerbeschreibung:\n\nit\nbroke");
    struct tm day {};
    day.tm_year = 124;
    day.tm_mon = 2;
    day.tm_mday = 7;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    EXPECT_EQ(SupportArchivePath("/s/", ::mktime(&day)), "/s/Mailvane_Support_2024_03_07.zip");
    EXPECT_EQ(SplitAddressList("a@b.example;c@d.example"), (std::vector<std::string>{"a@b.example", "c@d.example"}));
    EXPECT_EQ(SplitAddressList(" a@b.example ;; "), (std::vector<std::string>{"a@b.example"}));
    EXPECT_TRUE(SplitAddressList("").empty());
    const std::string id = MakeSupportId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
    EXPECT_NE(MakeSupportId(), id);
}

std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.insert(line);
    return lines;
}

class SupportArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Settings = m_Root / "settings/";
        // What a settings folder holds after some time, and what must stay out of the report.
        testsupport::WriteFile(m_Settings + "TarvikMailvane.config",
                               "<TARVIK><AdminVersion>1.0.0.612</AdminVersion><accounts><mailbox "
                               "destination=\"a@b.example\" datadir=\"/d/\" password=\"c2VjcmV0V2FsdHo=\" "
                               "isdomain=\"false\"/></accounts></TARVIK>");
        testsupport::WriteFile(m_Settings + "TarvikMailvane_backup_2024-01-02_03-04-05.config",
                               "<TARVIK><accounts><mailbox destination='x@b.example' password='ClearTango");
        testsupport::WriteFile(m_Settings + "Logs/Tarvikzer3iredazi_receive_2024-01-02.log", "a log line\n");
        testsupport::WriteFile(m_Settings + "Logs/old/Server.LOG", "an older log\n");
        testsupport::WriteFile(m_Settings + "Logs/crash.exception", "report\n");
        testsupport::WriteFile(m_Settings + "Logs/crash.dmp", std::string("MDMP\0\0", 6));
        testsupport::WriteFile(m_Settings + "extra/settings.xml", "<s user='u' Password='XmlQuebec'/>");
        testsupport::WriteFile(m_Settings + "catalog", "no dot needed\n");
        testsupport::WriteFile(m_Settings + "notes.txt", "not part of a report\n");
        testsupport::WriteFile(m_Settings + "archive.zip", "not part of a report\n");
        testsupport::WriteFile(m_Settings + "backup.config.old", "password=\"OldYankee\"\n");
        // Links lead out of the settings folder: none is followed.
        testsupport::WriteFile(m_Root / "outside/secret.log", "outside\n");
        testsupport::WriteFile(m_Root / "outside/inner/deep.log", "outside\n");
        fs::create_symlink(m_Root / "outside/secret.log", m_Settings + "linked.log");
        fs::create_symlink(m_Root / "outside", m_Settings + "Logs/away");
        fs::create_symlink(m_Root / "outside/inner", m_Settings + "inner.log");
    }

    SupportReportContext Context() {
        SupportReportContext context;
        context.SettingsFolder = m_Settings;
        context.Recipient = "support@support.test";
        context.DisplayVersion = "1.0.0.612 x64";
        context.Log = m_Capture.Log();
        return context;
    }

    static std::string Tool(const char* name) { return std::string("/usr/bin/") + name; }

    // The archive is whole (unzip -t) and holds exactly these entries (zipinfo -1).
    void ExpectArchive(const std::string& path, const std::set<std::string>& entries) {
        const admintest::ToolResult test = admintest::RunTool({Tool("unzip"), "-t", path});
        EXPECT_EQ(test.status, 0) << test.output;
        const admintest::ToolResult list = admintest::RunTool({Tool("zipinfo"), "-1", path});
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(Lines(list.output), entries);
    }

    std::string Entry(const std::string& path, const std::string& entry) {
        return admintest::RunTool({Tool("unzip"), "-p", path, entry}).output;
    }

    testsupport::TempRoot m_Root;
    testsupport::LogCapture m_Capture;
    std::string m_Settings;
};

const std::set<std::string> kReportEntries = {
    "Logs/Tarvikzer3iredazi_receive_2024-01-02.log",
    "Logs/old/Server.LOG",
    "Logs/crash.exception",
    "Logs/crash.dmp",
    "catalog",
    "extra/settings.xml",
    "TarvikMailvane.config",
    "TarvikMailvane_backup_2024-01-02_03-04-05.config",
};

TEST_F(SupportArchiveTest, HoldsTheProgramsFilesByRelativeNamesWithoutAnyPassword) {
    CSupportReport report(Context());
    const std::string path = m_Settings + "report.zip";
    ASSERT_TRUE(report.CreateArchive(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ExpectArchive(path, kReportEntries);

    const std::string config = Entry(path, "TarvikMailvane.config");
    EXPECT_NE(config.find("password=\"\""), std::string::npos) << config;
    EXPECT_NE(config.find("destination=\"a@b.example\""), std::string::npos);
    for (const char* secret : {"c2VjcmV0V2FsdHo=", "ClearTango", "XmlQuebec"}) {
        for (const std::string& entry : kReportEntries)
            EXPECT_EQ(Entry(path, entry).find(secret), std::string::npos) << secret << " in " << entry;
    }
    // The source files stay as they were.
    EXPECT_NE(testsupport::ReadFile(m_Settings + "TarvikMailvane.config").find("c2VjcmV0V2FsdHo="), std::string::npos);
    EXPECT_EQ(Entry(path, "Logs/old/Server.LOG"), "an older log\n");
}

// A folder mounted below the settings folder is another file system: the walk leaves it out. The mount lives in a
// mount namespace of a child process, so the test needs the right to make one.
TEST_F(SupportArchiveTest, StaysOnTheSettingsFoldersFileSystem) {
    const std::string mounted = m_Settings + "Logs/mounted";
    fs::create_directories(mounted);
    const std::string path = m_Settings + "report.zip";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(77);
        testsupport::WriteFile(mounted + "/elsewhere.log", "on another file system\n");
        testsupport::WriteFile(m_Settings + "Logs/here.log", "here\n");
        CSupportReport report(Context());
        ::_exit(report.CreateArchive(path) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::set<std::string> entries = kReportEntries;
    entries.insert("Logs/here.log");
    ExpectArchive(path, entries);
}

TEST(SupportReportPlan, TheNewestFilesFirstEachWholeWhileItFits) {
    using Kind = ReportFile::Kind;
    const time_t today = 1700000000, old = today - 30 * 86400;
    struct Case {
        const char* label;
        std::vector<ReportFile> files;  // size, kind, written, overhead
        uint64_t budget;
        std::vector<uint64_t> takes;
    } cases[] = {
        {"everything fits", {{100, Kind::Log, today, 10}, {200, Kind::Crash, today, 10}}, 1000, {100, 200}},
        // An old large log does not push out today's dump and today's log: it gets what they leave.
        {"the old log last",
         {{6000, Kind::Log, old, 0}, {3500, Kind::Crash, today, 0}, {2000, Kind::Log, today, 0}},
         7000,
         {1500, 3500, 2000}},
        // The newest log is cut to what is left; older logs then find no room.
        {"the newest log is cut",
         {{50, Kind::Log, old, 10}, {5000, Kind::Log, today, 10}, {100, Kind::Crash, old, 10}},
         1000,
         {0, 880, 100}},
        // A dump that does not fit is left out, and what is left goes on to the next files.
        {"a dump is left out",
         {{9000, Kind::Crash, today, 0}, {500, Kind::Crash, old, 0}, {400, Kind::Log, old, 0}},
         1000,
         {0, 500, 400}},
        // The configuration comes first; a log whose entry alone does not fit gets nothing.
        {"no room for an entry", {{60, Kind::Log, today, 60}, {900, Kind::Configuration, old, 50}}, 1000, {0, 900}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlanReportArchive(c.files, c.budget), c.takes) << c.label;
}

// An old log far larger than the archive takes, today's crash dump and today's logs: the dump and today's logs go
// in whole, the old log by its newest part, and the mail says so.
TEST_F(SupportArchiveTest, TodaysDumpAndLogsGoInBeforeAnOldLargeLog) {
    const uint64_t bound = CSupportReport::kMaxArchiveSize;
    const std::string oldLog = "Logs/Tarvikzer3iredazi_receive_2024-01-02.log";
    const std::string log = admintest::IncompressibleLines(3 * bound / 2);
    testsupport::WriteFile(m_Settings + oldLog, log);
    const timespec monthAgo[2] = {{::time(nullptr) - 30 * 86400, 0}, {::time(nullptr) - 30 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_Settings + oldLog).c_str(), monthAgo, 0), 0);
    const std::string dump = admintest::IncompressibleLines(bound / 2);
    const std::string todaysLog = admintest::IncompressibleLines(bound / 4);
    testsupport::WriteFile(m_Settings + "Logs/MailvaneAdmin_today.dmp", dump);
    testsupport::WriteFile(m_Settings + "Logs/Tarvikzer3iredazi_receive_today.log", todaysLog);
    testsupport::WriteFile(m_Settings + "Logs/Tarvikzer3iredazi_admin_today.log", "an admin line\n");

    CSupportReport report(Context());
    const std::string path = m_Settings + "report.zip";
    ASSERT_TRUE(report.CreateArchive(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_LE(static_cast<uint64_t>(info.st_size), bound);
    std::set<std::string> entries = kReportEntries;
    entries.insert({"Logs/MailvaneAdmin_today.dmp", "Logs/Tarvikzer3iredazi_receive_today.log",
                    "Logs/Tarvikzer3iredazi_admin_today.log"});
    ExpectArchive(path, entries);
    EXPECT_TRUE(Entry(path, "Logs/MailvaneAdmin_today.dmp") == dump);
    EXPECT_TRUE(Entry(path, "Logs/Tarvikzer3iredazi_receive_today.log") == todaysLog);
    const std::string kept = Entry(path, oldLog);
    ASSERT_GT(kept.size(), 0u);
    EXPECT_EQ(log.compare(log.size() - kept.size(), kept.size(), kept), 0);

    ASSERT_EQ(report.LeftOutFiles().size(), 1u);
    EXPECT_EQ(report.LeftOutFiles()[0].name, oldLog);
    EXPECT_EQ(report.LeftOutFiles()[0].kept, kept.size());
    EXPECT_EQ(LeftOutText(report.LeftOutFiles()),
              "\n\nNicht vollst\xC3\xA4ndig im Archiv (es bleibt unter 7000000 Bytes):\n" + oldLog +
                  ": nur die neuesten " + std::to_string(kept.size()) + " von " + std::to_string(log.size()) +
                  " Bytes\n");
}

// The report logs into today's receive log, which it also packs: its lines about what it cut of another log must not
// make today's log longer than it measured, or that one would go in cut as well.
TEST_F(SupportArchiveTest, ItsOwnLinesDoNotCutTodaysLog) {
    struct Host : CLogHost {
        std::string settings;
        std::string GetLogSettingsFolder() const override { return settings; }
        int GetLogLevel() const override { return 3; }
        std::string GetLogVersionText() const override { return "1.0.0.612"; }
        std::string GetLogWindowsVersionText() const override { return "test"; }
    } host;
    host.settings = m_Settings;
    CLogging log(host, CLogging::Build::Admin);
    for (int i = 0; i < 20; ++i)
        log.WriteOldLogEntry(LOG_RECEIVE, "a line of today " + std::to_string(i), LogLevel::Basic);
    const std::string today = "Logs/Tarvikzer3iredazi_receive_" + admintest::Today() + ".log";
    const std::string todaysLog = testsupport::ReadFile(m_Settings + today);
    ASSERT_NE(todaysLog.find("a line of today 19"), std::string::npos);
    // An old log that only its newest part fits, met before today's log.
    const std::string oldLog = "Logs/Tarvikzer3iredazi_receive_2024-01-02.log";
    testsupport::WriteFile(m_Settings + oldLog,
                           admintest::IncompressibleLines(3 * CSupportReport::kMaxArchiveSize / 2));
    const timespec monthAgo[2] = {{::time(nullptr) - 30 * 86400, 0}, {::time(nullptr) - 30 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_Settings + oldLog).c_str(), monthAgo, 0), 0);

    SupportReportContext context = Context();
    context.Log = &log;
    CSupportReport report(context);
    const std::string path = m_Settings + "report.zip";
    ASSERT_TRUE(report.CreateArchive(path));
    EXPECT_TRUE(Entry(path, today) == todaysLog);
    ASSERT_EQ(report.LeftOutFiles().size(), 1u);
    EXPECT_EQ(report.LeftOutFiles()[0].name, oldLog);
    // What it cut is logged all the same, once the archive is written.
    EXPECT_NE(testsupport::ReadFile(m_Settings + today).find("Support Report takes the newest"), std::string::npos);
}

// A log far larger than a mail server takes: the archive stays below the bound with the log's newest lines, a
// large dump is left out, the small files go in whole, and the mail's body says what was left out.
TEST_F(SupportArchiveTest, AHugeLogGoesInByItsNewestPartAndTheBodySaysSo) {
    const std::string log = admintest::IncompressibleLines(3 * CSupportReport::kMaxArchiveSize / 2);
    testsupport::WriteFile(m_Settings + "Logs/Tarvikzer3iredazi_receive_2024-01-02.log", log);
    testsupport::WriteFile(m_Settings + "Logs/crash.dmp",
                           admintest::IncompressibleLines(CSupportReport::kMaxArchiveSize));
    // The small logs are newer than the large one, so they come first.
    const timespec later[2] = {{::time(nullptr) + 60, 0}, {::time(nullptr) + 60, 0}};
    for (const char* small : {"Logs/old/Server.LOG", "catalog"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (m_Settings + small).c_str(), later, 0), 0);
    CSupportReport report(Context());
    const std::string path = m_Settings + "report.zip";
    ASSERT_TRUE(report.CreateArchive(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_LE(static_cast<uint64_t>(info.st_size), CSupportReport::kMaxArchiveSize);
    std::set<std::string> entries = kReportEntries;
    entries.erase("Logs/crash.dmp");
    ExpectArchive(path, entries);

    // The newest part, from the start of a line to the very end.
    const std::string kept = Entry(path, "Logs/Tarvikzer3iredazi_receive_2024-01-02.log");
    ASSERT_GT(kept.size(), CSupportReport::kMaxArchiveSize / 2);
    EXPECT_EQ(log.compare(log.size() - kept.size(), kept.size(), kept), 0);
    EXPECT_EQ(log[log.size() - kept.size() - 1], '\n');
    EXPECT_EQ(Entry(path, "Logs/old/Server.LOG"), "an older log\n");

    const std::vector<CSupportReport::LeftOut> expected = {
        {"Logs/Tarvikzer3iredazi_receive_2024-01-02.log", log.size(), kept.size()},
        {"Logs/crash.dmp", fs::file_size(m_Settings + "Logs/crash.dmp"), 0},
    };
    ASSERT_EQ(report.LeftOutFiles().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(report.LeftOutFiles()[i].name, expected[i].name);
        EXPECT_EQ(report.LeftOutFiles()[i].size, expected[i].size);
        EXPECT_EQ(report.LeftOutFiles()[i].kept, expected[i].kept);
    }
    const std::string text = LeftOutText(report.LeftOutFiles());
    EXPECT_EQ(text,
              "\n\nNicht vollst\xC3\xA4ndig im Archiv (es bleibt unter 7000000 Bytes):\n"
              "Logs/Tarvikzer3iredazi_receive_2024-01-02.log: nur die neuesten " +
                  std::to_string(kept.size()) + " von " + std::to_string(log.size()) +
                  " Bytes\nLogs/crash.dmp: ausgelassen (" + std::to_string(expected[1].size) + " Bytes)\n");
    EXPECT_EQ(LeftOutText({}), "");
}

TEST_F(SupportArchiveTest, AReportThatCannotBeSentKeepsItsArchiveAndTheNextOneReplacesIt) {
    SupportReportContext context = Context();
    // A mail server that is not there: the connection is refused at once.
    context.SMTP.m_Server = "127.0.0.1";
    context.SMTP.m_Port = testsupport::FreeLoopbackPort();
    context.TimeoutMs = 5000;
    CSupportReport report(context);
    EXPECT_EQ(report.SendSupportReport("id", "admin@b.example", "now", "broken"), SupportReportResult::MailNotSent);
    const std::string path = report.ArchivePath();
    EXPECT_EQ(path, SupportArchivePath(m_Settings, ::time(nullptr)));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(m_Capture.Count("Support Report Archive created " + path), 1);
    EXPECT_EQ(m_Capture.Count("Add single Attachment " + path), 1);
    EXPECT_EQ(m_Capture.Count("Failed to connect to email server 127.0.0.1: "), 1);

    // The second report of the day starts from nothing: what went meanwhile is not in it.
    fs::remove(m_Settings + "catalog");
    testsupport::WriteFile(m_Settings + "Logs/later.log", "later\n");
    EXPECT_EQ(report.SendSupportReport("id", "admin@b.example", "now", "broken"), SupportReportResult::MailNotSent);
    std::set<std::string> entries = kReportEntries;
    entries.erase("catalog");
    entries.insert("Logs/later.log");
    ExpectArchive(path, entries);
}

TEST_F(SupportArchiveTest, WhatStopsAReportBeforeItIsSent) {
    // No settings folder: no archive, nothing sent.
    SupportReportContext gone = Context();
    gone.SettingsFolder = m_Root / "missing/";
    CSupportReport noFolder(gone);
    EXPECT_EQ(noFolder.SendSupportReport("id", "admin@b.example", "now", "x"), SupportReportResult::ArchiveNotCreated);
    EXPECT_EQ(m_Capture.Count("Support Report cannot create archive\n" + noFolder.ArchivePath()), 1);

    // No sender, or an attachment that is not there: no mail, and no connection is even tried.
    SupportReportContext context = Context();
    context.SMTP.m_Server = "127.0.0.1";
    context.SMTP.m_Port = testsupport::FreeLoopbackPort();
    CSupportReport report(context);
    EXPECT_EQ(report.SendSupportMail(CSupportReport::kSubject, "", "body", m_Settings + "notes.txt"), 1);
    EXPECT_EQ(report.SendSupportMail(CSupportReport::kSubject, "a@b.example", "body", m_Settings + "gone.zip"), 1);
    EXPECT_EQ(m_Capture.Count("Attachment File Not found " + m_Settings + "gone.zip"), 1);
    EXPECT_EQ(m_Capture.Count("Failed to connect"), 0);
}

TEST(WarningMail, TextsByKindAndNoServer) {
    struct tm when {};
    when.tm_year = 124;
    when.tm_mon = 0;
    when.tm_mday = 2;
    when.tm_hour = 3;
    when.tm_min = 4;
    when.tm_sec = 5;
    when.tm_isdst = -1;
    const time_t now = ::mktime(&when);
    const std::string time = "02.01.2024 03:04:05\n";
    const struct {
        int kind;
        std::string body;
    } cases[] = {
        {2, "text\r\nfile://detail\r\n"},
        {3, "text detail was blocked by Tarvik Mailvane at " + time + ".\n \r\n"},
        {4, "text deleted on POP3/IMAP Server!\r\n"},
        {5, "text detail was tried to download by Tarvik Mailvane 1.0 at " + time + ".\n \r\n"},
        {6, "Account 'acc'\r\n\r\ntext\r\n\r\nTarvik Mailvane 1.0 at " + time + ".\r\n"},
        {8, "Account 'acc', destination 'detail'\r\n\r\ntext\r\n\r\nTarvik Mailvane 1.0 at " + time +
                " on machine host.\r\n"},
        {9, ""},
    };
    for (const auto& c : cases) {
        WarningMail mail{"r@b.example", "s", c.kind, "text", "detail", "acc"};
        EXPECT_EQ(WarningMailBody(mail, "1.0", "host", now), c.body) << c.kind;
    }
    testsupport::LogCapture capture;
    CSMTPConfig smtp;
    smtp.m_Sender = "admin@b.example";
    EXPECT_EQ(SendWarningEmail(smtp, 1, {"", "s", 3, "t", "d", "a"}, "1.0", "host", capture.Log(), now), 1);
    EXPECT_EQ(capture.Count("SendWarningEmail: begin send warning  to admin@b.example"), 1);
    EXPECT_EQ(capture.Count("Warning Sender : Invalid SMTP server "), 1);
}

// The start-up hands the e-mail client the program's build, log writer, names and credentials file, and takes
// the log writer back when the program ends.
class EmailFrameworkUi : public CAdminUserInterface {
  public:
    admin::CMessageBoxes& MessageBoxes() override { return m_Boxes; }
    void SetLanguage(admintext::UiLanguage) override {}
    SheetResult RunSettingsSheet(CTarvikMvaneApp&) override {
        m_Seen = qvEmailFramework::GetFrameworkSettings();
        return SheetResult::Cancelled;
    }
    admintest::FakeMessageBoxes m_Boxes;
    qvEmailFramework::FrameworkSettings m_Seen;
};

TEST(SupportReportStartUp, TheEmailClientKnowsTheProgram) {
    testsupport::TempRoot root;
    using platform::Registry;
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Registry::Root::LocalMachine, "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1",
                                  Registry::kAllAccess, key),
              0u);
    ASSERT_EQ(key.SetString(CTarvikMvaneApp::kNtlmCredentialsValue, root / "ntlm.txt"), 0u);
    EmailFrameworkUi ui;
    {
        fs::create_directories(root / "program");
        CTarvikMvaneApp app(root / "program/");
        app.InitInstance(ui);
        EXPECT_EQ(ui.m_Seen.build, qvEmailFramework::FrameworkBuild::Admin);
        EXPECT_EQ(ui.m_Seen.logging, &app.m_Logging);
        EXPECT_EQ(ui.m_Seen.hostName, app.m_ComputerName);
        EXPECT_EQ(ui.m_Seen.dnsDomain, app.m_Config.m_DNSDomain);
        EXPECT_EQ(ui.m_Seen.versionText, app.m_ServiceVersion);
        EXPECT_EQ(ui.m_Seen.ntlmCredentialsFile, root / "ntlm.txt");
    }
    EXPECT_EQ(qvEmailFramework::GetFrameworkSettings().logging, nullptr);
}

}  // namespace
