#include "foundation/Validators.h"

#include "platform/Regex.h"

namespace validators {

// clang-format off
// A local part: the characters RFC 5322 allows in an atom, in runs joined by dots (runs of dots included, as
// addresses in the wild have them).
#define TARVIK_LOCAL_PART R"([A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.+[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*)"
// A domain: labels of word characters joined by runs of '-' or by single '.', then a top-level label of letters,
// digits and hyphens (internationalised "xn--" labels among them) that neither begins nor ends with a hyphen.
#define TARVIK_DOMAIN R"(((\w+\-+)|(\w+\.))*\w{1,63}\.[A-Za-z0-9][A-Za-z0-9-]{0,61}[A-Za-z0-9])"
#define TARVIK_ADDRESS TARVIK_LOCAL_PART "@" TARVIK_DOMAIN
const char kEmailListPattern[] = "^" TARVIK_ADDRESS "(;" TARVIK_ADDRESS ")*$";
const char kDomainNamePattern[] = "^" TARVIK_DOMAIN "$";
#undef TARVIK_ADDRESS
#undef TARVIK_DOMAIN
#undef TARVIK_LOCAL_PART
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
    if (text.empty() || text.size() > kMaxEmailListLength)
        return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        if (end - start > kMaxEmailAddressLength)
            return false;
        start = end + 1;
    }
    return platform::MatchWholeText(kEmailListPattern, text);
}

bool IsValidDomainName(const std::string& text) {
    return platform::MatchWholeText(kDomainNamePattern, text);
}

bool IsValidFileName(const std::string& text) {
    return platform::MatchWholeText(kFileNamePattern, text);
}

bool IsValidXmlAttributeValue(const std::string& text) {
    return platform::MatchWholeText(kXmlAttributeValuePattern, text);
}

}  // namespace validators
