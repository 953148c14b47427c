// Saving settings files of the INI form.
#include "platform/Profile.h"

#include <sys/stat.h>

#include <filesystem>

#include "TestSupport.h"

namespace {

TEST(Profile, SavingGoesThroughAFreshTemporaryFileOnly) {
    // A file at the name a save might use as its temporary one (left by a crash, or a second writer's) must
    // neither be written into nor lend its mode to the settings file.
    testsupport::TempRoot root;
    const std::string path = root / "list.ini";
    testsupport::WriteFile(path, "[a]\nk=1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    testsupport::WriteFile(path + ".tmp", "left over");
    ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);

    ASSERT_TRUE(platform::WriteProfileString(path, "a", "k", "2"));
    EXPECT_EQ(testsupport::ReadFile(path), "[a]\nk=2\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::ReadFile(path + ".tmp"), "left over");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.Path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u) << "no temporary file stays behind";
}

TEST(Profile, SectionNamesMatchWithoutCaseButByEveryByte) {
    using namespace std::string_literals;
    const platform::ProfileText profile("[Mail]\nk=1\n[a\0x]\nk=2\n[a\0y]\nk=3\n"s);
    std::vector<std::string> entries;
    profile.Section("MAIL", 1024, entries);
    EXPECT_EQ(entries, std::vector<std::string>{"k=1"});
    // Names that agree only up to a NUL byte are different names.
    entries.clear();
    profile.Section("A\0y"s, 1024, entries);
    EXPECT_EQ(entries, std::vector<std::string>{"k=3"});
}

}  // namespace
