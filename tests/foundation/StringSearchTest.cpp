/*
 * Tests the string search, trim, split, copy and pattern helpers against fixed expectations. The
 * search tests instead require every StrSearch method, StrSearchLast and each classic matcher to
 * agree with std::string::find and rfind on thousands of random texts over small alphabets, where
 * partial matches are frequent. Seeded std::mt19937 generators give every run the same texts.
 */
#include "foundation/StringSearch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string RandomText(std::mt19937& rng, size_t maxLength, const char* alphabet) {
    // The length is drawn from 0..maxLength and each character uniformly from alphabet, so empty
    // texts occur too.
    size_t n = rng() % (maxLength + 1), k = std::strlen(alphabet);
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(alphabet[rng() % k]);
    return s;
}

TEST(StrSearch, LibraryMethodIsCaseSensitiveWhateverTheFlag) {
    const char* line = "Content-Type: text/plain";
    for (int flag : {0, 1}) {
        // With flag 0 or 1 the library method still misses the lower-case pattern: it ignores the
        // case flag.
        EXPECT_EQ(StrSearch(line, "Content-Type", flag, STRSEARCH_LIBRARY), line);
        EXPECT_EQ(StrSearch(line, "content-type", flag, STRSEARCH_LIBRARY), nullptr);
    }
    // An empty text gives nullptr even with an empty pattern, and so do an unknown method number
    // (99) and a null text.
    EXPECT_EQ(StrSearch("", "", 1, STRSEARCH_LIBRARY), nullptr);
    EXPECT_EQ(StrSearch("", "x", 1, STRSEARCH_SUNDAY), nullptr);
    EXPECT_EQ(StrSearch("abc", "b", 1, 99), nullptr);
    EXPECT_EQ(StrSearch(nullptr, "b", 1, 0), nullptr);
}

TEST(StrSearch, SundayHonoursTheCaseFlag) {
    const char* text = "xx Boundary=abc";
    // Flag 0 ignores case and flag 1 is exact, so only flag 0 finds Boundary at offset 3.
    EXPECT_EQ(StrSearch(text, "BOUNDARY", 0, STRSEARCH_SUNDAY), text + 3);
    EXPECT_EQ(StrSearch(text, "BOUNDARY", 1, STRSEARCH_SUNDAY), nullptr);
}

// Every method and every classic matcher must give what std::string::find gives, on texts with many partial
// matches, where shift tables go wrong.
TEST(StrSearch, AllMethodsAgreeWithFind) {
    std::mt19937 rng(7);
    for (int round = 0; round < 4000; ++round) {
        // Odd rounds use only "ab" for dense partial matches; even rounds add "c" and a byte above
        // 0x7f.
        const char* alphabet = round % 2 ? "ab" : "abcab\xe9";
        std::string text = RandomText(rng, 40, alphabet), pattern = RandomText(rng, 6, alphabet);
        if (pattern.empty())
            pattern = "a";
        size_t expected = text.find(pattern);
        long expectedIndex = expected == std::string::npos ? -1 : static_cast<long>(expected);
        SCOPED_TRACE("text=" + text + " pattern=" + pattern);
        for (int method = 0; method <= 4; ++method) {
            const char* hit = StrSearch(text.c_str(), pattern.c_str(), 1, method);
            // For methods 0 and 4 an empty text only has to give nullptr; StrSearchLast is not
            // compared there.
            if (text.empty() && (method == 0 || method == 4)) {
                EXPECT_EQ(hit, nullptr);
                continue;
            }
            EXPECT_EQ(hit ? hit - text.c_str() : -1, expectedIndex) << "method " << method;
            const char* last = StrSearchLast(text.c_str(), pattern.c_str(), 1, method);
            size_t r = text.rfind(pattern);
            EXPECT_EQ(last ? last - text.c_str() : -1, r == std::string::npos ? -1 : static_cast<long>(r));
        }
        EXPECT_EQ(BoyerMooreMatch(text, pattern), expectedIndex);
        EXPECT_EQ(TurboBoyerMooreMatch(text, pattern), expectedIndex);
        EXPECT_EQ(TunedBoyerMooreMatch(text, pattern), expectedIndex);
        EXPECT_EQ(MemBoyerMooreMatch(text.data(), text.size(), pattern.data(), pattern.size()), expectedIndex);
        EXPECT_EQ(BooleanTableMatch(text, pattern), expectedIndex);
        EXPECT_EQ(ShiftOrMatch(text, pattern), expectedIndex);
        // ShiftOrMatchK returns where the match ends, so with k 0 the start is end + 1 - length: a
        // pattern "ab" ending at 5 starts at 4.
        long end = ShiftOrMatchK(text, pattern, 0);
        EXPECT_EQ(end < 0 ? -1 : end + 1 - static_cast<long>(pattern.size()), expectedIndex);
    }
}

// Wide characters share the 256 entries of the shift tables; a shared entry must never skip a match.
TEST(StrSearch, WideSearchesAgreeWithFind) {
    std::mt19937 rng(11);
    // 0x161 and 0x262 have the low bytes of 'a' and 'b', so each pair would share an entry in a
    // table indexed by the low byte.
    const wchar_t alphabet[] = {L'a', static_cast<wchar_t>(0x161), L'b', static_cast<wchar_t>(0x262)};
    for (int round = 0; round < 2000; ++round) {
        std::wstring text, pattern;
        for (size_t i = rng() % 30; i > 0; --i)
            text.push_back(alphabet[rng() % 4]);
        for (size_t i = 1 + rng() % 5; i > 0; --i)
            pattern.push_back(alphabet[rng() % 4]);
        size_t expected = text.find(pattern);
        for (int method = 1; method <= 4; ++method) {
            const wchar_t* hit = WcsSearch(text.c_str(), pattern.c_str(), 1, method);
            EXPECT_EQ(hit ? static_cast<size_t>(hit - text.c_str()) : std::wstring::npos, expected)
                << "method " << method;
        }
    }
}

TEST(StrSearch, ShiftOrLimitsAndApproximateMatch) {
    std::string message;
    // A 32-character pattern is rejected with -2 and a message, while 31 characters still match,
    // here at offset 40.
    EXPECT_EQ(ShiftOrMatch("text", std::string(32, 'a'), &message), -2);
    EXPECT_EQ(message, "The pattern is too long!");
    EXPECT_EQ(ShiftOrMatch(std::string(40, 'b') + std::string(31, 'a'), std::string(31, 'a')), 40);
    // With k 1 the result is the index where the approximate match ends: "wprld" ends at 10,
    // "wrld" at 9, and "wrd" needs two edits, so -1.
    EXPECT_EQ(ShiftOrMatchK("hello wprld!", "world", 1), 10);  // one substitution
    EXPECT_EQ(ShiftOrMatchK("hello wrld!", "world", 1), 9);    // one deletion
    EXPECT_EQ(ShiftOrMatchK("hello wrd!", "world", 1), -1);
}

TEST(FindNoCase, FindsPartsAnywhereIgnoringCase) {
    const char* text = "plugin.SO";
    // FindNoCase finds a part ending right at the terminator and returns nullptr for a part longer
    // than the text; StriStr with an empty part returns the text.
    EXPECT_EQ(FindNoCase(text, ".so"), text + 6);  // ends exactly at the end
    EXPECT_EQ(FindNoCase(text, "PLUGIN"), text);
    EXPECT_EQ(FindNoCase("ab", "abc"), nullptr);
    EXPECT_EQ(StriStr(text, ""), text);
    const wchar_t* wide = L"Stra\u00dfe";
    EXPECT_EQ(StriStr(wide, L"STRA"), wide);
}

TEST(TrimBlanks, RemovesBlanksAndTabsAtBothEnds) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"  a b \t", "a b"}, {" \t \t", ""}, {"", ""}, {"x", "x"}, {"\ta\r\n", "a\r\n"}};
    for (const Case& c : cases) {
        char buffer[32];
        std::strcpy(buffer, c.in);
        TrimBlanks(buffer);
        EXPECT_STREQ(buffer, c.out) << "'" << c.in << "'";
        std::string s = c.in;
        TrimBlanks(s);
        EXPECT_EQ(s, c.out);
    }
    char chars[] = "--<x>--";
    // Only characters at the two ends are removed; the second call strips any of the set's
    // characters.
    TrimCharInPlace(chars, '-');
    EXPECT_STREQ(chars, "<x>");
    TrimCharsInPlace(chars, "<>");
    EXPECT_STREQ(chars, "x");
}

TEST(TrimWhiteView, RemovesBlanksTabsAndLineEndsAtBothEnds) {
    struct Case {
        const char* in;
        const char* white;   // TrimWhiteView
        const char* blanks;  // TrimBlanksView: blanks and TABs only
    } cases[] = {
        {"  a b \t", "a b", "a b"},
        {" \t\r\n", "", "\r\n"},
        {"", "", ""},
        {"x", "x", "x"},
        {"\ta\r\n", "a", "a\r\n"},
        {"\r\n a \n b\r\n", "a \n b", "\r\n a \n b\r\n"},
        {"\va\f", "\va\f", "\va\f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrimWhiteView(c.in), c.white) << "'" << c.in << "'";
        EXPECT_EQ(TrimBlanksView(c.in), c.blanks) << "'" << c.in << "'";
    }
    EXPECT_EQ(TrimSetView("<<x>>", "<>"), "x");
    EXPECT_EQ(TrimSetView("<>", "<>"), "");
}

TEST(SplitString, SeparatesAsStrtokDoes) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    } cases[] = {
        {"USER  alice", " ", {"USER", "alice"}},
        {"  RETR 1 \r\n", " \r\n", {"RETR", "1"}},
        {"", " ", {}},
        {"   ", " ", {}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {"QUIT", "", {"QUIT"}},
    };
    for (const Case& c : cases) {
        // The list must be released with FreeStringList; SplitTokens must give the same tokens as
        // a vector.
        char** list = SplitString(c.text, c.delimiters);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(CountStringList(list), static_cast<int>(c.tokens.size())) << c.text;
        for (size_t i = 0; i < c.tokens.size(); ++i)
            EXPECT_EQ(list[i], c.tokens[i]);
        FreeStringList(list);
        EXPECT_EQ(SplitTokens(c.text, c.delimiters), c.tokens);
    }
    EXPECT_EQ(SplitString(nullptr, " "), nullptr);
    EXPECT_EQ(CountStringList(nullptr), 0);
}

// POP3 sessions split their command lines on many threads at once.
TEST(SplitString, ThreadsDoNotDisturbEachOther) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            std::string line = "TOP " + std::to_string(t) + " " + std::to_string(t * 10);
            for (int i = 0; i < 2000; ++i) {
                char** list = SplitString(line.c_str(), " ");
                if (CountStringList(list) != 3 || std::string(list[1]) != std::to_string(t))
                    ++failures[t];
                FreeStringList(list);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(SplitAtFirstDelimiter, TheSetsOrderDecides) {
    char head[256], tail[256];
    // Delimiters are tried in the set's order, so '@' splits the text although ':' comes first;
    // the head keeps the delimiter.
    EXPECT_EQ(SplitAtFirstDelimiter("srv:alice@example.com", "@:%", head, sizeof head, tail, sizeof tail), 0);
    EXPECT_STREQ(head, "srv:alice@");
    EXPECT_STREQ(tail, "example.com");
    SplitAtFirstDelimiter("alice", "@:%", head, sizeof head, tail, sizeof tail);
    EXPECT_STREQ(head, "alice");
    EXPECT_STREQ(tail, "");
    std::string longText(300, 'x');
    // A head longer than its buffer is cut to size - 1 characters: 300 become 255 in 256 bytes.
    SplitAtFirstDelimiter(longText.c_str(), "@", head, sizeof head, tail, sizeof tail);
    EXPECT_EQ(std::string(head), std::string(255, 'x'));
    char small[4];
    // A null head with size 0 is skipped while the tail "cdef" is cut to "cde" in 4 bytes.
    SplitAtFirstDelimiter("ab@cdef", "@", nullptr, 0, small, sizeof small);
    EXPECT_STREQ(small, "cde");
    SplitAtFirstDelimiter("ab@cdef", "@", small, 0, nullptr, 0);  // size 0: nothing written
}

TEST(StrCopy, BoundedCopyAppendAndGrow) {
    char buffer[8];
    // Both return the length they tried to make, 10, while writing at most size - 1 characters and
    // a zero.
    EXPECT_EQ(StrLCpy(buffer, "abcdefghij", sizeof buffer), 10u);
    EXPECT_STREQ(buffer, "abcdefg");
    StrLCpy(buffer, "ab", sizeof buffer);
    EXPECT_EQ(StrLCat(buffer, "cdefghij", sizeof buffer), 10u);
    EXPECT_STREQ(buffer, "abcdefg");

    // StrAppendGrow takes a malloc'd buffer and its capacity and returns the capacity after
    // appending, growing it when needed: "abc" fits in 4, "abcdefgh" needs at least 9.
    char* text = static_cast<char*>(std::malloc(4));
    std::strcpy(text, "ab");
    size_t capacity = StrAppendGrow(&text, "c", 4);
    EXPECT_EQ(capacity, 4u);  // fits
    capacity = StrAppendGrow(&text, "defgh", capacity);
    EXPECT_STREQ(text, "abcdefgh");
    EXPECT_GE(capacity, 9u);
    capacity = StrAppendGrowN(&text, "xyz", 2, capacity);
    EXPECT_STREQ(text, "abcdefghxy");
    // Appending 0 characters returns the capacity unchanged, and a capacity of 0 makes
    // StrAppendGrow return 0.
    EXPECT_EQ(StrAppendGrowN(&text, "xyz", 0, capacity), capacity);
    EXPECT_EQ(StrAppendGrow(&text, "x", 0), 0u);
    std::free(text);
}

TEST(Patterns, WildcardsQuotesTokensAndHtml) {
    EXPECT_TRUE(WildcardMatch("*.eml", "abc.eml"));
    EXPECT_FALSE(WildcardMatch("*.eml", "abc.EML"));
    EXPECT_TRUE(WildcardMatchNoCase("*.eml", "abc.EML"));
    EXPECT_TRUE(WildcardMatch("a?c*", "abcdef"));
    EXPECT_FALSE(WildcardMatch("a?c", "ac"));
    // Thirty stars before a 'b' against 5000 'a' characters must still come back false.
    EXPECT_FALSE(WildcardMatch(std::string(30, '*').append("b").c_str(), std::string(5000, 'a').c_str()));

    const char* quoted = "\"a,b\" , c";
    // Commas inside double quotes are skipped; with none outside, the pointer to the terminator is
    // returned.
    EXPECT_EQ(FindUnquotedChar(quoted, ','), quoted + 6);
    const char* none = "\"a,b\"";
    EXPECT_EQ(FindUnquotedChar(none, ','), none + 5);

    char token1[] = "Admin";
    EXPECT_EQ(MatchPrefixedToken(token1, "x-", "x-admin"), 22);
    char token2[] = "12345";
    EXPECT_EQ(MatchPrefixedToken(token2, "x-", "x-12345"), 0);
    char token3[] = "5%x";
    EXPECT_EQ(MatchPrefixedToken(token3, "", "5%x"), 22);
    char token4[] = "a\x01";
    EXPECT_EQ(MatchPrefixedToken(token4, "", "az"), 22);

    char html[] = "<p>a<BR>b&nbsp;c</p>";
    // Tags are dropped, <BR> becomes CR LF and &nbsp; a blank; a '<' with no closing '>' stays
    // text.
    StripHtmlTags(html, sizeof html);
    EXPECT_STREQ(html, "a\r\nb c");
    char plain[] = "a < b";
    StripHtmlTags(plain, sizeof plain);
    EXPECT_STREQ(plain, "a < b");
    // Only the body's text is kept, with tags removed and blanks and line ends at both ends
    // trimmed.
    EXPECT_EQ(HtmlBodyToText("<html><body class=x>\n <b>Hi</b> there \n</BODY></html>"), "Hi there");
    EXPECT_EQ(AsciiToUpper('q'), 'Q');
    EXPECT_EQ(AsciiToUpper(0xe9), 0xe9);
}

}  // namespace
