/*
 * Converts Gregorian dates to Julian day numbers and back, and uses that to move a mail date's
 * time to GMT from its zone text, carrying the time into the next or previous day when it crosses
 * midnight. A zone text becomes minutes either through the fixed table of named zones or through
 * the "±hhmm" form. Month and weekday names are matched by their first three letters. No state is
 * kept between calls.
 */
#include "admin/core/DateRoutines.h"

#include "platform/AsciiCase.h"

namespace {

constexpr long kMinutesPerDay = 24 * 60;

struct ZoneOffset {
    const char* name;
    int hours;  // added to reach GMT
};

// Names here match only exactly, with ==, so case matters, unlike month and weekday names.
constexpr ZoneOffset kNamedZones[] = {
    {"EST", 5}, {"EDT", 4}, {"CST", 6}, {"CDT", 5}, {"MST", 7}, {"MDT", 6},
    {"PST", 8}, {"PDT", 7}, {"A", 1},   {"M", 12},  {"N", -1},  {"Y", -12},
};

// The minutes to add to reach GMT, or false when the text names no zone this knows.
bool ZoneMinutes(std::string_view zone, long& minutes) {
    for (const ZoneOffset& named : kNamedZones) {
        if (zone == named.name) {
            minutes = named.hours * 60L;
            return true;
        }
    }
    // A numeric zone must be exactly a sign and four digits; minutes above 59 are refused, hours
    // are not bounded.
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-'))
        return false;
    for (size_t i = 1; i < 5; ++i)
        if (zone[i] < '0' || zone[i] > '9')
            return false;
    const long hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const long mins = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (mins > 59)
        return false;
    // A zone east of GMT is subtracted: "+0130" gives -90, "-0500" gives 300.
    minutes = (zone[0] == '+' ? -1 : 1) * (hours * 60 + mins);
    return true;
}

int IndexOfName(std::string_view name, const char* const* names, int count) {
    if (name.size() < 3)
        return -1;
    // Only the first three characters count, so "january" and "Jan" both match "JAN"; shorter text
    // never matches.
    for (int i = 0; i < count; ++i)
        if (platform::EqualNoCase(name.substr(0, 3), names[i]))
            return i;
    return -1;
}

}  // namespace

long DayNumberOfDate(const DateTimeRecord& date) {
    long y = date.wYear;
    long m = date.wMonth;
    if (m < 3) {
        y -= 1;
        m += 12;
    }
    // Counting the year from March puts the leap day last: 2000-01-01 becomes month 13 of 1999,
    // giving 306 + 1 + 729635 + 499 - 19 + 4 + 1721119 = 2451545.
    return (153 * m - 457) / 5 + date.wDay + 365 * y + y / 4 - y / 100 + y / 400 + 1721119;
}

void DatePartsOfDayNumber(long dayNumber, int& day, int& month, int& year) {
    // Fliegel and Van Flandern.
    long l = dayNumber + 68569;
    const long n = 4 * l / 146097;
    l = l - (146097 * n + 3) / 4;
    const long i = 4000 * (l + 1) / 1461001;
    l = l - 1461 * i / 4 + 31;
    // j counts months from March; j / 11 below is 1 for January and February, which then belong to
    // the next year: day 2451545 gives j 11, month 1, year 2000.
    const long j = 80 * l / 2447;
    day = static_cast<int>(l - 2447 * j / 80);
    l = j / 11;
    month = static_cast<int>(j + 2 - 12 * l);
    year = static_cast<int>(100 * (n - 49) + i + l);
}

void DateOfDayNumber(long dayNumber, DateTimeRecord& date) {
    int day = 0;
    int month = 0;
    int year = 0;
    DatePartsOfDayNumber(dayNumber, day, month, year);
    date.wDay = static_cast<uint16_t>(day);
    date.wMonth = static_cast<uint16_t>(month);
    date.wYear = static_cast<uint16_t>(year);
    // Day 2451545 gives 2451546 % 7 = 6, a Saturday.
    date.wDayOfWeek = static_cast<uint16_t>((dayNumber + 1) % 7);
}

bool CorrectTimeZone(DateTimeRecord& date, std::string_view zone) {
    long offset = 0;
    // An unknown zone or a zero offset leaves the record untouched; the result is true in every
    // case.
    if (!ZoneMinutes(zone, offset) || offset == 0)
        return true;
    // Minutes and hours are carried together, so a zone with minutes moves the hour too.
    long minutes = date.wHour * 60L + date.wMinute + offset;
    long dayNumber = DayNumberOfDate(date);
    // With "-0100", 23:30 gives 1410 + 60 = 1470 minutes, which wrap to 30 with the day number one
    // higher: 00:30 the next day.
    while (minutes < 0) {
        minutes += kMinutesPerDay;
        --dayNumber;
    }
    while (minutes >= kMinutesPerDay) {
        minutes -= kMinutesPerDay;
        ++dayNumber;
    }
    // Day, month, year and weekday are rewritten only when the day moved.
    if (dayNumber != DayNumberOfDate(date))
        DateOfDayNumber(dayNumber, date);
    date.wHour = static_cast<uint16_t>(minutes / 60);
    date.wMinute = static_cast<uint16_t>(minutes % 60);
    return true;
}

bool MonthFromName(std::string_view name, int& month) {
    static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    const int index = IndexOfName(name, kMonths, 12);
    if (index < 0)
        return false;
    month = index + 1;
    return true;
}

bool WeekdayFromName(std::string_view name, int& weekday) {
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const int index = IndexOfName(name, kDays, 7);
    if (index < 0)
        return false;
    weekday = index;
    return true;
}

void TrimWideText(std::wstring& text) {
    const size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) {
        text.clear();
        return;
    }
    // The end is cut first so that `first` still points at the start.
    text.erase(text.find_last_not_of(L" \t") + 1);
    text.erase(0, first);
}
