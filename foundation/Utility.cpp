#include "foundation/Utility.h"

#include <glob.h>
#include <malloc.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <random>

#include "foundation/Format.h"
#include "foundation/LogField.h"
#include "foundation/Logging.h"
#include "foundation/StringSearch.h"
#include "osservices/Metabase.h"
#include "platform/DebugOutput.h"
#include "platform/Dns.h"
#include "platform/ErrorText.h"
#include "platform/HostInfo.h"
#include "platform/LinkOpener.h"
#include "platform/VersionMarker.h"

namespace {

std::string Trim(std::string_view text) {
    return std::string(TrimWhiteView(text));
}

std::string RemoveChars(std::string text, const char* chars) {
    text.erase(std::remove_if(text.begin(), text.end(), [chars](char c) { return std::strchr(chars, c) != nullptr; }),
               text.end());
    return text;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Apostrophes are part of many real addresses (o'brien@example.com); only a pair that encloses the whole address
// is quoting and goes.
std::string StripEnclosingApostrophes(std::string address) {
    while (address.size() >= 2 && address.front() == '\'' && address.back() == '\'')
        address = Trim(address.substr(1, address.size() - 2));
    return address;
}

// The address part of a recipient text (the first steps both extractors share): between '<' and '>' when the
// text has '<' (empty when no '>' follows), else up to the first blank; cut at a ',' as the whole text is.
std::string AddressPart(const std::string& text, std::string& name) {
    std::string address;
    size_t lt = text.find('<');
    if (lt != std::string::npos) {
        size_t gt = text.find('>');
        if (gt != std::string::npos && gt > lt)
            address = text.substr(lt + 1, gt - lt - 1);
        name = text.substr(0, lt);
    } else {
        address = text.substr(0, text.find_first_of(" \t"));
    }
    if (address.find(',') != std::string::npos)
        address = text.substr(0, text.find(','));
    return address;
}

// Finds what FindFirstFile would: the path itself, or with '*' and '?' the first match. '[' is no wildcard on
// the system's paths, so it is matched literally.
bool FindFirst(const std::string& path, struct stat& info) {
    if (path.empty())
        return false;
    if (::stat(path.c_str(), &info) == 0)
        return true;
    if (path.find_first_of("*?") == std::string::npos)
        return false;
    std::string pattern;
    for (char c : path) {
        if (c == '[' || c == ']' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    glob_t found{};
    bool any = false;
    if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc && !any; ++i)
            any = ::stat(found.gl_pathv[i], &info) == 0;
    }
    ::globfree(&found);
    return any;
}

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The byte length of the UTF-8 character that starts at `p` (1 for a stray byte), never past `end`.
size_t CharLength(const unsigned char* p, const unsigned char* end) {
    size_t length = 1;
    if (*p >= 0xF0 && *p < 0xF8)
        length = 4;
    else if (*p >= 0xE0)
        length = *p < 0xF0 ? 3 : 1;
    else if (*p >= 0xC0)
        length = 2;
    length = std::min<size_t>(length, static_cast<size_t>(end - p));
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 1;
    }
    return length;
}

std::mt19937_64& ThreadRandom() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

// Texts of the WinINet numbers the download client reports; others fall back to the system texts.
const char* InternetErrorText(uint32_t code) {
    switch (code) {
        case 12001:
            return "No more handles could be generated at this time.";
        case 12002:
            return "The request has timed out.";
        case 12003:
            return "An extended error was returned from the server.";
        case 12004:
            return "An internal error has occurred.";
        case 12005:
            return "The URL is invalid.";
        case 12006:
            return "The URL scheme could not be recognized, or is not supported.";
        case 12007:
            return "The server name could not be resolved.";
        case 12015:
            return "The login attempt failed.";
        case 12017:
            return "The operation was canceled.";
        case 12029:
            return "A connection with the server could not be established.";
        case 12030:
            return "The connection with the server was terminated abnormally.";
        case 12031:
            return "The connection with the server was reset.";
        case 12152:
            return "The server returned an invalid or unrecognized response.";
        case 12157:
            return "An error occurred in the secure channel support.";
        default:
            return nullptr;
    }
}

}  // namespace

CUtility::CUtility(CLogging* log) : m_pLogging(log) {}

CUtility::~CUtility() = default;

// --- operating system, files, identity ---

std::string CUtility::GetSystemErrorText(uint32_t code) {
    return platform::ErrorText(code);
}

// Only asks the file system: changing into the folder would move the working directory of every thread.
bool CUtility::DirectoryExists(const std::string& path, const std::string&) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CUtility::FileExists(const std::string& path) {
    struct stat info;
    return FindFirst(path, info);
}

bool CUtility::FileExistsWithSize(const std::string& path, uint32_t size, bool checkSize) {
    struct stat info;
    if (!FindFirst(path, info))
        return false;
    return !checkSize || (static_cast<uint64_t>(info.st_size) & 0xFFFFFFFFu) == size;
}

std::string CUtility::GetFileVersionText(const std::string& path) {
    auto version = platform::ReadFileVersionMarker(path);
    if (!version)
        return std::string();
    std::string text = Format("%u,%u,%u,%u", (*version)[0], (*version)[1], (*version)[2], (*version)[3]);
    std::replace(text.begin(), text.end(), ',', '.');
    return RemoveChars(text, " ");
}

std::string CUtility::GetIISDropDirectory() {
    return platform::Metabase::DropDirectory();
}

std::string CUtility::GetUniqueIdText() {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    uint32_t year = static_cast<uint32_t>(local.tm_year + 1900);
    uint32_t month = static_cast<uint32_t>(local.tm_mon + 1);
    uint32_t day = static_cast<uint32_t>(local.tm_mday);
    uint32_t clock = (day + year * 400u + month * 31u) * 86400u +
                     (static_cast<uint32_t>(local.tm_min) + static_cast<uint32_t>(local.tm_hour) * 60u) * 60u +
                     static_cast<uint32_t>(local.tm_sec);
    // Three full 32-bit random groups, from the kernel in one call: seeding a generator for each new thread (a POP3
    // session has its own) cost more than the rest of a login. The thread's own generator serves where the kernel
    // cannot (no entropy yet).
    uint32_t random[3];
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        const uint64_t first = ThreadRandom()();
        random[0] = static_cast<uint32_t>(first >> 32);
        random[1] = static_cast<uint32_t>(first);
        random[2] = static_cast<uint32_t>(ThreadRandom()());
    }
    return Format("%08X%08X%08X%08X", clock, random[0], random[1], random[2]);
}

std::string CUtility::GetUuidText() {
    uuid_t id;
    ::uuid_generate(id);
    char text[37] = {};
    ::uuid_unparse_lower(id, text);
    return text;
}

std::string CUtility::GetComputerNameText() {
    return platform::ComputerName();
}

std::string CUtility::GetCurrentDateText() {
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char text[64] = {};
    ::strftime(text, sizeof(text), "%d/%m/%Y %H:%M:%S", &local);
    return text;
}

std::string CUtility::GetDNSDomain(std::string* networkDomain) {
    std::string domain = platform::DnsDomain();
    if (networkDomain && !domain.empty())
        *networkDomain = domain;
    return domain;
}

int CUtility::GetOSVersionName(std::string& versionText) {
    versionText += platform::OsVersionText();
    return platform::OsVersionCode(nullptr, nullptr, nullptr);
}

// The service has nobody to show an error to, and the download client keeps no server response text to add:
// the composed text goes to the debugger output and the callers log their own failure lines.
bool CUtility::ReportInternetError(uint32_t code, const std::string& text) {
    const char* message = InternetErrorText(code);
    std::string reason = message ? std::string(message) : platform::ErrorText(code);
    platform::DebugOutput(
        Format("%s error code: %d\nMessage: %s\n", text.c_str(), static_cast<int>(code), reason.c_str()));
    return true;
}

bool CUtility::ReportRssInternetError(uint32_t code, const std::string& text) {
    return ReportInternetError(code, text);
}

std::string CUtility::GetMXHostForAddress(const std::string& address, const platform::DnsServer* server,
                                          const platform::WorkerSignal* stop) {
    size_t at = address.find('@');
    if (at == std::string::npos) {
        if (m_pLogging)
            m_pLogging->WriteOldLogEntry(
                LOG_SEND, Format("Unable to determine the domain for the email address \"%s\"", address.c_str()),
                LogLevel::Basic);
        return std::string();
    }
    std::string domain = address.substr(at + 1);
    std::vector<platform::MxRecord> exchangers;
    if (!platform::MxLookup(domain, 60000, exchangers, server, stop)) {
        const uint32_t error = platform::GetLastError();
        if (m_pLogging) {
            m_pLogging->WriteOldLogEntry(
                LOG_SEND,
                Format("Unable to perform a DNS MX lookup for the domain \"%s\"), Error Code:%d", domain.c_str(),
                       static_cast<int>(error)),
                LogLevel::Basic);
        }
        return std::string();
    }
    return exchangers.empty() ? std::string() : exchangers.front().host;
}

// The allocator hands freed memory back to the system; the working set follows on its own.
int CUtility::TrimWorkingSet() {
    ::malloc_trim(0);
    return 1;
}

// --- addresses and texts ---

std::string CUtility::ExtractEmailAddress(const std::string& text) {
    std::string name;
    std::string address = AddressPart(text, name);
    if (address.empty())
        address = text;
    address = Trim(RemoveChars(Trim(address), ";\""));
    return StripEnclosingApostrophes(address);
}

std::string CUtility::ExtractEmailAddressAndName(const std::string& text, std::string& name) {
    std::string given = Trim(text);
    name.clear();
    std::string address = AddressPart(given, name);
    name = Trim(RemoveChars(Trim(name), "\""));
    address = Trim(RemoveChars(Trim(address), "\""));
    return StripEnclosingApostrophes(address);
}

bool CUtility::StringArrayContainsNoCase(const std::string& text, const std::vector<std::string>& array) {
    return std::any_of(array.begin(), array.end(),
                       [&text](const std::string& item) { return ::strcasecmp(item.c_str(), text.c_str()) == 0; });
}

bool CUtility::ContainsNoCase(const std::string& text, const std::string& part) {
    return Upper(text).find(Upper(part)) != std::string::npos;
}

std::string CUtility::SocketAddressToText(const sockaddr* address, socklen_t length) {
    if (!address || length == 0)
        return std::string();
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
        return std::string();
    return host;
}

std::string CUtility::SanitizeName(const std::string& text) {
    static const char kAllowed[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    std::string result;
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    auto end = p + text.size();
    while (p < end) {
        size_t length = CharLength(p, end);
        // One '_' for each character, however many bytes it takes.
        result += (length == 1 && *p != '\0' && std::strchr(kAllowed, *p)) ? static_cast<char>(*p) : '_';
        p += length;
    }
    return result;
}

const char* CUtility::FindFirstOf(const char* text, const char* set) {
    if (!text || !set)
        return nullptr;
    auto t = reinterpret_cast<const unsigned char*>(text);
    auto tEnd = t + std::strlen(text);
    auto sEnd = reinterpret_cast<const unsigned char*>(set) + std::strlen(set);
    while (t < tEnd) {
        size_t length = CharLength(t, tEnd);
        for (auto s = reinterpret_cast<const unsigned char*>(set); s < sEnd;) {
            size_t setLength = CharLength(s, sEnd);
            if (setLength == length && std::memcmp(s, t, length) == 0)
                return reinterpret_cast<const char*>(t + length);
            s += setLength;
        }
        t += length;
    }
    return nullptr;
}

uint32_t CUtility::Crc32(const void* bytes, size_t length) {
    auto p = static_cast<const unsigned char*>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// --- link openers ---

namespace {

bool BeginsNoCase(const std::string& text, const char* prefix) {
    return ::strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool IsWebLink(const std::string& text) {
    return BeginsNoCase(text, "http://") || BeginsNoCase(text, "https://") || BeginsNoCase(text, "file://") ||
           BeginsNoCase(text, "www.") || BeginsNoCase(text, "web.");
}

// A host name without a scheme is a web address, as a browser reads it.
std::string WithScheme(const std::string& text) {
    if (BeginsNoCase(text, "www.") || BeginsNoCase(text, "web."))
        return "http://" + text;
    return text;
}

// The desktop opener knows no edit or print action; opening for those would do something else than asked.
bool OpenerServes(int verb) {
    return verb == CUtility::VerbOpen || verb == CUtility::VerbEdit;
}

}  // namespace

bool CUtility::DoOpenURL(const std::string& text, int verb, bool showErrors) {
    bool opened = false;
    if (IsWebLink(text)) {
        opened = OpenWithHtmlCommand(text, verb, showErrors) || OpenWithURLObject(text, verb, showErrors) ||
                 OpenWithShellExecute(text, verb, showErrors);
    } else {
        opened = OpenWithURLObject(text, verb, false) || OpenWithShellExecute(text, verb, false) ||
                 OpenWithHtmlCommand(text, verb, false);
    }
    if (opened)
        m_Flags |= 1;
    return opened;
}

// The link object guesses the protocol of a bare host name.
bool CUtility::DoOpenWithURLObject(const std::string& text, int verb, bool) {
    return OpenerServes(verb) && platform::OpenWithDesktop(WithScheme(text));
}

bool CUtility::DoOpenWithShellExecute(const std::string& text, int verb, bool) {
    return OpenerServes(verb) && platform::OpenWithDesktop(text);
}

// The web page handler: the desktop's opener for web links; anything else is not a page and fails.
bool CUtility::DoOpenWithHtmlCommand(const std::string& text, int verb, bool) {
    return OpenerServes(verb) && IsWebLink(text) && platform::OpenWithDesktop(WithScheme(text));
}

// --- free helpers ---

std::string FormatLogField(const std::string& text) {
    return FormatLogFieldText(text);
}

void WipeString(std::string& text) {
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

void WipeBuffer(char* text) {
    if (text)
        ::explicit_bzero(text, std::strlen(text));
}
