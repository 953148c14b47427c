/*
 * Tests the conversions of configuration values to and from text, and the reader
 * `CServerConfig::LoadServiceScheduleXML`. The reader runs against settings files that a Python
 * script writes into a temporary tree before each fixture test. Each fixture test builds a fresh
 * `Load` (log capture, config, account and task managers) and points a `ConfigLoadContext` at one
 * case folder. It then checks the resulting fields, accounts, tasks and created folders, and exact
 * log lines. The free tests at the top parse integers, booleans and password versions without
 * touching any file. Every fixture test is skipped when the Python interpreter is not executable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "TestSupport.h"
#include "foundation/AccountsManager.h"
#include "foundation/ConfigFormat.h"
#include "foundation/Format.h"
#include "foundation/ServerConfig.h"
#include "foundation/TasksManager.h"

namespace {

// `TextToInt` reads like `atoi`: it skips leading whitespace, takes an optional sign, reads digits
// up to the first non-digit and gives 0 when there is none. Unlike `atoi` it clamps to
// `INT_MIN`/`INT_MAX`, so "2147483648" gives `INT_MAX`, and "0x10" stops at the 'x' and gives 0.
TEST(ConfigValueForms, IntegersFollowAtoiButSaturate) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"110", 110},
        {"  \t\n42abc", 42},
        {"+7", 7},
        {"-1", -1},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"0x10", 0},
        {"65536", 65536},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999999", INT_MIN},
        {"000000000000000000000012", 12},
    };
    // The case text is streamed in quotes so that empty and whitespace-only inputs are visible in
    // a failure.
    for (const auto& c : cases)
        EXPECT_EQ(configformat::TextToInt(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(configformat::IntToText(-12), "-12");
}

// `TextToBool` gives false only for the whole word "false" in any letter case; a blank at either
// end, extra letters, an empty text or "0" all count as true.
TEST(ConfigValueForms, OnlyFalseInAnyCaseIsFalse) {
    for (const char* text : {"false", "FALSE", "False", "fAlSe"})
        EXPECT_FALSE(configformat::TextToBool(text)) << text;
    for (const char* text : {"true", "0", "no", "", " false", "false ", "falsey", "f"})
        EXPECT_TRUE(configformat::TextToBool(text)) << '"' << text << '"';
    EXPECT_STREQ(configformat::BoolToText(true), "true");
    EXPECT_STREQ(configformat::BoolToText(false), "false");
}

// `PasswordVersion` reads the number after the last dot, or the whole text when there is no dot,
// stopping at a non-digit: "1.1.2.6110x" gives 6110 and "1.1.2." gives 0. The cases put the Base64
// switch between 610 and 611.
TEST(ConfigValueForms, PasswordVersionIsTheLastNumber) {
    const struct {
        const char* version;
        int number;
        bool base64;
    } cases[] = {
        {"1.1.2.611", 611, true}, {"1.1.2.610", 610, false},   {"", 0, false},        {"611", 611, true},
        {"1.1.2.", 0, false},     {"1.1.2.6110x", 6110, true}, {"2.0.0.1", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configformat::PasswordVersion(c.version), c.number) << c.version;
        EXPECT_EQ(configformat::PasswordsAreBase64(configformat::PasswordVersion(c.version)), c.base64) << c.version;
    }
    EXPECT_EQ(configformat::VersionText(1, 1, 2, 627), "1.1.2.627");
    // The file name is appended directly, so the folder passed in must already end with '/'.
    EXPECT_EQ(configformat::ConfigFilePath("/etc/x/"), "/etc/x/TarvikMailvane.config");
}

// The reader against files that xml.etree wrote (tests/foundation/write_test_configs.py).
class ConfigReaderTest : public ::testing::Test {
  protected:
    static constexpr const char* kPython = "/usr/bin/python3";

    // Skipping comes first so no folders or child process are made without the interpreter.
    // `m_Drop` keeps its trailing '/' because tests compare it literally with `m_StoreFolder`. The
    // parent waits for the writer, so every test starts with all case files in place.
    void SetUp() override {
        if (::access(kPython, X_OK) != 0)
            GTEST_SKIP() << kPython << " is needed to write the test files";
        m_Cases = m_Root / "cases";
        m_Drop = m_Root / "drop/";
        std::filesystem::create_directories(m_Drop);
        const std::string script = std::string(TARVIK_SOURCE_DIR) + "/tests/foundation/write_test_configs.py";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child only calls `execv`, or `_exit(127)` if that fails; `_exit` keeps the child
        // from running exit handlers or flushing stdio buffers copied from the test process.
        if (pid == 0) {
            const char* argv[] = {kPython, script.c_str(), m_Cases.c_str(), nullptr};
            ::execv(kPython, const_cast<char* const*>(argv));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // `WIFEXITED` rejects a writer killed by a signal, and a failed `execv` fails here through
        // its 127 status.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test file writer failed";
    }

    // One load with fresh objects.
    struct Load {
        testsupport::LogCapture log;
        CServerConfig config;
        CAccountsManager accounts;
        CTasksManager tasks;
        // Stays -1 until the load returns; the tests expect 0 for a loaded, foreign-rooted or
        // absent file, and 1 for a malformed or refused one.
        int result = -1;
    };

    // The `Load` lives on the heap so its address stays fixed: the context handed to the reader
    // holds raw pointers to its accounts, tasks and log.
    std::unique_ptr<Load> Read(const std::string& name, const std::string& computerName = "testhost") {
        auto load = std::make_unique<Load>();
        load->result = load->config.LoadServiceScheduleXML(Context(*load, name, computerName));
        return load;
    }

    // The drop folder is shared by all cases while the settings folder is per case. The computer
    // name is what `ServerIP` falls back to when the file sets no bind address. `Now` is left at
    // its default here.
    ConfigLoadContext Context(Load& load, const std::string& name, const std::string& computerName) const {
        ConfigLoadContext context;
        context.SettingsFolder = CaseFolder(name);
        context.DropFolder = m_Drop;
        context.ComputerName = computerName;
        context.Accounts = &load.accounts;
        context.Tasks = &load.tasks;
        context.Log = load.log.Log();
        return context;
    }

    // The trailing '/' matters because expected paths, such as the drop folder, are built by plain
    // concatenation.
    std::string CaseFolder(const std::string& name) const { return m_Cases + "/" + name + "/"; }

    // `stat` follows symbolic links, and any failure (missing path, no permission) counts as not a
    // folder.
    static bool IsFolder(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    testsupport::TempRoot m_Root;
    std::string m_Cases;
    std::string m_Drop;
};

// Each case must load with result 0, keep the gateway on and log the chosen address and port
// exactly once. "port_huge" and "port_colonhuge" reach `INT_MAX` through the saturating integer
// parse.
TEST_F(ConfigReaderTest, PortAndBindAddress) {
    const struct {
        const char* name;
        const char* ip;
        int port;
    } cases[] = {
        // An out-of-range port without "address:port" stays as configured: the gateway's start refuses it.
        {"port_colon", "127.0.0.5", 995},
        {"port_nocolon", "127.0.0.5", 70000},
        {"port_max", "127.0.0.5", 65535},
        {"port_over", "127.0.0.5", 65536},
        {"port_minus", "127.0.0.5", -1},
        {"port_absent", "127.0.0.5", 110},
        {"port_zero", "127.0.0.5", 0},
        {"port_huge", "127.0.0.5", INT_MAX},
        {"port_colonhuge", "127.0.0.5", INT_MAX},
        {"port_noip", "testhost", 995},
    };
    for (const auto& c : cases) {
        auto load = Read(c.name);
        EXPECT_EQ(load->result, 0) << c.name;
        EXPECT_EQ(load->config.ServerIP, c.ip) << c.name;
        EXPECT_EQ(load->config.ServerPort, c.port) << c.name;
        EXPECT_TRUE(load->config.UseOutboundPop3) << c.name;
        EXPECT_TRUE(load->config.m_ConfigLoaded) << c.name;
        EXPECT_EQ(load->log.Count(Format("POP3 server set to %s : port %d", c.ip, c.port)), 1) << c.name;
        // The bool converts to 0 or 1, so the fallback notice must appear once exactly when the
        // address came from the computer name, and never otherwise.
        EXPECT_EQ(load->log.Count("No POP3 server set. in config"), c.ip == std::string("testhost")) << c.name;
    }
    // No bind address and no computer name: the gateway is switched off.
    auto load = Read("port_noip", "");
    EXPECT_EQ(load->config.ServerIP, "");
    EXPECT_FALSE(load->config.UseOutboundPop3);
}

// Version 611 files hold Base64 that decodes to a password with markup, quote and non-ASCII bytes.
// Older or missing versions take the attribute text as it stands. The second account in each file
// has no password attribute and gets an empty password.
TEST_F(ConfigReaderTest, PasswordForms) {
    const struct {
        const char* name;
        std::string password;
    } cases[] = {
        {"pw_611", "s3cr&t \"\xC3\xBC'<>"},
        {"pw_610", "czNjciZ0"},  // Base64 text taken as the password itself
        {"pw_none", "czNjciZ0"},
        {"pw_zero", "abc"},  // the decoded password ends at a zero byte
    };
    for (const auto& c : cases) {
        auto load = Read(c.name);
        ASSERT_EQ(load->accounts.GetCount(), 2) << c.name;
        EXPECT_EQ(load->accounts.GetAt(0)->m_Password, c.password) << c.name;
        EXPECT_EQ(load->accounts.GetAt(1)->m_Password, "") << c.name;  // no attribute
        const std::string log = load->log.Text();
        // (A password as short as "abc" could be part of the temporary folder's name.)
        if (c.password.size() > 3) {
            EXPECT_EQ(log.find(c.password), std::string::npos) << c.name << ": the log shows the password";
        }
        // The Base64 form must not leak either, whichever way the case read it.
        EXPECT_EQ(log.find("czNjciZ0"), std::string::npos) << c.name << ": the log shows the password";
    }
}

// Eight accounts cover passwords that can and cannot travel in a PASS command. Only unsendable
// ones are named, each once with its reason, and none of the secrets may appear anywhere in the
// log.
TEST_F(ConfigReaderTest, PasswordsNoLoginCanSendAreNamedOnceWithoutThePassword) {
    auto load = Read("pw_unsendable");
    ASSERT_EQ(load->accounts.GetCount(), 8);
    const struct {
        const char* address;
        const char* reason;  // null: the password can be sent
    } cases[] = {
        {"good@example.org", nullptr},
        {"blank@example.org", nullptr},  // PASS carries the rest of its line
        {"ends@example.org", "it holds a blank at its start or end, which a PASS command does not carry"},
        {"umlaut@example.org",
         "it holds a character outside printable ASCII (a letter such as \xC3\xA4, a control character or a zero "
         "byte)"},
        {"long@example.org", "it is longer than the 250 characters a PASS command carries"},
        {"longest@example.org", nullptr},
        {"notb64@example.org", "its attribute is not valid Base64"},
        {"none@example.org", "it is empty"},
    };
    for (const auto& c : cases) {
        const std::string line = Format("Account %s can never log in over POP3", c.address);
        // Counting the bare prefix and then the prefix plus reason checks both that the account is
        // named once and that this one mention carries the expected reason.
        EXPECT_EQ(load->log.Count(line), c.reason ? 1 : 0) << c.address;
        if (c.reason) {
            EXPECT_EQ(load->log.Count(line + Format(": its password cannot be sent (%s)", c.reason)), 1) << c.address;
        }
    }
    const std::string log = load->log.Text();
    for (const char* secret : {"two words", " lead", "p\xC3\xA4ss", "xxxxxxxxxx", "s3cret!!"})
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a password";
}

// A drop folder the reader creates gets mode 01770 (sticky, group-writable), the effective user as
// owner and its parent's group. Each mailbox folder inside gets mode 0700, and no warning is
// logged. A drop folder that already exists without the sticky bit is kept but warned of by its
// full path.
TEST_F(ConfigReaderTest, TheDropFolderIsMadeStickyAndOneThatIsNotIsWarnedOf) {
    const std::string warning = "holds mailbox folders but is not sticky";
    {
        auto load = Read("store_made");
        const std::string drop = CaseFolder("store_made") + "drop/";
        EXPECT_EQ(load->config.m_StoreFolder, drop);
        struct stat st {};
        ASSERT_EQ(::stat(drop.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits and keeps permissions plus the setuid,
        // setgid and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 01770u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        struct stat parent {};
        ASSERT_EQ(::stat(CaseFolder("store_made").c_str(), &parent), 0);
        EXPECT_EQ(st.st_gid, parent.st_gid);
        ASSERT_EQ(load->accounts.GetCount(), 2);
        // The mailbox inside it is the service user's alone.
        const CAccounts* inside = load->accounts.GetAt(0);
        ASSERT_EQ(::stat(inside->GetDataFolder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(load->log.Count(warning), 0);
    }
    auto load = Read("store_notsticky");
    EXPECT_EQ(load->log.Count("The drop folder " + CaseFolder("store_notsticky") + "drop/ " + warning), 1)
        << load->log.Text();
}

// Six settings follow the file's boolean text through `TextToBool`, and so do one log line and the
// update task. Slot 0 of `m_Tasks` always stays empty. When the update check is on, slot 1 holds
// "Public Autoupdater", which is the same object as the task manager's only entry.
TEST_F(ConfigReaderTest, BooleansAreFalseOnlyForFalseInAnyCase) {
    const struct {
        const char* name;
        bool value;
    } cases[] = {{"bool_FALSE", false}, {"bool_False", false}, {"bool_0", true},
                 {"bool_no", true},     {"bool_empty", true},  {"bool_true", true}};
    for (const auto& c : cases) {
        auto load = Read(c.name);
        const CServerConfig& config = load->config;
        EXPECT_EQ(config.m_UpdateCheck, c.value) << c.name;
        EXPECT_EQ(config.m_UpdateDwnld, c.value) << c.name;
        EXPECT_EQ(config.m_UpdateEmail, c.value) << c.name;
        EXPECT_EQ(config.m_UpdateInstall, c.value) << c.name;
        EXPECT_EQ(config.UseOutboundPop3, c.value) << c.name;
        EXPECT_EQ(config.UseSSL, c.value) << c.name;
        EXPECT_EQ(load->log.Count("speaks plain POP3"), c.value ? 1 : 0) << c.name;
        // The update check makes exactly one task, in slot 1.
        EXPECT_EQ(config.m_TaskCount, c.value ? 1 : 0) << c.name;
        EXPECT_EQ(load->tasks.GetTasks().size(), c.value ? 1u : 0u) << c.name;
        EXPECT_EQ(config.m_Tasks[0], nullptr);
        if (c.value) {
            ASSERT_NE(config.m_Tasks[1], nullptr);
            EXPECT_EQ(config.m_Tasks[1]->m_Name, "Public Autoupdater");
            EXPECT_EQ(load->tasks.GetTasks()[0], config.m_Tasks[1].get());
        }
    }
}

// Loading the same file a second time into the same objects must replace the update task, not add
// one: the count stays 1 and the manager still points at slot 1.
TEST_F(ConfigReaderTest, ReloadKeepsOneUpdateTask) {
    auto load = Read("bool_true");
    ASSERT_EQ(load->config.LoadServiceScheduleXML(Context(*load, "bool_true", "testhost")), 0);
    EXPECT_EQ(load->config.m_TaskCount, 1);
    ASSERT_EQ(load->tasks.GetTasks().size(), 1u);
    EXPECT_EQ(load->tasks.GetTasks()[0], load->config.m_Tasks[1].get());
}

TEST_F(ConfigReaderTest, MailboxesAndTheirFolders) {
    auto load = Read("mailboxes");
    const std::string base = CaseFolder("mailboxes");
    const std::string store = base + "store/";
    const CServerConfig& config = load->config;
    EXPECT_EQ(config.m_StoreFolder, store);
    EXPECT_EQ(config.ServerIP, "127.0.0.1");  // the second Outbound is ignored
    EXPECT_EQ(config.ServerPort, 1110);
    EXPECT_EQ(config.m_QueueCheckTime, 9);
    EXPECT_FALSE(config.m_UpdateCheck);  // and so is the second AutoUpdate

    const struct {
        const char* address;
        const char* mailboxName;
        std::string folder;
        int index;
    } expected[] = {
        {"alice@example.org", "alice_example_org", base + "data-alice/", 0},
        {"bob.b@example.org", "bob_b_example_org", store + "bob_b_example_org/", 1},
        {"carol@example.org", "carol_example_org", store + "carol_example_org/", 7},  // data folder not creatable
        {"example.net", "example_net", base + "d&a\"v'e <\xC3\xBC>/", 8},
    };
    ASSERT_EQ(load->accounts.GetCount(), static_cast<int>(std::size(expected)));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const CAccounts* account = load->accounts.GetAt(static_cast<int>(i));
        EXPECT_EQ(account->m_Address, expected[i].address);
        EXPECT_EQ(account->m_MailboxName, expected[i].mailboxName);
        EXPECT_EQ(account->GetDataFolder(), expected[i].folder);
        EXPECT_EQ(account->m_Index, expected[i].index);
        // No account in this file uses domain matching.
        EXPECT_EQ(account->m_DomainMatch, 0);
        EXPECT_TRUE(IsFolder(expected[i].folder)) << expected[i].folder;
        EXPECT_EQ(load->log.Count(
                      Format("Loading acount %s mailbox %s", expected[i].mailboxName, expected[i].folder.c_str())),
                  1);
    }
    // Entries without a usable destination are skipped by position, and never become folders.
    for (int position : {3, 4, 5, 6, 7})
        EXPECT_EQ(load->log.Count(Format("Mailbox %d of the", position)), 1);
    // Folders named by skipped entries are never created, even partly.
    EXPECT_FALSE(IsFolder(base + "nodestination"));
    EXPECT_FALSE(IsFolder(base + "emptydestination"));
    EXPECT_FALSE(IsFolder(base + "up@example.org"));
    EXPECT_FALSE(IsFolder(base + "missing"));
    // An address the filing can never match is named at load.
    EXPECT_EQ(load->log.Count("never receives mail"), 1);
    EXPECT_EQ(load->log.Count("Account example.net never receives mail"), 1);
    // The log says where carol's mail goes.
    EXPECT_EQ(load->log.Count("Data folder " + base +
                              "missing/deeper/carol/ of account carol_example_org cannot be "
                              "created"),
              1)
        << load->log.Text();
}

// Markup characters, quotes and non-ASCII bytes pass through unchanged into the address, password,
// bind address and folder names. The data folder keeps every character of the address except '@'
// and '.', which become '_'.
TEST_F(ConfigReaderTest, MarkupQuotesAndNonAsciiSurvive) {
    auto load = Read("special");
    const std::string store = CaseFolder("special") + "store d&a\"v'e <\xC3\xBC>/";
    EXPECT_EQ(load->config.ServerIP, "h\xC3\xB6st&\"'<>");
    EXPECT_EQ(load->config.m_StoreFolder, store);  // the trailing backslash becomes the folder's '/'
    ASSERT_EQ(load->accounts.GetCount(), 1);
    const CAccounts* account = load->accounts.GetAt(0);
    EXPECT_EQ(account->m_Address, "j\xC3\xBCrgen&\"o'<x>@example.org");
    EXPECT_EQ(account->m_Password, "p\xC3\xA4ss&\"'<>w\xC3\xB6rd");
    EXPECT_EQ(account->GetDataFolder(), store + "j\xC3\xBCrgen&\"o'<x>_example_org/");
    EXPECT_TRUE(IsFolder(account->GetDataFolder()));
}

// An empty file yields the defaults. Both archives go to "Archive/" in the settings folder,
// archiving is on, daily copies are kept and nothing is deleted. The period is 1, the queue check
// is 2, the store is the drop folder, the port is 110 and there are no tasks. The 13 built-in
// destination headers gain X-RECEIVER at the end, giving 14.
TEST_F(ConfigReaderTest, DefaultsAndTheLogAndArchiveItems) {
    auto empty = Read("empty");
    const std::string archive = CaseFolder("empty") + "Archive/";
    const CServerConfig& d = empty->config;
    EXPECT_EQ(empty->result, 0);
    EXPECT_EQ(empty->accounts.GetCount(), 0);
    EXPECT_EQ(d.LogLevel, 3);
    EXPECT_EQ(d.m_ArchiveFolder, archive);
    EXPECT_EQ(d.m_LogArchiveFolder, archive);
    EXPECT_TRUE(d.m_UseArchiving);
    EXPECT_TRUE(d.m_ArchiveKeepDaily);
    EXPECT_FALSE(d.m_ArchiveDelete);
    EXPECT_EQ(d.m_ArchivingPeriod, 1);
    EXPECT_TRUE(d.m_LogUseArchiving);
    EXPECT_EQ(d.m_QueueCheckTime, 2);
    EXPECT_EQ(d.m_StoreFolder, m_Drop);
    EXPECT_EQ(d.ServerPort, 110);
    EXPECT_EQ(d.m_TaskCount, 0);
    // After the load the x-receiver lines of the drop file name recipients too, at the end of the rules.
    EXPECT_EQ(d.IsDestinationHeader("x-receiver"), 1);
    EXPECT_EQ(d.GetDestinationHeaders().size(), 14u);
    EXPECT_EQ(d.GetDestinationHeaders().back().Name, "X-RECEIVER");

    // Explicit log and archive items override every default above. Their folders resolve to "la/"
    // and "ma/" directly under the cases folder.
    auto items = Read("logarchive");
    const CServerConfig& c = items->config;
    EXPECT_FALSE(c.m_LogUseArchiving);
    EXPECT_EQ(c.LogLevel, 5);
    EXPECT_EQ(c.m_LogArchiveFolder, m_Cases + "/la/");
    EXPECT_EQ(c.m_LogArchivingPeriod, 7);
    EXPECT_FALSE(c.m_UseArchiving);
    EXPECT_EQ(c.m_ArchivingPeriod, 30);
    EXPECT_FALSE(c.m_ArchiveKeepDaily);
    EXPECT_TRUE(c.m_ArchiveDelete);
    EXPECT_EQ(c.m_ArchiveFolder, m_Cases + "/ma/");
}

// A file with a different root element still loads with result 0, but none of its items are read.
// The address falls back to the computer name and the port to 110.
TEST_F(ConfigReaderTest, ForeignRootLoadsButFindsNothing) {
    auto load = Read("root_other");
    EXPECT_EQ(load->result, 0);
    EXPECT_EQ(load->accounts.GetCount(), 0);
    EXPECT_FALSE(load->config.m_UpdateCheck);
    EXPECT_EQ(load->config.m_TaskCount, 0);
    EXPECT_EQ(load->config.ServerIP, "testhost");
    EXPECT_EQ(load->config.ServerPort, 110);
}

// A parse failure returns 1, loads nothing and leaves `m_ConfigLoaded` false. It logs one line
// with the file path and the parser's error code, and one with the error position.
TEST_F(ConfigReaderTest, MalformedFileGivesOneAndTheParserText) {
    auto load = Read("malformed");
    EXPECT_EQ(load->result, 1);
    EXPECT_EQ(load->accounts.GetCount(), 0);
    EXPECT_EQ(load->config.m_TaskCount, 0);
    EXPECT_FALSE(load->config.m_ConfigLoaded);
    // Only a prefix is matched, so the parser's hexadecimal code after "0x" is not pinned.
    const std::string expected =
        "Error loading XML document file " + CaseFolder("malformed") + "TarvikMailvane.config :XML Error: Code = 0x";
    EXPECT_EQ(load->log.Count(expected), 1) << load->log.Text();
    EXPECT_EQ(load->log.Count("Source = Line : 1; Char : "), 1) << load->log.Text();
}

// The service reads its configuration only as its settings folder holds it: whatever stands at the name other
// than a file of root's, the service user's or the folder owner's (a link to a file elsewhere, a second name of one,
// a file a third user placed) is not read, and the log says why.
TEST_F(ConfigReaderTest, AConfigurationByAnotherNameIsNotRead) {
    // A valid configuration is copied outside the case folder, so each planted entry points at, or
    // duplicates, a file the reader would otherwise accept.
    const std::string elsewhere = m_Root / "elsewhere/TarvikMailvane.config";
    std::filesystem::create_directories(m_Root / "elsewhere");
    std::filesystem::copy_file(CaseFolder("mailboxes") + "TarvikMailvane.config", elsewhere);
    const std::string folder = CaseFolder("planted");
    const std::string path = folder + "TarvikMailvane.config";
    std::filesystem::create_directories(folder);
    struct Case {
        const char* label;
        std::function<bool()> plant;  // false when it cannot be made here
        const char* reason;
    };
    const Case cases[] = {
        {"a symbolic link", [&] { return ::symlink(elsewhere.c_str(), path.c_str()) == 0; }, "it is a symbolic link"},
        {"a second name", [&] { return ::link(elsewhere.c_str(), path.c_str()) == 0; }, "it has other names as well"},
        {"a third user's file",
         [&] {
             std::filesystem::copy_file(elsewhere, path);
             // Giving a file to another user needs root. As a non-root user the case is skipped,
             // and the copy left behind is removed at the start of the next case.
             return ::geteuid() == 0 && ::chown(path.c_str(), 54321, 54321) == 0;
         },
         "it belongs to user 54321"},
    };
    for (const Case& c : cases) {
        // Clears what the previous case planted; on the first pass there is nothing there, and
        // `remove` then just returns false.
        std::filesystem::remove(path);
        if (!c.plant())
            continue;
        auto load = Read("planted");
        // A refused file counts as a failed load (1), and none of the accounts it holds are added.
        EXPECT_EQ(load->result, 1) << c.label;
        EXPECT_EQ(load->accounts.GetCount(), 0) << c.label;
        EXPECT_EQ(load->log.Count("cannot read " + path + ": " + c.reason), 1) << c.label << ": " << load->log.Text();
    }
}

// With no configuration file the load still returns 0 and leaves `m_ConfigLoaded` false. An
// account added before the load survives and gets the default schedule: enabled, with interval
// "5". `Now` is fixed so the load does not read the real clock.
TEST_F(ConfigReaderTest, NoFileGivesDefaultsAndDefaultSchedules) {
    auto load = std::make_unique<Load>();
    load->accounts.Add(std::make_unique<CAccounts>("early@example.org"));
    ConfigLoadContext context = Context(*load, "nofile", "testhost");
    context.Now = 1700000000;
    EXPECT_EQ(load->config.LoadServiceScheduleXML(context), 0);
    EXPECT_EQ(load->accounts.GetCount(), 1);
    EXPECT_EQ(load->accounts.GetAt(0)->m_Schedule.m_Enabled, 1);
    EXPECT_EQ(load->accounts.GetAt(0)->m_Schedule.m_Interval, "5");
    EXPECT_EQ(load->config.m_StoreFolder, m_Drop);
    EXPECT_FALSE(load->config.m_ConfigLoaded);
    EXPECT_EQ(load->config.m_TaskCount, 0);
}

}  // namespace
