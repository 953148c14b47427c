// tarvik-config as the administrator runs it, as a process of its own: several at once, one killed while it saves,
// run by a user who cannot read the configuration, and run by root in a settings folder that the service's user
// owns and has filled with whatever it liked.
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/core/AdminStartup.h"
#include "admin/core/AdvancedSettings.h"
#include "admin/core/ConfigLock.h"
#include "admin/core/MasterConfig.h"
#include "admin/core/TarvikMvaneApp.h"
#include "osservices/NamedMutex.h"
#include "platform/FileDescriptor.h"

namespace {

const std::string kProgram = TARVIK_BINARY_DIR "/tarvik-config";

// The names in a folder.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class ConfigProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Settings = m_Root / "var/lib/quorvel/tarvikmailvane/";
        m_Drop = m_Root / "drop/";
        std::filesystem::create_directories(m_Settings);
        std::filesystem::create_directories(m_Drop);
        m_Config = m_Settings + "TarvikMailvane.config";
    }

    // A configuration with the drop folder and the accounts, as the administration program writes it.
    static std::string ConfigText(const std::string& drop, const std::vector<std::string>& accounts) {
        std::string text = "<TARVIK><AdminVersion>1.0.0.612</AdminVersion><POP3><Outbound StoreFolder=\"" + drop +
                           "\"/></POP3><accounts>";
        for (const std::string& address : accounts)
            text += "<mailbox destination=\"" + address + "\" datadir=\"" + drop + address +
                    "/\" password=\"c2VjcmV0\" isdomain=\"false\"/>";
        return text + "</accounts></TARVIK>";
    }

    std::unique_ptr<admintest::ProgramRun> Start(const std::vector<std::string>& args,
                                                 admintest::ProgramRun::Options options = {}) {
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<admintest::ProgramRun>(argv, options);
    }

    // Twenty runs at once, each adding "user<i>@example.com" with the password "password<i>".
    std::vector<std::unique_ptr<admintest::ProgramRun>> StartTwentyAdds() {
        std::vector<std::unique_ptr<admintest::ProgramRun>> runs;
        for (int i = 0; i < 20; ++i) {
            admintest::ProgramRun::Options options;
            options.input = "password" + std::to_string(i) + "\n";
            // Long enough for all twenty in turn on a busy machine; the wait itself is not what is tested here.
            options.env = {"TARVIK_CONFIG_LOCK_WAIT_MS=300000"};
            runs.push_back(Start({"add", "user" + std::to_string(i) + "@example.com"}, options));
        }
        return runs;
    }

    // Whether the run came to read its standard input (an add, for its password: it has read the configuration).
    static bool WaitUntilItReadsItsInput(admintest::ProgramRun& run) {
        const std::string syscall = "/proc/" + std::to_string(run.Pid()) + "/syscall";
        for (int i = 0; i < 30000 && run.Running(); ++i) {
            // read(2) on descriptor 0.
            if (testsupport::ReadFile(syscall).rfind("0 0x0 ", 0) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    testsupport::TempRoot m_Root;
    std::string m_Settings;
    std::string m_Drop;
    std::string m_Config;
};

// Twenty runs at once each add an account: every one of them is in the file afterwards, with its own password.
TEST_F(ConfigProgram, TwentyAddsAtOnceKeepEveryAccount) {
    testsupport::WriteFile(m_Config, ConfigText(m_Drop, {"first@example.com"}));
    std::vector<std::unique_ptr<admintest::ProgramRun>> runs = StartTwentyAdds();
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i]->Wait(), 0) << runs[i]->Err();
        EXPECT_NE(runs[i]->Out().find("was added"), std::string::npos) << runs[i]->Out();
    }

    CMasterConfig config;
    ASSERT_EQ(config.LoadConfigXML(m_Settings), 0) << config.m_LastLoadError;
    ASSERT_EQ(config.GetAccountCount(), 21);
    for (int i = 0; i < 20; ++i) {
        const admin::CAccounts* account = nullptr;
        for (int k = 0; k < config.GetAccountCount(); ++k)
            if (config.GetAccount(k)->m_UID == "user" + std::to_string(i) + "@example.com")
                account = config.GetAccount(k);
        ASSERT_NE(account, nullptr) << i;
        EXPECT_EQ(account->m_PWD, "password" + std::to_string(i));
    }
}

// Twenty runs at once while somebody removes the lock file's name again and again (as a clean-up of a stale lock
// would), in a settings folder of a user of its own where root has it: every run that says it saved has its account
// in the file, and every run that did not says why: that its lock file was removed while it held it, not that a
// program changed the file without waiting for the lock (every one waited).
TEST_F(ConfigProgram, AddsWhileTheLockFileLosesItsNameKeepEveryAccountThatWasSaid) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() == 0 && nobody) {
        ASSERT_EQ(::chown(m_Settings.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const std::string lockPath = m_Settings + "TarvikMailvane.config.lock";
    std::atomic<bool> stop{false};
    std::thread remover([&] {
        while (!stop) {
            ::unlink(lockPath.c_str());
            std::this_thread::yield();
        }
    });
    // A few rounds: two runs that held the lock at once lose an account only now and then.
    for (int round = 0; round < 3 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testsupport::WriteFile(m_Config, ConfigText(m_Drop, {"first@example.com"}));
        std::vector<std::unique_ptr<admintest::ProgramRun>> runs = StartTwentyAdds();
        std::vector<int> status;
        for (auto& run : runs)
            status.push_back(run->Wait());

        CMasterConfig config;
        if (config.LoadConfigXML(m_Settings) != 0) {
            ADD_FAILURE() << config.m_LastLoadError;  // the remover must be stopped before the test ends
            break;
        }
        int saved = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            const admin::CAccounts* account = config.FindAccountForAddress("user" + std::to_string(i) + "@example.com");
            if (status[i] == 0) {
                ++saved;
                EXPECT_NE(runs[i]->Out().find("Saved"), std::string::npos) << runs[i]->Out();
                EXPECT_TRUE(account && account->m_PWD == "password" + std::to_string(i))
                    << "run " << i << " said: " << runs[i]->Out();
            } else {
                EXPECT_EQ(account, nullptr) << i;
                const std::string err = runs[i]->Err();
                EXPECT_NE(err.rfind("tarvik-config: ", 0), std::string::npos) << err;
                EXPECT_EQ(err.find(": \n"), std::string::npos) << err;
                EXPECT_EQ(err.find("without waiting for its lock"), std::string::npos) << err;
            }
        }
        EXPECT_EQ(config.GetAccountCount(), saved + 1);
        EXPECT_GT(saved, 0);
    }
    stop = true;
    remover.join();
}

// An add that read the configuration, then waited (here for its password) while the administration program moved
// the configuration to another settings folder: it follows the move and adds the account there, and writes no new
// configuration where the old one was.
TEST_F(ConfigProgram, AnAddThatWaitedWhileTheConfigurationMovedFollowsIt) {
    testsupport::WriteFile(m_Config, ConfigText(m_Drop, {"first@example.com"}));
    admintest::ProgramRun::Options options;
    options.holdInput = true;
    auto add = Start({"add", "race@example.com"}, options);
    // The run reads its password from standard input once it has found the settings folder and read the file.
    ASSERT_TRUE(WaitUntilItReadsItsInput(*add)) << add->Err();

    CTarvikMvaneApp app(m_Root / "program/");
    app.m_SettingsFolder = m_Settings;
    admintest::FakeMessageBoxes boxes;
    const std::string moved = m_Root / "moved/";
    ASSERT_EQ(admin::MoveSettingsFolder(app, boxes, moved).kind, admin::SettingsFolderMove::Kind::Moved);

    add->Input("race-pass\n");
    add->EndInput();
    EXPECT_EQ(add->Wait(), 0) << add->Err();
    EXPECT_NE(add->Out().find("Saved " + moved + "TarvikMailvane.config"), std::string::npos) << add->Out();
    EXPECT_FALSE(std::filesystem::exists(m_Config));
    CMasterConfig config;
    ASSERT_EQ(config.LoadConfigXML(moved), 0) << config.m_LastLoadError;
    EXPECT_NE(config.FindAccountForAddress("first@example.com"), nullptr);
    EXPECT_NE(config.FindAccountForAddress("race@example.com"), nullptr);

    // The file gone with nobody naming another folder: the change is refused, and nothing is written there.
    add = Start({"add", "late@example.com"}, options);
    ASSERT_TRUE(WaitUntilItReadsItsInput(*add)) << add->Err();
    std::filesystem::rename(moved + "TarvikMailvane.config", m_Root / "aside.config");
    add->Input("late-pass\n");
    add->EndInput();
    EXPECT_EQ(add->Wait(), 1);
    EXPECT_NE(add->Err().find("was moved away or removed while this run waited"), std::string::npos) << add->Err();
    EXPECT_FALSE(std::filesystem::exists(moved + "TarvikMailvane.config"));
}

// A run that cannot have the lock waits only so long, says so and changes nothing: neither while another holds it
// (as the service's user, who owns the settings folder, always can) nor when something else stands at its name.
TEST_F(ConfigProgram, ALockThatCannotBeHadIsSaidAndNothingChanges) {
    testsupport::WriteFile(m_Config, ConfigText(m_Drop, {"first@example.com"}));
    const std::string before = testsupport::ReadFile(m_Config);
    const std::string lockPath = m_Settings + "TarvikMailvane.config.lock";
    const std::string elsewhere = m_Root / "elsewhere";

    struct Case {
        const char* label;
        std::function<void()> prepare;
        const char* said;
    };
    platform::FileDescriptor held;
    platform::NamedMutex turn;
    const Case cases[] = {
        {"held by another program",
         [&] {
             held.Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
             ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
         },
         "is being changed by another program, which holds " /* the lock's path follows */},
        {"a symbolic link at its name",
         [&] {
             held.Reset();
             ::unlink(lockPath.c_str());
             ASSERT_EQ(::symlink(elsewhere.c_str(), lockPath.c_str()), 0);
         },
         "symbolic link"},
        // Another save between its look at the file and its swap holds the saves' turn, whatever became of the lock
        // file's name.
        {"the saves' turn held by another save",
         [&] {
             ::unlink(lockPath.c_str());
             ASSERT_TRUE(turn.Create(admin::CConfigLock::kSaveTurnName));
             ASSERT_TRUE(turn.Owned());
         },
         "holds its lock '" /* the turn's path follows */},
    };
    for (const Case& c : cases) {
        c.prepare();
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"add", "new@example.com"}, {"remove", "first@example.com"}, {"gateway", "127.0.0.1", "110"}}) {
            admintest::ProgramRun::Options options;
            options.input = "pw\n";
            options.env = {"TARVIK_CONFIG_LOCK_WAIT_MS=200"};
            auto run = Start(args, options);
            EXPECT_EQ(run->Wait(), 1) << c.label << " " << args[0];
            EXPECT_NE(run->Err().find(c.said), std::string::npos) << c.label << ": " << run->Err();
            if (turn.Owned()) {
                EXPECT_NE(run->Err().find(admin::CConfigLock::SaveTurnPath()), std::string::npos) << run->Err();
            }
            EXPECT_EQ(run->Out(), "") << c.label;
            EXPECT_EQ(testsupport::ReadFile(m_Config), before) << c.label << " " << args[0];
        }
    }
    // Nothing was made where the link points.
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// Another user who put a link or a FIFO at the name of root's lock for the saves' turn, in the run folder's locks
// that every user may write into, before root's first save: the save removes it and takes its turn on a lock file
// of its own, so that its saves still take turns (a save that held the turn is waited for, not gone past).
TEST_F(ConfigProgram, AnEntryAnotherUserPutAtTheSaveTurnsNameDoesNotTakeTheTurnAway) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    testsupport::WriteFile(m_Config, ConfigText(m_Drop, {"first@example.com"}));
    const std::string turnPath = admin::CConfigLock::SaveTurnPath();
    // The locks folder, as a first named mutex makes it.
    platform::NamedMutex made;
    ASSERT_TRUE(made.Create("Local\\TarvikMailvane.test"));
    made.Close();
    for (const char* entry : {"link", "fifo"}) {
        SCOPED_TRACE(entry);
        ::unlink(turnPath.c_str());
        if (std::string(entry) == "link") {
            ASSERT_EQ(::symlink((m_Root / "elsewhere").c_str(), turnPath.c_str()), 0);
        } else {
            ASSERT_EQ(::mkfifo(turnPath.c_str(), 0666), 0);
        }
        ASSERT_EQ(::lchown(turnPath.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

        admintest::ProgramRun::Options options;
        options.input = "pw\n";
        auto run = Start({"add", std::string("after-") + entry + "@example.com"}, options);
        EXPECT_EQ(run->Wait(), 0) << run->Err();
        struct stat st {};
        ASSERT_EQ(::lstat(turnPath.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // The turn is root's lock now: while another save holds it, a save waits and then says so.
        platform::NamedMutex turn;
        ASSERT_TRUE(turn.Create(admin::CConfigLock::kSaveTurnName));
        ASSERT_TRUE(turn.Owned());
        options.env = {"TARVIK_CONFIG_LOCK_WAIT_MS=200"};
        const std::string before = testsupport::ReadFile(m_Config);
        auto held = Start({"add", std::string("held-") + entry + "@example.com"}, options);
        EXPECT_EQ(held->Wait(), 1);
        EXPECT_NE(held->Err().find(turnPath), std::string::npos) << held->Err();
        EXPECT_EQ(testsupport::ReadFile(m_Config), before);
    }
    EXPECT_FALSE(std::filesystem::exists(m_Root / "elsewhere"));
}

// A settings folder that the registry names through a folder another user owns, or through a link that user could
// re-point: no command reads or writes anything there (no lock either), and each says why.
TEST_F(ConfigProgram, ASettingsFolderReachedThroughAnotherUsersFolderIsNotUsed) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    const auto cases = testsupport::LayOutUntrustedSettingsFolders(m_Root, nobody->pw_uid, nobody->pw_gid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        if (std::filesystem::exists(c.seen))
            testsupport::WriteFile(c.seen + "TarvikMailvane.config", ConfigText(m_Drop, {"victim@example.com"}));
        const std::string before =
            std::filesystem::exists(c.seen) ? testsupport::ReadFile(c.seen + "TarvikMailvane.config") : "";
        ASSERT_EQ(adminstartup::StoreSettingsFolder(c.folder), 0u);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{}, {"add", "new@example.com"}, {"remove", "victim@example.com"}}) {
            admintest::ProgramRun::Options options;
            options.input = "pw\n";
            auto run = Start(args, options);
            EXPECT_EQ(run->Wait(), 1);
            EXPECT_NE(
                run->Err().find("the settings folder " + c.folder + " that the registry names is not used: " + c.why),
                std::string::npos)
                << run->Err();
            EXPECT_NE(run->Err().find(". Nothing was read or written there.\n"), std::string::npos) << run->Err();
            EXPECT_EQ(run->Out(), "");
        }
        if (before.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.seen));
        } else {
            EXPECT_EQ(Names(c.seen), std::set<std::string>{"TarvikMailvane.config"});
            EXPECT_EQ(testsupport::ReadFile(c.seen + "TarvikMailvane.config"), before);
        }
    }
}

// A user who may not enter the settings folder is told that the file cannot be read, and why, not shown an empty
// configuration; nor is a removal taken for one of an address nobody has.
TEST_F(ConfigProgram, AUserWhoCannotReadTheConfigurationIsToldSo) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    testsupport::WriteFile(m_Config, ConfigText(m_Drop, {"first@example.com"}));
    ASSERT_EQ(::chmod(m_Settings.c_str(), 0700), 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"remove", "first@example.com"}, {"add", "new@example.com"}}) {
        admintest::ProgramRun::Options options;
        options.asNobody = true;
        options.input = "pw\n";
        auto run = Start(args, options);
        const std::string label = args.empty() ? "show" : args[0];
        EXPECT_EQ(run->Wait(), 1) << label;
        EXPECT_NE(run->Err().find(m_Config + " cannot be read, so it is left as it is: Permission denied"),
                  std::string::npos)
            << label << ": " << run->Err();
        EXPECT_EQ(run->Out().find("Accounts"), std::string::npos) << label << ": " << run->Out();
    }
}

// Root, in a settings folder of the service's user: whatever that user put at the configuration's name other than a
// file of its own (a link to root's configuration, a second name of it, a file of a third user) is refused with the
// reason; root shows none of its accounts and saves none of its passwords anywhere.
TEST_F(ConfigProgram, RootTakesNoConfigurationTheFolderOwnerPutThereByAnotherName) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_EQ(::chown(m_Settings.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // Root's own configuration elsewhere, with a password nobody else may read.
    const std::string secretFolder = m_Root / "root-only/";
    std::filesystem::create_directories(secretFolder);
    ASSERT_EQ(::chmod(secretFolder.c_str(), 0700), 0);
    const std::string secret = secretFolder + "TarvikMailvane.config";
    const std::string secretText =
        "<TARVIK><AdminVersion>1.0.0.612</AdminVersion><accounts><mailbox destination=\"boss@example.com\" "
        "password=\"VG9wU2VjcmV0\"/></accounts></TARVIK>";
    testsupport::WriteFile(secret, secretText);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

    struct Case {
        const char* label;
        std::function<void()> plant;
        const char* reason;
    };
    const uid_t thirdUser = 54321;
    const Case cases[] = {
        {"a symbolic link to root's file", [&] { ASSERT_EQ(::symlink(secret.c_str(), m_Config.c_str()), 0); },
         "it is a symbolic link"},
        {"a second name of root's file", [&] { ASSERT_EQ(::link(secret.c_str(), m_Config.c_str()), 0); },
         "it has other names as well"},
        {"a file of a third user",
         [&] {
             testsupport::WriteFile(m_Config, secretText);
             ASSERT_EQ(::chown(m_Config.c_str(), thirdUser, thirdUser), 0);
         },
         "it belongs to user 54321"},
    };
    for (const Case& c : cases) {
        ::unlink(m_Config.c_str());
        c.plant();
        const std::set<std::string> names = Names(m_Settings);
        auto show = Start({});
        EXPECT_EQ(show->Wait(), 1) << c.label;
        EXPECT_NE(show->Err().find(c.reason), std::string::npos) << c.label << ": " << show->Err();
        EXPECT_EQ(show->Out().find("boss@example.com"), std::string::npos) << c.label << ": " << show->Out();

        admintest::ProgramRun::Options options;
        options.input = "pw\n";
        auto add = Start({"add", "new@example.com"}, options);
        EXPECT_EQ(add->Wait(), 1) << c.label;
        EXPECT_NE(add->Err().find(c.reason), std::string::npos) << c.label << ": " << add->Err();

        // Nothing new in the folder but the lock; root's file and what stands at the name are as they were.
        std::set<std::string> after = Names(m_Settings);
        after.erase("TarvikMailvane.config.lock");
        EXPECT_EQ(after, names) << c.label;
        EXPECT_EQ(testsupport::ReadFile(secret), secretText) << c.label;
        EXPECT_EQ(testsupport::Attributes(secret).st_uid, 0u) << c.label;
    }
}

// A run killed while it writes the new file leaves no copy of the configuration (with the passwords) beside it, and
// what a kill at the very rename could leave is removed by the next change.
TEST_F(ConfigProgram, AKillWhileSavingLeavesNoCopyOfTheConfiguration) {
    // Large enough that the write takes a while.
    std::vector<std::string> accounts;
    for (int i = 0; i < 10000; ++i)
        accounts.push_back("user" + std::to_string(i) + "@example.com");
    testsupport::WriteFile(m_Config, ConfigText(m_Drop, accounts));
    const std::string before = testsupport::ReadFile(m_Config);
    const std::string lockPath = m_Settings + "TarvikMailvane.config.lock";

    // Which of the run's descriptors is open on a file of the settings folder other than the configuration and its
    // lock: the new file while it is written.
    auto writing = [&](pid_t pid) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        bool found = false;
        while (dir && !found) {
            const dirent* entry = ::readdir(dir);
            if (!entry)
                break;
            char target[4096];
            const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            const std::string path(target, static_cast<size_t>(n));
            found = path.rfind(m_Settings, 0) == 0 && path != m_Config && path != lockPath;
        }
        if (dir)
            ::closedir(dir);
        return found;
    };

    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        admintest::ProgramRun::Options options;
        options.input = "pw\n";
        auto run = Start({"add", "new@example.com"}, options);
        while (!caught && run->Running()) {
            if (writing(run->Pid())) {
                ::kill(run->Pid(), SIGKILL);
                caught = true;
            }
        }
        run->Wait();
        if (!caught)
            testsupport::WriteFile(m_Config, before);
    }
    ASSERT_TRUE(caught) << "no run was seen writing";
    std::set<std::string> names = Names(m_Settings);
    names.erase("TarvikMailvane.config.lock");
    EXPECT_EQ(names, std::set<std::string>{"TarvikMailvane.config"});
    EXPECT_EQ(testsupport::ReadFile(m_Config), before);

    // What a kill between the new file's temporary name and its rename would leave goes with the next change.
    testsupport::WriteFile(m_Config, ConfigText(m_Drop, {"first@example.com"}));
    testsupport::WriteFile(m_Settings + ".TarvikMailvane.config-Ab12Cd", before);
    admintest::ProgramRun::Options options;
    options.input = "pw\n";
    auto run = Start({"add", "new@example.com"}, options);
    EXPECT_EQ(run->Wait(), 0) << run->Err();
    names = Names(m_Settings);
    names.erase("TarvikMailvane.config.lock");
    EXPECT_EQ(names, std::set<std::string>{"TarvikMailvane.config"});
}

}  // namespace
