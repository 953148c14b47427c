// The directory manager's rules that need no server: filter escaping, when a password bind needs TLS, the error
// texts, and where the settings come from. The manager against a real directory: tests/peers/ldap.
#include <gtest/gtest.h>

#include <sstream>

#include "TestSupport.h"
#include "admin/core/ActiveDirManager.h"
#include "admin/core/AdminStartup.h"
#include "admin/core/MasterConfig.h"
#include "osservices/Registry.h"

namespace {

// Each pair is an input and the text EscapeLdapFilterValue must return: the asterisk, parentheses,
// backslash, NUL and control bytes become a backslash and two lowercase hex digits, while letters,
// spaces, commas, '=' and multi-byte UTF-8 pass unchanged, and the empty value stays empty. The
// case that looks like a closing parenthesis followed by a new clause shows that a value cannot
// end its own clause.
TEST(Directory, FilterValuesAreEscaped) {
    // The NUL case needs the explicit length of 5, since a plain literal would end at the NUL and
    // never test it.
    const std::pair<std::string, std::string> cases[] = {
        {"Anna Berg", "Anna Berg"},
        {"*", "\\2a"},
        {"Carl (Admin), Jr.", "Carl \\28Admin\\29, Jr."},
        {"a\\b", "a\\5cb"},
        {std::string("nul\0x", 5), "nul\\00x"},
        {"tab\there\x7F", "tab\\09here\\7f"},
        {"x)(mail=*", "x\\29\\28mail=\\2a"},
        {"J\xC3\xB6rg", "J\xC3\xB6rg"},  // UTF-8 stays
        {"", ""},
    };
    for (const auto& [value, escaped] : cases)
        EXPECT_EQ(EscapeLdapFilterValue(value), escaped) << value;
}

// NeedsStartTls returns whether the URL could be read, writes its scheme, and asks for TLS only
// for plain ldap to a host that is not loopback: every 127.x address, localhost and [::1] are
// exempt, ldaps and ldapi never need it, and an unreadable URL (another scheme, no scheme, empty)
// gives an empty scheme and false.
TEST(Directory, PasswordBindsToOtherHostsNeedTls) {
    struct Case {
        const char* server;
        bool readable;
        const char* scheme;
        bool needed;
    };
    const Case cases[] = {
        {"ldap://dc1.example.test", true, "ldap", true},
        {"ldap://192.0.2.10:389/", true, "ldap", true},
        {"ldap://127.0.0.1:3890", true, "ldap", false},
        {"ldap://127.8.9.10", true, "ldap", false},
        {"ldap://localhost", true, "ldap", false},
        {"ldap://[::1]:389", true, "ldap", false},
        {"ldaps://dc1.example.test", true, "ldaps", false},
        {"ldapi://%2Frun%2Fslapd%2Fldapi", true, "ldapi", false},
        {"http://dc1.example.test", false, "", false},
        {"dc1.example.test", false, "", false},
        {"", false, "", false},
    };
    for (const Case& c : cases) {
        // Both outputs start at values no case expects ("x" and true), so each case proves they
        // are written, even for a refused URL.
        std::string scheme = "x";
        bool needed = true;
        EXPECT_EQ(NeedsStartTls(c.server, scheme, needed), c.readable) << c.server;
        EXPECT_EQ(scheme, c.scheme) << c.server;
        EXPECT_EQ(needed, c.needed) << c.server;
    }
}

// The manager has empty settings, so no server is configured and nothing here touches the network.
TEST(Directory, ErrorTexts) {
    CMasterConfig config;
    CActiveDirManager manager(config, DirectorySettings{});
    // 0 and 1 both read as success; known codes give their names, an unknown code near them gives
    // empty text, LdapFailureCode wraps an LDAP result so its message is returned, and other codes
    // give a system message or "Error" with the signed decimal value.
    const std::pair<uint32_t, std::string> cases[] = {
        {0, "Success"},
        {1, "Success"},
        {0x80005000u, "E_ADS_BAD_PATHNAME"},
        {0x80005008u, "E_ADS_BAD_PARAMETER"},
        {0x8000500Du, "E_ADS_PROPERTY_NOT_FOUND"},
        {0x80005010u, "E_ADS_COLUMN_NOT_SET"},
        {0x80005014u, "E_ADS_INVALID_FILTER"},
        {0x80005011u, ""},
        {static_cast<uint32_t>(CActiveDirManager::LdapFailureCode(49)), "Invalid credentials"},
        {static_cast<uint32_t>(CActiveDirManager::LdapFailureCode(-1)), "Can't contact LDAP server"},
        {0x80070005u, "Access is denied."},
        {0x80040001u, "Error -2147221503"},
    };
    // The cast matters: 0x80040001 reaches GetErrorText as the int32_t -2147221503, which is the
    // number its fallback text shows.
    for (const auto& [code, text] : cases)
        EXPECT_EQ(manager.GetErrorText(static_cast<int32_t>(code)), text) << std::hex << code;

    // Without a server nothing is asked; the reason follows the code's name.
    std::ostringstream output;
    // Messages go to this stream instead of the default output, so the exact line can be compared.
    manager.SetOutput(output);
    MailUserList list;
    // The query returns 0 entries and records kBadPathname as the last error rather than failing
    // silently.
    EXPECT_EQ(manager.ListUserProxyAddresses(list), 0);
    EXPECT_EQ(output.str(), "Cannot execute query. Cannot bind to LDAP://rootDSE.\n");
    EXPECT_EQ(manager.LastError(), CActiveDirManager::kBadPathname);
    EXPECT_EQ(manager.GetErrorText(manager.LastError()),
              "E_ADS_BAD_PATHNAME  -- Extended Error --- LDAP Provider : no directory server is set");
    // Only the last failure carries the reason.
    EXPECT_EQ(manager.GetErrorText(CActiveDirManager::kInvalidFilter), "E_ADS_INVALID_FILTER");
}

// TempRoot gives an empty registry root, so the first read finds no key and returns an empty
// server; the values written next are then read back field by field, with the DWORD 1 turning
// StartTLS on.
TEST(Directory, SettingsComeFromTheProgramsRegistryKey) {
    testsupport::TempRoot root;
    EXPECT_TRUE(ReadDirectorySettings().Server.empty());

    using platform::Registry;
    Registry::Key key;
    // The test stops here if the key cannot be made, since the reads below would only see
    // defaults.
    ASSERT_EQ(Registry::CreateKey(Registry::Root::LocalMachine, adminstartup::kSettingsKey, Registry::kAllAccess, key),
              0u);
    key.SetString("DirectoryServer", "ldaps://dc1.example.test");
    key.SetString("DirectoryBase", "dc=example,dc=test");
    key.SetString("DirectoryBindDN", "cn=reader,dc=example,dc=test");
    key.SetString("DirectoryBindPasswordFile", "/etc/tarvikmailvane/directory.password");
    key.SetString("DirectoryCAFile", "/etc/ssl/certs/example.pem");
    key.SetDword("DirectoryStartTLS", 1);
    const DirectorySettings settings = ReadDirectorySettings();
    EXPECT_EQ(settings.Server, "ldaps://dc1.example.test");
    EXPECT_EQ(settings.Base, "dc=example,dc=test");
    EXPECT_EQ(settings.BindDN, "cn=reader,dc=example,dc=test");
    EXPECT_EQ(settings.BindPasswordFile, "/etc/tarvikmailvane/directory.password");
    EXPECT_EQ(settings.CAFile, "/etc/ssl/certs/example.pem");
    EXPECT_TRUE(settings.StartTLS);
}

}  // namespace
