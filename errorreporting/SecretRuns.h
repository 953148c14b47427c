#pragma once
// Copies of masked values. A value that a name or a place masks (an environment entry's, an argument's, a
// variable's) may also stand elsewhere under a name that marks none: copied into a buffer, left in a temporary or
// in a string that was moved from. Such copies are found by their bytes: every run of kSecretRun bytes of each
// masked value goes into a table, and whatever copies memory or text into the report or the minidump looks each run
// of what it copies up in that table and blanks what it finds.
//
// A value stands in memory in other forms too: as UTF-16LE (char16_t buffers, the toolkit's strings) and as
// UTF-32LE (wchar_t). A window of eight characters of either form is looked up as the run of the same eight
// characters, so a copy in any of the three forms is found by the one table.
//
// Safe in a fatal-signal handler: the table lives in memory its owner hands it (a static array in the crash
// handler, a vector in the crash helper), and nothing here allocates.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace errorreporting {

// The length of a run that counts as a copy. Eight bytes of a password or a token found elsewhere are no accident:
// even as letters and digits they hold some 2^47 combinations against the few million runs a process's memory
// holds. Shorter runs would match ordinary words, and the low bytes of pointers: a pointer's two top bytes are zero,
// so no pointer gives eight bytes in a row without a zero. Values shorter than this are masked only where their
// names place them.
constexpr size_t kSecretRun = 8;

// A register's piece: a register holds at most eight bytes of a copy, and the tail of one may be shorter.
constexpr size_t kRegisterPiece = 4;

// The bytes of a run in its widest form (eight characters of UTF-32LE): the most a range's margins need to hold.
constexpr size_t kWideRunBytes = 4 * kSecretRun;

// The bytes that lie just before and after a range in memory (up to kWideRunBytes - 1 of each are looked at), so
// that a copy cut by the range's edges is still found where it lies within it. Fewer, or none, where memory ends.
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
    // With an overflow filter (SetOverflow).
    SecretRuns(uint64_t* slots, size_t slotCount, uint64_t* overflow, size_t overflowWords);
    SecretRuns(const SecretRuns&) = delete;
    SecretRuns& operator=(const SecretRuns&) = delete;

    // Where runs go once the table is full (at half its slots): a filter of `wordCount` 64-bit words (a power of
    // two, the caller's for as long as this is used) that never forgets a run, so that past the table's end more
    // is masked, never less. Emptied here and by Clear.
    void SetOverflow(uint64_t* words, size_t wordCount);

    // Empties the table, overwriting every slot.
    void Clear();
    // Adds every run of kSecretRun bytes of `bytes` without a zero byte: the runs of a value, or of each stretch
    // between the zeros of a masked variable's memory; and the runs of its other forms (the characters of its
    // UTF-8 text, the characters of UTF-16LE or UTF-32LE text it holds). Once the table is full, further runs go
    // into the overflow filter; without one, every run counts as held from then on (everything is masked). False
    // when the table was full.
    bool Add(const uint8_t* bytes, size_t size);
    bool Empty() const { return m_Count == 0 && !m_Saturated; }
    size_t Count() const { return m_Count; }
    // Whether runs went past the table (into the overflow filter, or nowhere).
    bool Overflowed() const { return m_Overflowed || m_Saturated; }
    bool Holds(uint64_t run) const;

    // Calls `found(begin, end)`, in order and apart, for the stretches of `bytes` that lie in a run of the table.
    // `found` may overwrite the stretch it is given: the bytes it is handed are not looked at again.
    template <typename Found>
    void FindCopies(const uint8_t* bytes, size_t size, const RunMargins& margins, Found&& found) const;
    // The same for copies in UTF-16LE and UTF-32LE, eight characters in a row of one of them (none zero), at any
    // byte offset; in order and apart within each form.
    template <typename Found>
    void FindWideCopies(const uint8_t* bytes, size_t size, const RunMargins& margins, Found&& found) const;
    // Overwrites with `fill` every byte of `bytes` that lies in a copy of either kind.
    void Blank(uint8_t* bytes, size_t size, uint8_t fill, const RunMargins& margins = {}) const;

    // The run that eight characters (code units or code points) stand for: their low bytes when all are at most
    // 0xFF (so the run of the same text in one byte each, ASCII's and Latin-1's), otherwise a mix of all their
    // bits that is never zero.
    static uint64_t RunOfCharacters(const uint32_t* characters, size_t first);

  private:
    static constexpr size_t kFilterBits = 32768;
    static constexpr unsigned kOverflowHashes = 4;
    static uint64_t Mix(uint64_t run) { return run * 0x9E3779B97F4A7C15ull; }
    bool MayHold(uint64_t mixed) const {
        size_t bit = static_cast<size_t>(mixed >> 49);
        return (m_Filter[bit / 64] >> (bit % 64)) & 1;
    }
    bool InTable(uint64_t run) const;
    bool OverflowHolds(uint64_t run) const;
    void AddRun(uint64_t run);
    void AddTextForms(const uint8_t* bytes, size_t size);
    void AddWideForms(const uint8_t* bytes, size_t size);

    uint64_t* m_Slots;
    size_t m_SlotCount;
    unsigned m_Shift;
    size_t m_Count = 0;
    uint64_t* m_Overflow = nullptr;
    size_t m_OverflowWords = 0;
    unsigned m_OverflowShift = 64;
    bool m_Overflowed = false;  // some runs are in the overflow filter
    bool m_Saturated = false;   // some runs had nowhere to go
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

namespace runs_detail {

// The stretches a search found, handed on once the windows have moved past them (so that the caller may overwrite
// them), neighbours and overlaps joined.
template <typename Found>
class Stretches {
  public:
    explicit Stretches(Found& found) : m_Found(found) {}
    void Add(size_t from, size_t to) {
        if (m_Pending && from <= m_To) {
            m_To = to > m_To ? to : m_To;
            return;
        }
        if (m_Pending)
            m_Found(m_From, m_To);
        m_Pending = true;
        m_From = from;
        m_To = to;
    }
    void Finish() {
        if (m_Pending)
            m_Found(m_From, m_To);
        m_Pending = false;
    }

  private:
    Found& m_Found;
    bool m_Pending = false;
    size_t m_From = 0;
    size_t m_To = 0;
};

// Reads the bytes [at, at + count) of the margins and the range seen as one, `before` bytes of margin first.
inline void Gather(const uint8_t* bytes, size_t size, const RunMargins& margins, size_t before, size_t at, uint8_t* out,
                   size_t count) {
    if (at >= before && at - before + count <= size) {
        memcpy(out, bytes + (at - before), count);
        return;
    }
    for (size_t k = 0; k < count; ++k) {
        size_t p = at + k;
        if (p < before)
            out[k] = margins.before[margins.beforeSize - before + p];
        else if (p - before < size)
            out[k] = bytes[p - before];
        else
            out[k] = margins.after[p - before - size];
    }
}

}  // namespace runs_detail

template <typename Found>
void SecretRuns::FindCopies(const uint8_t* bytes, size_t size, const RunMargins& margins, Found&& found) const {
    if (Empty() || size == 0)
        return;
    const size_t before = margins.beforeSize < kSecretRun - 1 ? margins.beforeSize : kSecretRun - 1;
    const size_t after = margins.afterSize < kSecretRun - 1 ? margins.afterSize : kSecretRun - 1;
    const size_t total = before + size + after;
    if (total < kSecretRun)
        return;
    runs_detail::Stretches<Found> stretches(found);
    for (size_t window = 0; window + kSecretRun <= total; ++window) {
        uint64_t run;
        uint8_t gathered[kSecretRun];
        runs_detail::Gather(bytes, size, margins, before, window, gathered, kSecretRun);
        memcpy(&run, gathered, sizeof run);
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
        stretches.Add(from, to);
    }
    stretches.Finish();
}

template <typename Found>
void SecretRuns::FindWideCopies(const uint8_t* bytes, size_t size, const RunMargins& margins, Found&& found) const {
    if (Empty() || size == 0)
        return;
    for (size_t unit : {size_t{2}, size_t{4}}) {
        const size_t window = unit * kSecretRun;
        const size_t before = margins.beforeSize < window - 1 ? margins.beforeSize : window - 1;
        const size_t after = margins.afterSize < window - 1 ? margins.afterSize : window - 1;
        const size_t total = before + size + after;
        if (total < window)
            continue;
        for (size_t phase = 0; phase < unit; ++phase) {
            runs_detail::Stretches<Found> stretches(found);
            uint32_t characters[kSecretRun];
            uint64_t low = 0;   // the low bytes of the last eight characters, the last one on top
            unsigned high = 0;  // a bit for each of them above 0xFF
            size_t inARow = 0;  // characters in a row that are none zero
            for (size_t at = phase; at + unit <= total; at += unit) {
                // Eight zero bytes end every window that holds them: most of a stack's unused depth goes by here.
                uint64_t word;
                if (at >= before && at - before + sizeof word <= size) {
                    memcpy(&word, bytes + (at - before), sizeof word);
                    if (word == 0) {
                        inARow = 0;
                        at += sizeof word - unit;
                        continue;
                    }
                }
                uint8_t raw[4] = {0, 0, 0, 0};
                runs_detail::Gather(bytes, size, margins, before, at, raw, unit);
                uint32_t character = static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 |
                                     static_cast<uint32_t>(raw[2]) << 16 | static_cast<uint32_t>(raw[3]) << 24;
                if (character == 0 || character > 0x10FFFF) {
                    inARow = 0;
                    continue;
                }
                characters[inARow % kSecretRun] = character;
                ++inARow;
                low = (low >> 8) | (static_cast<uint64_t>(character & 0xFF) << 56);
                high = ((high << 1) | (character > 0xFF ? 1u : 0u)) & 0xFFu;
                if (inARow < kSecretRun)
                    continue;
                uint64_t run = high == 0 ? low : RunOfCharacters(characters, inARow % kSecretRun);
                if (!Holds(run))
                    continue;
                // Every window overlaps `bytes`: the margins are shorter than a window.
                size_t start = at + unit - window;
                size_t from = start > before ? start - before : 0;
                size_t to = at + unit - before < size ? at + unit - before : size;
                stretches.Add(from, to);
            }
            stretches.Finish();
        }
    }
}

}  // namespace errorreporting
