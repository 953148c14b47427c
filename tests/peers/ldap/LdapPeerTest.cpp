// The directory manager against slapd on loopback ports with a temporary configuration: a schema with the
// domain's names for users ("user", "objectCategory", "proxyAddresses"), a few users seeded by ldapadd, binds
// anonymous and with a password, StartTLS and LDAPS with a test CA, paged listings, and a person's search with
// names that must be escaped in the filter. slapd runs in the foreground as the test's child and is stopped by
// its process id; it logs each operation, so a test can count the searches the manager made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "TestSupport.h"
#include "admin/core/ActiveDirManager.h"
#include "admin/core/MasterConfig.h"
#include "peers/PeerProcess.h"

namespace {

using peers::Peer;
using peers::Run;
using testsupport::FreeLoopbackPort;

constexpr const char kSuffix[] = "dc=example,dc=test";
constexpr const char kAdmin[] = "cn=admin,dc=example,dc=test";
constexpr const char kAdminPassword[] = "secret-for-the-test";

const char kSchema[] = R"(attributetype ( 1.3.6.1.4.1.32473.1.1.1 NAME 'proxyAddresses'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.32473.1.1.2 NAME 'objectCategory'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.32473.1.2.1 NAME 'user' SUP inetOrgPerson STRUCTURAL
  MAY ( proxyAddresses $ objectCategory ) )
)";

std::string User(const std::string& dn, const std::string& cn, const std::string& more) {
    return "dn: " + dn + "\nobjectClass: user\ncn: " + cn + "\nsn: " + cn + "\nobjectCategory: person\n" + more + "\n";
}

// The directory: who is listed, who is not, and why.
std::string Seed() {
    const std::string s = std::string(",") + kSuffix;
    return "dn: " + std::string(kSuffix) +
           "\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
           "dn: OU=Staff" +
           s +
           "\nobjectClass: organizationalUnit\nou: Staff\n\n"
           "dn: OU=Inaktive" +
           s +
           "\nobjectClass: organizationalUnit\nou: Inaktive\n\n"
           "dn: OU=Computers" +
           s + "\nobjectClass: organizationalUnit\nou: Computers\n\n" +
           User("CN=Anna Berg,OU=Staff" + s, "Anna Berg",
                "mail: anna@example.test\nproxyAddresses: SMTP:anna@example.test\n"
                "proxyAddresses: smtp:a.berg@example.test\n") +
           // No address of his own: his person's search finds none either.
           User("CN=Bob Stone,OU=Staff" + s, "Bob Stone", "") +
           // No valid address here; the person's search (by the escaped name) finds the one below.
           User("CN=Carl (Admin)\\, Jr.,OU=Staff" + s, "Carl (Admin), Jr.", "mail: carl at example\n") +
           User("CN=Carl (Admin)\\, Jr.,OU=Inaktive" + s, "Carl (Admin), Jr.", "mail: carl@example.test\n") +
           User("CN=Dora Lind,OU=Inaktive" + s, "Dora Lind", "mail: dora@example.test\n") +
           User("CN=Erik Holm,OU=Computers" + s, "Erik Holm", "mail: erik@example.test\n") +
           // Outside every organisational unit.
           User("CN=Fred Moor" + s, "Fred Moor", "mail: fred@example.test\n") +
           // Not a user.
           "dn: CN=Gina Vale,OU=Staff" + s +
           "\nobjectClass: inetOrgPerson\ncn: Gina Vale\nsn: Vale\nmail: gina@example.test\n\n" +
           // Proxy addresses that are no mail addresses, and his own address in other letter cases.
           User("CN=Hugo Falk,OU=Staff" + s, "Hugo Falk",
                "mail: hugo@example.test\nproxyAddresses: X500:/o=Example/cn=hugo\n"
                "proxyAddresses: X500:/o=Example/ou=Staff/cn=hugo\nproxyAddresses: X500:/o=Old/cn=hugo\n"
                "proxyAddresses: SMTP:Hugo@Example.test\n");
}

class Directory : public ::testing::Environment {
  public:
    void SetUp() override {
        m_Folder = std::make_unique<peers::PeerFolder>("tarvik-ldap-peer");
        dir = m_Folder->Path();
        peers::MakeTestCertificates(dir, {{"server", "127.0.0.1", "IP:127.0.0.1"}});
        std::filesystem::create_directories(dir + "/other");
        peers::MakeTestCertificates(dir + "/other", {});
        std::filesystem::create_directories(dir + "/db");
        testsupport::WriteFile(dir + "/test.schema", kSchema);
        testsupport::WriteFile(dir + "/slapd.conf",
                               "include /etc/ldap/schema/core.schema\n"
                               "include /etc/ldap/schema/cosine.schema\n"
                               "include /etc/ldap/schema/inetorgperson.schema\n"
                               "include " +
                                   dir +
                                   "/test.schema\n"
                                   "pidfile " +
                                   dir +
                                   "/slapd.pid\n"
                                   "TLSCACertificateFile " +
                                   dir +
                                   "/ca.pem\n"
                                   "TLSCertificateFile " +
                                   dir +
                                   "/server.crt\n"
                                   "TLSCertificateKeyFile " +
                                   dir +
                                   "/server.key\n"
                                   "modulepath /usr/lib/ldap\n"
                                   "moduleload back_mdb\n"
                                   "database mdb\n"
                                   "suffix \"" +
                                   std::string(kSuffix) +
                                   "\"\n"
                                   "rootdn \"" +
                                   kAdmin +
                                   "\"\n"
                                   "rootpw " +
                                   kAdminPassword +
                                   "\n"
                                   "directory " +
                                   dir +
                                   "/db\n"
                                   "maxsize 10485760\n");
        port = FreeLoopbackPort();
        tlsPort = FreeLoopbackPort();
        ASSERT_NE(port, 0);
        ASSERT_NE(tlsPort, 0);
        const std::string urls =
            "ldap://127.0.0.1:" + std::to_string(port) + "/ ldaps://127.0.0.1:" + std::to_string(tlsPort) + "/";
        ASSERT_TRUE(m_Slapd.Start({"/usr/sbin/slapd", "-d", "256", "-f", dir + "/slapd.conf", "-h", urls},
                                  dir + "/slapd.log", {static_cast<uint16_t>(port), static_cast<uint16_t>(tlsPort)}))
            << testsupport::ReadFile(dir + "/slapd.log");
        testsupport::WriteFile(dir + "/seed.ldif", Seed());
        Run("/usr/bin/ldapadd -x -H ldap://127.0.0.1:" + std::to_string(port) + " -D " + kAdmin + " -w " +
            kAdminPassword + " -f " + dir + "/seed.ldif");
        // The bind password for the manager, as an administrator keeps it.
        testsupport::WriteFile(dir + "/bind.password", std::string(kAdminPassword) + "\n");
        ::chmod((dir + "/bind.password").c_str(), 0600);
    }
    void TearDown() override {
        m_Slapd.Stop();
        m_Folder.reset();
    }

    static inline std::string dir;
    static inline int port = 0;
    static inline int tlsPort = 0;

  private:
    std::unique_ptr<peers::PeerFolder> m_Folder;
    Peer m_Slapd;
};

std::string Url() {
    return "ldap://127.0.0.1:" + std::to_string(Directory::port);
}

class DirectoryManager : public ::testing::Test {
  protected:
    DirectoryManager() { m_Config.m_DNSDomain = "example.test"; }

    std::unique_ptr<CActiveDirManager> Manager(DirectorySettings settings) {
        auto manager = std::make_unique<CActiveDirManager>(m_Config, std::move(settings));
        manager->SetOutput(m_Output);
        return manager;
    }
    DirectorySettings Anonymous() const {
        DirectorySettings settings;
        settings.Server = Url();
        return settings;
    }
    DirectorySettings WithPassword() const {
        DirectorySettings settings = Anonymous();
        settings.BindDN = kAdmin;
        settings.BindPasswordFile = Directory::dir + "/bind.password";
        return settings;
    }

    CMasterConfig m_Config;
    std::ostringstream m_Output;
};

const MailUserList kMailUsers = {
    {"anna@example.test", "Anna Berg"},
    {"carl@example.test", "Carl (Admin), Jr."},
    {"hugo@example.test", "Hugo Falk"},
};

MailUserList Sorted(MailUserList list) {
    std::sort(list.begin(), list.end());
    return list;
}

TEST_F(DirectoryManager, ListsUsersWithTheirMail) {
    // Anonymously, the naming context from the root DSE; then bound with the password, page by page.
    auto anonymous = Manager(Anonymous());
    MailUserList list = {{"stale", "entry"}};
    ASSERT_EQ(anonymous->ListUserMail(list), 1) << anonymous->GetErrorText(anonymous->LastError());
    EXPECT_EQ(Sorted(list), kMailUsers);
    // One progress line per user entry the directory holds (eight: Gina is no user).
    const std::string line = "------------------------------\n";
    std::string expected;
    for (int i = 0; i < 8; ++i)
        expected += line;
    EXPECT_EQ(m_Output.str(), expected);

    DirectorySettings settings = WithPassword();
    settings.Base = kSuffix;
    auto bound = Manager(settings);
    bound->SetPageSize(2);
    MailUserList paged;
    ASSERT_EQ(bound->ListUserMail(paged), 1) << bound->GetErrorText(bound->LastError());
    EXPECT_EQ(Sorted(paged), kMailUsers);
}

// How often slapd was asked for Hugo's own address so far.
size_t PersonSearchesForHugo() {
    // slapd logs the filter with its values folded to lower case.
    const std::string log = testsupport::ReadFile(Directory::dir + "/slapd.log");
    const std::string search = "filter=\"(&(objectClass=user)(objectCategory=person)(cn=hugo falk))\"";
    size_t count = 0;
    for (size_t at = log.find(search); at != std::string::npos; at = log.find(search, at + 1))
        ++count;
    return count;
}

TEST_F(DirectoryManager, ListsEachProxyAddressOnceAndLooksAPersonUpOnce) {
    auto manager = Manager(WithPassword());
    MailUserList list;
    const size_t searchesBefore = PersonSearchesForHugo();
    ASSERT_EQ(manager->ListUserProxyAddresses(list), 1) << manager->GetErrorText(manager->LastError());
    // Anna's two addresses without their kind. Hugo's X500 addresses are no mail addresses, so his own is looked
    // up, once for all three; his SMTP address is the same in other letter cases, so he is listed once.
    for (auto& [address, name] : list)
        std::transform(address.begin(), address.end(), address.begin(), ::tolower);
    const MailUserList expected = {
        {"a.berg@example.test", "Anna Berg"},
        {"anna@example.test", "Anna Berg"},
        {"hugo@example.test", "Hugo Falk"},
    };
    EXPECT_EQ(Sorted(list), expected);
    // slapd writes its log as it works; the listing's searches are in it once the listing has returned.
    EXPECT_EQ(PersonSearchesForHugo() - searchesBefore, 1u);
}

TEST_F(DirectoryManager, FindsAPersonByTheFirstNameOfTheDn) {
    auto manager = Manager(Anonymous());
    EXPECT_EQ(manager->FindPersonMail(std::string("CN=Anna Berg,OU=Staff,") + kSuffix), "anna@example.test");
    EXPECT_EQ(manager->FindPersonMail("cn=Hugo Falk"), "hugo@example.test");
    // The name's special characters are the person's own, not filter syntax.
    EXPECT_EQ(manager->FindPersonMail("CN=*,OU=Staff"), "");
    EXPECT_EQ(manager->FindPersonMail("CN=Anna*"), "");
    EXPECT_EQ(manager->FindPersonMail("CN=x)(mail=*"), "");
    EXPECT_EQ(manager->FindPersonMail("not a name"), "");
    EXPECT_EQ(manager->FindPersonMail("CN=Gina Vale"), "");
}

TEST_F(DirectoryManager, TransportSecurity) {
    // StartTLS and LDAPS with the test CA; certificates of another CA are refused->
    DirectorySettings startTls = WithPassword();
    startTls.StartTLS = true;
    startTls.CAFile = Directory::dir + "/ca.pem";
    DirectorySettings ldaps = WithPassword();
    ldaps.Server = "ldaps://127.0.0.1:" + std::to_string(Directory::tlsPort);
    ldaps.CAFile = Directory::dir + "/ca.pem";
    for (const DirectorySettings& settings : {startTls, ldaps}) {
        auto manager = Manager(settings);
        MailUserList list;
        ASSERT_EQ(manager->ListUserMail(list), 1)
            << settings.Server << ": " << manager->GetErrorText(manager->LastError());
        EXPECT_EQ(Sorted(list), kMailUsers);

        DirectorySettings foreign = settings;
        foreign.CAFile = Directory::dir + "/other/ca.pem";
        auto refused = Manager(foreign);
        EXPECT_EQ(refused->ListUserMail(list), 0) << settings.Server;
        EXPECT_EQ(refused->GetErrorText(refused->LastError()).rfind("Can't contact LDAP server", 0) == 0 ||
                      refused->GetErrorText(refused->LastError()).rfind("Connect error", 0) == 0,
                  true)
            << refused->GetErrorText(refused->LastError());
    }
}

TEST_F(DirectoryManager, FailuresAndTheirTexts) {
    MailUserList list = {{"kept", "entry"}};
    struct Case {
        DirectorySettings settings;
        std::string text;  // the error text begins with it
    };
    DirectorySettings wrongPassword = WithPassword();
    testsupport::WriteFile(Directory::dir + "/wrong.password", "not the password\n");
    ::chmod((Directory::dir + "/wrong.password").c_str(), 0600);
    wrongPassword.BindPasswordFile = Directory::dir + "/wrong.password";
    DirectorySettings readable = WithPassword();
    testsupport::WriteFile(Directory::dir + "/readable.password", std::string(kAdminPassword) + "\n");
    ::chmod((Directory::dir + "/readable.password").c_str(), 0644);
    readable.BindPasswordFile = Directory::dir + "/readable.password";
    DirectorySettings nobody;
    nobody.Server = "ldap://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    DirectorySettings noServer;
    DirectorySettings notLdap;
    notLdap.Server = "http://127.0.0.1/";

    const Case cases[] = {
        {wrongPassword, "Invalid credentials"},
        {readable, "Bad parameter to an ldap routine  -- Extended Error --- LDAP Provider : the bind password file"},
        {nobody, "Can't contact LDAP server"},
        {noServer, "E_ADS_BAD_PATHNAME  -- Extended Error --- LDAP Provider : no directory server is set"},
        {notLdap, "E_ADS_BAD_PATHNAME"},
    };
    for (const Case& c : cases) {
        m_Output.str("");
        auto manager = Manager(c.settings);
        EXPECT_EQ(manager->ListUserMail(list), 0) << c.text;
        EXPECT_EQ(m_Output.str(), "Cannot execute query. Cannot bind to LDAP://rootDSE.\n");
        EXPECT_EQ(manager->GetErrorText(manager->LastError()).rfind(c.text, 0), 0u)
            << manager->GetErrorText(manager->LastError());
        EXPECT_EQ(manager->FindPersonMail("CN=Anna Berg"), "");
    }
    EXPECT_EQ(list.size(), 1u);

    // A base that does not exist: the search fails and says so.
    DirectorySettings missingBase = Anonymous();
    missingBase.Base = "dc=missing,dc=test";
    auto manager = Manager(missingBase);
    const CActiveDirManager::Result result = manager->ListUserMail(list);
    EXPECT_EQ(result, CActiveDirManager::LdapFailureCode(32));
    EXPECT_EQ(manager->GetErrorText(result).rfind("No such object", 0), 0u) << manager->GetErrorText(result);
    // The caller's list is as it was, for the failed search as for the failed binds.
    EXPECT_EQ(list, (MailUserList{{"kept", "entry"}}));
    EXPECT_EQ(manager->ListUserProxyAddresses(list), CActiveDirManager::LdapFailureCode(32));
    EXPECT_EQ(list, (MailUserList{{"kept", "entry"}}));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Directory);
    return RUN_ALL_TESTS();
}
