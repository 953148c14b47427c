#include "mailstore/POP3PeerHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const char kLoopback[] = "loopback";

std::string IPv4Host(const in_addr& address, bool loopbackApart) {
    if ((ntohl(address.s_addr) >> 24) == 127 && !loopbackApart)
        return kLoopback;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

std::string POP3PeerHost(const std::string& address, bool loopbackApart) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return IPv4Host(v4, loopbackApart);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return address;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr mapped{};
        // Bytes 12 to 15 of ::ffff:a.b.c.d hold the IPv4 address already in network order.
        std::memcpy(&mapped.s_addr, &v6.s6_addr[12], 4);
        return IPv4Host(mapped, loopbackApart);
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return loopbackApart ? address : kLoopback;
    const uint8_t* b = v6.s6_addr;
    char text[40] = {};
    // %x drops leading zeros, so 2001:0db8:0000:0001:… prints "2001:db8:0:1::/64", at most 24
    // characters.
    std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3], (b[4] << 8) | b[5],
                  (b[6] << 8) | b[7]);
    return text;
}
