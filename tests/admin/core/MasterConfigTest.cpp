/*
 * Tests CMasterConfig's reading and writing of the settings file against case files made by a
 * Python writer script, and checks each written file with xmllint XPath queries. For every fixture
 * test, SetUp skips when either tool is missing, then runs the script into a fresh temporary root.
 * Read loads one case folder into a new config whose log goes to a shared capture, so tests can
 * count messages across loads. Saves are checked for their return value, the modified mark, the
 * error text and the exact bytes or XPath values on disk. The MasterConfigModel tests at the end
 * build CMasterConfig directly and need neither tool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "LogCapture.h"
#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/core/AdminStartup.h"
#include "admin/core/MasterConfig.h"
#include "admin/core/StringTable.h"
#include "foundation/ConfigFormat.h"
#include "platform/Xml.h"

namespace {

// Fixed absolute paths: both must be executable there or every fixture test is skipped.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kXmllint = "/usr/bin/xmllint";

// The reader and writer against files that xml.etree wrote (the same writer the service's reader tests use), and
// the written files checked with xmllint.
class MasterConfigTest : public ::testing::Test {
  protected:
    // Runs before each test, so each test reads freshly written case files in its own temporary
    // root and no save leaks into another test.
    void SetUp() override {
        if (::access(kPython, X_OK) != 0 || ::access(kXmllint, X_OK) != 0)
            GTEST_SKIP() << kPython << " and " << kXmllint << " are needed";
        // Each name passed to Read is a subfolder the script creates under this path.
        m_Cases = m_Root / "cases";
        const auto written = admintest::RunTool(
            {kPython, std::string(TARVIK_SOURCE_DIR) + "/tests/foundation/write_test_configs.py", m_Cases});
        // A failed writer aborts the test before any case is read from a half-written set.
        ASSERT_EQ(written.status, 0) << "the test file writer failed";
    }

    // The trailing slash lets callers append a file name directly, as in CaseFolder("empty") plus
    // the settings file name.
    std::string CaseFolder(const std::string& name) const { return m_Cases + "/" + name + "/"; }

    // expected is LoadConfigXML's return code: 0 for a readable or absent file, 1 for the
    // malformed case. The config comes back even when the code differs, so a test can inspect what
    // a failed load left.
    std::unique_ptr<CMasterConfig> Read(const std::string& name, int expected = 0) {
        auto config = std::make_unique<CMasterConfig>();
        config->SetLogging(m_Log.Log());
        EXPECT_EQ(config->LoadConfigXML(CaseFolder(name)), expected) << name;
        return config;
    }

    // One XPath value of a file, as xmllint gives it.
    static std::string XPath(const std::string& file, const std::string& expression) {
        std::string value = admintest::RunTool({kXmllint, "--xpath", expression, file}).output;
        // A trailing newline in xmllint's output is dropped once, so values compare against plain
        // strings.
        if (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    // One capture per test: m_Log.Count sums over every Read in that test, so the ten loads of
    // PortAndBindAddress log "No POP3 server set." once in total, from the case without an
    // address.
    testsupport::TempRoot m_Root;
    testsupport::LogCapture m_Log;
    std::string m_Cases;
};

TEST_F(MasterConfigTest, PortAndBindAddress) {
    const struct {
        const char* name;
        const char* ip;
        int64_t port;
    } cases[] = {
        // As the service reads them: a port out of range stays what the file says, unless the address gives one.
        {"port_colon", "127.0.0.5", 995},
        {"port_nocolon", "127.0.0.5", 70000},
        {"port_max", "127.0.0.5", 65535},
        {"port_over", "127.0.0.5", 65536},
        {"port_minus", "127.0.0.5", -1},
        {"port_absent", "127.0.0.5", 110},
        {"port_zero", "127.0.0.5", 0},
        {"port_huge", "127.0.0.5", INT_MAX},
        {"port_colonhuge", "127.0.0.5", INT_MAX},
        {"port_noip", "", 995},
    };
    for (const auto& c : cases) {
        auto config = Read(c.name);
        EXPECT_EQ(config->m_ServerIP, c.ip) << c.name;
        EXPECT_EQ(config->m_ServerPort, c.port) << c.name;
        EXPECT_TRUE(config->m_bLoaded) << c.name;
        // Without a bind address the gateway switch stays as the file has it.
        EXPECT_EQ(config->m_UseOutboundPop3, 1) << c.name;
    }
    EXPECT_EQ(m_Log.Count("No POP3 server set."), 1);
}

// What m_PWD holds depends on the form each case file stores its password in; the second mailbox
// of every case has an empty password, and GetAccount past the last index returns nullptr.
TEST_F(MasterConfigTest, PasswordFormsAndBooleans) {
    const struct {
        const char* name;
        std::string password;
    } passwords[] = {
        {"pw_611", "s3cr&t \"\xC3\xBC'<>"}, {"pw_610", "czNjciZ0"}, {"pw_none", "czNjciZ0"}, {"pw_zero", "abc"}};
    for (const auto& c : passwords) {
        auto config = Read(c.name);
        // Stops this case before GetAccount(0) or (1) could be dereferenced on a shorter list.
        ASSERT_EQ(config->GetAccountCount(), 2) << c.name;
        EXPECT_EQ(config->GetAccount(0)->m_PWD, c.password) << c.name;
        EXPECT_EQ(config->GetAccount(1)->m_PWD, "") << c.name;
        EXPECT_EQ(config->GetAccount(2), nullptr);
    }

    // Only the word false gives 0 (as FALSE or False); "0", "no", an empty value and "true" all
    // read as 1, and the rule holds for all six flags.
    const struct {
        const char* name;
        int value;
    } booleans[] = {{"bool_FALSE", 0}, {"bool_False", 0}, {"bool_0", 1},
                    {"bool_no", 1},    {"bool_empty", 1}, {"bool_true", 1}};
    for (const auto& c : booleans) {
        auto config = Read(c.name);
        for (int flag : {config->m_UpdateCheck, config->m_UpdateDwnld, config->m_UpdateEmail, config->m_UpdateInstall,
                         config->m_UseOutboundPop3, config->m_UseSSL})
            EXPECT_EQ(flag, c.value) << c.name;
    }
}

TEST_F(MasterConfigTest, MailboxesFoldersAndTheFirstElementsOnly) {
    auto config = Read("mailboxes");
    const std::string folder = CaseFolder("mailboxes");
    // The second Outbound and AutoUpdate are not read.
    EXPECT_EQ(config->m_ServerIP, "127.0.0.1");
    EXPECT_EQ(config->m_ServerPort, 1110);
    EXPECT_EQ(config->m_QueueCheckTime, 9);
    EXPECT_EQ(config->m_UpdateCheck, 0);
    // The store folder is resolved against the case folder and ends in a slash.
    EXPECT_EQ(config->m_StoreFolder, folder + "store/");

    // Every mailbox with a destination, in document order; the one without is left out. No folder is made.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"alice@example.org", folder + "data-alice"},
        {"bob.b@example.org", folder + "store/bob_b_example_org"},
        {"../up@example.org", folder + "store/__/up_example_org"},
        {"..", folder + "store/__"},
        {"tab\there@example.org", folder + "store/tab\there_example_org"},
        {"carol@example.org", folder + "missing/deeper/carol"},
        {"example.net", folder + "d&a\"v'e <\xC3\xBC>/"},
    };
    ASSERT_EQ(config->GetAccountCount(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        const admin::CAccounts* account = config->GetAccount(static_cast<int>(i));
        EXPECT_EQ(account->m_Destination, expected[i].first);
        EXPECT_EQ(account->m_UID, expected[i].first);
        EXPECT_EQ(account->m_DataFolder, expected[i].second);
        // Every loaded mailbox has m_ISMULTIPLE 0, including the domain-shaped "example.net".
        EXPECT_EQ(account->m_ISMULTIPLE, 0);
    }
    // The account name is the same underscore form used as the last part of the derived folder.
    EXPECT_EQ(config->GetAccount(1)->m_sAccountName, "bob_b_example_org");
    EXPECT_FALSE(std::filesystem::exists(folder + "missing"));
    EXPECT_EQ(m_Log.Count("has no destination and is left out"), 2);  // no attribute, and an empty one

    // Exactly one recipient rule after a load.
    ASSERT_EQ(config->m_PreparsedFields.size(), 1u);
    // The rule is X-RECEIVER, active and built in.
    EXPECT_EQ(config->m_PreparsedFields[0].Name, "X-RECEIVER");
    EXPECT_EQ(config->m_PreparsedFields[0].Active, 1);
    EXPECT_EQ(config->m_PreparsedFields[0].BuiltIn, 1);
    // FindAccount matches the account name ignoring case; IsAccountNameFree returns 0 for an
    // existing address in another case and 1 for an unused one.
    EXPECT_EQ(config->FindAccount("BOB_B_EXAMPLE_ORG"), config->GetAccount(1));
    EXPECT_EQ(config->IsAccountNameFree("ALICE@example.org"), 0);
    EXPECT_EQ(config->IsAccountNameFree("dave@example.org"), 1);
}

// The "empty" case supplies no settings, so these are the reader's defaults: archives under the
// case folder, log level 3, port 110, no mailboxes.
TEST_F(MasterConfigTest, DefaultsLogAndArchiveItems) {
    auto defaults = Read("empty");
    const std::string folder = CaseFolder("empty");
    EXPECT_EQ(defaults->m_ArchiveFolder, folder + "Archive");
    EXPECT_EQ(defaults->m_LogArchiveFolder, folder + "Archive");
    EXPECT_EQ(defaults->m_ArchiveKeepDaily, 1);
    EXPECT_EQ(defaults->m_ArchiveDelete, 0);
    EXPECT_EQ(defaults->m_UseArchiving, 1);
    EXPECT_EQ(defaults->m_ArchivingPeriod, 1);
    EXPECT_EQ(defaults->m_LogLevel, 3);
    EXPECT_EQ(defaults->m_LogUseArchiving, 1);
    EXPECT_EQ(defaults->m_ServerPort, 110);
    EXPECT_EQ(defaults->GetAccountCount(), 0);

    // The log archive folder is kept without a trailing slash while the mail archive folder gets
    // one.
    auto config = Read("logarchive");
    EXPECT_EQ(config->m_LogUseArchiving, 0);
    EXPECT_EQ(config->m_LogLevel, 5);
    EXPECT_EQ(config->m_LogArchiveFolder, m_Cases + "/la");
    EXPECT_EQ(config->m_LogArchivingPeriod, 7);
    EXPECT_EQ(config->m_UseArchiving, 0);
    EXPECT_EQ(config->m_ArchivingPeriod, 30);
    EXPECT_EQ(config->m_ArchiveKeepDaily, 0);
    EXPECT_EQ(config->m_ArchiveDelete, 1);
    EXPECT_EQ(config->m_ArchiveFolder, m_Cases + "/ma/");
}

TEST_F(MasterConfigTest, UnreadableFilesAndNoFile) {
    // A malformed file returns 1, leaves m_bLoaded 0, names the file in one log line, keeps the
    // port default of 110 and adds no recipient rule, unlike a successful load.
    auto config = Read("malformed", 1);
    EXPECT_FALSE(config->m_bLoaded);
    EXPECT_NE(config->m_LastLoadError.find("XML Error"), std::string::npos) << config->m_LastLoadError;
    EXPECT_EQ(m_Log.Count("Error loading XML document file " + CaseFolder("malformed") + "TarvikMailvane.config :"), 1);
    EXPECT_EQ(config->m_ServerPort, 110);
    EXPECT_TRUE(config->m_PreparsedFields.empty());

    // No file: defaults, and loaded.
    auto none = Read("no-such-case");
    EXPECT_TRUE(none->m_bLoaded);
    EXPECT_EQ(none->m_LogLevel, 3);

    // A foreign root reads nothing but is a readable file.
    auto foreign = Read("root_other");
    EXPECT_TRUE(foreign->m_bLoaded);
    EXPECT_EQ(foreign->GetAccountCount(), 0);
}

// Read a file, change it, write it, and look at what was written with xmllint.
TEST_F(MasterConfigTest, RoundTripWritesTheFormatExactly) {
    auto config = Read("special");
    const std::string folder = CaseFolder("special");
    const std::string path = folder + "TarvikMailvane.config";
    ASSERT_EQ(config->GetAccountCount(), 1);
    const std::string awkward = "j\xC3\xBCrgen&\"o'<x>@example.org";
    EXPECT_EQ(config->GetAccount(0)->m_UID, awkward);
    EXPECT_EQ(config->m_ServerIP, "h\xC3\xB6st&\"'<>");
    // The StoreFolder ended in a backslash, the folder keeps a slash.
    EXPECT_EQ(config->m_StoreFolder, folder + "store d&a\"v'e <\xC3\xBC>/");

    // Set so the written file carries them at the start of the document; AdminVersionText is the
    // version the model test below checks.
    config->m_MailvaneVersion = "1.0.0.612";
    config->m_AdminVersion = adminstartup::AdminVersionText();
    // The new account is appended after the one read, so it is index 1.
    config->AddAccount("new@example.org")->m_PWD = "n\xC3\xA9w pass&<";
    config->GetAccount(1)->m_DataFolder = "/srv/mail/new/";
    config->m_ServerPort = 2110;
    config->m_UpdateInstall = 1;

    // Nothing is written while the model is not modified.
    EXPECT_EQ(config->SaveConfigXML(folder), ConfigSaveResult::NothingToSave);
    // Changing fields does not set the mark, so it is set here by hand.
    config->m_bModified = 1;
    ASSERT_EQ(config->SaveConfigXML(folder), ConfigSaveResult::Saved) << config->m_LastSaveError;
    // A successful save clears the mark, which is why the next call again writes nothing.
    EXPECT_EQ(config->m_bModified, 0);
    EXPECT_EQ(config->SaveConfigXML(folder), ConfigSaveResult::NothingToSave);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One line, no declaration, the writer's element and attribute order.
    const std::string text = testsupport::ReadFile(path);
    // The whole document is one line; rfind with position 0 is a prefix test.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.rfind("<TARVIK><MailvaneVersion>1.0.0.612</MailvaneVersion><AdminVersion>", 0), 0u) << text;
    // The regex pins element and attribute order and the words true and false for flags; values
    // that need escaping are matched by [^"]*.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("<AutoUpdate UpdateCheck=\"true\" UpdateDwnld=\"true\" UpdateEmail=\"true\" "
                         "UpdateInstall=\"true\"/><POP3><Outbound UseOutboundPop3=\"true\" ServerIP=\"[^\"]*\" "
                         "ServerPort=\"2110\" UseSSL=\"false\" StoreFolder=\"[^\"]*\" QueueCheckTime=\"2\"/></POP3>"
                         "<accounts><mailbox destination=\"[^\"]*\" datadir=\"[^\"]*\" password=\"[^\"]*\" "
                         "isdomain=\"false\"/><mailbox [^>]*/></accounts></TARVIK>$")))
        << text;
    // Five children, the fourth POP3, as the prefix and regex already show in text.
    EXPECT_EQ(XPath(path, "count(/TARVIK/*)"), "5");
    EXPECT_EQ(XPath(path, "name(/TARVIK/*[4])"), "POP3");
    // xmllint returns unescaped attribute values, so matching the raw strings proves &, quotes and
    // angle brackets were escaped and read back.
    EXPECT_EQ(XPath(path, "string(/TARVIK/POP3/Outbound/@ServerIP)"), "h\xC3\xB6st&\"'<>");
    EXPECT_EQ(XPath(path, "string(/TARVIK/accounts/mailbox[1]/@destination)"), awkward);
    EXPECT_EQ(XPath(path, "string(/TARVIK/accounts/mailbox[2]/@datadir)"), "/srv/mail/new/");
    // The attribute holds an encoded form, not the clear text set on the new account; the read
    // back below yields the clear text again.
    EXPECT_EQ(XPath(path, "string(/TARVIK/accounts/mailbox[2]/@password)"), "bsOpdyBwYXNzJjw=");
    EXPECT_EQ(XPath(path, "string(/TARVIK/POP3/Outbound/@StoreFolder)"), folder + "store d&a\"v'e <\xC3\xBC>/");

    // And it reads back to the same model, passwords in clear again.
    CMasterConfig back;
    ASSERT_EQ(back.LoadConfigXML(folder), 0);
    ASSERT_EQ(back.GetAccountCount(), 2);
    // The password from the case file survives the rewrite too.
    EXPECT_EQ(back.GetAccount(0)->m_PWD, "p\xC3\xA4ss&\"'<>w\xC3\xB6rd");
    EXPECT_EQ(back.GetAccount(1)->m_PWD, "n\xC3\xA9w pass&<");
    EXPECT_EQ(back.GetAccount(0)->m_UID, awkward);
    EXPECT_EQ(back.m_ServerIP, config->m_ServerIP);
    EXPECT_EQ(back.m_ServerPort, 2110);
    EXPECT_EQ(back.m_StoreFolder, config->m_StoreFolder);
    EXPECT_EQ(back.m_UpdateInstall, 1);
}

// The logarchive case has a Log element that the writer drops, while accounts is written even with
// no mailboxes.
TEST_F(MasterConfigTest, ASaveDropsWhatTheWriterDoesNotWriteAndKeepsAnEmptyAccountList) {
    auto config = Read("logarchive");
    config->m_bModified = 1;
    ASSERT_EQ(config->SaveConfigXML(CaseFolder("logarchive")), ConfigSaveResult::Saved);
    const std::string path = CaseFolder("logarchive") + "TarvikMailvane.config";
    EXPECT_EQ(XPath(path, "count(/TARVIK/Log)"), "0");
    EXPECT_EQ(XPath(path, "count(/TARVIK/accounts)"), "1");
    EXPECT_EQ(XPath(path, "count(/TARVIK/accounts/*)"), "0");
}

TEST_F(MasterConfigTest, AFailedSaveKeepsTheFileAndTheMark) {
    auto config = Read("empty");
    config->m_bModified = 1;
    // A settings folder that is not there.
    EXPECT_EQ(config->SaveConfigXML(m_Root / "gone/"), ConfigSaveResult::Failed);
    EXPECT_EQ(config->m_bModified, 1);
    EXPECT_FALSE(config->m_LastSaveError.empty());
    EXPECT_EQ(m_Log.Count("write Config " + (m_Root / "gone/") + "TarvikMailvane.config failed"), 1);

    // A value that is not UTF-8 text, or holds a character XML forbids, cannot be written: nothing is replaced,
    // and the reason names the field.
    admintext::SetLanguage(admintext::UiLanguage::English);
    const std::string path = CaseFolder("empty") + "TarvikMailvane.config";
    const std::string before = testsupport::ReadFile(path);
    admin::CAccounts* account = config->AddAccount("demo@example.com");
    account->m_DataFolder = "/srv/mail/demo/";
    // Each entry points at a field, gives a bad value and the label the error must name; nullptr
    // marks a value that must still save.
    const struct {
        std::string* field;
        const char* value;
        const char* named;
    } refused[] = {
        {&config->m_ServerIP, "\xFF\xFE", "'Use following IP'"},
        {&config->m_StoreFolder, "/srv/drop\x01/", "'Email drop folder'"},
        {&account->m_DataFolder, "/srv/mail/\x1B[1m/", "'Account folder' of the account demo@example.com"},
        {&account->m_UID, "demo\x7F\x08@example.com", "'E-Mail address' of the account #1"},
        {&account->m_PWD, "pass\x01word", nullptr},  // stored as Base64, so it can be written
    };
    // One bad value at a time: each field is restored to kept after its case.
    for (const auto& c : refused) {
        const std::string kept = *c.field;
        *c.field = c.value;
        // The bad UID names its account by position (#1), while the bad data folder names it by
        // its address.
        if (c.named) {
            EXPECT_EQ(config->SaveConfigXML(CaseFolder("empty")), ConfigSaveResult::Failed) << c.value;
            EXPECT_EQ(testsupport::ReadFile(path), before);
            EXPECT_EQ(config->m_bModified, 1);
            EXPECT_EQ(config->m_LastSaveError, std::string("the value of ") + c.named +
                                                   " holds a character that the configuration file cannot hold (a "
                                                   "control character, or text that is not UTF-8)");
        } else {
            // After this save the mark is set again and the file rewritten to before, so later
            // cases compare against the original bytes.
            EXPECT_EQ(config->SaveConfigXML(CaseFolder("empty")), ConfigSaveResult::Saved) << c.value;
            config->m_bModified = 1;
            testsupport::WriteFile(path, before);
        }
        *c.field = kept;
    }
    // Accounts are cleared so the save below holds only valid values.
    config->m_Accounts.clear();

    // A file that was protected is not written over while it is there.
    config->m_ServerIP = "127.0.0.1";
    // While the protected file exists the save fails and leaves it as it was; once removed, the
    // save succeeds.
    config->ProtectFile(path);
    EXPECT_EQ(config->SaveConfigXML(CaseFolder("empty")), ConfigSaveResult::Failed);
    EXPECT_EQ(testsupport::ReadFile(path), before);
    std::filesystem::remove(path);
    EXPECT_EQ(config->SaveConfigXML(CaseFolder("empty")), ConfigSaveResult::Saved);
}

TEST_F(MasterConfigTest, ASaveLargerThanTheReadersTakeIsRefused) {
    admintext::SetLanguage(admintext::UiLanguage::English);
    auto config = Read("empty");
    const std::string path = CaseFolder("empty") + "TarvikMailvane.config";
    const std::string before = testsupport::ReadFile(path);
    // Each '&' is written as "&amp;": a value of a fifth of the limit makes a file beyond it.
    config->AddAccount("big@example.com")->m_DataFolder =
        "/srv/" + std::string(platform::XmlDocument::kMaxFileSize / 5 + 1, '&') + "/";
    config->m_bModified = 1;
    EXPECT_EQ(config->SaveConfigXML(CaseFolder("empty")), ConfigSaveResult::Failed);
    // The refusal happens before writing: the file is unchanged and the mark stays set.
    EXPECT_EQ(config->m_LastSaveError,
              "the settings would make a file larger than 64 MiB, which neither the service nor this program reads");
    EXPECT_EQ(testsupport::ReadFile(path), before);
    EXPECT_EQ(config->m_bModified, 1);
}

// Saved by root into the settings folder of the user the service runs as, the file is that user's (and no one
// else's), or the service could not read its configuration after the save.
TEST_F(MasterConfigTest, RootSavesIntoTheServiceUsersFolderAFileThatUserCanRead) {
    // Only root may chown the folder below.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root saves for another user";
    const struct {
        uid_t folderOwner;
        uid_t fileOwner;
    } cases[] = {{0, 0}, {65534, 65534}};
    for (const auto& c : cases) {
        auto config = Read("empty");
        config->m_bModified = 1;
        // The folder goes to root in one case and to uid 65534 in the other; the saved file must
        // follow the folder's owner.
        ASSERT_EQ(::chown(CaseFolder("empty").c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(config->SaveConfigXML(CaseFolder("empty")), ConfigSaveResult::Saved);
        struct stat saved {};
        // lstat reports a link at that path itself rather than its target.
        ASSERT_EQ(::lstat((CaseFolder("empty") + "TarvikMailvane.config").c_str(), &saved), 0);
        EXPECT_EQ(saved.st_uid, c.fileOwner) << "folder of user " << c.folderOwner;
        // The 07777 mask also checks that no setuid, setgid or sticky bit is set.
        EXPECT_EQ(saved.st_mode & 07777, 0600u);
    }
}

TEST(MasterConfigModel, TheProgramVersionMakesBase64PasswordsReadable) {
    // Every file the program writes has Base64 passwords; its own version must say so to both readers.
    const std::string version = adminstartup::AdminVersionText();
    // The version must rank above the last clear-password version and have four dot-separated
    // numbers.
    EXPECT_GT(configformat::PasswordVersion(version), configformat::kLastClearPasswordVersion) << version;
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << version;
}

// After a load, at the program's start and on its command line: the recipient rule when no file was read whole, and
// the mail server's drop folder in place of a configured one that is empty or not there.
TEST(MasterConfigModel, StartDefaultsAfterALoad) {
    testsupport::TempRoot root;
    const std::string kept = root / "kept/";
    std::filesystem::create_directories(kept);
    const struct {
        const char* label;
        std::string configured;
        bool loaded;
        bool replaced;
    } cases[] = {
        {"a folder that is there", kept, true, false},
        {"a folder that is gone", root / "gone/", true, true},
        {"no folder", "", false, true},
    };
    for (const auto& c : cases) {
        CMasterConfig config;
        // m_bLoaded is set by hand in place of an actual load.
        config.m_bLoaded = c.loaded ? 1 : 0;
        config.m_StoreFolder = c.configured;
        // TakeStartDefaults returns true when it replaced the folder: an existing one is kept, a
        // missing or empty one becomes DefaultDropFolder.
        EXPECT_EQ(config.TakeStartDefaults(), c.replaced) << c.label;
        EXPECT_EQ(config.m_StoreFolder, c.replaced ? CMasterConfig::DefaultDropFolder() : c.configured) << c.label;
        // A whole read brought its own rules; the model of no file gets the recipient rule.
        EXPECT_EQ(config.IsPreparsedFieldEnabled("X-RECEIVER"), c.loaded ? 0 : 1) << c.label;
    }
}

TEST(MasterConfigModel, RulesAndAccountLookups) {
    CMasterConfig config;
    // Calling twice, then adding "x-receiver" inactive, still leaves one receiver rule that stays
    // enabled: names are matched ignoring case and a duplicate is not added, so only "To" grows
    // the list to 2.
    config.EnsureReceiverField();
    config.EnsureReceiverField();
    config.AddPreparsedField({0, "x-receiver", 0});
    config.AddPreparsedField({1, "To", 1});
    ASSERT_EQ(config.m_PreparsedFields.size(), 2u);
    EXPECT_EQ(config.IsPreparsedFieldEnabled("x-RECEIVER"), 1);
    EXPECT_EQ(config.IsPreparsedFieldEnabled("cc"), 0);
    // Only the XReceiver spelling is rewritten; other names pass unchanged.
    EXPECT_EQ(CMasterConfig::NormalizeHeaderName("XReceiver"), "X-RECEIVER");
    EXPECT_EQ(CMasterConfig::NormalizeHeaderName("Cc"), "Cc");

    config.AddAccount("alice@example.org");
    admin::CAccounts* domain = config.AddAccount("example.net");
    domain->m_ISMULTIPLE = 1;
    admin::CAccounts* other = config.AddAccount("bob@example.org");
    other->m_AccountOption = 2;  // accounts of kind 2 are not looked up
    // Lookups ignore case; the domain account with m_ISMULTIPLE 1 matches any address at its
    // domain and the bare domain.
    EXPECT_EQ(config.FindAccountForAddress("ALICE@example.org"), config.GetAccount(0));
    EXPECT_EQ(config.FindAccountForAddress("anyone@EXAMPLE.net"), domain);
    EXPECT_EQ(config.FindAccountForAddress("example.net"), domain);
    EXPECT_EQ(config.FindAccountForAddress("bob@example.org"), nullptr);

    std::vector<std::string> list;
    CMasterConfig::BuildAddressList("example.org", "from a@Example.org; b@example.org,c@other.org", list);
    EXPECT_EQ(list, (std::vector<std::string>{"a@example.org", "b@example.org"}));

    admin::CAccounts multi("one.org;two.org");
    // The domain list given to the constructor is split on ';' and compared with the address's
    // domain ignoring case.
    EXPECT_TRUE(multi.IsDomainInList("x@TWO.org"));
    EXPECT_FALSE(multi.IsDomainInList("x@three.org"));
    multi.m_Objects = {"a", "b"};
    // The position is the index in m_Objects; an absent name gives nullptr from FindObject.
    EXPECT_EQ(multi.FindObjectPosition("b"), 1);
    EXPECT_EQ(multi.FindObject("c"), nullptr);

    CSMTPConfig smtp("", 1, "user", "secret", "smtp.example.org:587", "me@example.org", 587, 1, 0, 0);
    config.m_SMTPConfig = smtp;
    EXPECT_EQ(config.GetSMTPConfig().m_Server, "smtp.example.org:587");
    // Reset clears the password and sets the port back to 25.
    smtp.Reset();
    EXPECT_EQ(smtp.m_Password, "");
    EXPECT_EQ(smtp.m_Port, 25);
}

}  // namespace
