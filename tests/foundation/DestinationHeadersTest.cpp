/*
 * Tests `CServerConfig`'s destination header rules. `InitDefaultDestinationHeaders` installs 13
 * built-in names in a fixed order, with only TO, CC and BCC active. `IsDestinationHeader` gives 1
 * only for an active rule whose whole name matches in any case. `AddDestinationHeader` appends a
 * rule unless the name is already present in any case. The free `IsDestinationHeaderName` keeps
 * its own fixed set of names.
 */
#include <gtest/gtest.h>

#include "foundation/ServerConfig.h"

namespace {

TEST(DestinationHeaders, DefaultsInOrderWithOnlyToCcBccActive) {
    CServerConfig config;
    config.InitDefaultDestinationHeaders();
    const char* expected[] = {
        "TO",           "CC",          "BCC",      "X-RCPT-TO",          "X-ENVELOPE-TO", "X-RECIPIENT", "X-TO",
        "DELIVERED-TO", "ENVELOPE-TO", "RECEIVED", "X-LYRIS-Message-ID", "X-ORIGINAL-TO", "X-RECEIVED"};
    const auto& rules = config.GetDestinationHeaders();
    ASSERT_EQ(rules.size(), std::size(expected));
    for (size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].Name, expected[i]);
        EXPECT_EQ(rules[i].Active, i < 3 ? 1 : 0) << rules[i].Name;
        EXPECT_EQ(rules[i].BuiltIn, 1);
    }
    // Installing twice adds nothing.
    config.InitDefaultDestinationHeaders();
    EXPECT_EQ(config.GetDestinationHeaders().size(), std::size(expected));
}

TEST(DestinationHeaders, LookupIgnoresCaseAndSkipsInactiveRules) {
    CServerConfig config;
    config.InitDefaultDestinationHeaders();
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"to", 1},           {"To", 1},   {"TO", 1}, {"cc", 1}, {"bCc", 1}, {"X-RCPT-TO", 0},  {"received", 0},
        {"Delivered-To", 0}, {"From", 0}, {"", 0},   {"T", 0},  {"TOO", 0}, {"X-Receiver", 0},  // appended by the
                                                                                                // configuration reader,
                                                                                                // not a default
    };
    // Matching is on the whole name: "T" and "TOO" give 0. X-RECEIVER is not among the defaults,
    // so it also gives 0 here.
    for (const auto& c : cases)
        EXPECT_EQ(config.IsDestinationHeader(c.name), c.expected) << c.name;
}

TEST(DestinationHeaders, AddRefusesKnownNamesInAnyCase) {
    CServerConfig config;
    config.InitDefaultDestinationHeaders();
    const size_t before = config.GetDestinationHeaders().size();

    EXPECT_FALSE(config.AddDestinationHeader({1, "cc", 1}));
    EXPECT_FALSE(config.AddDestinationHeader({1, "received", 1}));  // stays inactive: the first rule holds
    EXPECT_EQ(config.GetDestinationHeaders().size(), before);
    EXPECT_EQ(config.IsDestinationHeader("Received"), 0);

    EXPECT_TRUE(config.AddDestinationHeader({1, "X-Custom-Rcpt", 0}));
    EXPECT_EQ(config.IsDestinationHeader("x-custom-rcpt"), 1);
    EXPECT_EQ(config.GetDestinationHeaders().back().Name, "X-Custom-Rcpt");
    // A custom name added earlier is protected the same way, whatever its case.
    EXPECT_FALSE(config.AddDestinationHeader({0, "X-CUSTOM-RCPT", 0}));
}

// This set differs from the default rules: it holds X-RECEIVER but not X-RECEIVED. A name must
// match whole, so "X-RCPT" is rejected.
TEST(DestinationHeaders, BuiltInNames) {
    for (const char* name : {"to", "Cc", "BCC", "x-receiver", "X-RCPT-TO", "x-envelope-to", "X-Recipient", "X-TO",
                             "Delivered-To", "ENVELOPE-TO", "Received", "x-lyris-message-id", "X-Original-To"})
        EXPECT_TRUE(IsDestinationHeaderName(name)) << name;
    for (const char* name : {"X-RECEIVED", "From", "Subject", "", "X-RCPT"})
        EXPECT_FALSE(IsDestinationHeaderName(name)) << name;
}

}  // namespace
