#include "osservices/NamedMutex.h"

#include <sys/stat.h>

#include "TestSupport.h"
#include "platform/ErrorText.h"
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

}  // namespace
