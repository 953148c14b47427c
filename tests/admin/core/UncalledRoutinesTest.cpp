// The routines the program carries without a caller: mail-date arithmetic, month and weekday names, the wide-text
// trim, and opening the product's web page.
#include <gtest/gtest.h>

#include "RecordingOpener.h"
#include "TestSupport.h"
#include "admin/core/DateRoutines.h"
#include "admin/core/ProductPage.h"

namespace {

// Builds a record with the seconds fixed at 42, so every comparison below also checks that the
// routines leave the seconds alone; the weekday is not set here.
DateTimeRecord Date(int year, int month, int day, int hour = 0, int minute = 0) {
    DateTimeRecord date;
    date.wYear = static_cast<uint16_t>(year);
    date.wMonth = static_cast<uint16_t>(month);
    date.wDay = static_cast<uint16_t>(day);
    date.wHour = static_cast<uint16_t>(hour);
    date.wMinute = static_cast<uint16_t>(minute);
    date.wSecond = 42;
    return date;
}

// Each row pairs a date with its day number and weekday, read both ways. 2000-02-29 and 2000-03-01
// are 2451604 and 2451605, one apart, so the leap day sits between consecutive numbers. Weekdays
// run from 0 for Sunday to 6 for Saturday, as WeekdayFromName gives below.
TEST(DateRoutines, DayNumbersBothWays) {
    const struct {
        int year, month, day;
        long number;
        int weekday;
    } cases[] = {
        {2000, 1, 1, 2451545, 6}, {2000, 2, 29, 2451604, 2},  {2000, 3, 1, 2451605, 3},  {1900, 3, 1, 2415080, 4},
        {1970, 1, 1, 2440588, 4}, {2024, 12, 31, 2460676, 2}, {2100, 2, 28, 2488128, 0}, {1858, 11, 17, 2400001, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DayNumberOfDate(Date(c.year, c.month, c.day)), c.number) << c.year << "-" << c.month;
        // The record starts with a wrong date and 13:14 as its time. The checks then show that
        // DateOfDayNumber overwrites the year, month, day and weekday but keeps the hour.
        DateTimeRecord date = Date(1, 1, 1, 13, 14);
        DateOfDayNumber(c.number, date);
        EXPECT_EQ(date.wYear, c.year);
        EXPECT_EQ(date.wMonth, c.month);
        EXPECT_EQ(date.wDay, c.day);
        EXPECT_EQ(date.wDayOfWeek, c.weekday) << c.number;
        EXPECT_EQ(date.wHour, 13);
        int day = 0, month = 0, year = 0;
        DatePartsOfDayNumber(c.number, day, month, year);
        EXPECT_EQ(day, c.day);
        EXPECT_EQ(month, c.month);
        EXPECT_EQ(year, c.year);
    }
}

// The correction moves the time out of the named zone: EST 10:30 becomes 15:30, five hours later,
// and "+0100" at 2024-03-01 00:15 falls back over the leap day to 02-29 23:15. Zones it does not
// take, such as lowercase "est", a short "+01", minutes of 75 or a non-digit, leave the date as it
// was and still return true.
TEST(DateRoutines, TimeZoneCorrection) {
    const struct {
        DateTimeRecord date;
        const char* zone;
        DateTimeRecord expected;
    } cases[] = {
        {Date(2024, 3, 10, 10, 30), "EST", Date(2024, 3, 10, 15, 30)},
        {Date(2024, 3, 10, 22, 0), "PDT", Date(2024, 3, 11, 5, 0)},
        {Date(2024, 3, 1, 0, 15), "+0100", Date(2024, 2, 29, 23, 15)},
        {Date(2023, 12, 31, 23, 50), "-0030", Date(2024, 1, 1, 0, 20)},
        {Date(2024, 1, 1, 0, 20), "+0530", Date(2023, 12, 31, 18, 50)},
        {Date(2024, 6, 1, 12, 0), "Y", Date(2024, 6, 1, 0, 0)},
        {Date(2024, 6, 1, 12, 0), "M", Date(2024, 6, 2, 0, 0)},
        {Date(2024, 6, 1, 12, 0), "N", Date(2024, 6, 1, 11, 0)},
        {Date(2024, 6, 1, 12, 0), "GMT", Date(2024, 6, 1, 12, 0)},
        {Date(2024, 6, 1, 12, 0), "est", Date(2024, 6, 1, 12, 0)},
        {Date(2024, 6, 1, 12, 0), "+01", Date(2024, 6, 1, 12, 0)},
        {Date(2024, 6, 1, 12, 0), "+0175", Date(2024, 6, 1, 12, 0)},
        {Date(2024, 6, 1, 12, 0), "+01x0", Date(2024, 6, 1, 12, 0)},
    };
    for (const auto& c : cases) {
        DateTimeRecord date = c.date;
        EXPECT_TRUE(CorrectTimeZone(date, c.zone));
        const auto text = [](const DateTimeRecord& d) {
            return std::to_string(d.wYear) + "-" + std::to_string(d.wMonth) + "-" + std::to_string(d.wDay) + " " +
                   std::to_string(d.wHour) + ":" + std::to_string(d.wMinute) + ":" + std::to_string(d.wSecond);
        };
        EXPECT_EQ(text(date), text(c.expected)) << c.zone;
    }
    // The weekday moves with the date.
    DateTimeRecord saturday = Date(2000, 1, 1, 23, 0);
    // Saturday 23:00 plus five hours is Sunday 04:00, so the weekday wraps from 6 to 0 instead of
    // going to 7.
    saturday.wDayOfWeek = 6;
    CorrectTimeZone(saturday, "EST");
    EXPECT_EQ(saturday.wDayOfWeek, 0);
}

TEST(DateRoutines, NamesAndTrim) {
    // Both name routines compare without regard to case and need at least three letters. The
    // German forms "Mai" and "Son" are refused.
    int value = -1;
    EXPECT_TRUE(MonthFromName("Jan", value));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(MonthFromName("december", value));
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(MonthFromName("Ja", value));
    EXPECT_TRUE(MonthFromName("Jun-", value));  // only the first three letters count
    EXPECT_EQ(value, 6);
    EXPECT_FALSE(MonthFromName("Mai", value));
    EXPECT_TRUE(WeekdayFromName("sun", value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(WeekdayFromName("SATURDAY", value));
    EXPECT_EQ(value, 6);
    EXPECT_FALSE(WeekdayFromName("Son", value));

    // TrimWideText strips only spaces and tabs at both ends. A text made only of those becomes
    // empty, and a newline stops it, so "\n x \n" stays as it is.
    const std::pair<std::wstring, std::wstring> trims[] = {
        {L"  a b\t", L"a b"}, {L"\t \t", L""}, {L"", L""}, {L"x", L"x"}, {L"\n x \n", L"\n x \n"}};
    for (auto [text, trimmed] : trims) {
        TrimWideText(text);
        EXPECT_EQ(text, trimmed);
    }
}

// The recording opener captures what OpenProductPage passes, one argument per line. It goes out of
// scope before the next opener is made in the same root.
TEST(ProductPage, OpensThroughTheDesktopOpener) {
    testsupport::TempRoot root;
    {
        testsupport::RecordingOpener opener(root);
        EXPECT_TRUE(admin::OpenProductPage());
        EXPECT_EQ(opener.Arguments(), std::string(admin::kProductPageAddress) + "\n");
    }
    // With the opener built with 3, opening the page reports false.
    testsupport::RecordingOpener failing(root, 3);
    EXPECT_FALSE(admin::OpenProductPage());
}

}  // namespace
