#include "errorreporting/SafeText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

using errorreporting::FormatText;
using errorreporting::MaskEnvironmentEntry;

// The formatter against the C library's own, for every form the reports use.
TEST(SafeTextTest, FormatsLikePrintf) {
    char ours[128];
    char theirs[128];
#define EXPECT_SAME(...)                                       \
    do {                                                       \
        size_t a = FormatText(ours, sizeof ours, __VA_ARGS__); \
        int b = snprintf(theirs, sizeof theirs, __VA_ARGS__);  \
        EXPECT_STREQ(ours, theirs);                            \
        EXPECT_EQ(a, static_cast<size_t>(b));                  \
    } while (0)
    EXPECT_SAME("Exception Code: 0x%08X", 0xC0000005u);
    EXPECT_SAME("0x%.16lX [%s]:0x%08X %s", static_cast<unsigned long>(0x7F00DEADBEEF), ".text", 0x2C5u, "/x");
    EXPECT_SAME("%02d:%02d:%02d.%03d %d/%d/%d", 5, 7, 9, 42, 4, 3, 2010);
    EXPECT_SAME("%d %i %ld %lld", INT_MIN, -1, LONG_MIN, LLONG_MAX);
    EXPECT_SAME("%u %lu %llu %zu", UINT_MAX, ULONG_MAX, 0ULL, static_cast<size_t>(12345));
    EXPECT_SAME("[%5d|%-5d|%05d|%+d|% d|%.3d|%.0d]", 42, 42, -42, 7, 7, 5, 0);
    EXPECT_SAME("[%x|%#x|%#X|%o|%#o]", 255u, 255u, 255u, 8u, 8u);
    // The narrow lengths cut wider arguments, as the C library does.
    const char* narrow = "[%hhx|%hx|%hhd]";
    EXPECT_SAME(narrow, 0x1FFu, 0x1FFFFu, 200);
    EXPECT_SAME("[%s|%8s|%-8s|%.2s|%c|%%]", "abc", "abc", "abc", "abc", 'z');
    EXPECT_SAME("%p", reinterpret_cast<void*>(0x1234));
    EXPECT_SAME("%*d|%-*d|%.*s", 6, 1, 4, 2, 2, "hello");
#undef EXPECT_SAME
}

TEST(SafeTextTest, CutsAtTheBufferAndTellsTheWholeLength) {
    char small[8];
    EXPECT_EQ(FormatText(small, sizeof small, "%s-%d", "abcdef", 12345), 12u);
    EXPECT_STREQ(small, "abcdef-");
    EXPECT_EQ(FormatText(small, 1, "abc"), 3u);
    EXPECT_STREQ(small, "");
    // Floating point is not supported: the conversion stays as written and takes no argument.
    const char* withFloat = "%f|%d";
    EXPECT_EQ(std::string(small, FormatText(small, sizeof small, withFloat, 7)), "%f|7");
    char nulled[16];
    // Volatile, so that an optimising compiler cannot see the null it would warn about: it is the point here.
    const char* volatile missing = nullptr;
    const char* plainS = "%s";
    FormatText(nulled, sizeof nulled, plainS, missing);
    EXPECT_STREQ(nulled, "(null)");
}

std::string Masked(const char* entry, size_t size = 256) {
    char out[256];
    MaskEnvironmentEntry(entry, out, size);
    return out;
}

TEST(SafeTextTest, MasksSecretsInEnvironmentEntries) {
    struct Case {
        const char* entry;
        const char* shown;
    } cases[] = {
        {"PATH=/usr/bin:/bin", "PATH=/usr/bin:/bin"},
        {"DB_PASSWORD=hunter2", "DB_PASSWORD=********"},
        {"client_secret=abc", "client_secret=********"},
        {"GITHUB_TOKEN=ghp_x", "GITHUB_TOKEN=********"},
        {"SSH_AUTH_KEY=k", "SSH_AUTH_KEY=********"},
        {"AWS_Credentials=c", "AWS_Credentials=********"},
        {"Passphrase=", "Passphrase=********"},
        {"https_proxy=http://user:pw@proxy.example:3128/", "https_proxy=http://********@proxy.example:3128/"},
        {"HTTP_PROXY=socks5h://u@p:1080", "HTTP_PROXY=socks5h://********@p:1080"},
        {"http_proxy=user:pw@proxy:8080", "http_proxy=********@proxy:8080"},
        {"http_proxy=http://proxy:8080", "http_proxy=http://proxy:8080"},
        {"no_proxy=localhost,127.0.0.1", "no_proxy=localhost,127.0.0.1"},
        {"MIRRORS=http://a:b@one/x http://two/y ftp://c@three",
         "MIRRORS=http://********@one/x http://two/y ftp://********@three"},
        {"MAIL=me@example.com", "MAIL=me@example.com"},
        {"NOVALUE", "NOVALUE"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Masked(c.entry), c.shown) << c.entry;
    // A copy that does not fit is cut, never left unended.
    EXPECT_EQ(Masked("PLAIN=0123456789", 10), "PLAIN=012");
}

TEST(SafeTextTest, ParsesNumbersAndNames) {
    const char* text = "7f00a-rest";
    uint64_t value = 0;
    EXPECT_TRUE(errorreporting::ParseUnsigned(&text, text + 10, value, 16));
    EXPECT_EQ(value, 0x7f00au);
    EXPECT_STREQ(text, "-rest");
    EXPECT_FALSE(errorreporting::ParseUnsigned(&text, text + 5, value));
    EXPECT_STREQ(errorreporting::BaseName("/usr/lib/libc.so.6"), "libc.so.6");
    EXPECT_STREQ(errorreporting::BaseName("plain"), "plain");
    EXPECT_TRUE(errorreporting::ContainsNoCase("db_Password", 11, "PASS"));
    EXPECT_FALSE(errorreporting::ContainsNoCase("db_Pas", 6, "PASS"));
}

}  // namespace
