/*
 * Exercises the file-backed registry end to end: keys are created and opened under a root, values
 * are written and read back through raw and typed calls, and the tests then check the store's
 * text, its file modes, its lock file and its published copy. Each test gets a fresh fixture, so
 * its testsupport::TempRoot holds the store folder and no data carries over between tests. Every
 * call returns a numeric status, 0 on success, and the tests compare these codes directly. A
 * debug-output hook gathers the library's diagnostics, so refusal tests can check the reason
 * given. The last tests fork processes and start threads that write at once, to show no write is
 * lost.
 */
#include "osservices/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "osservices/RegistryStore.h"
#include "platform/DebugOutput.h"
#include "platform/FileDescriptor.h"
#include "platform/MachineRoot.h"

using platform::Registry;
using Root = platform::Registry::Root;

namespace {

// Key path used by most tests; backslashes separate key names, the same way they appear inside the
// store's bracketed section headers.
constexpr const char* kV1 = "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1";

class RegistryTest : public ::testing::Test {
  protected:
    // The hook may be called from several threads at once (see the thread tests), so appends go
    // under m_Mutex, one line per message.
    void SetUp() override {
        platform::SetDebugOutputHook([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Debug += std::string(text) + "\n";
        });
    }
    // Clears the hook so the library never calls a lambda that captures this fixture after it is
    // destroyed.
    void TearDown() override { platform::SetDebugOutputHook(nullptr); }

    // Returns a copy taken under the lock, so a caller never reads m_Debug while a writer thread
    // appends to it.
    std::string Debug() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Debug;
    }
    std::string Store() const { return platform::places::RegistryStore(); }
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the
    // file-type bits, so results compare directly with values like 0600. A failed stat is a
    // non-fatal expectation and leaves the zeroed mode.
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    // Per-test temporary tree; the store folder used below is m_Root / "var/lib/tarvikmailvane".
    testsupport::TempRoot m_Root;
    std::mutex m_Mutex;
    std::string m_Debug;
};

// Copies every byte of the view, embedded zeros included; B("a\0b\0"sv) gives four bytes.
std::vector<uint8_t> B(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// One value to write and read back: label names the case in failure messages, and type is a raw
// number, so types with no named constant can be listed too.
struct ValueCase {
    const char* label;
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
};

// Covers each named type plus edge cases: text with no bytes, text without its zero, an inner
// zero, a three-byte dword, and types 11 and 0xABCDEF01, which the store must keep as raw numbers.
std::vector<ValueCase> ValueCases() {
    // 200 bytes whose values wrap modulo 256, e.g. i = 37 gives 259, stored as 3; the label says
    // the formatter must wrap this over several lines.
    std::vector<uint8_t> long_binary(200);
    for (size_t i = 0; i < long_binary.size(); ++i)
        long_binary[i] = static_cast<uint8_t>(i * 7);
    using namespace std::string_view_literals;
    // The sv literals are needed so that a trailing "\0" counts as data; a plain char literal
    // would end at its first zero.
    return {
        {"plain text", "0099BP", Registry::kSz, B("/var/lib/mail\0"sv)},
        {"quotes and backslashes", "Quote\"d\\Name", Registry::kSz, B("C:\\Mail\\\"x\"\\\0"sv)},
        {"line breaks", "multi line", Registry::kSz, B("one\ntwo\r\nthree\r\0"sv)},
        {"empty text", "empty", Registry::kSz, B("\0"sv)},
        {"text of no bytes", "no bytes", Registry::kSz, {}},
        {"text without its zero", "unterminated", Registry::kSz, B("abc"sv)},
        {"text with an inner zero", "inner zero", Registry::kSz, B("a\0b\0"sv)},
        {"eight-bit text", "umlaut \xC3\xBC", Registry::kSz,
         B("Gr\xC3\xBC\xC3\x9F"
           "e\xFF\0"sv)},
        {"default value", "", Registry::kSz, B("default\0"sv)},
        {"name with = and brackets", "[a]=b;c", Registry::kSz, B("x\0"sv)},
        {"expandable text", "Path", Registry::kExpandSz, B("%TEMP%\\x\0"sv)},
        {"binary with zeros", "6", Registry::kBinary, {0, 0, 0x80, 0x7f, 0, 0xff, 0, 0}},
        {"binary wrapped over lines", "long", Registry::kBinary, long_binary},
        {"empty binary", "nothing", Registry::kBinary, {}},
        {"dword", "LastArchiveTime", Registry::kDword, {0x0a, 0, 0, 0}},
        {"dword all ones", "ones", Registry::kDword, {0xff, 0xff, 0xff, 0xff}},
        {"dword of odd size", "odd dword", Registry::kDword, {1, 2, 3}},
        {"multi text", "list", Registry::kMultiSz, B("a\0bc\0\0"sv)},
        {"qword", "qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"no type", "none", Registry::kNone, {9}},
        {"large type number", "big type", 0xABCDEF01u, {1}},
    };
}

// Writes every case, reopens the key, and checks type, bytes and enumeration order, then checks
// the stored text is stable and spelled as expected.
TEST_F(RegistryTest, EveryTypeRoundTripsThroughTheStore) {
    const std::vector<ValueCase> cases = ValueCases();
    {
        // Scoped so the writing key is closed before the same path is reopened read-only.
        Registry::Key key;
        ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
        for (const ValueCase& c : cases) {
            // data() of an empty vector may be null; the call is still expected to succeed, which
            // matches the null-with-size-0 case accepted later.
            ASSERT_EQ(key.SetValue(c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())), 0u) << c.label;
        }
    }
    Registry::Key key;
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, kV1, Registry::kRead, key), 0u);
    for (const ValueCase& c : cases) {
        // 99 and the 0xEE fill are sentinels, so a type or byte the call left untouched shows up
        // as a mismatch.
        uint32_t type = 99;
        // Eight bytes of slack: size goes in as the buffer length and comes back as the bytes
        // written, so resize trims away the unused 0xEE tail.
        std::vector<uint8_t> data(c.data.size() + 8, 0xEE);
        uint32_t size = static_cast<uint32_t>(data.size());
        ASSERT_EQ(key.QueryValue(c.name, &type, data.data(), &size), 0u) << c.label;
        EXPECT_EQ(type, c.type) << c.label;
        data.resize(size);
        EXPECT_EQ(data, c.data) << c.label;
    }
    // Values come back in the order they were made.
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string name;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        // Index i must give the name of the i-th value written, because values enumerate in
        // creation order.
        ASSERT_EQ(key.EnumValue(static_cast<uint32_t>(i), name, type, data), 0u);
        EXPECT_EQ(name, cases[i].name);
    }
    // Key names keep blanks, brackets and quotes.
    const std::string odd = "SOFTWARE\\ Odd] [\"name\" \\x]";
    {
        Registry::Key created;
        ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, odd, Registry::kAllAccess, created), 0u);
        ASSERT_EQ(created.SetDword("n", 7), 0u);
    }
    Registry::Key oddKey;
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, odd, Registry::kRead, oddKey), 0u);
    uint32_t seven = 0;
    EXPECT_EQ(oddKey.QueryDword("n", seven), 0u);
    EXPECT_EQ(seven, 7u);

    // Writing the store again gives the same text: nothing drifts from one write to the next.
    std::string text = testsupport::ReadFile(Store());
    platform::RegistryHive hive;
    std::string error;
    ASSERT_TRUE(platform::ParseRegistryText(text, hive, error)) << error;
    EXPECT_EQ(platform::FormatRegistryText(hive), text);
    // These spellings show the stored form: a text's terminating zero is dropped, quotes and
    // backslashes are escaped, a dword is eight lowercase hex digits (0x0a becomes 0000000a), the
    // default value is written as @, and expandable and multi texts use hex(2) and hex(7).
    EXPECT_NE(text.find("\"0099BP\"=\"/var/lib/mail\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"LastArchiveTime\"=dword:0000000a"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Quote\\\"d\\\\Name\"=\"C:\\\\Mail\\\\\\\"x\\\"\\\\\""), std::string::npos) << text;
    EXPECT_NE(text.find("@=\"default\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"6\"=hex:00,00,80,7f,00,ff,00,00"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Path\"=hex(2):"), std::string::npos) << text;
    EXPECT_NE(text.find("\"list\"=hex(7):61,00,62,63,00,00"), std::string::npos) << text;
}

// Checks the typed setters and getters, their byte layout, and the codes for a type mismatch or a
// missing value.
TEST_F(RegistryTest, TypedHelpers) {
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
    ASSERT_EQ(key.SetString("FirstArchive", "TRUE"), 0u);
    ASSERT_EQ(key.SetString("Expand", "%X%", Registry::kExpandSz), 0u);
    ASSERT_EQ(key.SetDword("LastArchiveTime", 0x12345678), 0u);
    ASSERT_EQ(key.SetMultiString("Servers", {"a.example", "b.example"}), 0u);
    const uint8_t stamp[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(key.SetBinary("6", stamp, sizeof stamp), 0u);
    // A text setter given a non-text type such as kDword is refused with 87, while kExpandSz above
    // is accepted.
    EXPECT_EQ(key.SetString("x", "y", Registry::kDword), 87u);
    // An empty entry in a multi text would put a double zero in the middle, which ends the list
    // early, so the whole call is refused.
    EXPECT_EQ(key.SetMultiString("x", {"a", ""}), 87u);

    // Reopening into the same Key object replaces its earlier handle with a read-only one.
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, kV1, Registry::kRead, key), 0u);
    std::string text;
    uint32_t number = 0;
    std::vector<std::string> texts;
    std::vector<uint8_t> bytes;
    uint32_t size = 0;
    EXPECT_EQ(key.QueryString("FirstArchive", text), 0u);
    EXPECT_EQ(text, "TRUE");
    // With type and data both null, only the size is reported: "TRUE" is 4 characters plus the
    // zero, giving 5.
    EXPECT_EQ(key.QueryValue("FirstArchive", nullptr, nullptr, &size), 0u);
    EXPECT_EQ(size, 5u) << "a text's size counts its terminating zero";
    EXPECT_EQ(key.QueryString("Expand", text), 0u);
    EXPECT_EQ(text, "%X%") << "expandable texts are not expanded";
    EXPECT_EQ(key.QueryDword("LastArchiveTime", number), 0u);
    EXPECT_EQ(number, 0x12345678u);
    EXPECT_EQ(key.QueryMultiString("Servers", texts), 0u);
    EXPECT_EQ(texts, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(key.QueryBinary("6", bytes), 0u);
    EXPECT_EQ(bytes, std::vector<uint8_t>(stamp, stamp + 16));
    // A typed read of a value of another type is invalid data; a missing value is not found.
    EXPECT_EQ(key.QueryDword("FirstArchive", number), 13u);
    EXPECT_EQ(key.QueryString("LastArchiveTime", text), 13u);
    EXPECT_EQ(key.QueryMultiString("FirstArchive", texts), 13u);
    EXPECT_EQ(key.QueryString("missing", text), 2u);
}

// Checks the size-only query, the too-small-buffer protocol, and the codes for a missing value, a
// missing size pointer and a missing key.
TEST_F(RegistryTest, SizeOnlyQueryAndTooSmallBuffer) {
    // 300 characters, so the stored size with its zero is 301.
    const std::string folder(300, 'd');
    {
        Registry::Key key;
        ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
        ASSERT_EQ(key.SetString("0099BP", folder), 0u);
    }
    Registry::Key key;
    // kWow64_64Key is accepted together with kRead, and nothing below depends on it.
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, kV1, Registry::kRead | Registry::kWow64_64Key, key), 0u);
    uint32_t type = 0;
    uint32_t size = 0;
    EXPECT_EQ(key.QueryValue("0099BP", &type, nullptr, &size), 0u);
    EXPECT_EQ(type, Registry::kSz);
    EXPECT_EQ(size, 301u);

    // 272 is less than 301, so the query returns 234, writes the needed 301 into size, and leaves
    // the 'x' fill in place.
    char buffer[272];
    std::memset(buffer, 'x', sizeof buffer);
    size = sizeof buffer;
    EXPECT_EQ(key.QueryValue("0099BP", &type, buffer, &size), 234u);
    EXPECT_EQ(size, 301u) << "the size needed is given with ERROR_MORE_DATA";
    EXPECT_EQ(buffer[0], 'x') << "nothing is copied into a buffer too small";

    // Exactly 301 bytes fit the text and its zero, so std::string(exact.data()) stops at that
    // zero.
    std::vector<char> exact(301);
    size = 301;
    EXPECT_EQ(key.QueryValue("0099BP", nullptr, exact.data(), &size), 0u);
    EXPECT_EQ(std::string(exact.data()), folder);

    // A data buffer without a size pointer is refused with 87.
    EXPECT_EQ(key.QueryValue("0099BP", nullptr, buffer, nullptr), 87u);
    // Every output null only tests that the value exists; the lowercase spelling still matches,
    // because names ignore case.
    EXPECT_EQ(key.QueryValue("0099bp", nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(key.QueryValue("absent", &type, nullptr, &size), 2u);
    // A failed open leaves the Key closed, even though it was open before the call.
    EXPECT_EQ(Registry::OpenKey(Root::LocalMachine, "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V9", Registry::kRead, key), 2u);
    EXPECT_FALSE(key.IsOpen());
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
    ASSERT_EQ(key.SetDword("LastArchiveTime", 1), 0u);
    // Case-insensitive names mean this overwrites the same value, which keeps its first spelling,
    // as EnumValue shows below.
    ASSERT_EQ(key.SetDword("LASTARCHIVETIME", 2), 0u);

    bool created = true;
    // The trailing backslash is accepted, and created comes back false because the key already
    // exists.
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, "software\\quorvel\\zer3iredazi\\v1\\", Registry::kAllAccess, key,
                                  &created),
              0u);
    EXPECT_FALSE(created);
    // Path() returns the spelling passed to this call, minus the trailing backslash, not the
    // stored spelling.
    EXPECT_EQ(key.Path(), "software\\quorvel\\zer3iredazi\\v1");
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(key.EnumValue(0, name, type, data), 0u);
    EXPECT_EQ(name, "LastArchiveTime");
    EXPECT_EQ(data, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(key.EnumValue(1, name, type, data), 259u) << "one value, not two";

    Registry::Key parent;
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, "Software\\Quorvel\\Zer3iredazi", Registry::kRead, parent), 0u);
    // Enumeration and the store header both keep the first spelling, V1, even though this key was
    // reached through other casing.
    ASSERT_EQ(parent.EnumKey(0, name), 0u);
    EXPECT_EQ(name, "V1");
    EXPECT_NE(testsupport::ReadFile(Store()).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1]"),
              std::string::npos);
}

TEST_F(RegistryTest, EnumerationOrderAndEnd) {
    Registry::Key root;
    // Uses Root::CurrentUser, so the root-separation checks at the end have a key to miss in the
    // other roots.
    ASSERT_EQ(Registry::CreateKey(Root::CurrentUser, "Order", Registry::kAllAccess, root), 0u);
    for (const char* sub : {"b", "A", "c", "B2"}) {
        Registry::Key child;
        // Creates children relative to an open key; the parent's rights are what count, since
        // creating under a kRead parent is refused later.
        ASSERT_EQ(Registry::CreateKey(root, sub, Registry::kRead, child), 0u);
    }
    ASSERT_EQ(root.SetDword("z", 1), 0u);
    ASSERT_EQ(root.SetDword("", 2), 0u);
    ASSERT_EQ(root.SetDword("a", 3), 0u);

    std::vector<std::string> keys;
    std::string name;
    uint32_t index = 0;
    for (; root.EnumKey(index, name) == 0; ++index)
        keys.push_back(name);
    // Sorted ignoring case: by raw bytes the order would be A, B2, b, c, but case-folded it is a,
    // b, b2, c.
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "b", "B2", "c"})) << "subkeys come in name order";
    EXPECT_EQ(root.EnumKey(index, name), 259u);
    // An index far past the end gives the same end code, 259, rather than an error.
    EXPECT_EQ(root.EnumKey(1000, name), 259u);

    std::vector<std::string> values;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (index = 0; root.EnumValue(index, name, type, data) == 0; ++index)
        values.push_back(name);
    // Values are not sorted: creation order holds, and the default value "" sits in the middle.
    EXPECT_EQ(values, (std::vector<std::string>{"z", "", "a"})) << "values come in the order they were made";

    // The roots are apart from each other.
    Registry::Key other;
    EXPECT_EQ(Registry::OpenKey(Root::LocalMachine, "Order", Registry::kRead, other), 2u);
    EXPECT_EQ(Registry::OpenKey(Root::ClassesRoot, "Order", Registry::kRead, other), 2u);
}

// Checks value deletion, refusing to delete a key that has subkeys, whole-tree deletion, and
// emptying a key through its parent.
TEST_F(RegistryTest, DeleteValuesKeysAndTrees) {
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, "SYSTEM\\A\\B\\C", Registry::kAllAccess, key), 0u);
    ASSERT_EQ(key.SetDword("v", 1), 0u);
    // "V" deletes the value written as "v", so the second delete finds nothing and returns 2.
    EXPECT_EQ(key.DeleteValue("V"), 0u);
    EXPECT_EQ(key.DeleteValue("v"), 2u);
    uint32_t number = 0;
    EXPECT_EQ(key.QueryDword("v", number), 2u);

    // DeleteKey only removes a leaf; B still holds C, so the result is 5 and the key stays.
    EXPECT_EQ(Registry::DeleteKey(Root::LocalMachine, "SYSTEM\\A\\B"), 5u) << "a key with subkeys stays";
    EXPECT_EQ(Registry::DeleteKey(Root::LocalMachine, "SYSTEM\\A\\X"), 2u);
    // An empty path at root level is refused by both DeleteKey and DeleteTree.
    EXPECT_EQ(Registry::DeleteKey(Root::LocalMachine, ""), 87u);
    EXPECT_EQ(Registry::DeleteTree(Root::LocalMachine, ""), 87u);
    EXPECT_EQ(Registry::DeleteKey(Root::LocalMachine, "system\\a\\b\\c"), 0u);
    // A key that stays open after its path is deleted reports 1018 on its next write.
    EXPECT_EQ(key.SetDword("w", 1), 1018u) << "a key deleted after it was opened";

    // Rebuilds C with a child D, so DeleteTree below has to remove more than one level.
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, "SYSTEM\\A\\B\\C\\D", Registry::kRead, key), 0u);
    EXPECT_EQ(Registry::DeleteTree(Root::LocalMachine, "SYSTEM\\A\\B"), 0u);
    Registry::Key gone;
    EXPECT_EQ(Registry::OpenKey(Root::LocalMachine, "SYSTEM\\A\\B\\C", Registry::kRead, gone), 2u);
    Registry::Key a;
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, "SYSTEM\\A", Registry::kAllAccess, a), 0u);

    // Through a parent: the parent sees its own deletions, so deleting at index 0 until none is left ends.
    for (const char* sub : {"x", "y\\z"}) {
        Registry::Key child;
        ASSERT_EQ(Registry::CreateKey(a, sub, Registry::kRead, child), 0u);
    }
    ASSERT_EQ(a.SetDword("kept?", 1), 0u);
    std::string name;
    int rounds = 0;
    // The guard of 10 stops the loop instead of hanging if deletions were not seen. Children x and
    // y are removed in two rounds; the third EnumKey returns 259 and short-circuits, so rounds
    // stays 2.
    while (a.EnumKey(0, name) == 0 && rounds++ < 10)
        ASSERT_EQ(Registry::DeleteTree(a, name), 0u);
    EXPECT_EQ(rounds, 2);
    ASSERT_EQ(Registry::CreateKey(a, "again", Registry::kRead, key), 0u);
    // An empty relative path deletes every subkey and value of a but keeps a itself.
    EXPECT_EQ(Registry::DeleteTree(a, ""), 0u) << "an empty path empties the key";
    EXPECT_EQ(a.EnumKey(0, name), 259u);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(a.EnumValue(0, name, type, data), 259u);
    EXPECT_EQ(Registry::OpenKey(Root::LocalMachine, "SYSTEM\\A", Registry::kRead, key), 0u) << "and keeps it";
}

// Checks that access rights limit each operation, that a closed key refuses everything, and that
// bad names and data are rejected.
TEST_F(RegistryTest, AccessRightsAndClosedKeys) {
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kRead, key), 0u);
    // A kRead key may not write, delete values, or create children; each is refused with 5.
    EXPECT_EQ(key.SetDword("x", 1), 5u);
    EXPECT_EQ(key.DeleteValue("x"), 5u);
    Registry::Key child;
    EXPECT_EQ(Registry::CreateKey(key, "child", Registry::kRead, child), 5u);
    // kSetValue allows writing but not querying or enumerating.
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, kV1, Registry::kSetValue, key), 0u);
    ASSERT_EQ(key.SetDword("x", 1), 0u);
    uint32_t number = 0;
    std::string name;
    EXPECT_EQ(key.QueryDword("x", number), 5u);
    EXPECT_EQ(key.EnumKey(0, name), 5u);

    key.Close();
    EXPECT_FALSE(key.IsOpen());
    // After Close, every operation on the key, including opening a subkey relative to it, gives 6.
    EXPECT_EQ(key.QueryDword("x", number), 6u);
    EXPECT_EQ(key.SetDword("x", 1), 6u);
    EXPECT_EQ(Registry::OpenKey(key, "sub", Registry::kRead, child), 6u);

    // Paths with empty names and names that cannot be stored on one line are refused.
    for (const char* path : {"\\SOFTWARE", "SOFTWARE\\\\X", "\\", "a\nb"}) {
        EXPECT_EQ(Registry::CreateKey(Root::LocalMachine, path, Registry::kAllAccess, key), 87u) << path;
    }
    // A single key name of 256 characters is refused.
    EXPECT_EQ(Registry::CreateKey(Root::LocalMachine, std::string(256, 'k'), Registry::kAllAccess, key), 87u);
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
    EXPECT_EQ(key.SetDword("line\nbreak", 1), 87u);
    // Null data with a nonzero size is refused; null with size 0 is accepted as empty data.
    EXPECT_EQ(key.SetValue("null data", Registry::kBinary, nullptr, 4), 87u);
    EXPECT_EQ(key.SetValue("no data", Registry::kBinary, nullptr, 0), 0u);
}

// Shows that an open key reads the store as it was when opened, until Refresh.
TEST_F(RegistryTest, AnOpenKeyReadsItsSnapshot) {
    Registry::Key writer;
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, writer), 0u);
    ASSERT_EQ(writer.SetDword("n", 1), 0u);
    Registry::Key reader;
    // Opened after n = 1 was written, so the reader's snapshot holds n = 1 and no m.
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, kV1, Registry::kRead, reader), 0u);
    ASSERT_EQ(writer.SetDword("n", 2), 0u);
    ASSERT_EQ(writer.SetDword("m", 3), 0u);

    uint32_t number = 0;
    EXPECT_EQ(reader.QueryDword("n", number), 0u);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(reader.QueryDword("m", number), 2u);
    EXPECT_EQ(writer.QueryDword("n", number), 0u);
    EXPECT_EQ(number, 2u) << "a key sees its own writes";
    ASSERT_EQ(reader.Refresh(), 0u);
    EXPECT_EQ(reader.QueryDword("m", number), 0u);
    EXPECT_EQ(number, 3u);

    // Removing SOFTWARE takes kV1 with it, so the reader's Refresh reports the deletion as 1018.
    ASSERT_EQ(Registry::DeleteTree(Root::LocalMachine, "SOFTWARE"), 0u);
    EXPECT_EQ(reader.Refresh(), 1018u);
}

// Checks that reads and failed writes create nothing, and that the first write creates the folder
// and store with fixed modes.
TEST_F(RegistryTest, MissingStoreReadsEmptyAndFirstWriteCreatesIt) {
    const std::string folder = m_Root / "var/lib/tarvikmailvane";
    Registry::Key key;
    EXPECT_EQ(Registry::OpenKey(Root::LocalMachine, kV1, Registry::kRead, key), 2u);
    // The root opens with an empty path even when no store file exists.
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, "", Registry::kRead, key), 0u) << "the root is always there";
    std::string name;
    EXPECT_EQ(key.EnumKey(0, name), 259u);
    EXPECT_EQ(Registry::DeleteKey(Root::LocalMachine, "SOFTWARE"), 2u);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "reading and failed writes make nothing";

    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
    // The folder is created 0755 and the store 0600; rfind with position 0 is a prefix test for
    // the REGEDIT4 header.
    EXPECT_EQ(Mode(folder), 0755u);
    EXPECT_EQ(Mode(Store()), 0600u);
    EXPECT_EQ(testsupport::ReadFile(Store()).rfind("REGEDIT4\n\n", 0), 0u);

    // A store that was left readable by group is written back private.
    ASSERT_EQ(::chmod(Store().c_str(), 0640), 0);
    ASSERT_EQ(key.SetDword("x", 1), 0u);
    EXPECT_EQ(Mode(Store()), 0600u);
    std::vector<std::string> left;
    // The folder must hold exactly the store, its published copy and the lock file, so no
    // temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"registry.published.reg", "registry.reg", "registry.reg.lock"}))
        << "no temporary file stays";
}

// Checks that only the settings-folder value under kV1 is copied into a world-readable file, that
// this copy tracks the store, and that a write fails when its copy cannot be written.
TEST_F(RegistryTest, WhereTheSettingsFolderIsIsPublishedForEveryUserAndNothingElse) {
    const std::string copy = platform::places::PublishedRegistry();
    {
        Registry::Key key;
        ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
        // Written to kV1 but absent from the expected copy: only "0099BP" is published.
        ASSERT_EQ(key.SetString("Secret", "hunter2"), 0u);
        ASSERT_EQ(key.SetString("0099BP", "/srv/settings/"), 0u);
        Registry::Key other;
        ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, "SOFTWARE\\Other", Registry::kAllAccess, other), 0u);
        ASSERT_EQ(other.SetDword("Stamp", 7), 0u);
    }
    // Readable by every user, written by this one alone, and holding that one value.
    EXPECT_EQ(Mode(copy), 0644u);
    EXPECT_EQ(Mode(Store()), 0600u);
    const std::string text = testsupport::ReadFile(copy);
    // The copy holds headers for kV1's ancestors and the one value; SOFTWARE\Other and Secret do
    // not appear.
    EXPECT_EQ(text,
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\QUORVEL]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QUORVEL\\ZER3IREDAZI]\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1]\n\"0099BP\"=\"/srv/settings/\"\n\n");

    // Read through a key of the copy, which takes no change.
    Registry::Key published;
    // OpenPublishedKey takes no access argument, and every change through the key it opens is
    // refused with 5.
    ASSERT_EQ(Registry::OpenPublishedKey(Root::LocalMachine, kV1, published), 0u);
    std::string folder;
    EXPECT_EQ(published.QueryString("0099BP", folder), 0u);
    EXPECT_EQ(folder, "/srv/settings/");
    EXPECT_EQ(published.QueryString("Secret", folder), 2u);
    EXPECT_EQ(published.SetString("0099BP", "/tmp/"), 5u);
    EXPECT_EQ(Registry::DeleteTree(published, ""), 5u);
    Registry::Key below;
    EXPECT_EQ(Registry::CreateKey(published, "New", Registry::kAllAccess, below), 5u);
    // SOFTWARE\Other has no published value, so it is absent from the copy and the open returns 2.
    EXPECT_EQ(Registry::OpenPublishedKey(Root::LocalMachine, "SOFTWARE\\Other", below), 2u);

    // A user who may not read the store reads the copy.
    const struct passwd* nobody = ::getpwnam("nobody");
    // Runs only as root with a "nobody" account. The child drops to that user: the 0600 store
    // refuses it with 5, while the copy must still read.
    if (::geteuid() == 0 && nobody) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Failures are ORed into the exit status because gtest results in a forked child do
            // not reach the parent.
            int failed = ::setuid(nobody->pw_uid) != 0;
            Registry::Key key;
            failed |= Registry::OpenKey(Root::LocalMachine, kV1, Registry::kRead, key) != 5u;
            std::string value;
            failed |= Registry::OpenPublishedKey(Root::LocalMachine, kV1, key) != 0u ||
                      key.QueryString("0099BP", value) != 0u || value != "/srv/settings/";
            ::_exit(failed);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The copy follows every change, and a change whose copy cannot be written is not made.
    {
        Registry::Key key;
        ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
        ASSERT_EQ(key.SetString("0099BP", "/srv/moved/"), 0u);
        ASSERT_EQ(published.Refresh(), 0u);
        EXPECT_EQ(published.QueryString("0099BP", folder), 0u);
        EXPECT_EQ(folder, "/srv/moved/");
        // A directory in the copy's place makes the copy unwritable, so the next change must fail
        // and leave the store as it was.
        ASSERT_EQ(::unlink(copy.c_str()), 0);
        ASSERT_EQ(::mkdir(copy.c_str(), 0755), 0);
        EXPECT_NE(key.SetString("0099BP", "/srv/third/"), 0u);
        ASSERT_EQ(::rmdir(copy.c_str()), 0);
        // Refresh rereads the store, so the check sees the file's contents and not this key's
        // snapshot.
        ASSERT_EQ(key.Refresh(), 0u);
        EXPECT_EQ(key.QueryString("0099BP", folder), 0u);
        EXPECT_EQ(folder, "/srv/moved/");
        // A store without its copy (written before there was one) says nothing to other users until it is
        // published.
        EXPECT_EQ(Registry::OpenPublishedKey(Root::LocalMachine, kV1, below), 3u);
        // Rebuilds the copy from the current store.
        EXPECT_EQ(platform::PublishRegistryStore(), 0u);
        ASSERT_EQ(Registry::OpenPublishedKey(Root::LocalMachine, kV1, below), 0u);
        EXPECT_EQ(below.QueryString("0099BP", folder), 0u);
        EXPECT_EQ(folder, "/srv/moved/");
        ASSERT_EQ(key.DeleteValue("0099BP"), 0u);
    }
    // Once its only published value is gone, kV1 and its ancestors drop out of the copy, leaving
    // just the header.
    EXPECT_EQ(Registry::OpenPublishedKey(Root::LocalMachine, kV1, below), 2u);
    EXPECT_EQ(testsupport::ReadFile(copy), "REGEDIT4\n\n");
}

// The lock file is the store's writers' alone: one that others could open, as a hand may leave it, is replaced by a
// private one, so whoever opened it meanwhile and holds it holds up no writer.
TEST_F(RegistryTest, ALockFileOthersCouldOpenIsReplacedAndHoldsNoWriterUp) {
    // Shows that a writer holding the lock path finds an outsider's shared flock on a 0644 lock
    // file, swaps in a private 0600 file, and completes its write.
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
    const std::string lock = Store() + ".lock";
    // Loosening the mode and holding a shared flock from another descriptor imitates an outside
    // process that opened the lock file meanwhile.
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    platform::FileDescriptor other(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(other.Get(), LOCK_SH), 0);
    ASSERT_EQ(key.SetDword("x", 1), 0u);
    EXPECT_EQ(Mode(lock), 0600u);
    uint32_t value = 0;
    EXPECT_EQ(key.QueryDword("x", value), 0u);
    EXPECT_EQ(value, 1u);
}

// Each case spoils the store's safety, expects every operation refused with 5 and a named reason,
// then mends it and checks the store is unchanged and usable.
TEST_F(RegistryTest, UnsafeStoreIsRefused) {
    const std::string folder = m_Root / "var/lib/tarvikmailvane";
    {
        Registry::Key key;
        ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
        ASSERT_EQ(key.SetString("0099BP", "/srv/settings"), 0u);
    }
    // Saved so each case can confirm that refused operations never rewrote the store.
    const std::string good = testsupport::ReadFile(Store());
    struct Case {
        const char* label;
        std::function<void()> spoil;
        std::function<void()> mend;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"group-writable store", [&] { ::chmod(Store().c_str(), 0620); }, [&] { ::chmod(Store().c_str(), 0600); },
         "writable by group or others"},
        {"world-writable store", [&] { ::chmod(Store().c_str(), 0602); }, [&] { ::chmod(Store().c_str(), 0600); },
         "writable by group or others"},
        {"group-writable folder", [&] { ::chmod(folder.c_str(), 0775); }, [&] { ::chmod(folder.c_str(), 0755); },
         "writable by group or others"},
        {"store that is a symbolic link",
         [&] {
             // The real store is moved to kept.reg and its path becomes a symlink to an identical
             // file; mend renames it back, which replaces the link itself.
             testsupport::WriteFile(m_Root / "elsewhere.reg", good);
             ::rename(Store().c_str(), (m_Root / "kept.reg").c_str());
             ::symlink((m_Root / "elsewhere.reg").c_str(), Store().c_str());
         },
         [&] { ::rename((m_Root / "kept.reg").c_str(), Store().c_str()); }, "symbolic link"},
    };
    // Changing a file's owner needs root, so this case runs only then.
    if (::geteuid() == 0) {
        cases.push_back({"store owned by another user", [&] { ASSERT_EQ(::chown(Store().c_str(), 4321, 0), 0); },
                         [&] { ASSERT_EQ(::chown(Store().c_str(), 0, 0), 0); }, "owned by user 4321"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.spoil();
        Registry::Key key;
        // Reading, creating and deleting are all refused with 5, and the debug output names why.
        EXPECT_EQ(Registry::OpenKey(Root::LocalMachine, kV1, Registry::kRead, key), 5u);
        EXPECT_EQ(Registry::CreateKey(Root::LocalMachine, "SOFTWARE\\New", Registry::kAllAccess, key), 5u);
        EXPECT_EQ(Registry::DeleteTree(Root::LocalMachine, "SOFTWARE"), 5u);
        EXPECT_NE(Debug().find(c.reason), std::string::npos) << Debug();
        c.mend();
        // After mending, the store must be byte-for-byte the saved text and open again.
        EXPECT_EQ(testsupport::ReadFile(Store()), good);
        EXPECT_EQ(Registry::OpenKey(Root::LocalMachine, kV1, Registry::kRead, key), 0u);
    }
}

// Each text breaks one parse rule, noted beside it; all three operations must give 13 and the file
// must stay untouched.
TEST_F(RegistryTest, MalformedStoreIsLeftIntact) {
    const char* cases[] = {
        "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=\"b\"\n",                     // no REGEDIT4 line
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=\"C:\\Mail\"\n",  // unescaped backslash
        "REGEDIT4\n\"a\"=dword:00000001\n",                                  // a value before any key
        "REGEDIT4\n[HKEY_NOWHERE\\X]\n",                                     // unknown root
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X\n",                                // unterminated header
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X\\\\Y]\n",                          // empty key name
        "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\X]\n",                              // key deletion
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=-\n",                      // value deletion
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:123456789\n",        // nine digits
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex:01,2g\n",              // not hex
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex:01,\\\n",              // continues past the end
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=hex(7:00\n",               // broken type
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a=\"b\"\n",                    // unterminated name
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=\"b\" trailing\n",         // junk after the text
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\nloose words\n",                  // neither key nor value
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        testsupport::WriteFile(Store(), text);
        // Sets mode 0600 so the mode checks pass and the refusal comes from parsing.
        ASSERT_EQ(::chmod(Store().c_str(), 0600), 0);
        Registry::Key key;
        EXPECT_EQ(Registry::OpenKey(Root::LocalMachine, "X", Registry::kRead, key), 13u);
        EXPECT_EQ(Registry::CreateKey(Root::LocalMachine, "Y", Registry::kAllAccess, key), 13u);
        EXPECT_EQ(Registry::DeleteTree(Root::LocalMachine, "X"), 13u);
        EXPECT_EQ(testsupport::ReadFile(Store()), text) << "a malformed store is never overwritten";
        // The diagnostic must say the store is malformed and give the line of the error.
        EXPECT_NE(Debug().find("malformed (line "), std::string::npos) << Debug();
    }
}

// Shows the parser tolerates hand-edited input while keeping the store's rules.
TEST_F(RegistryTest, ReadsAHandWrittenStore) {
    // Exercises a byte-order mark, CRLF endings, a comment, a lowercase root, blanks around "=",
    // "dword:A" (which is 10), a continued hex line with blanks around commas, uppercase HEX(2)
    // with bytes 25,00 (the text "%"), two names differing only in case where the last wins, and a
    // repeated header that merges into the same key.
    testsupport::WriteFile(Store(),
                           "\xEF\xBB\xBFREGEDIT4\r\n"
                           "; settings of the mail service\r\n"
                           "\r\n"
                           "[hkey_local_machine\\SYSTEM\\Metabase\\SMTPSVC\\1]\r\n"
                           "\"DropDirectory\" = \"/srv/drop\"\r\n"
                           "\"Count\"=dword:A\r\n"
                           "\"Blob\"=hex:01,02,\\\r\n"
                           "    03 , 04\r\n"
                           "\"Path\"=HEX(2):25,00\r\n"
                           "\"Same\"=\"first\"\r\n"
                           "\"same\"=\"last wins\"\r\n"
                           "[HKEY_LOCAL_MACHINE\\SYSTEM\\Metabase\\SMTPSVC\\1]\r\n"
                           "@=\"merged\"\r\n");
    ASSERT_EQ(::chmod(Store().c_str(), 0600), 0);
    Registry::Key key;
    ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, "SYSTEM\\Metabase\\SMTPSVC\\1", Registry::kRead, key), 0u);
    std::string text;
    uint32_t number = 0;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(key.QueryString("DropDirectory", text), 0u);
    EXPECT_EQ(text, "/srv/drop");
    EXPECT_EQ(key.QueryDword("Count", number), 0u);
    EXPECT_EQ(number, 10u);
    EXPECT_EQ(key.QueryBinary("Blob", bytes), 0u);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(key.QueryString("Path", text), 0u);
    EXPECT_EQ(text, "%");
    EXPECT_EQ(key.QueryString("SAME", text), 0u);
    EXPECT_EQ(text, "last wins");
    EXPECT_EQ(key.QueryString("", text), 0u);
    EXPECT_EQ(text, "merged");

    // Blank and comment-only stores are empty.
    testsupport::WriteFile(Store(), "\n; nothing yet\n");
    EXPECT_EQ(Registry::OpenKey(Root::LocalMachine, "SYSTEM", Registry::kRead, key), 2u);
}

// Each writer adds its own values; every value of every writer must be there at the end.
void WriteMany(int writer, int count) {
    // Writers 0 and 2 share W0 and writers 1 and 3 share W1, so two writers contend for each key;
    // each value name is unique to its writer and step.
    for (int i = 0; i < count; ++i) {
        Registry::Key key;
        // The key is opened afresh on each step, so every write reads and rewrites the store
        // again.
        std::string path = "SOFTWARE\\Race\\W" + std::to_string(writer % 2);
        ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, path, Registry::kAllAccess, key), 0u);
        ASSERT_EQ(key.SetDword("v" + std::to_string(writer) + "_" + std::to_string(i), static_cast<uint32_t>(i)), 0u);
    }
}

void ExpectAllWritten(int writers, int count) {
    for (int writer = 0; writer < writers; ++writer) {
        Registry::Key key;
        std::string path = "SOFTWARE\\Race\\W" + std::to_string(writer % 2);
        ASSERT_EQ(Registry::OpenKey(Root::LocalMachine, path, Registry::kRead, key), 0u);
        for (int i = 0; i < count; ++i) {
            // 0xFFFF is a sentinel that differs from every written value (at most 39), so an
            // untouched output fails the check.
            uint32_t number = 0xFFFF;
            EXPECT_EQ(key.QueryDword("v" + std::to_string(writer) + "_" + std::to_string(i), number), 0u)
                << writer << " " << i;
            EXPECT_EQ(number, static_cast<uint32_t>(i));
        }
    }
}

// Four forked processes write 40 values each; a child exits 1 if any of its assertions failed,
// since its results stay in its own process.
TEST_F(RegistryTest, ProcessesWritingAtOnceLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kCount = 40;
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            WriteMany(writer, kCount);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ExpectAllWritten(kWriters, kCount);
}

// Same as above with four threads in one process writing 25 values each, then four threads sharing
// one Key object.
TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kCount = 25;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer)
        threads.emplace_back(WriteMany, writer, kCount);
    for (std::thread& thread : threads)
        thread.join();
    ExpectAllWritten(kWriters, kCount);

    // One key shared by the threads works as well.
    Registry::Key shared;
    ASSERT_EQ(Registry::CreateKey(Root::LocalMachine, "SOFTWARE\\Shared", Registry::kAllAccess, shared), 0u);
    threads.clear();
    for (int writer = 0; writer < kWriters; ++writer) {
        threads.emplace_back([&shared, writer] {
            for (int i = 0; i < kCount; ++i) {
                // Each thread reads back its own write through the shared key, which must see its
                // own writes.
                EXPECT_EQ(shared.SetDword("t" + std::to_string(writer) + "_" + std::to_string(i), 1), 0u);
                uint32_t number = 0;
                EXPECT_EQ(shared.QueryDword("t" + std::to_string(writer) + "_" + std::to_string(i), number), 0u);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Refresh so the count covers every thread's write: 4 × 25 = 100 values, so index 99 is the
    // last and 100 gives 259.
    ASSERT_EQ(shared.Refresh(), 0u);
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(shared.EnumValue(kWriters * kCount - 1, name, type, data), 0u);
    EXPECT_EQ(shared.EnumValue(kWriters * kCount, name, type, data), 259u);
}

}  // namespace
