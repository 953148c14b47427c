#pragma once
// Copies of masked values. A value that a name or a place masks (an environment entry's, an argument's, a
// variable's) may also stand elsewhere under a name that marks none: copied into a buffer, left in a temporary or
// in a string that was moved from. Such copies are found by their bytes: every run of kSecretRun bytes of each
// masked value goes into a table, and whatever copies memory or text into the report or the minidump looks each run
// of what it copies up in that table and blanks what it finds.
//
// Safe in a fatal-signal handler: the table lives in memory its owner hands it (a static array in the crash
// handler, a vector in the crash helper), and nothing here allocates.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace errorreporting {

// The length of a run that counts as a copy. Eight bytes of a password or a token found elsewhere are no accident:
// even as letters and digits they hold some 2^47 combinations against the few million runs a process's memory
// holds. Shorter runs would match ordinary words, and the low bytes of pointers: a pointer's two top bytes are zero,
// so no pointer gives eight bytes in a row without a zero. Values shorter than this are masked only where their
// names place them.
constexpr size_t kSecretRun = 8;

// A register's piece: a register holds at most eight bytes of a copy, and the tail of one may be shorter.
constexpr size_t kRegisterPiece = 4;

// The bytes that lie just before and after a range in memory (up to kSecretRun - 1 of each are looked at), so that
// a copy cut by the range's edges is still found where it lies within it. Fewer, or none, where memory ends.
struct RunMargins {
    const uint8_t* before = nullptr;  // before[beforeSize - 1] is the byte right before the range
    size_t beforeSize = 0;
    const uint8_t* after = nullptr;
    size_t afterSize = 0;
};

class SecretRuns {
  public:
    // `slots`: `slotCount` entries (a power of two, at least 2), the caller's for as long as this is used.
    SecretRuns(uint64_t* slots, size_t slotCount);
    SecretRuns(const SecretRuns&) = delete;
    SecretRuns& operator=(const SecretRuns&) = delete;

    // Empties the table, overwriting every slot.
    void Clear();
    // Adds every run of kSecretRun bytes of `bytes` without a zero byte: the runs of a value, or of each stretch
    // between the zeros of a masked variable's memory. False when the table is full (at half its slots) and some
    // were left out.
    bool Add(const uint8_t* bytes, size_t size);
    bool Empty() const { return m_Count == 0; }
    size_t Count() const { return m_Count; }
    bool Holds(uint64_t run) const;

    // Calls `found(begin, end)`, in order and apart, for the stretches of `bytes` that lie in a run of the table.
    // `found` may overwrite the stretch it is given: the bytes it is handed are not looked at again.
    template <typename Found>
    void FindCopies(const uint8_t* bytes, size_t size, const RunMargins& margins, Found&& found) const;
    // Overwrites with `fill` every byte of `bytes` that lies in a run of the table.
    void Blank(uint8_t* bytes, size_t size, uint8_t fill, const RunMargins& margins = {}) const;

  private:
    static constexpr size_t kFilterBits = 32768;
    static uint64_t Mix(uint64_t run) { return run * 0x9E3779B97F4A7C15ull; }
    bool MayHold(uint64_t mixed) const {
        size_t bit = static_cast<size_t>(mixed >> 49);
        return (m_Filter[bit / 64] >> (bit % 64)) & 1;
    }

    uint64_t* m_Slots;
    size_t m_SlotCount;
    unsigned m_Shift;
    size_t m_Count = 0;
    // One bit for each value of a run's top 15 mixed bits: most runs that are not in the table fail here, in a few
    // kilobytes that stay in the cache.
    uint64_t m_Filter[kFilterBits / 64] = {};
};

// Whether `bytes` (a register's) hold kRegisterPiece bytes in a row, none of them zero, that stand in a stretch of
// at least kSecretRun bytes without a zero of `value` (a masked value's memory). Stretches shorter than that are
// left out: they are the pointers and counts of a masked object, not its text.
bool HoldsPieceOf(const uint8_t* value, size_t valueSize, const uint8_t* bytes, size_t size);

// The top bit of each zero byte of a word, and of no other byte.
inline uint64_t ZeroBytes(uint64_t word) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((word & kLow7) + kLow7) | word | kLow7);
}

inline bool HasZeroByte(uint64_t word) {
    return ZeroBytes(word) != 0;
}

template <typename Found>
void SecretRuns::FindCopies(const uint8_t* bytes, size_t size, const RunMargins& margins, Found&& found) const {
    if (m_Count == 0 || size == 0)
        return;
    const size_t before = margins.beforeSize < kSecretRun - 1 ? margins.beforeSize : kSecretRun - 1;
    const size_t after = margins.afterSize < kSecretRun - 1 ? margins.afterSize : kSecretRun - 1;
    const size_t total = before + size + after;
    if (total < kSecretRun)
        return;
    auto byteAt = [&](size_t at) -> uint8_t {
        if (at < before)
            return margins.before[margins.beforeSize - before + at];
        at -= before;
        return at < size ? bytes[at] : margins.after[at - size];
    };
    // A stretch is handed on once the windows have moved past it, so that `found` may overwrite it.
    bool pending = false;
    size_t pendingFrom = 0;
    size_t pendingTo = 0;
    for (size_t window = 0; window + kSecretRun <= total; ++window) {
        uint64_t run;
        if (window >= before && window - before + kSecretRun <= size) {
            memcpy(&run, bytes + (window - before), sizeof run);
        } else {
            uint8_t gathered[kSecretRun];
            for (size_t k = 0; k < kSecretRun; ++k)
                gathered[k] = byteAt(window + k);
            memcpy(&run, gathered, sizeof run);
        }
        // The windows up to the last zero byte all hold it: none of them is a run.
        if (uint64_t zeros = ZeroBytes(run)) {
            window += (63 - static_cast<size_t>(__builtin_clzll(zeros))) / 8;
            continue;
        }
        if (!Holds(run))
            continue;
        // Every window overlaps `bytes`: the margins are shorter than a run.
        size_t from = window > before ? window - before : 0;
        size_t to = window + kSecretRun - before < size ? window + kSecretRun - before : size;
        if (pending && from <= pendingTo) {
            pendingTo = to > pendingTo ? to : pendingTo;
            continue;
        }
        if (pending)
            found(pendingFrom, pendingTo);
        pending = true;
        pendingFrom = from;
        pendingTo = to;
    }
    if (pending)
        found(pendingFrom, pendingTo);
}

}  // namespace errorreporting
