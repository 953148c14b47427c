#pragma once
// Text helpers that a fatal-signal handler may call: no allocation, no locks, no stdio, no locale. Everything
// works on caller-owned buffers and stays within the sizes it is given.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace errorreporting {

// printf-style formatting for the conversions the reports use: %d %i %u %x %X %o %c %s %p %%, the flags '-' '0'
// '+' ' ' '#', a width and a precision (digits or '*'), and the lengths hh h l ll z j t. Floating point is not
// supported (the conversion is copied as it stands). Always ends `out` with a zero when `size` > 0 and returns
// the length the whole text needs, as snprintf does, so a result >= `size` means it was cut.
size_t FormatTextV(char* out, size_t size, const char* format, va_list args);
size_t FormatText(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Copies `text` into `out` (size `size` > 0) and ends it with a zero; false when it had to be cut.
bool CopyText(char* out, size_t size, const char* text);

// True when `text` holds `part`, ASCII letters compared without regard to case.
bool ContainsNoCase(const char* text, size_t length, const char* part);

// Reads an unsigned decimal or hexadecimal number at `*text`, moving `*text` past it; false when no digit is
// there. Overflow wraps, which the bounded inputs here (proc files) never reach.
bool ParseUnsigned(const char** text, const char* end, uint64_t& value, int base = 10);

// The last part of a path, after its last '/'.
const char* BaseName(const char* path);

// True when a name marks its value as a secret: it holds PASS, SECRET, TOKEN, KEY or CREDENTIAL, in any case.
bool IsSecretName(const char* name, size_t length);

// Copies an environment entry "NAME=value" into `out` with its secret parts replaced by "********": the whole
// value when the name holds PASS, SECRET, TOKEN, KEY or CREDENTIAL (in any case), else the user part of every
// URL in the value ("scheme://user:password@host" keeps scheme and host), and for a name holding PROXY also a
// leading "user:password@" without a scheme. The copy is cut to fit.
void MaskEnvironmentEntry(const char* entry, char* out, size_t size);

}  // namespace errorreporting
