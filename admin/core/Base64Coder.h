#pragma once
// CBase64Coder: a Base64 encoder and decoder object (the RFC 4648 alphabet and padding, no line breaks) that keeps
// its last input and result in two buffers of its own, one for bytes and one for text. The coding itself is the
// shared coder's (foundation/Codecs.h); this object adds the buffers and a strict decoder: control characters 7
// to 13 and blanks are skipped, and any other character outside the alphabet, or padding anywhere but at the end,
// refuses the whole text.
//
// The buffers grow in pages of 4096 bytes and every result is followed by a zero byte, so the text reads as a C
// text. They may hold credentials, so they are overwritten with zero bytes before they are freed or replaced.
// One object belongs to one thread at a time; the decoding table is built once for the whole program.
#include <cstddef>
#include <cstdint>
#include <memory>

class CBase64Coder {
  public:
    static constexpr size_t kPageSize = 4096;

    CBase64Coder() = default;
    virtual ~CBase64Coder();
    CBase64Coder(const CBase64Coder&) = delete;
    CBase64Coder& operator=(const CBase64Coder&) = delete;

    // Encode of the text without its terminating zero; nothing for a null text.
    virtual void EncodeText(const char* text);
    // The bytes become the binary buffer and their Base64 form the text buffer. Inputs over 0x1FFFFFFF bytes throw
    // std::length_error.
    virtual void Encode(const void* data, size_t length);
    // Decode of the text up to its terminating zero; nothing (true) for a null text.
    virtual bool DecodeText(const char* text);
    // The filtered characters become the text buffer and the bytes they stand for the binary buffer. False when a
    // character is outside the alphabet or padding stands before the end (or is more than two characters); the
    // binary buffer is then empty.
    virtual bool Decode(const char* data, size_t length);

    // The buffers; before the first use an empty text (never null).
    virtual const uint8_t* GetBinary() const;
    virtual const char* GetText() const;
    virtual size_t GetBinaryLength() const { return m_Binary.length; }
    virtual size_t GetTextLength() const { return m_Text.length; }

    // Makes room for `size` bytes (a whole number of pages, replacing the buffer when it is smaller), fills the
    // buffer with zeros and sets its length to 0.
    virtual void ReserveText(size_t size);
    virtual void ReserveBinary(size_t size);
    // Copies every character that IsSkippedChar lets through into the text buffer.
    virtual void SetFilteredText(const char* data, size_t length);
    virtual void SetBinary(const void* data, size_t length);

    // One group: up to three bytes (`count` of them in use) as four characters, '=' for the missing ones.
    virtual void EncodeGroup(const uint8_t group[3], int count, char out[4]) const;
    // Four 6-bit values as three bytes.
    virtual void DecodeGroup(const uint8_t values[4], uint8_t out[3]) const;
    virtual void SplitGroup(const uint8_t bytes[3], uint8_t values[4]) const;
    virtual void JoinGroup(const uint8_t values[4], uint8_t bytes[3]) const;
    // True for the control characters 7 to 13 and the blank.
    virtual bool IsSkippedChar(uint8_t c) const { return (c >= 7 && c <= 13) || c == ' '; }

    // The value of a character in the decoding table: 0 to 63 for the alphabet, kPadding for '=', kInvalid else.
    static constexpr uint8_t kInvalid = 0xFE;
    static constexpr uint8_t kPadding = 0xFF;
    static uint8_t DecodingValue(uint8_t c);

  private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> data;
        size_t capacity = 0;
        size_t length = 0;
    };
    static void Reserve(Buffer& buffer, size_t size);
    static void Free(Buffer& buffer);

    Buffer m_Binary;
    Buffer m_Text;
};
