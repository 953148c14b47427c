// The descriptor owner: a move hands the descriptor over, closes what the target held, and closes it once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/FileDescriptor.h"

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
