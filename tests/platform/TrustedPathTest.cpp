// The walk to a settings folder from "/": what on the way, or at the folder itself, lets another user put a folder of
// its own in the place of the one chosen.
#include "platform/TrustedPath.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"

namespace {

using Kind = platform::PathDistrust::Kind;

class TrustedPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's own folders count as root's when the test does not run as root.
        std::filesystem::create_directories(m_Root / "plain/inner");
        Folder("group", 0775);
        Folder("sticky", 01777);
        Folder("private", 0700);
        Folder("all", 0777);
        ASSERT_EQ(::symlink((m_Root / "plain").c_str(), (m_Root / "link").c_str()), 0);
        testsupport::WriteFile(m_Root / "file", "");
    }
    void Folder(const std::string& name, mode_t mode) {
        std::filesystem::create_directories(m_Root / name);
        ASSERT_EQ(::chmod((m_Root / name).c_str(), mode), 0);
    }

    testsupport::TempRoot m_Root;
};

TEST_F(TrustedPathTest, EveryFolderOnTheWayAndTheFolderItselfIsJudged) {
    platform::LastFolderRule strict;
    platform::LastFolderRule open;
    open.privateFolder = false;
    // A drop folder's: its group (the mail server's) may write into it, others only where it is sticky.
    platform::LastFolderRule shared = open;
    shared.groupMayWrite = true;
    struct Case {
        std::string path;
        const platform::LastFolderRule* rule;
        Kind kind;
        std::string folder;  // the one named
        bool last = false;
    };
    const std::string root = m_Root.Path();
    const Case cases[] = {
        {root + "/plain/inner/", &strict, Kind::None, ""},
        {root + "//plain/./inner", &strict, Kind::None, ""},
        {"relative/path", &strict, Kind::NotAbsolute, "relative/path", true},
        {root + "/plain/../private", &strict, Kind::GoesUp, root + "/plain/../private", true},
        {root + "/link/inner", &strict, Kind::Link, root + "/link"},
        {root + "/link", &strict, Kind::Link, root + "/link", true},
        {root + "/file", &strict, Kind::NotFolder, root + "/file", true},
        {root + "/file/below", &strict, Kind::NotFolder, root + "/file"},
        {root + "/group/below", &strict, Kind::OpenToOthers, root + "/group"},
        {root + "/group", &strict, Kind::OpenToOthers, root + "/group", true},
        {root + "/group", &open, Kind::OpenToOthers, root + "/group", true},
        {root + "/sticky", &strict, Kind::OpenToOthers, root + "/sticky", true},
        {root + "/sticky", &open, Kind::None, ""},
        {root + "/group", &shared, Kind::None, ""},
        {root + "/sticky", &shared, Kind::None, ""},
        {root + "/all", &shared, Kind::OpenToOthers, root + "/all", true},
        {root + "/group/below", &shared, Kind::OpenToOthers, root + "/group"},
        {root + "/missing/below", &strict, Kind::CannotOpen, root + "/missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::filesystem::create_directories(m_Root / "sticky/below");
        const platform::TrustedFolder got = platform::OpenTrustedFolder(c.path, *c.rule);
        EXPECT_EQ(got.distrust.kind, c.kind) << platform::PathDistrustText(got.distrust);
        EXPECT_EQ(got.fd.IsOpen(), c.kind == Kind::None);
        if (c.kind != Kind::None) {
            EXPECT_EQ(got.distrust.folder, c.folder);
            EXPECT_EQ(got.distrust.last, c.last);
            EXPECT_NE(platform::PathDistrustText(got.distrust).find(c.folder), std::string::npos);
        }
    }
    // A sticky folder on the way: nobody can rename what another owns in it.
    EXPECT_FALSE(platform::OpenTrustedFolder(root + "/sticky/below", strict).distrust);
}

TEST_F(TrustedPathTest, AMissingFolderIsMadeOnlyOnceItsWayPassed) {
    platform::LastFolderRule make;
    make.create = true;
    const platform::TrustedFolder made = platform::OpenTrustedFolder(m_Root / "plain/new", make);
    ASSERT_TRUE(made.fd.IsOpen()) << platform::PathDistrustText(made.distrust);
    EXPECT_EQ(testsupport::Attributes(m_Root / "plain/new").st_mode & 07777, 0750u);
    // Behind a link or a folder others may write into, nothing is made.
    EXPECT_EQ(platform::OpenTrustedFolder(m_Root / "link/new", make).distrust.kind, Kind::Link);
    EXPECT_EQ(platform::OpenTrustedFolder(m_Root / "group/new", make).distrust.kind, Kind::OpenToOthers);
    EXPECT_FALSE(std::filesystem::exists(m_Root / "plain/new/new"));
    EXPECT_FALSE(std::filesystem::exists(m_Root / "group/new"));

    // At a start a missing folder is no refusal; a missing one behind a link is.
    EXPECT_FALSE(platform::CheckSettingsFolderWay(m_Root / "plain/none/deeper/"));
    EXPECT_EQ(platform::CheckSettingsFolderWay(m_Root / "link/none/").kind, Kind::Link);
}

TEST_F(TrustedPathTest, AFolderOfAnotherUserIsRefusedOnTheWayAndTakenAtTheEndOnlyWhereTheRuleSays) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_EQ(::chown((m_Root / "plain").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    platform::LastFolderRule strict;
    platform::PathDistrust onTheWay = platform::OpenTrustedFolder(m_Root / "plain/inner", strict).distrust;
    EXPECT_EQ(onTheWay.kind, Kind::OtherOwner);
    EXPECT_EQ(onTheWay.folder, m_Root / "plain");
    EXPECT_EQ(onTheWay.owner, nobody->pw_uid);
    EXPECT_EQ(platform::PathDistrustText(onTheWay),
              "the folder " + m_Root / "plain" +
                  " belongs to user nobody, who could put a folder of its own in the place of what lies below it");
    EXPECT_EQ(platform::CheckSettingsFolderWay(m_Root / "plain/inner/").kind, Kind::OtherOwner);

    // The folder itself: refused unless the rule names its owner or takes any.
    EXPECT_EQ(platform::OpenTrustedFolder(m_Root / "plain", strict).distrust.kind, Kind::OtherOwner);
    platform::LastFolderRule service;
    service.owners = {nobody->pw_uid};
    EXPECT_FALSE(platform::OpenTrustedFolder(m_Root / "plain", service).distrust);
    EXPECT_FALSE(platform::CheckSettingsFolderWay(m_Root / "plain/"));
    // Not in a folder where any user may make one: there it may be anybody's own.
    std::filesystem::create_directories(m_Root / "sticky/made");
    ASSERT_EQ(::chown((m_Root / "sticky/made").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(platform::OpenTrustedFolder(m_Root / "sticky/made", service).distrust.kind, Kind::OtherOwner);
    EXPECT_EQ(platform::CheckSettingsFolderWay(m_Root / "sticky/made/").kind, Kind::OtherOwner);
}

}  // namespace
