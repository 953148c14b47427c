/*
 * Checks the regex wrapper: a pattern must match the whole text under ECMAScript rules with
 * ASCII-only classes, bad patterns report an error instead of throwing, runaway matches end as no
 * match, and cached patterns are compiled once and shared across threads.
 */
#include "platform/Regex.h"

#include <gtest/gtest.h>

#include <thread>

using platform::MatchWholeText;
using platform::Regex;

TEST(Regex, MatchesTheWholeTextOnly) {
    // '.' excludes both line feed and carriage return, and "a|ab" on "ab" shows a failed
    // whole-text match on the shorter alternative goes on to the longer one.
    struct Case {
        const char* pattern;
        std::string text;
        bool match;
    } cases[] = {
        {"abc", "abc", true},
        {"abc", "xabc", false},
        {"abc", "abcx", false},
        {"^abc$", "abc\n", false},  // '$' does not stop before a final line feed
        {"a|ab", "ab", true},       // the matcher backtracks into the longer alternative
        {"a.c", "a\nc", false},
        {"a.c", "a\rc", false},
        {"a.c", "a-c", true},
        // ECMAScript classes stay ASCII.
        {R"(\w+)", "abc_09", true},
        {R"(\w+)", "J\xC3\xBCrgen", false},
        {R"(\d+)", "0123", true},
        {R"(\d+)", "\xD9\xA3", false},
        {R"(\u0041\x41)", "AA", true},
        {R"((?!CON$)[A-Z]+)", "CON", false},
        {R"((?!CON$)[A-Z]+)", "CONX", true},
        {R"([^\x00-\x1f]+)", "a\tb", false},
        {R"([^\x00-\x1f]+)", std::string("a\0b", 3), false},
        {R"([^\x00-\x1f]+)", "a b", true},
        {R"(a\-b\.c\$)", "a-b.c$", true},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(MatchWholeText(c.pattern, c.text, &error), c.match) << c.pattern << " on " << c.text;
        // A valid pattern must leave the error text empty.
        EXPECT_EQ(error, "") << c.pattern;
    }
}

TEST(Regex, CompileErrorsAreReported) {
    Regex bad("([a-z");
    EXPECT_FALSE(bad.IsValid());
    EXPECT_FALSE(bad.GetError().empty());
    EXPECT_FALSE(bad.MatchWhole("a"));
    std::string error;
    // The bounds of a{2,1} are reversed, so the one-shot helper reports a compile error too.
    EXPECT_FALSE(MatchWholeText("a{2,1}", "aa", &error));
    EXPECT_FALSE(error.empty());
}

TEST(Regex, RunawayMatchesEndAsNoMatch) {
    // Exponential backtracking and a repetition as long as the text: both stop at a limit, neither crashes.
    EXPECT_FALSE(MatchWholeText("(a+)+b", std::string(40, 'a')));
    std::string huge(200 * 1024, 'x');
    // A 200 KiB text against a repetition hits the limit, while 1000 characters still match.
    EXPECT_FALSE(MatchWholeText("(x|y)*", huge));
    EXPECT_TRUE(MatchWholeText("(x|y)*", std::string(1000, 'x')));
}

TEST(Regex, CompiledOnceAndSharedBetweenThreads) {
    auto first = Regex::Cached("[a-z]+@[a-z]+");
    // Cached returns the same shared object for the same pattern, so all eight threads match
    // through one compiled instance.
    EXPECT_EQ(first, Regex::Cached("[a-z]+@[a-z]+"));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (!first->MatchWhole("abc@def"))
                    ++wrong;
                if (first->MatchWhole("abc@def!"))
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}
