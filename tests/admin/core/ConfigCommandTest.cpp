// The configuration from the command line: the file it writes is the administration program's, which the service
// reads; what it refuses leaves the file as it was.
#include "admin/core/ConfigCommand.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "TestSupport.h"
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

TEST(ConfigCommandProgram, ACommandThatOnlyShowsMakesNothing) {
    // A machine root with nothing in it yet: showing, and a command line it refuses, leave it empty.
    testsupport::TempRoot root;
    const std::string program = TARVIK_BINARY_DIR "/tarvik-config";
    for (const char* words : {"", " --help", " drop /tmp"})
        EXPECT_NE(std::system((program + words + " >/dev/null 2>&1").c_str()), -1);
    EXPECT_TRUE(std::filesystem::is_empty(root.Path())) << "the show made " << (root / "var");
    // A change makes the settings folder it saves into.
    ASSERT_EQ(std::system(("printf 'pw\\n' | " + program + " add a@example.com >/dev/null").c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(root / "var/lib/quorvel/tarvikmailvane/TarvikMailvane.config"));
}

}  // namespace
