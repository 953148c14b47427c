/*
 * Checks `CMD5Digest` and `CSHA256Digest` on files and texts against the md5sum and sha256sum
 * tools and fixed vectors, including descriptor digests and unreadable input. Further tests cover
 * the stepwise `CMD5` handle API, its HMAC, `CMD5New` reading files through `CDoubleBuffering`,
 * and the argument checks of `CDoubleBuffering` itself. Test files are written under a `TempRoot`
 * with `RandomBytes` content from a per-case seed.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>

#include "TestSupport.h"
#include "foundation/DoubleBuffering.h"
#include "foundation/FileDigest.h"
#include "foundation/MD5.h"
#include "foundation/MD5New.h"
#include "foundation/SHA256Digest.h"

namespace {

using testsupport::RandomBytes;

// The first word of a command's output, in upper case: the digest md5sum and sha256sum print.
std::string ToolDigest(const std::string& tool, const std::string& path) {
    // Single quotes make a name with a blank, such as "short block", reach the tool as one
    // argument.
    std::string command = tool + " '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed";
    char buffer[256] = {};
    // Only the first output line is read; no output gives an empty text, which the callers' length
    // assertions reject.
    std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    ::pclose(pipe);
    // Without a blank `find` returns `npos`, and `substr` then keeps the whole text.
    out = out.substr(0, out.find(' '));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

}  // namespace

// The sizes are empty, one block of 64 bytes, 55 bytes (the longest input whose padding and length
// still fit one 64-byte block) and 2,500,000 bytes.
TEST(Digest, FilesAgreeWithTheCommandLineTools) {
    testsupport::TempRoot root;
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"abc", "abc"},
        {"block", RandomBytes(64, 1)},
        {"short block", RandomBytes(55, 2)},
        // Larger than one read, so the digest carries on across reads.
        {"several reads", RandomBytes(2500000, 3)},
    };
    CMD5Digest md5;
    CSHA256Digest sha;
    for (const Case& c : cases) {
        std::string path = root / c.name;
        testsupport::WriteFile(path, c.content);
        std::string want = ToolDigest("md5sum", path);
        // The length check stops the case when the tool is missing or failed, rather than
        // reporting a false mismatch.
        ASSERT_EQ(want.size(), 32u) << c.name;
        EXPECT_EQ(md5.GetFileMD5(path.c_str()), want) << c.name;
        std::string wantSha = ToolDigest("sha256sum", path);
        ASSERT_EQ(wantSha.size(), 64u) << c.name;
        EXPECT_EQ(sha.GetFileSHA256(path.c_str()), wantSha) << c.name;

        // An open descriptor is read from its start whatever its offset, and keeps that offset.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.name;
        // Moving the offset to the end first shows that each digest reads from offset 0. The
        // second call digests the whole file again, and the offset is checked afterwards.
        off_t end = ::lseek(fd, 0, SEEK_END);
        EXPECT_EQ(DigestDescriptorHex("SHA256", fd), wantSha) << c.name;
        EXPECT_EQ(DigestDescriptorHex("MD5", fd), want) << c.name;
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), end) << c.name;
        ::close(fd);
    }
    std::string empty = root / "empty";
    EXPECT_STREQ(md5.GetFileMD5(empty.c_str()), "D41D8CD98F00B204E9800998ECF8427E");
}

// A missing path and a folder both give an empty text from both classes. So do a null path, a
// descriptor opened on a folder, and descriptor -1.
TEST(Digest, UnreadableFilesGiveAnEmptyText) {
    testsupport::TempRoot root;
    CMD5Digest md5;
    CSHA256Digest sha;
    std::string missing = root / "missing", folder = root.Path();
    for (const std::string& path : {missing, folder}) {
        // A digest before makes sure the failure replaces it.
        EXPECT_STRNE(md5.GetStringMD5("x"), "");
        EXPECT_STREQ(md5.GetFileMD5(path.c_str()), "") << path;
        EXPECT_STREQ(sha.GetFileSHA256(path.c_str()), "") << path;
    }
    EXPECT_STREQ(md5.GetFileMD5(nullptr), "");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DigestDescriptorHex("SHA256", fd), "");
    ::close(fd);
    EXPECT_EQ(DigestDescriptorHex("SHA256", -1), "");
}

TEST(Digest, TextDigests) {
    CMD5Digest md5;
    EXPECT_STREQ(md5.GetStringMD5("abc"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_STREQ(md5.GetStringMD5(""), "D41D8CD98F00B204E9800998ECF8427E");
    CSHA256Digest sha;
    EXPECT_STREQ(sha.GetStringSHA256("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

// The first `Update` with a null handle creates it and later calls extend the same hash.
// `DestroyHash` nulls the caller's handle. The flag of `DigestToHex` picks upper or lower case
// hex.
TEST(MD5, HashesInStepsAndGivesHexInEitherCase) {
    CMD5 md5;
    ASSERT_TRUE(md5.IsAvailable());
    CMD5::HashHandle hash = nullptr;
    ASSERT_TRUE(md5.Update(reinterpret_cast<const uint8_t*>("a"), 1, &hash));
    ASSERT_NE(hash, nullptr);
    ASSERT_TRUE(md5.Update(reinterpret_cast<const uint8_t*>("bc"), 2, &hash));
    uint8_t digest[16];
    ASSERT_TRUE(CMD5::GetHashValue(hash, digest));
    CMD5::DestroyHash(&hash);
    EXPECT_EQ(hash, nullptr);
    EXPECT_EQ(CMD5::DigestToHex(digest, true), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(CMD5::DigestToHex(digest, false), "900150983cd24fb0d6963f7d28e17f72");

    uint8_t once[16];
    ASSERT_TRUE(md5.HashData(reinterpret_cast<const uint8_t*>("abc"), 3, once));
    EXPECT_EQ(CMD5::DigestToHex(once, false), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, HmacMatchesTheRfcVectors) {
    // RFC 2202 test cases 2 and 6 (the second with a key longer than one block), and the CRAM-MD5 example of RFC
    // 2195.
    struct Case {
        std::string key, data, hex;
    } cases[] = {
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>", "b913a602c7eda7a495b4e6e7334d3890"},
    };
    CMD5 md5;
    for (const Case& c : cases) {
        uint8_t digest[16];
        ASSERT_TRUE(md5.HMAC(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(),
                             reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size(), digest));
        // The data comes before the key in the `HMAC` arguments; the key is streamed for a failure
        // because it tells the cases apart.
        EXPECT_EQ(CMD5::DigestToHex(digest, false), c.hex) << c.key;
    }
}

// The sizes sit around the double buffer's halves and blocks. A missing file throws rather than
// giving an empty text. `FinalDigest` throws when no data was added, including right after a
// finished digest, because finishing starts afresh. `AddData` rejects a negative length.
TEST(MD5New, FileDigestThroughTheDoubleBufferAgreesWithMd5sum) {
    testsupport::TempRoot root;
    CMD5New md5;
    // Sizes around the buffer's halves and blocks.
    for (size_t size : {0, 1, 383, 384, 512, 513, 1024, 1025, 100000}) {
        std::string path = root / ("f" + std::to_string(size));
        testsupport::WriteFile(path, RandomBytes(size, static_cast<unsigned>(size)));
        EXPECT_EQ(md5.FileDigest(path), ToolDigest("md5sum", path)) << size;
    }
    EXPECT_THROW(md5.FileDigest(root / "missing"), std::runtime_error);

    uint8_t digest[16];
    EXPECT_THROW(md5.FinalDigest(digest), std::runtime_error);  // nothing added
    EXPECT_THROW(md5.AddData("x", -1), std::runtime_error);
    md5.AddData("abc", 3);
    md5.FinalDigest(digest);
    EXPECT_EQ(CMD5::DigestToHex(digest, true), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_THROW(md5.FinalDigest(digest), std::runtime_error);  // started afresh
}

// The cases show that a 64-byte buffer is accepted and a 63-byte one refused. A last argument of 8
// or 24 is accepted, while 0 or 33 is refused, and so is a stream that is not open.
TEST(DoubleBuffering, ChecksItsArgumentsAndReadsAcrossTheHalves) {
    std::string text = RandomBytes(1000, 9);
    char buffer[64];
    {
        std::istringstream in(text);
        EXPECT_THROW(CDoubleBuffering(in, buffer, 63, 8), std::runtime_error);
        EXPECT_THROW(CDoubleBuffering(in, buffer, 64, 0), std::runtime_error);
        EXPECT_THROW(CDoubleBuffering(in, buffer, 64, 33), std::runtime_error);
        std::ifstream closed;
        EXPECT_THROW(CDoubleBuffering(closed, buffer, 64, 8), std::runtime_error);
    }
    std::istringstream in(text);
    CDoubleBuffering reader(in, buffer, 64, 24);
    char out[32];
    // Requests of 33 and 0 are refused. The loop alternates -1 and 32, the only request forms
    // tried here, and the chunks must join to the input exactly. Once the input is used up,
    // `GetData` keeps returning 0.
    EXPECT_THROW(reader.GetData(out, 33), std::runtime_error);
    EXPECT_THROW(reader.GetData(out, 0), std::runtime_error);
    std::string read;
    int got, calls = 0;
    while ((got = reader.GetData(out, calls++ % 2 ? 32 : -1)) > 0)
        read.append(out, static_cast<size_t>(got));
    EXPECT_EQ(read, text);
    EXPECT_EQ(reader.GetData(out), 0);
}
