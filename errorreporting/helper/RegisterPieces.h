#pragma once
// What a register may not hold of the masked values: a piece of one in any form a copy takes. A register holds at
// most a few characters of a copy, so its bytes are read every way a copy may stand in them: as bytes, as UTF-16LE
// and UTF-32LE characters at each byte offset, and as base64 text from each alignment of its groups. What they give
// is looked up among the pieces of the masked values' contents:
//
//   - kRegisterPiece characters in a row (as bytes they are kRegisterPiece bytes), taken from each stretch of a
//     content that is at least kSecretRun characters long without a zero: its bytes, and its UTF-16LE and UTF-32LE
//     characters up to 0xFF (a wchar_t or char16_t password); the code points of its UTF-8 text beyond Latin-1;
//   - two characters in a row from the same stretches, for UTF-32LE: eight bytes of a register are only two of its
//     characters, as many bytes as a piece of any other form;
//   - base64 text in a register is decoded, and what it decodes to is looked up among the bytes' pieces.
//
// Stretches shorter than kSecretRun are left out: they are the pointers and counts of a masked object, not its text.
//
// Runs on the crash helper's thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace errorreporting::helper {

class RegisterPieces {
  public:
    void Clear();
    // Takes the pieces of one masked value's content.
    void Add(const uint8_t* content, size_t size);
    // Sorts what was added; before any look-up.
    void Finish();
    // Whether `bytes` (a register's, or a value kept in registers) hold a piece in any form.
    bool Held(const uint8_t* bytes, size_t size) const;

  private:
    void AddCharacters(const uint32_t* characters, size_t count);
    bool HeldNarrow(uint32_t piece) const;
    bool HeldPair(uint32_t first, uint32_t second) const;
    bool HeldCharacters(const uint32_t* characters) const;
    bool HeldInBase64(const uint8_t* bytes, size_t size) const;

    std::vector<uint32_t> m_Narrow;  // kRegisterPiece characters up to 0xFF, as their bytes
    std::vector<uint64_t> m_Wide;    // kRegisterPiece characters or a pair, one of them beyond 0xFF, mixed
    std::vector<uint64_t> m_Pairs = std::vector<uint64_t>(65536 / 64);  // a bit for each pair up to 0xFF
};

}  // namespace errorreporting::helper
