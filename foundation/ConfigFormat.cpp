/*
 * Implements the value forms of the configuration file: integers, booleans and versions as read
 * and written, the password version of AdminVersion, the Base64 test for passwords, the
 * destination check and the split of a port from the gateway address. TextToInt is the shared
 * parser, so PasswordVersion and TakePortFromAddress inherit its clamping. Every function is
 * stateless.
 */
#include "foundation/ConfigFormat.h"

#include <climits>

#include "foundation/Format.h"
#include "foundation/RecipientAddress.h"
#include "foundation/Utility.h"

namespace configformat {

int TextToInt(std::string_view text) {
    size_t i = 0;
    // The white space of isspace() in the C locale, as atoi skips it.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Accumulate towards the negative side, which holds INT_MIN.
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 - (text[i] - '0');
        // Once past INT_MIN no later digit can bring the value back, so returning here also keeps
        // a long digit string from overflowing the long long.
        if (value < INT_MIN)
            return negative ? INT_MIN : INT_MAX;
    }
    if (negative)
        return static_cast<int>(value);
    // "2147483648" accumulates to -2147483648, below -INT_MAX, so it gives INT_MAX; "-2147483648"
    // left at the line above as INT_MIN.
    return value < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-value);
}

std::string IntToText(int value) {
    return Format("%d", value);
}

bool TextToBool(std::string_view text) {
    return CUtility::TextToBool(std::string(text));
}

const char* BoolToText(bool value) {
    return value ? "true" : "false";
}

int PasswordVersion(std::string_view adminVersion) {
    const size_t dot = adminVersion.rfind('.');
    return TextToInt(dot == std::string_view::npos ? adminVersion : adminVersion.substr(dot + 1));
}

bool IsBase64Text(std::string_view text) {
    // The empty text passes this test and the loop, so it counts as Base64.
    if (text.size() % 4 != 0)
        return false;
    size_t padding = 0;
    // At most two '=' are padding: "QQ==" checks only "QQ", while "Q===" leaves one '=' to fail
    // the alphabet test.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (size_t i = 0; i + padding < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet)
            return false;
    }
    return true;
}

std::string VersionText(unsigned major, unsigned minor, unsigned build, unsigned revision) {
    return Format("%u.%u.%u.%u", major, minor, build, revision);
}

std::string ConfigFilePath(const std::string& settingsFolder) {
    return Format(kFileNameFormat, settingsFolder.c_str());
}

DestinationProblem CheckDestination(const std::string& address) {
    // The address names the fallback folder below the drop folder, so it must be one harmless path component.
    if (address.empty() || address == "." || address == "..")
        return DestinationProblem::CannotNameFolder;
    // Bytes of 0x80 and above pass, so non-ASCII addresses are not refused here.
    for (unsigned char c : address)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return DestinationProblem::CannotNameFolder;
    if (!recipient::FilingCanMatch(address))
        return DestinationProblem::NotEmailAddress;
    return DestinationProblem::None;
}

std::optional<std::string> TakePortFromAddress(std::string& serverIP, int64_t& serverPort) {
    // A port already in range leaves the address untouched, colon included.
    if (serverPort >= 0 && serverPort <= kMaxServerPort)
        return std::nullopt;
    const size_t colon = serverIP.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string text = serverIP.substr(colon + 1);
    // "mail:995" with port -1 gives port 995, address "mail" and the text "995"; a non-numeric
    // text gives port 0.
    serverPort = TextToInt(text);
    serverIP.erase(colon);
    return text;
}

}  // namespace configformat
