#include "foundation/Validators.h"

#include "platform/Regex.h"

namespace validators {

// clang-format off
const char kEmailListPattern[] =
    R"(^(([A-Za-z0-9]+_+)|([A-Za-z0-9]+\-+)|([A-Za-z0-9]+\.+)|([A-Za-z0-9]+\++))*[A-Za-z0-9]+@((\w+\-+)|(\w+\.))*\w{1,63}\.[a-zA-Z]{2,6})"
    R"((;(([A-Za-z0-9]+_+)|([A-Za-z0-9]+\-+)|([A-Za-z0-9]+\.+)|([A-Za-z0-9]+\++))*[A-Za-z0-9]+@((\w+\-+)|(\w+\.))*\w{1,63}\.[a-zA-Z]{2,6})*$)";
const char kDomainNamePattern[] = R"(^((\w+\-+)|(\w+\.))*\w{1,63}\.[a-zA-Z]{2,6}$)";
const char kFileNamePattern[] =
    R"(^(?!^(PRN|AUX|CLOCK\$|NUL|CON|COM\d|LPT\d|\..*)(\..+)?$)[^\x00-\x1f\\?*:";|/]{1,255}$)";
// clang-format on

namespace {
const std::string kCharacterReference = R"(((&#[0-9]+[;])|(&#x[0-9a-fA-F]+[;])))";
const std::string kEntityReference = "(&" + std::string(R"(([a-zA-Z_:][-.:\w]*))") + "[;])";
const std::string kReference = "(" + kCharacterReference + "|" + kEntityReference + ")";
}  // namespace

const std::string kXmlAttributeValuePattern = R"(^([^<&"']|)" + kReference + ")*$";

bool IsValidEmailList(const std::string& text) {
    if (text.empty() || text.size() > kMaxEmailListLength) return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        if (end - start > kMaxEmailAddressLength) return false;
        start = end + 1;
    }
    return platform::MatchWholeText(kEmailListPattern, text);
}

bool IsValidDomainName(const std::string& text) { return platform::MatchWholeText(kDomainNamePattern, text); }

bool IsValidFileName(const std::string& text) { return platform::MatchWholeText(kFileNamePattern, text); }

bool IsValidXmlAttributeValue(const std::string& text) {
    return platform::MatchWholeText(kXmlAttributeValuePattern, text);
}

}  // namespace validators
