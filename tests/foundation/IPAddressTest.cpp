/*
 * Checks that an address parses from dotted text, prints back and reversed, compares by value,
 * clears to all zeros, and keeps only the low eight bits of each part.
 */
#include "foundation/IPAddress.h"

#include "TestSupport.h"

using qvEmailFramework::CIPAddress;

TEST(IPAddress, RoundTripAndReversed) {
    CIPAddress address("192.0.2.255");
    EXPECT_EQ(address.GetText(), "192.0.2.255");
    EXPECT_EQ(address.GetReversedText(), "255.2.0.192");
    CIPAddress copy = address;
    EXPECT_EQ(copy, address);
    copy.Clear();
    EXPECT_EQ(copy.GetText(), "0.0.0.0");
    EXPECT_NE(copy, address);
    EXPECT_EQ(CIPAddress().GetText(), "0.0.0.0");
}

TEST(IPAddress, PartsKeepTheirLowEightBitsWithoutOverflow) {
    // Worked case: 256, 257, -1 and 300 keep their low eight bits as 0, 1, 255 and 44; parts that
    // are absent read as 0, and parts past the fourth are dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"256.257.-1.300", "0.1.255.44"},
        {"99999999999999999999999.1.2.3", "255.1.2.3"},  // 10^23 - 1, taken modulo 256
        {"1.2", "1.2.0.0"},
        {"1.2.3.4.5", "1.2.3.4"},  // the last part ends at the first non-digit
        {"", "0.0.0.0"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CIPAddress(text).GetText(), expected) << text;
}
