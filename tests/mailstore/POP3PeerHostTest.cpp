/*
 * Checks the host key that POP3PeerHost makes from a peer address: loopback addresses become
 * "loopback", an IPv4-mapped address loses its ::ffff: prefix, IPv6 addresses group by their /64,
 * and unparseable text comes back unchanged.
 */
#include "mailstore/POP3PeerHost.h"

#include <gtest/gtest.h>

TEST(POP3PeerHostTest, TheAddressesOneHostCanTakeCountAsOne) {
    struct Case {
        const char* address;
        const char* host;
    } cases[] = {
        {"127.0.0.1", "loopback"},
        {"127.45.6.7", "loopback"},
        {"::1", "loopback"},
        {"::ffff:127.0.0.9", "loopback"},
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1", "fe80:0:0:0::/64"},
        {"not an address", "not an address"},
    };
    for (const Case& each : cases)
        EXPECT_EQ(POP3PeerHost(each.address), each.host) << each.address;
    // Apart, every loopback address is its own, written as it came; nothing else changes.
    EXPECT_EQ(POP3PeerHost("127.0.0.2", true), "127.0.0.2");
    // Even when kept apart, a mapped loopback address still drops its ::ffff: prefix.
    EXPECT_EQ(POP3PeerHost("::ffff:127.0.0.2", true), "127.0.0.2");
    EXPECT_EQ(POP3PeerHost("::1", true), "::1");
    // The second argument changes loopback only.
    EXPECT_EQ(POP3PeerHost("2001:db8:1:2::1", true), "2001:db8:1:2::/64");
}
