// Hexadecimal digits both ways.
#include "platform/HexDigit.h"

#include <gtest/gtest.h>

namespace {

TEST(HexDigit, AppendHexWritesTwoDigitsAByteInTheAskedCase) {
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x3C};
    // Each byte gives exactly two digits with a leading zero (0x0F gives "0F"), and the digits are
    // appended after the "[" already in the string.
    struct Case {
        bool upper;
        const char* expected;
    } cases[] = {{true, "[000FA5FF3C"}, {false, "[000fa5ff3c"}};
    for (const Case& c : cases) {
        std::string out = "[";
        platform::AppendHex(out, bytes, sizeof bytes, c.upper);
        EXPECT_EQ(out, c.expected);
        // A length of 0 must leave the string exactly as it was.
        platform::AppendHex(out, bytes, 0, c.upper);
        EXPECT_EQ(out, c.expected) << "nothing for no bytes";
    }
}

TEST(HexDigit, EachDigitReadsBackAsItsValue) {
    for (unsigned value = 0; value < 16; ++value) {
        for (bool upper : {true, false}) {
            char digit = platform::HexDigitChar(value, upper);
            EXPECT_EQ(platform::HexDigitValue(static_cast<unsigned char>(digit)), static_cast<int>(value));
            // value | 0x70 sets bits above the low four, so for example 0x7A must give the same
            // digit as 0x0A.
            EXPECT_EQ(digit, platform::HexDigitChar(value | 0x70, upper)) << "only the low four bits count";
            if (value >= 10) {
                EXPECT_TRUE(upper ? (digit >= 'A' && digit <= 'F') : (digit >= 'a' && digit <= 'f')) << digit;
            }
        }
    }
}

TEST(HexDigit, ANameIsItsPrefixAndExactlyItsDigits) {
    struct Case {
        const char* name;
        bool expected;
    };
    // The prefix is case-sensitive and must come first, followed by exactly 8 hex digits of either
    // case; 7 or 9 digits, 'g', or '/' all fail, as does the empty name.
    const Case cases[] = {
        {"listed-0123abCD", true},  {"listed-0123abc", false},  {"listed-0123abcde", false}, {"listed-0123abcg", false},
        {"Listed-0123abcd", false}, {"0123abcdlisted-", false}, {"listed-0123ab/d", false},  {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::IsPrefixedHexName(c.name, "listed-", 8), c.expected) << c.name;
}

}  // namespace
