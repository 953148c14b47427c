#pragma once
// Searching, trimming and splitting of raw text: the message parser searches and trims header lines, the POP3
// server splits command lines. The C-text entry points measure their arguments once and work on lengths from
// there, so no routine reads past the end of a text or writes past a buffer. None keeps state between calls.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// --- search -------------------------------------------------------------------------------------------------

// Search methods of StrSearch and its twins.
enum : int {
    STRSEARCH_LIBRARY = 0,     // the C library's search, always case-sensitive; an empty text gives nothing
    STRSEARCH_PLAIN = 1,       // character by character, case-sensitive
    STRSEARCH_KMP = 2,         // Knuth-Morris-Pratt, case-sensitive
    STRSEARCH_BOYERMOORE = 3,  // Boyer-Moore, case-sensitive
    STRSEARCH_SUNDAY = 4,      // Sunday's quick search; honours the case flag
};

// The first occurrence of `pattern` in `text` by `method`, or null. `caseSensitive` is read by method 4 only
// (zero: both sides are compared upper-cased); `unused` is kept for callers that pass it.
const char* StrSearch(const char* text, const char* pattern, int caseSensitive, int method, int unused = 0);
// The same on views: the index of the first occurrence, or npos.
size_t StrSearchPos(std::string_view text, std::string_view pattern, int caseSensitive, int method);
const wchar_t* WcsSearch(const wchar_t* text, const wchar_t* pattern, int caseSensitive, int method);

// The last occurrence by `method`, or null.
const char* StrSearchLast(const char* text, const char* pattern, int caseSensitive, int method);
const wchar_t* StrSearchLast(const wchar_t* text, const wchar_t* pattern, int caseSensitive, int method);

// First occurrence ignoring case; an empty pattern gives the text.
const char* StriStr(const char* text, const char* pattern);
const wchar_t* StriStr(const wchar_t* text, const wchar_t* pattern);

// First position where `part` occurs ignoring case, or null (a part longer than the text gives null).
const char* FindNoCase(const char* text, const char* part);
size_t FindNoCasePos(std::string_view text, std::string_view part);

// The first `ch` outside double-quoted stretches (a quote right after another quote does not toggle), or the
// text's end.
const char* FindUnquotedChar(const char* text, char ch);

// The search object behind methods 2 and 3: built on the stack for one search. A null pattern leaves it empty,
// and every search then gives nothing.
class CBoyerMoore {
  public:
    explicit CBoyerMoore(const char* pattern);
    explicit CBoyerMoore(const wchar_t* pattern);
    explicit CBoyerMoore(std::string_view pattern);
    explicit CBoyerMoore(std::wstring_view pattern);

    // Index of the first occurrence, or npos.
    size_t SearchKMP(std::string_view text) const;
    size_t SearchBM(std::string_view text) const;
    size_t SearchKMP(std::wstring_view text) const;
    size_t SearchBM(std::wstring_view text) const;

    bool IsEmpty() const { return !m_Valid; }

  private:
    void Prepare();

    std::string m_Pattern;
    std::wstring m_WPattern;
    bool m_Wide = false;
    bool m_Valid = false;
    int m_PatternLength = 0;
    int m_BadChar[256] = {};
    std::vector<int> m_Shift;  // pattern length + 1: Knuth-Morris-Pratt failure function
    std::vector<int> m_GoodSuffix;
};

// --- the classic exact-matching routines -------------------------------------------------------------------
// Each gives the index of the first match, or -1; none writes to the text.

// Bad-character table: every entry m, then m - 1 - i for each position i but the last.
void PreBmBc(std::string_view pattern, int table[256]);
// Good-suffix table of m entries.
std::vector<int> PreBmGs(std::string_view pattern);
long BoyerMooreMatch(std::string_view text, std::string_view pattern);
long TurboBoyerMooreMatch(std::string_view text, std::string_view pattern);
// Tuned Boyer-Moore with a bounds test in place of a sentinel written behind the text.
long TunedBoyerMooreMatch(std::string_view text, std::string_view pattern);
long MemBoyerMooreMatch(const void* block, size_t blockSize, const void* pattern, size_t patternSize);
// Skips a whole window when its last character does not occur in the pattern at all.
long BooleanTableMatch(std::string_view text, std::string_view pattern);
// Shift-Or for patterns of at most 31 characters; a longer pattern gives -2 and, in `message`, "The pattern is
// too long!".
long ShiftOrMatch(std::string_view text, std::string_view pattern, std::string* message = nullptr);
// Shift-Or allowing up to k errors (substitutions, insertions, deletions): the index of the text character at
// which the first such match ends, or -1; -2 as above for a long pattern.
long ShiftOrMatchK(std::string_view text, std::string_view pattern, int k, std::string* message = nullptr);

// --- trimming, case, copying ---------------------------------------------------------------------------------

// Removes blanks and TABs at both ends, in place.
void TrimBlanks(char* text);
void TrimBlanks(std::string& text);
std::string_view TrimBlanksView(std::string_view text);
// Removes blanks, TABs, CRs and LFs at both ends.
std::string_view TrimWhiteView(std::string_view text);
// Removes any character of `set` at both ends.
std::string_view TrimSetView(std::string_view text, std::string_view set);
// Removes `ch`, or any character of `set`, at both ends.
void TrimCharInPlace(char* text, char ch);
void TrimCharsInPlace(char* text, const char* set);
void StrLowerInPlace(char* text);
int AsciiToUpper(int ch);
// Copy or append within a buffer of `size` bytes, always terminated; the result is the length the whole result
// would have had.
size_t StrLCpy(char* buffer, const char* text, size_t size);
size_t StrLCat(char* buffer, const char* text, size_t size);

// Appends `text` (at most `count` characters for the N form) to the malloc'd `*buffer` of `capacity` bytes,
// growing it when needed; the result is the new capacity (the combined length) or the unchanged one. A null
// argument or a capacity of 0 gives 0; a count of 0 returns the capacity. Exhausted memory throws bad_alloc.
size_t StrAppendGrow(char** buffer, const char* text, size_t capacity);
size_t StrAppendGrowN(char** buffer, const char* text, size_t count, size_t capacity);

// --- splitting ------------------------------------------------------------------------------------------------

// The tokens of `text` as strtok separates them (runs of delimiters count as one, no empty tokens), as a
// malloc'd array of malloc'd copies ending with a null pointer; null when memory runs out. Keeps no state, so
// any number of threads may split at once.
char** SplitString(const char* text, const char* delimiters);
int CountStringList(char** list);
void FreeStringList(char** list);
// The same tokens as strings.
std::vector<std::string> SplitTokens(std::string_view text, std::string_view delimiters);

// The first character of `delimiters` (in the set's order) that occurs in the text decides, at its first
// occurrence: the head gets the text up to and including it, the tail the rest; with none, the head gets the
// whole text. Each part is cut to its buffer (size - 1 characters and a zero); a null or empty buffer is skipped.
// Always 0.
int SplitAtFirstDelimiter(const char* text, const char* delimiters, char* head, size_t headSize, char* tail,
                          size_t tailSize);

// --- patterns, tokens, HTML ---------------------------------------------------------------------------------

// '*' matches any run of characters, '?' any one; the NoCase form upper-cases both sides.
bool WildcardMatch(const char* pattern, const char* text);
bool WildcardMatchNoCase(const char* pattern, const char* text);

// Replaces control characters and bytes from 127 up in `token` by 'z' (in place); gives 22 when prefix + token,
// lower-cased and cut to 255 characters, equals `expected`, else 0 (also for a token of digits, one that starts
// with a digit unless its next-to-last character is '%', or one that starts with another character than a
// letter, digit, '$' or '#').
int MatchPrefixedToken(char* token, const char* prefix, const char* expected);

// Removes every tag (from '<' to the next '>') of a text that holds a '>', turning "<br>" into CR LF and every
// "&nbsp;" into a blank; works within the buffer of `size` bytes.
void StripHtmlTags(char* text, size_t size);
// The text of an HTML body: between the BODY tags, tags removed, trimmed.
std::string HtmlBodyToText(const std::string& html);
