#include "errorreporting/SecretRuns.h"

namespace errorreporting {

SecretRuns::SecretRuns(uint64_t* slots, size_t slotCount) : m_Slots(slots), m_SlotCount(slotCount), m_Shift(64) {
    for (size_t count = slotCount; count > 1; count >>= 1)
        --m_Shift;
    Clear();
}

SecretRuns::SecretRuns(uint64_t* slots, size_t slotCount, uint64_t* overflow, size_t overflowWords)
    : SecretRuns(slots, slotCount) {
    SetOverflow(overflow, overflowWords);
}

void SecretRuns::SetOverflow(uint64_t* words, size_t wordCount) {
    m_Overflow = words;
    m_OverflowWords = wordCount;
    m_OverflowShift = 64;
    for (size_t bits = wordCount * 64; bits > 1; bits >>= 1)
        --m_OverflowShift;
    memset(m_Overflow, 0, m_OverflowWords * sizeof m_Overflow[0]);
    m_Overflowed = false;
}

void SecretRuns::Clear() {
    // An empty slot is 0: a run never holds a zero byte.
    memset(m_Slots, 0, m_SlotCount * sizeof m_Slots[0]);
    memset(m_Filter, 0, sizeof m_Filter);
    if (m_Overflowed)
        memset(m_Overflow, 0, m_OverflowWords * sizeof m_Overflow[0]);
    m_Count = 0;
    m_Overflowed = false;
    m_Saturated = false;
}

bool SecretRuns::InTable(uint64_t run) const {
    const uint64_t mixed = Mix(run);
    if (!MayHold(mixed))
        return false;
    for (size_t slot = static_cast<size_t>(mixed >> m_Shift);; slot = (slot + 1) & (m_SlotCount - 1)) {
        if (m_Slots[slot] == run)
            return true;
        if (m_Slots[slot] == 0)
            return false;
    }
}

namespace {

// The overflow filter's hashes: odd multipliers whose products' top bits pick a bit each.
constexpr uint64_t kOverflowFactors[] = {0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0xD6E8FEB86659FD93ull,
                                         0xFF51AFD7ED558CCDull};

}  // namespace

bool SecretRuns::OverflowHolds(uint64_t run) const {
    for (unsigned k = 0; k < kOverflowHashes; ++k) {
        size_t bit = static_cast<size_t>((run * kOverflowFactors[k]) >> m_OverflowShift);
        if (!((m_Overflow[bit / 64] >> (bit % 64)) & 1))
            return false;
    }
    return true;
}

bool SecretRuns::Holds(uint64_t run) const {
    if (m_Saturated)
        return true;
    return InTable(run) || (m_Overflowed && OverflowHolds(run));
}

void SecretRuns::AddRun(uint64_t run) {
    const uint64_t mixed = Mix(run);
    size_t slot = static_cast<size_t>(mixed >> m_Shift);
    while (m_Slots[slot] != 0 && m_Slots[slot] != run)
        slot = (slot + 1) & (m_SlotCount - 1);
    if (m_Slots[slot] == run)
        return;
    // At most half full, so that a look-up of what is not there ends soon.
    if (2 * (m_Count + 1) <= m_SlotCount) {
        m_Slots[slot] = run;
        size_t bit = static_cast<size_t>(mixed >> 49);
        m_Filter[bit / 64] |= uint64_t{1} << (bit % 64);
        ++m_Count;
        return;
    }
    if (!m_Overflow) {
        m_Saturated = true;
        return;
    }
    for (unsigned k = 0; k < kOverflowHashes; ++k) {
        size_t bit = static_cast<size_t>((run * kOverflowFactors[k]) >> m_OverflowShift);
        m_Overflow[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    m_Overflowed = true;
}

uint64_t SecretRuns::RunOfCharacters(const uint32_t* characters, size_t first) {
    uint64_t low = 0;
    bool wide = false;
    for (size_t k = 0; k < kSecretRun; ++k) {
        uint32_t character = characters[(first + k) % kSecretRun];
        low |= static_cast<uint64_t>(character & 0xFF) << (8 * k);
        wide = wide || character > 0xFF;
    }
    if (!wide)
        return low;
    uint64_t mixed = 0xCBF29CE484222325ull;
    for (size_t k = 0; k < kSecretRun; ++k)
        mixed = (mixed ^ characters[(first + k) % kSecretRun]) * 0x100000001B3ull;
    return mixed != 0 ? mixed : 1;
}

// The runs of the characters of a value's UTF-8 text, as its UTF-32 copies (code points) and its UTF-16 copies
// (code units) give them; for ASCII these are its own runs again. A byte that starts no character is taken as the
// character of that code (Latin-1).
void SecretRuns::AddTextForms(const uint8_t* bytes, size_t size) {
    // ASCII's characters give its own runs again: only text beyond it has more to add.
    bool beyondAscii = false;
    for (size_t at = 0; at < size && !beyondAscii; ++at)
        beyondAscii = bytes[at] >= 0x80;
    if (!beyondAscii)
        return;
    uint32_t points[kSecretRun];
    uint32_t units[kSecretRun];
    size_t pointCount = 0;
    size_t unitCount = 0;
    auto addUnit = [&](uint32_t unit) {
        units[unitCount % kSecretRun] = unit;
        if (++unitCount >= kSecretRun)
            AddRun(RunOfCharacters(units, unitCount % kSecretRun));
    };
    for (size_t at = 0; at < size;) {
        const uint32_t point = NextCodePoint(bytes, size, at);
        if (point == 0) {
            pointCount = unitCount = 0;
            continue;
        }
        points[pointCount % kSecretRun] = point;
        if (++pointCount >= kSecretRun)
            AddRun(RunOfCharacters(points, pointCount % kSecretRun));
        if (point >= 0x10000) {
            addUnit(0xD800 + ((point - 0x10000) >> 10));
            addUnit(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            addUnit(point);
        }
    }
}

// The runs of UTF-16LE and UTF-32LE text that a value's memory holds (a masked wchar_t or char16_t buffer), so
// that its copies in the same form are found. Only characters up to 0xFF count here: one-byte text read two or
// four bytes at a time would give a run for every byte, none of which a copy needs.
void SecretRuns::AddWideForms(const uint8_t* bytes, size_t size) {
    for (size_t unit : {size_t{2}, size_t{4}}) {
        for (size_t phase = 0; phase < unit; ++phase) {
            uint64_t low = 0;
            size_t inARow = 0;
            for (size_t at = phase; at + unit <= size; at += unit) {
                uint32_t character = 0;
                memcpy(&character, bytes + at, unit);
                if (character == 0 || character > 0xFF) {
                    inARow = 0;
                    continue;
                }
                low = (low >> 8) | (static_cast<uint64_t>(character) << 56);
                if (++inARow >= kSecretRun)
                    AddRun(low);
            }
        }
    }
}

bool SecretRuns::Add(const uint8_t* bytes, size_t size) {
    for (size_t at = 0; at + kSecretRun <= size; ++at) {
        uint64_t run;
        memcpy(&run, bytes + at, sizeof run);
        if (!HasZeroByte(run))
            AddRun(run);
    }
    AddTextForms(bytes, size);
    AddWideForms(bytes, size);
    return !m_Overflowed && !m_Saturated;
}

void SecretRuns::Blank(uint8_t* bytes, size_t size, uint8_t fill, const RunMargins& margins) const {
    auto blank = [&](size_t begin, size_t end) { memset(bytes + begin, fill, end - begin); };
    FindCopies(bytes, size, margins, blank);
    FindWideCopies(bytes, size, margins, blank);
    FindBase64Copies(bytes, size, margins, blank);
}

bool HoldsPieceOf(const uint8_t* value, size_t valueSize, const uint8_t* bytes, size_t size) {
    for (size_t at = 0; at + kRegisterPiece <= size; ++at) {
        if (memchr(bytes + at, 0, kRegisterPiece))
            continue;
        for (size_t start = 0; start < valueSize;) {
            while (start < valueSize && value[start] == 0)
                ++start;
            size_t end = start;
            while (end < valueSize && value[end] != 0)
                ++end;
            for (size_t p = start; end - start >= kSecretRun && p + kRegisterPiece <= end; ++p) {
                if (memcmp(value + p, bytes + at, kRegisterPiece) == 0)
                    return true;
            }
            start = end;
        }
    }
    return false;
}

}  // namespace errorreporting
