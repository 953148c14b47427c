/*
 * Exercises CRegistry, which stores binary, integer and string values under Software\<registry
 * key>, optionally followed by an application name and a section, in the local-machine root. Each
 * test first creates a testsupport::TempRoot. It then checks results both through CRegistry and
 * directly through platform::Registry, so stored keys and value types are seen as the store holds
 * them.
 */
#include "foundation/RegistryAccess.h"

#include "TestSupport.h"

using platform::Registry;

namespace {

constexpr const char* kCompany = "QUORVEL\\ZER3IREDAZI";

// OpenKey returns 0 when the key exists and can be opened for reading.
bool KeyExists(const std::string& path) {
    Registry::Key key;
    return Registry::OpenKey(Registry::Root::LocalMachine, path, Registry::kRead, key) == 0;
}

}  // namespace

TEST(RegistryAccess, AMissingStampIsFalseButLeavesItsKeys) {
    testsupport::TempRoot root;
    CRegistry registry;
    registry.SetRegistryKey(kCompany);
    std::vector<uint8_t> data{1, 2, 3};
    // The failed read returns false and clears the vector, yet the section key has been created by
    // then.
    EXPECT_FALSE(registry.GetProfileBinary("V4", "6", data, false));
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(KeyExists("Software\\QUORVEL\\ZER3IREDAZI\\V4"));
}

TEST(RegistryAccess, BinaryValuesAtCompanyLevel) {
    testsupport::TempRoot root;
    std::vector<uint8_t> stamp(16);
    for (size_t i = 0; i < stamp.size(); ++i)
        stamp[i] = static_cast<uint8_t>(i * 17);
    {
        CRegistry registry;
        registry.SetRegistryKey(kCompany);
        // The last argument false places values straight under the registry key; nullptr with size
        // 0 stores an empty value that still reads back as present.
        EXPECT_TRUE(registry.WriteProfileBinary("V4", "6", stamp.data(), 16, false));
        EXPECT_TRUE(registry.WriteProfileBinary("V4", "empty", nullptr, 0, false));
    }
    // Another object, as each operation has its own; names in any case.
    CRegistry registry;
    // Lower-case key and section names reach the same values, so names match regardless of case.
    registry.SetRegistryKey("quorvel\\zer3iredazi");
    std::vector<uint8_t> data;
    EXPECT_TRUE(registry.GetProfileBinary("v4", "6", data, false));
    EXPECT_EQ(data, stamp);
    EXPECT_TRUE(registry.GetProfileBinary("V4", "empty", data, false));
    EXPECT_TRUE(data.empty());

    // The value is a real REG_BINARY of the store.
    Registry::Key key;
    ASSERT_EQ(
        Registry::OpenKey(Registry::Root::LocalMachine, "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V4", Registry::kRead, key),
        0u);
    uint32_t type = 0, size = 0;
    // A null buffer asks only for the type and size.
    ASSERT_EQ(key.QueryValue("6", &type, nullptr, &size), 0u);
    EXPECT_EQ(type, Registry::kBinary);
    EXPECT_EQ(size, 16u);
}

TEST(RegistryAccess, NothingWithoutAKeyName) {
    testsupport::TempRoot root;
    CRegistry registry;
    uint8_t byte = 0x5A;
    // Without SetRegistryKey every write fails, every read gives its default or false, and no
    // Software key is created.
    EXPECT_FALSE(registry.WriteProfileBinary("V4", "6", &byte, 1, false));
    EXPECT_FALSE(registry.WriteProfileString("V4", "6", "x"));
    EXPECT_FALSE(registry.WriteProfileInt("V4", "6", 1));
    EXPECT_EQ(registry.GetProfileInt("V4", "6", 7), 7);
    EXPECT_EQ(registry.GetProfileString("V4", "6", "default"), "default");
    std::vector<uint8_t> data;
    EXPECT_FALSE(registry.GetProfileBinary("V4", "6", data, false));
    EXPECT_FALSE(KeyExists("Software"));
}

TEST(RegistryAccess, ApplicationLevelNeedsAProfileName) {
    testsupport::TempRoot root;
    CRegistry registry;
    registry.SetRegistryKey(kCompany);
    // No profile name: every application-level operation gives its default.
    EXPECT_FALSE(registry.WriteProfileInt("Settings", "n", 5));
    EXPECT_EQ(registry.GetProfileInt("Settings", "n", -1), -1);
    EXPECT_FALSE(registry.GetSectionKey("Settings").IsOpen());

    registry.SetApplicationName("MailvaneAdmin");
    // With an application name set, SetRegistryKeyAndProfile places sections under the application
    // subkey of the registry key.
    registry.SetRegistryKeyAndProfile(kCompany);
    EXPECT_TRUE(registry.WriteProfileInt("Settings", "n", -5));
    EXPECT_EQ(registry.GetProfileInt("Settings", "n", 0), -5);
    EXPECT_TRUE(registry.WriteProfileString("Settings", "text", "hello"));
    EXPECT_EQ(registry.GetProfileString("Settings", "text", "d"), "hello");
    // A text is no 4-byte value, a number is no text.
    EXPECT_EQ(registry.GetProfileInt("Settings", "text", 9), 9);
    EXPECT_EQ(registry.GetProfileString("Settings", "n", "d"), "d");
    EXPECT_TRUE(KeyExists("Software\\QUORVEL\\ZER3IREDAZI\\MailvaneAdmin\\Settings"));

    // A null value deletes the entry, a null entry the section.
    EXPECT_TRUE(registry.WriteProfileString("Settings", "text", nullptr));
    EXPECT_EQ(registry.GetProfileString("Settings", "text", "gone"), "gone");
    EXPECT_TRUE(registry.WriteProfileString("Settings", nullptr, nullptr));
    EXPECT_FALSE(KeyExists("Software\\QUORVEL\\ZER3IREDAZI\\MailvaneAdmin\\Settings"));
}
