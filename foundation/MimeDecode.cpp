/*
 * Decodes MIME text: base64, quoted-printable and RFC 2047 encoded words, with conversion to UTF-8
 * through iconv. The in-place functions write each result over its own input, which works because
 * every span decoder writes no faster than it reads. DecodeHeaderText finds each encoded word,
 * gets its bytes from DecodeWordBytes and converts them by charset with ConvertWord, which falls
 * back to the raw bytes.
 */
#include "foundation/MimeDecode.h"

#include "platform/HexDigit.h"

#include <errno.h>
#include <iconv.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "foundation/Codecs.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/StringSearch.h"
#include "platform/ErrorText.h"

namespace {

constexpr size_t npos = std::string_view::npos;

int HexValue(unsigned char c) {
    return platform::HexDigitValue(c);
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

// The reverse table of the RFC 2045 alphabet; 127 marks a character to skip.
struct Base64Table {
    unsigned char value[256];
    Base64Table() {
        std::memset(value, 127, sizeof value);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
};
const Base64Table kBase64;

// Decodes `n` bytes at `in` into `out` (which may be `in`: the output never overtakes the input).
size_t Base64DecodeSpan(const char* in, size_t n, char* out) {
    size_t w = 0;
    unsigned bits = 0, count = 0;
    // Reading stops at the first '=', so padding and anything after it are ignored. Six bits join
    // per character, and a byte leaves each time eight are held: "TWE=" gives 19, 22 and 4, which
    // yield 'M' (77) after W and 'a' (97) after E, and then '=' ends it.
    for (size_t r = 0; r < n && in[r] != '='; ++r) {
        unsigned char v = kBase64.value[static_cast<unsigned char>(in[r])];
        if (v == 127)
            continue;
        bits = (bits << 6) | v;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out[w++] = static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return w;
}

size_t QDecodeSpan(const char* in, size_t n, char* out) {
    size_t w = 0;
    for (size_t r = 0; r < n;) {
        char c = in[r];
        if (c == '=') {
            // A soft line break, '=' followed by CR LF, writes nothing.
            if (r + 2 < n && in[r + 1] == '\r' && in[r + 2] == '\n') {
                r += 3;
                continue;
            }
            int hi = r + 1 < n ? HexValue(static_cast<unsigned char>(in[r + 1])) : -1;
            int lo = r + 2 < n ? HexValue(static_cast<unsigned char>(in[r + 2])) : -1;
            if (hi >= 0 && lo >= 0) {
                int byte = hi * 16 + lo;
                if (byte != 0)
                    out[w++] = static_cast<char>(byte);  // a zero byte would end the C text
                r += 3;
                continue;
            }
            // An '=' that starts no two-digit hex escape, as at the text's end, is kept as it is.
            out[w++] = '=';
            ++r;
            continue;
        }
        // '_' becomes a blank in body text too, since this decoder serves QPDecodeInPlace as well
        // as encoded words.
        out[w++] = c == '_' ? ' ' : c;
        ++r;
    }
    return w;
}

// The length of the valid UTF-8 sequence at `p` (at most `n` bytes), or 0.
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, code points above U+10FFFF and UTF-16 surrogates are refused: C0 80 decodes
    // to 0, below the 2-byte minimum 0x80, and ED A0 80 decodes to 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Writes the valid UTF-8 of `n` bytes at `in` to `out` (may be `in`), every stray byte as '?'.
size_t Utf8Clean(const char* in, size_t n, char* out) {
    size_t w = 0;
    for (size_t r = 0; r < n;) {
        size_t len = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(in) + r, n - r);
        if (len == 0) {
            out[w++] = '?';
            ++r;
            continue;
        }
        // Out may be the same bytes as in, so the copy must allow overlap; each stray byte becomes
        // one '?', so the output keeps the input's length.
        std::memmove(out + w, in + r, len);
        w += len;
        r += len;
    }
    return w;
}

// iconv from `charset` to UTF-8; errno tells why on failure. `known` is false when the charset is unknown.
bool IconvToUtf8(const char* charset, std::string_view text, std::string& out, bool& known) {
    iconv_t cd = iconv_open("UTF-8", charset);
    known = cd != reinterpret_cast<iconv_t>(-1);
    if (!known)
        return false;
    std::string result;
    char buffer[1024];
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    bool ok = true;
    for (bool flushing = false;;) {
        char* o = buffer;
        size_t oLeft = sizeof buffer;
        // Once the input is used up, one more call with no input writes any closing shift sequence
        // the charset needs.
        size_t rc = flushing ? iconv(cd, nullptr, nullptr, &o, &oLeft) : iconv(cd, &in, &inLeft, &o, &oLeft);
        int err = errno;
        result.append(buffer, sizeof buffer - oLeft);
        if (rc == static_cast<size_t>(-1)) {
            // E2BIG only means the buffer is full; its bytes are already appended, so the same
            // call is repeated with an empty buffer.
            if (err == E2BIG)
                continue;
            errno = err;
            ok = false;
            break;
        }
        if (flushing)
            break;
        flushing = true;
    }
    iconv_close(cd);
    // On failure `out` keeps its old value, and the restored errno tells the caller why.
    if (ok)
        out = std::move(result);
    return ok;
}

// The bytes of "charset?X?data"; false when the word is malformed (no '?', another letter than B or Q, or an '='
// in Q data that starts no escape).
bool DecodeWordBytes(std::string_view word, std::string& out) {
    size_t q1 = word.find('?');
    if (q1 == npos || q1 + 1 >= word.size())
        return false;
    char letter = word[q1 + 1];
    size_t q2 = word.find('?', q1 + 1);
    if (q2 == npos)
        return false;
    std::string_view data = word.substr(q2 + 1);
    if (letter == 'Q' || letter == 'q') {
        // '_' stands for a blank before the escapes are read, so "=5F" stays an underscore.
        std::string raw(data);
        for (char& c : raw)
            if (c == '_')
                c = ' ';
        CQPCodec codec;
        if (!codec.Decode(raw.data(), raw.size(), CQPCodec::kEndWithSoftBreak))
            return false;
        out = codec.GetString();
        return true;
    }
    if (letter == 'B' || letter == 'b') {
        CBase64Codec codec;
        // The base64 result is taken as it is, so a B word is never refused.
        codec.Decode(data.data(), data.size());
        out = codec.GetString();
        return true;
    }
    return false;
}

// The decoded bytes in the program's text form, by the word's charset; the bytes as they are when the charset is
// unknown or they do not fit it.
std::string ConvertWord(std::string_view charset, const std::string& bytes, CLogging* log) {
    std::string name = Lower(charset);
    size_t star = name.find('*');  // RFC 2231 language suffix
    if (star != npos)
        name.resize(star);
    std::string out = bytes;
    // Each converter assigns `out` only on success, so an unknown charset or a failed conversion
    // leaves the raw bytes; us-ascii keeps them unchanged.
    if (name == "utf-8")
        Utf8ToAnsi(bytes, out, log);
    else if (name == "iso-2022-jp")
        Iso2022JpToAnsi(bytes, out, log);
    else if (name != "us-ascii")
        CharsetToAnsi(name, bytes, out);
    return out;
}

}  // namespace

// --- in place ----------------------------------------------------------------------------------------------------

size_t Base64DecodeInPlace(char* text) {
    if (!text)
        return 0;
    // Every 4 characters give at most 3 bytes, so the terminator always fits; a decoded zero byte
    // shortens the C text, though the returned count still includes it.
    size_t n = Base64DecodeSpan(text, std::strlen(text), text);
    text[n] = '\0';
    return n;
}

size_t QPDecodeInPlace(char* text) {
    if (!text)
        return 0;
    size_t n = QDecodeSpan(text, std::strlen(text), text);
    text[n] = '\0';
    return n;
}

void Utf8ToAnsiInPlace(char* text) {
    if (!text)
        return;
    size_t n = Utf8Clean(text, std::strlen(text), text);
    text[n] = '\0';
}

void DecodeEncodedWordsInPlace(char* text) {
    if (!text)
        return;
    size_t n = std::strlen(text);
    size_t pos = 0;
    while (pos < n) {
        std::string_view t(text, n);
        size_t start = t.find("=?", pos);
        if (start == npos)
            break;
        size_t q1 = t.find('?', start + 2);
        // A malformed or unsupported word ends the whole scan, leaving it and everything after it
        // as they are.
        if (q1 == npos || q1 + 2 >= n || t[q1 + 2] != '?')
            break;
        char letter = t[q1 + 1];
        if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q')
            break;
        size_t dataStart = q1 + 3;
        size_t end = t.find("?=", dataStart);
        if (end == npos)
            break;
        // Decode into the word's own place: the result is never longer than the data.
        size_t len = (letter == 'B' || letter == 'b')
                         ? Base64DecodeSpan(text + dataStart, end - dataStart, text + start)
                         : QDecodeSpan(text + dataStart, end - dataStart, text + start);
        // Zero bytes would end the text; they are dropped.
        size_t w = start;
        for (size_t i = start; i < start + len; ++i)
            if (text[i] != '\0')
                text[w++] = text[i];
        // Moves the tail after "?=", terminator included, to just after the decoded bytes. For
        // "a=?x?Q?b_c?=d" (13 bytes), the data "b_c" at 7 decodes to "b c" at 1, w is 4 and "d"
        // moves to 4, giving "ab cd", length 5. The charset is dropped unconverted, and blanks
        // between words stay.
        std::memmove(text + w, text + end + 2, n - (end + 2) + 1);
        n = w + (n - (end + 2));
        // Scanning resumes after the decoded bytes, so they are never read as the start of another
        // word.
        pos = w;
    }
}

int QEncodeBuffer(const unsigned char* bytes, size_t length, char* out, size_t outSize) {
    if (!bytes || !out || outSize == 0)
        return 0;
    size_t w = 0;
    // Encoding stops at the first zero byte.
    for (size_t i = 0; i < length && bytes[i] != 0; ++i) {
        unsigned char c = bytes[i];
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '!' ||
                     c == '*' || c == '+' || c == '-' || c == '/';
        size_t need = (plain || c == ' ') ? 1 : 3;
        // A character whose encoded form and the terminator no longer fit ends the text there;
        // nothing marks the cut. For example, "a b=" becomes "a_b=3D".
        if (w + need + 1 > outSize)
            break;
        if (c == ' ') {
            out[w++] = '_';
        } else if (plain) {
            out[w++] = static_cast<char>(c);
        } else {
            out[w++] = '=';
            out[w++] = platform::HexDigitChar(c >> 4, true);
            out[w++] = platform::HexDigitChar(c, true);
        }
    }
    out[w] = '\0';
    return static_cast<int>(w);
}

// --- header text ---------------------------------------------------------------------------------------------

std::string DecodeEncodedWord(const std::string& word) {
    std::string out;
    // The word is the text between "=?" and "?="; a malformed one comes back unchanged, and the
    // bytes get no charset conversion.
    if (!DecodeWordBytes(word, out))
        return word;
    return out;
}

std::string DecodeHeaderText(const std::string& text, CLogging* log) {
    std::string_view t = text;
    std::string out;
    size_t pos = 0;
    bool afterWord = false;
    while (pos < t.size()) {
        size_t start = t.find("=?", pos);
        if (start == npos) {
            out.append(t.substr(pos));
            break;
        }
        size_t q1 = t.find('?', start + 2);
        size_t q2 = q1 == npos ? npos : t.find('?', q1 + 1);
        // Without a complete word ("=?", two more '?' and then "?=") the rest of the text is
        // copied as it is.
        size_t end = q2 == npos ? npos : t.find("?=", q2 + 1);
        if (end == npos) {
            out.append(t.substr(pos));
            break;
        }
        std::string_view between = t.substr(pos, start - pos);
        // Text of blanks alone between two decoded words is dropped, as RFC 2047 asks:
        // "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab". After a word left undecoded, such text is
        // kept.
        if (!(afterWord && TrimBlanksView(between).empty()))
            out.append(between);
        std::string bytes;
        if (DecodeWordBytes(t.substr(start + 2, end - start - 2), bytes)) {
            out += ConvertWord(t.substr(start + 2, q1 - start - 2), bytes, log);
            afterWord = true;
        } else {
            out.append(t.substr(start, end + 2 - start));
            afterWord = false;
        }
        pos = end + 2;
    }
    TrimBlanks(out);
    return out;
}

int Utf8ToAnsi(const std::string& text, std::string& out, CLogging* /*log*/) {
    // The program's text form is UTF-8 itself: only bytes outside a valid sequence change (to '?', as the
    // conversion to a code page writes its default character).
    std::string result(text.size(), '\0');
    result.resize(Utf8Clean(text.data(), text.size(), result.data()));
    out = std::move(result);
    return 1;
}

int Iso2022JpToAnsi(const std::string& text, std::string& out, CLogging* log) {
    bool known = false;
    std::string result;
    if (IconvToUtf8("ISO-2022-JP", text, result, known)) {
        out = std::move(result);
        return 1;
    }
    // A charset iconv does not know is not logged; a failed conversion is logged, with the errno
    // that IconvToUtf8 restored, and `out` is left as it was.
    if (known && log)
        log->WriteOldLogEntry(LOG_SEND,
                              Format("WideCharToMultiByte() failed -> %s\n", platform::ErrnoText(errno).c_str()),
                              LogLevel::Basic);
    return 0;
}

int CharsetToAnsi(const std::string& charset, const std::string& text, std::string& out) {
    bool known = false;
    std::string result;
    // An empty charset fails without opening iconv; an unknown one fails without a log entry.
    if (charset.empty() || !IconvToUtf8(charset.c_str(), text, result, known))
        return 0;
    out = std::move(result);
    return 1;
}

std::string GetAttachmentFileName(const std::string& value) {
    std::string_view t = value;
    size_t at = t.find("filename=");
    if (at == npos)
        at = t.find("name=");
    if (at == npos)
        return {};
    std::string_view rest = t.substr(at);
    // The value ends at the last double quote, or without quotes at the last newline: attachment;
    // filename="a.txt" is cut to filename="a.txt, and the quotes left are dropped below, giving
    // a.txt.
    size_t cut = rest.rfind('"');
    if (cut == npos)
        cut = rest.rfind('\n');
    if (cut != npos)
        rest = rest.substr(0, cut);
    rest = TrimWhiteView(rest);
    size_t eq = rest.find('=');
    std::string name;
    for (char c : rest.substr(eq + 1))
        if (c != '"')
            name.push_back(c);
    // A name in encoded-word form is decoded as header text, charset included.
    if (name.compare(0, 2, "=?") == 0)
        name = DecodeHeaderText(name);
    return name;
}

int HexTextToInt(const std::string& text) {
    long long value = 0;
    for (char c : text) {
        // Reading stops at the first character that is not a hex digit, so "1aZ" gives 26 and an
        // empty text gives 0.
        int v = HexValue(static_cast<unsigned char>(c));
        if (v < 0)
            break;
        value = value * 16 + v;
        // Saturates at INT_MAX instead of overflowing; the long long cannot overflow first, since
        // it is checked after each digit.
        if (value > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(value);
}
