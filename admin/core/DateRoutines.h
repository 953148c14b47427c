#pragma once
// Date routines for mail dates (RFC 822): day numbers of Gregorian dates, the correction of a time to GMT from
// its zone text, and month and weekday names. Nothing in the running program calls them yet. No state; any thread.
#include <cstdint>
#include <string>
#include <string_view>

// A date and time, laid out like the system's date-time record.
struct DateTimeRecord {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;      // 1 to 12
    uint16_t wDayOfWeek = 0;  // 0 Sunday to 6 Saturday
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// The Julian day number of the record's Gregorian date (2000-01-01 is 2451545).
long DayNumberOfDate(const DateTimeRecord& date);
// The Gregorian date of a Julian day number into the record's year, month, day and day of the week; the time
// stays. Day numbers from 0 on (4713 BC) give years the record can hold.
void DateOfDayNumber(long dayNumber, DateTimeRecord& date);
// The same as three outputs.
void DatePartsOfDayNumber(long dayNumber, int& day, int& month, int& year);

// Moves the record's time from the zone of an RFC 822 zone text to GMT: "EST" +5 hours, "EDT" +4, "CST" +6,
// "CDT" +5, "MST" +7, "MDT" +6, "PST" +8, "PDT" +7, the military "A" +1, "M" +12, "N" -1, "Y" -12, and a numeric
// zone ("+hhmm" is subtracted, "-hhmm" added); any other text leaves the time as it is. The date follows the
// time across midnight (the day of the week with it). Returns true.
bool CorrectTimeZone(DateTimeRecord& date, std::string_view zone);

// "JAN" to "DEC" (the first three letters, in any case) as 1 to 12; false for anything else.
bool MonthFromName(std::string_view name, int& month);
// "SUN" to "SAT" (the first three letters, in any case) as 0 to 6; false for anything else.
bool WeekdayFromName(std::string_view name, int& weekday);

// Removes blanks and tabs from both ends of a wide text, in place.
void TrimWideText(std::wstring& text);
