#pragma once
// The packets that pass between a service's supervisor (tarvik-svchost) and its process over the inherited control
// channel, and between a controlling caller and the supervisor over the control socket. Both are local
// SOCK_SEQPACKET sockets, so one packet is one message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "osservices/ServiceTypes.h"

namespace platform::servicewire {

// The environment variable that names the service process's control-channel descriptor.
constexpr const char* kChannelVariable = "TARVIK_SERVICE_CHANNEL";
// The descriptor number tarvik-svchost gives the channel in the service process.
constexpr int kChannelFd = 3;

enum class Kind : uint32_t {
    Hello = 1,         // service → supervisor: the dispatcher is connected; payload: the table's service names
    Start = 2,         // supervisor → service: run ServiceMain; payload: the arguments, NUL-separated
    Control = 3,       // supervisor → service: call the handler with `code` and `eventType`
    ControlReply = 4,  // service → supervisor: the handler's result in `result`
    Status = 5,        // service → supervisor: SetServiceStatus
    Request = 6,       // caller → supervisor: send control `code`; `status.waitHint`: how many milliseconds the
                       // caller still waits for the answer (0: not said), past which the control is not begun
    Response = 7,      // supervisor → caller: `result` and the status after the control
};

struct Message {
    Kind kind = Kind::Hello;
    uint32_t seq = 0;
    uint32_t code = 0;
    uint32_t eventType = 0;
    uint32_t result = 0;
    ServiceStatus status;
};

// Sends one packet; false on failure (errno tells).
bool Send(int fd, const Message& message, std::string_view payload = {});
// Receives one packet. False at the end of the connection (errno 0), on failure, or for a packet that is not one
// of ours (errno EBADMSG).
bool Receive(int fd, Message& message, std::string* payload = nullptr);

std::string JoinArguments(const std::vector<std::string>& args);
std::vector<std::string> SplitArguments(std::string_view payload);

}  // namespace platform::servicewire
