/*
 * Table checks for string-only path helpers: adding a trailing slash, joining a folder and a name,
 * and taking the parent folder.
 */
#include "platform/PathText.h"

#include <gtest/gtest.h>

TEST(PathText, WithSlashAddsOneSlashOnlyWhenMissing) {
    struct Case {
        const char* folder;
        const char* expected;
    };
    // Only '/' is a separator: "a\\" gains a slash, "a//" is left alone, and an empty folder stays
    // empty.
    const Case cases[] = {
        {"", ""}, {"/", "/"}, {"a", "a/"}, {"a/", "a/"}, {"/var/spool", "/var/spool/"}, {"a//", "a//"}, {"a\\", "a\\/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::WithSlash(c.folder), c.expected) << c.folder;
}

TEST(PathText, JoinPathPutsOneSlashBetween) {
    struct Case {
        const char* folder;
        const char* name;
        const char* expected;
    };
    // An empty folder gives the name alone, and an empty name still ends the folder with one
    // slash.
    const Case cases[] = {
        {"", "x.eml", "x.eml"},         {"/", "x.eml", "/x.eml"}, {"box", "x.eml", "box/x.eml"},
        {"box/", "x.eml", "box/x.eml"}, {"box", "", "box/"},      {"box/", "", "box/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::JoinPath(c.folder, c.name), c.expected) << c.folder << " + " << c.name;
}

TEST(PathText, ParentFolderDropsTheLastName) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // A trailing slash ends an empty last name, so "a/b/" gives "a/b"; a bare name or empty path
    // gives ".".
    const Case cases[] = {
        {"/var/spool/x.eml", "/var/spool"}, {"/x.eml", "/"}, {"x.eml", "."}, {"a/x", "a"}, {"a/b/", "a/b"}, {"", "."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::ParentFolder(c.path), c.expected) << c.path;
}
