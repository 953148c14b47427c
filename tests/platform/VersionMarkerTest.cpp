#include "platform/VersionMarker.h"

#include <cstdio>

#include "TestSupport.h"

namespace {

// Built in pieces so this test's own binary carries no extra marker.
const std::string kTag = std::string("TARVIK-FILE-") + "VERSION:";

platform::FileVersion ProjectVersion() {
    platform::FileVersion version{};
    std::sscanf(TARVIK_FILE_VERSION_TEXT, "%u,%u,%u,%u", &version[0], &version[1], &version[2], &version[3]);
    return version;
}

}  // namespace

TEST(VersionMarker, TheTestBinaryCarriesTheProjectVersion) {
    auto version = platform::ReadFileVersionMarker("/proc/self/exe");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, ProjectVersion());
}

TEST(VersionMarker, FilesWithoutAWellFormedMarker) {
    testsupport::TempRoot root;
    const std::string cases[] = {
        "no marker here",
        kTag,                               // the reader's own literal
        kTag + std::string(1, '\0') + "x",  // followed by something else
        kTag + "1,2,3",                     // three numbers only
        kTag + "1,2,,4",                    // an empty number
        kTag + "99999999999,0,0,1",         // beyond 32 bits
    };
    for (const auto& content : cases) {
        testsupport::WriteFile(root / "file", content);
        EXPECT_FALSE(platform::ReadFileVersionMarker(root / "file").has_value()) << content;
    }
    EXPECT_FALSE(platform::ReadFileVersionMarker(root / "missing").has_value());
}

TEST(VersionMarker, SkipsFalseTagsAndFindsMarkersAcrossBlocks) {
    testsupport::TempRoot root;
    std::string content = "head " + kTag + std::string(1, '\0') + std::string(100, 'x') + kTag + "2,1,0,5" +
                          std::string(1, '\0') + "tail";
    testsupport::WriteFile(root / "file", content);
    // Every block size puts the block boundary somewhere else, also inside the tag and the numbers.
    for (size_t block : {1u, 3u, 7u, 16u, 64u, 4096u}) {
        auto version = platform::ReadFileVersionMarker(root / "file", block);
        ASSERT_TRUE(version.has_value()) << block;
        EXPECT_EQ(*version, (platform::FileVersion{2, 1, 0, 5})) << block;
    }
    // A marker at the very end of the file ends with it.
    testsupport::WriteFile(root / "end", kTag + "4,3,2,10");
    EXPECT_EQ(platform::ReadFileVersionMarker(root / "end", 5), (platform::FileVersion{4, 3, 2, 10}));
}
