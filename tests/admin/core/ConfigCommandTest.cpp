// The configuration from the command line: the file it writes is the administration program's, which the service
// reads; what it refuses leaves the file as it was.
#include "admin/core/ConfigCommand.h"

#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/core/MasterConfig.h"
#include "foundation/Accounts.h"
#include "foundation/AccountsManager.h"
#include "foundation/ServerConfig.h"
#include "foundation/TasksManager.h"

namespace {

class ConfigCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Settings = m_Root / "var/lib/quorvel/tarvikmailvane/";
        m_Drop = m_Root / "drop/";
        std::filesystem::create_directories(m_Settings);
        std::filesystem::create_directories(m_Drop);
    }

    // Runs the command with `password` as what the password reader gives (none when null).
    int Run(const std::vector<std::string>& args, const char* password = "s3cret") {
        m_Out.clear();
        m_Err.clear();
        configcommand::Streams streams;
        streams.Out = [this](const std::string& text) { m_Out += text; };
        streams.Err = [this](const std::string& text) { m_Err += text; };
        streams.ReadPassword = [password](const std::string&, std::string& out) {
            if (!password)
                return false;
            out = password;
            return true;
        };
        return configcommand::Run(args, m_Settings, streams);
    }
    std::string Config() const { return m_Settings + "TarvikMailvane.config"; }

    testsupport::TempRoot m_Root;
    std::string m_Settings;
    std::string m_Drop;
    std::string m_Out;
    std::string m_Err;
};

TEST_F(ConfigCommand, AccountsAndTheGatewayAreWrittenAsTheAdministrationProgramWritesThemAndTheServiceReadsThem) {
    // Root writes into a settings folder of the service's own user: the file is that user's, as the program's is.
    const struct passwd* nobody = ::getpwnam("nobody");
    const bool root = ::geteuid() == 0 && nobody;
    if (root) {
        ASSERT_EQ(::chown(m_Settings.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // The drop folder the configuration names from the start, as the administration program's first save would.
    testsupport::WriteFile(Config(), "<TARVIK><POP3><Outbound StoreFolder=\"" + m_Drop + "\"/></POP3></TARVIK>");

    ASSERT_EQ(Run({"add", " Demo@Example.com "}), 0) << m_Err;
    EXPECT_NE(
        m_Out.find("The account Demo@Example.com was added; its mailbox folder is " + m_Drop + "Demo_Example_com/."),
        std::string::npos)
        << m_Out;
    ASSERT_EQ(Run({"add", "other@example.com"}, "second"), 0) << m_Err;
    ASSERT_EQ(Run({"gateway", "127.0.0.1", "11110"}), 0) << m_Err;
    EXPECT_NE(m_Out.find("The POP3 gateway listens on 127.0.0.1 port 11110.\n"), std::string::npos) << m_Out;
    ASSERT_EQ(Run({"remove", "OTHER@example.com"}), 0) << m_Err;
    ASSERT_EQ(Run({}), 0) << m_Err;
    EXPECT_NE(m_Out.find("POP3 gateway: on, 127.0.0.1 port 11110\nDrop folder: " + m_Drop +
                         "\nAccounts: 1\n  Demo@Example.com  " + m_Drop + "Demo_Example_com/\n"),
              std::string::npos)
        << m_Out;

    const std::string text = testsupport::ReadFile(Config());
    EXPECT_EQ(text.rfind("<TARVIK><MailvaneVersion>", 0), 0u) << text;  // no declaration, one line
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_NE(text.find("password=\"czNjcmV0\""), std::string::npos) << text;  // Base64, never the clear text
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(Config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
    }

    CServerConfig config;
    CAccountsManager accounts;
    CTasksManager tasks;
    ConfigLoadContext context;
    context.SettingsFolder = m_Settings;
    context.DropFolder = m_Drop;
    context.Accounts = &accounts;
    context.Tasks = &tasks;
    ASSERT_EQ(config.LoadServiceScheduleXML(context), 0);
    EXPECT_TRUE(config.UseOutboundPop3);
    EXPECT_EQ(config.ServerIP, "127.0.0.1");
    EXPECT_EQ(config.ServerPort, 11110);
    ASSERT_EQ(accounts.GetCount(), 1);
    EXPECT_EQ(accounts.GetAt(0)->m_Address, "Demo@Example.com");
    EXPECT_EQ(accounts.GetAt(0)->m_Password, "s3cret");
}

TEST_F(ConfigCommand, AShowWithoutAFileSaysThatItShowsTheDefaults) {
    ASSERT_EQ(Run({}), 0) << m_Err;
    EXPECT_EQ(m_Out.rfind("Configuration: " + Config() + " (there is no such file yet: these are the defaults;", 0), 0u)
        << m_Out;
    EXPECT_NE(m_Out.find("\nAccounts: 0\n"), std::string::npos) << m_Out;
    EXPECT_FALSE(std::filesystem::exists(Config()));
    // Once there is a file, the path stands alone.
    ASSERT_EQ(Run({"add", "a@example.com"}), 0) << m_Err;
    ASSERT_EQ(Run({}), 0) << m_Err;
    EXPECT_EQ(m_Out.rfind("Configuration: " + Config() + "\n", 0), 0u) << m_Out;
}

TEST_F(ConfigCommand, WhatItRefusesLeavesTheFileAsItWas) {
    ASSERT_EQ(Run({"add", "demo@example.com"}), 0) << m_Err;
    const std::string before = testsupport::ReadFile(Config());
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* password;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"an address an account has", {"add", "DEMO@example.com"}, "x", 1, "has the address DEMO@example.com already"},
        {"no e-mail address", {"add", "not an address"}, "x", 1, "is no e-mail address"},
        {"no password", {"add", "new@example.com"}, "", 1, "no password was given"},
        {"no password to read", {"add", "new@example.com"}, nullptr, 1, "no password was given"},
        {"a letter beyond ASCII",
         {"add", "new@example.com"},
         "p\xC3\xA4sswort",
         1,
         "no POP3 client can log in with that password: it holds a character outside printable ASCII"},
        {"a blank at an end", {"add", "new@example.com"}, "secret ", 1, "a blank at its start or end"},
        {"only blanks for an address", {"add", "   "}, "x", 1, "no address was given"},
        {"port 0, which the service refuses", {"gateway", "127.0.0.1", "0"}, "x", 1, "a port from 1 to 65535"},
        {"a port with a sign", {"gateway", "127.0.0.1", "+80"}, "x", 1, "a port from 1 to 65535"},
        {"no such account", {"remove", "new@example.com"}, "x", 1, "no account has the address"},
        {"a port out of range", {"gateway", "127.0.0.1", "65536"}, "x", 1, "a port from 1 to 65535"},
        {"no IPv4 address", {"gateway", "localhost", "110"}, "x", 1, "an IPv4 address"},
        {"an unknown command", {"drop", "/tmp"}, "x", 2, "Usage: tarvik-config"},
        {"a word too many", {"add", "a@example.com", "b"}, "x", 2, "Usage: tarvik-config"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.args, c.password), c.status) << c.label;
        EXPECT_NE(m_Err.find(c.said), std::string::npos) << c.label << ": " << m_Err;
        EXPECT_EQ(testsupport::ReadFile(Config()), before) << c.label;
    }

    // A file it cannot read is never replaced.
    testsupport::WriteFile(Config(), "<TARVIK><accounts>");
    EXPECT_EQ(Run({"add", "new@example.com"}), 1);
    EXPECT_NE(m_Err.find("cannot be read, so it is left as it is"), std::string::npos) << m_Err;
    EXPECT_EQ(testsupport::ReadFile(Config()), "<TARVIK><accounts>");
}

// A save replaces only the file it read. Here another change comes in between this run's look at the file and its
// swap (as when the lock file's name was removed and two changes held a lock at once), and a third writer's new file
// is given the very number the file read had: the run must still not write over that file, or the account the third
// writer said it saved would be gone.
TEST_F(ConfigCommand, ASaveNeverReplacesAFileItDidNotReadThoughItHasTheNumberOfTheOneItRead) {
    ASSERT_EQ(Run({"add", "first@example.com"}), 0) << m_Err;
    const std::string read = testsupport::ReadFile(Config());
    // What the third writer saved: the file as read, with its own account.
    const std::string theirs = read.substr(0, read.find("</accounts>")) +
                               "<mailbox destination=\"theirs@example.com\" datadir=\"" + m_Drop +
                               "theirs/\" password=\"c2VjcmV0\" isdomain=\"false\"/></accounts></TARVIK>";
    bool reused = false;
    CMasterConfig::SetBeforeReplaceForTests([&] {
        const ino_t number = testsupport::Attributes(Config()).st_ino;
        // Another change replaces the file read.
        testsupport::WriteFile(m_Settings + "between", read);
        ASSERT_EQ(::rename((m_Settings + "between").c_str(), Config().c_str()), 0);
        // New files until one has the number of the file read, which then takes the name.
        std::vector<std::string> made;
        for (int i = 0; i < 5000 && !reused; ++i) {
            const std::string name = m_Settings + "probe" + std::to_string(i);
            testsupport::WriteFile(name, theirs);
            made.push_back(name);
            if (testsupport::Attributes(name).st_ino == number) {
                ASSERT_EQ(::rename(name.c_str(), Config().c_str()), 0);
                made.pop_back();
                reused = true;
            }
        }
        for (const std::string& name : made)
            ::unlink(name.c_str());
        if (!reused) {
            testsupport::WriteFile(m_Settings + "between", theirs);
            ASSERT_EQ(::rename((m_Settings + "between").c_str(), Config().c_str()), 0);
        }
    });
    const int status = Run({"add", "mine@example.com"});
    CMasterConfig::SetBeforeReplaceForTests({});

    const std::string now = testsupport::ReadFile(Config());
    EXPECT_NE(now.find("theirs@example.com"), std::string::npos)
        << "the run said: " << m_Out << m_Err << (reused ? " (the number was given again)" : "");
    if (status == 0) {
        EXPECT_NE(now.find("mine@example.com"), std::string::npos);
    } else {
        EXPECT_EQ(now, theirs);
        EXPECT_NE(m_Err.find("try again"), std::string::npos) << m_Err;
    }
}

// --- tarvik-config as the administrator runs it ---

constexpr const char* kProgram = TARVIK_BINARY_DIR "/tarvik-config";

struct Ran {
    int status = -1;  // the exit status; -1 when it did not end by itself
    std::string out, err;
};

// Runs tarvik-config with `args` on the test's machine root (TARVIK_SYSROOT, which the fixture sets), `input` as
// its standard input.
Ran RunProgram(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    admintest::ProgramRun::Options options;
    options.input = input;
    admintest::ProgramRun run(argv, options);
    Ran ran;
    ran.status = run.Wait();
    ran.out = run.Out();
    ran.err = run.Err();
    return ran;
}

// The passwords of the accounts as the service reads them.
std::map<std::string, std::string> ServicePasswords(const std::string& settings, const std::string& drop) {
    CServerConfig config;
    CAccountsManager accounts;
    CTasksManager tasks;
    ConfigLoadContext context;
    context.SettingsFolder = settings;
    context.DropFolder = drop;
    context.Accounts = &accounts;
    context.Tasks = &tasks;
    std::map<std::string, std::string> passwords;
    if (config.LoadServiceScheduleXML(context) != 0)
        return passwords;
    for (int i = 0; i < accounts.GetCount(); ++i)
        passwords[accounts.GetAt(i)->m_Address] = accounts.GetAt(i)->m_Password;
    return passwords;
}

// What the program saves a client can log in with: a password with blanks is taken whole; one the gateway cannot
// take is refused with the reason and nothing is saved, a zero byte read from standard input included. The port is
// said as the number saved.
TEST_F(ConfigCommand, TheProgramSavesOnlyPasswordsAClientCanSendAndSaysThePortItSaved) {
    ASSERT_EQ(RunProgram({"add", "two@example.com"}, "two words\n").status, 0);
    const std::string before = testsupport::ReadFile(Config());
    const struct {
        const char* what;
        std::string input;
        const char* said;
    } refused[] = {
        {"a letter beyond ASCII", "p\xC3\xA4sswort\n", "it holds a character outside printable ASCII"},
        {"a zero byte", std::string("sec\0ret\n", 8), "it holds a character outside printable ASCII"},
        {"a blank at its start", " secret\n", "it holds a blank at its start or end"},
        {"no password", "\n", "no password was given"},
    };
    for (const auto& r : refused) {
        const Ran ran = RunProgram({"add", "new@example.com"}, r.input);
        EXPECT_EQ(ran.status, 1) << r.what;
        EXPECT_NE(ran.err.find(r.said), std::string::npos) << r.what << ": " << ran.err;
        EXPECT_EQ(testsupport::ReadFile(Config()), before) << r.what;
    }
    const std::map<std::string, std::string> expected{{"two@example.com", "two words"}};
    EXPECT_EQ(ServicePasswords(m_Settings, m_Drop), expected);

    const Ran gateway = RunProgram({"gateway", "127.0.0.1", " 80"}, "");
    EXPECT_EQ(gateway.status, 0) << gateway.err;
    EXPECT_NE(gateway.out.find("The POP3 gateway listens on 127.0.0.1 port 80.\n"), std::string::npos) << gateway.out;
    EXPECT_EQ(RunProgram({"gateway", "127.0.0.1", "0"}, "").status, 1);
}

// At the password prompt the terminal's echo is off; whatever ends the prompt turns it on again: Ctrl+C, which ends
// the program by its signal with nothing saved, and a password typed with its Enter, which is saved.
TEST_F(ConfigCommand, ThePasswordPromptLeavesTheEchoOnAtCtrlCAndAfterAPassword) {
    const struct {
        const char* what;
        const char* typed;
        int signal;  // what ends the program; 0: it ends by itself with status 0
        bool saved;
    } cases[] = {
        {"Ctrl+C", "\x03", SIGINT, false},
        {"a password", "two words\n", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The terminal is the program's controlling one, so Ctrl+C reaches it as SIGINT.
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            for (int fd : {0, 1, 2})
                ::dup2(slave, fd);
            ::close(master);
            ::close(slave);
            ::execl(kProgram, kProgram, "add", "typed@example.com", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // The test keeps the terminal open, so that its settings outlive the program.
        auto echoing = [slave] {
            termios now{};
            return ::tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) != 0;
        };
        ASSERT_TRUE(echoing());
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (echoing() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(echoing()) << "the prompt never turned the echo off";

        const size_t length = std::strlen(c.typed);
        ASSERT_EQ(::write(master, c.typed, length), static_cast<ssize_t>(length));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (c.signal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_TRUE(echoing());
        EXPECT_EQ(std::filesystem::exists(Config()), c.saved);
        ::close(master);
        ::close(slave);
    }
    const std::map<std::string, std::string> expected{{"typed@example.com", "two words"}};
    EXPECT_EQ(ServicePasswords(m_Settings, m_Drop), expected);
}

TEST(ConfigCommandProgram, ACommandThatOnlyShowsMakesNothing) {
    // A machine root with nothing in it yet: showing, and a command line it refuses, leave it empty.
    testsupport::TempRoot root;
    const std::string program = kProgram;
    for (const char* words : {"", " --help", " drop /tmp"})
        EXPECT_NE(std::system((program + words + " >/dev/null 2>&1").c_str()), -1);
    EXPECT_TRUE(std::filesystem::is_empty(root.Path())) << "the show made " << (root / "var");
    // A change makes the settings folder it saves into.
    ASSERT_EQ(std::system(("printf 'pw\\n' | " + program + " add a@example.com >/dev/null").c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(root / "var/lib/quorvel/tarvikmailvane/TarvikMailvane.config"));
}

}  // namespace
