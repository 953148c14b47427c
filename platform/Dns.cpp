#include "platform/Dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/ErrorText.h"

namespace platform {

namespace {
using ResolverState = struct __res_state;
}  // namespace

bool ParseMxAnswer(const unsigned char* answer, size_t length, std::vector<MxRecord>& records) {
    records.clear();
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
        if (ns_rr_type(rr) != ns_t_mx || ns_rr_class(rr) != ns_c_in)
            continue;
        if (ns_rr_rdlen(rr) < 3)
            return false;
        const unsigned char* rdata = ns_rr_rdata(rr);
        char host[NS_MAXDNAME];
        if (::ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), rdata + 2, host, sizeof(host)) < 0)
            return false;
        records.push_back({static_cast<uint16_t>((rdata[0] << 8) | rdata[1]), host});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
    return true;
}

bool MxLookup(const std::string& domain, int timeoutMs, std::vector<MxRecord>& records) {
    records.clear();
    if (domain.empty() || domain.size() >= NS_MAXDNAME) {
        SetLastError(dnsstatus::kNameError);
        return false;
    }
    auto state = std::make_unique<ResolverState>();
    std::memset(state.get(), 0, sizeof(*state));
    if (::res_ninit(state.get()) != 0) {
        ::res_nclose(state.get());
        SetLastError(dnsstatus::kServerFailure);
        return false;
    }
    // The resolver waits `retrans` seconds for each server on each try: one try, the time shared by the servers.
    int servers = std::max(1, state->nscount);
    int seconds = std::max(1, timeoutMs / 1000);
    state->retry = 1;
    state->retrans = std::max(1, seconds / servers);

    std::vector<unsigned char> answer(NS_MAXMSG);
    int length =
        ::res_nquery(state.get(), domain.c_str(), ns_c_in, ns_t_mx, answer.data(), static_cast<int>(answer.size()));
    int herr = state->res_h_errno;
    ::res_nclose(state.get());
    if (length < 0) {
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
    if (!ParseMxAnswer(answer.data(), static_cast<size_t>(std::min<int>(length, NS_MAXMSG)), records)) {
        SetLastError(dnsstatus::kBadPacket);
        return false;
    }
    return true;
}

}  // namespace platform
