// Handing root's folders over to a service's own user: what is given, and what never is (a link, a file with a
// second name, another user's file, a folder others could have changed).
#include "platform/HandOver.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(HandOver, RootsFolderIsGivenWithWhatIsRootsInItButNoLinkOrOtherUsersFile) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    testsupport::TempRoot root;
    const std::string folder = root / "settings/";
    const std::string outside = root / "outside";
    fs::create_directories(folder + "Logs/old");
    fs::create_directories(folder + "shared");
    ::chmod((folder + "shared").c_str(), 0777);
    ::chmod(folder.c_str(), 0750);
    testsupport::WriteFile(folder + "TarvikMailvane.config", "config");
    testsupport::WriteFile(folder + "Logs/old/day.log", "log");
    testsupport::WriteFile(folder + "shared/file", "in a folder anyone may change");
    testsupport::WriteFile(folder + "others", "another user's");
    ASSERT_EQ(::chown((folder + "others").c_str(), 1, 1), 0);
    testsupport::WriteFile(outside, "root's, outside");
    fs::create_symlink(outside, folder + "link");
    fs::create_symlink(root / "", folder + "Logs/up");
    // A root-only file elsewhere with a second name inside: giving the name would give the file.
    const std::string secret = root / "secret";
    testsupport::WriteFile(secret, "root's alone");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    fs::create_hard_link(secret, folder + "Logs/old/linked.log");

    EXPECT_EQ(platform::GiveRootsFolderTo(folder, uid, gid), 0);
    for (const char* given : {"", "TarvikMailvane.config", "Logs", "Logs/old", "Logs/old/day.log"}) {
        EXPECT_EQ(testsupport::Attributes(folder + given).st_uid, uid) << given;
        EXPECT_EQ(testsupport::Attributes(folder + given).st_gid, gid) << given;
    }
    EXPECT_EQ(testsupport::Attributes(folder).st_mode & 07777, 0750u);
    struct Kept {
        std::string path;
        uid_t owner;
    };
    const Kept kept[] = {
        {folder + "link", 0},   {folder + "Logs/up", 0},     {outside, 0},           {root.Path(), 0},
        {folder + "shared", 0}, {folder + "shared/file", 0}, {folder + "others", 1}, {secret, 0},
    };
    for (const Kept& k : kept)
        EXPECT_EQ(testsupport::Attributes(k.path).st_uid, k.owner) << k.path;

    // A folder that is no longer root's is not walked again: its user may have put anything into it by now.
    testsupport::WriteFile(folder + "later", "");
    EXPECT_EQ(platform::GiveRootsFolderTo(folder, uid, gid), 0);
    EXPECT_EQ(testsupport::Attributes(folder + "later").st_uid, 0u);
}

TEST(HandOver, EveryoneMayPassRootsFolderWithoutSeeingWhatIsInIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a folder of root's";
    testsupport::TempRoot root;
    const std::string folder = root / "quorvel";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0750);
    EXPECT_EQ(platform::LetEveryonePass(folder), 0);
    EXPECT_EQ(testsupport::Attributes(folder).st_mode & 07777, 0751u);
    EXPECT_EQ(platform::LetEveryonePass(folder + "/missing"), ENOENT);
}

TEST(HandOver, TakingBackGivesRootWhatTheFormerUserHeldButNothingOfAnotherUserOrBehindALink) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    const uid_t former = 65534;
    const uid_t kept = 4343;  // the user the places go to next
    const uid_t third = 4242;
    testsupport::TempRoot root;
    const std::string folder = root / "settings";
    const std::string elsewhere = root / "elsewhere";
    fs::create_directories(folder + "/Logs");
    fs::create_directories(folder + "/kept");
    fs::create_directories(elsewhere);
    testsupport::WriteFile(folder + "/Logs/day.log", "the former user's");
    testsupport::WriteFile(folder + "/kept/inside", "the former user's, in the next user's folder");
    testsupport::WriteFile(elsewhere + "/file", "a third user's");
    ASSERT_EQ(std::system(("chown -R 4242 " + elsewhere + " && chown -R 65534 " + folder).c_str()), 0);
    ASSERT_EQ(::chown((folder + "/kept").c_str(), kept, kept), 0);
    // What the former user put there: a second name of the third user's file, and a link to its folder.
    fs::create_hard_link(elsewhere + "/file", folder + "/Logs/second");
    fs::create_symlink(elsewhere, folder + "/link");
    ASSERT_EQ(::lchown((folder + "/link").c_str(), former, former), 0);

    platform::FileDescriptor parent;
    std::string refused;
    ASSERT_TRUE(platform::OpenThroughRootsFolders(root.Path(), parent, refused)) << refused;
    platform::TakeBackReport report;
    platform::TakeBackAt(parent.Get(), "settings", folder, kept, false, report);
    EXPECT_EQ(report.error, 0);
    EXPECT_EQ(report.links, std::vector<std::string>{folder + "/link"});
    EXPECT_EQ(report.secondNames, std::vector<std::string>{folder + "/Logs/second"});
    struct Owner {
        std::string path;
        uid_t uid;
    };
    const Owner owners[] = {
        {folder, 0},
        {folder + "/Logs", 0},
        {folder + "/Logs/day.log", 0},
        {folder + "/kept", kept},
        {elsewhere, third},
        {elsewhere + "/file", third},
        {folder + "/link", former},
        // Not looked into: the next user's folder is that user's to change.
        {folder + "/kept/inside", former},
    };
    for (const Owner& o : owners)
        EXPECT_EQ(testsupport::Attributes(o.path).st_uid, o.uid) << o.path;

    // A link is no way to a folder, nor is a folder on the way that another user could change.
    EXPECT_FALSE(platform::OpenThroughRootsFolders(folder + "/link", parent, refused));
    ASSERT_EQ(::chown(folder.c_str(), former, former), 0);
    EXPECT_FALSE(platform::OpenThroughRootsFolders(folder + "/Logs", parent, refused));
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(parent);
    // The folder opened last is checked as the ones above it; one others may write is fine when it is sticky.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_FALSE(platform::OpenThroughRootsFolders(folder, parent, refused));
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(refused, "the folder " + folder +
                           " may be changed by a user other than root (others may write into it, and it is "
                           "not sticky)");
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    EXPECT_TRUE(platform::OpenThroughRootsFolders(folder, parent, refused)) << refused;
}

}  // namespace
