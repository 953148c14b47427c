/*
 * Reads what the machine reports about itself from system calls, the resolver state and an
 * os-release file, and shapes it into the texts callers show. HostName feeds ComputerName and
 * IsThisMachineName, ReadResolverDomains feeds DnsDomainFrom through DnsDomain, and
 * OsReleasePrettyName feeds OsVersionText, which appends uname's fields. No function keeps state
 * between calls, and most failures end in an empty result.
 */
#include "platform/HostInfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/RegularFile.h"
#include "platform/ResolverState.h"

namespace platform {

namespace {

// An os-release file is a few hundred bytes.
constexpr size_t kMaxOsReleaseSize = 65536;

// Each char passes through unsigned char first, since tolower on a negative char value is
// undefined; "Corp.Example" becomes "corp.example".
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A resolver domain may be written fully qualified; the machine's domain is shown without the root dot.
std::string WithoutRootDot(std::string name) {
    // Every trailing dot goes, so "example.org.." gives "example.org", and a name of dots alone
    // gives empty.
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

// The value of an os-release assignment: quoted with " or ' (backslash escapes inside double quotes), or bare.
std::string OsReleaseValue(const std::string& raw) {
    if (raw.empty())
        return raw;
    char quote = raw.front();
    if (quote != '"' && quote != '\'')
        return raw;
    std::string value;
    for (size_t i = 1; i < raw.size(); ++i) {
        char c = raw[i];
        // The first unescaped matching quote ends the value and anything after it is dropped; with
        // no closing quote the value runs to the line's end.
        if (c == quote)
            break;
        // Only inside double quotes does a backslash take the next character literally: "a\"b"
        // gives a"b, while a backslash that is the last character is kept.
        if (quote == '"' && c == '\\' && i + 1 < raw.size())
            c = raw[++i];
        value += c;
    }
    return value;
}

}  // namespace

std::string HostName() {
    // Room for the longest name and its terminator: a shorter buffer fails for a name of HOST_NAME_MAX.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name)) != 0)
        return std::string();
    return name;
}

std::string ComputerName() {
    std::string text = HostName();
    size_t dot = text.find('.');
    if (dot != std::string::npos)
        text.erase(dot);
    return text;
}

bool IsThisMachineName(const std::string& name, const std::string& hostName) {
    // Every leading backslash goes, so \\HOST compares as HOST; a name of backslashes alone
    // becomes empty and counts as this machine.
    size_t start = name.find_first_not_of('\\');
    std::string server = start == std::string::npos ? std::string() : name.substr(start);
    if (server.empty() || server == "." || ::strcasecmp(server.c_str(), "localhost") == 0)
        return true;
    if (hostName.empty())
        return false;
    // With no dot in the host name, find gives npos and substr keeps the whole name, so both
    // comparisons test the same text.
    std::string shortName = hostName.substr(0, hostName.find('.'));
    return ::strcasecmp(server.c_str(), hostName.c_str()) == 0 || ::strcasecmp(server.c_str(), shortName.c_str()) == 0;
}

bool IsThisMachineName(const std::string& name) {
    return IsThisMachineName(name, HostName());
}

std::vector<uint32_t> ActiveIPv4Addresses() {
    std::vector<uint32_t> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Entries with no address or of another family are skipped; an interface with several IPv4
        // addresses yields each of them.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    }
    ::freeifaddrs(list);
    return addresses;
}

std::vector<std::string> ActiveIPv4AddressTexts() {
    std::vector<std::string> texts;
    for (uint32_t address : ActiveIPv4Addresses()) {
        in_addr value{};
        value.s_addr = address;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &value, text, sizeof text))
            texts.push_back(text);
    }
    return texts;
}

bool IsLoopbackIPv4(uint32_t networkOrder) {
    return (ntohl(networkOrder) >> 24) == 127;
}

std::string DnsDomainFrom(const std::string& defaultDomain, const std::vector<std::string>& searchList) {
    std::string domain = WithoutRootDot(defaultDomain);
    if (domain.empty()) {
        // The search list is read from its end, stopping at the first entry still non-empty once
        // its dots are stripped: {"a.example", "b.example."} gives "b.example".
        for (auto it = searchList.rbegin(); it != searchList.rend() && domain.empty(); ++it)
            domain = WithoutRootDot(*it);
    }
    return Lower(domain);
}

bool ReadResolverDomains(std::string& defaultDomain, std::vector<std::string>& searchList, int& error) {
    defaultDomain.clear();
    searchList.clear();
    error = 0;
    Resolver resolver;
    if (!resolver.Ready()) {
        error = resolver.Error();
        return false;
    }
    const struct __res_state* state = resolver.Get();
    // dnsrch ends at its first null entry or after MAXDNSRCH entries, whichever comes first.
    for (int i = 0; i < MAXDNSRCH && state->dnsrch[i] != nullptr; ++i)
        searchList.emplace_back(state->dnsrch[i]);
    defaultDomain = state->defdname;
    return true;
}

std::string DnsDomain() {
    std::string defaultDomain;
    std::vector<std::string> search;
    int error = 0;
    if (!ReadResolverDomains(defaultDomain, search, error))
        return std::string();
    return DnsDomainFrom(defaultDomain, search);
}

std::string OsReleasePrettyName(const std::string& path) {
    std::string text;
    FileDescriptor fd(OpenRegularFile(path, O_RDONLY));
    if (fd.Get() < 0 || !ReadWholeFile(fd.Get(), text, kMaxOsReleaseSize))
        return std::string();
    const std::string key = "PRETTY_NAME=";
    // The first line that begins exactly with the key wins; a key after leading spaces is not
    // found and a later duplicate is ignored.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, key.size(), key) == 0)
            return OsReleaseValue(text.substr(start + key.size(), end - start - key.size()));
        start = end + 1;
    }
    return std::string();
}

std::string OsVersionText(const std::vector<std::string>& osReleasePaths) {
    std::string text;
    for (const auto& path : osReleasePaths) {
        // The first readable path is used even when it holds no PRETTY_NAME; later paths are then
        // not tried.
        if (::access(path.c_str(), R_OK) == 0) {
            text = OsReleasePrettyName(path);
            break;
        }
    }
    struct utsname names;
    if (::uname(&names) == 0) {
        // Empty fields are skipped and a space is added only after non-empty text, so a missing
        // pretty name leaves no leading space.
        for (const char* part : {names.sysname, names.release, names.machine}) {
            if (*part == '\0')
                continue;
            if (!text.empty())
                text += ' ';
            text += part;
        }
    }
    return text;
}

std::string OsVersionText() {
    return OsVersionText({"/etc/os-release", "/usr/lib/os-release"});
}

int OsVersionCode(int* platformClass, int* familyCode, unsigned* versionCode) {
    if (platformClass)
        *platformClass = kPlatformClassNt;
    if (familyCode)
        *familyCode = kFamilyModern;
    if (versionCode)
        *versionCode = kVersionModern;
    return static_cast<int>(kVersionModern);
}

}  // namespace platform
