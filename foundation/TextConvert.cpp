/*
 * Converts text between UTF-16 and UTF-8, checking every unit and byte, and empties the output
 * whenever it returns false. Also holds two decimal-digit tests over C strings and a reversible
 * byte scramble. Both converters emit a character only through PutUtf8 or a surrogate split, after
 * they have rejected anything out of range.
 */
#include "foundation/TextConvert.h"

#include <algorithm>
#include <cstdint>

namespace {

// Scramble adds this and Unscramble subtracts it, so both must keep the same value to cancel out.
constexpr unsigned char kScrambleShift = 7;

// Callers pass only values up to 0x10FFFF that are not surrogates. Example: U+00E9 gives 0xC3,
// then 0x80|0x29 = 0xA9.
void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool WideToUtf8(std::u16string_view wide, std::string& out) {
    out.clear();
    for (size_t i = 0; i < wide.size(); ++i) {
        uint32_t unit = wide[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) {
                out.clear();
                return false;
            }
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes
            // the low half.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (wide[++i] - 0xDC00u);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.clear();
            return false;
        }
        PutUtf8(out, unit);
    }
    return true;
}

bool Utf8ToWide(std::string_view text, std::u16string& out) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char lead = byte(i);
        size_t count;
        uint32_t cp;
        uint32_t minimum;
        if (lead < 0x80) {
            count = 0, cp = lead, minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            count = 1, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            count = 2, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            count = 3, cp = lead & 0x07, minimum = 0x10000;
        } else {
            out.clear();
            return false;
        }
        // All continuation bytes must lie inside the text. A two-byte lead as the last byte has i
        // + 1 == size and fails.
        if (i + count >= text.size() && count > 0) {
            out.clear();
            return false;
        }
        for (size_t k = 1; k <= count; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) {
                out.clear();
                return false;
            }
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // This rejects overlong forms: C0 80 decodes to 0, which is below the minimum 0x80.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.clear();
            return false;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += count + 1;
    }
    return true;
}

bool IsMostlyDigits(const char* text) {
    if (!text) return false;
    size_t digits = 0, all = 0;
    for (; text[all]; ++all)
        if (IsDigit(text[all])) ++digits;
    // An empty text gives 0 > 0, which is false. "1a" gives 2 > 2, which is false; "12a" gives 4 >
    // 3, which is true.
    return digits * 2 > all;
}

bool IsAllDigits(const char* text) {
    // A null pointer counts as all digits, like the empty text.
    if (!text) return true;
    for (; *text; ++text)
        if (!IsDigit(*text)) return false;
    return true;
}

std::string ScrambleText(const std::string& text) {
    std::string result(text.rbegin(), text.rend());
    // The unsigned char arithmetic wraps modulo 256. "ab" reverses to "ba" and becomes "ih".
    for (char& c : result) c = static_cast<char>(static_cast<unsigned char>(c) + kScrambleShift);
    return result;
}

std::string UnscrambleText(const std::string& text) {
    std::string result(text.rbegin(), text.rend());
    for (char& c : result) c = static_cast<char>(static_cast<unsigned char>(c) - kScrambleShift);
    return result;
}
