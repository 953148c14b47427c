/*
 * Implements substring searches over char and wchar_t text, along with trimming, bounded copying,
 * splitting, wildcard matching and HTML stripping. The algorithms are templates in the anonymous
 * namespace. SearchBy dispatches on the method number, and the pointer entry points turn npos into
 * null, or an index into a pointer into the caller's text. CBoyerMoore fills its KMP,
 * bad-character and good-suffix tables once in Prepare, from whichever pattern string its
 * constructor set; its Search overloads refuse text of the other width. The classic matchers
 * rebuild their tables on every call and report -1 when nothing is found.
 */
#include "foundation/StringSearch.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <new>

#include "platform/DebugOutput.h"

namespace {

// The common not-found value: SearchBy and the view entry points return it, and ToIndex maps it to
// -1.
constexpr size_t npos = std::string_view::npos;

// Only 'A'..'Z' move, by 32, so bytes from 128 up pass unchanged; FindNoCasePos, StrLowerInPlace
// and MatchPrefixedToken fold only ASCII letters because of this.
inline unsigned char LowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// The bucket of a character in the 256-entry tables. Wide characters share buckets; every table below is built so
// that a shared bucket can only shorten a shift, never skip a match.
template <typename Ch>
inline unsigned Bucket(Ch c) {
    // Converting through the unsigned type first stops a negative char from sign-extending, so
    // char 0xE9 maps to 233. A wide 0x141 shares bucket 0x41 with 'A'.
    return static_cast<unsigned>(static_cast<std::make_unsigned_t<Ch>>(c)) & 0xFFu;
}

// Brute force: tries every start from 0 to n - m and compares forward until a mismatch, so it
// costs O(n·m) at worst. An empty pattern matches at 0.
template <typename Ch>
size_t PlainSearch(std::basic_string_view<Ch> text, std::basic_string_view<Ch> pattern) {
    if (pattern.size() > text.size())
        return npos;
    for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < pattern.size() && text[i + k] == pattern[k])
            ++k;
        if (k == pattern.size())
            return i;
    }
    return npos;
}

// Builds the refined failure table of m + 1 entries: next[i] is where the pattern resumes after a
// mismatch at i, and -1 means the text advances instead. For "abab" the table is -1, 0, -1, 0, 2,
// because x[2] == x[0] turns next[2] into next[0] and x[3] == x[1] turns next[3] into next[1].
template <typename Ch>
void KmpTable(std::basic_string_view<Ch> x, std::vector<int>& next) {
    const int m = static_cast<int>(x.size());
    next.assign(m + 1, -1);
    int i = 0, j = -1;
    while (i < m) {
        while (j > -1 && x[i] != x[j])
            j = next[j];
        ++i;
        ++j;
        // The refinement: a border followed by the same character would fail again at once.
        if (i < m && x[i] == x[j])
            next[i] = next[j];
        else
            next[i] = j;
    }
}

// The text index j only moves forward and i is the length of the matched prefix; a mismatch moves
// i back through next without moving j, which keeps the scan O(n + m). An empty pattern matches at
// 0, even in an empty text.
template <typename Ch>
size_t KmpSearch(std::basic_string_view<Ch> text, std::basic_string_view<Ch> x, const std::vector<int>& next) {
    const long m = static_cast<long>(x.size()), n = static_cast<long>(text.size());
    if (m == 0)
        return 0;
    long i = 0, j = 0;
    while (j < n) {
        while (i > -1 && x[i] != text[j])
            i = next[i];
        ++i;
        ++j;
        if (i >= m)
            return static_cast<size_t>(j - i);
    }
    return npos;
}

// Sets each bucket to the distance from its last occurrence before the final position to the
// pattern end; unseen buckets keep m. Later positions overwrite earlier ones, so the smallest
// distance wins. For "abcab": a → 1, c → 2, b → 3, every other bucket → 5.
template <typename Ch>
void BadCharTable(std::basic_string_view<Ch> x, int table[256]) {
    const int m = static_cast<int>(x.size());
    for (int c = 0; c < 256; ++c)
        table[c] = m;
    for (int i = 0; i < m - 1; ++i)
        table[Bucket(x[i])] = m - 1 - i;
}

// suff[i] is the length of the longest substring ending at i that is also a suffix of the pattern.
// The window g+1..f remembers the last suffix match; a position inside it reuses the mirrored
// value at i + m - 1 - f while that value stays inside the window, which avoids comparing again.
// For "abcab" the result is 0, 2, 0, 0, 5.
template <typename Ch>
void SuffixLengths(std::basic_string_view<Ch> x, std::vector<int>& suff) {
    const int m = static_cast<int>(x.size());
    suff.assign(m, 0);
    if (m == 0)
        return;
    suff[m - 1] = m;
    int g = m - 1, f = 0;
    for (int i = m - 2; i >= 0; --i) {
        if (i > g && suff[i + m - 1 - f] < i - g) {
            suff[i] = suff[i + m - 1 - f];
        } else {
            if (i < g)
                g = i;
            f = i;
            while (g >= 0 && x[g] == x[g + m - 1 - f])
                --g;
            suff[i] = f - g;
        }
    }
}

// gs[i] is the shift after a mismatch at i with x[i+1..] matched, and every entry starts at m. The
// first pass gives each entry still at m the shift of the longest prefix that is also a suffix
// (suff[i] == i + 1). The second pass overwrites the entries whose matched suffix occurs again
// inside the pattern, and later i give smaller shifts. For "abcab" the result is 3, 3, 3, 5, 1.
template <typename Ch>
void GoodSuffixTable(std::basic_string_view<Ch> x, std::vector<int>& gs) {
    const int m = static_cast<int>(x.size());
    std::vector<int> suff;
    SuffixLengths(x, suff);
    gs.assign(m, m);
    int j = 0;
    for (int i = m - 1; i >= 0; --i)
        if (suff[i] == i + 1)
            for (; j < m - 1 - i; ++j)
                if (gs[j] == m)
                    gs[j] = m - 1 - i;
    for (int i = 0; i <= m - 2; ++i)
        gs[m - 1 - suff[i]] = m - 1 - i;
}

// Compares each window right to left. On a mismatch at i it moves by the larger of gs[i] and bc -
// m + 1 + i; the second term can be zero or negative, so gs[i], which is at least 1, is what
// guarantees progress. With "abcab" failing at i = 4 on 'z', the shift is max(1, 5 - 5 + 1 + 4) =
// 5.
template <typename Ch>
size_t BmSearch(std::basic_string_view<Ch> y, std::basic_string_view<Ch> x, const int bc[256],
                const std::vector<int>& gs) {
    const long m = static_cast<long>(x.size()), n = static_cast<long>(y.size());
    if (m == 0)
        return 0;
    long j = 0;
    while (j <= n - m) {
        long i = m - 1;
        while (i >= 0 && x[i] == y[i + j])
            --i;
        if (i < 0)
            return static_cast<size_t>(j);
        j += std::max<long>(gs[i], bc[Bucket(y[i + j])] - m + 1 + i);
    }
    return npos;
}

// Sunday's quick search; the shift table lives on the stack of each call.
template <typename Ch>
size_t SundaySearch(std::basic_string_view<Ch> y, std::basic_string_view<Ch> x, bool exact) {
    const size_t m = x.size(), n = y.size();
    // An empty text gives npos here even for an empty pattern, as method 0 does.
    if (n == 0)
        return npos;
    if (m > n)
        return npos;
    // With exact false, only 'a'..'z' are upper-cased, so non-ASCII case pairs stay distinct.
    auto fold = [exact](Ch c) -> Ch {
        if (exact)
            return c;
        if (c >= 'a' && c <= 'z')
            return static_cast<Ch>(c - 32);
        return c;
    };
    // For wide characters the bucket keeps the highest position of any character that falls into it, which
    // gives a shift no longer than the true one.
    long occ[256];
    // occ holds the last pattern position in each bucket, or -1, so the shift m - occ lies between
    // 1 and m + 1.
    for (long& o : occ)
        o = -1;
    for (size_t i = 0; i < m; ++i)
        occ[Bucket(fold(x[i]))] = static_cast<long>(i);
    size_t j = 0;
    while (j + m <= n) {
        size_t k = 0;
        while (k < m && fold(y[j + k]) == fold(x[k]))
            ++k;
        if (k == m)
            return j;
        // The shift is read from the character just after the window; when the window ends at the
        // text end there is no such character, so the search stops.
        if (j + m >= n)
            break;
        // For x = "abc" and 'b' after the window (occ 1), the shift is 3 - 1 = 2, which puts the
        // pattern's 'b' under it; a character not in the pattern gives 4.
        j += static_cast<size_t>(static_cast<long>(m) - occ[Bucket(fold(y[j + m]))]);
    }
    return npos;
}

// Only method 4 reads caseSensitive. Methods 2 and 3 build a fresh CBoyerMoore, and so all three
// tables, on every call; an unknown method gives npos.
template <typename Ch>
size_t SearchBy(std::basic_string_view<Ch> text, std::basic_string_view<Ch> pattern, int caseSensitive, int method) {
    switch (method) {
        case STRSEARCH_LIBRARY:
            // Without this test, find would report an empty pattern at 0 in an empty text.
            if (text.empty())
                return npos;
            return text.find(pattern);
        case STRSEARCH_PLAIN:
            return PlainSearch(text, pattern);
        case STRSEARCH_KMP:
            // The basic_string_view<Ch> argument selects the narrow or the wide constructor, and
            // so the matching Search overload.
            return CBoyerMoore(pattern).SearchKMP(text);
        case STRSEARCH_BOYERMOORE:
            return CBoyerMoore(pattern).SearchBM(text);
        case STRSEARCH_SUNDAY:
            return SundaySearch(text, pattern, caseSensitive != 0);
        default:
            return npos;
    }
}

// The last occurrence: the first occurrence of the reversed pattern in the reversed text, so every method stays
// linear as it is forwards.
template <typename Ch>
size_t SearchLastBy(std::basic_string_view<Ch> text, std::basic_string_view<Ch> pattern, int caseSensitive,
                    int method) {
    // Text "abcab" and pattern "ab" become "bacba" and "ba"; the match at 0 maps back to 5 - 0 - 2
    // = 3. The reversed copies cost O(n + m) extra memory on each call.
    std::basic_string<Ch> rt(text.rbegin(), text.rend()), rp(pattern.rbegin(), pattern.rend());
    size_t pos = SearchBy<Ch>(rt, rp, caseSensitive, method);
    if (pos == npos)
        return npos;
    return text.size() - pos - pattern.size();
}

}  // namespace

// --- CBoyerMoore ---------------------------------------------------------------------------------------------

CBoyerMoore::CBoyerMoore(const char* pattern) {
    // A null pointer leaves m_Valid false and skips Prepare, so each Search returns npos.
    if (!pattern) {
        platform::DebugOutput("BoyerMoore Error allocating memory\n");
        return;
    }
    m_Pattern = pattern;
    Prepare();
}

CBoyerMoore::CBoyerMoore(const wchar_t* pattern) {
    if (!pattern) {
        platform::DebugOutput("BoyerMoore Error allocating memory\n");
        return;
    }
    m_WPattern = pattern;
    // m_Wide selects the pattern string Prepare reads and the Search overloads that answer.
    m_Wide = true;
    Prepare();
}

CBoyerMoore::CBoyerMoore(std::string_view pattern) : m_Pattern(pattern) {
    Prepare();
}

CBoyerMoore::CBoyerMoore(std::wstring_view pattern) : m_WPattern(pattern), m_Wide(true) {
    Prepare();
}

// The tables are shared by both widths, which is why every Search checks m_Wide before reading
// them.
void CBoyerMoore::Prepare() {
    m_Valid = true;
    auto tables = [this](auto x) {
        m_PatternLength = static_cast<int>(x.size());
        KmpTable(x, m_Shift);
        BadCharTable(x, m_BadChar);
        GoodSuffixTable(x, m_GoodSuffix);
    };
    if (m_Wide)
        tables(std::wstring_view(m_WPattern));
    else
        tables(std::string_view(m_Pattern));
}

size_t CBoyerMoore::SearchKMP(std::string_view text) const {
    // A text of the other width gives npos; it is not converted.
    if (!m_Valid || m_Wide)
        return npos;
    return KmpSearch<char>(text, m_Pattern, m_Shift);
}
size_t CBoyerMoore::SearchBM(std::string_view text) const {
    if (!m_Valid || m_Wide)
        return npos;
    return BmSearch<char>(text, m_Pattern, m_BadChar, m_GoodSuffix);
}
size_t CBoyerMoore::SearchKMP(std::wstring_view text) const {
    if (!m_Valid || !m_Wide)
        return npos;
    return KmpSearch<wchar_t>(text, m_WPattern, m_Shift);
}
size_t CBoyerMoore::SearchBM(std::wstring_view text) const {
    if (!m_Valid || !m_Wide)
        return npos;
    return BmSearch<wchar_t>(text, m_WPattern, m_BadChar, m_GoodSuffix);
}

// --- search entry points -------------------------------------------------------------------------------------

size_t StrSearchPos(std::string_view text, std::string_view pattern, int caseSensitive, int method) {
    return SearchBy<char>(text, pattern, caseSensitive, method);
}

const char* StrSearch(const char* text, const char* pattern, int caseSensitive, int method, int /*unused*/) {
    if (!text || !pattern)
        return nullptr;
    // The pointers convert to views, and each is measured once with strlen.
    size_t pos = StrSearchPos(text, pattern, caseSensitive, method);
    return pos == npos ? nullptr : text + pos;
}

const wchar_t* WcsSearch(const wchar_t* text, const wchar_t* pattern, int caseSensitive, int method) {
    if (!text || !pattern)
        return nullptr;
    size_t pos = SearchBy<wchar_t>(text, pattern, caseSensitive, method);
    return pos == npos ? nullptr : text + pos;
}

const char* StrSearchLast(const char* text, const char* pattern, int caseSensitive, int method) {
    if (!text || !pattern)
        return nullptr;
    // The result points at the first character of the last match.
    size_t pos = SearchLastBy<char>(text, pattern, caseSensitive, method);
    return pos == npos ? nullptr : text + pos;
}

const wchar_t* StrSearchLast(const wchar_t* text, const wchar_t* pattern, int caseSensitive, int method) {
    if (!text || !pattern)
        return nullptr;
    size_t pos = SearchLastBy<wchar_t>(text, pattern, caseSensitive, method);
    return pos == npos ? nullptr : text + pos;
}

// Brute force with LowerAscii on both sides; an empty part matches at 0.
size_t FindNoCasePos(std::string_view text, std::string_view part) {
    if (part.size() > text.size())
        return npos;
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < part.size() && LowerAscii(text[i + k]) == LowerAscii(part[k]))
            ++k;
        if (k == part.size())
            return i;
    }
    return npos;
}

const char* FindNoCase(const char* text, const char* part) {
    if (!text || !part)
        return nullptr;
    size_t pos = FindNoCasePos(text, part);
    return pos == npos ? nullptr : text + pos;
}

const char* StriStr(const char* text, const char* pattern) {
    return FindNoCase(text, pattern);
}

// towlower depends on the current C locale, unlike the ASCII-only folding of the narrow form.
const wchar_t* StriStr(const wchar_t* text, const wchar_t* pattern) {
    if (!text || !pattern)
        return nullptr;
    std::wstring_view t(text), p(pattern);
    if (p.size() > t.size())
        return nullptr;
    for (size_t i = 0; i + p.size() <= t.size(); ++i) {
        size_t k = 0;
        while (k < p.size() && std::towlower(t[i + k]) == std::towlower(p[k]))
            ++k;
        if (k == p.size())
            return text + i;
    }
    return nullptr;
}

// afterQuote marks a '"' just seen, so a second quote right after it does not toggle. In "x,y",z
// the comma inside the quotes is skipped and the one at 6 is returned. When ch is not found, or is
// '\0', the result is the terminator, never null.
const char* FindUnquotedChar(const char* text, char ch) {
    if (!text)
        return nullptr;
    bool quoted = false, afterQuote = false;
    const char* p = text;
    for (; *p; ++p) {
        if (*p == ch && !quoted)
            return p;
        if (*p == '"') {
            if (!afterQuote)
                quoted = !quoted;
            afterQuote = true;
        } else {
            afterQuote = false;
        }
    }
    return p;
}

// --- classic exact matching ----------------------------------------------------------------------------------

void PreBmBc(std::string_view pattern, int table[256]) {
    BadCharTable<char>(pattern, table);
}

std::vector<int> PreBmGs(std::string_view pattern) {
    std::vector<int> gs;
    GoodSuffixTable<char>(pattern, gs);
    return gs;
}

// Maps npos to the -1 of the classic routines.
static long ToIndex(size_t pos) {
    return pos == npos ? -1 : static_cast<long>(pos);
}

long BoyerMooreMatch(std::string_view text, std::string_view pattern) {
    return ToIndex(CBoyerMoore(pattern).SearchBM(text));
}

// Turbo Boyer-Moore remembers u, the length of the suffix matched in the previous window after a
// good-suffix shift. When the right-to-left scan reaches that factor (i == m - 1 - shift), it
// jumps over its u characters instead of comparing them again.
long TurboBoyerMooreMatch(std::string_view y, std::string_view x) {
    const long m = static_cast<long>(x.size()), n = static_cast<long>(y.size());
    if (m == 0)
        return 0;
    int bc[256];
    PreBmBc(x, bc);
    std::vector<int> gs = PreBmGs(x);
    long j = 0, u = 0, shift = m;
    while (j <= n - m) {
        long i = m - 1;
        while (i >= 0 && x[i] == y[i + j]) {
            --i;
            if (u != 0 && i == m - 1 - shift)
                i -= u;
        }
        if (i < 0)
            return j;
        // v is the length matched in this window, and turboShift is u - v.
        long v = m - 1 - i;
        long turboShift = u - v;
        long bcShift = bc[static_cast<unsigned char>(y[i + j])] - m + 1 + i;
        shift = std::max(turboShift, bcShift);
        shift = std::max<long>(shift, gs[i]);
        // Only a good-suffix shift keeps a memory, bounded by what still overlaps (m - shift) and
        // by what was matched (v). Otherwise the memory is dropped, and a bad-character shift that
        // beats the turbo shift is raised to at least u + 1.
        if (shift == gs[i]) {
            u = std::min(m - shift, v);
        } else {
            if (turboShift < bcShift)
                shift = std::max(shift, u + 1);
            u = 0;
        }
        j += shift;
    }
    return -1;
}

// Setting the last character's entry to 0 lets the inner loop skip using the table alone until a
// window ends in that character. Only then are the first m - 1 characters compared with memcmp,
// and the saved shift is applied; for "abcab" the saved shift is bc['b'] = 3.
long TunedBoyerMooreMatch(std::string_view y, std::string_view x) {
    const long m = static_cast<long>(x.size()), n = static_cast<long>(y.size());
    if (m == 0)
        return 0;
    if (m > n)
        return -1;
    int bc[256];
    PreBmBc(x, bc);
    const unsigned char last = static_cast<unsigned char>(x[m - 1]);
    const long shift = bc[last];
    bc[last] = 0;
    long j = 0;
    while (j <= n - m) {
        long k = bc[static_cast<unsigned char>(y[j + m - 1])];
        while (k != 0) {
            j += k;
            // Tested before the next read, so y[j + m - 1] stays within the text.
            if (j > n - m)
                return -1;
            k = bc[static_cast<unsigned char>(y[j + m - 1])];
        }
        if (std::memcmp(x.data(), y.data() + j, static_cast<size_t>(m - 1)) == 0)
            return j;
        j += shift;
    }
    return -1;
}

// The bytes are viewed as chars, so zero bytes take part in matching. A null block or pattern
// gives -1 even when its size is 0.
long MemBoyerMooreMatch(const void* block, size_t blockSize, const void* pattern, size_t patternSize) {
    if (!block || !pattern)
        return -1;
    return BoyerMooreMatch(std::string_view(static_cast<const char*>(block), blockSize),
                           std::string_view(static_cast<const char*>(pattern), patternSize));
}

long BooleanTableMatch(std::string_view y, std::string_view x) {
    const size_t m = x.size(), n = y.size();
    if (m == 0)
        return 0;
    bool inPattern[256] = {};
    for (char c : x)
        inPattern[static_cast<unsigned char>(c)] = true;
    size_t j = 0;
    while (j + m <= n) {
        // No window that covers a byte absent from the pattern can match, so the search jumps past
        // it by m; otherwise it compares the whole window and moves on by one.
        if (!inPattern[static_cast<unsigned char>(y[j + m - 1])]) {
            j += m;
            continue;
        }
        if (y.compare(j, m, x) == 0)
            return static_cast<long>(j);
        ++j;
    }
    return -1;
}

static constexpr size_t kShiftOrMax = 31;
static constexpr const char* kPatternTooLong = "The pattern is too long!";

// Bits are inverted: a 0 in bit i of state means the first i + 1 pattern characters end at the
// current text character, and s[c] has a 0 wherever c occurs in the pattern.
long ShiftOrMatch(std::string_view y, std::string_view x, std::string* message) {
    const size_t m = x.size();
    if (m > kShiftOrMax) {
        if (message)
            *message = kPatternTooLong;
        return -2;
    }
    if (m == 0)
        return 0;
    uint32_t s[256];
    for (uint32_t& e : s)
        e = ~0u;
    uint32_t lim = 0, bit = 1;
    for (size_t i = 0; i < m; ++i, bit <<= 1) {
        s[static_cast<unsigned char>(x[i])] &= ~bit;
        lim |= bit;
    }
    // For m = 3, lim becomes ...11111100. Every s entry keeps its bits from m up set, so those
    // bits of state stay 1, and state < lim holds exactly when bit m - 1 is 0, that is, when a
    // full match ends at j.
    lim = ~(lim >> 1);
    uint32_t state = ~0u;
    for (size_t j = 0; j < y.size(); ++j) {
        state = (state << 1) | s[static_cast<unsigned char>(y[j])];
        if (state < lim)
            return static_cast<long>(j + 1 - m);
    }
    return -1;
}

long ShiftOrMatchK(std::string_view y, std::string_view x, int k, std::string* message) {
    const size_t m = x.size();
    if (m > kShiftOrMax) {
        if (message)
            *message = kPatternTooLong;
        return -2;
    }
    if (k < 0)
        k = 0;
    // An empty pattern, or one that k errors can remove entirely, counts as matching at the first
    // text character: the result is 0, or -1 for an empty text.
    if (m == 0 || static_cast<size_t>(k) >= m)
        return y.empty() ? -1 : 0;
    // Shift-And form of the same automaton: bit i of d[e] says that the first i + 1 pattern characters end here
    // with at most e errors.
    uint64_t b[256] = {};
    for (size_t i = 0; i < m; ++i)
        b[static_cast<unsigned char>(x[i])] |= uint64_t{1} << i;
    const uint64_t accept = uint64_t{1} << (m - 1);
    std::vector<uint64_t> d(static_cast<size_t>(k) + 1);
    // d[e] starts with its low e bits set, since up to e errors can account for the first e
    // pattern characters before any text is read.
    for (int e = 0; e <= k; ++e)
        d[e] = (uint64_t{1} << e) - 1;
    for (size_t j = 0; j < y.size(); ++j) {
        const uint64_t mask = b[static_cast<unsigned char>(y[j])];
        uint64_t prevOld = d[0];
        d[0] = ((d[0] << 1) | 1) & mask;
        for (int e = 1; e <= k; ++e) {
            const uint64_t old = d[e];
            // The terms are, in order: extend an e-error match with a matching character; take the
            // previous (e-1)-error state with this character inserted; take it with this character
            // substituted; skip a pattern character after the new (e-1)-error state; keep the low
            // e bits.
            d[e] = (((old << 1) | 1) & mask) | prevOld | ((prevOld | d[e - 1]) << 1) | ((uint64_t{1} << e) - 1);
            prevOld = old;
        }
        if (d[k] & accept)
            return static_cast<long>(j);
    }
    return -1;
}

// --- trimming, case, copying ---------------------------------------------------------------------------------

std::string_view TrimSetView(std::string_view text, std::string_view set) {
    // An empty or all-set text gives an empty view at the text's end. For "  ab \t" with " \t": b
    // = 2, the last kept index is 3, and the result is substr(2, 2) = "ab".
    size_t b = text.find_first_not_of(set);
    if (b == npos)
        return text.substr(text.size());
    return text.substr(b, text.find_last_not_of(set) - b + 1);
}

std::string_view TrimBlanksView(std::string_view text) {
    return TrimSetView(text, " \t");
}

std::string_view TrimWhiteView(std::string_view text) {
    return TrimSetView(text, " \t\r\n");
}

void TrimBlanks(std::string& text) {
    // The view points into text, so it is copied into a new string before text is assigned, and
    // only when something was trimmed.
    std::string_view v = TrimBlanksView(text);
    if (v.size() == text.size())
        return;
    text = std::string(v);
}

// Finds the first kept index b and the end n, then moves the kept part to the front with memmove,
// because the ranges overlap. A fully stripped text becomes empty. The function pointer plus arg
// lets captureless lambdas serve as predicates.
static void TrimInPlace(char* text, bool (*strip)(char, const void*), const void* arg) {
    if (!text)
        return;
    size_t n = std::strlen(text), b = 0;
    while (b < n && strip(text[b], arg))
        ++b;
    while (n > b && strip(text[n - 1], arg))
        --n;
    std::memmove(text, text + b, n - b);
    text[n - b] = '\0';
}

void TrimBlanks(char* text) {
    TrimInPlace(
        text, [](char c, const void*) { return c == ' ' || c == '\t'; }, nullptr);
}

void TrimCharInPlace(char* text, char ch) {
    // A '\0' never occurs inside the measured text, so there is nothing to strip.
    if (ch == '\0')
        return;
    TrimInPlace(
        text, [](char c, const void* a) { return c == *static_cast<const char*>(a); }, &ch);
}

void TrimCharsInPlace(char* text, const char* set) {
    if (!set)
        return;
    // strchr counts '\0' as a member of every set, hence the extra test.
    TrimInPlace(
        text, [](char c, const void* a) { return c != '\0' && std::strchr(static_cast<const char*>(a), c) != nullptr; },
        set);
}

void StrLowerInPlace(char* text) {
    if (!text)
        return;
    for (; *text; ++text)
        *text = static_cast<char>(LowerAscii(static_cast<unsigned char>(*text)));
}

// Only 'a'..'z' change; every other int, including negative ones, comes back unchanged.
int AsciiToUpper(int ch) {
    return (ch >= 'a' && ch <= 'z') ? ch - 32 : ch;
}

// Copies at most size - 1 bytes and always terminates. Text "hello" with size 4 leaves "hel" and
// returns 5, so a result >= size shows the copy was cut. A null buffer or size 0 only measures.
size_t StrLCpy(char* buffer, const char* text, size_t size) {
    if (!text)
        return 0;
    size_t len = std::strlen(text);
    if (buffer && size > 0) {
        size_t n = std::min(len, size - 1);
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    return len;
}

size_t StrLCat(char* buffer, const char* text, size_t size) {
    if (!text)
        return 0;
    size_t len = std::strlen(text);
    if (!buffer)
        return len;
    // strnlen is bounded by size, so an unterminated buffer is never read past its end.
    size_t used = strnlen(buffer, size);
    if (used == size)
        return size + len;  // not terminated within the buffer: nothing is appended
    // Buffer "ab" in size 5 plus "cde": n = min(3, 5 - 2 - 1) = 2, giving "abcd" and a result of
    // 5.
    size_t n = std::min(len, size - used - 1);
    std::memcpy(buffer + used, text, n);
    buffer[used + n] = '\0';
    return used + len;
}

// Returns the capacity in effect after the append. When combined + 1 exceeds it, a block of
// exactly combined + 1 bytes replaces *buffer and the old block is freed, so callers must reload
// *buffer: "ab" in capacity 3 plus "cd" grows to 5. A failed malloc throws before the old block is
// touched.
static size_t AppendGrow(char** buffer, const char* text, size_t addLen, size_t capacity) {
    size_t used = strnlen(*buffer, capacity);
    if (used == capacity) {  // an unterminated buffer is cut to keep its last byte for the terminator
        used = capacity - 1;
        (*buffer)[used] = '\0';
    }
    size_t combined = used + addLen;
    if (capacity < combined + 1) {
        char* grown = static_cast<char*>(std::malloc(combined + 1));
        if (!grown)
            throw std::bad_alloc();
        std::memcpy(grown, *buffer, used + 1);
        std::free(*buffer);
        *buffer = grown;
        capacity = combined + 1;
    }
    std::memcpy(*buffer + used, text, addLen);
    (*buffer)[combined] = '\0';
    return capacity;
}

size_t StrAppendGrow(char** buffer, const char* text, size_t capacity) {
    if (!buffer || !*buffer || !text || capacity == 0)
        return 0;
    return AppendGrow(buffer, text, std::strlen(text), capacity);
}

size_t StrAppendGrowN(char** buffer, const char* text, size_t count, size_t capacity) {
    if (!buffer || !*buffer || !text || capacity == 0)
        return 0;
    if (count == 0)
        return capacity;
    // strnlen stops at count, or earlier at a zero inside text.
    return AppendGrow(buffer, text, strnlen(text, count), capacity);
}

// --- splitting ------------------------------------------------------------------------------------------------

std::vector<std::string> SplitTokens(std::string_view text, std::string_view delimiters) {
    // Alternates find_first_not_of, which finds a token's start, with find_first_of, which finds
    // its end. "  a,,b " with " ," gives "a" and "b"; an empty delimiter set gives the whole text
    // as one token.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        i = text.find_first_not_of(delimiters, i);
        if (i == npos)
            break;
        size_t e = text.find_first_of(delimiters, i);
        if (e == npos)
            e = text.size();
        out.emplace_back(text.substr(i, e - i));
        i = e;
    }
    return out;
}

char** SplitString(const char* text, const char* delimiters) {
    if (!text || !delimiters)
        return nullptr;
    std::vector<std::string> tokens = SplitTokens(text, delimiters);
    // calloc zeroes every slot, so when a strdup fails, FreeStringList stops at that null slot and
    // frees only the copies made so far.
    char** list = static_cast<char**>(std::calloc(tokens.size() + 1, sizeof(char*)));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < tokens.size(); ++i) {
        list[i] = strdup(tokens[i].c_str());
        if (!list[i]) {
            FreeStringList(list);
            return nullptr;
        }
    }
    return list;
}

int CountStringList(char** list) {
    if (!list)
        return 0;
    int n = 0;
    while (list[n])
        ++n;
    return n;
}

// Both the array and its entries come from the malloc family, so they are released with free.
void FreeStringList(char** list) {
    if (!list)
        return;
    for (char** p = list; *p; ++p)
        std::free(*p);
    std::free(list);
}

static void CopyCut(std::string_view part, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return;
    size_t n = std::min(part.size(), size - 1);
    // memcpy is skipped for an empty part, whose data may be null (the {} passed for an absent
    // tail).
    if (n > 0)
        std::memcpy(buffer, part.data(), n);
    buffer[n] = '\0';
}

int SplitAtFirstDelimiter(const char* text, const char* delimiters, char* head, size_t headSize, char* tail,
                          size_t tailSize) {
    if (!text)
        return 0;
    std::string_view t(text);
    size_t at = npos;
    // The set's order decides, not the text's: the first delimiter of the set that occurs wins.
    for (const char* d = delimiters ? delimiters : ""; *d && at == npos; ++d)
        at = t.find(*d);
    if (at == npos) {
        CopyCut(t, head, headSize);
        CopyCut({}, tail, tailSize);
    } else {
        // The delimiter stays at the end of head: "key=val" with "=:" gives head "key=" and tail
        // "val".
        CopyCut(t.substr(0, at + 1), head, headSize);
        CopyCut(t.substr(at + 1), tail, tailSize);
    }
    return 0;
}

// --- patterns, tokens, HTML ---------------------------------------------------------------------------------

static bool Wildcard(std::string_view p, std::string_view t, bool fold) {
    auto same = [fold](char a, char b) {
        return fold ? AsciiToUpper(static_cast<unsigned char>(a)) == AsciiToUpper(static_cast<unsigned char>(b))
                    : a == b;
    };
    // Greedy with one back-track point: the last '*' seen. O(length of p × length of t) at worst, never
    // exponential.
    size_t pi = 0, ti = 0, star = npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && same(p[pi], t[ti])))) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            // Records the star and the text position it covers from. On a later mismatch the star
            // takes one more character and matching resumes after it: "*b" against "aab" retries
            // at 1, then at 2, and matches.
            star = pi++;
            mark = ti;
        } else if (star != npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest.
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

bool WildcardMatch(const char* pattern, const char* text) {
    if (!pattern || !text)
        return false;
    return Wildcard(pattern, text, false);
}

bool WildcardMatchNoCase(const char* pattern, const char* text) {
    if (!pattern || !text)
        return false;
    return Wildcard(pattern, text, true);
}

int MatchPrefixedToken(char* token, const char* prefix, const char* expected) {
    if (!token || !expected)
        return 0;
    size_t n = std::strlen(token);
    // The token is changed before any check, so even a rejected token comes back with its bytes
    // replaced.
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(token[i]);
        if (c < 32 || c >= 127)
            token[i] = 'z';
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (n > 0 && std::all_of(token, token + n, digit))
        return 0;
    if (n > 0 && digit(token[0]) && !(n >= 2 && token[n - 2] == '%'))
        return 0;
    // For an empty token this reads the terminator, which fails the first-character test.
    unsigned char first = static_cast<unsigned char>(token[0]);
    bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    if (!(letter || digit(token[0]) || first == '$' || first == '#') || !prefix)
        return 0;
    std::string joined = std::string(prefix) + token;
    if (joined.size() > 255)
        joined.resize(255);
    // Only the joined text is lowered; expected is compared as given, so an expected value with
    // capitals never matches.
    for (char& c : joined)
        c = static_cast<char>(LowerAscii(static_cast<unsigned char>(c)));
    return joined == expected ? 22 : 0;
}

void StripHtmlTags(char* text, size_t size) {
    if (!text || size == 0)
        return;
    size_t n = strnlen(text, size);
    // An unterminated buffer is cut by writing a terminator into its last byte.
    if (n == size) {
        n = size - 1;
        text[n] = '\0';
    }
    std::string_view t(text, n);
    // A text with no '>' is left untouched, its "&nbsp;" entities included.
    if (t.find('>') == npos)
        return;
    size_t r = 0, w = 0;  // the writer never overtakes the reader: every replacement is shorter
    while (r < n) {
        if (text[r] == '<') {
            size_t close = t.find('>', r);
            if (close == npos) {  // an unclosed tag stays as text
                std::memmove(text + w, text + r, n - r);
                w += n - r;
                break;
            }
            // close - r == 3 means a four-character tag, compared ignoring ASCII case, so "<BR>"
            // also becomes CR LF; two bytes written for four read keep w behind r.
            if (close - r == 3 && FindNoCasePos(t.substr(r, 4), "<br>") == 0) {
                text[w++] = '\r';
                text[w++] = '\n';
            }
            r = close + 1;
        } else if (text[r] == '&' && t.compare(r, 6, "&nbsp;") == 0) {
            text[w++] = ' ';
            r += 6;
        } else {
            text[w++] = text[r++];
        }
    }
    text[w] = '\0';
}

std::string HtmlBodyToText(const std::string& html) {
    std::string_view t = html;
    size_t start = 0, end = t.size();
    size_t open = FindNoCasePos(t, "<BODY");
    // With "<BODY" but no '>' after it, start moves to the end and the result is empty; without
    // "<BODY", the text is used from its start.
    if (open != npos) {
        size_t gt = t.find('>', open);
        start = gt == npos ? t.size() : gt + 1;
    }
    size_t close = FindNoCasePos(t.substr(start), "</BODY");
    if (close != npos)
        end = start + close;
    std::string out;
    for (size_t i = start; i < end; ++i) {
        if (t[i] == '<') {
            size_t gt = t.find('>', i);
            // A tag left open inside the body is kept as text up to end.
            if (gt == npos || gt >= end) {
                out.append(t.substr(i, end - i));
                break;
            }
            // The loop's ++i then steps past the '>'.
            i = gt;
            continue;
        }
        out.push_back(t[i]);
    }
    // Trims blanks, TABs, CRs and LFs, then copies the view out of the local string before it is
    // destroyed.
    return std::string(TrimWhiteView(out));
}
