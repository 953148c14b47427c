#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/Regex.h"

#include <pcre2.h>

#include <map>
#include <mutex>

namespace platform {
namespace {

// Far above what any real address list or file name needs, far below what would stall a thread.
constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 50000;
constexpr size_t kCacheSize = 256;

// ECMAScript's \uhhhh and two-digit \xhh; '$' only at the very end; '.' stops at CR as well as LF.
constexpr uint32_t kCompileOptions = PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY;

}  // namespace

Regex::Regex(std::string_view pattern) {
    pcre2_compile_context* compileContext = pcre2_compile_context_create(nullptr);
    if (compileContext) pcre2_set_newline(compileContext, PCRE2_NEWLINE_ANYCRLF);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    m_Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions, &errorCode,
                           &errorOffset, compileContext);
    pcre2_compile_context_free(compileContext);
    if (!m_Code) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(errorCode, message, sizeof message) < 0) message[0] = 0;
        m_Error = std::string(reinterpret_cast<const char*>(message)) + " at offset " + std::to_string(errorOffset);
        return;
    }
    m_MatchContext = pcre2_match_context_create(nullptr);
    if (!m_MatchContext) {
        pcre2_code_free(m_Code);
        m_Code = nullptr;
        m_Error = "out of memory";
        return;
    }
    pcre2_set_match_limit(m_MatchContext, kMatchLimit);
    pcre2_set_depth_limit(m_MatchContext, kDepthLimit);
}

Regex::~Regex() {
    pcre2_match_context_free(m_MatchContext);
    pcre2_code_free(m_Code);
}

bool Regex::MatchWhole(std::string_view text) const {
    if (!m_Code) return false;
    // Match data per call: the compiled code and the match context are only read, so threads may share them.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(m_Code, nullptr);
    if (!data) return false;
    int rc = pcre2_match(m_Code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_ANCHORED | PCRE2_ENDANCHORED, data, m_MatchContext);
    pcre2_match_data_free(data);
    // Any error, the limits included, is no match.
    return rc >= 0;
}

std::shared_ptr<const Regex> Regex::Cached(const std::string& pattern) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const Regex>> cache;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = cache.find(pattern);
        if (found != cache.end()) return found->second;
    }
    auto compiled = std::make_shared<const Regex>(pattern);
    if (compiled->IsValid()) {
        std::lock_guard<std::mutex> lock(mutex);
        if (cache.size() < kCacheSize) cache.emplace(pattern, compiled);
    }
    return compiled;
}

bool MatchWholeText(const std::string& pattern, std::string_view text, std::string* error) {
    std::shared_ptr<const Regex> regex = Regex::Cached(pattern);
    if (error) *error = regex->GetError();
    return regex->MatchWhole(text);
}

}  // namespace platform
