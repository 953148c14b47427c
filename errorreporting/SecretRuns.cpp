#include "errorreporting/SecretRuns.h"

namespace errorreporting {

SecretRuns::SecretRuns(uint64_t* slots, size_t slotCount) : m_Slots(slots), m_SlotCount(slotCount), m_Shift(64) {
    for (size_t count = slotCount; count > 1; count >>= 1)
        --m_Shift;
    Clear();
}

void SecretRuns::Clear() {
    // An empty slot is 0: a run never holds a zero byte.
    memset(m_Slots, 0, m_SlotCount * sizeof m_Slots[0]);
    memset(m_Filter, 0, sizeof m_Filter);
    m_Count = 0;
}

bool SecretRuns::Holds(uint64_t run) const {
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

bool SecretRuns::Add(const uint8_t* bytes, size_t size) {
    for (size_t at = 0; at + kSecretRun <= size; ++at) {
        uint64_t run;
        memcpy(&run, bytes + at, sizeof run);
        if (HasZeroByte(run))
            continue;
        const uint64_t mixed = Mix(run);
        size_t slot = static_cast<size_t>(mixed >> m_Shift);
        while (m_Slots[slot] != 0 && m_Slots[slot] != run)
            slot = (slot + 1) & (m_SlotCount - 1);
        if (m_Slots[slot] == run)
            continue;
        // At most half full, so that a look-up of what is not there ends soon.
        if (2 * (m_Count + 1) > m_SlotCount)
            return false;
        m_Slots[slot] = run;
        size_t bit = static_cast<size_t>(mixed >> 49);
        m_Filter[bit / 64] |= uint64_t{1} << (bit % 64);
        ++m_Count;
    }
    return true;
}

void SecretRuns::Blank(uint8_t* bytes, size_t size, uint8_t fill, const RunMargins& margins) const {
    FindCopies(bytes, size, margins, [&](size_t begin, size_t end) { memset(bytes + begin, fill, end - begin); });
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
