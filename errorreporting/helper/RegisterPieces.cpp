#include "errorreporting/helper/RegisterPieces.h"

#include <algorithm>
#include <cstring>

#include "errorreporting/SecretRuns.h"

namespace errorreporting::helper {
namespace {

static_assert(kRegisterPiece == 4, "a narrow piece is held in 32 bits");

uint64_t Mixed(const uint32_t* characters, size_t count, uint64_t seed) {
    uint64_t mixed = seed;
    for (size_t k = 0; k < count; ++k)
        mixed = (mixed ^ characters[k]) * 0x100000001B3ull;
    return mixed;
}

constexpr uint64_t kPieceSeed = 0xCBF29CE484222325ull;
constexpr uint64_t kPairSeed = 0x84222325CBF29CE4ull;

uint32_t NarrowPiece(const uint32_t* characters) {
    return characters[0] | characters[1] << 8 | characters[2] << 16 | characters[3] << 24;
}

// Whether `kSecretRun` zero bytes stand within 4 * kSecretRun bytes somewhere in `content`.
bool ZerosClose(const uint8_t* content, size_t size) {
    size_t zeros[kSecretRun];
    size_t count = 0;
    for (const uint8_t* at = content; at < content + size;) {
        const void* zero = memchr(at, 0, static_cast<size_t>(content + size - at));
        if (!zero)
            return false;
        const size_t position = static_cast<size_t>(static_cast<const uint8_t*>(zero) - content);
        zeros[count % kSecretRun] = position;
        ++count;
        if (count >= kSecretRun && position - zeros[count % kSecretRun] < 4 * kSecretRun)
            return true;
        at = static_cast<const uint8_t*>(zero) + 1;
    }
    return false;
}

}  // namespace

void RegisterPieces::Clear() {
    m_Narrow.clear();
    m_Wide.clear();
    std::fill(m_Pairs.begin(), m_Pairs.end(), 0);
}

void RegisterPieces::AddCharacters(const uint32_t* characters, size_t count) {
    for (size_t at = 0; at + 1 < count; ++at) {
        const uint32_t first = characters[at];
        const uint32_t second = characters[at + 1];
        if (first <= 0xFF && second <= 0xFF) {
            const uint32_t pair = first | second << 8;
            m_Pairs[pair / 64] |= uint64_t{1} << (pair % 64);
        } else {
            m_Wide.push_back(Mixed(characters + at, 2, kPairSeed));
        }
        if (at + kRegisterPiece > count)
            continue;
        if (std::all_of(characters + at, characters + at + kRegisterPiece, [](uint32_t c) { return c <= 0xFF; }))
            m_Narrow.push_back(NarrowPiece(characters + at));
        else
            m_Wide.push_back(Mixed(characters + at, kRegisterPiece, kPieceSeed));
    }
}

void RegisterPieces::Add(const uint8_t* content, size_t size) {
    std::vector<uint32_t> characters;
    auto flush = [&] {
        if (characters.size() >= kSecretRun)
            AddCharacters(characters.data(), characters.size());
        characters.clear();
    };
    // Its bytes, each stretch between zeros at least a run long.
    bool beyondAscii = false;
    for (size_t start = 0; start < size;) {
        while (start < size && content[start] == 0)
            ++start;
        size_t end = start;
        while (end < size && content[end] != 0) {
            beyondAscii = beyondAscii || content[end] >= 0x80;
            ++end;
        }
        if (end - start >= kSecretRun) {
            for (size_t at = start; at + 1 < end; ++at) {
                const uint32_t pair = content[at] | content[at + 1] << 8;
                m_Pairs[pair / 64] |= uint64_t{1} << (pair % 64);
                if (at + kRegisterPiece <= end) {
                    uint32_t piece;
                    memcpy(&piece, content + at, sizeof piece);
                    m_Narrow.push_back(piece);
                }
            }
        }
        start = end;
    }
    // Its UTF-16LE and UTF-32LE characters up to 0xFF: text of one byte a character read so gives none. Eight of
    // them hold eight zero bytes within 32: content without that (text, as most secrets are) is not read so.
    for (size_t unit : {size_t{2}, size_t{4}}) {
        if (!ZerosClose(content, size))
            break;
        for (size_t phase = 0; phase < unit; ++phase) {
            for (size_t at = phase; at + unit <= size; at += unit) {
                uint32_t character = 0;
                memcpy(&character, content + at, unit);
                if (character == 0 || character > 0xFF)
                    flush();
                else
                    characters.push_back(character);
            }
            flush();
        }
    }
    // The code points of its UTF-8 text beyond Latin-1 (its UTF-32 copies' characters, and its UTF-16 copies' where
    // they lie in the first plane); a byte that starts no character stands for itself.
    if (!beyondAscii)
        return;
    bool beyondLatin1 = false;
    for (size_t at = 0; at < size;) {
        const uint32_t point = NextCodePoint(content, size, at);
        if (point == 0) {
            if (beyondLatin1)
                flush();
            characters.clear();
            beyondLatin1 = false;
            continue;
        }
        beyondLatin1 = beyondLatin1 || point > 0xFF;
        characters.push_back(point);
    }
    if (beyondLatin1)
        flush();
    characters.clear();
}

namespace {

// Sorts 32-bit pieces by their two halves in turn, counted into their places: megabytes of secrets give millions
// of pieces, which a comparing sort takes several times as long over.
void SortPieces(std::vector<uint32_t>& pieces) {
    std::vector<uint32_t> other(pieces.size());
    std::vector<size_t> counts(65536 + 1);
    for (unsigned shift : {0u, 16u}) {
        std::fill(counts.begin(), counts.end(), 0);
        for (uint32_t piece : pieces)
            ++counts[((piece >> shift) & 0xFFFF) + 1];
        for (size_t i = 1; i < counts.size(); ++i)
            counts[i] += counts[i - 1];
        for (uint32_t piece : pieces)
            other[counts[(piece >> shift) & 0xFFFF]++] = piece;
        pieces.swap(other);
    }
}

}  // namespace

void RegisterPieces::Finish() {
    SortPieces(m_Narrow);
    m_Narrow.erase(std::unique(m_Narrow.begin(), m_Narrow.end()), m_Narrow.end());
    std::sort(m_Wide.begin(), m_Wide.end());
    m_Wide.erase(std::unique(m_Wide.begin(), m_Wide.end()), m_Wide.end());
}

bool RegisterPieces::HeldNarrow(uint32_t piece) const {
    return std::binary_search(m_Narrow.begin(), m_Narrow.end(), piece);
}

bool RegisterPieces::HeldPair(uint32_t first, uint32_t second) const {
    if (first <= 0xFF && second <= 0xFF) {
        const uint32_t pair = first | second << 8;
        return (m_Pairs[pair / 64] >> (pair % 64)) & 1;
    }
    const uint32_t characters[2] = {first, second};
    return std::binary_search(m_Wide.begin(), m_Wide.end(), Mixed(characters, 2, kPairSeed));
}

bool RegisterPieces::HeldCharacters(const uint32_t* characters) const {
    if (std::all_of(characters, characters + kRegisterPiece, [](uint32_t c) { return c <= 0xFF; }))
        return HeldNarrow(NarrowPiece(characters));
    return std::binary_search(m_Wide.begin(), m_Wide.end(), Mixed(characters, kRegisterPiece, kPieceSeed));
}

// Base64 text decodes to three bytes a group of four digits; each byte needs the two digits its bits come from.
// From each of the four alignments a group may have in the register, the bytes it decodes to in a row are looked
// up as bytes: any eight digits in a row decode to at least five whole bytes.
bool RegisterPieces::HeldInBase64(const uint8_t* bytes, size_t size) const {
    for (int alignment = 0; alignment < 4; ++alignment) {
        uint8_t decoded[kRegisterPiece];
        size_t inARow = 0;
        for (int start = alignment - 4; start < static_cast<int>(size); start += 4) {
            int digits[4];
            for (int k = 0; k < 4; ++k) {
                const int at = start + k;
                const uint8_t value =
                    at >= 0 && at < static_cast<int>(size) ? runs_detail::kBase64Values.values[bytes[at]] : 64;
                digits[k] = value < 64 ? value : -1;
            }
            for (int k = 0; k < 3; ++k) {
                if (digits[k] < 0 || digits[k + 1] < 0) {
                    inARow = 0;
                    continue;
                }
                const int shift = 2 * (k + 1);
                const uint8_t byte = static_cast<uint8_t>((digits[k] << shift) | (digits[k + 1] >> (6 - shift)));
                if (byte == 0) {
                    inARow = 0;
                    continue;
                }
                memmove(decoded, decoded + 1, sizeof decoded - 1);
                decoded[sizeof decoded - 1] = byte;
                if (++inARow < kRegisterPiece)
                    continue;
                uint32_t piece;
                memcpy(&piece, decoded, sizeof piece);
                if (HeldNarrow(piece))
                    return true;
            }
        }
    }
    return false;
}

bool RegisterPieces::Held(const uint8_t* bytes, size_t size) const {
    for (size_t at = 0; at + kRegisterPiece <= size; ++at) {
        uint32_t piece;
        memcpy(&piece, bytes + at, sizeof piece);
        if (!HasZeroByte(piece | 0xFFFFFFFF00000000ull) && HeldNarrow(piece))
            return true;
    }
    for (size_t unit : {size_t{2}, size_t{4}}) {
        for (size_t phase = 0; phase < unit; ++phase) {
            uint32_t characters[kRegisterPiece];
            size_t inARow = 0;
            for (size_t at = phase; at + unit <= size; at += unit) {
                uint32_t character = 0;
                memcpy(&character, bytes + at, unit);
                if (character == 0 || character > 0x10FFFF) {
                    inARow = 0;
                    continue;
                }
                memmove(characters, characters + 1, sizeof characters - sizeof characters[0]);
                characters[kRegisterPiece - 1] = character;
                ++inARow;
                if (unit == 4 && inARow >= 2 && HeldPair(characters[kRegisterPiece - 2], character))
                    return true;
                if (inARow >= kRegisterPiece && HeldCharacters(characters))
                    return true;
            }
        }
    }
    return HeldInBase64(bytes, size);
}

}  // namespace errorreporting::helper
