#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "foundation/ConfigFormat.h"

namespace {

TEST(ConfigValueForms, IntegersFollowAtoiButSaturate) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"110", 110},
        {"  \t\n42abc", 42},
        {"+7", 7},
        {"-1", -1},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"0x10", 0},
        {"65536", 65536},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999999", INT_MIN},
        {"000000000000000000000012", 12},
    };
    for (const auto& c : cases)
        EXPECT_EQ(configformat::TextToInt(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(configformat::IntToText(-12), "-12");
}

TEST(ConfigValueForms, OnlyFalseInAnyCaseIsFalse) {
    for (const char* text : {"false", "FALSE", "False", "fAlSe"})
        EXPECT_FALSE(configformat::TextToBool(text)) << text;
    for (const char* text : {"true", "0", "no", "", " false", "false ", "falsey", "f"})
        EXPECT_TRUE(configformat::TextToBool(text)) << '"' << text << '"';
    EXPECT_STREQ(configformat::BoolToText(true), "true");
    EXPECT_STREQ(configformat::BoolToText(false), "false");
}

TEST(ConfigValueForms, PasswordVersionIsTheLastNumber) {
    const struct {
        const char* version;
        int number;
        bool base64;
    } cases[] = {
        {"1.1.2.611", 611, true}, {"1.1.2.610", 610, false},   {"", 0, false},        {"611", 611, true},
        {"1.1.2.", 0, false},     {"1.1.2.6110x", 6110, true}, {"2.0.0.1", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configformat::PasswordVersion(c.version), c.number) << c.version;
        EXPECT_EQ(configformat::PasswordsAreBase64(configformat::PasswordVersion(c.version)), c.base64) << c.version;
    }
    EXPECT_EQ(configformat::VersionText(1, 1, 2, 627), "1.1.2.627");
    EXPECT_EQ(configformat::ConfigFilePath("/etc/x/"), "/etc/x/TarvikMailvane.config");
}

}  // namespace
