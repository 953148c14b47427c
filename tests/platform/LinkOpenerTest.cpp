#include "platform/LinkOpener.h"

#include <sys/stat.h>

#include "TestSupport.h"

namespace {

// An opener that records its arguments, one a line.
class RecordingOpener {
  public:
    explicit RecordingOpener(const testsupport::TempRoot& root, int exitCode = 0)
        : m_Script(root / "opener"), m_Record(root / "args") {
        testsupport::WriteFile(m_Script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + m_Record +
                                             "'; done\nexit " + std::to_string(exitCode) + "\n");
        ::chmod(m_Script.c_str(), 0755);
        platform::SetLinkOpener(m_Script);
    }
    ~RecordingOpener() { platform::SetLinkOpener(""); }
    std::string Arguments() const { return testsupport::ReadFile(m_Record); }

  private:
    std::string m_Script;
    std::string m_Record;
};

}  // namespace

TEST(LinkOpener, TargetIsOneArgumentAndNoShellReadsIt) {
    testsupport::TempRoot root;
    RecordingOpener opener(root);
    std::string target = "http://example.org/a b;touch '" + (root / "pwned") + "' $(id)";
    EXPECT_TRUE(platform::OpenWithDesktop(target));
    EXPECT_EQ(opener.Arguments(), target + "\n");
    EXPECT_FALSE(std::filesystem::exists(root / "pwned"));
}

TEST(LinkOpener, FailuresGiveFalse) {
    testsupport::TempRoot root;
    {
        RecordingOpener opener(root, 3);
        EXPECT_FALSE(platform::OpenWithDesktop("http://example.org/"));
        // Option-like and empty targets never reach the opener.
        EXPECT_FALSE(platform::OpenWithDesktop("--help"));
        EXPECT_FALSE(platform::OpenWithDesktop(""));
        EXPECT_EQ(opener.Arguments(), "http://example.org/\n");
    }
    platform::SetLinkOpener(root / "no-such-opener");
    EXPECT_FALSE(platform::OpenWithDesktop("http://example.org/"));
    platform::SetLinkOpener("");
    EXPECT_EQ(platform::LinkOpener(), "xdg-open");
}
