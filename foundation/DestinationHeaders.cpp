#include "foundation/DestinationHeaders.h"

#include <strings.h>

#include "foundation/ServerConfig.h"

namespace {

struct DefaultRule {
    const char* name;
    int active;
};

// The built-in rules, in the order the service installs them. X-RECEIVER, the line with which the drop delivery
// records each envelope recipient, is appended by the configuration reader after loading.
constexpr DefaultRule kDefaultRules[] = {
    {"TO", 1},
    {"CC", 1},
    {"BCC", 1},
    {"X-RCPT-TO", 0},
    {"X-ENVELOPE-TO", 0},
    {"X-RECIPIENT", 0},
    {"X-TO", 0},
    {"DELIVERED-TO", 0},
    {"ENVELOPE-TO", 0},
    {"RECEIVED", 0},
    {"X-LYRIS-Message-ID", 0},
    {"X-ORIGINAL-TO", 0},
    {"X-RECEIVED", 0},
};

constexpr const char* kReceiverHeader = "X-RECEIVER";

bool SameName(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

bool IsDestinationHeaderName(const std::string& name) {
    // The administration program's list of built-in names: the defaults and X-RECEIVER, but not X-RECEIVED.
    if (SameName(name, kReceiverHeader))
        return true;
    for (const DefaultRule& rule : kDefaultRules)
        if (SameName(name, rule.name) && !SameName(name, "X-RECEIVED"))
            return true;
    return false;
}

void CServerConfig::InitDefaultDestinationHeaders() {
    for (const DefaultRule& rule : kDefaultRules)
        AddDestinationHeader(CustomPreparsed{rule.active, rule.name, 1});
}

bool CServerConfig::AddDestinationHeader(CustomPreparsed rule) {
    for (const CustomPreparsed& known : m_DestinationHeaders)
        if (SameName(known.Name, rule.Name))
            return false;
    m_DestinationHeaders.push_back(std::move(rule));
    return true;
}

void CServerConfig::AddReceiverDestinationHeader() {
    m_DestinationHeaders.push_back(CustomPreparsed{1, kReceiverHeader, 1});
}

int CServerConfig::IsDestinationHeader(const std::string& name) const {
    for (const CustomPreparsed& rule : m_DestinationHeaders)
        if (rule.Active && SameName(rule.Name, name))
            return 1;
    return 0;
}
