#pragma once
// The coders of the e-mail client and the header decoding: Base64, quoted-printable and the RFC 2047 Q word.
// Each coder keeps its last result in a buffer it owns: the result's bytes followed by a zero byte, so it also
// reads as a C text. Every encode or decode replaces the previous result. Results may hold credentials, so a
// buffer is overwritten with zero bytes before it is freed.
//
// Sizes are checked before anything is written: an input too large for a coder throws std::length_error, and the
// buffer is sized from the input, so nothing is ever written past it.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The result buffer the three coders share.
class CodecBuffer {
public:
    // The result as a C text; an empty text (never null) when there is none.
    const char* GetBuffer() const { return m_Buffer.empty() ? "" : m_Buffer.data(); }
    // The result's length without the terminating zero byte.
    size_t GetLength() const { return m_Buffer.empty() ? 0 : m_Buffer.size() - 1; }
    std::string GetString() const { return std::string(GetBuffer(), GetLength()); }
    // Overwrites the result with zero bytes and frees it.
    void Clear();

protected:
    CodecBuffer() = default;
    ~CodecBuffer() { Clear(); }
    CodecBuffer(const CodecBuffer&) = delete;
    CodecBuffer& operator=(const CodecBuffer&) = delete;

    // Drops the old result and makes room for `capacity` bytes, so that appending never moves the bytes (and
    // leaves no copy behind).
    void Begin(size_t capacity);
    void Put(char c) { m_Buffer.push_back(c); }
    void Put(const char* text, size_t length) { m_Buffer.insert(m_Buffer.end(), text, text + length); }
    void PutHex(unsigned char byte);
    // Appends the terminating zero byte.
    void Finish() { m_Buffer.push_back('\0'); }

    std::vector<char> m_Buffer;
};

class CBase64Codec : public CodecBuffer {
public:
    enum Flags : int {
        kLineBreaks = 0,    // CR LF after every 76 characters (19 groups)
        kNoPadding = 1,     // no '=' after the last group
        kNoLineBreaks = 2,  // one line
    };

    // Inputs over 0x1FFFFFFF bytes throw std::length_error.
    void Encode(const void* bytes, size_t length, int flags = kLineBreaks);
    void Encode(const char* text, Flags flags = kLineBreaks);
    // Reads up to `length` characters or the first zero byte; characters outside the alphabet ('=', blanks, line
    // breaks) are skipped; a final partial group gives the bytes it holds whole.
    void Decode(const char* text, size_t length);
    void Decode(const char* text);
};

class CQPCodec : public CodecBuffer {
public:
    enum Flags : int {
        kPlain = 0,
        kDotStuffing = 1,      // encode: a '.' at the start of a line is doubled; decode: one such '.' is dropped
        kEndWithSoftBreak = 2  // encode: the text ends with a soft line break; no meaning to Decode
    };

    // Inputs whose worst-case result leaves the 32-bit range throw std::length_error.
    void Encode(const void* bytes, size_t length, int flags = kPlain);
    void Encode(const char* text, Flags flags = kPlain);
    // False for an '=' that starts neither a pair of hexadecimal digits nor a soft line break; the buffer then
    // holds what was decoded before it, terminated.
    bool Decode(const void* bytes, size_t length, int flags = kPlain);
    bool Decode(const char* text, Flags flags = kPlain);
};

class CQCodec : public CodecBuffer {
public:
    // One encoded word "=?charset?Q?...?=": '!' to '~' except '=', '?' and '_' as they are, every other byte as
    // '=' and two upper-case hexadecimal digits (a blank as =20).
    void Encode(const void* bytes, size_t length, const char* charset);
    void Encode(const char* text, const char* charset);
};

constexpr CBase64Codec::Flags operator|(CBase64Codec::Flags a, CBase64Codec::Flags b) {
    return static_cast<CBase64Codec::Flags>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr CQPCodec::Flags operator|(CQPCodec::Flags a, CQPCodec::Flags b) {
    return static_cast<CQPCodec::Flags>(static_cast<int>(a) | static_cast<int>(b));
}

// A copy of a C text that the object owns and overwrites with zero bytes when it goes; or, when asked not to own,
// the caller's text itself.
class OwnedTextCopy {
public:
    explicit OwnedTextCopy(const char* text, bool owns = true);
    ~OwnedTextCopy();
    OwnedTextCopy(const OwnedTextCopy&) = delete;
    OwnedTextCopy& operator=(const OwnedTextCopy&) = delete;

    // Never null: an absent text reads as the empty text.
    const char* Get() const { return m_Text; }
    size_t GetLength() const { return m_Length; }
    bool Owns() const { return m_Copy != nullptr; }

private:
    std::unique_ptr<char[]> m_Copy;
    const char* m_Text = "";
    size_t m_Length = 0;
};
