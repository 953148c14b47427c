#pragma once
// CUtility: the small operating-system and text functions that every component calls through the application
// object's one instance. The file, version, identity and address functions live in Utility.cpp; the text
// conversions and validators in UtilityText.cpp; the coders themselves in Codecs.h.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CLogging;
namespace platform {
class WorkerSignal;
struct DnsServer;
}  // namespace platform

class CUtility {
  public:
    // The verbs of the link openers.
    enum Verb { VerbOpen = 0, VerbEdit = 1, VerbPrint = 2 };

    // `log` receives the entries the functions make (may be null: they are then dropped).
    explicit CUtility(CLogging* log = nullptr);
    ~CUtility();
    CUtility(const CUtility&) = delete;
    CUtility& operator=(const CUtility&) = delete;

    void SetLogging(CLogging* log) { m_pLogging = log; }

    // Link openers (virtual, so a program may replace how a link is opened).
    virtual bool OpenURL(const std::string& text, int verb, bool showErrors) {
        return DoOpenURL(text, verb, showErrors);
    }
    virtual bool OpenWithURLObject(const std::string& text, int verb, bool showErrors) {
        return DoOpenWithURLObject(text, verb, showErrors);
    }
    virtual bool OpenWithShellExecute(const std::string& text, int verb, bool showErrors) {
        return DoOpenWithShellExecute(text, verb, showErrors);
    }
    virtual bool OpenWithHtmlCommand(const std::string& text, int verb, bool showErrors) {
        return DoOpenWithHtmlCommand(text, verb, showErrors);
    }

    // --- operating system, files, identity ---
    static std::string GetSystemErrorText(uint32_t code);
    static bool DirectoryExists(const std::string& path, const std::string& ignored = std::string());
    static bool FileExists(const std::string& path);
    static bool FileExistsWithSize(const std::string& path, uint32_t size, bool checkSize);
    static std::string GetFileVersionText(const std::string& path);
    static std::string GetIISDropDirectory();
    static std::string GetUniqueIdText();
    static std::string GetUuidText();
    static std::string GetComputerNameText();
    static std::string GetCurrentDateText();
    // The DNS domain of the machine; `networkDomain` receives the domain the network configuration names
    // (the application object's DNS domain text), when it names one.
    std::string GetDNSDomain(std::string* networkDomain = nullptr);
    // The older naming of the operating system version: appends its text to `versionText`.
    int GetOSVersionName(std::string& versionText);
    bool ReportInternetError(uint32_t code, const std::string& text);
    bool ReportRssInternetError(uint32_t code, const std::string& text);
    // The first mail exchanger of the address's domain; `server` names the DNS server to ask in place of the
    // system's (tests give their own). A raised `stop` ends the lookup at once. Empty when there is none (a domain
    // that takes no mail, with a null MX, names none).
    std::string GetMXHostForAddress(const std::string& address, const platform::DnsServer* server = nullptr,
                                    const platform::WorkerSignal* stop = nullptr);
    static int TrimWorkingSet();

    // --- addresses and texts ---
    static std::string ExtractEmailAddress(const std::string& text);
    static std::string ExtractEmailAddressAndName(const std::string& text, std::string& name);
    static bool StringArrayContainsNoCase(const std::string& text, const std::vector<std::string>& array);
    static bool ContainsNoCase(const std::string& text, const std::string& part);
    static std::string SocketAddressToText(const sockaddr* address, socklen_t length);
    static std::string PrepareUTF8Text(const std::string& text) { return text; }
    static std::string SanitizeName(const std::string& text);
    static const char* FindFirstOf(const char* text, const char* set);
    static uint32_t Crc32(const void* bytes, size_t length);

    // --- text conversion and validators ---
    static std::string Base64EncodeText(const std::string& text);
    static std::string Base64DecodeText(const std::string& text);
    static bool TextToBool(const std::string& text);
    static std::string BoolToText(bool value);
    bool MatchRegex(const std::string& pattern, const std::string& text);
    bool IsValidEmailList(const std::string& text);
    bool IsValidEmailListText(const std::string& text) { return IsValidEmailList(text); }
    bool IsValidFileName(const std::string& text);
    bool IsValidXmlAttributeValue(const std::string& text);
    bool IsValidDomainName(const std::string& text);

    // Bit 0 is set by OpenURL after a successful open.
    int m_Flags = 0;

  private:
    bool DoOpenURL(const std::string& text, int verb, bool showErrors);
    bool DoOpenWithURLObject(const std::string& text, int verb, bool showErrors);
    bool DoOpenWithShellExecute(const std::string& text, int verb, bool showErrors);
    bool DoOpenWithHtmlCommand(const std::string& text, int verb, bool showErrors);

    CLogging* m_pLogging;
};

// Free helpers.
std::string FormatLogField(const std::string& text);
// Overwrites the text's characters with zero bytes and leaves it empty.
void WipeString(std::string& text);
void WipeBuffer(char* text);
