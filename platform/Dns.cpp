/*
 * Sends one DNS query over its own sockets, so that a single deadline and an optional stop signal
 * bound the whole lookup, and reads answer messages into MX, TXT and A values. The system resolver
 * only supplies the configuration and builds the query. DnsQuery picks the servers, asks each over
 * UDP within a share of the time left, asks again over TCP when the reply is truncated, and judges
 * the reply's rcode and answer count. MxLookup chains DnsQuery, ParseMxAnswer and HoldsNullMx. The
 * parsers share VisitAnswers, which walks the answer section with the resolver library's ns_*
 * parser.
 */
#include "platform/Dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/ResolverState.h"
#include "platform/WorkerSignal.h"

namespace platform {

namespace {
using ResolverState = struct __res_state;
}  // namespace

namespace {

// What a visitor tells VisitAnswers: go on to the next record, end the walk as a success, or end
// it as a malformed message.
enum class Visit { Next, Stop, Malformed };

// Hands each answer record of class IN and `type` to `visit`, in answer order, until it says stop. False when the
// message or a record is malformed.
template <typename Visitor>
bool VisitAnswers(const unsigned char* answer, size_t length, ns_type type, Visitor visit) {
    // A longer buffer cannot be one DNS message, and the check keeps the cast to int below from
    // overflowing.
    if (length > NS_MAXMSG)
        return false;
    ns_msg message;
    if (::ns_initparse(answer, static_cast<int>(length), &message) != 0)
        return false;
    // The count comes from the header; a record that cannot be parsed, such as one the count
    // claims but the bytes lack, makes the whole message malformed.
    int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (::ns_parserr(&message, ns_s_an, i, &rr) != 0)
            return false;
        // Records of other types or classes, such as a CNAME ahead of the MX records, are passed
        // over without calling the visitor.
        if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in)
            continue;
        Visit next = visit(message, rr);
        // Stop ends the walk with true and Malformed with false; records visited before either are
        // kept by the caller.
        if (next != Visit::Next)
            return next == Visit::Stop;
    }
    return true;
}

}  // namespace

bool ParseMxAnswer(const unsigned char* answer, size_t length, std::vector<MxRecord>& records) {
    records.clear();
    bool ok = VisitAnswers(answer, length, ns_t_mx, [&records](ns_msg& message, ns_rr& rr) {
        // MX data is a two-byte preference and then a name, and even the root name takes one byte,
        // so fewer than three bytes cannot hold a record.
        if (ns_rr_rdlen(rr) < 3)
            return Visit::Malformed;
        const unsigned char* rdata = ns_rr_rdata(rr);
        char host[NS_MAXDNAME];
        // The exchange name may be compressed, with pointers anywhere in the message, so it is
        // expanded against the whole message's bounds and not just the record's data.
        if (::ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), rdata + 2, host, sizeof(host)) < 0)
            return Visit::Malformed;
        // The preference is big-endian: the bytes 0x00 0x0A give 10.
        records.push_back({static_cast<uint16_t>((rdata[0] << 8) | rdata[1]), host});
        return Visit::Next;
    });
    // The stable sort keeps answer order among equal preferences: (20,a),(10,b),(10,c) becomes b,
    // c, a. Records gathered before a malformed one are still sorted and returned, although the
    // result is false.
    std::stable_sort(records.begin(), records.end(),
                     [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
    return ok;
}

bool HoldsNullMx(const std::vector<MxRecord>& records) {
    return std::any_of(records.begin(), records.end(),
                       [](const MxRecord& record) { return record.host.empty() || record.host == "."; });
}

bool ParseFirstTxtAnswer(const unsigned char* answer, size_t length, std::string& text) {
    text.clear();
    bool found = false;
    bool ok = VisitAnswers(answer, length, ns_t_txt, [&](ns_msg&, ns_rr& rr) {
        // TXT data is a run of character-strings, each a length byte and then that many bytes: 03
        // a b c 02 d e gives "abcde". A length that runs past the record's data makes it
        // malformed.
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
    // Partial text from a malformed record is dropped, so the caller never sees half a record.
    if (!ok || !found)
        text.clear();
    return ok && found;
}

bool ParseFirstAddressAnswer(const unsigned char* answer, size_t length, std::string& address) {
    address.clear();
    bool ok = VisitAnswers(answer, length, ns_t_a, [&address](ns_msg&, ns_rr& rr) {
        // An A record's data must be exactly the four address bytes.
        if (ns_rr_rdlen(rr) != 4)
            return Visit::Malformed;
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof(text)))
            return Visit::Malformed;
        address = text;
        return Visit::Stop;
    });
    if (!ok)
        address.clear();
    // An empty address after a clean walk means that the message held no A record.
    return ok && !address.empty();
}

namespace {

using Clock = std::chrono::steady_clock;

// One name server's socket address, IPv4 or IPv6.
struct ServerAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The servers to ask: the one given, else the resolver's configured ones (IPv6 ones too) in its order.
std::vector<ServerAddress> ServersToAsk(ResolverState* state, const DnsServer* server) {
    std::vector<ServerAddress> servers;
    // A given server is taken only in IPv4 dotted form; an address inet_pton rejects leaves the
    // list empty, which DnsQuery reports as a server failure.
    if (server) {
        ServerAddress entry;
        auto* in = reinterpret_cast<sockaddr_in*>(&entry.address);
        in->sin_family = AF_INET;
        in->sin_port = htons(server->port);
        if (::inet_pton(AF_INET, server->address.c_str(), &in->sin_addr) == 1) {
            entry.length = sizeof(sockaddr_in);
            servers.push_back(entry);
        }
        return servers;
    }
    // A slot of nsaddr_list that is not IPv4 may hold an IPv6 server in the resolver's extension
    // table at the same index; slots of neither kind are skipped. MAXNS keeps the index inside
    // both arrays.
    for (int i = 0; i < state->nscount && i < MAXNS; ++i) {
        ServerAddress entry;
        if (state->nsaddr_list[i].sin_family == AF_INET) {
            std::memcpy(&entry.address, &state->nsaddr_list[i], sizeof(sockaddr_in));
            entry.length = sizeof(sockaddr_in);
        } else if (state->_u._ext.nsaddrs[i] && state->_u._ext.nsaddrs[i]->sin6_family == AF_INET6) {
            std::memcpy(&entry.address, state->_u._ext.nsaddrs[i], sizeof(sockaddr_in6));
            entry.length = sizeof(sockaddr_in6);
        } else {
            continue;
        }
        servers.push_back(entry);
    }
    return servers;
}

// Waits for `events` on `fd` until `deadline`; false when it passed first, the wait failed or `stop` (may be null)
// was raised.
bool WaitUntil(int fd, short events, Clock::time_point deadline, const WorkerSignal* stop) {
    for (;;) {
        if (stop && stop->IsRaised())
            return false;
        // Rounding up turns a remainder under one millisecond into a 1 ms wait instead of a zero
        // timeout that would make poll return at once and spin.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entries[2] = {{fd, events, 0}, {stop ? stop->GetFd() : -1, POLLIN, 0}};
        // A signal without a descriptor is asked at least once a second.
        if (stop && entries[1].fd < 0)
            left = std::min<decltype(left)>(left, 1000);
        // The timeout is capped so that it fits poll's int argument. The stop entry is left out of
        // the count when it has no descriptor.
        int rc =
            ::poll(entries, entries[1].fd < 0 ? 1 : 2, static_cast<int>(std::min<decltype(left)>(left, INT32_MAX)));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return false;
        // Only the stop descriptor being readable loops back to the IsRaised test at the top.
        // Error or hang-up on `fd` also counts as ready, so that the following recv or send
        // reports it.
        if (entries[0].revents)
            return true;
    }
}

// Whether `reply` answers `query`: the same id, the response bit, and the same question (names in any case).
bool AnswersQuery(const unsigned char* reply, size_t length, const std::vector<unsigned char>& query) {
    // The reply must be at least as long as the query and match its id in bytes 0 and 1; bit 0x80
    // of byte 2 marks a response, and bytes 4 and 5 hold the question count.
    if (length < query.size() || reply[0] != query[0] || reply[1] != query[1] || (reply[2] & 0x80) == 0)
        return false;
    if (reply[4] != query[4] || reply[5] != query[5])
        return false;
    // From the end of the fixed header (NS_HFIXEDSZ, 12 bytes) to the query's end lies the
    // question, compared letter by letter without regard to case.
    for (size_t i = NS_HFIXEDSZ; i < query.size(); ++i)
        if (std::tolower(reply[i]) != std::tolower(query[i]))
            return false;
    return true;
}

// The query over UDP: the first reply that answers it before `deadline`, else an empty one.
std::vector<unsigned char> AskOverUdp(const ServerAddress& server, const std::vector<unsigned char>& query,
                                      Clock::time_point deadline, const WorkerSignal* stop) {
    FileDescriptor socket(::socket(server.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Connected, so that only the server's own datagrams come in.
    if (!socket || ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0 ||
        ::send(socket.Get(), query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size()))
        return {};
    // The buffer takes the largest message. A datagram that does not answer the query, such as a
    // stale one, is dropped, and the wait goes on until the deadline.
    std::vector<unsigned char> reply(NS_MAXMSG);
    while (WaitUntil(socket.Get(), POLLIN, deadline, stop)) {
        ssize_t got = ::recv(socket.Get(), reply.data(), reply.size(), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0)
            return {};
        if (AnswersQuery(reply.data(), static_cast<size_t>(got), query)) {
            reply.resize(static_cast<size_t>(got));
            return reply;
        }
    }
    return {};
}

// Reads exactly `size` bytes before `deadline`.
bool ReceiveBefore(int fd, unsigned char* data, size_t size, Clock::time_point deadline, const WorkerSignal* stop) {
    size_t have = 0;
    while (have < size) {
        if (!WaitUntil(fd, POLLIN, deadline, stop))
            return false;
        ssize_t got = ::recv(fd, data + have, size - have, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

// The query over TCP, connect, request and reply all before `deadline`; an empty reply when that fails. The
// resolver's own TCP path would wait without end on a server that accepts and never answers.
std::vector<unsigned char> AskOverTcp(const ServerAddress& server, const std::vector<unsigned char>& query,
                                      Clock::time_point deadline, const WorkerSignal* stop) {
    FileDescriptor socket(::socket(server.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket)
        return {};
    // A non-blocking connect usually reports EINPROGRESS; the outcome is known once the socket is
    // writable, from SO_ERROR.
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0) {
        int error = 0;
        socklen_t errorLength = sizeof(error);
        if ((errno != EINPROGRESS && errno != EINTR) || !WaitUntil(socket.Get(), POLLOUT, deadline, stop) ||
            ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0)
            return {};
    }
    // DNS over TCP puts a two-byte big-endian length before the message; the query was built into
    // NS_PACKETSZ bytes, so it always fits.
    std::vector<unsigned char> request = {static_cast<unsigned char>(query.size() >> 8),
                                          static_cast<unsigned char>(query.size())};
    request.insert(request.end(), query.begin(), query.end());
    for (size_t sent = 0; sent < request.size();) {
        if (!WaitUntil(socket.Get(), POLLOUT, deadline, stop))
            return {};
        ssize_t done = ::send(socket.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (done < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (done <= 0)
            return {};
        sent += static_cast<size_t>(done);
    }
    unsigned char prefix[2];
    if (!ReceiveBefore(socket.Get(), prefix, sizeof(prefix), deadline, stop))
        return {};
    // A zero length gives an empty reply, which AnswersQuery rejects because it is shorter than
    // the query.
    std::vector<unsigned char> reply(static_cast<size_t>((prefix[0] << 8) | prefix[1]));
    if (!ReceiveBefore(socket.Get(), reply.data(), reply.size(), deadline, stop) ||
        !AnswersQuery(reply.data(), reply.size(), query))
        return {};
    return reply;
}

enum class Outcome { Answer, NoSuchName, NoData, TryNext };

// What an answer message says, as the resolver reads it: an answer needs NOERROR and at least one record.
Outcome Judge(const std::vector<unsigned char>& reply) {
    // The low four bits of byte 3 hold the rcode, and bytes 6 and 7 the answer count. The reply
    // already passed AnswersQuery, so it holds at least the fixed header.
    const int rcode = reply[3] & 0x0F;
    const int answers = (reply[6] << 8) | reply[7];
    if (rcode == ns_r_nxdomain)
        return Outcome::NoSuchName;
    if (rcode != ns_r_noerror)
        return Outcome::TryNext;
    return answers == 0 ? Outcome::NoData : Outcome::Answer;
}

}  // namespace

bool DnsQuery(const std::string& name, int type, int timeoutMs, const DnsServer* server,
              std::vector<unsigned char>& answer) {
    return DnsQuery(name, type, timeoutMs, server, answer, nullptr);
}

bool DnsQuery(const std::string& name, int type, int timeoutMs, const DnsServer* server,
              std::vector<unsigned char>& answer, const WorkerSignal* stop) {
    answer.clear();
    // An empty name or one too long for a domain name is a name error without asking any server.
    if (name.empty() || name.size() >= NS_MAXDNAME) {
        SetLastError(dnsstatus::kNameError);
        return false;
    }
    // One deadline for the whole lookup, whatever the servers do.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(1000, timeoutMs));
    Resolver resolver;
    ResolverState* state = resolver.Get();
    if (!resolver.Ready()) {
        SetLastError(dnsstatus::kServerFailure);
        return false;
    }
    const std::vector<ServerAddress> servers = ServersToAsk(state, server);
    std::vector<unsigned char> query(NS_PACKETSZ);
    // res_nmkquery returns the query's length, or -1 on failure; anything shorter than a header
    // cannot be a query.
    int queryLength = ::res_nmkquery(state, ns_o_query, name.c_str(), ns_c_in, type, nullptr, 0, nullptr, query.data(),
                                     static_cast<int>(query.size()));
    if (servers.empty() || queryLength < NS_HFIXEDSZ) {
        SetLastError(dnsstatus::kServerFailure);
        return false;
    }
    query.resize(static_cast<size_t>(queryLength));

    // Each server in turn gets its share of the time left over UDP; a truncated answer is asked again over TCP
    // of the same server with all the time left.
    for (size_t i = 0; i < servers.size(); ++i) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        // With three servers and 3000 ms left, the first gets 1000 ms. If it times out, the second
        // gets 2000/2 = 1000 ms, and a server that fails at once leaves more for the rest. The TC
        // bit (0x02 of byte 2) sends the same server over TCP with all the time left.
        const Clock::time_point share = now + (deadline - now) / static_cast<int>(servers.size() - i);
        std::vector<unsigned char> reply = AskOverUdp(servers[i], query, share, stop);
        if (!reply.empty() && (reply[2] & 0x02) != 0)
            reply = AskOverTcp(servers[i], query, deadline, stop);
        // A raised stop ends the loop even when a reply came, so the stop error wins.
        if (stop && stop->IsRaised())
            break;
        // No reply covers a timeout, a socket failure, or a truncated UDP reply whose TCP retry
        // failed; the next server is asked.
        if (reply.empty())
            continue;
        switch (Judge(reply)) {
            case Outcome::Answer:
                answer.swap(reply);
                return true;
            // NXDOMAIN and an answer without records are final, so no other server is asked; only
            // other rcodes fall through to the next.
            case Outcome::NoSuchName:
                SetLastError(dnsstatus::kNameError);
                return false;
            case Outcome::NoData:
                SetLastError(dnsstatus::kNoRecords);
                return false;
            case Outcome::TryNext:
                break;
        }
    }
    // A stop is told apart from servers that did not answer.
    if (stop && stop->IsRaised()) {
        SetLastError(win32::kOperationAborted);
        return false;
    }
    // No server answered in time, or every one failed.
    SetLastError(dnsstatus::kServerFailure);
    return false;
}

bool MxLookup(const std::string& domain, int timeoutMs, std::vector<MxRecord>& records, const DnsServer* server,
              const WorkerSignal* stop) {
    records.clear();
    std::vector<unsigned char> answer;
    if (!DnsQuery(domain, kDnsTypeMx, timeoutMs, server, answer, stop))
        return false;
    // An answer that holds no MX record, say only a CNAME, passes here and leaves an empty list
    // with true.
    if (!ParseMxAnswer(answer.data(), answer.size(), records)) {
        SetLastError(dnsstatus::kBadPacket);
        return false;
    }
    // A null MX anywhere in the list makes the domain refuse mail, whatever other records stand
    // beside it.
    if (HoldsNullMx(records)) {
        records.clear();
        SetLastError(dnsstatus::kNoRecords);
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
    // Only IPv4 servers are listed; IPv6 ones that ServersToAsk would use are skipped here.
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
