#pragma once
// The texts of the service's events, as a message file holds them for a reader of the log: each event id has a
// text of its own in which %1, %2, ... stand for its insertion strings. The event source writes the filled text
// into the log line (after the type and the id), so that syslog and the event log file both read as sentences;
// the reader of the log takes the insertion strings back out of it.
#include <cstdint>
#include <string>
#include <vector>

// The framework's events (informational 0x4..., errors 0xC...); the comment names the insertion strings.
inline constexpr uint32_t kEventStarted = 0x40000001;           // display name
inline constexpr uint32_t kEventInstalled = 0x40000002;         // display name
inline constexpr uint32_t kEventStopped = 0x40000003;           // display name
inline constexpr uint32_t kEventPaused = 0x40000004;            // display name
inline constexpr uint32_t kEventContinued = 0x40000005;         // display name
inline constexpr uint32_t kEventShutdown = 0x40000009;          // display name; never written (no shutdown control)
inline constexpr uint32_t kEventText = 0x40000010;              // any text
inline constexpr uint32_t kEventIntervalChanged = 0x40000011;   // a user-defined control's new interval in ms
inline constexpr uint32_t kEventManagerNotOpened = 0xC0000006;  // the system's reason
inline constexpr uint32_t kEventServiceNotOpened = 0xC0000007;  // the system's reason
inline constexpr uint32_t kEventNotRemoved = 0xC0000008;        // the system's reason
inline constexpr uint32_t kEventNotStarted = 0xC000000A;        // the system's reason
inline constexpr uint32_t kEventNotStopped = 0xC000000B;        // the error number
inline constexpr uint32_t kEventNotContinued = 0xC000000C;      // the system's reason
inline constexpr uint32_t kEventNotPaused = 0xC000000D;         // the system's reason
inline constexpr uint32_t kEventStateNotReached = 0xC000000E;   // the reason, the state, what the service said
inline constexpr uint32_t kEventStatusNotQueried = 0xC000000F;  // the system's reason

// The events the service writes beyond the framework's own.
inline constexpr uint32_t kEventStartFailed = 0xC0000010;      // display name, what failed
inline constexpr uint32_t kEventGatewayNoListen = 0xC0000011;  // address, port, the system's reason
inline constexpr uint32_t kEventMailSetAside = 0x80000012;     // the folders and where they went, the service's user
inline constexpr uint32_t kEventOthersMailboxes =
    0x80000013;  // the accounts and their folders, the user who wrote them

// The text of the event with its insertion strings filled in. An id without a text for that many strings gives
// the strings themselves, joined by " | ".
std::string FormatEventMessage(uint32_t eventId, const std::vector<std::string>& strings);

// The insertion strings of a text that FormatEventMessage made; false when the text is not one of the id's texts.
bool ParseEventMessage(uint32_t eventId, const std::string& text, std::vector<std::string>& strings);
