#include "foundation/LogField.h"

#include <algorithm>

std::string FormatLogFieldText(const std::string& text) {
    const char* const blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "-";
    size_t last = text.find_last_not_of(blanks);
    std::string field = text.substr(first, last - first + 1);
    std::replace(field.begin(), field.end(), ' ', '_');
    return field;
}
