// The rules behind the account pages, the account wizard and the advanced page: mailbox names and folders, which
// addresses the wizard refuses, storing and deleting accounts, the port field, the advanced page's apply in its
// order, and moving the configuration to another settings folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/core/AccountRules.h"
#include "admin/core/AdminStartup.h"
#include "admin/core/AdvancedSettings.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"

namespace {

using admin::AddressVerdict;
using admin::MessageAnswer;
using admintext::StringId;

std::string Text(StringId id) {
    return admintext::LoadText(id, admintext::UiLanguage::English);
}

class PageRulesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        admintext::SetLanguage(admintext::UiLanguage::English);
        m_App.m_SettingsFolder = m_Root / "settings/";
        std::filesystem::create_directories(m_App.m_SettingsFolder);
        m_App.m_Config.m_StoreFolder = m_Root / "drop/";
        m_App.m_Config.m_LogLevel = 3;
        m_App.m_Config.m_AdminVersion = adminstartup::AdminVersionText();
    }

    admin::CAccounts& Add(const std::string& address, const std::string& folder = {}) {
        admin::CAccounts* account = m_App.m_Config.AddAccount(address);
        account->m_DataFolder = folder.empty() ? m_App.m_Config.m_StoreFolder + account->m_sAccountName + "/" : folder;
        account->m_PWD = "secret";
        return *account;
    }

    testsupport::TempRoot m_Root;
    CTarvikMvaneApp m_App{m_Root / "program/"};
    admintest::FakeMessageBoxes m_Boxes;
};

TEST_F(PageRulesTest, NamesAndFoldersOfNewAccounts) {
    const struct {
        const char* address;
        const char* name;
    } names[] = {
        {"demo@example.com", "demo_example_com"},
        {"  first.last@example.org\t", "first_last_example_org"},
        {"a+b/../c@x.de", "a_b____c_x_de"},
        {"M\xC3\xBCller-1@x.de", "M_ller-1_x_de"},
    };
    for (const auto& n : names)
        EXPECT_EQ(admin::MailboxNameFor(n.address), n.name) << n.address;
    EXPECT_EQ(admin::DefaultAccountFolder("/srv/drop/", "a_b"), "/srv/drop/a_b/");
    EXPECT_EQ(admin::DefaultAccountFolder("/srv/drop", "a_b"), "/srv/drop/a_b/");
}

TEST_F(PageRulesTest, TheWizardRefusesAddressesTheServiceCannotUseAndMailboxesInUse) {
    Add("demo@example.com");
    Add("a.b@example.com");
    Add("other@example.com", m_App.m_Config.m_StoreFolder + "taken_example_com/");
    const struct {
        const char* typed;
        AddressVerdict::Kind kind;
        const char* usedBy;
    } cases[] = {
        {"", AddressVerdict::Kind::Empty, ""},
        {" \t", AddressVerdict::Kind::Blank, ""},  // typed, so it is said
        {"new@example.com", AddressVerdict::Kind::Free, ""},
        {"DEMO@Example.COM", AddressVerdict::Kind::AddressUsed, "demo_example_com"},
        {" demo@example.com ", AddressVerdict::Kind::AddressUsed, "demo_example_com"},
        // Another address with the same mailbox name, in any case.
        {"a+b@example.com", AddressVerdict::Kind::MailboxUsed, "a_b_example_com"},
        {"A_B@Example.COM", AddressVerdict::Kind::MailboxUsed, "a_b_example_com"},
        // What the service skips: no mailbox folder can be named after it.
        {"a/b@example.com", AddressVerdict::Kind::NoFolder, ""},
        {"..", AddressVerdict::Kind::NoFolder, ""},
        {"new\x01@example.com", AddressVerdict::Kind::NoFolder, ""},
        // What the service files no mail for: no e-mail address.
        {"plainname", AddressVerdict::Kind::NotEmail, ""},
        {"demo.example@com", AddressVerdict::Kind::NotEmail, ""},
        {"<new@example.com>", AddressVerdict::Kind::NotEmail, ""},
        // Several addresses: the filing splits them and never matches the whole.
        {"x@example.com;y@example.com", AddressVerdict::Kind::List, ""},
        {"new@example.com; b@example.com", AddressVerdict::Kind::List, ""},
        {"x@example.com,y@example.com", AddressVerdict::Kind::List, ""},
        // An address whose default folder another account has as its own.
        {"taken@example.com", AddressVerdict::Kind::MailboxUsed, "other_example_com"},
    };
    for (const auto& c : cases) {
        const AddressVerdict verdict = admin::CheckNewAccountAddress(m_App.m_Config, c.typed);
        EXPECT_EQ(verdict.kind, c.kind) << c.typed;
        EXPECT_EQ(verdict.usedBy, c.usedBy) << c.typed;
    }
}

// Why the wizard and the account page refuse a password: the reasons of the one rule the gateway reads PASS by.
TEST_F(PageRulesTest, PasswordsNoClientCanSendAreRefusedWithTheirReason) {
    const struct {
        std::string password;
        std::string reason;
    } cases[] = {
        {"s3cret", ""},
        {"two words", ""},
        {"", ""},  // the fields say that on their own
        {"p\xC3\xA4sswort", Text(StringId::PasswordNotAscii)},
        {std::string("a\0b", 3), Text(StringId::PasswordNotAscii)},
        {"secret ", Text(StringId::PasswordBlankAtEnd)},
        {std::string(251, 'x'), "No POP3 client can log in with this password: it is longer than 250 characters."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admin::PasswordRefusalText(c.password), c.reason) << c.password;
    EXPECT_EQ(admin::AddressRefusalText({AddressVerdict::Kind::Blank, ""}), Text(StringId::AddressBlank));
    EXPECT_EQ(admin::AddressRefusalText({AddressVerdict::Kind::Empty, ""}), "");
}

// The account page checks a changed address as the wizard does, against the other accounts only.
TEST_F(PageRulesTest, AnEditedAddressIsCheckedAgainstTheOtherAccounts) {
    Add("demo@example.com");
    Add("other@example.com");
    const struct {
        const char* typed;
        AddressVerdict::Kind kind;
    } cases[] = {
        {"Demo@Example.com", AddressVerdict::Kind::Free},  // its own, in another case
        {"new@example.com", AddressVerdict::Kind::Free},
        {"OTHER@example.com", AddressVerdict::Kind::AddressUsed},
        {"other+x@example.com", AddressVerdict::Kind::Free},
        {"other_example@com.de", AddressVerdict::Kind::Free},
        {"other@example_com", AddressVerdict::Kind::NotEmail},
        {"bob/x@example.com", AddressVerdict::Kind::NoFolder},
        {"demo@example.com;other2@example.com", AddressVerdict::Kind::List},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admin::CheckAccountAddress(m_App.m_Config, "demo_example_com", c.typed).kind, c.kind) << c.typed;
    // Another account's mailbox name is taken whatever the address.
    Add("o.x@example.com");
    EXPECT_EQ(admin::CheckAccountAddress(m_App.m_Config, "demo_example_com", "o_x@example.com").kind,
              AddressVerdict::Kind::MailboxUsed);
}

TEST_F(PageRulesTest, WizardAccountsAreStoredEditedAndDeleted) {
    Add("demo@example.com");
    m_App.m_Config.m_bModified = 0;
    admin::CAccounts& added =
        admin::AddAccountFromWizard(m_App.m_Config, {" new@example.com", " new@example.com", "pa ss", false});
    EXPECT_EQ(m_App.m_Config.m_bModified, 1);
    EXPECT_EQ(added.m_sAccountName, "new_example_com");
    EXPECT_EQ(added.m_Destination, "new@example.com");
    EXPECT_EQ(added.m_UID, "new@example.com");
    EXPECT_EQ(added.m_PWD, "pa ss");
    EXPECT_EQ(added.m_DataFolder, m_App.m_Config.m_StoreFolder + "new_example_com/");
    EXPECT_EQ(added.m_ISMULTIPLE, 0);

    // Stored fields: the folder exactly as typed with its final '/', an empty one the default; an empty address or
    // password keeps the account's.
    EXPECT_TRUE(admin::StoreAccountFields(m_App.m_Config, "NEW_example_com", {"New@Example.com", "", "/Mail/Box"}));
    EXPECT_EQ(added.m_UID, "New@Example.com");
    EXPECT_EQ(added.m_PWD, "pa ss");
    EXPECT_EQ(added.m_DataFolder, "/Mail/Box/");
    EXPECT_TRUE(admin::StoreAccountFields(m_App.m_Config, "new_example_com", {"", "Pa Ss", ""}));
    EXPECT_EQ(added.m_UID, "New@Example.com");
    EXPECT_EQ(added.m_PWD, "Pa Ss");
    EXPECT_EQ(added.m_DataFolder, m_App.m_Config.m_StoreFolder + "new_example_com/");
    EXPECT_FALSE(admin::StoreAccountFields(m_App.m_Config, "nobody", {"x@y", "z", ""}));

    // What is saved comes back.
    ASSERT_EQ(m_App.m_Config.SaveConfigXML(m_App.m_SettingsFolder), ConfigSaveResult::Saved);
    CMasterConfig saved;
    ASSERT_EQ(saved.LoadConfigXML(m_App.m_SettingsFolder), 0);
    ASSERT_EQ(saved.GetAccountCount(), 2);
    EXPECT_EQ(saved.GetAccount(1)->m_UID, "New@Example.com");
    EXPECT_EQ(saved.GetAccount(1)->m_PWD, "Pa Ss");
    EXPECT_EQ(saved.GetAccount(1)->m_DataFolder, m_App.m_Config.m_StoreFolder + "new_example_com/");

    m_App.m_Config.m_bModified = 0;
    EXPECT_FALSE(admin::DeleteAccount(m_App.m_Config, "nobody"));
    EXPECT_EQ(m_App.m_Config.m_bModified, 0);
    EXPECT_TRUE(admin::DeleteAccount(m_App.m_Config, "DEMO_example_com"));
    EXPECT_EQ(m_App.m_Config.m_bModified, 1);
    ASSERT_EQ(m_App.m_Config.GetAccountCount(), 1);
    EXPECT_EQ(m_App.m_Config.GetAccount(0)->m_sAccountName, "new_example_com");
}

TEST_F(PageRulesTest, AddressesAndThePortField) {
    const std::vector<std::string> list = {"192.0.2.10", "192.0.2.20"};
    EXPECT_EQ(admin::BindAddressSelection(list, "192.0.2.20"), 1);
    EXPECT_EQ(admin::BindAddressSelection(list, "192.0.2.99"), 0);
    EXPECT_EQ(admin::BindAddressSelection(list, ""), 0);
    EXPECT_EQ(admin::BindAddressSelection({}, "192.0.2.20"), -1);
    // A configured address that no interface has is an entry of its own, and so the one selected.
    const std::vector<std::string> withLoopback = {"192.0.2.10", "192.0.2.20", "127.0.0.1"};
    EXPECT_EQ(admin::BindAddressEntries(list, "127.0.0.1"), withLoopback);
    EXPECT_EQ(admin::BindAddressSelection(admin::BindAddressEntries(list, "127.0.0.1"), "127.0.0.1"), 2);
    EXPECT_EQ(admin::BindAddressEntries(list, "192.0.2.20"), list);
    EXPECT_EQ(admin::BindAddressEntries(list, ""), list);
    EXPECT_EQ(admin::BindAddressEntries({}, "127.0.0.1"), std::vector<std::string>{"127.0.0.1"});

    const struct {
        const char* text;
        std::optional<int64_t> port;
    } ports[] = {
        {"110", 110},
        {" 65535 ", 65535},
        {"0", std::nullopt},  // the service cannot listen on it
        {"1", 1},
        {"00110", 110},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"12a", std::nullopt},
        {"+110", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& p : ports)
        EXPECT_EQ(admin::ParsePortText(p.text), p.port) << p.text;

    // The machine's own list: dotted IPv4 addresses, none of them loopback.
    for (const std::string& address : admin::ListLocalAddresses())
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    admin::SetLocalAddressSource([] { return std::vector<std::string>{"192.0.2.7"}; });
    EXPECT_EQ(admin::ListLocalAddresses(), std::vector<std::string>{"192.0.2.7"});
    admin::SetLocalAddressSource({});
}

TEST_F(PageRulesTest, TheAdvancedApplyInItsOrder) {
    CMasterConfig& config = m_App.m_Config;
    config.m_ServerIP = "127.0.0.1";
    config.m_ServerPort = 110;
    config.EnsureReceiverField();
    const std::string settings = m_App.m_SettingsFolder;

    // A port that is none is said and nothing changes.
    admin::AdvancedApplyInput in;
    in.headerRows = {{false, "X-RECEIVER"}, {true, "X-Custom"}};
    in.addresses = {"192.0.2.10", "192.0.2.20"};
    in.selection = 1;
    in.dropFolder = "";
    in.port = "70000";
    in.settingsFolder = m_Root / "elsewhere";
    admin::AdvancedApplyOutcome out = admin::ApplyAdvancedSettings(m_App, m_Boxes, in);
    EXPECT_FALSE(out.ok);
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(m_Boxes.m_Shown[0].text, "The port '70000' is not a number from 1 to 65535.");
    EXPECT_EQ(config.m_ServerIP, "127.0.0.1");
    EXPECT_EQ(config.m_PreparsedFields.size(), 1u);
    EXPECT_EQ(m_App.m_SettingsFolder, settings);

    // Then in order: the settings folder with its '/' (made, stored at once, said), header fields, address, an
    // empty drop folder (said, the default filled in, made on Yes), the port.
    m_Boxes.m_Shown.clear();
    m_Boxes.m_Answers = {MessageAnswer::Ok, MessageAnswer::Ok, MessageAnswer::Yes};
    in.port = " 2110";
    config.m_bModified = 0;
    out = admin::ApplyAdvancedSettings(m_App, m_Boxes, in);
    ASSERT_TRUE(out.ok);
    const std::string drop = CMasterConfig::DefaultDropFolder();
    ASSERT_EQ(m_Boxes.m_Shown.size(), 3u);
    EXPECT_NE(m_Boxes.m_Shown[0].text.find("no configuration file to move"), std::string::npos);
    EXPECT_EQ(m_Boxes.m_Shown[1].text, Text(StringId::DropFolderEmpty));
    EXPECT_EQ(m_Boxes.m_Shown[1].icon, admin::MessageIcon::Warning);
    EXPECT_EQ(m_Boxes.m_Shown[2].text, Text(StringId::CreateFolderQuestion) + "\n" + drop);
    EXPECT_TRUE(CUtility::DirectoryExists(drop));
    EXPECT_EQ(out.dropFolder, drop);
    EXPECT_EQ(config.m_StoreFolder, drop);
    ASSERT_EQ(config.m_PreparsedFields.size(), 2u);
    EXPECT_EQ(config.m_PreparsedFields[0].Active, 0);
    EXPECT_EQ(config.m_PreparsedFields[0].BuiltIn, 1);
    EXPECT_EQ(config.m_PreparsedFields[1].Name, "X-Custom");
    EXPECT_EQ(config.m_PreparsedFields[1].BuiltIn, 0);
    EXPECT_EQ(config.m_ServerIP, "192.0.2.20");
    EXPECT_EQ(config.m_ServerPort, 2110);
    EXPECT_EQ(m_App.m_SettingsFolder, m_Root / "elsewhere/");
    EXPECT_EQ(out.settingsFolder, m_Root / "elsewhere/");
    EXPECT_EQ(adminstartup::ReadSettingsFolderValue(), m_Root / "elsewhere/");
    EXPECT_EQ(config.m_bModified, 1);

    // A drop folder typed by hand is taken as typed; a missing one stays missing on No. With nothing to choose
    // from, the address stays; an empty settings path keeps the folder.
    m_Boxes.m_Shown.clear();
    m_Boxes.m_Answers = {MessageAnswer::No};
    in.dropFolder = m_Root / "Drop Folder";
    in.addresses.clear();
    in.selection = -1;
    in.settingsFolder.clear();
    out = admin::ApplyAdvancedSettings(m_App, m_Boxes, in);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(config.m_StoreFolder, m_Root / "Drop Folder");
    EXPECT_FALSE(CUtility::DirectoryExists(config.m_StoreFolder));
    EXPECT_EQ(config.m_ServerIP, "192.0.2.20");
    EXPECT_EQ(m_App.m_SettingsFolder, m_Root / "elsewhere/");
    ASSERT_EQ(m_Boxes.m_Shown.size(), 2u);
    EXPECT_EQ(m_Boxes.m_Shown[0].text,
              "The settings path is empty; the settings folder stays " + m_Root / "elsewhere/.");
}

TEST_F(PageRulesTest, ATypedSettingsFolderNeverOverwritesTheConfigurationThere) {
    // Our configuration, and another folder whose configuration holds an account.
    const std::string ours = m_App.m_SettingsFolder;
    testsupport::WriteFile(ours + "TarvikMailvane.config", "ours");
    const std::string other = m_Root / "other/";
    testsupport::WriteFile(other + "TarvikMailvane.config", "theirs");
    admin::AdvancedApplyInput in;
    in.dropFolder = m_Root.Path() + "/";
    in.port = "110";

    // Its ".old" name is taken: refused and said; nothing moves and nothing else changes.
    testsupport::WriteFile(other + "TarvikMailvane.config.old", "older");
    in.settingsFolder = other.substr(0, other.size() - 1);
    in.headerRows = {{true, "X-Typed"}};
    admin::AdvancedApplyOutcome out = admin::ApplyAdvancedSettings(m_App, m_Boxes, in);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.settingsFolder, ours);
    EXPECT_EQ(m_App.m_SettingsFolder, ours);
    EXPECT_TRUE(m_App.m_Config.m_PreparsedFields.empty());
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(m_Boxes.m_Shown[0].icon, admin::MessageIcon::Error);
    EXPECT_EQ(testsupport::ReadFile(ours + "TarvikMailvane.config"), "ours");
    EXPECT_EQ(testsupport::ReadFile(other + "TarvikMailvane.config"), "theirs");
    EXPECT_EQ(testsupport::ReadFile(other + "TarvikMailvane.config.old"), "older");

    // Free: the file there is kept as ".old", ours moves in, and the next save writes over ours alone.
    m_Boxes.m_Shown.clear();
    std::filesystem::remove(other + "TarvikMailvane.config.old");
    out = admin::ApplyAdvancedSettings(m_App, m_Boxes, in);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(m_App.m_SettingsFolder, other);
    EXPECT_EQ(testsupport::ReadFile(other + "TarvikMailvane.config"), "ours");
    EXPECT_EQ(testsupport::ReadFile(other + "TarvikMailvane.config.old"), "theirs");
    EXPECT_FALSE(std::filesystem::exists(ours + "TarvikMailvane.config"));
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(m_Boxes.m_Shown[0].text, Text(StringId::ConfigMoved) + std::string(" ") + other +
                                           "\nThe configuration file that was there before was kept as " + other +
                                           "TarvikMailvane.config.old.");
}

TEST_F(PageRulesTest, ChosenFoldersAreTakenExactly) {
    const std::string drop = m_App.m_Config.m_StoreFolder;
    m_App.m_Config.m_bModified = 0;
    EXPECT_FALSE(admin::AdoptDropFolder(m_App, drop.substr(0, drop.size() - 1)));
    EXPECT_EQ(m_App.m_Config.m_bModified, 0);
    // Another letter case is another folder here: it is made and taken.
    const std::string other = m_Root / "DROP";
    EXPECT_TRUE(admin::AdoptDropFolder(m_App, other));
    EXPECT_EQ(m_App.m_Config.m_StoreFolder, other + "/");
    EXPECT_TRUE(CUtility::DirectoryExists(other));
    EXPECT_EQ(m_App.m_Config.m_bModified, 1);

    // A browser that gave nothing: logged always, shown only with an error.
    admin::ReportFolderNotChosen(m_App, m_Boxes, drop, 0);
    EXPECT_TRUE(m_Boxes.m_Shown.empty());
    admin::ReportFolderNotChosen(m_App, m_Boxes, drop, EACCES);
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(m_Boxes.m_Shown[0].text, "Error selecting folder " + drop + "\n" + platform::ErrnoText(EACCES));
    EXPECT_EQ(m_Boxes.m_Shown[0].icon, admin::MessageIcon::Error);
}

TEST_F(PageRulesTest, TheConfigurationMovesWithTheSettingsFolderAndNothingIsOverwritten) {
    const std::string old = m_App.m_SettingsFolder;
    testsupport::WriteFile(old + "TarvikMailvane.config", "mine");
    using Kind = admin::SettingsFolderMove::Kind;

    // The same folder, with or without its '/': nothing happens, nothing is said.
    EXPECT_EQ(admin::MoveSettingsFolder(m_App, m_Boxes, old.substr(0, old.size() - 1)).kind, Kind::Unchanged);
    EXPECT_TRUE(m_Boxes.m_Shown.empty());

    // A folder holding a configuration whose ".old" name is taken too: nothing moves, the folder stays.
    const std::string full = m_Root / "full/";
    std::filesystem::create_directories(full);
    testsupport::WriteFile(full + "TarvikMailvane.config", "theirs");
    testsupport::WriteFile(full + "TarvikMailvane.config.old", "older");
    admin::SettingsFolderMove move = admin::MoveSettingsFolder(m_App, m_Boxes, full);
    EXPECT_EQ(move.kind, Kind::Failed);
    EXPECT_EQ(m_App.m_SettingsFolder, old);
    EXPECT_EQ(testsupport::ReadFile(old + "TarvikMailvane.config"), "mine");
    EXPECT_EQ(testsupport::ReadFile(full + "TarvikMailvane.config"), "theirs");
    EXPECT_EQ(testsupport::ReadFile(full + "TarvikMailvane.config.old"), "older");
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(m_Boxes.m_Shown[0].icon, admin::MessageIcon::Error);
    EXPECT_NE(m_Boxes.m_Shown[0].text.find("could not be moved to the folder " + full), std::string::npos);
    EXPECT_EQ(adminstartup::ReadSettingsFolderValue(), "");

    // A folder holding a configuration: it is kept as ".old", ours moves in, the registry names the folder.
    m_Boxes.m_Shown.clear();
    std::filesystem::remove(full + "TarvikMailvane.config.old");
    m_App.m_Config.m_bModified = 0;
    move = admin::MoveSettingsFolder(m_App, m_Boxes, full);
    EXPECT_EQ(move.kind, Kind::Moved);
    EXPECT_EQ(m_App.m_SettingsFolder, full);
    EXPECT_EQ(testsupport::ReadFile(full + "TarvikMailvane.config"), "mine");
    EXPECT_EQ(testsupport::ReadFile(full + "TarvikMailvane.config.old"), "theirs");
    EXPECT_FALSE(std::filesystem::exists(old + "TarvikMailvane.config"));
    EXPECT_EQ(adminstartup::ReadSettingsFolderValue(), full);
    EXPECT_EQ(m_App.m_Config.m_bModified, 1);
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_EQ(m_Boxes.m_Shown[0].text, "Config was moved to new folder: " + full +
                                           "\nThe configuration file that was there before was kept as " + full +
                                           "TarvikMailvane.config.old.");
    EXPECT_EQ(m_Boxes.m_Shown[0].icon, admin::MessageIcon::Information);

    // A new folder (made on the way, letter case counts) with nothing to take along.
    m_Boxes.m_Shown.clear();
    std::filesystem::remove(full + "TarvikMailvane.config");
    const std::string fresh = m_Root / "FULL";
    move = admin::MoveSettingsFolder(m_App, m_Boxes, fresh);
    EXPECT_EQ(move.kind, Kind::NothingToMove);
    EXPECT_EQ(m_App.m_SettingsFolder, fresh + "/");
    EXPECT_TRUE(CUtility::DirectoryExists(fresh));
    EXPECT_EQ(adminstartup::ReadSettingsFolderValue(), fresh + "/");
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_NE(m_Boxes.m_Shown[0].text.find("no configuration file to move"), std::string::npos);
}

// The move holds the configuration's lock of the folder it leaves: while another program holds it (a change in
// progress), nothing moves, and the reason is said.
TEST_F(PageRulesTest, AMoveWaitsForTheLockOfTheFolderItLeaves) {
    const std::string old = m_App.m_SettingsFolder;
    testsupport::WriteFile(old + "TarvikMailvane.config", "mine");
    platform::FileDescriptor held(
        ::open((old + "TarvikMailvane.config.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
    ::setenv("TARVIK_CONFIG_LOCK_WAIT_MS", "100", 1);
    const admin::SettingsFolderMove move = admin::MoveSettingsFolder(m_App, m_Boxes, m_Root / "new");
    ::unsetenv("TARVIK_CONFIG_LOCK_WAIT_MS");
    EXPECT_EQ(move.kind, admin::SettingsFolderMove::Kind::Failed);
    EXPECT_EQ(m_App.m_SettingsFolder, old);
    EXPECT_EQ(testsupport::ReadFile(old + "TarvikMailvane.config"), "mine");
    EXPECT_FALSE(std::filesystem::exists(m_Root / "new/TarvikMailvane.config"));
    EXPECT_EQ(adminstartup::ReadSettingsFolderValue(), "");
    ASSERT_EQ(m_Boxes.m_Shown.size(), 1u);
    EXPECT_NE(m_Boxes.m_Shown[0].text.find("another program is changing the configuration and holds its lock '" + old +
                                           "TarvikMailvane.config.lock'"),
              std::string::npos)
        << m_Boxes.m_Shown[0].text;
}

// A settings folder holds every account's password: the move refuses a folder that a user other than root and the
// service's user owns, or that others may write into, and says why; a folder of the service's user is taken.
TEST_F(PageRulesTest, AMoveRefusesASettingsFolderOfAnotherUserOrOpenToOthers) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    const std::string old = m_App.m_SettingsFolder;
    testsupport::WriteFile(old + "TarvikMailvane.config", "mine");
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        const char* said;  // empty: taken
    };
    const Case cases[] = {
        {"nobodys", nobody->pw_uid, 0755, "the folder belongs to user 'nobody'; a settings folder must belong to root"},
        {"open", 0, 0777, "other users may write into the folder (mode 0777)"},
        {"sticky", 0, 01777, "other users may write into the folder (mode 1777)"},
        {"group", 0, 0770, "other users may write into the folder (mode 0770)"},
    };
    for (const Case& c : cases) {
        const std::string folder = m_Root / c.name;
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        m_Boxes.m_Shown.clear();
        EXPECT_EQ(admin::MoveSettingsFolder(m_App, m_Boxes, folder).kind, admin::SettingsFolderMove::Kind::Failed)
            << c.name;
        EXPECT_EQ(m_App.m_SettingsFolder, old) << c.name;
        EXPECT_EQ(testsupport::ReadFile(old + "TarvikMailvane.config"), "mine") << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name;
        ASSERT_EQ(m_Boxes.m_Shown.size(), 1u) << c.name;
        EXPECT_NE(m_Boxes.m_Shown[0].text.find(c.said), std::string::npos) << m_Boxes.m_Shown[0].text;
    }
    EXPECT_EQ(adminstartup::ReadSettingsFolderValue(), "");
}

// In the layout of a service with a user of its own, the settings folder and the configuration are that user's.
// Root's program moves the configuration to a folder of its own: the file it moved is its own afterwards, as a save
// there would make it, and the next save takes it for the file it read, not for another program's change.
TEST_F(PageRulesTest, TheProgramsOwnMoveIsNoChangeByAnotherProgram) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    const std::string old = m_App.m_SettingsFolder;
    Add("first@example.com");
    m_App.m_Config.m_bModified = 1;
    ASSERT_EQ(m_App.m_Config.SaveConfigXML(old), ConfigSaveResult::Saved);
    ASSERT_EQ(::chown((old + "TarvikMailvane.config").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(old.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(m_App.m_Config.LoadConfigXML(old), 0) << m_App.m_Config.m_LastLoadError;

    // A folder of the service's user is one the move takes; so is root's.
    const std::string users = m_Root / "users/";
    std::filesystem::create_directories(users);
    ASSERT_EQ(::chown(users.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(admin::MoveSettingsFolder(m_App, m_Boxes, users).kind, admin::SettingsFolderMove::Kind::Moved);
    EXPECT_EQ(testsupport::Attributes(users + "TarvikMailvane.config").st_uid, nobody->pw_uid);
    const std::string roots = m_Root / "roots/";
    ASSERT_EQ(admin::MoveSettingsFolder(m_App, m_Boxes, roots).kind, admin::SettingsFolderMove::Kind::Moved);
    EXPECT_EQ(testsupport::Attributes(roots + "TarvikMailvane.config").st_uid, 0u);
    EXPECT_EQ(testsupport::Attributes(roots + "TarvikMailvane.config").st_mode & 07777, 0600u);

    Add("second@example.com");
    EXPECT_EQ(m_App.m_Config.SaveConfigXML(roots), ConfigSaveResult::Saved) << m_App.m_Config.m_LastSaveError;
    CMasterConfig saved;
    ASSERT_EQ(saved.LoadConfigXML(roots), 0) << saved.m_LastLoadError;
    EXPECT_NE(saved.FindAccountForAddress("second@example.com"), nullptr);
}

TEST_F(PageRulesTest, AMoveToAnotherFileSystemCopiesWhole) {
    struct stat here {};
    struct stat shm {};
    if (::stat(m_Root.Path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system to move to";
    testsupport::TempRoot keep;  // for its name only
    const std::string target = "/dev/shm/" + std::filesystem::path(keep.Path()).filename().string() + ".config";
    const std::string source = m_Root / "source.config";
    testsupport::WriteFile(source, "whole");
    ::chmod(source.c_str(), 0600);
    ASSERT_EQ(adminstartup::MoveFileNoReplace(source, target), 0);
    EXPECT_EQ(testsupport::ReadFile(target), "whole");
    EXPECT_FALSE(std::filesystem::exists(source));
    struct stat moved {};
    ASSERT_EQ(::stat(target.c_str(), &moved), 0);
    EXPECT_EQ(moved.st_mode & 0777, 0600u);
    // Never over a file.
    testsupport::WriteFile(source, "again");
    EXPECT_EQ(adminstartup::MoveFileNoReplace(source, target), EEXIST);
    EXPECT_EQ(testsupport::ReadFile(target), "whole");
    EXPECT_TRUE(std::filesystem::exists(source));
    std::filesystem::remove(target);
}

}  // namespace
