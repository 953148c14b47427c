/*
 * Checks the validators against tables of accepted and refused texts, and checks that their
 * patterns compile with platform::Regex. Email lists are also tested at their length bounds, where
 * a too-long text is refused before any matching. The CUtility wrappers are checked to log,
 * through a LogCapture, only the patterns that fail to compile.
 */
#include "LogCapture.h"
#include "foundation/Validators.h"

#include <gtest/gtest.h>

#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "platform/DebugOutput.h"
#include "platform/Regex.h"

using namespace validators;

// A pattern that fails to compile prints the regex error beside it.
TEST(Validators, PatternsCompile) {
    for (const std::string& pattern : {std::string(kEmailListPattern), std::string(kDomainNamePattern),
                                       std::string(kFileNamePattern), kXmlAttributeValuePattern}) {
        platform::Regex regex(pattern);
        EXPECT_TRUE(regex.IsValid()) << pattern << ": " << regex.GetError();
    }
}

// Addresses are joined by ';' with no blanks and no trailing separator; a display name with angle
// brackets, a newline or a non-ASCII byte fails.
TEST(Validators, EmailLists) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"anna@example.com", true},
        {"anna@example.com;bert@mail.example.org", true},
        {"anna@example.com; bert@example.org", false},
        {"anna@example.com;", false},
        {"anna@example.c", false},  // one-letter top-level part
        {"anna@example.museum", true},
        // Any top-level label of letters, digits and hyphens, internationalised ones included.
        {"info@company.technology", true},
        {"bob@example.network", true},
        {"ivan@xn--e1afmkfd.xn--p1ai", true},
        {"anna@example.co2", true},
        {"anna@example.-com", false},
        {"anna@example.com-", false},
        {"anna@example.c_m", false},
        // Every character RFC 5322 allows in a local part.
        {"o'neil@example.com", true},
        {"a!#$%&'*+/=?^_`{|}~-z@example.com", true},
        {"a\"b@example.com", false},
        {"a(b)@example.com", false},
        {"a,b@example.com", false},
        {"", false},
        {"anna", false},
        {"@example.com", false},
        {"anna.b_c-d+e@sub-1.example.com", true},
        {"anna..b@example.com", true},  // runs of separators are allowed
        {".anna@example.com", false},
        {"anna.@example.com", false},
        {"an na@example.com", false},
        {"anna@exa_mple.com", true},  // \w holds '_'
        {"j\xC3\xBCrgen@example.com", false},
        {"anna@example.com\n", false},
        {"Anna <anna@example.com>", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidEmailList(c.text), c.valid) << c.text;
}

TEST(Validators, LongEmailTextsAreRefusedWithoutMatching) {
    // "@example.com" is 12 characters, so the 'a' run makes the address exactly
    // kMaxEmailAddressLength long; one byte more is refused.
    std::string longest = std::string(kMaxEmailAddressLength - 12, 'a') + "@example.com";
    ASSERT_EQ(longest.size(), kMaxEmailAddressLength);
    EXPECT_TRUE(IsValidEmailList(longest));
    EXPECT_FALSE(IsValidEmailList(std::string("a").append(longest)));

    // A list just within the bound still matches; one byte more does not.
    std::string list = longest;
    // Appends whole maximal addresses while another ';' plus one more address still fits in
    // kMaxEmailListLength.
    while (list.size() + 1 + longest.size() <= kMaxEmailListLength)
        list.append(";").append(longest);
    // 13 covers the ';' and the 12 characters of "@example.com", so the 'b' run makes the list
    // exactly kMaxEmailListLength long.
    size_t fill = kMaxEmailListLength - list.size() - 13;
    list.append(";").append(fill, 'b').append("@example.com");
    ASSERT_EQ(list.size(), kMaxEmailListLength);
    EXPECT_TRUE(IsValidEmailList(list));
    EXPECT_FALSE(IsValidEmailList(list + "m"));

    // A hostile header value of 200 KB: refused at once, whatever the matcher would have done.
    std::string hostile;
    // The 8-byte repeat mixes separators and word characters; at over 200 KB, the text is refused
    // by its length before the matcher sees it.
    while (hostile.size() < 200 * 1024)
        hostile += "a.a-a_a+";
    EXPECT_FALSE(IsValidEmailList(hostile));
    EXPECT_FALSE(IsValidEmailList(hostile + "@example.com"));
    // The matcher alone, on the same text, ends at its limits without crashing.
    EXPECT_FALSE(platform::MatchWholeText(kEmailListPattern, hostile + "@example"));
}

// Domains need at least two labels, a top-level part of two or more characters, and no leading or
// trailing dot. File names refuse reserved device names even with an extension, yet accept longer
// names such as CONSOLE. A leading dot, characters such as '/', ':' or '*', and more than 255
// bytes are refused. Attribute values allow '>' and complete entities, but no bare '&', no '<' and
// no quotes.
TEST(Validators, DomainsFileNamesAndAttributeValues) {
    for (const char* good :
         {"example.com", "mail.example.co", "my-host.example.org", "a_b.example.de", "xn--e1afmkfd.xn--p1ai"})
        EXPECT_TRUE(IsValidDomainName(good)) << good;
    for (const char* bad : {"", "example", "example.c", "-x.example.com x", ".example.com", "example.com."})
        EXPECT_FALSE(IsValidDomainName(bad)) << bad;

    for (const char* good : {"report.txt", "a", "CONSOLE", "COM", "name with blanks", "J\xC3\xBCrgen.eml", "x..y"})
        EXPECT_TRUE(IsValidFileName(good)) << good;
    for (const char* bad : {"", "CON", "PRN.txt", "COM1", "LPT9.log", "CLOCK$", ".hidden", "a/b", "a\\b", "a:b", "a*b",
                            "a?b", "a\"b", "a;b", "a|b", "a\tb"})
        EXPECT_FALSE(IsValidFileName(bad)) << bad;
    EXPECT_TRUE(IsValidFileName(std::string(255, 'n')));
    EXPECT_FALSE(IsValidFileName(std::string(256, 'n')));

    for (const char* good : {"", "plain text", "a &amp; b", "&#38;", "&#x26;", "&my:ent-1;", "J\xC3\xBCrgen >"})
        EXPECT_TRUE(IsValidXmlAttributeValue(good)) << good;
    for (const char* bad : {"a < b", "a & b", "say \"hi\"", "it's", "&#x;", "&#12", "&1a;"})
        EXPECT_FALSE(IsValidXmlAttributeValue(bad)) << bad;
}

// An uncompilable pattern makes MatchRegex return false and log "invalid Regular Expression :"
// followed by the pattern; the absence check shows that a pattern that compiles writes nothing.
TEST(Validators, MatchRegexLogsPatternsThatDoNotCompile) {
    testsupport::LogCapture log;
    CUtility utility(log.Log());
    EXPECT_FALSE(utility.MatchRegex("([a-z", "a"));
    EXPECT_TRUE(utility.MatchRegex("^[a-zA-Z:_][-.:\\w]*$", "anna_b"));  // the account wizard's name pattern
    EXPECT_FALSE(utility.MatchRegex("[\\\\/:*?\"<>|]", "anna"));
    EXPECT_TRUE(utility.IsValidEmailList("anna@example.com;bert@example.org"));
    EXPECT_TRUE(utility.IsValidEmailListText("anna@example.com"));
    EXPECT_FALSE(utility.IsValidDomainName("example"));
    EXPECT_FALSE(utility.IsValidFileName("NUL"));
    EXPECT_FALSE(utility.IsValidXmlAttributeValue("<"));
    const std::string captured = log.Text();
    EXPECT_NE(captured.find("invalid Regular Expression :([a-z"), std::string::npos) << captured;
    EXPECT_EQ(captured.find("invalid Regular Expression :^"), std::string::npos) << captured;

    // With no log writer, an uncompilable pattern still returns false.
    CUtility silent;  // no log writer: nothing to write to, still no match
    EXPECT_FALSE(silent.MatchRegex("(", ""));
}
