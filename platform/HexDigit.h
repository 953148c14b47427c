#pragma once
// Hexadecimal digits: the value of one digit (either case), the digits of bytes, and names that end in digits.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The value of one hexadecimal digit, either case; -1 for any other character.
constexpr int HexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The digit for the low four bits of `value`, in upper or lower case.
constexpr char HexDigitChar(unsigned value, bool upper) {
    return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0x0F];
}

// Appends two digits for each of the `size` bytes at `data`, high half first, with no separator.
inline void AppendHex(std::string& out, const void* data, size_t size, bool upper) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        out += HexDigitChar(bytes[i] >> 4, upper);
        out += HexDigitChar(bytes[i], upper);
    }
}

// Whether `name` is `prefix` followed by exactly `digits` hexadecimal digits, either case.
inline bool IsPrefixedHexName(std::string_view name, std::string_view prefix, size_t digits) {
    if (name.size() != prefix.size() + digits || name.substr(0, prefix.size()) != prefix)
        return false;
    for (unsigned char c : name.substr(prefix.size()))
        if (HexDigitValue(c) < 0)
            return false;
    return true;
}

}  // namespace platform
