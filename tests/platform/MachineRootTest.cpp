/*
 * Checks where machine-wide files live: each place is built under the machine root, which follows
 * the temporary test root and is "/" once the variable is unset, and the program folder is an
 * existing folder ending in a slash.
 */
#include "platform/MachineRoot.h"

#include "TestSupport.h"

TEST(MachineRoot, PlacesLiveBelowTheRoot) {
    testsupport::TempRoot root;
    EXPECT_EQ(platform::MachineRoot(), root.Path() + "/");
    EXPECT_EQ(platform::places::RegistryStore(), root / "var/lib/tarvikmailvane/registry.reg");
    EXPECT_EQ(platform::places::DefaultSettingsFolder(), root / "var/lib/quorvel/tarvikmailvane/");
    EXPECT_EQ(platform::places::DefaultDropFolder(), root / "var/spool/tarvikmailvane/drop/");
    EXPECT_EQ(platform::UnderRoot("/etc/x"), root / "etc/x");
}

TEST(MachineRoot, DefaultsToSlash) {
    testsupport::TempRoot root;
    ::unsetenv("TARVIK_SYSROOT");
    EXPECT_EQ(platform::MachineRoot(), "/");
    EXPECT_EQ(platform::places::RunFolder(), "/run/tarvikmailvane/");
}

TEST(MachineRoot, ProgramFolderIsTheExecutablesFolder) {
    std::string folder = platform::ProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}
