#include "osservices/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/MachineRoot.h"

namespace {

using platform::NamedMutex;

TEST(NamedMutex, SecondCreatorIsToldItExistsUntilTheFirstLetsGo) {
    testsupport::TempRoot root;
    NamedMutex first, second;
    ASSERT_TRUE(first.Create("Local\\TarvikpopMailvaneAdmin"));
    EXPECT_EQ(platform::GetLastError(), 0u);
    EXPECT_TRUE(first.Owned());
    ASSERT_TRUE(second.Create("Local\\TarvikpopMailvaneAdmin"));
    EXPECT_EQ(platform::GetLastError(), platform::win32::kAlreadyExists);
    EXPECT_FALSE(second.Owned());
    EXPECT_FALSE(second.Release());

    // The lock file lies in the run folder; the name's backslash does not make a folder.
    EXPECT_EQ(first.Path().rfind(platform::places::RunFolder() + "locks/TarvikpopMailvaneAdmin.", 0), 0u)
        << first.Path();
    struct stat st {};
    ASSERT_EQ(::stat((platform::places::RunFolder() + "locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    // Other names are other mutexes.
    NamedMutex other;
    ASSERT_TRUE(other.Create("Global\\Other/Name"));
    EXPECT_TRUE(other.Owned());

    first.Close();
    EXPECT_TRUE(second.TryLock());
    NamedMutex third;
    ASSERT_TRUE(third.Create("Local\\TarvikpopMailvaneAdmin"));
    EXPECT_FALSE(third.Owned());
    ASSERT_TRUE(second.Release());
    EXPECT_TRUE(third.TryLock());

    NamedMutex bad;
    EXPECT_FALSE(bad.Create(""));
    EXPECT_EQ(platform::GetLastError(), platform::win32::kInvalidName);
}

// A per-user mutex is its user's alone: nobody else may open its file, and somebody who opened it while an earlier
// version left it open to all holds nothing of the mutex.
TEST(NamedMutex, APerUserMutexIsItsUsersAloneWhateverItsFileWasBefore) {
    testsupport::TempRoot root;
    const std::string name = "Local\\TarvikpopMailvaneAdmin";
    NamedMutex first;
    ASSERT_TRUE(first.Create(name));
    const std::string path = first.Path();
    EXPECT_EQ(testsupport::Attributes(path).st_mode & 07777, 0600u);
    first.Close();

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    platform::FileDescriptor other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(other.Get(), LOCK_EX), 0);
    NamedMutex second;
    ASSERT_TRUE(second.Create(name));
    EXPECT_TRUE(second.Owned());
    EXPECT_EQ(testsupport::Attributes(path).st_mode & 07777, 0600u);
}

}  // namespace
