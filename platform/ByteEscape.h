#pragma once
// How a log entry or a crash report writes a text from outside: every control character and the backslash as
// "\xHH" (upper-case digits), so that such a text can neither end the line and start one of its own, nor pass for
// an escape. Allocates nothing, so that the crash reporter's signal handler writes names the way the logs do.
#include <cstddef>

#include "platform/HexDigit.h"

namespace platform {

constexpr size_t kByteEscapeLength = 4;

// Whether `byte` is written as an escape.
constexpr bool NeedsByteEscape(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F || byte == '\\';
}

// The escape of `byte`, "\xHH", into out[0] to out[3].
constexpr void EscapeByte(unsigned char byte, char* out) {
    out[0] = '\\';
    out[1] = 'x';
    out[2] = HexDigitChar(byte >> 4, true);
    out[3] = HexDigitChar(byte, true);
}

}  // namespace platform
