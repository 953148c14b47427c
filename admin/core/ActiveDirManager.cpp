/*
 * Reads the users of an LDAP directory through the OpenLDAP client library and lists their mail or
 * proxy addresses, each paired with a name, reporting failures as HRESULT-style codes. ListUsers
 * opens a Connection with Open, which picks TLS and binds using the settings from
 * ReadDirectorySettings and their password file. It then finds the base with NamingContext, reads
 * every user row through the paged Search, and only afterwards filters the rows. For an invalid
 * address it falls back to FindPersonMailIn on the same connection. Every failure passes through
 * Fail, which keeps the code and the server's diagnostic for GetErrorText; ListUsers and
 * FindPersonMail clear both first.
 */
#include "admin/core/ActiveDirManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldap.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <unordered_set>

#include "admin/core/AdminStartup.h"
#include "admin/core/MasterConfig.h"
#include "foundation/Format.h"
#include "foundation/StringSearch.h"
#include "foundation/Validators.h"
#include "osservices/Registry.h"
#include "platform/AsciiCase.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/HexDigit.h"
#include "platform/HostInfo.h"
#include "platform/RegularFile.h"

namespace {

using Result = CActiveDirManager::Result;

// The facility of failure codes that carry an LDAP result code in their low 12 bits. Its codes never have the
// bits 0x5000 set, so they never read as named codes.
constexpr uint32_t kLdapFacility = 0x0A0;
// Codes of this facility carry a system error number in their low 16 bits, which GetErrorText
// turns into its text.
constexpr uint32_t kWin32Facility = 7;
// Set as LDAP_OPT_NETWORK_TIMEOUT in Open, the limit for connecting.
constexpr int kNetworkTimeoutSeconds = 10;
// Set as LDAP_OPT_TIMEOUT in Open, the limit for each synchronous operation.
constexpr int kOperationTimeoutSeconds = 60;
// The most bytes ReadWholeFile may take from the bind password file.
constexpr size_t kMaxPasswordFileSize = 4096;
// Written to m_pOutput once per directory row in ListUsers, whether the row is listed or not.
constexpr const char kProgressLine[] = "------------------------------\n";

// The names of the directory interfaces' failure codes, from 0x80005000 on; 0x80005014 is the last.
constexpr const char* kNamedCodes[] = {
    "E_ADS_BAD_PATHNAME",           "E_ADS_INVALID_DOMAIN_OBJECT",
    "E_ADS_INVALID_USER_OBJECT",    "E_ADS_INVALID_COMPUTER_OBJECT",
    "E_ADS_UNKNOWN_OBJECT",         "E_ADS_PROPERTY_NOT_SET",
    "E_ADS_PROPERTY_NOT_SUPPORTED", "E_ADS_PROPERTY_INVALID",
    "E_ADS_BAD_PARAMETER",          "E_ADS_OBJECT_UNBOUND",
    "E_ADS_PROPERTY_NOT_MODIFIED",  "E_ADS_PROPERTY_MODIFIED",
    "E_ADS_CANT_CONVERT_DATATYPE",  "E_ADS_PROPERTY_NOT_FOUND",
    "E_ADS_OBJECT_EXISTS",          "E_ADS_SCHEMA_VIOLATION",
    "E_ADS_COLUMN_NOT_SET",
};
// It lies past the 17 table entries (0x80005000 to 0x80005010), so GetErrorText names it on its
// own.
constexpr uint32_t kInvalidFilterCode = 0x80005014u;

// Organisational units whose users are not listed.
constexpr const char* kExcludedUnits[] = {"OU=Inaktive", "OU=Computers", "OU=Workstations", "OU=Domain Controllers"};

bool IsLoopbackHost(const std::string& host) {
    // Empty is never loopback and "localhost" always is; the one test returns !host.empty() for
    // both. Other names are not resolved, so they count as remote.
    if (host.empty() || platform::EqualNoCase(host, "localhost"))
        return !host.empty();
    in_addr v4;
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return platform::IsLoopbackIPv4(v4.s_addr);
    in6_addr v6;
    // Only a numeric IPv6 loopback address counts; numeric IPv4 forms were judged by
    // platform::IsLoopbackIPv4 above.
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// An attribute type as it may stand in a filter: a name or a dotted number.
bool IsAttributeType(std::string_view type) {
    if (type.empty())
        return false;
    // Only ASCII letters, digits, '-' and '.' pass; FindPersonMailIn puts the type into its filter
    // unescaped, so this scan is all that screens it.
    for (char c : type)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

// "dc=a,dc=b" for the domain "a.b"; empty for a domain that is not made of plain host-name labels.
std::string DomainBase(const std::string& domain) {
    std::string base;
    size_t start = 0;
    // '<=' lets the label after the last dot be read. A trailing dot or an empty domain then
    // yields an empty label, and the result is empty: "corp.example" gives "dc=corp,dc=example",
    // "corp..example" gives "".
    while (start <= domain.size()) {
        size_t dot = domain.find('.', start);
        if (dot == std::string::npos)
            dot = domain.size();
        const std::string_view label = std::string_view(domain).substr(start, dot - start);
        // A label with '_' or a blank also empties the result, and the caller then falls back to
        // NamingContext.
        if (label.empty() || label.find('.') != std::string_view::npos || !IsAttributeType(label))
            return {};
        base += (base.empty() ? "dc=" : ",dc=") + std::string(label);
        start = dot + 1;
    }
    return base;
}

bool Qualifies(const std::string& dn) {
    // Attribute types in a name are case-insensitive, and servers differ in how they spell them.
    if (FindNoCasePos(dn, "OU=") == std::string::npos)
        return false;
    // These are substring matches: a DN containing "OU=ComputersLab" is skipped too, as is any DN
    // without an OU at all.
    for (const char* unit : kExcludedUnits)
        if (FindNoCasePos(dn, unit) != std::string::npos)
            return false;
    return true;
}

// The bind password: the first line of a file that only root or this user owns and no one else can read.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& why) {
    // Never waits: a FIFO in the file's place is refused instead of holding the open.
    platform::FileDescriptor fd(platform::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat info;
    // EINVAL: something other than a regular file stands there, refused with the owner and mode rule.
    if (!fd ? errno != EINVAL : ::fstat(fd.Get(), &info) != 0) {
        why = "the bind password file " + path + " cannot be opened: " + platform::ErrnoText(errno);
        return false;
    }
    // The owner must be root or the effective user, and no group or other permission bit may be
    // set: modes 0600 and 0400 pass, 0640 fails.
    if (!fd || (info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & 077) != 0) {
        why = "the bind password file " + path +
              " must be a regular file of root or this user that no one else may read or write";
        return false;
    }
    std::string text;
    if (!platform::ReadWholeFile(fd.Get(), text, kMaxPasswordFileSize)) {
        why = "the bind password file " + path + " cannot be read: " + platform::ErrnoText(errno);
        return false;
    }
    // The password ends at the first CR or LF, and text without either is taken whole. A file
    // starting with a line end gives an empty password, which Open then binds with.
    password.assign(text, 0, text.find_first_of("\r\n"));
    // The read buffer is wiped before it is freed; the copy in password is the caller's to wipe,
    // as Open does.
    explicit_bzero(text.data(), text.size());
    return true;
}

std::string Diagnostic(LDAP* ld) {
    char* message = nullptr;
    std::string text;
    // Yields "" when there is no handle or the library holds no message.
    if (ld && ::ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS && message)
        text = message;
    ::ldap_memfree(message);
    return text;
}

std::vector<std::string> Values(LDAP* ld, LDAPMessage* entry, const char* attribute) {
    std::vector<std::string> texts;
    // Values are copied by bv_len, so binary values and embedded NULs survive; a missing attribute
    // gives an empty vector.
    berval** values = ::ldap_get_values_len(ld, entry, attribute);
    for (int i = 0; values && values[i]; ++i)
        texts.emplace_back(values[i]->bv_val, values[i]->bv_len);
    ::ldap_value_free_len(values);
    return texts;
}

std::string DnOf(LDAP* ld, LDAPMessage* entry) {
    char* dn = ::ldap_get_dn(ld, entry);
    std::string text = dn ? dn : "";
    ::ldap_memfree(dn);
    return text;
}

// Runs a search and calls `each` for every entry; with a page size, page by page (the control is not critical,
// so a server without paging gives everything at once). The LDAP result code.
template <typename Each>
int Search(LDAP* ld, const std::string& base, int scope, const std::string& filter, std::vector<const char*> attributes,
           int pageSize, Each each) {
    // attributes is a copy, so the terminator the C API needs is added without touching the
    // caller's list.
    attributes.push_back(nullptr);
    berval cookie{0, nullptr};
    int rc = LDAP_SUCCESS;
    // Without a page control the cookie stays empty, so the loop runs once; otherwise it ends on
    // an empty cookie or on any code but success.
    do {
        LDAPControl* page = nullptr;
        if (pageSize > 0) {
            // The cookie is encoded into the control, so the previous page's cookie is freed right
            // away; the first request sends an empty one.
            rc = ::ldap_create_page_control(ld, pageSize, &cookie, 0, &page);
            ::ber_memfree(cookie.bv_val);
            cookie = berval{0, nullptr};
            if (rc != LDAP_SUCCESS)
                return rc;
        }
        LDAPControl* controls[] = {page, nullptr};
        LDAPMessage* result = nullptr;
        // Entries are handed to each even when rc reports an error, so the entries of a partly
        // successful page still reach the caller.
        rc = ::ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), const_cast<char**>(attributes.data()), 0,
                                 page ? controls : nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &result);
        ::ldap_control_free(page);
        if (result) {
            for (LDAPMessage* entry = ::ldap_first_entry(ld, result); entry; entry = ::ldap_next_entry(ld, entry))
                each(entry);
            int code = rc;
            LDAPControl** returned = nullptr;
            // The server's result code replaces the call's own, and its paged-results response
            // supplies the cookie for the next page.
            if (::ldap_parse_result(ld, result, &code, nullptr, nullptr, nullptr, &returned, 0) == LDAP_SUCCESS) {
                rc = code;
                LDAPControl* response = ::ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
                ber_int_t estimate = 0;
                if (response)
                    ::ldap_parse_pageresponse_control(ld, response, &estimate, &cookie);
                ::ldap_controls_free(returned);
            }
            ::ldap_msgfree(result);
        }
    } while (rc == LDAP_SUCCESS && cookie.bv_len > 0);
    ::ber_memfree(cookie.bv_val);
    return rc;
}

}  // namespace

// --- the connection ---

// One open connection to the directory; unbound and closed when it goes.
class CActiveDirManager::Connection {
  public:
    Connection() = default;
    ~Connection() {
        if (m_ld)
            ::ldap_unbind_ext_s(m_ld, nullptr, nullptr);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    LDAP* Get() const { return m_ld; }
    // Gives ldap_initialize the slot to fill; the handle is then owned here and unbound once by
    // the destructor, which is why copying is deleted.
    LDAP** Place() { return &m_ld; }

  private:
    LDAP* m_ld = nullptr;
};

// --- free functions ---

DirectorySettings ReadDirectorySettings() {
    using platform::Registry;
    DirectorySettings settings;
    Registry::Key key;
    // When the key cannot be opened, every setting stays empty, and Open then fails with
    // kBadPathname for the missing server.
    if (Registry::OpenKey(Registry::Root::LocalMachine, adminstartup::kSettingsKey,
                          Registry::kRead | Registry::kWow64_64Key, key) != 0)
        return settings;
    key.QueryString("DirectoryServer", settings.Server);
    key.QueryString("DirectoryBase", settings.Base);
    key.QueryString("DirectoryBindDN", settings.BindDN);
    key.QueryString("DirectoryBindPasswordFile", settings.BindPasswordFile);
    key.QueryString("DirectoryCAFile", settings.CAFile);
    uint32_t startTls = 0;
    // Only a DWORD that reads back exactly 1 turns StartTLS on; a missing value or any other
    // number leaves it off.
    settings.StartTLS = key.QueryDword("DirectoryStartTLS", startTls) == 0 && startTls == 1;
    return settings;
}

std::string EscapeLdapFilterValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Escapes '*', '(', ')', '\\', NUL and the other control bytes, and DEL, as '\\' plus two
        // hex digits: '(' (0x28) becomes "\28". Bytes from 0x80 up pass unchanged.
        if (c == '*' || c == '(' || c == ')' || c == '\\' || byte < 0x20 || byte == 0x7F) {
            escaped += '\\';
            escaped += platform::HexDigitChar(byte >> 4, false);
            escaped += platform::HexDigitChar(byte, false);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

bool NeedsStartTls(const std::string& server, std::string& scheme, bool& needed) {
    scheme.clear();
    needed = false;
    LDAPURLDesc* url = nullptr;
    // The URI must parse and carry a scheme; on any failure the outputs stay cleared and the
    // result is false.
    if (::ldap_url_parse(server.c_str(), &url) != LDAP_URL_SUCCESS || !url || !url->lud_scheme) {
        ::ldap_free_urldesc(url);
        return false;
    }
    const std::string parsed = url->lud_scheme;
    const std::string host = url->lud_host ? url->lud_host : "";
    ::ldap_free_urldesc(url);
    if (parsed != "ldap" && parsed != "ldaps" && parsed != "ldapi")
        return false;
    scheme = parsed;
    needed = parsed == "ldap" && !IsLoopbackHost(host);
    return true;
}

// --- the manager ---

CActiveDirManager::Result CActiveDirManager::LdapFailureCode(int ldapResult) {
    // LDAP_INVALID_CREDENTIALS (49, 0x31) becomes 0x80A00031. A negative client code such as -1
    // keeps its low 12 bits, 0xFFF, giving 0x80A00FFF.
    return static_cast<Result>(0x80000000u | (kLdapFacility << 16) | (static_cast<uint32_t>(ldapResult) & 0xFFFu));
}

CActiveDirManager::CActiveDirManager(const CMasterConfig& config)
    : CActiveDirManager(config, ReadDirectorySettings()) {}

// Messages and progress go to std::cout unless m_pOutput is pointed elsewhere.
CActiveDirManager::CActiveDirManager(const CMasterConfig& config, DirectorySettings settings)
    : m_Config(config), m_Settings(std::move(settings)), m_pOutput(&std::cout) {}

CActiveDirManager::~CActiveDirManager() = default;

// Returns the code, so callers record and return in one statement; only the latest failure is
// kept.
CActiveDirManager::Result CActiveDirManager::Fail(Result code, std::string diagnostic) {
    m_LastError = code;
    m_LastDiagnostic = std::move(diagnostic);
    return code;
}

std::string CActiveDirManager::GetErrorText(Result code) const {
    std::string text;
    const auto bits = static_cast<uint32_t>(code);
    const uint32_t facility = (bits >> 16) & 0x7FF;
    // Every non-negative code reads as success, including ListUsers' 0 after a failed open.
    if (code >= 0) {
        text = "Success";
    } else if ((bits & 0x5000) != 0) {
        if (bits >= 0x80005000u && bits - 0x80005000u < std::size(kNamedCodes))
            text = kNamedCodes[bits - 0x80005000u];
        else if (bits == kInvalidFilterCode)
            text = "E_ADS_INVALID_FILTER";
    } else if (facility == kLdapFacility) {
        // The low 12 bits are sign-extended back into the LDAP result, so 0xFFF, which has 0x800
        // set, becomes -1.
        int ldapResult = static_cast<int>(bits & 0xFFF);
        if (ldapResult & 0x800)
            ldapResult -= 0x1000;
        text = ::ldap_err2string(ldapResult);
    } else if (facility == kWin32Facility) {
        text = platform::ErrorText(bits & 0xFFFF);
    }
    if (text.empty() && code < 0 && (bits & 0x5000) == 0)
        text = Format("Error %ld", static_cast<long>(code));
    // The diagnostic belongs to the last recorded failure, so it is added only when code is that
    // failure.
    if (code < 0 && code == m_LastError && !m_LastDiagnostic.empty())
        text += "  -- Extended Error --- LDAP Provider : " + m_LastDiagnostic;
    return text;
}

CActiveDirManager::Result CActiveDirManager::Open(Connection& connection) {
    std::string scheme;
    bool needsTls = false;
    if (m_Settings.Server.empty())
        return Fail(kBadPathname, "no directory server is set");
    if (!NeedsStartTls(m_Settings.Server, scheme, needsTls))
        return Fail(kBadPathname, "the directory server " + m_Settings.Server + " is not an LDAP URI");
    // ldap_initialize only parses the URI; StartTLS or the bind below first uses the network, so
    // the options set next govern them.
    int rc = ::ldap_initialize(connection.Place(), m_Settings.Server.c_str());
    if (rc != LDAP_SUCCESS)
        return Fail(kBadPathname, ::ldap_err2string(rc));
    LDAP* ld = connection.Get();

    // LDAPv3, no chasing of referrals, and the two timeouts apply to every later call on this
    // handle.
    const int version = LDAP_VERSION3;
    const int off = 0;
    const timeval network{kNetworkTimeoutSeconds, 0};
    const timeval operation{kOperationTimeoutSeconds, 0};
    ::ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ::ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ::ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    ::ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation);

    const bool withPassword = !m_Settings.BindDN.empty();
    // Plain ldap gets StartTLS when the settings ask for it, or when a password would go to a
    // remote host. An anonymous bind to a remote host stays in clear unless StartTLS is set, and
    // ldapi never gets TLS.
    const bool startTls = scheme == "ldap" && (m_Settings.StartTLS || (withPassword && needsTls));
    // The certificate demand and the CA file are set first and LDAP_OPT_X_TLS_NEWCTX last, which
    // makes the library build the handle's TLS context from them.
    if (scheme == "ldaps" || startTls) {
        const int demand = LDAP_OPT_X_TLS_DEMAND;
        ::ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
        if (!m_Settings.CAFile.empty())
            ::ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, m_Settings.CAFile.c_str());
        ::ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &off);
    }

    std::string password;
    // A bind DN without a readable password file fails before any network use.
    if (withPassword) {
        std::string why;
        if (m_Settings.BindPasswordFile.empty())
            return Fail(LdapFailureCode(LDAP_PARAM_ERROR), "no bind password file is set");
        if (!ReadPasswordFile(m_Settings.BindPasswordFile, password, why))
            return Fail(LdapFailureCode(LDAP_PARAM_ERROR), why);
    }
    // The password has been read by now, so it is wiped on this failure too.
    if (startTls && (rc = ::ldap_start_tls_s(ld, nullptr, nullptr)) != LDAP_SUCCESS) {
        explicit_bzero(password.data(), password.size());
        return Fail(LdapFailureCode(rc), Diagnostic(ld));
    }
    // Without a bind DN the password is empty, and a simple bind with a null name is anonymous.
    berval credentials{password.size(), password.data()};
    rc = ::ldap_sasl_bind_s(ld, withPassword ? m_Settings.BindDN.c_str() : nullptr, LDAP_SASL_SIMPLE, &credentials,
                            nullptr, nullptr, nullptr);
    explicit_bzero(password.data(), password.size());
    if (rc != LDAP_SUCCESS)
        return Fail(LdapFailureCode(rc), Diagnostic(ld));
    // Zero means bound; the open handle stays in connection for the caller.
    return 0;
}

CActiveDirManager::Result CActiveDirManager::NamingContext(Connection& connection, std::string& base) {
    // A configured base wins. Otherwise the root DSE (empty base, base scope) is asked, and
    // defaultNamingContext, which Active Directory sets, is preferred over the first
    // namingContexts value.
    base = m_Settings.Base;
    if (!base.empty())
        return 0;
    std::vector<std::string> defaults;
    std::vector<std::string> contexts;
    const int rc = Search(connection.Get(), "", LDAP_SCOPE_BASE, "(objectClass=*)",
                          {"defaultNamingContext", "namingContexts"}, 0, [&](LDAPMessage* entry) {
                              defaults = Values(connection.Get(), entry, "defaultNamingContext");
                              contexts = Values(connection.Get(), entry, "namingContexts");
                          });
    if (rc != LDAP_SUCCESS)
        return Fail(LdapFailureCode(rc), Diagnostic(connection.Get()));
    if (!defaults.empty())
        base = defaults.front();
    else if (!contexts.empty())
        base = contexts.front();
    if (base.empty())
        return Fail(kPropertyNotFound, "the directory names no naming context");
    return 0;
}

std::string CActiveDirManager::FindPersonMail(const std::string& dn) {
    // A "" result means a failure, told by m_LastError, or no usable name or mail with m_LastError
    // still 0.
    m_LastError = 0;
    m_LastDiagnostic.clear();
    Connection connection;
    if (Open(connection) != 0)
        return {};
    return FindPersonMailIn(connection, dn);
}

std::string CActiveDirManager::FindPersonMailIn(Connection& connection, const std::string& dn) {
    // The first relative name, as the directory reads names (escapes and quoting included).
    LDAPDN parsed = nullptr;
    std::string type;
    std::string value;
    bool binary = true;
    // Only the first attribute of the first relative name is used: "CN=Jane
    // Doe,OU=Staff,DC=corp,DC=example" gives type "CN" and value "Jane Doe". A DN that does not
    // parse leaves binary true, and the result is "".
    if (::ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && parsed && parsed[0] &&
        parsed[0][0]) {
        const LDAPAVA* ava = parsed[0][0];
        type.assign(ava->la_attr.bv_val, ava->la_attr.bv_len);
        value.assign(ava->la_value.bv_val, ava->la_value.bv_len);
        binary = (ava->la_flags & LDAP_AVA_BINARY) != 0;
    }
    ::ldap_dnfree(parsed);
    if (binary || !IsAttributeType(type) || value.empty())
        return {};

    // The search starts at the dc= path of the configured DNS domain and falls back to the naming
    // context only when that domain gives none.
    std::string base = DomainBase(m_Config.m_DNSDomain);
    if (base.empty() && NamingContext(connection, base) != 0)
        return {};
    const std::string filter =
        "(&(objectClass=user)(objectCategory=person)(" + type + "=" + EscapeLdapFilterValue(value) + "))";
    std::string mail;
    // The search's result code is ignored. When several persons match, the last entry wins, and
    // one without mail leaves the result empty even if an earlier entry had one.
    Search(connection.Get(), base, LDAP_SCOPE_SUBTREE, filter, {"cn", "mail"}, 0, [&](LDAPMessage* entry) {
        const std::vector<std::string> values = Values(connection.Get(), entry, "mail");
        mail = values.empty() ? std::string() : values.front();
    });
    return mail;
}

CActiveDirManager::Result CActiveDirManager::ListUserMail(MailUserList& list) {
    return ListUsers(list, false);
}

CActiveDirManager::Result CActiveDirManager::ListUserProxyAddresses(MailUserList& list) {
    return ListUsers(list, true);
}

CActiveDirManager::Result CActiveDirManager::ListUsers(MailUserList& list, bool proxyAddresses) {
    m_LastError = 0;
    m_LastDiagnostic.clear();
    Connection connection;
    // A failed open is written out and returns 0, neither a failure code nor the listing's 1; the
    // reason stays in m_LastError.
    if (Open(connection) != 0) {
        *m_pOutput << "Cannot execute query. Cannot bind to LDAP://rootDSE.\n";
        return 0;
    }
    std::string base;
    if (const Result failed = NamingContext(connection, base))
        return failed;

    // The rows are read whole first: a person's own search may not run between the pages of this one.
    struct Row {
        std::string dn;
        std::string name;
        std::vector<std::string> addresses;
    };
    std::vector<Row> rows;
    const char* attribute = proxyAddresses ? "proxyAddresses" : "mail";
    LDAP* ld = connection.Get();
    // With m_PageSize above zero the search is paged; otherwise it is one request.
    const int rc = Search(ld, base, LDAP_SCOPE_SUBTREE, "(&(objectClass=user))", {"name", "cn", attribute}, m_PageSize,
                          [&](LDAPMessage* entry) {
                              Row row{DnOf(ld, entry), {}, Values(ld, entry, attribute)};
                              // "name" where the directory keeps it, else the common name.
                              std::vector<std::string> names = Values(ld, entry, "name");
                              if (names.empty())
                                  names = Values(ld, entry, "cn");
                              if (!names.empty())
                                  row.name = names.front();
                              rows.push_back(std::move(row));
                          });
    if (rc != LDAP_SUCCESS)
        return Fail(rc == LDAP_FILTER_ERROR ? kInvalidFilter : LdapFailureCode(rc), Diagnostic(ld));

    // A failed listing leaves the caller's list as it was, so the new one is made aside.
    MailUserList listed;
    for (Row& row : rows) {
        // A row without a name or outside the qualifying units is skipped, but it still gets its
        // progress line.
        if (!row.name.empty() && Qualifies(row.dn)) {
            // Mail mode keeps exactly one value. An entry without mail gets one empty value, which
            // takes the same check and fallback, and any extra values are dropped.
            if (!proxyAddresses)
                row.addresses.resize(1);
            // The person's own address is looked up once for the entry, however many values need it.
            std::optional<std::string> personMail;
            std::unordered_set<std::string> taken;  // folded to lower case
            for (const std::string& value : row.addresses) {
                // A proxy address carries its kind in front ("SMTP:", "smtp:", "X500:").
                const size_t colon = proxyAddresses ? value.find(':') : std::string::npos;
                std::string address = colon == std::string::npos ? value : value.substr(colon + 1);
                // An address failing the check is replaced by the mail FindPersonMailIn finds for
                // the row's DN; an empty result from it drops the value below.
                if (!validators::IsValidEmailList(address)) {
                    if (!personMail)
                        personMail = FindPersonMailIn(connection, row.dn);
                    address = *personMail;
                }
                // Each address once per person: a directory keeps the same one under several kinds and cases.
                std::string folded = address;
                std::transform(folded.begin(), folded.end(), folded.begin(), platform::LowerAscii);
                // taken holds one row's addresses only, so an address two persons share is listed
                // for each of them.
                if (address.empty() || !taken.insert(std::move(folded)).second)
                    continue;
                listed.emplace_back(std::move(address), row.name);
            }
        }
        *m_pOutput << kProgressLine;
    }
    // Only a complete listing replaces the caller's list, and 1 reports it.
    list = std::move(listed);
    return 1;
}
