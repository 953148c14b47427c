/*
 * Frames each Message as a header of fourteen 32-bit words in host byte order, followed by an
 * optional payload, and sends it as one packet. It parses such packets back, rejecting any whose
 * magic word is wrong or whose kind lies outside Hello to Response. Send and Receive share the
 * field order and kMaxPayload, so any change to the layout must be made in both.
 * status.serviceFlags is not carried. JoinArguments and SplitArguments pack an argument list into
 * the payload as NUL-ended strings.
 */
#include "osservices/ServiceWire.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

namespace platform::servicewire {

namespace {

constexpr uint32_t kMagic = 0x54535643;  // "TSVC"
constexpr size_t kFields = 14;
// 14 words of 4 bytes: a 56-byte header.
constexpr size_t kHeaderSize = kFields * sizeof(uint32_t);
constexpr size_t kMaxPayload = 60 * 1024;

}  // namespace

bool Send(int fd, const Message& m, std::string_view payload) {
    if (payload.size() > kMaxPayload) {
        errno = EMSGSIZE;
        return false;
    }
    const ServiceStatus& s = m.status;
    uint32_t fields[kFields] = {kMagic,
                                static_cast<uint32_t>(m.kind),
                                m.seq,
                                m.code,
                                m.eventType,
                                m.result,
                                s.serviceType,
                                s.currentState,
                                s.controlsAccepted,
                                s.win32ExitCode,
                                s.serviceSpecificExitCode,
                                s.checkPoint,
                                s.waitHint,
                                s.processId};
    // Header and payload go into one buffer so that a single send makes a single packet.
    std::string packet(kHeaderSize + payload.size(), '\0');
    std::memcpy(packet.data(), fields, kHeaderSize);
    if (!payload.empty())
        std::memcpy(packet.data() + kHeaderSize, payload.data(), payload.size());
    for (;;) {
        ssize_t n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A partial send also counts as failure; errno is left as send set it.
        return n == static_cast<ssize_t>(packet.size());
    }
}

bool Receive(int fd, Message& m, std::string* payload) {
    // One byte more than the largest legal packet. With MSG_TRUNC, recv returns the packet's real
    // length, so an oversized packet yields a length above this size and is rejected as EBADMSG.
    std::string packet(kHeaderSize + kMaxPayload + 1, '\0');
    ssize_t n;
    do {
        n = ::recv(fd, packet.data(), packet.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // A zero-length read is the peer's end of connection, told apart from a failure by errno
        // 0.
        if (n == 0)
            errno = 0;
        return false;
    }
    uint32_t fields[kFields];
    if (static_cast<size_t>(n) < kHeaderSize || static_cast<size_t>(n) > packet.size()) {
        errno = EBADMSG;
        return false;
    }
    std::memcpy(fields, packet.data(), kHeaderSize);
    if (fields[0] != kMagic || fields[1] < static_cast<uint32_t>(Kind::Hello) ||
        fields[1] > static_cast<uint32_t>(Kind::Response)) {
        errno = EBADMSG;
        return false;
    }
    m.kind = static_cast<Kind>(fields[1]);
    m.seq = fields[2];
    m.code = fields[3];
    m.eventType = fields[4];
    m.result = fields[5];
    m.status.serviceType = fields[6];
    m.status.currentState = fields[7];
    m.status.controlsAccepted = fields[8];
    m.status.win32ExitCode = fields[9];
    m.status.serviceSpecificExitCode = fields[10];
    m.status.checkPoint = fields[11];
    m.status.waitHint = fields[12];
    m.status.processId = fields[13];
    if (payload)
        payload->assign(packet.data() + kHeaderSize, static_cast<size_t>(n) - kHeaderSize);
    return true;
}

std::string JoinArguments(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        out += arg;
        out += '\0';
    }
    return out;
}

// Each NUL ends one argument, and a last piece without a NUL still counts. "a\0b\0" gives
// {"a","b"}, "a\0\0b" gives {"a","","b"}, and an empty payload gives no arguments. This means
// JoinArguments output round-trips, {""} included.
std::vector<std::string> SplitArguments(std::string_view payload) {
    std::vector<std::string> args;
    while (!payload.empty()) {
        size_t nul = payload.find('\0');
        args.emplace_back(payload.substr(0, nul));
        if (nul == std::string_view::npos)
            break;
        payload.remove_prefix(nul + 1);
    }
    return args;
}

}  // namespace platform::servicewire
