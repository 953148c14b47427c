#pragma once
// Texts of single header fields: the Date field, parenthesised comments, control characters.
#include <cstdint>
#include <string>
#include <string_view>

// A date and time in the layout of the Win32 SYSTEMTIME (eight 16-bit fields).
struct MimeDateTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// Reads a Date value in one of the three forms HTTP and mail use ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994", "Sunday, 06-Nov-94 08:49:37 GMT"; the fourth character tells which). Fields are
// stored as they are read, so a failed parse leaves those read before the failure. True only when all seven
// tokens are there and both the weekday and the month name were recognised.
bool ParseDateText(std::string_view text, MimeDateTime* out);
// "Sun".."Sat" or "Sunday".."Saturday" (any case) give 0..6, anything else -1.
int ParseWeekdayName(std::string_view name);
// "Jan".."Dec" (any case) give 1..12, anything else 0.
int ParseMonthName(std::string_view name);

// Removes parenthesised comments in place: the parentheses always, the comment text when `dropComments` is set;
// quoted strings, domain literals and backslash escapes are honoured. `upperCase` upper-cases the letters outside
// quotes, literals and comments.
void StripHeaderComments(char* text, bool dropComments, bool upperCase);
// Replaces control characters other than TAB and CR LF pairs by 'C', in place.
void SanitizeHeaderControlChars(char* text);
// "SPAM ALERT { text }".
std::string FormatSpamAlert(const std::string& text);
