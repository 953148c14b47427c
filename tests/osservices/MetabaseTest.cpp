/*
 * Checks that Metabase::DropDirectory reads the DropDirectory value under
 * SYSTEM\Metabase\SMTPSVC\1 from the registry store in the temporary root. A missing key or value,
 * an empty string or a value of a non-string type leaves the spool drop folder as the result. A
 * stored path gets a trailing slash when it lacks one, and a store file writable by group or
 * others is ignored, with a debug message.
 */
#include "osservices/Metabase.h"

#include "TestSupport.h"
#include "osservices/Registry.h"
#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"

using platform::Registry;

namespace {

// The size passed includes the terminating NUL. An ASSERT failure here returns only from SetDrop,
// not from the calling test.
void SetDrop(uint32_t type, const std::string& text) {
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Registry::Root::LocalMachine, "SYSTEM\\Metabase\\SMTPSVC\\1", Registry::kWrite, key),
              0u);
    ASSERT_EQ(key.SetValue("DropDirectory", type, text.c_str(), static_cast<uint32_t>(text.size() + 1)), 0u);
}

TEST(Metabase, DropDirectoryDefaultsToTheSpoolFolder) {
    testsupport::TempRoot root;
    EXPECT_EQ(platform::Metabase::DropDirectory(), root / "var/spool/tarvikmailvane/drop/");

    // A key without the value, an empty value or one of another type leave the default as well.
    Registry::Key key;
    // Creating the key with no value yet must still give the default.
    ASSERT_EQ(
        Registry::CreateKey(Registry::Root::LocalMachine, "SYSTEM\\Metabase\\SMTPSVC\\1", Registry::kAllAccess, key),
        0u);
    EXPECT_EQ(platform::Metabase::DropDirectory(), platform::places::DefaultDropFolder());
    SetDrop(Registry::kSz, "");
    EXPECT_EQ(platform::Metabase::DropDirectory(), platform::places::DefaultDropFolder());
    // A DWORD under the same name is ignored, since only string types are read.
    ASSERT_EQ(key.SetDword("DropDirectory", 1), 0u);
    EXPECT_EQ(platform::Metabase::DropDirectory(), platform::places::DefaultDropFolder());
}

TEST(Metabase, DropDirectoryComesFromTheStore) {
    testsupport::TempRoot root;
    struct Case {
        uint32_t type;
        const char* stored;
        const char* expected;
    } cases[] = {
        {Registry::kSz, "/srv/mailroot/Drop", "/srv/mailroot/Drop/"},
        {Registry::kSz, "/srv/mailroot/Drop/", "/srv/mailroot/Drop/"},
        {Registry::kExpandSz, "/var/drop", "/var/drop/"},
    };
    // "/srv/mailroot/Drop" becomes "/srv/mailroot/Drop/", while a path that already ends in a
    // slash stays as it is.
    for (const Case& c : cases) {
        SetDrop(c.type, c.stored);
        EXPECT_EQ(platform::Metabase::DropDirectory(), c.expected) << c.stored;
    }
}

TEST(Metabase, RefusedStoreGivesTheDefault) {
    testsupport::TempRoot root;
    SetDrop(Registry::kSz, "/srv/drop");
    // Mode 0666 makes the store writable by others, which makes DropDirectory refuse to use it.
    ASSERT_EQ(::chmod(platform::places::RegistryStore().c_str(), 0666), 0);
    std::string debug;
    platform::SetDebugOutputHook([&](std::string_view text) { debug += text; });
    EXPECT_EQ(platform::Metabase::DropDirectory(), platform::places::DefaultDropFolder());
    platform::SetDebugOutputHook(nullptr);
    EXPECT_NE(debug.find("writable by group or others"), std::string::npos);
}

}  // namespace
