// Opening files by name that must be regular files: nothing else is opened, and the open never waits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TestSupport.h"
#include "platform/FileDescriptor.h"
#include "platform/RegularFile.h"

namespace {

TEST(RegularFile, OnlyRegularFilesOpenAndNothingWaits) {
    testsupport::TempRoot root;
    const std::string fifo = root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(root / "folder");
    testsupport::WriteFile(root / "file", "text");
    struct Case {
        std::string path;
        int flags;
        int error;  // 0: opens
    };
    const Case cases[] = {
        // A FIFO without a writer (or a reader) would hold a plain open for good.
        {fifo, O_RDONLY, EINVAL},
        {fifo, O_WRONLY | O_APPEND | O_CREAT, EINVAL},
        {root / "folder", O_RDONLY, EINVAL},
        {"/dev/null", O_RDWR, EINVAL},
        {root / "missing", O_RDONLY, ENOENT},
        {"", O_RDONLY, ENOENT},
        {root / "file", O_RDONLY, 0},
        {root / "new", O_WRONLY | O_CREAT, 0},
    };
    // Each by its path, then by its name in the open temporary folder (a path outside it stays as it is).
    const platform::FileDescriptor folder(::open(root.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const std::string inside = root.Path() + "/";
    for (bool at : {false, true}) {
        for (const Case& c : cases) {
            const std::string name = at && c.path.rfind(inside, 0) == 0 ? c.path.substr(inside.size()) : c.path;
            SCOPED_TRACE(at ? "at " + name : c.path);
            errno = 0;
            int fd = at ? platform::OpenRegularFileAt(folder.Get(), name, c.flags)
                        : platform::OpenRegularFile(c.path, c.flags);
            if (c.error == 0) {
                ASSERT_GE(fd, 0);
                // A regular file is read and written as usual: the descriptor does not stay non-blocking.
                EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
                EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
                ::close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error);
            }
        }
    }
    EXPECT_EQ(platform::RegularFileErrorText(EINVAL), "it is not a regular file");
}

}  // namespace
