/*
 * Tests the CUtility helpers one behaviour at a time: file-system checks, address parsing,
 * identifiers, text helpers, wiping and link opening. The tests that create files build them under
 * a testsupport::TempRoot. The tests that expect log output hand a LogCapture's writer to the
 * CUtility constructor, then search the captured text. Static helpers are called on the class,
 * while the ones that log or keep flags run on an instance.
 */
#include "LogCapture.h"
#include "foundation/Utility.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "foundation/Logging.h"
#include "platform/DebugOutput.h"
#include "platform/LinkOpener.h"

namespace {

// Returns the working directory, or an empty string when getcwd fails, for example when the path
// needs more than the 4096-byte buffer.
std::string Cwd() {
    char buffer[4096] = {};
    return ::getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

}  // namespace

// The working directory is read before and after, so a DirectoryExists that changed directory to
// test a path would fail the last check. A trailing '/' is accepted, and a regular file does not
// count as a directory.
TEST(Utility, DirectoryExistsAsksTheFileSystemAndLeavesTheWorkingDirectory) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "dir/file", "x");
    std::string before = Cwd();
    EXPECT_TRUE(CUtility::DirectoryExists(root / "dir"));
    EXPECT_TRUE(CUtility::DirectoryExists(root / "dir/"));
    EXPECT_FALSE(CUtility::DirectoryExists(root / "dir/file"));
    EXPECT_FALSE(CUtility::DirectoryExists(root / "missing"));
    EXPECT_FALSE(CUtility::DirectoryExists(""));
    EXPECT_EQ(Cwd(), before);
}

// A folder passes FileExists, an empty path does not, and a pattern passes when some file in the
// folder matches it.
TEST(Utility, FileExistsWithWildcardsAndSize) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "drop/a1.eml", "12345");
    testsupport::WriteFile(root / "drop/[x].txt", "");
    EXPECT_TRUE(CUtility::FileExists(root / "drop/a1.eml"));
    EXPECT_TRUE(CUtility::FileExists(root / "drop"));  // folders count
    EXPECT_TRUE(CUtility::FileExists(root / "drop/*.eml"));
    EXPECT_TRUE(CUtility::FileExists(root / "drop/a?.eml"));
    EXPECT_FALSE(CUtility::FileExists(root / "drop/*.txt.bak"));
    EXPECT_FALSE(CUtility::FileExists(root / "drop/b1.eml"));
    EXPECT_FALSE(CUtility::FileExists(""));
    // '[' is an ordinary character in a name, also beside a wildcard.
    EXPECT_TRUE(CUtility::FileExists(root / "drop/[x].*"));
    // Only '*' and '?' act as wildcards: "[a]?.eml" would match a1.eml if '[' opened a character
    // class, so its failing shows the brackets are taken literally.
    EXPECT_FALSE(CUtility::FileExists(root / "drop/[a]?.eml"));

    // a1.eml holds 5 bytes. With the third argument true, only a request for 5 passes; with false,
    // a request for 4 also passes, so the size then need not match exactly. A missing file fails
    // even with size 0.
    EXPECT_TRUE(CUtility::FileExistsWithSize(root / "drop/a1.eml", 5, true));
    EXPECT_FALSE(CUtility::FileExistsWithSize(root / "drop/a1.eml", 4, true));
    EXPECT_TRUE(CUtility::FileExistsWithSize(root / "drop/a1.eml", 4, false));
    EXPECT_FALSE(CUtility::FileExistsWithSize(root / "drop/none", 0, false));
}

// The expected text is the build's version macro with commas turned into dots, read from the
// running test binary through /proc/self/exe. A file without version data and a missing file both
// give an empty string.
TEST(Utility, FileVersionText) {
    testsupport::TempRoot root;
    std::string expected = TARVIK_FILE_VERSION_TEXT;
    std::replace(expected.begin(), expected.end(), ',', '.');
    EXPECT_EQ(CUtility::GetFileVersionText("/proc/self/exe"), expected);
    testsupport::WriteFile(root / "plain", "no version here");
    EXPECT_EQ(CUtility::GetFileVersionText(root / "plain"), "");
    EXPECT_EQ(CUtility::GetFileVersionText(root / "missing"), "");
}

// Each pair is an input and its expected address; an input the function cannot split, as the '<'
// without '>' cases show, comes back unchanged.
TEST(Utility, ExtractEmailAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"Doe, John\" <john@example.com>", "john@example.com"},
        {"john@example.com (John Doe) more", "john@example.com"},
        {"john@example.com;", "john@example.com"},
        {"\"john@example.com\"", "john@example.com"},
        {"  <john@example.com>  ", "john@example.com"},
        {"a@example.com,b@example.com", "a@example.com"},
        // '<' without '>', or '>' first: the whole text.
        {"John <john@example.com", "John <john@example.com"},
        {"x> <john@example.com", "x> <john@example.com"},
        // Apostrophes inside an address belong to it; only a pair around the whole address goes.
        {"o'brien@example.com", "o'brien@example.com"},
        {"Pat O'Brien <o'brien@example.com>", "o'brien@example.com"},
        {"'john@example.com'", "john@example.com"},
        {"<'o'brien@example.com'>", "o'brien@example.com"},
        {"'john@example.com';", "john@example.com"},
        {"'john@example.com", "'john@example.com"},
        {"john@example.com'", "john@example.com'"},
        {"'", "'"},
    };
    // Streaming the input after the check names the failing case in the test output.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CUtility::ExtractEmailAddress(text), expected) << text;
}

// Unlike ExtractEmailAddress, the address is returned as found, and the display name goes into the
// out parameter.
TEST(Utility, ExtractEmailAddressAndName) {
    struct Case {
        const char* text;
        const char* address;
        const char* name;
    };
    const Case cases[] = {
        {"  \"Doe, John\" <john@example.com>  ", "john@example.com", "Doe, John"},
        {"Pat O'Brien <'o'brien@example.com'>", "o'brien@example.com", "Pat O'Brien"},
        {"john@example.com", "john@example.com", ""},
        {"john@example.com;", "john@example.com;", ""},  // semicolons stay here
        {"John <john@example.com", "", "John"},          // no '>': no address, never the whole text
    };
    for (const auto& c : cases) {
        // Preset to a non-empty value, so the cases with no display name prove the function clears
        // it rather than leaving it alone.
        std::string name = "stale";
        EXPECT_EQ(CUtility::ExtractEmailAddressAndName(c.text, name), c.address) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
    }
}

// Four threads take 200 identifiers each; since the set drops duplicates, a size of 800 means
// every identifier was distinct. Each must be 32 uppercase hexadecimal digits.
TEST(Utility, UniqueIdTextFormAndDistinctness) {
    std::mutex lock;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::string id = CUtility::GetUniqueIdText();
                // The lock guards only the shared set; the identifiers are made outside it, so the
                // calls run concurrently.
                std::lock_guard<std::mutex> hold(lock);
                seen.insert(id);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(seen.size(), 800u);
    for (const auto& id : seen) {
        ASSERT_EQ(id.size(), 32u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    }
}

TEST(Utility, UniqueIdTextBeginsWithTheClock) {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // Rebuilds the day value that the identifier's first eight hex digits are expected to start
    // from: (day + year * 400 + month * 31) * 86400. For any present-day year the product exceeds
    // 32 bits and wraps, but the identifier's 32-bit field wraps alike, so the unsigned difference
    // below is the seconds elapsed in the day.
    uint32_t dayPart = (static_cast<uint32_t>(local.tm_mday) + static_cast<uint32_t>(local.tm_year + 1900) * 400u +
                        static_cast<uint32_t>(local.tm_mon + 1) * 31u) *
                       86400u;
    uint32_t clock = std::stoul(CUtility::GetUniqueIdText().substr(0, 8), nullptr, 16);
    // The same day (unless midnight passed between the two readings).
    EXPECT_LT(clock - dayPart, 86400u);
}

// Only letters, digits, '-' and '_' survive; every other character, an embedded NUL included,
// becomes one '_', and a multi-byte character counts as one.
TEST(Utility, SanitizeName) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.b c", "a_b_c"},
        {"Info-Desk_2", "Info-Desk_2"},
        {"m\xC3\xBCller@x", "m_ller_x"},  // one '_' for a character of two bytes
        {std::string("a\0b", 3), "a_b"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CUtility::SanitizeName(text), expected) << text;
}

// The port is set but left out of the text. A length of 4, shorter than a sockaddr_in6, gives an
// empty string, as does a null address.
TEST(Utility, SocketAddressToText) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(110);
    ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr), 1);
    EXPECT_EQ(CUtility::SocketAddressToText(reinterpret_cast<sockaddr*>(&v4), sizeof(v4)), "192.0.2.7");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(110);
    ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr), 1);
    EXPECT_EQ(CUtility::SocketAddressToText(reinterpret_cast<sockaddr*>(&v6), sizeof(v6)), "2001:db8::1");

    EXPECT_EQ(CUtility::SocketAddressToText(nullptr, 0), "");
    EXPECT_EQ(CUtility::SocketAddressToText(reinterpret_cast<sockaddr*>(&v6), 4), "");
}

// The nine-digit input gives the well-known CRC-32 check value, and empty input gives 0.
TEST(Utility, Crc32) {
    EXPECT_EQ(CUtility::Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(CUtility::Crc32("", 0), 0u);
}

// The array lookup matches whole entries ignoring case, so "Tom" does not match "To", while
// ContainsNoCase also matches a part of the text.
TEST(Utility, TextHelpers) {
    EXPECT_TRUE(CUtility::StringArrayContainsNoCase("To", {"cc", "TO"}));
    EXPECT_FALSE(CUtility::StringArrayContainsNoCase("To", {"Tom", ""}));
    EXPECT_TRUE(CUtility::ContainsNoCase("X-Tarvik-RCPT", "rcpt"));
    EXPECT_FALSE(CUtility::ContainsNoCase("X-Tarvik", "rcpt"));

    const char* text = "ab\xC3\xA9;c";
    EXPECT_EQ(CUtility::FindFirstOf(text, ";"), text + 5);
    EXPECT_EQ(CUtility::FindFirstOf(text, "\xC3\xA9"), text + 4);  // a whole character of the set
    EXPECT_EQ(CUtility::FindFirstOf(text, "\xC3\xA8"), nullptr);   // sharing a lead byte is no match
    EXPECT_EQ(CUtility::FindFirstOf(text, "xyz"), nullptr);

    // FormatLogField trims both ends, replaces inner whitespace with '_', and turns a text of only
    // whitespace into "-".
    EXPECT_EQ(FormatLogField("  two words \r\n"), "two_words");
    EXPECT_EQ(FormatLogField(" \t\r\n"), "-");
}

// WipeString must zero the characters before emptying the string; the pointer kept beforehand lets
// the test read the bytes it left behind.
TEST(Utility, WipeLeavesZeroBytes) {
    std::string secret = "password";
    const char* data = secret.data();
    size_t size = secret.size();
    WipeString(secret);
    EXPECT_TRUE(secret.empty());
    for (size_t i = 0; i < size; ++i)
        EXPECT_EQ(data[i], '\0');  // the same small buffer, still owned

    char buffer[] = "secret";
    WipeBuffer(buffer);
    // Seven bytes are compared because the array holds six letters and its terminator, and
    // WipeBuffer clears the whole array; the null call must return without touching memory.
    EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0\0\0", 7), 0);
    WipeBuffer(nullptr);
}

// The UUID is 36 lowercase hexadecimal characters and hyphens, and two calls must differ.
TEST(Utility, IdentityTexts) {
    std::string uuid = CUtility::GetUuidText();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
    EXPECT_NE(uuid, CUtility::GetUuidText());

    std::string date = CUtility::GetCurrentDateText();
    EXPECT_EQ(date.size(), 19u) << date;  // dd/mm/yyyy hh:mm:ss
    EXPECT_EQ(date[2], '/');
    EXPECT_EQ(date[5], '/');

    EXPECT_FALSE(CUtility::GetComputerNameText().empty());
    CUtility utility;
    std::string version;
    EXPECT_EQ(utility.GetOSVersionName(version), 901);
    EXPECT_FALSE(version.empty());
}

// "postmaster" has no '@', so no domain can be taken from it: the result is empty, and the reason
// goes to the log writer given to the constructor.
TEST(Utility, MxHostOfATextWithoutDomain) {
    testsupport::LogCapture log;
    CUtility utility(log.Log());
    EXPECT_EQ(utility.GetMXHostForAddress("postmaster"), "");
    const std::string captured = log.Text();
    EXPECT_NE(captured.find("Unable to determine the domain for the email address \"postmaster\""), std::string::npos)
        << captured;
}

// The opener is replaced by a shell script that appends its first argument to the args file, so
// that file lists exactly the calls that reached the opener.
TEST(Utility, OpenURLRunsTheDesktopOpener) {
    testsupport::TempRoot root;
    std::string script = root / "opener";
    testsupport::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root / "args") + "'\n");
    ::chmod(script.c_str(), 0755);
    platform::SetLinkOpener(script);
    CUtility utility;
    EXPECT_TRUE(utility.OpenURL("www.example.org", CUtility::VerbOpen, true));  // a bare host is a web address
    EXPECT_EQ(utility.m_Flags & 1, 1);
    EXPECT_TRUE(utility.OpenURL("/srv/report.txt", CUtility::VerbEdit, false));
    // Print and an empty target both return false and leave no line in the args file, which holds
    // only the two accepted targets.
    EXPECT_FALSE(utility.OpenURL("http://example.org/", CUtility::VerbPrint, false));  // nothing here prints
    EXPECT_FALSE(utility.OpenURL("", CUtility::VerbOpen, false));
    EXPECT_EQ(testsupport::ReadFile(root / "args"), "http://www.example.org\n/srv/report.txt\n");
    // Restores the default opener so later tests do not run this script.
    platform::SetLinkOpener("");
}

// The expected folder is built from root, so the answer depends on the folder the TempRoot
// provides.
TEST(Utility, DropDirectoryComesFromTheMetabase) {
    testsupport::TempRoot root;
    EXPECT_EQ(CUtility::GetIISDropDirectory(), root / "var/spool/tarvikmailvane/drop/");
}
