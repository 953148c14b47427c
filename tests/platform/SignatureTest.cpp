/*
 * Checks Ed25519 signature checking against a public key file, with keys and a signature made by
 * the openssl command in a fresh temporary root for each test. The fixture signs one fixed text;
 * each test alters the data, signature or key file and expects a refusal with a reason. Beyond the
 * signature itself, the key must be a regular file of at most 65536 bytes reached without links
 * and writable only by its owner, and each folder above it, including where a link leads, must not
 * belong to another user or be writable by group or others unless sticky.
 */
#include "platform/Signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "TestSupport.h"

namespace {

// Keys and signatures made by the openssl command, as the publisher makes them.
class SignatureTest : public ::testing::Test {
  protected:
    // Two Ed25519 pairs give a right and a wrong key; the P-256 pair gives a valid key of the
    // wrong type.
    void SetUp() override {
        Run("openssl genpkey -algorithm ed25519 -out " + Q("key.pem"));
        Run("openssl pkey -in " + Q("key.pem") + " -pubout -out " + Q("pub.pem"));
        Run("openssl genpkey -algorithm ed25519 -out " + Q("other.pem"));
        Run("openssl pkey -in " + Q("other.pem") + " -pubout -out " + Q("otherpub.pem"));
        Run("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out " + Q("ec.pem"));
        Run("openssl pkey -in " + Q("ec.pem") + " -pubout -out " + Q("ecpub.pem"));
        testsupport::WriteFile(m_Root / "updates.txt", m_Data);
        // -rawin signs the bytes themselves, as Ed25519 requires, and its signatures are 64 bytes,
        // which the assert checks.
        Run("openssl pkeyutl -sign -rawin -inkey " + Q("key.pem") + " -in " + Q("updates.txt") + " -out " +
            Q("updates.txt.sig"));
        m_Signature = testsupport::ReadFile(m_Root / "updates.txt.sig");
        ASSERT_EQ(m_Signature.size(), 64u);
    }
    // Wraps the full path in single quotes for the shell command line.
    std::string Q(const std::string& name) const { return "'" + (m_Root / name) + "'"; }
    static void Run(const std::string& command) {
        // Stderr is discarded, so a failure shows only the command line in the assertion message.
        ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
    }

    bool Verify(const std::string& data, const std::string& signature, const std::string& key,
                std::string* reason = nullptr) const {
        return platform::VerifyEd25519Signature(data.data(), data.size(), signature.data(), signature.size(), key,
                                                reason);
    }

    testsupport::TempRoot m_Root;
    std::string m_Data = "[UPDATES]\r\nnum=1\r\n[1]\r\nFilename=TarvikMailvane.exe\r\n";
    std::string m_Signature;
};

}  // namespace

TEST_F(SignatureTest, AcceptsOnlyTheExactBytesUnderTheTrustedKey) {
    // Preset so the check proves a success clears the reason.
    std::string reason = "unchanged";
    EXPECT_TRUE(Verify(m_Data, m_Signature, m_Root / "pub.pem", &reason));
    EXPECT_EQ(reason, "");

    std::string flippedData = m_Data;
    // Flips the low bit of byte 5, turning the 'T' of "[UPDATES]" into 'U'.
    flippedData[5] ^= 0x01;
    std::string flippedSignature = m_Signature;
    flippedSignature[10] ^= 0x80;
    // Each refusal must also give a reason; a private key file, a key of another type and a plain
    // text file are all refused as public keys.
    struct Case {
        const char* label;
        std::string data, signature, key;
    } cases[] = {
        {"flipped data byte", flippedData, m_Signature, m_Root / "pub.pem"},
        {"flipped signature byte", m_Data, flippedSignature, m_Root / "pub.pem"},
        {"data with a byte more", m_Data + "\n", m_Signature, m_Root / "pub.pem"},
        {"another key", m_Data, m_Signature, m_Root / "otherpub.pem"},
        {"no signature", m_Data, "", m_Root / "pub.pem"},
        {"short signature", m_Data, m_Signature.substr(0, 63), m_Root / "pub.pem"},
        {"not an Ed25519 key", m_Data, m_Signature, m_Root / "ecpub.pem"},
        {"a private key file", m_Data, m_Signature, m_Root / "key.pem"},
        {"not a key at all", m_Data, m_Signature, m_Root / "updates.txt"},
        {"missing key file", m_Data, m_Signature, m_Root / "missing.pem"},
        {"no key configured", m_Data, m_Signature, ""},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(Verify(c.data, c.signature, c.key, &why)) << c.label;
        EXPECT_NE(why, "") << c.label;
    }
}

TEST_F(SignatureTest, AKeyOthersCouldHaveChangedIsRefused) {
    std::string key = m_Root / "pub.pem";
    ::chmod(key.c_str(), 0664);
    std::string why;
    EXPECT_FALSE(Verify(m_Data, m_Signature, key, &why));
    EXPECT_NE(why.find("writable"), std::string::npos) << why;
    ::chmod(key.c_str(), 0644);

    std::string link = m_Root / "link.pem";
    ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
    // The link leads to the accepted key file, yet a link as the key path is refused.
    EXPECT_FALSE(Verify(m_Data, m_Signature, link));

    ::mkdir((m_Root / "open").c_str(), 0777);
    ::chmod((m_Root / "open").c_str(), 0777);
    testsupport::WriteFile(m_Root / "open/pub.pem", testsupport::ReadFile(key));
    EXPECT_FALSE(Verify(m_Data, m_Signature, m_Root / "open/pub.pem", &why));
    EXPECT_NE(why.find("folder"), std::string::npos) << why;

    // With every change undone the original key verifies again, so each refusal above came from
    // its change.
    EXPECT_TRUE(Verify(m_Data, m_Signature, key));
}

TEST_F(SignatureTest, AKeyFileThatIsNoSmallRegularFileIsRefusedWithItsReason) {
    ::mkdir((m_Root / "folder.pem").c_str(), 0755);
    std::string large = testsupport::ReadFile(m_Root / "pub.pem");
    // Padded with newlines to 65537 bytes, one past the limit; fits.pem is padded to exactly 65536
    // and still verifies.
    large += std::string(65536 + 1 - large.size(), '\n');
    testsupport::WriteFile(m_Root / "large.pem", large);
    std::string fits = testsupport::ReadFile(m_Root / "pub.pem");
    fits += std::string(65536 - fits.size(), '\n');
    testsupport::WriteFile(m_Root / "fits.pem", fits);
    EXPECT_TRUE(Verify(m_Data, m_Signature, m_Root / "fits.pem"));

    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"folder.pem", "is not a regular file"},
        {"large.pem", "is too large"},
        {"missing.pem", "cannot be opened: "},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(Verify(m_Data, m_Signature, m_Root / c.name, &why)) << c.name;
        // find returning 0 means the reason starts with this text; for the missing file more text
        // follows "cannot be opened: ".
        EXPECT_EQ(why.find("the public key file " + (m_Root / c.name) + " " + c.reason), 0u) << why;
    }
}

TEST_F(SignatureTest, EveryFolderAboveTheKeyMustBeSafeUpToTheTop) {
    const std::string key = testsupport::ReadFile(m_Root / "pub.pem");
    std::filesystem::create_directories(m_Root / "a/b/c");
    std::filesystem::create_directories(m_Root / "elsewhere/keys");
    testsupport::WriteFile(m_Root / "a/b/c/pub.pem", key);
    testsupport::WriteFile(m_Root / "elsewhere/keys/pub.pem", key);
    // Modes are set explicitly so the umask does not decide whether the base cases pass.
    for (const char* folder : {"a", "a/b", "a/b/c", "elsewhere", "elsewhere/keys"})
        ::chmod((m_Root / folder).c_str(), 0755);
    ASSERT_EQ(::symlink((m_Root / "elsewhere/keys").c_str(), (m_Root / "a/linked").c_str()), 0);
    EXPECT_TRUE(Verify(m_Data, m_Signature, m_Root / "a/b/c/pub.pem"));
    EXPECT_TRUE(Verify(m_Data, m_Signature, m_Root / "a/linked/pub.pem"));

    // Group- or other-writable folders are refused unless sticky, as is one owned by uid 12345,
    // and so is the 0777 folder a link leads into; the reason names the changed folder itself,
    // such as <root>/a/b, not the folder holding the key.
    struct Case {
        const char* folder;  // changed below the test's root
        mode_t mode;
        uid_t owner;  // 0: unchanged
        const char* key;
        bool trusted;
    } cases[] = {
        {"a", 0775, 0, "a/b/c/pub.pem", false},
        {"a", 0757, 0, "a/b/c/pub.pem", false},
        // A sticky folder, as /tmp is, keeps what others own from being renamed or removed.
        {"a", 01777, 0, "a/b/c/pub.pem", true},
        {"a/b", 0755, 12345, "a/b/c/pub.pem", false},
        // Where a link leads counts as much as the path that names it.
        {"elsewhere", 0777, 0, "a/linked/pub.pem", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + std::string(" ") + std::to_string(c.mode));
        const std::string folder = m_Root / c.folder;
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.owner) {
            ASSERT_EQ(::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        std::string why;
        EXPECT_EQ(Verify(m_Data, m_Signature, m_Root / c.key, &why), c.trusted) << why;
        if (!c.trusted) {
            EXPECT_EQ(why,
                      "the public key's folder " + folder + " is owned by another user or writable by group or others");
        }
        // Mode 0755 and owner 0 are restored so the next case starts from a tree that verifies.
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), 0, static_cast<gid_t>(-1)), 0);
    }
}
