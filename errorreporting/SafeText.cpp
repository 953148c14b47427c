#include "errorreporting/SafeText.h"

#include <cstring>

#include "platform/AsciiCase.h"
#include "platform/HexDigit.h"

namespace errorreporting {
namespace {

// Appends to a bounded buffer while counting everything, cut or not.
struct Sink {
    char* out;
    size_t size;
    size_t length = 0;

    void Put(char c) {
        if (length + 1 < size)
            out[length] = c;
        ++length;
    }
    void Put(const char* text, size_t count) {
        for (size_t i = 0; i < count; ++i)
            Put(text[i]);
    }
    void Repeat(char c, size_t count) {
        for (size_t i = 0; i < count; ++i)
            Put(c);
    }
    void Finish() {
        if (size > 0)
            out[length < size ? length : size - 1] = '\0';
    }
};

struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    int precision = -1;
};

// Writes `count` characters of `body` after `prefix`, padded to the width.
void PutPadded(Sink& sink, const Conversion& conversion, const char* prefix, const char* body, size_t count,
               size_t leadingZeros) {
    size_t prefixLength = strlen(prefix);
    size_t total = prefixLength + leadingZeros + count;
    size_t pad = conversion.width > 0 && static_cast<size_t>(conversion.width) > total ? conversion.width - total : 0;
    if (!conversion.left && !(conversion.zero && conversion.precision < 0))
        sink.Repeat(' ', pad);
    sink.Put(prefix, prefixLength);
    if (!conversion.left && conversion.zero && conversion.precision < 0)
        sink.Repeat('0', pad);
    sink.Repeat('0', leadingZeros);
    sink.Put(body, count);
    if (conversion.left)
        sink.Repeat(' ', pad);
}

void PutNumber(Sink& sink, const Conversion& conversion, uint64_t magnitude, bool negative, int base, bool upper) {
    char text[24];
    size_t count = 0;
    char reversed[24];
    while (magnitude != 0) {
        reversed[count++] =
            platform::HexDigitChar(static_cast<unsigned>(magnitude % static_cast<unsigned>(base)), upper);
        magnitude /= static_cast<unsigned>(base);
    }
    for (size_t i = 0; i < count; ++i)
        text[i] = reversed[count - 1 - i];
    // A zero value with precision 0 prints no digits, as printf does.
    if (count == 0 && conversion.precision != 0)
        text[count++] = '0';
    size_t wanted = conversion.precision > 0 ? static_cast<size_t>(conversion.precision) : 0;
    size_t leadingZeros = wanted > count ? wanted - count : 0;
    const char* prefix = "";
    if (negative)
        prefix = "-";
    else if (conversion.plus && base == 10)
        prefix = "+";
    else if (conversion.space && base == 10)
        prefix = " ";
    else if (conversion.alternate && base == 16 && count > 0 && !(count == 1 && text[0] == '0'))
        prefix = upper ? "0X" : "0x";
    else if (conversion.alternate && base == 8 && leadingZeros == 0 && text[0] != '0')
        prefix = "0";
    PutPadded(sink, conversion, prefix, text, count, leadingZeros);
}

enum class Length { Int, Char, Short, Long, LongLong, Size };

int64_t SignedArgument(va_list& args, Length length) {
    switch (length) {
        case Length::Char:
            return static_cast<signed char>(va_arg(args, int));
        case Length::Short:
            return static_cast<short>(va_arg(args, int));
        case Length::Long:
            return va_arg(args, long);
        case Length::LongLong:
            return va_arg(args, long long);
        case Length::Size:
            return va_arg(args, ptrdiff_t);
        case Length::Int:
            break;
    }
    return va_arg(args, int);
}

uint64_t UnsignedArgument(va_list& args, Length length) {
    switch (length) {
        case Length::Char:
            return static_cast<unsigned char>(va_arg(args, unsigned));
        case Length::Short:
            return static_cast<unsigned short>(va_arg(args, unsigned));
        case Length::Long:
            return va_arg(args, unsigned long);
        case Length::LongLong:
            return va_arg(args, unsigned long long);
        case Length::Size:
            return va_arg(args, size_t);
        case Length::Int:
            break;
    }
    return va_arg(args, unsigned);
}

int ReadCount(const char*& p, va_list& args) {
    if (*p == '*') {
        ++p;
        return va_arg(args, int);
    }
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value < 100000)
            value = value * 10 + (*p - '0');
        ++p;
    }
    return value;
}

}  // namespace

size_t FormatTextV(char* out, size_t size, const char* format, va_list argsIn) {
    Sink sink{out, size};
    va_list args;
    va_copy(args, argsIn);
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            sink.Put(*p);
            continue;
        }
        const char* start = p++;
        Conversion conversion;
        for (;; ++p) {
            if (*p == '-')
                conversion.left = true;
            else if (*p == '0')
                conversion.zero = true;
            else if (*p == '+')
                conversion.plus = true;
            else if (*p == ' ')
                conversion.space = true;
            else if (*p == '#')
                conversion.alternate = true;
            else
                break;
        }
        conversion.width = ReadCount(p, args);
        if (conversion.width < 0) {
            conversion.left = true;
            conversion.width = -conversion.width;
        }
        if (*p == '.') {
            ++p;
            conversion.precision = ReadCount(p, args);
            if (conversion.precision < 0)
                conversion.precision = -1;
        }
        Length length = Length::Int;
        if (*p == 'h') {
            length = Length::Short;
            if (*++p == 'h') {
                length = Length::Char;
                ++p;
            }
        } else if (*p == 'l') {
            length = Length::Long;
            if (*++p == 'l') {
                length = Length::LongLong;
                ++p;
            }
        } else if (*p == 'z' || *p == 'j' || *p == 't') {
            length = *p == 'j' ? Length::LongLong : Length::Size;
            ++p;
        }
        switch (*p) {
            case 'd':
            case 'i': {
                int64_t value = SignedArgument(args, length);
                uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
                PutNumber(sink, conversion, magnitude, value < 0, 10, false);
                break;
            }
            case 'u':
                PutNumber(sink, conversion, UnsignedArgument(args, length), false, 10, false);
                break;
            case 'x':
            case 'X':
                PutNumber(sink, conversion, UnsignedArgument(args, length), false, 16, *p == 'X');
                break;
            case 'o':
                PutNumber(sink, conversion, UnsignedArgument(args, length), false, 8, false);
                break;
            case 'p': {
                Conversion pointer = conversion;
                pointer.alternate = true;
                PutNumber(sink, pointer, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, false);
                break;
            }
            case 'c': {
                char c = static_cast<char>(va_arg(args, int));
                PutPadded(sink, conversion, "", &c, 1, 0);
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (!text)
                    text = "(null)";
                size_t count =
                    conversion.precision >= 0 ? strnlen(text, static_cast<size_t>(conversion.precision)) : strlen(text);
                PutPadded(sink, conversion, "", text, count, 0);
                break;
            }
            case '%':
                sink.Put('%');
                break;
            default:
                // Unknown or unsupported (floating point): copied as written, its argument is not taken.
                if (*p == '\0')
                    --p;
                sink.Put(start, static_cast<size_t>(p - start + 1));
                break;
        }
    }
    va_end(args);
    sink.Finish();
    return sink.length;
}

size_t FormatText(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = FormatTextV(out, size, format, args);
    va_end(args);
    return length;
}

bool CopyText(char* out, size_t size, const char* text) {
    size_t length = strnlen(text, size);
    if (length >= size) {
        memcpy(out, text, size - 1);
        out[size - 1] = '\0';
        return false;
    }
    memcpy(out, text, length + 1);
    return true;
}

bool ContainsNoCase(const char* text, size_t length, const char* part) {
    size_t partLength = strlen(part);
    if (partLength == 0)
        return true;
    for (size_t i = 0; i + partLength <= length; ++i) {
        size_t j = 0;
        while (j < partLength && platform::LowerAscii(text[i + j]) == platform::LowerAscii(part[j]))
            ++j;
        if (j == partLength)
            return true;
    }
    return false;
}

bool ParseUnsigned(const char** text, const char* end, uint64_t& value, int base) {
    const char* p = *text;
    value = 0;
    bool any = false;
    for (; p < end; ++p) {
        int digit = platform::HexDigitValue(static_cast<unsigned char>(*p));
        if (digit < 0 || (digit >= 10 && base != 16))
            break;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        any = true;
    }
    *text = p;
    return any;
}

const char* BaseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

namespace {

constexpr const char* kMask = "********";

// The end of a URL's authority: the first '/', '?', '#', blank, ',' or ';' after `from`.
const char* AuthorityEnd(const char* from) {
    while (*from && !strchr("/?#,; \t", *from))
        ++from;
    return from;
}

}  // namespace

bool IsSecretName(const char* name, size_t length) {
    static const char* const kSecretNames[] = {"PASS", "SECRET", "TOKEN", "KEY", "CREDENTIAL"};
    for (const char* secret : kSecretNames) {
        if (ContainsNoCase(name, length, secret))
            return true;
    }
    return false;
}

void MaskEnvironmentEntry(const char* entry, char* out, size_t size) {
    if (size == 0)
        return;
    Sink sink{out, size};
    const char* equals = strchr(entry, '=');
    size_t nameLength = equals ? static_cast<size_t>(equals - entry) : strlen(entry);
    sink.Put(entry, nameLength);
    if (!equals) {
        sink.Finish();
        return;
    }
    sink.Put('=');
    if (IsSecretName(entry, nameLength)) {
        sink.Put(kMask, strlen(kMask));
        sink.Finish();
        return;
    }
    const char* value = equals + 1;
    const char* p = value;
    // A proxy setting may name its user without a scheme: "user:password@host:port".
    if (ContainsNoCase(entry, nameLength, "PROXY") && !strstr(value, "://")) {
        const char* end = AuthorityEnd(value);
        const char* at = static_cast<const char*>(memchr(value, '@', static_cast<size_t>(end - value)));
        if (at) {
            sink.Put(kMask, strlen(kMask));
            p = at;
        }
    }
    while (*p) {
        const char* scheme = strstr(p, "://");
        if (!scheme) {
            sink.Put(p, strlen(p));
            break;
        }
        const char* authority = scheme + 3;
        sink.Put(p, static_cast<size_t>(authority - p));
        const char* end = AuthorityEnd(authority);
        const char* at = nullptr;
        for (const char* q = authority; q < end; ++q) {
            if (*q == '@')
                at = q;
        }
        if (at) {
            sink.Put(kMask, strlen(kMask));
            p = at;
        } else {
            p = authority;
        }
    }
    sink.Finish();
}

}  // namespace errorreporting
