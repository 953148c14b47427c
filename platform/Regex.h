#pragma once
// Whole-text regular-expression matching on PCRE2, for patterns written in ECMAScript syntax (\w, \d, (?!...),
// \xhh). Matching works on bytes: \w and \d stay ASCII. Every match runs under a match limit and a depth limit,
// and a limit that is reached counts as no match, so a hostile text can neither exhaust the stack nor stall the
// caller.
#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace platform {

class Regex {
public:
    // Compiles the pattern; IsValid tells whether it compiled, GetError why not.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool IsValid() const { return m_Code != nullptr; }
    const std::string& GetError() const { return m_Error; }

    // True when the whole text matches. Safe to call from several threads at once.
    bool MatchWhole(std::string_view text) const;

    // The compiled form of a pattern, compiled once and kept for the life of the process (only patterns that
    // compile are kept, and only a bounded number of them).
    static std::shared_ptr<const Regex> Cached(const std::string& pattern);

private:
    pcre2_real_code_8* m_Code = nullptr;
    pcre2_real_match_context_8* m_MatchContext = nullptr;
    std::string m_Error;
};

// Whole-text match of `text` against `pattern` through the cache; false with the compiler's message in `error`
// when the pattern does not compile (`error` is cleared otherwise).
bool MatchWholeText(const std::string& pattern, std::string_view text, std::string* error = nullptr);

}  // namespace platform
