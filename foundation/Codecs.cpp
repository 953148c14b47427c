#include "foundation/Codecs.h"

#include "platform/HexDigit.h"

#include <string.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "platform/DebugOutput.h"

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The largest inputs the coders take: beyond them the results no longer fit the 32-bit lengths that peers and
// stored files expect.
constexpr size_t kMaxBase64Input = 0x1FFFFFFF;
constexpr uint64_t kMaxResult = 0xFFFFFFFFu;

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int HexValue(unsigned char c) {
    return platform::HexDigitValue(c);
}

// Worst case of a quoted-printable or Q result for n input bytes: three characters a byte, plus a three-character
// soft line break for every 65 characters written, plus the final break; checked against the 32-bit range.
size_t QuotedCapacity(size_t n, size_t extra, const char* failText) {
    if (n > kMaxResult / 4) {
        platform::DebugOutput(failText);
        throw std::length_error(failText);
    }
    uint64_t chars = 3 * static_cast<uint64_t>(n);
    uint64_t total = chars + 3 * (chars / 65 + 2) + extra + 1;
    if (total > kMaxResult) {
        platform::DebugOutput(failText);
        throw std::length_error(failText);
    }
    return static_cast<size_t>(total);
}

}  // namespace

// --- CodecBuffer ---

void CodecBuffer::Clear() {
    if (!m_Buffer.empty())
        explicit_bzero(m_Buffer.data(), m_Buffer.size());
    std::vector<char>().swap(m_Buffer);
}

void CodecBuffer::Begin(size_t capacity) {
    Clear();
    m_Buffer.reserve(capacity);
}

void CodecBuffer::PutHex(unsigned char byte) {
    Put('=');
    Put(platform::HexDigitChar(byte >> 4, true));
    Put(platform::HexDigitChar(byte, true));
}

// --- CBase64Codec ---

void CBase64Codec::Encode(const void* bytes, size_t length, int flags) {
    if (length > kMaxBase64Input)
        throw std::length_error("Base64 input too large");
    const auto* in = static_cast<const unsigned char*>(bytes);
    const bool padding = (flags & kNoPadding) == 0;
    const bool lineBreaks = (flags & kNoLineBreaks) == 0;
    const size_t groups = length / 3;
    const size_t rest = length % 3;
    Begin(4 * groups + 4 + (lineBreaks ? 2 * (groups / 19) : 0) + 1);
    for (size_t g = 0; g < groups; ++g) {
        const unsigned char* p = in + 3 * g;
        Put(kBase64Alphabet[p[0] >> 2]);
        Put(kBase64Alphabet[((p[0] & 0x03) << 4) | (p[1] >> 4)]);
        Put(kBase64Alphabet[((p[1] & 0x0F) << 2) | (p[2] >> 6)]);
        Put(kBase64Alphabet[p[2] & 0x3F]);
        // Lines of 19 groups (76 characters). A line break follows every full line, also the last one when the
        // groups fill it exactly; mail bodies are written that way.
        if (lineBreaks && (g + 1) % 19 == 0)
            Put("\r\n", 2);
    }
    if (rest != 0) {
        const unsigned char* p = in + 3 * groups;
        unsigned char second = rest == 2 ? p[1] : 0;
        Put(kBase64Alphabet[p[0] >> 2]);
        Put(kBase64Alphabet[((p[0] & 0x03) << 4) | (second >> 4)]);
        if (rest == 2)
            Put(kBase64Alphabet[(second & 0x0F) << 2]);
        else if (padding)
            Put('=');
        if (padding)
            Put('=');
    }
    Finish();
}

void CBase64Codec::Encode(const char* text, Flags flags) {
    Encode(text ? text : "", text ? strlen(text) : 0, static_cast<int>(flags));
}

void CBase64Codec::Decode(const char* text, size_t length) {
    length = text ? strnlen(text, length) : 0;
    Begin(length + 1);
    uint32_t group = 0;
    int count = 0;
    for (size_t i = 0; i < length; ++i) {
        int value = Base64Value(static_cast<unsigned char>(text[i]));
        if (value < 0)
            continue;
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            Put(static_cast<char>(group >> 16));
            Put(static_cast<char>(group >> 8));
            Put(static_cast<char>(group));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        Put(static_cast<char>(group >> 4));
    } else if (count == 3) {
        Put(static_cast<char>(group >> 10));
        Put(static_cast<char>(group >> 2));
    }
    Finish();
}

void CBase64Codec::Decode(const char* text) {
    Decode(text, text ? strlen(text) : 0);
}

// --- CQPCodec ---

void CQPCodec::Encode(const void* bytes, size_t length, int flags) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    const bool dotStuffing = (flags & kDotStuffing) != 0;
    const bool softBreakAtEnd = (flags & kEndWithSoftBreak) != 0;
    Begin(QuotedCapacity(length, 0, "QPEncode failed"));
    size_t column = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = in[i];
        bool blank = c == ' ' || c == '\t';
        if (dotStuffing && c == '.' && column == 0) {
            Put("..", 2);
            column += 2;
        } else if ((c >= '!' && c <= '~' && c != '=') || (blank && column < 64 && i + 1 < length)) {
            Put(static_cast<char>(c));
            ++column;
        } else if (blank && column < 64 && softBreakAtEnd) {
            // The last byte: a soft break follows it, so it does not end a line.
            Put(static_cast<char>(c));
            ++column;
        } else {
            // A blank that would end the text is encoded too: transports strip blanks at line ends.
            PutHex(c);
            column += 3;
        }
        if (column > 64) {
            Put("=\r\n", 3);
            column = 0;
        }
    }
    // Column 0 after some output means a soft break has just been written.
    if (softBreakAtEnd && (column != 0 || m_Buffer.empty()))
        Put("=\r\n", 3);
    Finish();
}

void CQPCodec::Encode(const char* text, Flags flags) {
    Encode(text ? text : "", text ? strlen(text) : 0, static_cast<int>(flags));
}

bool CQPCodec::Decode(const void* bytes, size_t length, int flags) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    if (!in)
        length = 0;
    const bool dotStuffing = (flags & kDotStuffing) != 0;
    Begin(length + 1);
    bool lineStart = true;
    size_t literalBlanks = 0;  // blanks at the end of the output that came in as they are
    size_t i = 0;
    bool ok = true;
    while (i < length) {
        unsigned char c = in[i];
        if (c == '=') {
            int high = i + 1 < length ? HexValue(in[i + 1]) : -1;
            int low = i + 2 < length ? HexValue(in[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                Put(static_cast<char>((high << 4) | low));
                i += 3;
                lineStart = false;
                literalBlanks = 0;
                continue;
            }
            // A soft line break: '=', blanks that a transport may have added, and CR LF or LF.
            size_t j = i + 1;
            while (j < length && (in[j] == ' ' || in[j] == '\t'))
                ++j;
            if (j + 1 < length && in[j] == '\r' && in[j + 1] == '\n') {
                i = j + 2;
            } else if (j < length && in[j] == '\n') {
                i = j + 1;
            } else {
                ok = false;
                break;
            }
            lineStart = true;
            literalBlanks = 0;
            continue;
        }
        if (c == '\r' || c == '\n') {
            // A hard line break stays a line break; blanks before it were added by a transport.
            m_Buffer.resize(m_Buffer.size() - literalBlanks);
            literalBlanks = 0;
            Put(static_cast<char>(c));
            ++i;
            lineStart = true;
            continue;
        }
        if (dotStuffing && lineStart && c == '.') {
            ++i;
            lineStart = false;
            continue;
        }
        Put(static_cast<char>(c));
        literalBlanks = (c == ' ' || c == '\t') ? literalBlanks + 1 : 0;
        lineStart = false;
        ++i;
    }
    Finish();
    return ok;
}

bool CQPCodec::Decode(const char* text, Flags flags) {
    return Decode(text ? text : "", text ? strlen(text) : 0, static_cast<int>(flags));
}

// --- CQCodec ---

void CQCodec::Encode(const void* bytes, size_t length, const char* charset) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    if (!charset)
        charset = "";
    size_t charsetLength = strlen(charset);
    if (charsetLength > kMaxResult)
        throw std::length_error("QEncode failed");
    Begin(QuotedCapacity(length, charsetLength + 7, "QEncode failed"));
    Put("=?", 2);
    Put(charset, charsetLength);
    Put("?Q?", 3);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = in[i];
        if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_')
            Put(static_cast<char>(c));
        else
            PutHex(c);
    }
    Put("?=", 2);
    Finish();
}

void CQCodec::Encode(const char* text, const char* charset) {
    Encode(text ? text : "", text ? strlen(text) : 0, charset);
}

// --- OwnedTextCopy ---

OwnedTextCopy::OwnedTextCopy(const char* text, bool owns) {
    if (!text)
        return;
    m_Length = strlen(text);
    if (!owns) {
        m_Text = text;
        return;
    }
    m_Copy = std::make_unique<char[]>(m_Length + 1);
    memcpy(m_Copy.get(), text, m_Length + 1);
    m_Text = m_Copy.get();
}

OwnedTextCopy::~OwnedTextCopy() {
    if (m_Copy)
        explicit_bzero(m_Copy.get(), m_Length + 1);
}
