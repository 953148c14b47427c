/*
 * Stores the time of an update check or install as a binary registry value and reads it back as
 * text. A local time becomes an OLE Automation date, counting days since 1899-12-30 with the time
 * of day as the fraction, through the civil-day conversions. MakeUpdateStamp packs the date's bits
 * with a validity word, WriteUpdateStamp stores the stamp under a section, and FormatUpdateStamp
 * turns a stored value back into text. The Finish methods also remove the fetched list, its
 * signature and the emptied update folder.
 */
#include "updater/UpdateStamp.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/RegistryAccess.h"
#include "updater/Updater.h"

namespace {

constexpr const char* kCompanyKey = "QUORVEL\\ZER3IREDAZI";
constexpr const char* kStampValue = "6";
constexpr double kSecondsPerDay = 86400.0;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Counting years from March puts the leap day last. Tracing 1970-01-01 gives era 4 and doe
    // 135080, whose total with the era, 719468, the last line subtracts, so that date is day 0.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    // This is the inverse of DaysFromCivil. 146097 is the number of days in 400 Gregorian years,
    // and the era division rounds down for days before the origin.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

const int64_t kOleEpoch = DaysFromCivil(1899, 12, 30);

// Compares only the calendar and clock fields, ignoring weekday, day of year and the daylight
// flag.
bool SameSecond(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

void PutLittleEndian(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLittleEndian(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

}  // namespace

// Returns the date even when it is invalid. valid, if given, is true only for years 100 to 9999
// when converting back gives the same fields. That fails for fields such as February 30, or a leap
// second, since tm_sec 60 is counted as 59.
double OleDateFromLocalTime(const struct tm& local, bool* valid) {
    int64_t year = local.tm_year + 1900LL;
    int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)) - kOleEpoch;
    int seconds = local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59);
    // Before the epoch the fraction still counts forward from midnight: -1.25 is 1899-12-29 06:00.
    double date = days >= 0 ? static_cast<double>(days) + seconds / kSecondsPerDay
                            : static_cast<double>(days) - seconds / kSecondsPerDay;
    if (valid) {
        struct tm back {};
        *valid = year >= 100 && year <= 9999 && LocalTimeFromOleDate(date, back) && SameSecond(back, local);
    }
    return date;
}

bool LocalTimeFromOleDate(double date, struct tm& local) {
    // The framework's range: the years 100 to 9999 (before 1899 the whole part alone gives the day).
    if (!std::isfinite(date) || std::trunc(date) < -657434.0 || date >= 2958466.0)
        return false;
    double whole = std::trunc(date);
    int64_t days = static_cast<int64_t>(whole);
    int64_t seconds = std::llround(std::fabs(date - whole) * kSecondsPerDay);
    if (seconds >= 86400) {
        seconds -= 86400;
        days += date < 0 ? -1 : 1;
    }
    int64_t year;
    unsigned month, day;
    CivilFromDays(days + kOleEpoch, year, month, day);
    local = {};
    local.tm_year = static_cast<int>(year - 1900);
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(seconds / 3600);
    local.tm_min = static_cast<int>(seconds / 60 % 60);
    local.tm_sec = static_cast<int>(seconds % 60);
    local.tm_isdst = -1;
    // The weekday and the day of the year, for the formats that show them.
    local.tm_wday = static_cast<int>(((days + kOleEpoch) % 7 + 11) % 7);
    local.tm_yday = static_cast<int>(days + kOleEpoch - DaysFromCivil(year, 1, 1));
    return year >= 100 && year <= 9999;
}

// Bytes 0 to 7 hold the date's bits and bytes 8 to 11 hold 0 for a valid time. For a null or
// invalid local time they hold 1, with the date set to 0.0.
UpdateStamp MakeUpdateStamp(const struct tm* local) {
    UpdateStamp stamp{};
    bool valid = false;
    double date = local ? OleDateFromLocalTime(*local, &valid) : 0.0;
    if (!valid)
        date = 0.0;
    PutLittleEndian(stamp.data(), std::bit_cast<uint64_t>(date), 8);
    PutLittleEndian(stamp.data() + 8, valid ? 0u : 1u, 4);
    return stamp;
}

UpdateStamp MakeUpdateStampNow() {
    time_t now = ::time(nullptr);
    struct tm local {};
    return MakeUpdateStamp(::localtime_r(&now, &local) ? &local : nullptr);
}

// Reads the layout MakeUpdateStamp writes. A value of any size other than 16 yields empty text, a
// nonzero status or out-of-range date yields "Invalid DateTime", and text too long for 256 bytes
// yields empty text because strftime returns 0.
std::string FormatUpdateStamp(const std::vector<uint8_t>& value, const char* format) {
    if (value.size() != 16)
        return {};
    double date = std::bit_cast<double>(GetLittleEndian(value.data(), 8));
    uint32_t status = static_cast<uint32_t>(GetLittleEndian(value.data() + 8, 4));
    struct tm local {};
    if (status != 0 || !LocalTimeFromOleDate(date, local))
        return "Invalid DateTime";
    char text[256];
    size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

void WriteUpdateStamp(const char* section) {
    UpdateStamp stamp = MakeUpdateStampNow();
    CRegistry registry;
    registry.SetRegistryKey(kCompanyKey);
    registry.WriteProfileBinary(section, kStampValue, stamp.data(), static_cast<uint32_t>(stamp.size()), false);
}

std::string ReadUpdateStampText(const char* section, const char* format) {
    CRegistry registry;
    registry.SetRegistryKey(kCompanyKey);
    std::vector<uint8_t> value;
    if (!registry.GetProfileBinary(section, kStampValue, value, false))
        return {};
    return FormatUpdateStamp(value, format);
}

int CUpdater::SaveCheckTime() {
    WriteUpdateStamp(StampSection());
    return 1;
}

// Stamps the section, then removes the fetched list and signature and tries to remove the update
// folder. It always returns 1.
int CUpdater::FinishWithStamp(const char* section) {
    WriteUpdateStamp(section);
    std::remove((LocalFolder() + kListName).c_str());
    std::remove((LocalFolder() + kSignatureName).c_str());
    // Removed only when empty: downloads that were not installed stay.
    std::string folder = LocalFolder();
    // LocalFolder ends in a slash, which is dropped here to name the folder.
    folder.pop_back();
    ::rmdir(folder.c_str());
    return 1;
}

int CUpdater::FinishUpdate() {
    return FinishWithStamp(StampSection());
}

int CUpdater::SaveInstallTime() {
    return FinishWithStamp("V1");
}

std::string CUpdater::GetLastInstallTimeText() {
    std::string text = ReadUpdateStampText("V1", "%H:%M:%S %d-%m-%Y");
    // A found time is prefixed with tabs and a space except in the administration build; when no
    // time is stored the text stays empty.
    return text.empty() || m_Context.Build == UpdaterBuild::Admin ? text : "\t\t " + text;
}

std::string CUpdater::GetLastCheckTimeText() {
    return ReadUpdateStampText("V4", " %d-%m-%Y %H:%M:%S ");
}
