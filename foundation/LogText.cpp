/*
 * Copies a text byte by byte, replacing each byte that platform::NeedsByteEscape flags with its
 * fixed-length escape.
 */
#include "foundation/LogText.h"

#include "platform/ByteEscape.h"

std::string LogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (platform::NeedsByteEscape(byte)) {
            char escape[platform::kByteEscapeLength];
            platform::EscapeByte(byte, escape);
            // Appends all kByteEscapeLength bytes of the buffer rather than reading it as a
            // NUL-ended string.
            out.append(escape, sizeof escape);
        } else {
            out += c;
        }
    }
    return out;
}
