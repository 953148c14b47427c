// CUtility's regular-expression match and validators.
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "foundation/Validators.h"
#include "platform/Regex.h"

bool CUtility::MatchRegex(const std::string& pattern, const std::string& text) {
    std::string error;
    bool matched = platform::MatchWholeText(pattern, text, &error);
    if (!error.empty() && m_pLogging)
        m_pLogging->WriteOldLogEntry(LOG_SEND, Format("invalid Regular Expression :%s", pattern.c_str()),
                                     LogLevel::Basic);
    return matched;
}

// The validators' patterns are fixed and known to compile; they run through the same matcher as MatchRegex.
bool CUtility::IsValidEmailList(const std::string& text) {
    return validators::IsValidEmailList(text);
}
bool CUtility::IsValidFileName(const std::string& text) {
    return validators::IsValidFileName(text);
}
bool CUtility::IsValidXmlAttributeValue(const std::string& text) {
    return validators::IsValidXmlAttributeValue(text);
}
bool CUtility::IsValidDomainName(const std::string& text) {
    return validators::IsValidDomainName(text);
}
