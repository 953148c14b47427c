#include "platform/Dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>

#include "platform/ErrorText.h"
#include "platform/ResolverState.h"

namespace platform {

namespace {
using ResolverState = struct __res_state;
}  // namespace

namespace {

enum class Visit { Next, Stop, Malformed };

// Hands each answer record of class IN and `type` to `visit`, in answer order, until it says stop. False when the
// message or a record is malformed.
template <typename Visitor>
bool VisitAnswers(const unsigned char* answer, size_t length, ns_type type, Visitor visit) {
    if (length > NS_MAXMSG)
        return false;
    ns_msg message;
    if (::ns_initparse(answer, static_cast<int>(length), &message) != 0)
        return false;
    int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (::ns_parserr(&message, ns_s_an, i, &rr) != 0)
            return false;
        if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in)
            continue;
        Visit next = visit(message, rr);
        if (next != Visit::Next)
            return next == Visit::Stop;
    }
    return true;
}

}  // namespace

bool ParseMxAnswer(const unsigned char* answer, size_t length, std::vector<MxRecord>& records) {
    records.clear();
    bool ok = VisitAnswers(answer, length, ns_t_mx, [&records](ns_msg& message, ns_rr& rr) {
        if (ns_rr_rdlen(rr) < 3)
            return Visit::Malformed;
        const unsigned char* rdata = ns_rr_rdata(rr);
        char host[NS_MAXDNAME];
        if (::ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), rdata + 2, host, sizeof(host)) < 0)
            return Visit::Malformed;
        records.push_back({static_cast<uint16_t>((rdata[0] << 8) | rdata[1]), host});
        return Visit::Next;
    });
    std::stable_sort(records.begin(), records.end(),
                     [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
    return ok;
}

bool ParseFirstTxtAnswer(const unsigned char* answer, size_t length, std::string& text) {
    text.clear();
    bool found = false;
    bool ok = VisitAnswers(answer, length, ns_t_txt, [&](ns_msg&, ns_rr& rr) {
        const unsigned char* p = ns_rr_rdata(rr);
        const unsigned char* end = p + ns_rr_rdlen(rr);
        while (p < end) {
            size_t piece = *p++;
            if (piece > static_cast<size_t>(end - p))
                return Visit::Malformed;
            text.append(reinterpret_cast<const char*>(p), piece);
            p += piece;
        }
        found = true;
        return Visit::Stop;
    });
    if (!ok || !found)
        text.clear();
    return ok && found;
}

bool DnsQuery(const std::string& name, int type, int timeoutMs, const DnsServer* server,
              std::vector<unsigned char>& answer) {
    answer.clear();
    if (name.empty() || name.size() >= NS_MAXDNAME) {
        SetLastError(dnsstatus::kNameError);
        return false;
    }
    Resolver resolver;
    ResolverState* state = resolver.Get();
    if (!resolver.Ready()) {
        SetLastError(dnsstatus::kServerFailure);
        return false;
    }
    if (server) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port);
        if (::inet_pton(AF_INET, server->address.c_str(), &address.sin_addr) != 1) {
            SetLastError(dnsstatus::kServerFailure);
            return false;
        }
        state->nsaddr_list[0] = address;
        state->nscount = 1;
    }
    // The resolver waits `retrans` seconds for each server on each try: one try, the time shared by the servers.
    int servers = std::max(1, state->nscount);
    int seconds = std::max(1, timeoutMs / 1000);
    state->retry = 1;
    state->retrans = std::max(1, seconds / servers);

    answer.resize(NS_MAXMSG);
    int length = ::res_nquery(state, name.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
    int herr = state->res_h_errno;
    if (length < 0) {
        answer.clear();
        switch (herr) {
            case HOST_NOT_FOUND:
                SetLastError(dnsstatus::kNameError);
                break;
            case NO_DATA:
                SetLastError(dnsstatus::kNoRecords);
                break;
            default:
                SetLastError(dnsstatus::kServerFailure);
                break;
        }
        return false;
    }
    answer.resize(static_cast<size_t>(std::min<int>(length, NS_MAXMSG)));
    return true;
}

bool MxLookup(const std::string& domain, int timeoutMs, std::vector<MxRecord>& records, const DnsServer* server) {
    records.clear();
    std::vector<unsigned char> answer;
    if (!DnsQuery(domain, kDnsTypeMx, timeoutMs, server, answer))
        return false;
    if (!ParseMxAnswer(answer.data(), answer.size(), records)) {
        SetLastError(dnsstatus::kBadPacket);
        return false;
    }
    return true;
}

std::vector<std::string> ConfiguredDnsServers() {
    std::vector<std::string> servers;
    Resolver resolver;
    if (!resolver.Ready())
        return servers;
    ResolverState* state = resolver.Get();
    for (int i = 0; i < state->nscount && i < MAXNS; ++i) {
        const sockaddr_in& address = state->nsaddr_list[i];
        if (address.sin_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)))
            servers.emplace_back(text);
    }
    return servers;
}

}  // namespace platform
