#include "platform/AsciiCase.h"

#include <gtest/gtest.h>

#include <string>

TEST(AsciiCase, EqualNoCaseFoldsAsciiLettersOnly) {
    using namespace std::string_literals;
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"Received", "RECEIVED", true},
        {"x-receiver", "X-Receiver", true},
        {"base64", "base6", false},
        {"a", "", false},
        {"@[", "`{", false},      // the neighbours of 'A'..'Z' and 'a'..'z' do not fold
        {"\xC4", "\xE4", false},  // bytes above ASCII stay as they are
        {"\xC4x", "\xC4X", true},
        {"a\0x"s, "A\0x"s, true},
        {"a\0x"s, "a\0y"s, false},  // a NUL does not end the comparison
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::EqualNoCase(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(platform::EqualNoCase(c.b, c.a), c.equal) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}
