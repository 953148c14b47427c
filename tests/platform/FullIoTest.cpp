// Reading whole files through a descriptor.
#include "platform/FullIo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "platform/FileDescriptor.h"

namespace {

TEST(FullIo, ReadWholeFileTakesARegularFileUpToTheCap) {
    testsupport::TempRoot root;
    const std::string path = root / "data.txt";
    testsupport::WriteFile(path, "0123456789");
    // The file holds the ten bytes "0123456789", so a cap of 10 or more lets the read through and
    // a cap of 9 or 0 makes it fail with EFBIG; SIZE_MAX stands for no practical cap.
    struct Case {
        size_t cap;
        bool ok;
    } cases[] = {{SIZE_MAX, true}, {11, true}, {10, true}, {9, false}, {0, false}};
    for (const Case& c : cases) {
        platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.Get(), 0);
        // The offset is moved to 4 first, yet the text is expected from byte 0 and the offset
        // still at 4 afterwards, so the read must not depend on or change the descriptor's
        // position.
        ASSERT_EQ(::lseek(fd.Get(), 4, SEEK_SET), 4);
        std::string text;
        // Cleared so that the EFBIG checked below can only come from this call.
        errno = 0;
        EXPECT_EQ(platform::ReadWholeFile(fd.Get(), text, c.cap), c.ok) << c.cap;
        if (c.ok) {
            EXPECT_EQ(text, "0123456789") << c.cap;
        } else {
            EXPECT_EQ(errno, EFBIG) << c.cap;
        }
        EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 4) << "the descriptor's offset stays";
    }

    testsupport::WriteFile(root / "empty.txt", "");
    platform::FileDescriptor empty(::open((root / "empty.txt").c_str(), O_RDONLY | O_CLOEXEC));
    // An empty file passes even a cap of 0, and the earlier "old" must be replaced rather than
    // kept or appended to.
    std::string text = "old";
    EXPECT_TRUE(platform::ReadWholeFile(empty.Get(), text, 0));
    EXPECT_EQ(text, "");
}

TEST(FullIo, ReadWholeFileRefusesAnythingButARegularFileAndReportsReadErrors) {
    testsupport::TempRoot root;
    std::string text;
    platform::FileDescriptor folder(::open(root.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.Get(), 0);
    // A folder descriptor opens fine but is refused with EACCES, since only regular files are
    // read.
    EXPECT_FALSE(platform::ReadWholeFile(folder.Get(), text));
    EXPECT_EQ(errno, EACCES);

    // A descriptor that cannot read: the error is reported, not taken for the end of the file.
    const std::string path = root / "data.txt";
    testsupport::WriteFile(path, "text");
    platform::FileDescriptor writeOnly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writeOnly.Get(), 0);
    // The write-only descriptor makes read fail with EBADF; treating that failure as end of file
    // would pass off an empty string as the file's content.
    EXPECT_FALSE(platform::ReadWholeFile(writeOnly.Get(), text));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
