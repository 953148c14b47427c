#include "errorreporting/SafeText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "errorreporting/SecretRuns.h"
#include "foundation/LogText.h"

namespace {

using errorreporting::FormatText;
using errorreporting::IsSecretName;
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
        {"MYSQL_PWD=hunter2", "MYSQL_PWD=********"},
        {"GITHUB_PAT=ghp_x", "GITHUB_PAT=********"},
        // The shell's working folder, not a password.
        {"PWD=/home/me", "PWD=/home/me"},
        {"OLDPWD=/tmp", "OLDPWD=/tmp"},
        // The variables tools read a password or a token from.
        {"SSHPASS=hunter2", "SSHPASS=********"},
        {"REDISCLI_AUTH=hunter2", "REDISCLI_AUTH=********"},
        {"NPM_CONFIG__AUTH=dXNlcjpwdw==", "NPM_CONFIG__AUTH=********"},
        {"DB_PW=hunter2", "DB_PW=********"},
        {"JWT=eyJhbGciOi", "JWT=********"},
        // A user:password pair; a user alone is no secret.
        {"FTP_USER=alice:hunter2", "FTP_USER=alice:********"},
        {"USER=alice", "USER=alice"},
        {"SSH_AUTH_SOCK=/run/agent.sock", "SSH_AUTH_SOCK=/run/agent.sock"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Masked(c.entry), c.shown) << c.entry;
    // A copy that does not fit is cut, never left unended.
    EXPECT_EQ(Masked("PLAIN=0123456789", 10), "PLAIN=012");
}

// Copies of masked values around a long secret part, which is masked whole and whose inside the search passes
// over: a copy right before it, right after it (as it stands and in base64), and one far from it, are masked
// as they are in an entry with no secret part.
TEST(SafeTextTest, CopiesBesideALongSecretPartAreMaskedToo) {
    const std::string token = "Copy-Token-7fQ2xLp9";
    uint64_t slots[256];
    errorreporting::SecretRuns runs(slots, 256);
    runs.Add(reinterpret_cast<const uint8_t*>(token.data()), token.size());
    const std::string password(300, 'p');
    const std::string encoded = "Q29weS1Ub2tlbi03ZlEyeExwOQ";  // the token's base64
    struct Case {
        std::string entry;
        std::string shown;
    } cases[] = {
        {"http_proxy=http://" + token + ":" + password + "@proxy:8080/", "http_proxy=http://********@proxy:8080/"},
        {"http_proxy=http://u:" + password + "@" + token + "/", "http_proxy=http://********@********/"},
        {"http_proxy=http://u:" + password + "@h/" + encoded, "http_proxy=http://********@h/********"},
        {"http_proxy=http://u:" + password + "@h/" + std::string(200, 'x') + token,
         "http_proxy=http://********@h/" + std::string(200, 'x') + "********"},
        {"NOTE_TOKEN=" + password + token, "NOTE_TOKEN=********"},
        {"NOTE=" + std::string(100, 'y') + token, "NOTE=" + std::string(100, 'y') + "********"},
    };
    for (const Case& c : cases) {
        std::vector<char> out(c.entry.size() + 16);
        MaskEnvironmentEntry(c.entry.c_str(), out.data(), out.size(), &runs);
        EXPECT_EQ(std::string(out.data()), c.shown) << c.entry;
    }
}

// A name is read as words, split at every character that is neither letter nor digit, between letters and digits
// and where a lower-case letter meets an upper-case one: the secrets' words are found, and ordinary names that
// merely hold their letters are not.
TEST(SafeTextTest, SecretNamesAreFoundByTheirWords) {
    for (const char* name : {"MYSQL_PWD",
                             "m_PWD",
                             "pwd",
                             "PASSWD",
                             "db_passwd",
                             "GITHUB_PAT",
                             "API_TOKEN",
                             "accessToken",
                             "APIToken",
                             "apiKey",
                             "APIKEY",
                             "SSH_AUTH_KEY",
                             "private-key",
                             "DB_PASS",
                             "userPass",
                             "m_szPassword",
                             "dbpassword",
                             "password2",
                             "Passphrase",
                             "client_secret",
                             "api.secrets",
                             "AWS_Credentials",
                             "TOKENS",
                             "SSHPASS",
                             "sshpass",
                             "REDISCLI_AUTH",
                             "NPM_CONFIG__AUTH",
                             "DB_PW",
                             "ADMIN_PW",
                             "pw",
                             "AUTH",
                             "m_Auth",
                             "BEARER",
                             "JWT",
                             "GITLAB_JWT"})
        EXPECT_TRUE(IsSecretName(name, strlen(name))) << name;
    // AUTH, PW, BEARER and JWT name the secret itself only at a name's end: before another word they name its kind,
    // a socket or a file.
    for (const char* name : {"PATH",
                             "OLDPWD",
                             "PATTERN",
                             "KEYBOARD",
                             "XKB_KEYMAP",
                             "MONKEY",
                             "BYPASS_CACHE",
                             "bypassCache",
                             "COMPASS",
                             "PASSENGER_ROOT",
                             "TOKENIZERS_PARALLELISM",
                             "SECRETARY",
                             "SSH_AUTH_SOCK",
                             "DISPLAY",
                             "count",
                             "",
                             "AUTH_TYPE",
                             "AUTHOR",
                             "PWM_CHIP",
                             "PW_FILE",
                             "authHeaderName",
                             "JWT_ALGORITHM",
                             "USER"})
        EXPECT_FALSE(IsSecretName(name, strlen(name))) << name;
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

// Names from outside read as the service's logs write them: every control character and the backslash as \xHH.
TEST(SafeTextTest, EscapesNamesAsTheServiceLogsThem) {
    const std::string texts[] = {"plain name",  "x\nModules:", "tab\there",   std::string("nul\0in", 6),
                                 "back\\slash", "del\x7F",     "caf\xC3\xA9", "\r\n\x1B[31m"};
    for (const std::string& text : texts) {
        char out[256];
        size_t length = errorreporting::EscapeText(text.data(), text.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, strlen(out)), LogText(text)) << text;
        EXPECT_EQ(length, LogText(text).size());
    }
    // Cut to fit, never inside an escape.
    char small[5];
    EXPECT_EQ(errorreporting::EscapeText("ab\ncd", 5, small, sizeof small), 8u);
    EXPECT_STREQ(small, "ab");
}

// The command line as the report shows it: the arguments separated by blanks, what they hold of secrets masked.
TEST(SafeTextTest, MasksSecretsOnACommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        const char* shown;
    } cases[] = {
        {{"prog", "--password=hunter2", "-v"}, "prog --password=******** -v"},
        {{"prog", "--db-passwd", "hunter2", "next"}, "prog --db-passwd ******** next"},
        {{"prog", "-api_token=t", "--PAT", "p"}, "prog -api_token=******** --PAT ********"},
        // The argument after a secret option is its value, whatever it starts with; nothing follows the last.
        {{"prog", "--password", "--verbose", "--token"}, "prog --password ******** --token"},
        {{"prog", "--password", "-x", "-v"}, "prog --password ******** -v"},
        {{"prog", "--pw=x", "--auth=y", "--pw", "z"}, "prog --pw=******** --auth=******** --pw ********"},
        // A user:password pair keeps its user.
        {{"curl", "--user=alice:x", "--proxy-user", "bob:y", "--user", "carol"},
         "curl --user=alice:******** --proxy-user bob:******** --user carol"},
        // The service's own password switch.
        {{"TarvikMailvane", "-install", "-U:mail", "-P:hunter2", "/p:again"},
         "TarvikMailvane -install -U:mail -P:******** /p:********"},
        // Short options are ports and paths as often as passwords.
        {{"prog", "-p", "8080", "-pfoo"}, "prog -p 8080 -pfoo"},
        {{"env", "API_TOKEN=t", "PATH=/bin", "prog"}, "env API_TOKEN=******** PATH=/bin prog"},
        {{"curl", "http://user:pw@host/x", "--proxy=user:pw@proxy:8080"},
         "curl http://********@host/x --proxy=********@proxy:8080"},
        {{"prog", "--keyboard=de", "--passenger", "x"}, "prog --keyboard=de --passenger x"},
        {{"prog", "--name=a\nb"}, "prog --name=a\\x0Ab"},
    };
    for (const Case& c : cases) {
        std::string block;
        for (const std::string& argument : c.arguments)
            block += argument + '\0';
        char out[512];
        errorreporting::MaskedCommandLine(block.data(), block.size(), out, sizeof out);
        EXPECT_STREQ(out, c.shown);
    }
}

}  // namespace
