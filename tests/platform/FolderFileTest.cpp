// Files taken from a folder another user may own, and the configuration's kind of save into it: a file replaced
// while it is opened is no file with a second name, what stands at a lock's name is said as what it is, and a save
// that goes only over the file it read leaves any other file at the name as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderFile.h"
#include "platform/FolderLock.h"
#include "platform/ReplaceFile.h"

namespace {

// A reader that meets a save: the save renames its new file over the one the reader is opening. Every open gives a
// whole file, never "it has other names as well".
TEST(FolderFile, AFileReplacedWhileItIsOpenedIsOpenedAgainFromItsName) {
    testsupport::TempRoot root;
    const platform::FileDescriptor folder(platform::OpenFolder(root.Path()));
    ASSERT_TRUE(folder);
    ASSERT_EQ(platform::ReplaceFileAt(folder.Get(), "file", "first", 0600), 0);
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        for (int i = 0; !stop; ++i)
            platform::ReplaceFileAt(folder.Get(), "file", "save " + std::to_string(i), 0600);
    });
    int refused = 0;
    std::string why;
    for (int i = 0; i < 5000; ++i) {
        std::string content;
        int error = 0;
        if (!platform::ReadFolderFileAt(folder.Get(), "file", content, 1024, error, why) || content.empty())
            ++refused;
    }
    stop = true;
    saver.join();
    EXPECT_EQ(refused, 0) << why;
}

// What stands at a lock file's name is said as what it is.
TEST(FolderLock, WhatStandsAtTheNameIsSaid) {
    testsupport::TempRoot root;
    const platform::FileDescriptor folder(platform::OpenFolder(root.Path()));
    ASSERT_TRUE(folder);
    std::filesystem::create_directories(root / "folder.lock");
    ASSERT_EQ(::symlink("elsewhere", (root / "link.lock").c_str()), 0);
    testsupport::WriteFile(root / "named.lock", "");
    ASSERT_EQ(::link((root / "named.lock").c_str(), (root / "second.lock").c_str()), 0);
    const struct {
        const char* name;
        const char* said;
    } cases[] = {
        {"folder.lock", "it is a folder, not a file"},
        {"link.lock", "it is a symbolic link"},
        {"named.lock", "it has other names as well"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(platform::OpenFolderLock(folder.Get(), c.name, "the folder", why), -1) << c.name;
        EXPECT_EQ(why, c.said) << c.name;
    }
    // A lock whose name was removed after it was opened no longer stands for the name.
    std::string why;
    const platform::FileDescriptor lock(platform::OpenFolderLock(folder.Get(), "the.lock", "the folder", why));
    ASSERT_TRUE(lock) << why;
    EXPECT_TRUE(platform::IsFolderLockNamed(folder.Get(), "the.lock", lock.Get()));
    ASSERT_EQ(::unlink((root / "the.lock").c_str()), 0);
    EXPECT_FALSE(platform::IsFolderLockNamed(folder.Get(), "the.lock", lock.Get()));
    testsupport::WriteFile(root / "the.lock", "");
    EXPECT_FALSE(platform::IsFolderLockNamed(folder.Get(), "the.lock", lock.Get()));
}

// A save over the file it read: written only when that very file (or, for none, no file) is at the name; another
// file that came meanwhile stays, and no temporary file is left either way.
TEST(ReplaceFile, AKnownFileSaveLeavesAnyOtherFileAtTheName) {
    testsupport::TempRoot root;
    const platform::FileDescriptor folder(platform::OpenFolder(root.Path()));
    ASSERT_TRUE(folder);
    const std::string path = root / "config";
    auto opened = [&] { return platform::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); };

    // None was there, and none is: written. None was there, one came: left.
    EXPECT_EQ(platform::ReplaceKnownFileAt(folder.Get(), "config", "mine", 0600, platform::kWriterOwns, ".t-", -1), 0);
    EXPECT_EQ(testsupport::ReadFile(path), "mine");
    EXPECT_EQ(platform::ReplaceKnownFileAt(folder.Get(), "config", "other", 0600, platform::kWriterOwns, ".t-", -1),
              ESTALE);
    EXPECT_EQ(testsupport::ReadFile(path), "mine");

    // The file read is there: replaced. Another writer replaced it meanwhile: its file stays.
    platform::FileDescriptor seen = opened();
    EXPECT_EQ(
        platform::ReplaceKnownFileAt(folder.Get(), "config", "second", 0600, platform::kWriterOwns, ".t-", seen.Get()),
        0);
    EXPECT_EQ(testsupport::ReadFile(path), "second");
    seen = opened();
    ASSERT_EQ(platform::ReplaceFileAt(folder.Get(), "config", "theirs", 0600), 0);
    EXPECT_EQ(
        platform::ReplaceKnownFileAt(folder.Get(), "config", "lost", 0600, platform::kWriterOwns, ".t-", seen.Get()),
        ESTALE);
    EXPECT_EQ(testsupport::ReadFile(path), "theirs");

    // The file read was removed: nothing is written where it was.
    seen = opened();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(
        platform::ReplaceKnownFileAt(folder.Get(), "config", "lost", 0600, platform::kWriterOwns, ".t-", seen.Get()),
        ESTALE);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_empty(root.Path()));
}

}  // namespace
