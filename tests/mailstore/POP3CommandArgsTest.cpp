/*
 * Tests three helpers for POP3 command lines: splitting at spaces, reading up to a given count of
 * numbers with an int range check, and splitting a login at a delimiter with a length cap.
 */
#include "mailstore/POP3CommandArgs.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using pop3args::Number;

TEST(POP3CommandArgs, SplitsAtRunsOfBlanksOnly) {
    EXPECT_EQ(pop3args::SplitAtBlanks("USER  jo@example.com"), (std::vector<std::string>{"USER", "jo@example.com"}));
    // Only spaces separate parts: the tab stays inside the argument, and spaces at either end give
    // no empty parts.
    EXPECT_EQ(pop3args::SplitAtBlanks(" PASS a\tb "), (std::vector<std::string>{"PASS", "a\tb"}));
    EXPECT_EQ(pop3args::SplitAtBlanks("USER a b"), (std::vector<std::string>{"USER", "a", "b"}));
    EXPECT_TRUE(pop3args::SplitAtBlanks("   ").empty());
}

TEST(POP3CommandArgs, ReadsNumbersAsAScannerDoesWithARangeCheck) {
    struct Case {
        std::string line;
        // The most numbers to read; reading stops at the first argument that is not a number, so
        // "TOP 1x 5" yields only 1.
        int count;
        std::vector<int64_t> values;  // the numbers read
        // Whether each value fits an int; a value beyond int64 is clamped to INT64_MAX and marked
        // as not fitting.
        std::vector<bool> fit;
    } cases[] = {
        {"LIST", 1, {}, {}},
        {"LIST abc", 1, {}, {}},
        {"LIST 3", 1, {3}, {true}},
        {"LIST\t 3", 1, {3}, {true}},
        {"LIST 3abc", 1, {3}, {true}},
        {"LIST -1", 1, {-1}, {true}},
        {"LIST +7", 1, {7}, {true}},
        {"LIST 2147483647", 1, {INT_MAX}, {true}},
        {"LIST 2147483648", 1, {2147483648LL}, {false}},
        {"LIST 99999999999999999999999", 1, {INT64_MAX}, {false}},
        {"TOP 1 0", 2, {1, 0}, {true, true}},
        {"TOP 1 99999999", 2, {1, 99999999}, {true, true}},
        {"TOP 1", 2, {1}, {true}},
        {"TOP 1x 5", 2, {1}, {true}},
        {"TOP 1 -", 2, {1}, {true}},
    };
    for (const Case& c : cases) {
        std::vector<Number> numbers = pop3args::ReadNumbers(c.line, c.count);
        ASSERT_EQ(numbers.size(), c.values.size()) << c.line;
        for (size_t i = 0; i < numbers.size(); i++) {
            // A missing argument shows as a shorter vector, never as an entry that is not present.
            EXPECT_TRUE(numbers[i].present);
            EXPECT_EQ(numbers[i].value, c.values[i]) << c.line;
            EXPECT_EQ(numbers[i].fitsInt, c.fit[i]) << c.line;
        }
    }
}

TEST(POP3CommandArgs, SplitsTheLoginAtTheFirstDelimiterOfTheSet) {
    struct Case {
        std::string text, head, tail;
    } cases[] = {
        {"jo@example.com", "jo@", "example.com"},
        {"jo:x@example.com", "jo:x@", "example.com"},  // '@' decides, though
                                                       // ':' comes first
        {"jo:example.com", "jo:", "example.com"},
        {"jo%example.com", "jo%", "example.com"},
        {"jo", "jo", ""},
    };
    for (const Case& c : cases) {
        std::string head, tail;
        // The set is tried in order, so '@' wins over an earlier ':'; the delimiter stays with the
        // head.
        pop3args::SplitAtFirstDelimiter(c.text, "@:%", head, tail, 255);
        EXPECT_EQ(head, c.head) << c.text;
        EXPECT_EQ(tail, c.tail) << c.text;
    }
    std::string head, tail;
    pop3args::SplitAtFirstDelimiter(std::string(300, 'a'), "@:%", head, tail, 255);
    // A text of 300 bytes with no delimiter is cut to the 255-byte cap.
    EXPECT_EQ(head.size(), 255u);
}
