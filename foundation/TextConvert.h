#pragma once
// Character-set conversion and small text tests. Texts are UTF-8 throughout (it is also the system's "ANSI" code
// page here); wide texts are UTF-16, as the platform's wide interfaces had them.
#include <string>
#include <string_view>

// UTF-16 to UTF-8; false (and `out` empty) for an unpaired surrogate.
bool WideToUtf8(std::u16string_view wide, std::string& out);
// UTF-8 to UTF-16; false (and `out` empty) for bytes that are not well-formed UTF-8 (overlong forms, surrogates
// and values above U+10FFFF included).
bool Utf8ToWide(std::string_view text, std::u16string& out);

// True when more than half of the characters are decimal digits.
bool IsMostlyDigits(const char* text);
// True when every character is a decimal digit; the empty text too.
bool IsAllDigits(const char* text);

// Reverses the text and moves every byte up by a fixed amount (modulo 256); UnscrambleText undoes it exactly.
std::string ScrambleText(const std::string& text);
std::string UnscrambleText(const std::string& text);
