#pragma once
// DNS lookups of the e-mail client: the run-time binding of the resolver that a session's MX lookup goes through
// (not bound: the lookup fails with ERROR_CALL_NOT_IMPLEMENTED), the sorted MX query, and the TXT lookups of
// domain keys and their policies. Every lookup is one res_nquery through platform/Dns.h, over UDP and, for a
// truncated answer, TCP. A binding may name the server to ask (tests use their own on a loopback port). Objects
// belong to one thread at a time; the program-wide binding of the TXT lookups is set before they run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Dns.h"

namespace qvEmailFramework {

class CSMTPConnection;

class CDnsApiBinding {
  public:
    using DnsQueryFunction = bool (*)(const std::string& name, int type, int timeoutMs,
                                      const platform::DnsServer* server, std::vector<unsigned char>& answer);

    CDnsApiBinding() = default;
    ~CDnsApiBinding() { Unload(); }

    // Binds the resolver's query; TRUE.
    bool Load();
    void Unload();
    bool IsLoaded() const { return m_bLoaded && m_pDnsQuery != nullptr; }

    // Asks the bound resolver (the server below when one is set, else the system's); false with the thread's
    // last error set to ERROR_CALL_NOT_IMPLEMENTED when not bound, or to the DNS status.
    bool Query(const std::string& name, int type, int timeoutMs, std::vector<unsigned char>& answer) const;
    // The MX records of `name` through Query, most preferred first; false as Query, or with the last error set to
    // DNS_ERROR_BAD_PACKET for an answer that does not parse.
    bool QueryMx(const std::string& name, int timeoutMs, std::vector<platform::MxRecord>& records) const;

    // The server to ask in place of the system's: empty address for the system's.
    platform::DnsServer m_Server{std::string(), 53};

  private:
    bool m_bLoaded = false;
    DnsQueryFunction m_pDnsQuery = nullptr;
};

// One mail exchanger of the sorted query.
struct MXRecord {
    int m_nReserved = -1;
    int m_nPreference = 0;
    std::string m_sAddress;  // the first IPv4 address of the host, dotted; empty when it has none or was not asked
    std::string m_sHost;
};

// The mail exchangers of `domain` through the session's binding, in ascending order of preference, the first
// three (by preference) with their first IPv4 address, asked of the same binding; the others, and those whose
// address was not found in time, have none. The whole lookup ends within the session's time-out (at least a
// second). Returns the DNS status (0: success); a failed query, and a domain that takes no mail (a null MX:
// DNS_INFO_NO_RECORDS and no records), are logged through the session.
uint32_t QueryMXRecords(CSMTPConnection& session, const std::string& domain, std::vector<MXRecord>& records,
                        uint16_t options = 0, void* reserved = nullptr);

// Results of the TXT lookups.
enum TxtLookupResult { TXT_FOUND = 0, TXT_TEMPORARY_FAILURE = 1, TXT_NOT_FOUND = 2, TXT_NAME_TOO_LONG = 3 };

// The program-wide binding of the TXT lookups; loaded the first time it is needed.
CDnsApiBinding& ProgramDnsBinding();

// "_policy._domainkey.<domain>" or "<selector>._policy._domainkey.<domain>", through the own resolver.
int QueryDomainKeyPolicy(const char* selector, const char* domain, char* buffer, size_t size);
// "_domainkey.<domain>" or "<selector>._domainkey.<domain>", through the DNS query binding when `useDnsQuery`,
// else through the own resolver.
int QueryDomainKey(bool useDnsQuery, const char* selector, const char* domain, char* buffer, size_t size);
// The first TXT record of a full name: its strings joined (cut to the buffer through the binding; refused with
// TXT_NOT_FOUND when it does not fit through the own resolver).
int QueryTxtRecord(const char* name, char* buffer, size_t size);
int QueryTxtRecordDnsQuery(const char* name, char* buffer, size_t size);

// The own resolver: class 1 (IN) and type 16 (TXT) only, else -1; -2 without a DNS server; otherwise the answer
// length, or -1 when the query failed (the thread's last error tells why).
int DnsQueryRaw(const char* name, int dnsClass, int type, unsigned char* answer, size_t size);
// The machine's DNS servers, dotted; false when there are none.
bool LoadDnsServers(std::vector<std::string>& servers);

}  // namespace qvEmailFramework
