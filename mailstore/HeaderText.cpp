/*
 * Parses and cleans the texts of single header fields: Date values in three layouts, parenthesised
 * comments and control characters. ParseDateText picks a field order from the fourth character,
 * splits the text with Tokens, and hands each token to ParseWeekdayName, ParseMonthName or
 * ReadNumber, storing each field as soon as it is read. StripHeaderComments and
 * SanitizeHeaderControlChars rewrite a NUL-terminated buffer in place and never make it longer.
 * FormatSpamAlert only wraps a text.
 */
#include "mailstore/HeaderText.h"

#include <array>
#include <climits>
#include <cstring>

#include "foundation/Format.h"
#include "platform/AsciiCase.h"

namespace {

using platform::EqualNoCase;

// atoi's reading, saturating at int's range instead of overflowing.
int ReadNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping after each digit keeps value within long long however many digits follow, so
        // "99999999999" gives INT_MAX and "-99999999999" gives -INT_MAX.
        if (value > INT_MAX)
            value = INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

// strtok's tokens without its shared state.
class Tokens {
  public:
    Tokens(std::string_view text, std::string_view separators) : m_Text(text), m_Separators(separators) {}
    bool Next(std::string_view& token) {
        // Separators are skipped before each token, so a run of them, like the two spaces in "Nov
        // 6", yields no empty token.
        m_Pos = m_Text.find_first_not_of(m_Separators, m_Pos);
        if (m_Pos == std::string_view::npos)
            return false;
        size_t end = m_Text.find_first_of(m_Separators, m_Pos);
        if (end == std::string_view::npos)
            end = m_Text.size();
        token = m_Text.substr(m_Pos, end - m_Pos);
        m_Pos = end;
        return true;
    }

  private:
    std::string_view m_Text, m_Separators;
    size_t m_Pos = 0;
};

}  // namespace

int ParseWeekdayName(std::string_view name) {
    static const std::array<const char*, 7> shortNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const std::array<const char*, 7> longNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                         "Thursday", "Friday", "Saturday"};
    for (int i = 0; i < 7; ++i)
        if (EqualNoCase(name, shortNames[i]) || EqualNoCase(name, longNames[i]))
            return i;
    return -1;
}

int ParseMonthName(std::string_view name) {
    static const std::array<const char*, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (EqualNoCase(name, names[i]))
            return i + 1;
    return 0;
}

bool ParseDateText(std::string_view text, MimeDateTime* out) {
    if (!out)
        return false;
    out->wMilliseconds = 0;
    // At least six characters, so text[3] below exists.
    if (text.size() < 6)
        return false;
    enum Field { Weekday, Day, Month, Year, ShortYear, Hour, Minute, Second };
    static const Field rfc1123[] = {Weekday, Day, Month, Year, Hour, Minute, Second};
    static const Field asctime[] = {Weekday, Month, Day, Hour, Minute, Second, Year};
    static const Field rfc850[] = {Weekday, Day, Month, ShortYear, Hour, Minute, Second};
    // "Sun," picks the RFC 1123 order and "Sun " the asctime order. A longer name such as
    // "Sunday," picks RFC 850, whose date "06-Nov-94" is also split at '-'.
    const Field* order = text[3] == ',' ? rfc1123 : text[3] == ' ' ? asctime : rfc850;
    Tokens tokens(text, text[3] == ',' || text[3] == ' ' ? ", :" : ", :-");
    bool weekdayKnown = false, monthKnown = false;
    // Only seven tokens are read, so a trailing zone such as "GMT" is never looked at.
    for (int i = 0; i < 7; ++i) {
        std::string_view token;
        if (!tokens.Next(token))
            return false;
        int n = 0;
        switch (order[i]) {
            case Weekday:
                n = ParseWeekdayName(token);
                weekdayKnown = n >= 0;
                if (weekdayKnown)
                    out->wDayOfWeek = static_cast<uint16_t>(n);
                break;
            case Month:
                // As the date reader has always done: the month is only read after a known weekday.
                if (weekdayKnown) {
                    n = ParseMonthName(token);
                    monthKnown = n > 0;
                    // A month name that is not recognised stores 0 here, and the result is then
                    // false.
                    out->wMonth = static_cast<uint16_t>(n);
                }
                break;
            case Day:
                out->wDay = static_cast<uint16_t>(ReadNumber(token));
                break;
            case Year:
                out->wYear = static_cast<uint16_t>(ReadNumber(token));
                break;
            case ShortYear:
                n = ReadNumber(token);
                // Two-digit years: "94" gives 1994 and "07" gives 2007. Three or more digits are
                // kept as read.
                out->wYear = static_cast<uint16_t>(n < 50 ? n + 2000 : n < 100 ? n + 1900 : n);
                break;
            case Hour:
                out->wHour = static_cast<uint16_t>(ReadNumber(token));
                break;
            case Minute:
                out->wMinute = static_cast<uint16_t>(ReadNumber(token));
                break;
            case Second:
                out->wSecond = static_cast<uint16_t>(ReadNumber(token));
                break;
        }
    }
    return weekdayKnown && monthKnown;
}

void StripHeaderComments(char* text, bool dropComments, bool upperCase) {
    if (!text)
        return;
    size_t n = std::strlen(text), w = 0;
    int depth = 0;  // comments nest
    bool quoted = false, literal = false;
    for (size_t r = 0; r < n; ++r) {
        char c = text[r];
        // keep is false only inside a comment whose text is being dropped.
        bool keep = depth == 0 || !dropComments;
        // An escaped character is copied together with its backslash. It never opens or closes a
        // quote, literal or comment, and it is not upper-cased.
        if (c == '\\' && r + 1 < n) {
            if (keep) {
                text[w++] = c;
                text[w++] = text[r + 1];
            }
            ++r;
            continue;
        }
        if (depth > 0) {
            // Nested parentheses only change the depth and are never written, even when the
            // comment text is kept.
            if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
            else if (keep)
                text[w++] = c;
            continue;
        }
        // Inside quotes or a domain literal, everything up to and including the closing '"' or ']'
        // is copied unchanged.
        if (quoted) {
            quoted = c != '"';
            text[w++] = c;
            continue;
        }
        if (literal) {
            literal = c != ']';
            text[w++] = c;
            continue;
        }
        if (c == '(') {
            depth = 1;
        } else if (c == ')') {
            // a stray closing parenthesis goes as well
        } else {
            quoted = c == '"';
            literal = c == '[';
            if (upperCase && c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 32);
            text[w++] = c;
        }
    }
    // w never passes r, because each step writes at most what it read, so the terminator always
    // fits.
    text[w] = '\0';
}

void SanitizeHeaderControlChars(char* text) {
    if (!text)
        return;
    for (char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\t')
            continue;
        // Both bytes of a CR LF pair are skipped; a lone CR or a lone LF becomes 'C'.
        if (c == '\r' && p[1] == '\n') {
            ++p;
            continue;
        }
        // c is unsigned, so bytes from 0x80 up are left as they are.
        if (c < 0x20 || c == 0x7F)
            *p = 'C';
    }
}

std::string FormatSpamAlert(const std::string& text) {
    return Format("SPAM ALERT { %s }", text.c_str());
}
