#include "mailclient/DnsLookup.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/Format.h"
#include "mailclient/SMTPConnection.h"
#include "platform/ErrorText.h"

namespace qvEmailFramework {

namespace {

// The TXT lookups wait this long for an answer, as the resolver of the Windows build did (3 seconds a server).
constexpr int kTxtTimeoutMs = 3000;

// The sorted MX query finds the addresses of this many mail exchangers, the most preferred: a caller tries the
// first one or two, and a domain may name thousands.
constexpr size_t kAddressedExchangers = 3;
// An address lookup takes at least this long to give up (DnsQuery's shortest wait): none is begun with less left.
constexpr int kShortestLookupMs = 1000;

int TxtResultFromStatus(uint32_t status) {
    return status == platform::dnsstatus::kServerFailure ? TXT_TEMPORARY_FAILURE : TXT_NOT_FOUND;
}

}  // namespace

// --- binding ---

bool CDnsApiBinding::Load() {
    m_pDnsQuery = &platform::DnsQuery;
    m_bLoaded = true;
    return true;
}

void CDnsApiBinding::Unload() {
    m_pDnsQuery = nullptr;
    m_bLoaded = false;
}

bool CDnsApiBinding::Query(const std::string& name, int type, int timeoutMs, std::vector<unsigned char>& answer) const {
    answer.clear();
    if (!IsLoaded()) {
        platform::SetLastError(platform::win32::kCallNotImplemented);
        return false;
    }
    return m_pDnsQuery(name, type, timeoutMs, m_Server.address.empty() ? nullptr : &m_Server, answer);
}

bool CDnsApiBinding::QueryMx(const std::string& name, int timeoutMs, std::vector<platform::MxRecord>& records) const {
    records.clear();
    std::vector<unsigned char> answer;
    if (!Query(name, platform::kDnsTypeMx, timeoutMs, answer))
        return false;
    if (!platform::ParseMxAnswer(answer.data(), answer.size(), records)) {
        platform::SetLastError(platform::dnsstatus::kBadPacket);
        return false;
    }
    return true;
}

CDnsApiBinding& ProgramDnsBinding() {
    static CDnsApiBinding binding;
    if (!binding.IsLoaded())
        binding.Load();
    return binding;
}

// --- MX ---

uint32_t QueryMXRecords(CSMTPConnection& session, const std::string& domain, std::vector<MXRecord>& records, uint16_t,
                        void*) {
    using Clock = std::chrono::steady_clock;
    // One time-out for the whole lookup, the addresses included.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, session.m_nTimeout));
    records.clear();
    if (!session.m_DnsBinding.IsLoaded()) {
        platform::SetLastError(platform::win32::kCallNotImplemented);
        return 0;
    }
    std::vector<platform::MxRecord> found;
    if (!session.m_DnsBinding.QueryMx(domain, session.m_nTimeout, found)) {
        uint32_t status = platform::GetLastError();
        session.Log(Format("SMTP DnsQuery error :%s,%d", platform::ErrorText(status).c_str(), static_cast<int>(status)),
                    LogLevel::Basic);
        return status;
    }
    if (platform::HoldsNullMx(found)) {
        session.Log(Format("QueryMXRecords, the domain %s takes no mail (null MX)", domain.c_str()), LogLevel::Basic);
        return platform::dnsstatus::kNoRecords;
    }
    // ParseMxAnswer gives them in ascending order of preference already. Only the first few get an address, each
    // asked of the session's resolver with the time that is left; the others keep an empty one.
    for (const platform::MxRecord& record : found) {
        MXRecord entry;
        entry.m_nPreference = record.preference;
        entry.m_sHost = record.host;
        in_addr dotted{};
        if (::inet_aton(record.host.c_str(), &dotted) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            std::vector<unsigned char> answer;
            if (records.size() < kAddressedExchangers && left >= kShortestLookupMs &&
                session.m_DnsBinding.Query(record.host, platform::kDnsTypeA, static_cast<int>(left), answer))
                platform::ParseFirstAddressAnswer(answer.data(), answer.size(), entry.m_sAddress);
        }
        records.push_back(entry);
    }
    return 0;
}

// --- TXT ---

bool LoadDnsServers(std::vector<std::string>& servers) {
    servers = platform::ConfiguredDnsServers();
    return !servers.empty();
}

int DnsQueryRaw(const char* name, int dnsClass, int type, unsigned char* answer, size_t size) {
    if (dnsClass != 1 || type != platform::kDnsTypeTxt || !name || !answer)
        return -1;
    CDnsApiBinding& binding = ProgramDnsBinding();
    std::vector<std::string> servers;
    if (binding.m_Server.address.empty() && !LoadDnsServers(servers))
        return -2;
    std::vector<unsigned char> reply;
    if (!binding.Query(name, type, kTxtTimeoutMs, reply))
        return -1;
    if (reply.size() >= size) {
        platform::SetLastError(platform::win32::kInsufficientBuffer);
        return -1;
    }
    std::memcpy(answer, reply.data(), reply.size());
    return static_cast<int>(reply.size());
}

namespace {

// The first TXT record of a name into the buffer, through the own resolver (a text that does not fit is not
// found) or through the DNS query binding (a text that does not fit is cut).
int QueryTxt(const char* name, char* buffer, size_t size, bool ownResolver) {
    if (!name || std::strlen(name) > 254)
        return TXT_NAME_TOO_LONG;
    if (!buffer || size == 0)
        return TXT_NOT_FOUND;
    buffer[0] = '\0';
    std::vector<unsigned char> answer;
    if (ownResolver) {
        answer.resize(2049);
        int length = DnsQueryRaw(name, 1, platform::kDnsTypeTxt, answer.data(), answer.size());
        if (length < 0)
            return length == -1 ? TxtResultFromStatus(platform::GetLastError()) : TXT_NOT_FOUND;
        answer.resize(static_cast<size_t>(length));
    } else if (!ProgramDnsBinding().Query(name, platform::kDnsTypeTxt, kTxtTimeoutMs, answer)) {
        return TxtResultFromStatus(platform::GetLastError());
    }
    std::string text;
    if (!platform::ParseFirstTxtAnswer(answer.data(), answer.size(), text) || (ownResolver && text.size() >= size))
        return TXT_NOT_FOUND;
    size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return TXT_FOUND;
}

}  // namespace

int QueryTxtRecord(const char* name, char* buffer, size_t size) {
    return QueryTxt(name, buffer, size, true);
}

int QueryTxtRecordDnsQuery(const char* name, char* buffer, size_t size) {
    return QueryTxt(name, buffer, size, false);
}

int QueryDomainKeyPolicy(const char* selector, const char* domain, char* buffer, size_t size) {
    std::string sel = selector ? selector : "";
    std::string dom = domain ? domain : "";
    if (sel.size() + dom.size() > 234)
        return TXT_NAME_TOO_LONG;
    std::string name = sel.empty() ? "_policy._domainkey." + dom : sel + "._policy._domainkey." + dom;
    return QueryTxtRecord(name.c_str(), buffer, size);
}

int QueryDomainKey(bool useDnsQuery, const char* selector, const char* domain, char* buffer, size_t size) {
    std::string sel = selector ? selector : "";
    std::string dom = domain ? domain : "";
    std::string name = sel.empty() ? "_domainkey." + dom : sel + "._domainkey." + dom;
    if (name.size() > 243)
        return TXT_NAME_TOO_LONG;
    return useDnsQuery ? QueryTxtRecordDnsQuery(name.c_str(), buffer, size)
                       : QueryTxtRecord(name.c_str(), buffer, size);
}

}  // namespace qvEmailFramework
