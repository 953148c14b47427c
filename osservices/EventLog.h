#pragma once
// The event log: an event source that reports events (type, id, insertion strings). With a syslog socket at
// dev/log below the machine root, each event is one datagram with facility daemon and the source name as tag;
// without one (or when it refuses), one line per event is appended to the event log file below the machine root.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace eventlog {
constexpr uint16_t kSuccess = 0x0000;
constexpr uint16_t kError = 0x0001;
constexpr uint16_t kWarning = 0x0002;
constexpr uint16_t kInformation = 0x0004;
constexpr uint16_t kAuditSuccess = 0x0008;
constexpr uint16_t kAuditFailure = 0x0010;
}  // namespace eventlog

class EventLog {
  public:
    EventLog() = default;
    ~EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // RegisterEventSource: `server` empty or this machine. DeregisterEventSource. Both true/false with the Win32
    // error in platform::GetLastError().
    bool Register(const std::string& server, const std::string& source);
    bool Deregister();
    bool IsRegistered() const;
    const std::string& Source() const { return m_Source; }

    // ReportEvent. The line carries `message`, the event's text with its strings filled in, when the source
    // gives one, else the strings themselves; binary data is written as hex after them. Fails with 6 when no
    // source is registered, and with 32 (the event is lost) when the file's lock stayed held for a second (after
    // such a miss the next events only try the lock, until it is had again).
    bool Report(uint16_t type, uint16_t category, uint32_t eventId, const std::vector<std::string>& strings,
                const void* data = nullptr, size_t dataSize = 0, std::string_view message = {});

    // For a service that runs as a user of its own: makes the event log file when it is missing and gives it to
    // the user `uid`, so that the service's events reach it whenever the syslog socket does not take them. Its
    // folder stays root's (every user may pass), so that user can write the file but never change what its name
    // stands for; a link is not followed. True, or false with the Win32 error set.
    static bool PrepareFileFor(uid_t uid);

    // The syslog socket; empty gives back the default, dev/log below the machine root.
    static void SetSyslogSocketPath(const std::string& path);
    static std::string SyslogSocketPath();

    // The text of one event, as both the datagram and the file line carry it.
    static std::string EventText(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings,
                                 const void* data, size_t dataSize, std::string_view message = {});

  private:
    mutable std::mutex m_Mutex;
    bool m_Registered = false;
    std::string m_Source;
};

}  // namespace platform
