#pragma once
// The two ways a text reaches a control: the program's own UTF-8 text, and a text of the string table in the
// program's language.
#include <QString>
#include <string>

#include "admin/core/StringTable.h"

inline QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QString Text(admintext::StringId id) {
    return QString::fromUtf8(admintext::LoadText(id));
}
