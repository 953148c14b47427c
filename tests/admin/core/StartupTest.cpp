#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/ServiceTestSupport.h"
#include "admin/core/AdminStartup.h"
#include "admin/core/ConfigLock.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/core/WorkerLog.h"
#include "osservices/NamedMutex.h"
#include "osservices/Registry.h"
#include "platform/FileDescriptor.h"
#include "updater/InstallRecord.h"

namespace {

using admintext::StringId;
using admintext::UiLanguage;

// The user interface of a test: message boxes that answer at once, and a sheet that runs `onSheet` and then ends
// as `result` says (a Finish goes through the application's commit, as the real sheet's does).
class FakeUi : public CAdminUserInterface {
  public:
    admin::CMessageBoxes& MessageBoxes() override { return m_Boxes; }
    void SetLanguage(UiLanguage language) override { m_Language = language; }
    SheetResult RunSettingsSheet(CTarvikMvaneApp& app) override {
        ++m_SheetRuns;
        if (m_OnSheet)
            m_OnSheet(app);
        if (m_Result == SheetResult::Finished && app.CommitSettings(m_Boxes))
            return SheetResult::Finished;
        return SheetResult::Cancelled;
    }

    admintest::FakeMessageBoxes m_Boxes;
    UiLanguage m_Language = UiLanguage::English;
    int m_SheetRuns = 0;
    SheetResult m_Result = SheetResult::Cancelled;
    std::function<void(CTarvikMvaneApp&)> m_OnSheet;
};

std::string RegistryFolderValue() {
    return adminstartup::ReadSettingsFolderValue();
}

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_ProgramFolder = m_Root / "program/";
        std::filesystem::create_directories(m_ProgramFolder);
        m_Settings = m_Root / "var/lib/quorvel/tarvikmailvane/";
        ::setenv("LANG", "C.UTF-8", 1);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
    }
    void TearDown() override { admintext::SetLanguage(UiLanguage::English); }

    testsupport::TempRoot m_Root;
    std::string m_ProgramFolder;  // an empty program folder: no reporter, no service program
    std::string m_Settings;
};

TEST_F(StartupTest, FirstStartFindsTheDefaultFolderAndCancelSavesNothing) {
    FakeUi ui;
    CTarvikMvaneApp app(m_ProgramFolder);
    EXPECT_FALSE(app.InitInstance(ui));
    EXPECT_EQ(app.ExitInstance(), 0);

    EXPECT_EQ(ui.m_SheetRuns, 1);
    EXPECT_EQ(app.m_SettingsFolder, m_Settings);
    struct stat st {};
    ASSERT_EQ(::stat(m_Settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(app.m_NoConfiguration, 1);
    ASSERT_EQ(app.m_Config.m_PreparsedFields.size(), 1u);
    EXPECT_EQ(app.m_Config.m_LogLevel, 3);

    // The cancelled sheet says so, and nothing was written.
    ASSERT_EQ(ui.m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(ui.m_Boxes.m_Shown[0].text, "Your settings changes were not saved.");
    EXPECT_FALSE(std::filesystem::exists(m_Settings + "TarvikMailvane.config"));
    EXPECT_EQ(RegistryFolderValue(), "");

    // The admin build's log: its header, the start line at level 1, the missing reporter at level 3.
    const std::string log =
        testsupport::ReadFile(m_Settings + "Logs/Tarvikzer3iredazi_receive_" + admintest::Today() + ".log");
    EXPECT_EQ(log.rfind("#Software: quorvel Fetchwell\n", 0), 0u) << log;
    EXPECT_NE(log.find("Starting tarvikmailvane  x64 on "), std::string::npos) << log;
    EXPECT_NE(log.find(") - () with mailvaneadmin"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to load libTarvikErrorReporting.so, Error:"), std::string::npos) << log;
    const std::string send =
        testsupport::ReadFile(m_Settings + "Logs/Tarvikzer3iredazi_send_" + admintest::Today() + ".log");
    EXPECT_NE(send.find("Starting tarvikmailvane"), std::string::npos);

    EXPECT_EQ(app.m_Config.m_AdminVersion, adminstartup::AdminVersionText());
    EXPECT_EQ(app.m_Config.m_MailvaneVersion, "");  // no service program beside this one
    EXPECT_EQ(app.SheetTitle(), "Tarvik Mailvane Freehold v x64");
}

// A settings folder that the registry names through a folder another user owns (as an older move took it): the
// program says why, in the user's language, uses nothing there (no configuration read, no log, no lock) and ends.
TEST_F(StartupTest, ASettingsFolderReachedThroughAnotherUsersFolderIsRefusedAndNothingIsWrittenThere) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    const std::string userdir = m_Root / "userdir";
    const std::string settings = userdir + "/settings/";
    std::filesystem::create_directories(settings);
    ASSERT_EQ(::chown(userdir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    testsupport::WriteFile(settings + "TarvikMailvane.config",
                           "<TARVIK><AdminVersion>1.0.0.612</AdminVersion><accounts><mailbox destination=\"victim@"
                           "example.com\" password=\"c2VjcmV0\"/></accounts></TARVIK>");
    ASSERT_EQ(adminstartup::StoreSettingsFolder(settings), 0u);
    for (const char* lang : {"C.UTF-8", "de_DE.UTF-8"}) {
        SCOPED_TRACE(lang);
        ::setenv("LANG", lang, 1);
        FakeUi ui;
        CTarvikMvaneApp app(m_ProgramFolder);
        EXPECT_FALSE(app.InitInstance(ui));
        EXPECT_EQ(app.ExitInstance(), 1);
        EXPECT_EQ(ui.m_SheetRuns, 0);
        ASSERT_EQ(ui.m_Boxes.m_Shown.size(), 1u);
        EXPECT_EQ(ui.m_Boxes.m_Shown[0].icon, admin::MessageIcon::Error);
        const std::string why =
            admintext::FillText(admintext::LoadText(StringId::SettingsWayOfOtherUser), {userdir, "nobody"});
        EXPECT_EQ(ui.m_Boxes.m_Shown[0].text,
                  admintext::FillText(admintext::LoadText(StringId::SettingsFolderRefused), {settings, why}));
        EXPECT_EQ(app.m_Config.GetAccountCount(), 0);
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(settings))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"TarvikMailvane.config"});
        EXPECT_EQ(RegistryFolderValue(), settings);
    }
    EXPECT_NE(std::string(admintext::LoadText(StringId::SettingsFolderRefused)).find("wird nicht verwendet"),
              std::string::npos);
}

// A settings folder that the registry names in a sticky folder open to all, missing at the program's first look at
// it: a user who makes it there right after that look has it refused, and nothing is written into it (no
// configuration with the passwords, no log, no lock). Where nobody came first, the program makes it and uses it.
TEST_F(StartupTest, ASettingsFolderAnotherUserMakesAfterTheFirstLookIsRefused) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    const std::string open = m_Root / "open";
    std::filesystem::create_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    const std::string settings = open + "/settings/";
    ASSERT_EQ(adminstartup::StoreSettingsFolder(settings), 0u);
    struct Case {
        const char* label;
        bool madeByUser;
    };
    for (const Case& c : {Case{"made by another user meanwhile", true}, Case{"made by the program", false}}) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(settings);
        adminstartup::SetAfterWayCheckForTests([&] {
            if (!c.madeByUser)
                return;
            ASSERT_EQ(::mkdir(settings.c_str(), 0755), 0);
            ASSERT_EQ(::chown(settings.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        });
        FakeUi ui;
        CTarvikMvaneApp app(m_ProgramFolder);
        const bool started = app.InitInstance(ui);
        adminstartup::SetAfterWayCheckForTests({});
        struct stat st {};
        ASSERT_EQ(::stat(settings.c_str(), &st), 0);
        if (c.madeByUser) {
            EXPECT_FALSE(started);
            EXPECT_EQ(app.ExitInstance(), 1);
            ASSERT_EQ(ui.m_Boxes.m_Shown.size(), 1u);
            EXPECT_NE(ui.m_Boxes.m_Shown[0].text.find("nobody"), std::string::npos) << ui.m_Boxes.m_Shown[0].text;
            EXPECT_TRUE(std::filesystem::is_empty(settings));
            EXPECT_EQ(st.st_uid, nobody->pw_uid);
        } else {
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(app.m_SettingsFolder, settings);
            app.ExitInstance();
        }
    }
}

// An update installation that was killed half-way is rolled back when the program starts: the new file written
// under its hidden name goes, and so does the record.
TEST_F(StartupTest, AnInterruptedInstallationIsSettledAtStart) {
    testsupport::WriteFile(m_ProgramFolder + "MailvaneAdmin", "version 1");
    testsupport::WriteFile(m_ProgramFolder + ".new-MailvaneAdmin", "version 2");
    InstallRecord record;
    record.phase = InstallPhase::Staging;
    record.entry = "MailvaneAdmin.zip";
    record.files.push_back({"", "MailvaneAdmin", ".new-MailvaneAdmin", ".old-MailvaneAdmin", false, ""});
    {
        platform::FileDescriptor program(::open(m_ProgramFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(WriteInstallRecord(program.Get(), record), 0);
    }
    FakeUi ui;
    CTarvikMvaneApp app(m_ProgramFolder);
    app.InitInstance(ui);
    EXPECT_EQ(testsupport::ReadFile(m_ProgramFolder + "MailvaneAdmin"), "version 1");
    EXPECT_FALSE(std::filesystem::exists(m_ProgramFolder + ".new-MailvaneAdmin"));
    EXPECT_FALSE(std::filesystem::exists(m_ProgramFolder + kInstallRecordName));
}

TEST_F(StartupTest, FinishStoresTheFolderAndSavesTheConfiguration) {
    FakeUi ui;
    ui.m_Result = SheetResult::Finished;
    ui.m_OnSheet = [](CTarvikMvaneApp& app) {
        app.m_Config.m_ServerIP = "127.0.0.1";
        app.m_Config.m_bModified = 1;
    };
    CTarvikMvaneApp app(m_ProgramFolder);
    app.InitInstance(ui);
    EXPECT_TRUE(ui.m_Boxes.m_Shown.empty());
    // The key did not exist: it is made.
    EXPECT_EQ(RegistryFolderValue(), m_Settings);
    CMasterConfig saved;
    ASSERT_EQ(saved.LoadConfigXML(m_Settings), 0);
    EXPECT_EQ(saved.m_ServerIP, "127.0.0.1");
}

TEST_F(StartupTest, AFailedSaveKeepsTheSheetOpenAndSaysWhy) {
    FakeUi ui;
    CTarvikMvaneApp app(m_ProgramFolder);
    app.InitInstance(ui);
    ui.m_Boxes.m_Shown.clear();
    app.m_Config.m_bModified = 1;
    app.m_SettingsFolder = m_Root / "no/such/folder/";
    EXPECT_FALSE(app.CommitSettings(ui.m_Boxes));
    ASSERT_EQ(ui.m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(ui.m_Boxes.m_Shown[0].text, "The settings could not be saved to '" + app.m_SettingsFolder +
                                              "TarvikMailvane.config': The system cannot find the file specified.");
    EXPECT_EQ(app.m_Config.m_bModified, 1);
}

TEST_F(StartupTest, TheRegistryValueNamesTheFolder) {
    ASSERT_EQ(adminstartup::StoreSettingsFolder(m_Root / "custom"), 0u);  // without its final slash
    FakeUi ui;
    CTarvikMvaneApp app(m_ProgramFolder);
    app.InitInstance(ui);
    EXPECT_EQ(app.m_SettingsFolder, m_Root / "custom/");
    EXPECT_TRUE(std::filesystem::is_directory(m_Root / "custom"));
}

TEST_F(StartupTest, AnUnreadableFileIsMovedAsideAndTheDefaultsStay) {
    testsupport::WriteFile(m_Settings + "TarvikMailvane.config", "<TARVIK><POP3></TARVIK>");
    FakeUi ui;
    ui.m_Result = SheetResult::Finished;
    ui.m_OnSheet = [](CTarvikMvaneApp& app) { app.m_Config.m_bModified = 1; };
    CTarvikMvaneApp app(m_ProgramFolder);
    app.InitInstance(ui);

    EXPECT_EQ(app.m_NoConfiguration, 0);
    EXPECT_FALSE(app.m_Config.m_bLoaded);
    EXPECT_EQ(app.m_Config.m_PreparsedFields.size(), 1u);
    std::string backup;
    for (const auto& entry : std::filesystem::directory_iterator(m_Settings))
        if (entry.path().filename().string().rfind("TarvikMailvane_backup_", 0) == 0)
            backup = entry.path().string();
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(testsupport::ReadFile(backup), "<TARVIK><POP3></TARVIK>");

    // The box says why and where the file went.
    ASSERT_EQ(ui.m_Boxes.m_Shown.size(), 1u);
    const std::string& text = ui.m_Boxes.m_Shown[0].text;
    EXPECT_EQ(text.rfind("XML Error: Code = 0x", 0), 0u) << text;
    EXPECT_NE(text.find("\nconfig file '" + m_Settings + "TarvikMailvane.config' renamed to '" + backup + "'"),
              std::string::npos)
        << text;
    // The file the Finish wrote is a new one.
    CMasterConfig saved;
    EXPECT_EQ(saved.LoadConfigXML(m_Settings), 0);
}

// tarvik-config adds an account while the program runs: the program's next save finds that the file is no longer
// the one it read, and asks rather than drop the account. Each answer does what it says, and only that.
TEST_F(StartupTest, ASaveAfterAnotherProgramChangedTheFileAsksFirst) {
    using admin::MessageAnswer;
    const std::string config = m_Settings + "TarvikMailvane.config";
    struct Case {
        MessageAnswer answer;
        bool saved;        // the save reports success
        bool oursInFile;   // the program's change is in the file afterwards
        bool otherInFile;  // tarvik-config's account is
        bool otherInModel;
    };
    const Case cases[] = {
        {MessageAnswer::Cancel, false, false, true, false},
        {MessageAnswer::No, true, true, false, false},
        {MessageAnswer::Yes, false, false, true, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(m_Settings);
        testsupport::WriteFile(config,
                               "<TARVIK><AdminVersion>1.0.0.612</AdminVersion><accounts><mailbox "
                               "destination=\"demo@example.com\" password=\"ZGVtbw==\"/></accounts></TARVIK>");
        FakeUi ui;
        bool saved = true;
        ui.m_OnSheet = [&](CTarvikMvaneApp& app) {
            admintest::ProgramRun::Options options;
            options.input = "pw\n";
            admintest::ProgramRun other({TARVIK_BINARY_DIR "/tarvik-config", "add", "other@example.com"}, options);
            ASSERT_EQ(other.Wait(), 0) << other.Err();
            app.m_Config.m_ServerIP = "127.0.0.9";
            app.m_Config.m_bModified = 1;
            ui.m_Boxes.m_Shown.clear();
            ui.m_Boxes.m_Answers = {c.answer};
            saved = app.SaveConfiguration(ui.m_Boxes);
        };
        CTarvikMvaneApp app(m_ProgramFolder);
        app.InitInstance(ui);
        const int answer = static_cast<int>(c.answer);

        EXPECT_EQ(saved, c.saved) << answer;
        ASSERT_GE(ui.m_Boxes.m_Shown.size(), 1u) << answer;
        const auto& question = ui.m_Boxes.m_Shown[0];
        EXPECT_EQ(question.text.rfind("The configuration file '" + config + "' was changed by another program", 0), 0u)
            << question.text;
        EXPECT_EQ(question.buttons, admin::MessageButtons::YesNoCancel);
        const std::string text = testsupport::ReadFile(config);
        EXPECT_EQ(text.find("127.0.0.9") != std::string::npos, c.oursInFile) << answer << ": " << text;
        EXPECT_EQ(text.find("other@example.com") != std::string::npos, c.otherInFile) << answer << ": " << text;
        EXPECT_NE(text.find("demo@example.com"), std::string::npos) << answer;
        EXPECT_EQ(app.m_Config.FindAccount("other_example_com") != nullptr, c.otherInModel) << answer;
        if (c.answer == MessageAnswer::Yes) {
            // Read again as at a start: the program's unsaved change is gone, the sheet is to be shown anew.
            EXPECT_EQ(app.m_Config.m_ServerIP, "");
            EXPECT_EQ(app.m_Config.m_bModified, 0);
            EXPECT_TRUE(app.TakeSheetReload());
            EXPECT_FALSE(app.TakeSheetReload());
        }
    }
}

// A save that finds the lock held says at once that it waits, and ends that before anything else is said: a lock
// let go during the wait gives a save and no box, one held beyond the wait the reason; a free lock is no wait.
TEST_F(StartupTest, ASaveThatMustWaitForTheLockSaysSoFirst) {
    ::setenv("TARVIK_CONFIG_LOCK_WAIT_MS", "300", 1);
    const std::string lockPath = m_Settings + admin::CConfigLock::kLockName;
    const std::string waiting = admintext::FillText(admintext::LoadText(StringId::ConfigWaiting), {lockPath, "1"});
    enum class Holder { None, LetsGo, Keeps };
    const struct Case {
        Holder holder;
        bool saved;
    } cases[] = {{Holder::None, true}, {Holder::LetsGo, true}, {Holder::Keeps, false}};
    for (const Case& c : cases) {
        const int label = static_cast<int>(c.holder);
        FakeUi ui;
        CTarvikMvaneApp app(m_ProgramFolder);
        app.InitInstance(ui);
        ui.m_Boxes.m_Shown.clear();
        platform::FileDescriptor held;
        if (c.holder != Holder::None) {
            held.Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
        }
        if (c.holder == Holder::LetsGo)
            ui.m_Boxes.m_OnWaiting = [&held] { held.Reset(); };
        app.m_Config.m_ServerIP = "127.0.0.7";
        app.m_Config.m_bModified = 1;
        EXPECT_EQ(app.SaveConfiguration(ui.m_Boxes), c.saved) << label;
        EXPECT_FALSE(ui.m_Boxes.m_bWaiting) << label;
        EXPECT_EQ(ui.m_Boxes.m_Waits,
                  c.holder == Holder::None ? std::vector<std::string>{} : std::vector<std::string>{waiting})
            << label;
        ASSERT_EQ(ui.m_Boxes.m_Shown.size(), c.saved ? 0u : 1u) << label;
        if (!c.saved) {
            EXPECT_FALSE(ui.m_Boxes.m_Shown[0].duringWait);
            EXPECT_NE(ui.m_Boxes.m_Shown[0].text.find(lockPath), std::string::npos) << ui.m_Boxes.m_Shown[0].text;
        }
        EXPECT_EQ(testsupport::ReadFile(m_Settings + "TarvikMailvane.config").find("127.0.0.7") != std::string::npos,
                  c.saved)
            << label;
        std::filesystem::remove(m_Settings + "TarvikMailvane.config");
    }
    ::unsetenv("TARVIK_CONFIG_LOCK_WAIT_MS");
}

// Root starts the program in a settings folder of the service's user, who has put a link to root's own
// configuration at the file's name: the program shows none of its accounts, says why, and its save writes none of
// them into a file of that user.
TEST_F(StartupTest, RootStartsWithoutTheAccountsOfAConfigurationLinkedIntoItsFolder) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    std::filesystem::create_directories(m_Settings);
    ASSERT_EQ(::chown(m_Settings.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string secret = m_Root / "root-only/TarvikMailvane.config";
    const std::string secretText =
        "<TARVIK><AdminVersion>1.0.0.612</AdminVersion><accounts><mailbox destination=\"boss@example.com\" "
        "password=\"VG9wU2VjcmV0\"/></accounts></TARVIK>";
    testsupport::WriteFile(secret, secretText);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string config = m_Settings + "TarvikMailvane.config";
    ASSERT_EQ(::symlink(secret.c_str(), config.c_str()), 0);

    FakeUi ui;
    ui.m_Result = SheetResult::Finished;
    int accountsShown = -1;
    ui.m_OnSheet = [&](CTarvikMvaneApp& app) {
        accountsShown = app.m_Config.GetAccountCount();
        app.m_Config.m_bModified = 1;
    };
    CTarvikMvaneApp app(m_ProgramFolder);
    app.InitInstance(ui);

    EXPECT_EQ(accountsShown, 0);
    ASSERT_GE(ui.m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(ui.m_Boxes.m_Shown[0].text.rfind("The configuration file cannot be read: it is a symbolic link\n", 0), 0u)
        << ui.m_Boxes.m_Shown[0].text;
    const std::string saved = testsupport::ReadFile(config);
    EXPECT_EQ(testsupport::Attributes(config).st_uid, nobody->pw_uid);
    EXPECT_TRUE(S_ISREG(testsupport::Attributes(config).st_mode));
    EXPECT_EQ(saved.find("boss@example.com"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("VG9wU2VjcmV0"), std::string::npos) << saved;
    EXPECT_EQ(testsupport::ReadFile(secret), secretText);
}

TEST(StartupBackup, ANameThatIsTakenGetsASuffix) {
    testsupport::TempRoot root;
    const std::string folder = root / "";
    const time_t when = 1700000000;
    struct tm local {};
    localtime_r(&when, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);

    for (int round = 1; round <= 3; ++round) {
        testsupport::WriteFile(folder + "TarvikMailvane.config", "round " + std::to_string(round));
        const adminstartup::BackupOutcome outcome = adminstartup::MoveConfigToBackup(folder, when);
        ASSERT_TRUE(outcome.moved) << outcome.error;
        const std::string expected =
            round == 1 ? folder + "TarvikMailvane_backup_" + stamp + ".config"
                       : folder + "TarvikMailvane_backup_" + stamp + "_" + std::to_string(round) + ".config";
        EXPECT_EQ(outcome.backupPath, expected);
        EXPECT_EQ(testsupport::ReadFile(expected), "round " + std::to_string(round));
    }
    // Nothing to move: the reason is given.
    const adminstartup::BackupOutcome missing = adminstartup::MoveConfigToBackup(folder, when);
    EXPECT_FALSE(missing.moved);
    EXPECT_EQ(missing.error, ENOENT);
}

TEST_F(StartupTest, ASecondInstanceEndsSilently) {
    platform::NamedMutex first;
    ASSERT_TRUE(first.Create(CTarvikMvaneApp::kInstanceMutexName));
    ASSERT_TRUE(first.Owned());
    FakeUi ui;
    CTarvikMvaneApp app(m_ProgramFolder);
    EXPECT_FALSE(app.InitInstance(ui));
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_EQ(ui.m_SheetRuns, 0);
    EXPECT_TRUE(ui.m_Boxes.m_Shown.empty());
    EXPECT_FALSE(std::filesystem::exists(m_Settings));
}

TEST_F(StartupTest, TheReporterIsBoundByItsPathAndConfigured) {
    FakeUi ui;
    std::string folder;
    uint32_t flags = 0;
    ui.m_OnSheet = [&](CTarvikMvaneApp& app) {
        EXPECT_TRUE(app.m_ErrorReporter.IsLoaded());
        flags = app.m_ErrorReporter.GetFlags();
        folder = app.m_ErrorReporter.GetDirectory();
    };
    CTarvikMvaneApp app(TARVIK_FAKE_REPORTER_DIR);
    app.InitInstance(ui);
    EXPECT_EQ(flags, 0xFF7Fu);
    EXPECT_EQ(folder, m_Settings + "Logs");
    EXPECT_TRUE(std::filesystem::is_directory(m_Settings + "Logs"));
    EXPECT_FALSE(app.m_ErrorReporter.IsLoaded());  // unloaded once the sheet is closed

    // Only an absolute program folder is tried.
    admin::CErrorReporterBinding binding;
    std::string error;
    EXPECT_FALSE(binding.Load("relative/", error));
    EXPECT_FALSE(binding.Configure(1, "/tmp"));
}

// The threads the program starts itself ask the reporter for an alternate signal stack first thing: the service
// monitor, which runs while the sheet is open, has asked from its own thread.
TEST_F(StartupTest, TheProgramsOwnThreadsAskTheReporterForAnAlternateStack) {
    FakeUi ui;
    int calls = 0;
    int lastThread = 0;
    ui.m_OnSheet = [&](CTarvikMvaneApp&) {
        const std::string path = std::string(TARVIK_FAKE_REPORTER_DIR) + admin::CErrorReporterBinding::kFileName;
        void* fake = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(fake, nullptr) << dlerror();
        auto counted = reinterpret_cast<int (*)(int*)>(dlsym(fake, "FakeReporterThreadStackCalls"));
        ASSERT_NE(counted, nullptr);
        admintest::WaitUntil([&] { return counted(nullptr) > 0; });
        calls = counted(&lastThread);
        dlclose(fake);
    };
    CTarvikMvaneApp app(TARVIK_FAKE_REPORTER_DIR);
    app.InitInstance(ui);
    app.ExitInstance();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(lastThread, 0);
    EXPECT_NE(lastThread, static_cast<int>(::gettid()));
}

// Run as root, the program writes into the log folder only when it is root's (or the program's user's) and no link:
// the service's user, who may own the settings folder, must not steer its files elsewhere, at start or later.
TEST_F(StartupTest, LogsAndReportsGoOnlyIntoALogFolderOfItsOwn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    namespace fs = std::filesystem;
    const std::string logs = m_Settings + "Logs";
    const std::string elsewhere = m_Root / "elsewhere";
    const struct {
        const char* label;
        std::function<void()> before;        // what the service's user did before the start
        const char* refusal;                 // what the start says, or nothing
        std::function<void()> whileRunning;  // what it does while the sheet is open
    } cases[] = {
        {"a link", [&] { fs::create_symlink(elsewhere, logs); }, "is a link or no folder.", nullptr},
        {"another user's folder", [&] { fs::create_directories(logs), ::chown(logs.c_str(), 4242, 4242); },
         "belongs to user '4242'.", nullptr},
        {"a link planted later", nullptr, nullptr,
         [&] {
             fs::rename(logs, logs + ".old");
             fs::create_symlink(elsewhere, logs);
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(m_Settings);
        fs::remove_all(elsewhere);
        fs::create_directories(m_Settings);
        fs::create_directories(elsewhere);
        if (c.before)
            c.before();
        FakeUi ui;
        std::string reports;
        ui.m_OnSheet = [&](CTarvikMvaneApp& app) {
            reports = app.m_ErrorReporter.GetDirectory();
            if (c.whileRunning)
                c.whileRunning();
            app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "from the sheet", LogLevel::Basic);
            std::shared_ptr<CWorkerLog> worker = app.MakeWorkerLog();
            std::thread([&app, worker] {
                app.WriteAdminLogEntry("from another thread");
                worker->Log().WriteOldLogEntry(LOG_ADMIN, "from a worker", LogLevel::Basic);
            }).join();
        };
        CTarvikMvaneApp app(TARVIK_FAKE_REPORTER_DIR);
        app.InitInstance(ui);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.label;
        if (c.refusal) {
            EXPECT_NE(reports, logs) << c.label;
            ASSERT_EQ(ui.m_Boxes.m_Shown.size(), 2u) << c.label;
            EXPECT_EQ(ui.m_Boxes.m_Shown[0].text.rfind(
                          admintext::FillText(admintext::LoadText(StringId::LogFolderRefused), {logs + " "}), 0),
                      0u)
                << ui.m_Boxes.m_Shown[0].text;
            EXPECT_NE(ui.m_Boxes.m_Shown[0].text.find(c.refusal), std::string::npos) << ui.m_Boxes.m_Shown[0].text;
        } else {
            // The entries went on into the folder the program took at the start, wherever its name went.
            EXPECT_EQ(reports, logs);
            EXPECT_EQ(ui.m_Boxes.m_Shown.size(), 1u);
            std::string written;
            for (const auto& entry : fs::directory_iterator(logs + ".old"))
                written += testsupport::ReadFile(entry.path());
            EXPECT_NE(written.find("from the sheet"), std::string::npos);
            EXPECT_NE(written.find("from another thread"), std::string::npos);
            EXPECT_NE(written.find("from a worker"), std::string::npos);
        }
    }
}

// A folder name with a line end in it (the settings folder may lie in a folder a user named): the program's hint names
// it on its one line, the line end escaped, so that no line of the hint is the name's own.
TEST_F(StartupTest, AHintNamesAFolderOnItsOwnLine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string root = m_Root / "a\nNo log files are refused";
    const std::string settings = root + "/var/lib/quorvel/tarvikmailvane/";
    std::filesystem::create_directories(settings + "Logs");
    ASSERT_EQ(::chown((settings + "Logs").c_str(), 4242, 4242), 0);
    ::setenv("TARVIK_SYSROOT", root.c_str(), 1);
    FakeUi ui;
    CTarvikMvaneApp app(m_ProgramFolder);
    app.InitInstance(ui);
    ::setenv("TARVIK_SYSROOT", m_Root.Path().c_str(), 1);
    ASSERT_EQ(ui.m_Boxes.m_Shown.size(), 2u);
    const std::string& said = ui.m_Boxes.m_Shown[0].text;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    EXPECT_NE(said.find(m_Root / "a\\x0ANo log files are refused/var/lib/quorvel/tarvikmailvane/Logs belongs to user "
                                 "'4242'."),
              std::string::npos)
        << said;
}

// The service under a user of its own owns the settings folder, and so its Logs: the program, run as root, logs
// there (from every thread) as that user's files, with no warning, whether it finds Logs or makes it. Only a Logs of
// anybody else's is warned of, once, and gets nothing.
TEST_F(StartupTest, InTheServiceUsersSettingsFolderItLogsAsThatUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    namespace fs = std::filesystem;
    constexpr uid_t kServiceUser = 4242;
    const std::string logs = m_Settings + "Logs";
    const struct {
        const char* label;
        int logsOwner;  // -1: no Logs before the start
        bool taken;
    } cases[] = {
        {"Logs made at the start", -1, true},
        {"the service user's Logs", static_cast<int>(kServiceUser), true},
        {"root's Logs", 0, true},
        {"a third user's Logs", 4343, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(m_Settings);
        fs::create_directories(m_Settings);
        ASSERT_EQ(::chown(m_Settings.c_str(), kServiceUser, kServiceUser), 0);
        if (c.logsOwner >= 0) {
            fs::create_directories(logs);
            ASSERT_EQ(::chown(logs.c_str(), static_cast<uid_t>(c.logsOwner), 0), 0);
        }
        FakeUi ui;
        std::string reports;
        ui.m_OnSheet = [&](CTarvikMvaneApp& app) {
            reports = app.m_ErrorReporter.GetDirectory();
            std::shared_ptr<CWorkerLog> worker = app.MakeWorkerLog();
            std::thread([worker] {
                worker->Log().WriteOldLogEntry(LOG_ADMIN, "from a worker", LogLevel::Basic);
            }).join();
        };
        CTarvikMvaneApp app(TARVIK_FAKE_REPORTER_DIR);
        app.InitInstance(ui);
        // The sheet's cancel is said in either case; the refused folder before it.
        ASSERT_EQ(ui.m_Boxes.m_Shown.size(), c.taken ? 1u : 2u) << c.label;
        if (!c.taken) {
            EXPECT_NE(ui.m_Boxes.m_Shown[0].text.find("belongs to user '4343'"), std::string::npos)
                << ui.m_Boxes.m_Shown[0].text;
            EXPECT_NE(reports, logs);
            EXPECT_TRUE(fs::is_empty(logs)) << c.label;
            continue;
        }
        EXPECT_EQ(reports, logs) << c.label;
        struct stat st {};
        ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
        const uid_t owner = c.logsOwner >= 0 ? static_cast<uid_t>(c.logsOwner) : kServiceUser;
        EXPECT_EQ(st.st_uid, owner) << c.label;
        std::string written;
        for (const auto& entry : fs::directory_iterator(logs)) {
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, owner) << entry.path();
            EXPECT_EQ(st.st_mode & 07777, 0640u) << entry.path();
            written += testsupport::ReadFile(entry.path());
        }
        EXPECT_NE(written.find("Starting tarvikmailvane"), std::string::npos) << c.label;
        EXPECT_NE(written.find("from a worker"), std::string::npos) << c.label;
    }
}

TEST_F(StartupTest, GermanTextsFollowTheLocale) {
    ::setenv("LANG", "de_DE.UTF-8", 1);
    FakeUi ui;
    CTarvikMvaneApp app(m_ProgramFolder);
    app.InitInstance(ui);
    EXPECT_EQ(ui.m_Language, UiLanguage::German);
    ASSERT_EQ(ui.m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(ui.m_Boxes.m_Shown[0].text, "Ihre \xC3\x84nderungen an den Einstellungen wurden nicht gespeichert.");
    EXPECT_EQ(app.PlaceholderText(), "Bitte w\xC3\xA4hlen Sie einen Unterpunkt von '%s'.");
}

// Started by a user who cannot write the settings folder or the registry store: one box says so at start; an
// unreadable file that cannot be moved aside is said and never written over.
TEST_F(StartupTest, WithoutTheRightsItSaysSoAtStart) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a part of the test as another user";
    std::filesystem::create_directories(m_Settings);
    std::filesystem::create_directories(m_Root / "var/lib/tarvikmailvane");
    ::chmod(m_Settings.c_str(), 0755);
    const std::string config = m_Settings + "TarvikMailvane.config";
    testsupport::WriteFile(config, "<TARVIK/>");
    ::chmod(config.c_str(), 0600);  // root's, unreadable to the user
    const std::string programFolder = m_ProgramFolder;
    const std::string settings = m_Settings;
    const std::string store = m_Root / "var/lib/tarvikmailvane/";

    const int status = admintest::RunAsNobody([&]() -> int {
        FakeUi ui;
        ui.m_Result = SheetResult::Finished;
        ui.m_OnSheet = [](CTarvikMvaneApp& app) { app.m_Config.m_bModified = 1; };
        CTarvikMvaneApp app(programFolder);
        app.InitInstance(ui);
        const auto& shown = ui.m_Boxes.m_Shown;
        if (shown.size() != 4)
            return 10 + static_cast<int>(shown.size());
        // 1: the file could not be moved aside.
        if (shown[0].text.find("config file '" + config + "' could not be renamed to '") == std::string::npos ||
            shown[0].text.find("Permission denied") == std::string::npos)
            return 2;
        // 2: the rights, both places and who owns them.
        const std::string expected = "As user 'nobody' this program cannot save the settings:\n" + settings +
                                     " (only user 'root' may write there)\n" + store +
                                     " (only user 'root' may write there)\n"
                                     "Start the program as that user to change the settings.";
        if (shown[1].text != expected)
            return 3;
        // 3: the Finish refuses to write over the file; 4: nothing was saved.
        if (shown[2].text.find("is not overwritten") == std::string::npos)
            return 4;
        if (shown[3].text != "Your settings changes were not saved.")
            return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testsupport::ReadFile(config), "<TARVIK/>");
}

TEST_F(StartupTest, RoutinesWithoutACaller) {
    FakeUi ui;
    CTarvikMvaneApp app(m_ProgramFolder);
    EXPECT_FALSE(app.CheckAccountAndSmtpConfig(ui.m_Boxes));
    app.m_Config.AddAccount("a@example.org");
    EXPECT_FALSE(app.CheckAccountAndSmtpConfig(ui.m_Boxes));
    app.m_Config.m_SMTPConfig.m_Server = "smtp.example.org";
    EXPECT_TRUE(app.CheckAccountAndSmtpConfig(ui.m_Boxes));
    ASSERT_EQ(ui.m_Boxes.m_Shown.size(), 2u);
    EXPECT_EQ(ui.m_Boxes.m_Shown[0].text, admintext::LoadText(StringId::NoAccount, UiLanguage::English));
    EXPECT_EQ(ui.m_Boxes.m_Shown[1].text, "SMTP-Server is empty! Please set a default SMTP-server.");

    EXPECT_EQ(CTarvikMvaneApp::GetFetchwellServiceFolder(), "");
    platform::Registry::Key key;
    ASSERT_EQ(platform::Registry::CreateKey(platform::Registry::Root::LocalMachine,
                                            "SYSTEM\\CurrentControlSet\\Services\\TarvikFetchwellService",
                                            platform::Registry::kAllAccess, key),
              0u);
    ASSERT_EQ(key.SetString("ImagePath", "\"/opt/Tarvik/TarvikFetchwellService\" -run"), 0u);
    EXPECT_EQ(CTarvikMvaneApp::GetFetchwellServiceFolder(), "/opt/Tarvik/");
    EXPECT_EQ(CTarvikMvaneApp::CrashCallback(), 1);
}

}  // namespace
