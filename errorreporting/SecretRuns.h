#pragma once
// Copies of masked values. A value that a name or a place masks (an environment entry's, an argument's, a
// variable's) may also stand elsewhere under a name that marks none: copied into a buffer, left in a temporary or
// in a string that was moved from. Such copies are found by their bytes: every run of kSecretRun bytes of each
// masked value goes into a table, and whatever copies memory or text into the report or the minidump looks each run
// of what it copies up in that table and blanks what it finds.
//
// A value stands in memory in other forms too: as UTF-16LE (char16_t buffers, the toolkit's strings) and as
// UTF-32LE (wchar_t). A window of eight characters of either form is looked up as the run of the same eight
// characters, so a copy in any of the three forms is found by the one table. And it stands in base64 (an
// authorisation header, a configuration file's coding, a token passed on): text in the base64 alphabet is decoded
// at each of its four offsets, and each eight decoded bytes are looked up as a run, so that the base64 of a value
// is found whichever of its three alignments it stands at, and whatever stands before and after it.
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

// The most characters of base64 that eight bytes lie in, counted in whole groups of four: a run that starts at the
// last byte of a group reaches into the fourth group.
constexpr size_t kBase64RunChars = 16;
static_assert(kBase64RunChars <= kWideRunBytes);

// The code point of the UTF-8 character at `at` in `bytes`, moving `at` past it; a byte that starts no whole
// character stands for itself. Safe in a signal handler.
inline uint32_t NextCodePoint(const uint8_t* bytes, size_t size, size_t& at) {
    uint32_t point = bytes[at];
    size_t length = 1;
    if (point >= 0xC0 && point < 0xF8) {
        const size_t need = point >= 0xF0 ? 4 : point >= 0xE0 ? 3 : 2;
        uint32_t value = point & (0x7Fu >> need);
        bool whole = at + need <= size;
        for (size_t k = 1; whole && k < need; ++k) {
            whole = (bytes[at + k] & 0xC0) == 0x80;
            value = (value << 6) | (bytes[at + k] & 0x3F);
        }
        if (whole) {
            point = value;
            length = need;
        }
    }
    at += length;
    return point;
}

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
    // The same for copies in base64, of either alphabet, at any of the three alignments: the stretches of base64 text
    // whose decoded bytes hold a run of the table, in whole groups of four characters. In order and apart.
    template <typename Found>
    void FindBase64Copies(const uint8_t* bytes, size_t size, const RunMargins& margins, Found&& found) const;
    // FindCopies and FindBase64Copies in one, in order and apart: for a text (a report's line), where the two kinds
    // of copies may stand side by side.
    template <typename Found>
    void FindTextCopies(const uint8_t* bytes, size_t size, Found&& found) const;
    // Overwrites with `fill` every byte of `bytes` that lies in a copy of any of these kinds.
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

// The stretches of a search that finds them a little out of order (a base64 copy is known only once the group of its
// last byte is read, up to kBase64RunChars characters after its first): each is handed on, in order, once the search
// has moved so far that no later stretch can reach it. Positions count from the start of the margin
// before the range; what lies in the margins is cut off.
template <typename Found>
class LaggingStretches {
  public:
    LaggingStretches(Found& found, size_t before, size_t size) : m_Found(found), m_Before(before), m_Size(size) {}
    void Add(size_t from, size_t to) {
        // Joined with every pending stretch it meets or touches.
        for (size_t i = 0; i < m_Count;) {
            if (from <= m_Pending[i].to && m_Pending[i].from <= to) {
                from = from < m_Pending[i].from ? from : m_Pending[i].from;
                to = to > m_Pending[i].to ? to : m_Pending[i].to;
                for (size_t k = i + 1; k < m_Count; ++k)
                    m_Pending[k - 1] = m_Pending[k];
                --m_Count;
                continue;
            }
            ++i;
        }
        if (m_Count == kMaxPending)
            Emit(0);
        size_t at = m_Count;
        while (at > 0 && m_Pending[at - 1].from > from) {
            m_Pending[at] = m_Pending[at - 1];
            --at;
        }
        m_Pending[at] = {from, to};
        ++m_Count;
    }
    // Hands on the stretches that end before `limit`, where every later stretch begins or after.
    void Settle(size_t limit) {
        while (m_Count > 0 && m_Pending[0].to < limit)
            Emit(0);
    }
    void Finish() {
        while (m_Count > 0)
            Emit(0);
    }

  private:
    static constexpr size_t kMaxPending = 8;
    struct Pending {
        size_t from, to;
    };
    void Emit(size_t index) {
        const Pending pending = m_Pending[index];
        for (size_t k = index + 1; k < m_Count; ++k)
            m_Pending[k - 1] = m_Pending[k];
        --m_Count;
        if (pending.to <= m_Before || pending.from >= m_Before + m_Size)
            return;  // in a margin alone
        const size_t from = pending.from > m_Before ? pending.from - m_Before : 0;
        const size_t to = pending.to - m_Before < m_Size ? pending.to - m_Before : m_Size;
        m_Found(from, to);
    }

    Found& m_Found;
    size_t m_Before;
    size_t m_Size;
    Pending m_Pending[kMaxPending];
    size_t m_Count = 0;
};

// The value of each character of base64, of either alphabet ('+' and '/', or '-' and '_'); 64 for any other.
struct Base64Values {
    uint8_t values[256];
    constexpr Base64Values() : values() {
        for (int c = 0; c < 256; ++c)
            values[c] = 64;
        for (int c = 'A'; c <= 'Z'; ++c)
            values[c] = static_cast<uint8_t>(c - 'A');
        for (int c = 'a'; c <= 'z'; ++c)
            values[c] = static_cast<uint8_t>(c - 'a' + 26);
        for (int c = '0'; c <= '9'; ++c)
            values[c] = static_cast<uint8_t>(c - '0' + 52);
        values['+'] = values['-'] = 62;
        values['/'] = values['_'] = 63;
    }
};
inline constexpr Base64Values kBase64Values{};

// Decodes the characters of base64 it is fed, one at a time, at each of the four offsets a group of four may start
// at, and hands each eight decoded bytes in a row, none zero, to `window(run, from, to)` with the characters [from,
// to) of the whole groups that hold them.
class Base64Reader {
  public:
    // The character at `position`, by its value (kBase64Values). The first one fed starts a stretch of base64.
    template <typename Window>
    void Feed(size_t position, uint8_t value, Window&& window) {
        if (value == 64) {
            End(position, window);
            return;
        }
        m_Values[position % 4] = value;
        if (++m_InARow < 4)
            return;
        // The group of four that ends here, of the offset it starts at.
        const size_t start = position - 3;
        Group(m_Phases[start % 4], start, position + 1, GroupAt(start, 4), 3, window);
    }
    // The text of base64 ends before `position` (another character, or the end of what is read): the last group of
    // each offset may be a short one, of two or three characters, as at the end of an encoding.
    template <typename Window>
    void End(size_t position, Window&& window) {
        if (m_InARow >= 4) {
            for (Phase& phase : m_Phases) {
                const size_t start = phase.groupsEnd;
                if (phase.groups > 0 && start + 2 <= position && position - start <= 3)
                    Group(phase, start, position, GroupAt(start, position - start), position - start - 1, window);
            }
        }
        for (Phase& phase : m_Phases)
            phase.groups = 0;
        m_InARow = 0;
    }
    bool Reading() const { return m_InARow > 0; }

  private:
    struct Phase {
        uint32_t previous[3] = {};  // the bytes of the last three groups, the last first, each in the order read
        size_t groups = 0;          // groups in a row
        size_t groupsEnd = 0;       // where the last one ends
    };
    // The 24 bits of the group of `length` characters (2 to 4) at `start`, the first byte on top.
    uint32_t GroupAt(size_t start, size_t length) const {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k)
            group = group << 6 | (k < length ? m_Values[(start + k) % 4] : 0u);
        return group;
    }
    // A group [start, end) of `bytes` decoded bytes (3, or 1 or 2 for a short one): the eight-byte windows that end
    // in it, each of its first bytes in a row.
    template <typename Window>
    void Group(Phase& phase, size_t start, size_t end, uint32_t group, size_t bytes, Window&& window) {
        const uint32_t read = __builtin_bswap32(group << 8);  // the bytes in the order read, the first lowest
        const unsigned __int128 last = static_cast<unsigned __int128>(phase.previous[2]) |
                                       static_cast<unsigned __int128>(phase.previous[1]) << 24 |
                                       static_cast<unsigned __int128>(phase.previous[0]) << 48 |
                                       static_cast<unsigned __int128>(read) << 72;
        // The windows from the last byte of the group three back, and from the first two of the group two back:
        // they end in this group's first, second and third byte.
        if (phase.groups >= 3)
            Look(static_cast<uint64_t>(last >> 16), start - 12, end, window);
        if (phase.groups >= 2 && bytes >= 2)
            Look(static_cast<uint64_t>(last >> 24), start - 8, end, window);
        if (phase.groups >= 2 && bytes >= 3)
            Look(static_cast<uint64_t>(last >> 32), start - 8, end, window);
        phase.previous[2] = phase.previous[1];
        phase.previous[1] = phase.previous[0];
        phase.previous[0] = read;
        ++phase.groups;
        phase.groupsEnd = end;
    }
    template <typename Window>
    static void Look(uint64_t run, size_t from, size_t to, Window&& window) {
        if (!HasZeroByte(run))
            window(run, from, to);
    }

    uint8_t m_Values[4] = {};
    size_t m_InARow = 0;
    Phase m_Phases[4];
};

// The fewest characters of base64 that hold eight bytes: a stretch shorter than this holds no copy.
constexpr size_t kBase64FewestChars = (8 * kSecretRun + 5) / 6;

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

template <typename Found>
void SecretRuns::FindBase64Copies(const uint8_t* bytes, size_t size, const RunMargins& margins, Found&& found) const {
    if (Empty() || size == 0)
        return;
    // As much of the margins as the widest copy needs; a copy that lies in them alone is passed over.
    const size_t before = margins.beforeSize < kBase64RunChars - 1 ? margins.beforeSize : kBase64RunChars - 1;
    const size_t after = margins.afterSize < kBase64RunChars - 1 ? margins.afterSize : kBase64RunChars - 1;
    const size_t total = before + size + after;
    auto at = [&](size_t p) -> uint8_t {
        if (p < before)
            return margins.before[margins.beforeSize - before + p];
        if (p - before < size)
            return bytes[p - before];
        return margins.after[p - before - size];
    };
    runs_detail::LaggingStretches<Found> stretches(found, before, size);
    runs_detail::Base64Reader reader;
    auto decoded = [&](uint64_t run, size_t from, size_t to) {
        if (Holds(run))
            stretches.Add(from, to);
    };
    // Characters of base64 are only counted until a stretch of them is long enough to hold eight bytes; then the
    // reader has them all, and every one after them until the stretch ends.
    size_t inARow = 0;
    for (size_t p = 0; p < total; ++p) {
        const uint8_t value =
            runs_detail::kBase64Values.values[p >= before && p - before < size ? bytes[p - before] : at(p)];
        if (reader.Reading()) {
            reader.Feed(p, value, decoded);
            // Nothing found later begins before what a window still to be read may reach back to.
            if (p + 1 > kBase64RunChars)
                stretches.Settle(p + 1 - kBase64RunChars);
            continue;
        }
        inARow = value == 64 ? 0 : inARow + 1;
        if (inARow == runs_detail::kBase64FewestChars) {
            for (size_t q = p + 1 - inARow; q <= p; ++q)
                reader.Feed(q, runs_detail::kBase64Values.values[at(q)], decoded);
            inARow = 0;
        }
    }
    reader.End(total, decoded);
    stretches.Finish();
}

template <typename Found>
void SecretRuns::FindTextCopies(const uint8_t* bytes, size_t size, Found&& found) const {
    // Both kinds found, each in order, then joined in order: a text line holds few.
    constexpr size_t kMost = 64;
    size_t plain[kMost][2];
    size_t base64[kMost][2];
    size_t plainCount = 0;
    size_t base64Count = 0;
    // Past the arrays' ends the last stretch takes in the rest: more is masked, never less.
    auto into = [](size_t(*list)[2], size_t& count) {
        return [list, &count](size_t begin, size_t end) {
            if (count < kMost) {
                list[count][0] = begin;
                list[count++][1] = end;
            } else {
                list[kMost - 1][1] = end;
            }
        };
    };
    FindCopies(bytes, size, RunMargins{}, into(plain, plainCount));
    // Base64 is looked for between the plain copies only (a masked value's own text is one, and is long where a
    // secret is): each stretch between them with what lies around it as its margins.
    auto base64Into = into(base64, base64Count);
    for (size_t gap = 0, from = 0; gap <= plainCount; ++gap) {
        const size_t to = gap < plainCount ? plain[gap][0] : size;
        if (to > from) {
            const size_t before = from < kBase64RunChars - 1 ? from : kBase64RunChars - 1;
            const size_t after = size - to < kBase64RunChars - 1 ? size - to : kBase64RunChars - 1;
            RunMargins margins{bytes + from - before, before, bytes + to, after};
            FindBase64Copies(bytes + from, to - from, margins,
                             [&](size_t begin, size_t end) { base64Into(from + begin, from + end); });
        }
        if (gap < plainCount)
            from = plain[gap][1] > from ? plain[gap][1] : from;
    }
    size_t a = 0;
    size_t b = 0;
    bool pending = false;
    size_t from = 0;
    size_t to = 0;
    while (a < plainCount || b < base64Count) {
        const bool fromPlain = b >= base64Count || (a < plainCount && plain[a][0] <= base64[b][0]);
        const size_t* next = fromPlain ? plain[a++] : base64[b++];
        if (pending && next[0] <= to) {
            to = next[1] > to ? next[1] : to;
            continue;
        }
        if (pending)
            found(from, to);
        pending = true;
        from = next[0];
        to = next[1];
    }
    if (pending)
        found(from, to);
}

}  // namespace errorreporting
