#include "errorreporting/SafeText.h"

#include <cstring>
#include <string_view>

#include "platform/AsciiCase.h"
#include "platform/ByteEscape.h"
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

constexpr char kMask[] = "********";
constexpr size_t kMaskLength = sizeof kMask - 1;

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLower(char c) {
    return c >= 'a' && c <= 'z';
}

bool IsUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

// One word of a name: is it, or does it end in, one of the words that mark a secret (each with a plural S too)?
// `last`: the word ends the name, where AUTH, PW, BEARER and JWT name the value itself; before another word they
// name its kind, a socket or a file (AUTH_TYPE, SSH_AUTH_SOCK, PW_FILE).
bool IsSecretWord(const char* word, size_t length, bool last) {
    static constexpr std::string_view kWholeWords[] = {"PWD", "PASS", "PAT", "KEY", "SSHPASS"};
    static constexpr std::string_view kLastWords[] = {"PW", "AUTH", "BEARER", "JWT"};
    static constexpr std::string_view kWordEnds[] = {"PASSWORD", "PASSWD",     "PASSPHRASE", "SECRET",
                                                     "TOKEN",    "CREDENTIAL", "APIKEY"};
    // Without a plural S, then with it.
    for (int plural = 0; plural < 2; ++plural) {
        if (plural == 1) {
            if (length < 2 || platform::LowerAscii(word[length - 1]) != 's')
                break;
            --length;
        }
        const std::string_view text(word, length);
        for (std::string_view whole : kWholeWords) {
            if (platform::EqualNoCase(text, whole))
                return true;
        }
        for (std::string_view whole : kLastWords) {
            if (last && platform::EqualNoCase(text, whole))
                return true;
        }
        for (std::string_view end : kWordEnds) {
            if (text.size() >= end.size() && platform::EqualNoCase(text.substr(text.size() - end.size()), end))
                return true;
        }
    }
    return false;
}

// Calls `each(word, length, last)` for the words of a name, split as IsSecretName says, until it answers true;
// returns whether one did.
template <typename Each>
bool AnyWord(const char* name, size_t length, Each&& each) {
    auto inWord = [](char c) { return IsLetter(c) || IsDigit(c); };
    for (size_t i = 0; i < length;) {
        while (i < length && !inWord(name[i]))
            ++i;
        size_t start = i;
        while (i < length && inWord(name[i])) {
            ++i;
            bool wordGoesOn = i < length && inWord(name[i]) && IsLetter(name[i - 1]) == IsLetter(name[i]) &&
                              !(IsLower(name[i - 1]) && IsUpper(name[i]));
            if (!wordGoesOn)
                break;
        }
        size_t next = i;
        while (next < length && !inWord(name[next]))
            ++next;
        if (i > start && each(name + start, i - start, next >= length))
            return true;
    }
    return false;
}

// A name whose last word is USER: its value may be a "user:password" pair, as the tools' --user options take it.
bool IsUserName(const char* name, size_t length) {
    return AnyWord(name, length, [](const char* word, size_t size, bool last) {
        return last && platform::EqualNoCase(std::string_view(word, size), "USER");
    });
}

// The end of a URL's authority: the first '/', '?', '#', blank, ',' or ';' at or after `from`, or `end`.
size_t AuthorityEnd(const char* text, size_t from, size_t end) {
    while (from < end && !strchr("/?#,; \t", text[from]))
        ++from;
    return from;
}

size_t Find(const char* text, size_t from, size_t end, char c) {
    while (from < end && text[from] != c)
        ++from;
    return from;
}

// The user part of every URL in [from, end) of `text`.
void UrlParts(const char* text, size_t from, size_t end, size_t base, SecretParts& parts) {
    for (size_t p = from; p + 3 <= end; ++p) {
        if (text[p] != ':' || text[p + 1] != '/' || text[p + 2] != '/')
            continue;
        size_t authority = p + 3;
        size_t stop = AuthorityEnd(text, authority, end);
        size_t at = stop;
        for (size_t q = authority; q < stop; ++q) {
            if (text[q] == '@')
                at = q;
        }
        if (at < stop)
            parts.Add(base + authority, base + at);
        p = stop > p ? stop - 1 : p;
    }
}

// "NAME=value" in [0, length) of `text`: the whole value for a secret name, else the proxy's user and the URLs'.
// `base` is added to every offset.
void AssignmentParts(const char* text, size_t length, size_t base, bool shellFolderIsNoSecret, SecretParts& parts) {
    size_t equals = Find(text, 0, length, '=');
    if (equals >= length)
        return;
    size_t value = equals + 1;
    bool shellFolder = shellFolderIsNoSecret && equals == 3 && memcmp(text, "PWD", 3) == 0;
    if (!shellFolder && IsSecretName(text, equals)) {
        parts.Add(base + value, base + length);
        return;
    }
    // "user:password": the user stays.
    size_t colon = Find(text, value, length, ':');
    if (IsUserName(text, equals) && colon < length) {
        parts.Add(base + colon + 1, base + length);
        return;
    }
    // A proxy setting may name its user without a scheme: "user:password@host:port".
    size_t from = value;
    bool hasScheme = false;
    for (size_t p = value; p + 3 <= length && !hasScheme; ++p)
        hasScheme = text[p] == ':' && text[p + 1] == '/' && text[p + 2] == '/';
    if (ContainsNoCase(text, equals, "PROXY") && !hasScheme) {
        size_t stop = AuthorityEnd(text, value, length);
        size_t at = Find(text, value, stop, '@');
        if (at < stop) {
            parts.Add(base + value, base + at);
            from = at;
        }
    }
    UrlParts(text, from, length, base, parts);
}

// Writes a text into a bounded buffer: each secret part as the mask, every zero as `zeroAs` (when that is not a
// zero itself), everything else escaped. A mask or an escape goes in whole or not at all, and after the first piece
// that does not fit nothing does; `length` counts what the whole text needs.
class MaskSink {
  public:
    MaskSink(char* out, size_t size) : m_Out(out), m_Size(size) {}

    void Write(const char* text, size_t textLength, const SecretParts* parts, char zeroAs) {
        size_t next = 0;
        for (size_t i = 0;;) {
            if (parts && next < parts->count && parts->spans[next].begin <= i) {
                Put(kMask, kMaskLength);
                if (parts->spans[next].end > i)
                    i = parts->spans[next].end;
                ++next;
                continue;
            }
            if (i >= textLength)
                break;
            char c = text[i++];
            auto byte = static_cast<unsigned char>(c);
            if (c == '\0' && zeroAs != '\0') {
                Put(&zeroAs, 1);
            } else if (platform::NeedsByteEscape(byte)) {
                char escape[platform::kByteEscapeLength];
                platform::EscapeByte(byte, escape);
                Put(escape, sizeof escape);
            } else {
                Put(&c, 1);
            }
        }
    }
    // Ends the text with a zero; returns the length the whole text needs.
    size_t Finish() {
        if (m_Size > 0)
            m_Out[m_Full ? m_Filled : m_Length] = '\0';
        return m_Length;
    }

  private:
    void Put(const char* piece, size_t count) {
        if (!m_Full && m_Length + count < m_Size) {
            memcpy(m_Out + m_Length, piece, count);
        } else if (!m_Full) {
            m_Full = true;
            m_Filled = m_Length;
        }
        m_Length += count;
    }

    char* m_Out;
    size_t m_Size;
    size_t m_Length = 0;
    bool m_Full = false;
    size_t m_Filled = 0;
};

}  // namespace

void SecretParts::Add(size_t begin, size_t end) {
    if (count > 0 && begin <= spans[count - 1].end && begin >= spans[count - 1].begin) {
        if (end > spans[count - 1].end)
            spans[count - 1].end = end;
        return;
    }
    if (count < kMaxTextSpans) {
        spans[count++] = {begin, end};
        return;
    }
    TextSpan& last = spans[count - 1];
    if (begin < last.begin)
        last.begin = begin;
    if (end > last.end)
        last.end = end;
}

bool IsSecretName(const char* name, size_t length) {
    return AnyWord(name, length, IsSecretWord);
}

void EnvironmentSecretParts(const char* entry, size_t length, SecretParts& parts) {
    AssignmentParts(entry, length, 0, true, parts);
}

void ArgumentSecretParts(const char* arguments, size_t size, SecretParts& parts) {
    // What the argument after an option is: a secret's value, or a user that may come with its password.
    enum class Next { Nothing, Secret, UserPair };
    Next next = Next::Nothing;
    for (size_t start = 0; start < size;) {
        size_t end = Find(arguments, start, size, '\0');
        const char* argument = arguments + start;
        size_t length = end - start;
        const Next expected = next;
        next = Next::Nothing;
        size_t colon = Find(argument, 0, length, ':');
        if (expected == Next::Secret) {
            // Whatever it starts with: a password may begin with '-' as well as anything else.
            parts.Add(start, end);
        } else if (expected == Next::UserPair && colon < length) {
            parts.Add(start + colon + 1, end);
        } else {
            bool option = length > 1 && argument[0] == '-';
            size_t dashes = option ? (argument[1] == '-' ? 2 : 1) : 0;
            size_t equals = Find(argument, 0, length, '=');
            if (length > 3 && (argument[0] == '-' || argument[0] == '/') && platform::LowerAscii(argument[1]) == 'p' &&
                argument[2] == ':') {
                parts.Add(start + 3, end);
            } else if (equals < length) {
                AssignmentParts(argument + dashes, length - dashes, start + dashes, false, parts);
            } else if (option && IsSecretName(argument + dashes, length - dashes)) {
                next = Next::Secret;
            } else if (option && IsUserName(argument + dashes, length - dashes)) {
                next = Next::UserPair;
            } else {
                UrlParts(argument, 0, length, start, parts);
            }
        }
        start = end + 1;
    }
}

namespace {

// The secret parts of a text joined with the copies of masked values that `runs` find in it, in order. The copies
// are looked for in the text as it stands: escaped, a copy with a control character or a backslash every few bytes
// would hold no run. A secret part is masked whole whatever it holds: its inside is passed over (a secret
// environment's values are most of its bytes), and only its first and last kWideRunBytes are looked at with the
// text around them, which a copy that begins or ends beside the part reaches into at most.
void WithCopies(const char* text, size_t length, const SecretParts& parts, const SecretRuns* runs,
                SecretParts& joined) {
    SecretParts copies;
    if (runs && !runs->Empty()) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text);
        size_t from = 0;
        auto search = [&](size_t to) {
            if (to > from)
                runs->FindTextCopies(bytes + from, to - from,
                                     [&](size_t begin, size_t end) { copies.Add(from + begin, from + end); });
        };
        for (size_t i = 0; i < parts.count; ++i) {
            const TextSpan& part = parts.spans[i];
            if (part.begin < from || part.end > length || part.end - part.begin <= 2 * kWideRunBytes)
                continue;
            search(part.begin + kWideRunBytes);
            from = part.end - kWideRunBytes;
        }
        search(length);
    }
    size_t a = 0;
    size_t b = 0;
    while (a < parts.count || b < copies.count) {
        bool fromParts = b >= copies.count || (a < parts.count && parts.spans[a].begin <= copies.spans[b].begin);
        const TextSpan& next = fromParts ? parts.spans[a++] : copies.spans[b++];
        joined.Add(next.begin, next.end);
    }
}

}  // namespace

size_t EscapeText(const char* text, size_t length, char* out, size_t size) {
    MaskSink sink(out, size);
    sink.Write(text, length, nullptr, '\0');
    return sink.Finish();
}

EscapedText::EscapedText(const char* text, const SecretRuns* runs) {
    size_t length = strlen(text);
    SecretParts copies;
    WithCopies(text, length, SecretParts{}, runs, copies);
    MaskSink sink(m_Text, sizeof m_Text);
    sink.Write(text, length, &copies, '\0');
    sink.Finish();
}

void MaskEnvironmentEntry(const char* entry, char* out, size_t size, const SecretRuns* runs) {
    if (size == 0)
        return;
    size_t length = strlen(entry);
    SecretParts parts;
    EnvironmentSecretParts(entry, length, parts);
    SecretParts masked;
    WithCopies(entry, length, parts, runs, masked);
    MaskSink sink(out, size);
    sink.Write(entry, length, &masked, '\0');
    sink.Finish();
}

void MaskedCommandLine(const char* arguments, size_t size, char* out, size_t outSize, const SecretRuns* runs) {
    if (outSize == 0)
        return;
    // The last argument ends with a zero, which ends no argument of its own.
    while (size > 0 && arguments[size - 1] == '\0')
        --size;
    SecretParts parts;
    ArgumentSecretParts(arguments, size, parts);
    SecretParts masked;
    WithCopies(arguments, size, parts, runs, masked);
    MaskSink sink(out, outSize);
    sink.Write(arguments, size, &masked, ' ');
    sink.Finish();
}

void FillSecretParts(char* text, size_t length, const SecretParts& parts, char fill) {
    for (size_t i = 0; i < parts.count; ++i) {
        for (size_t at = parts.spans[i].begin; at < parts.spans[i].end && at < length; ++at)
            text[at] = fill;
    }
}

}  // namespace errorreporting
