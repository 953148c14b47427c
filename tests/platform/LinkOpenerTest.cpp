/*
 * Checks that a link target reaches the desktop opener as exactly one argument, that refused or
 * failing opens give false, and that an empty opener setting falls back to xdg-open.
 */
#include "platform/LinkOpener.h"

#include <sys/stat.h>

#include "RecordingOpener.h"
#include "TestSupport.h"

using testsupport::RecordingOpener;

TEST(LinkOpener, TargetIsOneArgumentAndNoShellReadsIt) {
    testsupport::TempRoot root;
    RecordingOpener opener(root);
    // If any shell parsed this, the quoted touch would create "pwned" and $(id) would be expanded.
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
