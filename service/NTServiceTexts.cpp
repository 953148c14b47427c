// The framework's texts and the error messages built from them.
#include "foundation/Format.h"
#include "platform/ErrorText.h"
#include "service/NTService.h"

namespace {

// Indexed by text id. Entry 0 is null so that id 0 names no text. Id 15 is the "code, system text"
// pattern that FormatErrorMessage uses.
const char* const kTexts[] = {
    nullptr,
    "CNTService::Install, Failed call to open SCM, Error:%1",
    "CNTService::Install, Failed call to lock SCM, Error:%1",
    "CNTService::Install, Failed call to CreateService, Error:%1",
    "CNTService::Install, Failed call to install service as an event log source, Error:%1",
    "CNTService::Uninstall, Failed call to open SCM, Error:%1",
    "CNTService::Uninstall, Failed call to OpenService, Error:%1",
    "CNTService::Uninstall, Failed call to WaitForStop, Error:%1",
    "CNTService::Uninstall, Failed call to DeleteService, Error:%1",
    "CNTService::Uninstall, Failed call to remove service as an event log source, Error:%1",
    "Failed to start the service, Error:%1",
    "Failed to stop the service, Error:%1",
    "Failed to continue the service, Error:%1",
    "Failed to pause the service, Error:%1",
    "Failed to start the service, Error:%1",
    "%1, %2",
    "CNTService::Uninstall, Failed to stop service, Error:%1",
    "CNTService::SetServiceToStatus, Failed call to open SCM, Error:%1",
    "CNTService::SetServiceToStatus, Failed call to OpenService, Error:%1",
    "CNTService::SetServiceToStatus, Failed to start the service, Error:%1",
    "CNTService::SetServiceToStatus, Failed to continue the service, Error:%1",
    "CNTService::SetServiceToStatus, Failed to pause the service, Error:%1",
    "CNTService::SetServiceToStatus, Failed to stop the service, Error:%1",
    "CNTService::SetServiceToStatus, Failed to wait for the service to change state, Error:%1",
    "CNTService::SetServiceToStatus, Failed to check the service status, Error:%1",
};

// Fills %1 and %2 of a text; the inserted texts are taken as they are.
std::string Fill(const std::string& text, const std::string& first, const std::string& second = {}) {
    // Replaces %1 with first and %2 with second and keeps every other character. The inserted
    // texts are not scanned again, so a % inside them stays as it is. For example, "Error:%1" with
    // "5" gives "Error:5".
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone % at the end, or a % followed by anything other than 1 or 2, is copied unchanged.
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
            out += text[i + 1] == '1' ? first : second;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string CNTService::LoadStringText(uint32_t id) {
    // Id 0 and ids past the table give an empty text, and Fill of an empty text stays empty.
    if (id == 0 || id >= sizeof kTexts / sizeof kTexts[0])
        return {};
    return kTexts[id];
}

std::string CNTService::FormatErrorMessage(uint32_t stringId, uint32_t error, bool alternate) {
    // Printed through an int cast, so codes above INT_MAX appear negative.
    const std::string code = Format("%d", static_cast<int>(error));
    const std::string system = platform::ErrorText(error);
    const std::string codeAndText = Fill(LoadStringText(15), code, system);
    int mode = alternate ? m_nAlternateMessageMode : m_nMessageMode;
    // An alternate mode above 2 falls back to mode 1, so the alternate message never uses a text
    // from the table.
    if (alternate && mode > 2)
        mode = 1;
    // Mode 0 gives the code, 1 gives "code, system text", and 2 gives the system text. Mode 3
    // fills the id's text with the code, 5 with the system text, and 4 or any other value with
    // "code, system text". For example, error 5 in mode 1 gives "5, " followed by the system's
    // text.
    switch (mode) {
        case 0:
            return code;
        case 1:
            return codeAndText;
        case 2:
            return system;
        case 3:
            return Fill(LoadStringText(stringId), code);
        case 5:
            return Fill(LoadStringText(stringId), system);
        default:
            return Fill(LoadStringText(stringId), codeAndText);
    }
}
