#pragma once
// POP3PeerHost: which host a POP3 client's address stands for, as the failed-login delays, the pace of clients that
// have not logged in and the gateway's session limits count them. One machine can take many addresses at no cost:
// every local user any address of 127.0.0.0/8 or ::1, an IPv6 host any address of its /64. Counted apart, each would
// be a new client with nothing against it, so the addresses one host can take count as one.
//
// A pure function; any thread.
#include <string>

// The host of `address` (dotted IPv4, or IPv6 text, an IPv4-mapped one included): "loopback" for every loopback
// address, the first 64 bits as "xxxx:xxxx:xxxx:xxxx::/64" for any other IPv6 address, the dotted address for IPv4
// (from its mapped form too), and the text itself when it is none of them. With `loopbackApart`, each loopback
// address is a host of its own (for tests that play several hosts on one machine).
std::string POP3PeerHost(const std::string& address, bool loopbackApart = false);
