/*
 * Wraps the shared Base64 codec with two owned buffers, one for bytes and one for text. Encode
 * copies the bytes into the binary buffer and the codec's output into the text buffer. Decode
 * filters the text into the text buffer, checks it against the decoding table with IsWellFormed,
 * then copies the decoded bytes into the binary buffer. Reserve rounds every size up to whole
 * pages and zeroes the buffer, so a result is always followed by a zero byte. Free wipes a buffer
 * before dropping it.
 */
#include "admin/core/Base64Coder.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "foundation/Codecs.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built on first use, once for the whole program. Only the alphabet and '=' have values: bytes with bit 7 set are
// not alphabet characters.
const std::array<uint8_t, 256>& DecodingTable() {
    // The lambda runs once, on the first call, and the language makes that initialization happen
    // only once even when the first calls are concurrent.
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> made;
        made.fill(CBase64Coder::kInvalid);
        // Each alphabet character maps to its position, so 'A' gets 0 and '/' gets 63.
        for (uint8_t value = 0; value < 64; ++value)
            made[static_cast<uint8_t>(kAlphabet[value])] = value;
        made['='] = CBase64Coder::kPadding;
        return made;
    }();
    return table;
}

// Padding may only end the text: at most two '=', in the third or fourth place of the last group.
bool IsWellFormed(const char* text, size_t length) {
    size_t padding = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t value = CBase64Coder::DecodingValue(static_cast<uint8_t>(text[i]));
        if (value == CBase64Coder::kInvalid)
            return false;
        if (value == CBase64Coder::kPadding) {
            // A '=' in the first or second place of a group refuses the text, as does a third '=':
            // "QQ==" passes, while "Q===" fails.
            if (i % 4 < 2 || ++padding > 2)
                return false;
        } else if (padding > 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint8_t CBase64Coder::DecodingValue(uint8_t c) {
    return DecodingTable()[c];
}

CBase64Coder::~CBase64Coder() {
    Free(m_Binary);
    Free(m_Text);
}

void CBase64Coder::Free(Buffer& buffer) {
    // The whole capacity is wiped, not only the used length.
    if (buffer.data)
        explicit_bzero(buffer.data.get(), buffer.capacity);
    buffer.data.reset();
    buffer.capacity = 0;
    buffer.length = 0;
}

void CBase64Coder::Reserve(Buffer& buffer, size_t size) {
    if (buffer.capacity < size || !buffer.data) {
        // This refuses sizes whose rounded-up capacity would overflow size_t.
        if (size / kPageSize >= SIZE_MAX / kPageSize)
            throw std::length_error("Base64 buffer too large");
        // There is always at least one spare byte for the terminating zero: 0 becomes 4096, 4096
        // becomes 8192, and 5000 becomes 8192.
        const size_t capacity = (size / kPageSize + 1) * kPageSize;
        Free(buffer);
        buffer.data = std::make_unique<uint8_t[]>(capacity);
        buffer.capacity = capacity;
    }
    // A reused buffer is zeroed too, so no bytes of an earlier result trail the new one.
    memset(buffer.data.get(), 0, buffer.capacity);
    buffer.length = 0;
}

void CBase64Coder::ReserveText(size_t size) {
    Reserve(m_Text, size);
}

void CBase64Coder::ReserveBinary(size_t size) {
    Reserve(m_Binary, size);
}

const uint8_t* CBase64Coder::GetBinary() const {
    // Callers get a valid pointer to a zero byte before any buffer exists.
    static const uint8_t kNothing[1] = {0};
    return m_Binary.data ? m_Binary.data.get() : kNothing;
}

const char* CBase64Coder::GetText() const {
    return m_Text.data ? reinterpret_cast<const char*>(m_Text.data.get()) : "";
}

// The input is copied into a fresh buffer first, so it may be one of this object's own buffers.
void CBase64Coder::SetFilteredText(const char* data, size_t length) {
    Buffer fresh;
    Reserve(fresh, length);
    for (size_t i = 0; i < length; ++i)
        if (!IsSkippedChar(static_cast<uint8_t>(data[i])))
            fresh.data[fresh.length++] = static_cast<uint8_t>(data[i]);
    // The old text is wiped only after the copy, since the input may point into it.
    Free(m_Text);
    m_Text = std::move(fresh);
}

void CBase64Coder::SetBinary(const void* data, size_t length) {
    Buffer fresh;
    Reserve(fresh, length);
    if (length > 0)
        memcpy(fresh.data.get(), data, length);
    fresh.length = length;
    Free(m_Binary);
    m_Binary = std::move(fresh);
}

void CBase64Coder::EncodeText(const char* text) {
    if (text)
        Encode(text, strlen(text));
}

void CBase64Coder::Encode(const void* data, size_t length) {
    SetBinary(data, length);
    CBase64Codec codec;
    codec.Encode(m_Binary.data.get(), length, CBase64Codec::kNoLineBreaks);
    // Base64 output is four characters per three bytes, so twice the input length covers it; max
    // guards the smallest inputs.
    ReserveText(std::max(2 * length, codec.GetLength()));
    memcpy(m_Text.data.get(), codec.GetBuffer(), codec.GetLength());
    m_Text.length = codec.GetLength();
}

bool CBase64Coder::DecodeText(const char* text) {
    return text ? Decode(text, strlen(text)) : true;
}

bool CBase64Coder::Decode(const char* data, size_t length) {
    SetFilteredText(data, length);
    // Decoded bytes never outnumber the text's characters, so the copy fits. Reserving before the
    // check also leaves the binary buffer empty on refusal.
    ReserveBinary(length);
    const char* text = GetText();
    if (!IsWellFormed(text, m_Text.length))
        return false;
    CBase64Codec codec;
    codec.Decode(text, m_Text.length);
    memcpy(m_Binary.data.get(), codec.GetBuffer(), codec.GetLength());
    m_Binary.length = codec.GetLength();
    return true;
}

void CBase64Coder::SplitGroup(const uint8_t bytes[3], uint8_t values[4]) const {
    values[0] = bytes[0] >> 2;
    // For bytes 0x4D 0x61 0x6E, the values are 19, 22, 5 and 46.
    values[1] = static_cast<uint8_t>(((bytes[0] << 4) & 0x3F) | (bytes[1] >> 4));
    values[2] = static_cast<uint8_t>(((bytes[1] << 2) & 0x3F) | (bytes[2] >> 6));
    values[3] = bytes[2] & 0x3F;
}

void CBase64Coder::JoinGroup(const uint8_t values[4], uint8_t bytes[3]) const {
    bytes[0] = static_cast<uint8_t>((values[0] << 2) | ((values[1] >> 4) & 3));
    bytes[1] = static_cast<uint8_t>((values[1] << 4) | ((values[2] >> 2) & 0xF));
    bytes[2] = static_cast<uint8_t>((values[2] << 6) | (values[3] & 0x3F));
}

void CBase64Coder::EncodeGroup(const uint8_t group[3], int count, char out[4]) const {
    // Missing bytes count as zero, so the last value's unused bits are zero.
    const uint8_t bytes[3] = {group[0], count > 1 ? group[1] : uint8_t{0}, count > 2 ? group[2] : uint8_t{0}};
    uint8_t values[4];
    SplitGroup(bytes, values);
    for (int i = 0; i < 4; ++i)
        out[i] = i <= count ? kAlphabet[values[i]] : '=';
}

void CBase64Coder::DecodeGroup(const uint8_t values[4], uint8_t out[3]) const {
    JoinGroup(values, out);
}
