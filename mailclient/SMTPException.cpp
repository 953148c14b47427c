/*
 * Builds the texts of the e-mail client's two exceptions and raises them. A CSMTPException stores
 * its code and detail, then works out its message once at construction through GetErrorMessage,
 * which reads the facility from the code. Facility 4 selects a framework text whose first "%1"
 * takes the detail. Any other facility selects the system text of the low 16 bits. Each raising
 * function writes one warning to the log before it throws.
 */
#include "mailclient/SMTPException.h"

#include <unistd.h>

#include <cstring>

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "mailclient/EmailFramework.h"
#include "platform/ErrorText.h"

namespace qvEmailFramework {

namespace {

std::string FillDetail(std::string text, const std::string& detail) {
    // Only the first "%1" is replaced; a text without one is returned unchanged.
    size_t at = text.find("%1");
    if (at != std::string::npos)
        text.replace(at, 2, detail);
    return text;
}

}  // namespace

std::string FrameworkText(int number) {
    switch (number) {
        case kTextNtlmUnexpectedResponse:
            return "Unexpected AUTH NTLM response, Last Response: %1";
        case kTextBodyPartFooter:
            return "Failed to ger footer of body part";
        case kTextNoAuthMethod:
            return "The SMTP server offers no authentication method that this client supports.%1";
        default:
            return std::string();
    }
}

CWSocketException::CWSocketException(int error, std::string socketName)
    : m_nError(error), m_sSocketName(std::move(socketName)) {
    // An error number with no system text falls back to "Socket error <n>".
    m_Text = platform::ErrorText(static_cast<uint32_t>(error));
    if (m_Text.empty())
        m_Text = Format("Socket error %d", error);
}

CSMTPException::CSMTPException(uint32_t code, std::string detail) : m_hr(code), m_sLastResponse(std::move(detail)) {
    m_Text = GetErrorText();
}

bool CSMTPException::GetErrorMessage(char* buffer, unsigned size, unsigned* helpContext) const {
    if (helpContext)
        *helpContext = 0;
    std::string text;
    // Example: ThrowSMTPException(547, 4) stores 0x80040223, so the facility is 4 and the text
    // number is 0x223 = 547. kEOutOfMemory has facility 7 and gives the system text of 0x000E.
    if (((m_hr >> 16) & 0x1FFF) == kFacilityResource)
        text = FillDetail(FrameworkText(static_cast<int>(m_hr & 0xFFFF)), m_sLastResponse);
    else
        text = platform::ErrorText(m_hr & 0xFFFF);
    if (buffer && size > 0) {
        // Copying at most size - 1 bytes leaves room for the terminator.
        size_t length = std::min<size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
    }
    return !text.empty();
}

std::string CSMTPException::GetErrorText() const {
    char buffer[4096];
    // Texts longer than 4095 characters are cut here.
    GetErrorMessage(buffer, sizeof(buffer));
    return buffer;
}

namespace {

[[noreturn]] void RaiseSMTP(uint32_t code, const std::string& detail, const char* warning) {
    CSMTPException error(code, detail);
    FrameworkLog(LOG_RECEIVE, Format(warning, code, error.GetErrorText().c_str()), LogLevel::Basic);
    throw error;
}

}  // namespace

void ThrowSMTPException(int code, int facility, const std::string& detail) {
    if (code == 0)
        code = static_cast<int>(platform::GetLastError());
    // Bit 31 is set whatever the facility.
    uint32_t stored = static_cast<uint32_t>(code) | (static_cast<uint32_t>(facility) << 16) | 0x80000000u;
    RaiseSMTP(stored, detail, "Warning: throwing SMTPException for error, Error:%x Description:%s");
}

void ThrowSMTPError(uint32_t code, const std::string& detail) {
    RaiseSMTP(code, detail, "Warning: SMTPException for error, Error:%x Description:%s");
}

void ThrowWSocketException(int code, const std::string& socketName, bool logToSend) {
    if (code == 0)
        code = static_cast<int>(platform::GetLastError());
    std::string text = platform::ErrorText(static_cast<uint32_t>(code));
    // The administration build logs at Detail level, to the send log if asked; any other build
    // logs the thread id to the receive log at Basic level.
    if (GetFrameworkSettings().build == FrameworkBuild::Admin)
        FrameworkLog(logToSend ? LOG_SEND : LOG_RECEIVE,
                     Format("Warning: throwing CSocketException for error %s\n", text.c_str()), LogLevel::Detail);
    else
        FrameworkLog(
            LOG_RECEIVE,
            Format("Warning: [%d] throwing SocketException for error %s\n", static_cast<int>(::gettid()), text.c_str()),
            LogLevel::Basic);
    throw CWSocketException(code, socketName);
}

}  // namespace qvEmailFramework
