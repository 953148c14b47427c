#pragma once
// The texts of the service's events, as a message file holds them for a reader of the log: each event id has a
// text of its own in which %1, %2, ... stand for its insertion strings. The event source writes the filled text
// into the log line (after the type and the id), so that syslog and the event log file both read as sentences;
// the reader of the log takes the insertion strings back out of it.
#include <cstdint>
#include <string>
#include <vector>

// The events the service writes beyond the framework's own.
inline constexpr uint32_t kEventStartFailed = 0xC0000010;      // display name, what failed
inline constexpr uint32_t kEventGatewayNoListen = 0xC0000011;  // address, port, the system's reason

// The text of the event with its insertion strings filled in. An id without a text for that many strings gives
// the strings themselves, joined by " | ".
std::string FormatEventMessage(uint32_t eventId, const std::vector<std::string>& strings);

// The insertion strings of a text that FormatEventMessage made; false when the text is not one of the id's texts.
bool ParseEventMessage(uint32_t eventId, const std::string& text, std::vector<std::string>& strings);
