// The descriptor owners: a move hands the descriptor over, closes what the target held, and closes it once; a
// folder stream takes its descriptor over only once it can list the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/FolderStream.h"

namespace {

bool IsOpenDescriptor(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileDescriptor, MovesHandOverAndCloseExactlyOnce) {
    int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    {
        platform::FileDescriptor first(a);
        platform::FileDescriptor moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(moved.Get(), a);

        platform::FileDescriptor target(b);
        target = std::move(moved);  // b is closed, a goes over
        EXPECT_FALSE(IsOpenDescriptor(b));
        EXPECT_EQ(target.Get(), a);
        platform::FileDescriptor& same = target;
        target = std::move(same);  // a move onto itself keeps it
        EXPECT_TRUE(IsOpenDescriptor(a));

        std::vector<platform::FileDescriptor> owners;
        owners.push_back(std::move(target));
        owners.reserve(16);  // reallocation moves, never closes
        EXPECT_TRUE(IsOpenDescriptor(a));
    }
    EXPECT_FALSE(IsOpenDescriptor(a));
}

}  // namespace

namespace {

TEST(FileDescriptor, CloseSaysHowTheCloseWentAndLeavesNothingHeld) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    platform::FileDescriptor owner(fd);
    EXPECT_EQ(owner.Close(), 0);
    EXPECT_FALSE(owner);
    EXPECT_FALSE(IsOpenDescriptor(fd));
    EXPECT_EQ(owner.Close(), 0);  // nothing held: nothing to close
}

TEST(FolderStream, TakesTheFolderDescriptorOnlyWhenItCanListIt) {
    // A descriptor that is no folder's stays with its owner.
    platform::FileDescriptor file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    platform::FolderStream none(file);
    EXPECT_FALSE(none);
    EXPECT_TRUE(file);

    platform::FileDescriptor folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const int fd = folder.Get();
    {
        platform::FolderStream listing(folder);
        ASSERT_TRUE(listing);
        EXPECT_FALSE(folder);
        EXPECT_EQ(listing.Fd(), fd);
        EXPECT_NE(listing.Next(), nullptr);
    }
    EXPECT_FALSE(IsOpenDescriptor(fd));
    EXPECT_FALSE(platform::FolderStream(std::string("/no/such/folder")));
}

}  // namespace
