#include "platform/ShellWord.h"

#include <cstring>

#include "platform/ByteEscape.h"

namespace platform {

namespace {

bool Plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_-./:@%+=,", c) != nullptr;
}

bool Control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

}  // namespace

std::string ShellWord(const std::string& word) {
    bool plain = !word.empty();
    bool control = false;
    for (unsigned char c : word) {
        plain = plain && (Plain(c) || c >= 0x80);
        control = control || Control(c);
    }
    // A first "=" expands to a program's path in zsh; a "=" later in a word is plain in every shell, for a word that
    // never stands first in a command (where "a=b" would set a variable).
    if (plain && word.front() != '=')
        return word;
    std::string out;
    if (!control) {
        out = "'";
        for (char c : word)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    out = "$'";
    for (unsigned char c : word) {
        if (Control(c) || c == '\\' || c == '\'') {
            char escape[kByteEscapeLength];
            EscapeByte(c, escape);
            out.append(escape, sizeof escape);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

std::string PrintableName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (NeedsByteEscape(c)) {
            char escape[kByteEscapeLength];
            EscapeByte(c, escape);
            out.append(escape, sizeof escape);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace platform
