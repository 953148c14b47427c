// Folders that hold mail are reached without following links and taken only when they are this user's alone.
#include "platform/OwnedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The third argument of OpenOwnedFolder is the starting point: each name from there down is
// checked, and the refusal names the first that fails, such as "linked".
TEST(OwnedFolder, TakesOnlyTheUsersOwnFolderReachedWithoutLinks) {
    testsupport::TempRoot root;
    const std::string drop = root / "drop";
    fs::create_directories(drop + "/boxes");
    ::chmod((drop + "/boxes").c_str(), 0700);
    fs::create_directories(root / "elsewhere/box");
    ::chmod((root / "elsewhere/box").c_str(), 0700);
    // A link inside the starting point leading out of it; passing through it and naming it are
    // both refused.
    fs::create_symlink(root / "elsewhere", drop + "/linked");
    fs::create_directories(drop + "/foreign");
    ASSERT_EQ(::chown((drop + "/foreign").c_str(), 65534, 65534), 0);
    fs::create_directories(drop + "/shared");
    ::chmod((drop + "/shared").c_str(), 0775);
    testsupport::WriteFile(drop + "/file", "x");

    struct Case {
        const char* what;
        std::string folder;
        std::string refusal;  // empty: taken
    };
    const Case cases[] = {
        {"made when missing", drop + "/boxes/new/", ""},
        {"a link on the way", drop + "/linked/box", "\"linked\" is a symbolic link"},
        {"the link itself", drop + "/linked", "\"linked\" is a symbolic link"},
        {"another user's", drop + "/foreign", "it belongs to user 65534, not to the user the service runs as"},
        {"writable by others", drop + "/shared", "others may write into it (mode 0775)"},
        {"a file", drop + "/file", "\"file\" is no folder"},
        {"through ..", drop + "/boxes/../shared", "its path goes through \"..\""},
        {"no folder at all", "/", "it names no folder of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::OwnedFolder folder = platform::OpenOwnedFolder(c.folder, true, drop);
        EXPECT_EQ(folder.Ok(), c.refusal.empty());
        EXPECT_EQ(folder.refusal, c.refusal);
    }
    struct stat st {};
    // The folder made by the first case is expected to be owner-only, mode 0700.
    ASSERT_EQ(::stat((drop + "/boxes/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Outside the starting point only the last folder is checked; a missing one without `create` is an error.
    EXPECT_TRUE(platform::OpenOwnedFolder(root / "elsewhere/box", false, drop).Ok());
    // A missing folder without create is a plain error: ENOENT in error and no refusal text,
    // unlike the policy refusals above.
    platform::OwnedFolder missing = platform::OpenOwnedFolder(drop + "/boxes/none", false, drop);
    EXPECT_FALSE(missing.Ok());
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_TRUE(missing.refusal.empty());
}

TEST(OwnedFolder, BelowAFolder) {
    std::string relative;
    // Trailing slashes are ignored on both sides and the relative part has none: "/d/a/b/" below
    // "/d" gives "a/b".
    EXPECT_TRUE(platform::IsBelowFolder("/d/a/b/", "/d", &relative));
    EXPECT_EQ(relative, "a/b");
    EXPECT_TRUE(platform::IsBelowFolder("/d/a", "/d/"));
    // A folder is not below itself, "/drop" is not below "/d" since matching stops at name
    // boundaries, and an empty folder holds nothing.
    EXPECT_FALSE(platform::IsBelowFolder("/d/", "/d"));
    EXPECT_FALSE(platform::IsBelowFolder("/drop/a", "/d"));
    EXPECT_FALSE(platform::IsBelowFolder("/d/a", ""));
}

}  // namespace
