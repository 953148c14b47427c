/*
 * Checks the host queries against what the system itself reports: the short computer name,
 * loopback and active IPv4 addresses, the rule for names that mean this machine, the DNS domain
 * choice, and the OS version text. Expected values come from system calls the tests make
 * themselves (gethostname, inet_pton, bind), so they hold on any Linux host rather than on fixed
 * names.
 */
#include "platform/HostInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestSupport.h"

TEST(HostInfo, ComputerNameIsTheShortHostName) {
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if
    // gethostname truncates it.
    ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
    std::string expected(host);
    // Cut at the first dot: "mail.example.org" becomes "mail"; with no dot, find gives npos and
    // substr keeps the whole name.
    expected = expected.substr(0, expected.find('.'));
    EXPECT_EQ(platform::ComputerName(), expected);
}

TEST(HostInfo, LoopbackIsTheWhole127Network) {
    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},  {"127.255.255.254", true}, {"127.1.2.3", true},  {"126.255.255.255", false},
        {"128.0.0.1", false}, {"10.127.0.1", false},     {"0.0.0.127", false}, {"192.0.2.2", false},
    };
    for (const auto& c : cases) {
        in_addr address{};
        ASSERT_EQ(::inet_pton(AF_INET, c.address, &address), 1) << c.address;
        EXPECT_EQ(platform::IsLoopbackIPv4(address.s_addr), c.loopback) << c.address;
    }
}

// Every address named is one of this machine's own and none is a loopback: each can be bound.
TEST(HostInfo, ActiveIPv4AddressesAreOwnAndNotLoopback) {
    for (uint32_t address : platform::ActiveIPv4Addresses()) {
        EXPECT_FALSE(platform::IsLoopbackIPv4(address));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address;
        // Binding port 0 succeeds only for an address assigned to a local interface, so this
        // proves each one is the machine's own.
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << address;
        ::close(fd);
    }
}

// The texts name the same addresses in the same order.
TEST(HostInfo, ActiveIPv4AddressTextsMatchTheAddresses) {
    const std::vector<uint32_t> addresses = platform::ActiveIPv4Addresses();
    const std::vector<std::string> texts = platform::ActiveIPv4AddressTexts();
    ASSERT_EQ(texts.size(), addresses.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        in_addr parsed{};
        ASSERT_EQ(::inet_pton(AF_INET, texts[i].c_str(), &parsed), 1) << texts[i];
        EXPECT_EQ(parsed.s_addr, addresses[i]) << texts[i];
    }
}

// The one rule for the server name of the event log, the event reader and the service manager.
TEST(HostInfo, ThisMachineNames) {
    struct Case {
        const char* name;
        const char* host;
        bool ours;
    };
    // Empty, ".", "\\\\." and "localhost" in any case mean this machine, as do the host name or
    // its first label without case and with optional leading backslashes; partial domains, "..", a
    // trailing space or another name do not, and with an empty host only the local forms match.
    const Case cases[] = {
        {"", "mail.example.org", true},
        {".", "mail.example.org", true},
        {"\\\\.", "mail.example.org", true},
        {"localhost", "mail.example.org", true},
        {"LocalHost", "mail.example.org", true},
        {"\\\\localhost", "mail.example.org", true},
        {"mail.example.org", "mail.example.org", true},
        {"MAIL.Example.ORG", "mail.example.org", true},
        {"\\\\mail.example.org", "mail.example.org", true},
        {"mail", "mail.example.org", true},
        {"\\\\MAIL", "mail.example.org", true},
        {"mail", "mail", true},
        {"mail.example", "mail.example.org", false},
        {"example.org", "mail.example.org", false},
        {"elsewhere.example", "mail.example.org", false},
        {"\\\\elsewhere", "mail.example.org", false},
        {"..", "mail.example.org", false},
        {"localhost.localdomain", "mail.example.org", false},
        {"mail ", "mail.example.org", false},
        {"", "", true},
        {"localhost", "", true},
        {"mail", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::IsThisMachineName(c.name, c.host), c.ours) << c.name << " on " << c.host;
    // The one-argument form is expected to compare with this machine's own name, in both full and
    // short form.
    EXPECT_TRUE(platform::IsThisMachineName(platform::HostName()));
    EXPECT_TRUE(platform::IsThisMachineName(platform::ComputerName()));
}

TEST(HostInfo, DnsDomainPrefersTheDefaultDomainElseTheLastSearchEntry) {
    // The default domain's trailing dot is dropped and the result lowercased; without one the last
    // search entry wins, and with neither the result is empty.
    EXPECT_EQ(platform::DnsDomainFrom("Corp.Example.", {"a.example", "b.example"}), "corp.example");
    EXPECT_EQ(platform::DnsDomainFrom("", {"a.example", "B.Example"}), "b.example");
    EXPECT_EQ(platform::DnsDomainFrom("", {}), "");
}

TEST(HostInfo, OsVersionTextJoinsPrettyNameAndKernel) {
    testsupport::TempRoot root;
    std::string fallback = root / "usr/lib/os-release";
    testsupport::WriteFile(fallback, "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");

    // The first candidate does not exist under the temporary root, so the name must come from the
    // second.
    std::string text = platform::OsVersionText({root / "etc/os-release", fallback});
    EXPECT_EQ(text.rfind("Debian GNU/Linux 12 (bookworm) Linux ", 0), 0u) << text;

    // No os-release at all: the kernel's words alone.
    std::string bare = platform::OsVersionText({root / "missing"});
    EXPECT_EQ(bare.rfind("Linux ", 0), 0u) << bare;
    // The full text is the pretty name, one space, then the kernel-only text.
    EXPECT_EQ(text, "Debian GNU/Linux 12 (bookworm) " + bare);
}

TEST(HostInfo, PrettyNameForms) {
    testsupport::TempRoot root;
    const std::pair<const char*, const char*> cases[] = {
        {"PRETTY_NAME=Plain\n", "Plain"},
        {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"NAME=x\n", ""},
    };
    // One file is rewritten per case; without PRETTY_NAME the name is empty.
    for (const auto& [content, expected] : cases) {
        testsupport::WriteFile(root / "os-release", content);
        EXPECT_EQ(platform::OsReleasePrettyName(root / "os-release"), expected) << content;
    }
}

TEST(HostInfo, LinuxIsAModernSystem) {
    int platformClass = 0, family = 0;
    unsigned version = 0;
    // Null out-pointers are accepted and do not change the returned value.
    EXPECT_EQ(platform::OsVersionCode(&platformClass, &family, &version), 901);
    EXPECT_EQ(platformClass, 2);
    EXPECT_EQ(family, 901);
    EXPECT_GT(version, 108u);
    EXPECT_EQ(platform::OsVersionCode(nullptr, nullptr, nullptr), 901);
}
