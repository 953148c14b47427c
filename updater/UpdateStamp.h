#pragma once
// The updater's time stamps in the registry: REG_BINARY values of 16 bytes laid out as the framework's date
// object lies in memory - an OLE automation date (a little-endian double: days since 1899-12-30 0:00 with the
// time of day as the fraction, local time, whole seconds), a 4-byte status (0 valid, 1 invalid) and 4 zero bytes.
// The service keeps its stamp under "V4", the administration program its own under "V1"; the value is "6".
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

using UpdateStamp = std::array<uint8_t, 16>;

// The OLE automation date of a local time; `valid` (may be null) is false when the time lies outside the years
// 100 to 9999 or does not convert back to the same second.
double OleDateFromLocalTime(const struct tm& local, bool* valid = nullptr);
// The local time of an OLE automation date, whole seconds; false when it lies outside the years 100 to 9999.
bool LocalTimeFromOleDate(double date, struct tm& local);

// The stamp of a local time; with null, the stamp of a failed conversion (status 1).
UpdateStamp MakeUpdateStamp(const struct tm* local);
// The stamp of the current time.
UpdateStamp MakeUpdateStampNow();
// The stamp's time with the strftime format; "Invalid DateTime" for a stamp whose status is not 0 or whose date
// cannot be shown; empty when the value is not 16 bytes.
std::string FormatUpdateStamp(const std::vector<uint8_t>& value, const char* format);

// Writes the current time as the stamp of the section ("V4" or "V1") under HKLM Software\QUORVEL\ZER3IREDAZI;
// registry errors are ignored, as a missing stamp harms nothing.
void WriteUpdateStamp(const char* section);
// The stamp of the section formatted, or empty when there is none.
std::string ReadUpdateStampText(const char* section, const char* format);
