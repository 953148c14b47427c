#pragma once
// The e-mail client's two errors. CWSocketException carries the Winsock-style number of a failed socket call;
// the SMTP session catches it. CSMTPException carries a code with a facility in bits 16 and up and a detail text:
// facility 4 names a text of the framework's own table (filled with the detail), facility 7 a system error. It
// leaves the framework for the caller. Each is raised through one function that first writes one warning line
// to the log. Both may be thrown and caught on any thread.
#include <cstdint>
#include <exception>
#include <string>

namespace qvEmailFramework {

// Facilities of CSMTPException codes.
constexpr int kFacilityResource = 4;
constexpr int kFacilityWin32 = 7;

// Numbers of the framework's texts (facility 4).
constexpr int kTextNtlmUnexpectedResponse = 62;
constexpr int kTextBodyPartFooter = 68;
constexpr int kTextNoAuthMethod = 547;

// E_OUTOFMEMORY, as the framework raises it for exhausted memory.
constexpr uint32_t kEOutOfMemory = 0x8007000E;

class CWSocketException : public std::exception {
  public:
    CWSocketException(int error, std::string socketName);
    const char* what() const noexcept override { return m_Text.c_str(); }
    static const char* GetRuntimeClassName() { return "CWSocketException"; }

    int m_nError;
    // The name of the socket that raised it; shown nowhere.
    std::string m_sSocketName;

  private:
    std::string m_Text;
};

class CSMTPException : public std::exception {
  public:
    CSMTPException(uint32_t code, std::string detail);
    // The message (as GetErrorText).
    const char* what() const noexcept override { return m_Text.c_str(); }
    static const char* GetRuntimeClassName() { return "CSMTPException"; }

    // The message, cut to the buffer (always terminated). False, with an empty buffer, when there is no text for
    // the code. `helpContext` (may be null) is set to 0.
    bool GetErrorMessage(char* buffer, unsigned size, unsigned* helpContext = nullptr) const;
    std::string GetErrorText() const;

    uint32_t m_hr;
    std::string m_sLastResponse;  // the detail

  private:
    std::string m_Text;
};

// The text of a framework message number (facility 4), "%1" not yet filled; empty for an unknown number.
std::string FrameworkText(int number);

// Raise with the code made of `code`, `facility` (bits 16 and up) and bit 31; a code of 0 takes the thread's last
// error.
[[noreturn]] void ThrowSMTPException(int code, int facility, const std::string& detail = std::string());
// Raise with the code stored as given.
[[noreturn]] void ThrowSMTPError(uint32_t code, const std::string& detail = std::string());
// Raise a socket error; a code of 0 takes the thread's last error. `logToSend` is the administration program's
// socket log flag: its warning then goes to the send log.
[[noreturn]] void ThrowWSocketException(int code, const std::string& socketName, bool logToSend = false);

}  // namespace qvEmailFramework
