// The updater's 16-byte time stamps, checked byte for byte against Python's struct.pack('<dii', ...), and their
// place in the registry.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "TestSupport.h"
#include "foundation/RegistryAccess.h"
#include "updater/UpdateStamp.h"
#include "updater/Updater.h"

namespace {

// The output of a Python snippet, its last line feed removed.
std::string Python(const std::string& code) {
    // The code is wrapped in double quotes for the shell, so each snippet here uses only single
    // quotes inside. A failed popen returns empty text, which then fails the size check in the
    // caller.
    std::string command = "/usr/bin/python3 -c \"" + code + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[256];
    // The loop reads until fread returns 0, at end of output or on error.
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, got);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Each byte becomes two lower-case hex digits, matching the format of Python's bytes.hex(); a
// 16-byte stamp gives 32 characters.
std::string Hex(const UpdateStamp& stamp) {
    std::string text;
    char digits[3];
    for (uint8_t byte : stamp) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// Only the date and time fields are set; weekday, day of year and tm_isdst stay 0.
struct tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    return local;
}

// This reads the binary value "6" under the given section; an empty vector means no stamp is
// stored there.
std::vector<uint8_t> StoredStamp(const char* section) {
    CRegistry registry;
    registry.SetRegistryKey("QUORVEL\\ZER3IREDAZI");
    std::vector<uint8_t> value;
    registry.GetProfileBinary(section, "6", value, false);
    return value;
}

}  // namespace

// The cases cover the zero date (1899-12-30), a time on the day before it, the year bounds 100 and
// 9999, a leap day and the Unix epoch.
TEST(UpdateStamp, BytesAreThoseOfPythonsStructPack) {
    struct Case {
        int year, month, day, hour, minute, second;
    } cases[] = {
        {2024, 3, 5, 14, 7, 9},  {1899, 12, 30, 0, 0, 0}, {1899, 12, 29, 6, 0, 0},    {1999, 12, 31, 23, 59, 59},
        {2000, 2, 29, 12, 0, 0}, {100, 1, 1, 0, 0, 1},    {9999, 12, 31, 23, 59, 59}, {1970, 1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        struct tm local = LocalTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        // Days since 1899-12-30 and the time of day as the fraction, counted forward from midnight also before
        // the epoch (where the whole part is negative).
        char code[512];
        // Worked example: for 1899-12-29 06:00:00, d = -1 and s = 21600. The negative branch gives
        // v = -1 - 0.25 = -1.25. '<dii' packs a little-endian double and two 32-bit integers, 16
        // bytes or 32 hex characters in all.
        std::snprintf(code, sizeof code,
                      "import datetime, struct; d = (datetime.date(%d, %d, %d) - datetime.date(1899, 12, 30)).days; "
                      "s = %d * 3600 + %d * 60 + %d; v = d + s / 86400 if d >= 0 else d - s / 86400; "
                      "print(struct.pack('<dii', v, 0, 0).hex())",
                      c.year, c.month, c.day, c.hour, c.minute, c.second);
        std::string expected = Python(code);
        ASSERT_EQ(expected.size(), 32u) << code;
        EXPECT_EQ(Hex(MakeUpdateStamp(&local)), expected) << c.year << "-" << c.month << "-" << c.day;
    }
    // A time that cannot be had, or lies outside the years 100 to 9999: status 1 and a zero date.
    std::string invalid = Python("import struct; print(struct.pack('<dii', 0.0, 1, 0).hex())");
    EXPECT_EQ(Hex(MakeUpdateStamp(nullptr)), invalid);
    // Year 99 lies below 100, so it yields the same invalid stamp as a null time.
    struct tm early = LocalTime(99, 12, 31, 0, 0, 0);
    EXPECT_EQ(Hex(MakeUpdateStamp(&early)), invalid);
}

TEST(UpdateStamp, DatesConvertBackToTheSameSecond) {
    struct tm local = LocalTime(1899, 12, 29, 6, 0, 0);
    // -1.25 is exact in binary, so comparing the doubles for equality is sound.
    EXPECT_EQ(OleDateFromLocalTime(local), -1.25);
    struct tm back {};
    ASSERT_TRUE(LocalTimeFromOleDate(-1.25, back));
    EXPECT_EQ(back.tm_year + 1900, 1899);
    EXPECT_EQ(back.tm_mday, 29);
    EXPECT_EQ(back.tm_hour, 6);

    UpdateStamp stamp = MakeUpdateStamp(&(local = LocalTime(2010, 6, 15, 8, 5, 3)));
    std::vector<uint8_t> value(stamp.begin(), stamp.end());
    EXPECT_EQ(FormatUpdateStamp(value, "%H:%M:%S %d-%m-%Y"), "08:05:03 15-06-2010");
    EXPECT_EQ(FormatUpdateStamp(value, " %d-%m-%Y %H:%M:%S "), " 15-06-2010 08:05:03 ");
    // The weekday is right for the formats that name it: 2010-06-15 was a Tuesday.
    EXPECT_EQ(FormatUpdateStamp(value, "%a %j"), "Tue 166");

    UpdateStamp bad = MakeUpdateStamp(nullptr);
    EXPECT_EQ(FormatUpdateStamp(std::vector<uint8_t>(bad.begin(), bad.end()), "%H"), "Invalid DateTime");
    // A 15-byte value gives empty text, whereas a full 16-byte stamp with status 1 gives "Invalid
    // DateTime".
    value.pop_back();
    EXPECT_EQ(FormatUpdateStamp(value, "%H"), "");
    // A date far out of range and NaN both fail to convert.
    EXPECT_FALSE(LocalTimeFromOleDate(1e300, back));
    EXPECT_FALSE(LocalTimeFromOleDate(std::nan(""), back));
}

// Checking and installing write separate registry sections, V4 and V1. The two text forms differ:
// the check time is the date first, padded with spaces, and the install time is two tabs, a space,
// then the time first.
TEST(UpdateStamp, TheServiceAndTheAdministrationProgramKeepTheirOwnStamps) {
    testsupport::TempRoot root;
    UpdaterContext context;
    context.ProgramFolder = root / "opt/tarvik/";
    std::filesystem::create_directories(context.ProgramFolder + "updates");
    CUpdater updater(context);
    EXPECT_EQ(updater.GetLastCheckTimeText(), "");
    EXPECT_EQ(updater.GetLastInstallTimeText(), "");

    EXPECT_EQ(updater.SaveCheckTime(), 1);
    EXPECT_EQ(StoredStamp("V4").size(), 16u);
    EXPECT_TRUE(StoredStamp("V1").empty());
    EXPECT_TRUE(std::regex_match(updater.GetLastCheckTimeText(), std::regex(R"( \d\d-\d\d-\d{4} \d\d:\d\d:\d\d )")))
        << updater.GetLastCheckTimeText();
    std::vector<uint8_t> stamp = StoredStamp("V4");
    // The last eight bytes are zero: status 0 and a zero second integer.
    EXPECT_EQ(std::vector<uint8_t>(stamp.begin() + 8, stamp.end()), std::vector<uint8_t>(8, 0));

    // The finish removes the local list, its signature and the folder once it is empty.
    testsupport::WriteFile(context.ProgramFolder + "updates/updates.txt", "list");
    testsupport::WriteFile(context.ProgramFolder + "updates/updates.txt.sig", "signature");
    testsupport::WriteFile(context.ProgramFolder + "updates/a.zip", "waiting");
    // FinishUpdate deletes only the list and its signature. The folder stays while a.zip is still
    // in it.
    EXPECT_EQ(updater.FinishUpdate(), 1);
    EXPECT_FALSE(std::filesystem::exists(context.ProgramFolder + "updates/updates.txt"));
    EXPECT_FALSE(std::filesystem::exists(context.ProgramFolder + "updates/updates.txt.sig"));
    EXPECT_TRUE(std::filesystem::exists(context.ProgramFolder + "updates/a.zip"));
    std::filesystem::remove(context.ProgramFolder + "updates/a.zip");

    EXPECT_EQ(updater.SaveInstallTime(), 1);
    // Once a.zip is gone, the empty updates folder no longer exists after SaveInstallTime.
    EXPECT_FALSE(std::filesystem::exists(context.ProgramFolder + "updates"));
    EXPECT_EQ(StoredStamp("V1").size(), 16u);
    EXPECT_TRUE(
        std::regex_match(updater.GetLastInstallTimeText(), std::regex(R"(\t\t \d\d:\d\d:\d\d \d\d-\d\d-\d{4})")))
        << updater.GetLastInstallTimeText();
}
