// Locks that another user must not hold against us: the bounded wait for a lock others may hold, and the lock file
// that nobody else can open, which takes the place of one that others could open or had open.
#include "platform/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"
#include "platform/FileDescriptor.h"
#include "platform/RegularFile.h"

namespace {

using platform::FileDescriptor;

TEST(LockFile, ABoundedWaitEndsWhileAnotherHoldsTheLockAndTakesItOnceFree) {
    testsupport::TempRoot root;
    const std::string path = root / "held";
    testsupport::WriteFile(path, "");
    FileDescriptor holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    FileDescriptor waiter(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.Get(), LOCK_SH), 0);
    EXPECT_EQ(platform::LockWithin(waiter.Get(), LOCK_SH, std::chrono::milliseconds(0)), 0);  // shared with it
    ASSERT_EQ(::flock(waiter.Get(), LOCK_UN), 0);
    for (int bound : {0, 50}) {
        SCOPED_TRACE(bound);
        EXPECT_EQ(platform::LockWithin(waiter.Get(), LOCK_EX, std::chrono::milliseconds(bound)), EWOULDBLOCK);
    }
    holder.Reset();
    EXPECT_EQ(platform::LockWithin(waiter.Get(), LOCK_EX, std::chrono::milliseconds(0)), 0);
    EXPECT_EQ(platform::LockWithin(-1, LOCK_EX, std::chrono::milliseconds(0)), EBADF);
}

TEST(LockFile, APrivateLockFileReplacesOneThatOthersCouldOpenOrHadOpen) {
    testsupport::TempRoot root;
    const std::string path = root / "some.lock";
    struct Case {
        const char* label;
        mode_t mode;
        bool secondName;
    };
    const Case cases[] = {
        {"readable by all", 0644, false},
        {"readable by the group", 0640, false},
        {"with a second name", 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(path);
        std::filesystem::remove(root / "second");
        testsupport::WriteFile(path, "");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.secondName)
            std::filesystem::create_hard_link(path, root / "second");
        // Somebody opened it while it was open to them, and holds it.
        FileDescriptor before(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(before.Get(), LOCK_EX), 0);

        FileDescriptor lock(platform::OpenPrivateLockFile(path));
        ASSERT_TRUE(lock) << platform::RegularFileErrorText(errno);
        EXPECT_EQ(::flock(lock.Get(), LOCK_EX | LOCK_NB), 0);
        EXPECT_TRUE(platform::IsStillNamed(lock.Get(), path));
        const struct stat st = testsupport::Attributes(path);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }

    // A private one is simply opened, and opened again as the same file.
    FileDescriptor first(platform::OpenPrivateLockFile(path));
    FileDescriptor again(platform::OpenPrivateLockFile(path));
    ASSERT_TRUE(first && again);
    EXPECT_TRUE(platform::IsStillNamed(first.Get(), path));

    // What is no regular file is refused, without waiting for a writer of a FIFO.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_LT(platform::OpenPrivateLockFile(path), 0);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
