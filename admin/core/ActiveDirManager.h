#pragma once
// CActiveDirManager: reads the users of the domain's directory over LDAP (OpenLDAP's libldap): lists the users
// with their e-mail addresses, taken from the attribute "mail" or from "proxyAddresses", and finds the address of
// one person. The directory is expected to speak the domain schema (object classes "user", "objectCategory",
// "proxyAddresses"), as the domain controllers do. Nothing in the running program uses it yet.
//
// Where the settings live: registry values under HKLM\SOFTWARE\QUORVEL\ZER3IREDAZI\V1 (the program's own key,
// which only the machine's administrator can write):
//   "DirectoryServer"            REG_SZ     the server as an LDAP URI: "ldap://host[:port]", "ldaps://host[:port]"
//                                           or "ldapi://..."; missing or empty: no directory
//   "DirectoryBase"              REG_SZ     the naming context searched; missing or empty: the server's root DSE
//                                           says it ("defaultNamingContext", else its first "namingContexts")
//   "DirectoryBindDN"            REG_SZ     the name to bind as; missing or empty: an anonymous bind
//   "DirectoryBindPasswordFile"  REG_SZ     a file whose first line is the bind password; it must be a regular
//                                           file owned by root or this user that no one else may read or write
//   "DirectoryCAFile"            REG_SZ     PEM certificate authorities for TLS; missing or empty: the system's
//   "DirectoryStartTLS"          REG_DWORD  1: always StartTLS on "ldap://"
// The password never crosses the network in the clear: a password bind over "ldap://" to a host other than this
// machine runs StartTLS first and is refused when that fails. Server certificates are always checked. Nothing
// here writes the password or the bind settings anywhere; the password is wiped from memory after the bind.
//
// Results: the listings answer 1 (done), 0 (no connection to the directory: the bind failed) or a negative
// failure code; GetErrorText names a code. Failure codes are those of the domain's directory interfaces where
// one fits (E_ADS_BAD_PATHNAME for a missing or unusable server setting, E_ADS_PROPERTY_NOT_FOUND when no naming
// context is known, E_ADS_INVALID_FILTER for a filter the server refuses) and otherwise an LDAP result code in the
// facility LdapFailureCode makes.
//
// Threads: the calling thread runs every operation, one at a time per object. Each operation opens its own
// connection and closes it at the end. Values that go into a search filter are escaped (RFC 4515).
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CMasterConfig;

struct DirectorySettings {
    std::string Server;
    std::string Base;
    std::string BindDN;
    std::string BindPasswordFile;
    std::string CAFile;
    bool StartTLS = false;
};

// The settings above from the registry; what is missing stays empty.
DirectorySettings ReadDirectorySettings();

// (e-mail address, user name), in the order the directory gave them.
using MailUserList = std::vector<std::pair<std::string, std::string>>;

// A value for an LDAP search filter (RFC 4515): '*', '(', ')', '\' and every control character (NUL included)
// become '\' and two hexadecimal digits; everything else, UTF-8 included, stays.
std::string EscapeLdapFilterValue(std::string_view value);

// Whether a bind with a password to the server of this URI must be protected by TLS: true unless the URI is
// "ldaps://" (TLS already), "ldapi://" (a local socket) or names this machine (localhost, 127.0.0.0/8, ::1).
// `scheme` receives the URI's scheme; false, with an empty scheme, for a URI that cannot be read.
bool NeedsStartTls(const std::string& server, std::string& scheme, bool& needed);

class CActiveDirManager {
  public:
    using Result = int32_t;

    // The failure codes with names (the 18 codes from 0x80005000 GetErrorText names).
    static constexpr Result kBadPathname = static_cast<Result>(0x80005000u);
    static constexpr Result kPropertyNotFound = static_cast<Result>(0x8000500Du);
    static constexpr Result kInvalidFilter = static_cast<Result>(0x80005014u);
    // An LDAP result code (libldap's numbers, negative ones included) as a failure code.
    static Result LdapFailureCode(int ldapResult);

    // Settings from the registry.
    explicit CActiveDirManager(const CMasterConfig& config);
    CActiveDirManager(const CMasterConfig& config, DirectorySettings settings);
    virtual ~CActiveDirManager();
    CActiveDirManager(const CActiveDirManager&) = delete;
    CActiveDirManager& operator=(const CActiveDirManager&) = delete;

    // "Success" for a code that is not negative; the name of a named code; the LDAP library's text of an LDAP
    // failure; the system's text of a Win32 code (facility 7); "Error %ld" else. When the code is the last
    // failure and the server or the settings said more, that follows after "  -- Extended Error --- ".
    std::string GetErrorText(Result code) const;
    // The e-mail address of the person whose distinguished name is given: the directory is searched below the
    // configuration's DNS domain (or, without one, the naming context) for the user whose first relative name
    // matches; the "mail" of the last match, or empty.
    std::string FindPersonMail(const std::string& dn);
    // Every user in an organisational unit (but the inactive ones, computers, workstations and domain
    // controllers) with a name and an address: "mail" when it is a valid address, else FindPersonMail. A listing
    // that fails leaves the list as it was.
    Result ListUserMail(MailUserList& list);
    // The same with one entry for each of the user's "proxyAddresses" (the text after its first ':'). A person's
    // own address is looked up at most once, and each address (in any case) is listed once per person.
    Result ListUserProxyAddresses(MailUserList& list);

    // The last failure code of an operation (0 when the last one succeeded).
    Result LastError() const { return m_LastError; }
    // Where the listings write their progress lines (standard output unless set).
    void SetOutput(std::ostream& out) { m_pOutput = &out; }
    // Entries asked for per page of a search (paged results, RFC 2696).
    void SetPageSize(int size) { m_PageSize = size > 0 ? size : 1; }

  private:
    class Connection;

    Result ListUsers(MailUserList& list, bool proxyAddresses);
    Result Open(Connection& connection);
    Result NamingContext(Connection& connection, std::string& base);
    std::string FindPersonMailIn(Connection& connection, const std::string& dn);
    Result Fail(Result code, std::string diagnostic = {});

    const CMasterConfig& m_Config;
    DirectorySettings m_Settings;
    std::ostream* m_pOutput;
    int m_PageSize = 500;
    Result m_LastError = 0;
    std::string m_LastDiagnostic;
};
