/*
 * Turns a text into one blank-free field for transfer-log lines.
 */
#include "foundation/LogField.h"

#include <algorithm>

#include "foundation/StringSearch.h"

std::string FormatLogFieldText(const std::string& text) {
    std::string field(TrimWhiteView(text));
    if (field.empty())
        return "-";
    // Only spaces change; tabs inside the text stay as they are.
    std::replace(field.begin(), field.end(), ' ', '_');
    return field;
}
