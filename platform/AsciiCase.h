#pragma once
// Case folding of ASCII letters only: the program never sets a locale, and names in mail headers, settings files
// and account lists compare this way.
#include <string_view>

namespace platform {

constexpr char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the two texts are equal with ASCII letters folded; every byte counts, a NUL included.
constexpr bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

}  // namespace platform
