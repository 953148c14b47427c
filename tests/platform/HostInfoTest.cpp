#include "platform/HostInfo.h"

#include <unistd.h>

#include "TestSupport.h"

TEST(HostInfo, ComputerNameIsTheShortHostName) {
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
    std::string expected(host);
    expected = expected.substr(0, expected.find('.'));
    EXPECT_EQ(platform::ComputerName(), expected);
}

TEST(HostInfo, DnsDomainPrefersTheDefaultDomainElseTheLastSearchEntry) {
    EXPECT_EQ(platform::DnsDomainFrom("Corp.Example.", {"a.example", "b.example"}), "corp.example");
    EXPECT_EQ(platform::DnsDomainFrom("", {"a.example", "B.Example"}), "b.example");
    EXPECT_EQ(platform::DnsDomainFrom("", {}), "");
}

TEST(HostInfo, OsVersionTextJoinsPrettyNameAndKernel) {
    testsupport::TempRoot root;
    std::string fallback = root / "usr/lib/os-release";
    testsupport::WriteFile(fallback, "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");

    std::string text = platform::OsVersionText({root / "etc/os-release", fallback});
    EXPECT_EQ(text.rfind("Debian GNU/Linux 12 (bookworm) Linux ", 0), 0u) << text;

    // No os-release at all: the kernel's words alone.
    std::string bare = platform::OsVersionText({root / "missing"});
    EXPECT_EQ(bare.rfind("Linux ", 0), 0u) << bare;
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
    for (const auto& [content, expected] : cases) {
        testsupport::WriteFile(root / "os-release", content);
        EXPECT_EQ(platform::OsReleasePrettyName(root / "os-release"), expected) << content;
    }
}

TEST(HostInfo, LinuxIsAModernSystem) {
    int platformClass = 0, family = 0;
    unsigned version = 0;
    EXPECT_EQ(platform::OsVersionCode(&platformClass, &family, &version), 901);
    EXPECT_EQ(platformClass, 2);
    EXPECT_EQ(family, 901);
    EXPECT_GT(version, 108u);
    EXPECT_EQ(platform::OsVersionCode(nullptr, nullptr, nullptr), 901);
}
