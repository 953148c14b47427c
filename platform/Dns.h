#pragma once
// Mail-exchanger lookup through the system's resolver (the DnsQuery of the Windows build).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct MxRecord {
    uint16_t preference = 0;
    std::string host;
};

// DNS status numbers, as the Windows DNS API reports them.
namespace dnsstatus {
constexpr uint32_t kServerFailure = 9002;  // DNS_ERROR_RCODE_SERVER_FAILURE
constexpr uint32_t kNameError = 9003;      // DNS_ERROR_RCODE_NAME_ERROR: no such domain
constexpr uint32_t kBadPacket = 9502;      // DNS_ERROR_BAD_PACKET
constexpr uint32_t kNoRecords = 9501;      // DNS_INFO_NO_RECORDS
}  // namespace dnsstatus

// The MX records of `domain`, most preferred first (answer order among equal preferences). False on failure,
// with the thread's last error set to a DNS status above (a server that does not answer in time counts as a
// server failure); true with an empty list when the
// domain exists but names no mail exchanger. `timeoutMs` bounds the whole lookup, roughly to the second.
bool MxLookup(const std::string& domain, int timeoutMs, std::vector<MxRecord>& records);

// The MX records of a DNS answer message, sorted as above; other record types (a CNAME, say) are skipped.
// False when the message is malformed.
bool ParseMxAnswer(const unsigned char* answer, size_t length, std::vector<MxRecord>& records);

}  // namespace platform
