#pragma once
// Mail-exchanger and text lookups through the system's resolver (the DnsQuery of the Windows build). Callers may
// name the server to ask (tests point lookups at their own server on a loopback port); otherwise the resolver's
// configured servers answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class WorkerSignal;

struct MxRecord {
    uint16_t preference = 0;
    std::string host;
};

// One name server to ask in place of the resolver's own: an IPv4 address in dotted form and its port.
struct DnsServer {
    std::string address;
    uint16_t port = 53;
};

// DNS status numbers, as the Windows DNS API reports them.
namespace dnsstatus {
constexpr uint32_t kServerFailure = 9002;  // DNS_ERROR_RCODE_SERVER_FAILURE
constexpr uint32_t kNameError = 9003;      // DNS_ERROR_RCODE_NAME_ERROR: no such domain
constexpr uint32_t kBadPacket = 9502;      // DNS_ERROR_BAD_PACKET
constexpr uint32_t kNoRecords = 9501;      // DNS_INFO_NO_RECORDS
}  // namespace dnsstatus

// Record types the callers ask for.
constexpr int kDnsTypeA = 1;
constexpr int kDnsTypeMx = 15;
constexpr int kDnsTypeTxt = 16;

// One query of class IN and `type` for `name`; the whole answer message goes to `answer`. False on failure, with
// the thread's last error set to a DNS status above (a server that does not answer in time counts as a server
// failure). A truncated UDP answer is asked again over TCP. The lookup ends within `timeoutMs` (at least one
// second), TCP included, whatever the servers do.
bool DnsQuery(const std::string& name, int type, int timeoutMs, const DnsServer* server,
              std::vector<unsigned char>& answer);
// The same, ended at once when `stop` (may be null) is raised: false with ERROR_OPERATION_ABORTED (995).
bool DnsQuery(const std::string& name, int type, int timeoutMs, const DnsServer* server,
              std::vector<unsigned char>& answer, const WorkerSignal* stop);

// The MX records of `domain`, most preferred first (answer order among equal preferences). False on failure, as
// DnsQuery, and for a domain that takes no mail (a null MX, below: DNS_INFO_NO_RECORDS); true with an empty list
// when the domain exists but the answer names no mail exchanger. A raised `stop` ends it as DnsQuery's does.
bool MxLookup(const std::string& domain, int timeoutMs, std::vector<MxRecord>& records,
              const DnsServer* server = nullptr, const WorkerSignal* stop = nullptr);

// The MX records of a DNS answer message, sorted as above; other record types (a CNAME, say) are skipped.
// False when the message is malformed.
bool ParseMxAnswer(const unsigned char* answer, size_t length, std::vector<MxRecord>& records);

// Whether the records hold a null MX (RFC 7505): an exchange that is the root, by which a domain says that it
// takes no mail. No exchanger of such a domain is to be tried.
bool HoldsNullMx(const std::vector<MxRecord>& records);

// The character-strings of the first TXT record of a DNS answer message, joined without separator. False when
// the message is malformed or holds no TXT record.
bool ParseFirstTxtAnswer(const unsigned char* answer, size_t length, std::string& text);

// The first IPv4 address (A record) of a DNS answer message, dotted. False when the message is malformed or holds
// no A record.
bool ParseFirstAddressAnswer(const unsigned char* answer, size_t length, std::string& address);

// The resolver's configured name servers (IPv4, dotted), in its order.
std::vector<std::string> ConfiguredDnsServers();

}  // namespace platform
