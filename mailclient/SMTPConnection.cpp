/*
 * Runs the client side of an SMTP session over m_Socket: a direct connection or one through a
 * SOCKS4, SOCKS5 or HTTP proxy, then the 220 greeting, HELO or EHLO, optional authentication, the
 * envelope commands and QUIT. ReadResponse gathers a whole reply, single or multi-line, into
 * m_sLastCommandResponse and m_nLastCommandResponseCode, which the code checks, ReplyText and the
 * log lines all read afterwards. Parsing the EHLO reply sets m_bServerSupportsDSN, which decides
 * whether MAIL FROM and RCPT TO carry DSN parameters. m_bConnected is set by Connect and cleared
 * by Disconnect, and a reply that timed out makes Disconnect wait less for the answer to QUIT. MX
 * lookups go through m_DnsBinding.
 */
#include "mailclient/SMTPConnection.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "mailclient/EmailFramework.h"
#include "mailclient/SMTPException.h"
#include "platform/ErrorText.h"
#include "platform/HexDigit.h"

namespace qvEmailFramework {

namespace {

// The largest reply the session takes: a server that sends more without ending its reply is not answering.
constexpr size_t kReplyLimit = 1024 * 1024;

// The longest wait for the answer to QUIT once a reply has timed out: a server that stayed silent is not given a
// whole time-out more before the session closes.
constexpr int kQuitWaitAfterSilenceMs = 1000;

// Where the last line of a text starts that ends before `end` (the text's size when not given).
size_t LastLineStart(const std::string& text, size_t end = std::string::npos) {
    // Clamps end, so the default npos stands for the whole text.
    end = std::min(end, text.size());
    // Searches for a CR LF that ends before `end`; for "250-a\r\n250 b" with end 12 it finds index
    // 5 and returns 7. A single line returns 0.
    size_t start = end >= 2 ? text.rfind("\r\n", end - 2) : std::string::npos;
    return start == std::string::npos ? 0 : start + 2;
}

// A reply is complete when its last line is a code followed by a blank, or a bare code, and CR LF.
bool ReplyComplete(const std::string& text) {
    // Five bytes is the least a reply can be: three digits and CR LF.
    if (text.size() < 5 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return false;
    // For "250-x\r\n250 ok\r\n" the last line is "250 ok": three digits and a blank, so the reply
    // is complete; "250-x\r\n" alone is not, and reading goes on.
    size_t end = text.size() - 2;
    size_t start = LastLineStart(text, end);
    size_t length = end - start;
    if (length < 3)
        return false;
    for (size_t i = 0; i < 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[start + i])))
            return false;
    return length == 3 || text[start + 3] == ' ';
}

bool IsPrintable(const char* data, size_t length) {
    // True when the bytes hold no NUL; nothing else is checked.
    return std::memchr(data, '\0', length) == nullptr;
}

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string Upper(std::string text) {
    // Converts byte by byte through std::toupper.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string CreateDsnEnvelopeId() {
    uuid_t id;
    ::uuid_generate(id);
    std::string digits;
    // The UUID's bytes as hex text; FormMailFromCommand uses it as ENVID.
    platform::AppendHex(digits, id, sizeof(id), true);
    return digits;
}

CSMTPConnection::CSMTPConnection() {
    // Only the admin build loads the DNS binding that MXLookup needs; any other build only names
    // the socket.
    if (GetFrameworkSettings().build == FrameworkBuild::Admin)
        m_DnsBinding.Load();
    else
        m_Socket.SetName("SmtpInbound");
}

CSMTPConnection::~CSMTPConnection() {
    // A connection still open is sent QUIT before the socket closes; CloseSocket swallows socket
    // errors, so a second close cannot throw.
    if (m_bConnected)
        Disconnect(true);
    CloseSocket();
    m_DnsBinding.Unload();
}

// --- hooks ---

bool CSMTPConnection::OnSendProgress(uint64_t, uint64_t) {
    // Returning true lets sending go on.
    return true;
}

void CSMTPConnection::Log(const std::string& text, LogLevel level) {
    FrameworkLog(LOG_SEND, text, level);
}

// --- replies and commands ---

bool CSMTPConnection::ReadResponse() {
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole reply: a server that drips it a byte at a time cannot hold the session longer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, m_nTimeout));
    std::string text;
    m_bReplyTimedOut = false;
    // A failed read stores whatever text arrived and code 0, so no expected code can match
    // afterwards.
    auto fail = [&] {
        m_sLastCommandResponse = text;
        m_nLastCommandResponseCode = 0;
        return false;
    };
    do {
        // Checked before each read, so a reply can exceed the limit by at most one 4096-byte
        // buffer before it is refused.
        if (text.size() > kReplyLimit)
            return fail();
        // Rounding up waits 1 ms for 0.3 ms left instead of polling with 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!m_Socket.IsReadable(left > 0 ? static_cast<int>(left) : 0)) {
            // Not readable with time still left is a socket failure, not a time-out; only a real
            // time-out sets m_bReplyTimedOut, which Disconnect reads.
            if (left <= 0 || Clock::now() >= deadline) {
                m_bReplyTimedOut = true;
                platform::SetLastError(platform::win32::kWsaEtimedout);
            }
            return fail();
        }
        char buffer[4096];
        int got = 0;
        try {
            got = m_Socket.Receive(buffer, sizeof(buffer));
        } catch (const CWSocketException& error) {
            platform::SetLastError(static_cast<uint32_t>(error.m_nError));
            return fail();
        }
        // Zero bytes means the server closed the connection.
        if (got == 0)
            return fail();
        text.append(buffer, static_cast<size_t>(got));
    } while (!ReplyComplete(text));
    // Only the final CR LF goes; CR LFs between lines stay.
    text.resize(text.size() - 2);
    m_sLastCommandResponse = text;
    // The last line's code is the reply's; every line must carry it, or a refusal behind an accepting first line
    // would read as success.
    const size_t last = LastLineStart(text);
    // The code is the first three characters of the last line, as atoi parses them.
    m_nLastCommandResponseCode = std::atoi(text.substr(last, 3).c_str());
    // Walks the start of each line before the last one: the find gives the CR LF that ends the
    // current line, and +2 the next line. For "250-a\r\n550 b" the codes 250 and 550 differ, so
    // the read fails, with the text and code 550 already stored.
    for (size_t line = 0; line < last; line = text.find("\r\n", line) + 2) {
        if (text.compare(line, 3, text, last, 3) != 0) {
            Log(Format("CSMTPConnection::ReadResponse, the lines of the reply carry different codes: %s", text.c_str()),
                LogLevel::Basic);
            return false;
        }
    }
    Log(Format("CSMTPConnection::ReadResponse, code %d ", m_nLastCommandResponseCode), LogLevel::Detail);
    return true;
}

bool CSMTPConnection::ReadCommandResponse2(int expected) {
    // False on a read failure as well as on any other code.
    bool ok = ReadResponse() && m_nLastCommandResponseCode == expected;
    Log(Format("CSMTPConnection::ReadCommandResponse2, %d <-> %d <-> %s", expected, m_nLastCommandResponseCode,
               m_sLastCommandResponse.c_str()),
        LogLevel::Detail);
    return ok;
}

bool CSMTPConnection::ReadCommandResponse1(int expected, int alternative) {
    // Accepts either code; every read is logged at trace level.
    bool ok = ReadResponse() && (m_nLastCommandResponseCode == expected || m_nLastCommandResponseCode == alternative);
    Log(Format("CSMTPConnection::ReadCommandResponse1, %d : %d :%d %s", m_nLastCommandResponseCode, expected,
               alternative, m_sLastCommandResponse.c_str()),
        LogLevel::Trace);
    return ok;
}

std::string CSMTPConnection::ReplyText() const {
    // Drops the first four characters, the code and its separator, of the whole stored reply: "334
    // abc" gives "abc", and four characters or fewer give an empty text.
    return m_sLastCommandResponse.size() > 4 ? m_sLastCommandResponse.substr(4) : std::string();
}

bool CSMTPConnection::SendCommand(const char* data, size_t length, bool log) {
    // Only commands shorter than 35 bytes without a NUL are logged, and only when `log` is true;
    // the authentication lines pass false.
    if (log && length < 35 && IsPrintable(data, length))
        Log(Format("Tarvik  SMTP Services send %s : len %d", std::string(data, length).c_str(),
                   static_cast<int>(length)),
            LogLevel::Detail);
    try {
        // A socket exception becomes the last error and false.
        m_Socket.Send(data, static_cast<int>(length));
    } catch (const CWSocketException& error) {
        platform::SetLastError(static_cast<uint32_t>(error.m_nError));
        return false;
    }
    return true;
}

// --- connecting ---

void CSMTPConnection::CreateSocket() {
    try {
        // A failure here is only logged and stored as the last error; Connect carries on
        // regardless.
        m_Socket.Create(false);
        m_Socket.SetSendTimeout(m_nTimeout);
    } catch (const CWSocketException& error) {
        FrameworkLog(LOG_SEND,
                     Format("CSMTPConnection::Connect, Failed to create client socket, Error:%d\n", error.m_nError),
                     LogLevel::Basic);
        platform::SetLastError(static_cast<uint32_t>(error.m_nError));
    }
}

void CSMTPConnection::CloseSocket() {
    try {
        m_Socket.Close();
    } catch (const CWSocketException& error) {
        platform::SetLastError(static_cast<uint32_t>(error.m_nError));
    }
}

void CSMTPConnection::_Connect(const char* host, int port) {
    Log(Format("CSMTPConnection::_Connect, %s :%d \n", host ? host : "", port), LogLevel::Trace);
    try {
        m_Socket.ConnectWithTimeout(host, static_cast<uint16_t>(port), m_nTimeout, true);
    } catch (const CWSocketException& error) {
        // Only remembered: the greeting that does not come ends the attempt.
        platform::SetLastError(static_cast<uint32_t>(error.m_nError));
    }
}

void CSMTPConnection::ConnectViaSocks4(const char* host, int port) {
    // Unlike _Connect, proxy failures throw and reach Connect's catch, which closes the socket.
    m_Socket.ConnectViaSocks4(host, static_cast<uint16_t>(port), m_sProxyServer.c_str(),
                              static_cast<uint16_t>(m_nProxyPort), m_nTimeout);
}

void CSMTPConnection::ConnectViaSocks5(const char* host, int port) {
    // Proxy credentials are passed only when a user name is set; the password is then passed even
    // if empty, and both are null otherwise.
    const bool credentials = !m_sProxyUserName.empty();
    m_Socket.ConnectViaSocks5(host, static_cast<uint16_t>(port), m_sProxyServer.c_str(),
                              static_cast<uint16_t>(m_nProxyPort), credentials ? m_sProxyUserName.c_str() : nullptr,
                              credentials ? m_sProxyPassword.c_str() : nullptr, m_nTimeout);
}

void CSMTPConnection::ConnectViaHTTPProxy(const char* host, int port) {
    const bool credentials = !m_sProxyUserName.empty();
    std::string reply;
    // The proxy's reply text is not used afterwards; an empty user agent is passed as null.
    m_Socket.ConnectViaHTTPProxy(
        host, static_cast<uint16_t>(port), m_sProxyServer.c_str(), static_cast<uint16_t>(m_nProxyPort), reply,
        credentials ? m_sProxyUserName.c_str() : nullptr, credentials ? m_sProxyPassword.c_str() : nullptr, m_nTimeout,
        m_sUserAgent.empty() ? nullptr : m_sUserAgent.c_str());
}

bool CSMTPConnection::Connect(const char* host, int method, const char* user, const char* password, int port) {
    // Cleared on each connect, so an earlier server's EHLO answer cannot carry over.
    m_bServerSupportsDSN = false;
    CreateSocket();
    try {
        if (!m_sBoundAddress.empty()) {
            // Port 0 binds only the local address before connecting.
            m_Socket.Bind(0, m_sBoundAddress.c_str());
            Log(Format("CSMTPConnection::Connect,bind %s", m_sBoundAddress.c_str()), LogLevel::Trace);
        }
        switch (m_nProxyType) {
            case ptNone:
                _Connect(host, port);
                break;
            case ptSocks4:
                ConnectViaSocks4(host, port);
                break;
            case ptSocks5:
                ConnectViaSocks5(host, port);
                break;
            case ptHTTP:
                ConnectViaHTTPProxy(host, port);
                break;
            // Any other proxy type makes no connection attempt.
            default:
                break;
        }
    } catch (const CWSocketException& error) {
        CloseSocket();
        platform::SetLastError(static_cast<uint32_t>(error.m_nError));
        Log(Format("CSMTPConnection::Connect, Failed to create client socket: %s\n",
                   platform::ErrorText(static_cast<uint32_t>(error.m_nError)).c_str()),
            LogLevel::Basic);
        return false;
    }
    // Set before the greeting is read, so the Disconnect(true) calls below send QUIT.
    m_bConnected = 1;

    if (!ReadCommandResponse2(220)) {
        Log(Format(" Connect, An unexpected SMTP login response was received :%s %d", m_sLastCommandResponse.c_str(),
                   m_nLastCommandResponseCode),
            LogLevel::Basic);
        Disconnect(true);
        return false;
    }
    // A name holding "auto" anywhere, case-sensitively (such as "autohost"), is replaced as an
    // empty one is.
    if (m_sHeloHostname.empty() || m_sHeloHostname.find("auto") != std::string::npos)
        DetermineHeloHost();
    Log(Format("Smtp Connect from host %s", m_sHeloHostname.c_str()), LogLevel::Basic);

    // Any method but AUTH_NONE, AUTH_AUTO included, takes the EHLO path.
    bool ok = method == AUTH_NONE ? ConnectSMTP() : ConnectESMTP(m_sHeloHostname.c_str(), user, password, method);
    if (!ok) {
        Log(Format(" Connect, An unexpected HELO/EHLO  response was received :%s:%d", m_sLastCommandResponse.c_str(),
                   m_nLastCommandResponseCode),
            LogLevel::Basic);
        Disconnect(true);
        return false;
    }
    return true;
}

void CSMTPConnection::DetermineHeloHost() {
    std::string host = GetCachedHostName();
    std::string domain = GetFrameworkSettings().dnsDomain;
    // True when the host ends in "." + domain: with host "mx.example.org" and domain
    // "example.org", the compare starts at 14 - 11 - 1 = 2 and matches; the size test keeps that
    // index from going below 0.
    const bool hasDomain = !domain.empty() && host.size() > domain.size() &&
                           host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0;
    // The domain is appended only when m_bAppendDomain is set and the host does not already carry
    // it.
    if (m_bAppendDomain && !domain.empty() && !hasDomain)
        m_sHeloHostname = host + "." + domain;
    else
        m_sHeloHostname = host;
}

bool CSMTPConnection::ConnectSMTP() {
    // A CR or LF in the name would end the command early and start another.
    if (HasLineBreak(m_sHeloHostname)) {
        Log(" Connect, the HELO name holds a line break", LogLevel::Basic);
        return false;
    }
    if (!SendCommand(Format("HELO %s\r\n", m_sHeloHostname.c_str()))) {
        Log(Format(" Connect, An unexpected while sending the HELO command :%s,%d", m_sLastCommandResponse.c_str(),
                   m_nLastCommandResponseCode),
            LogLevel::Basic);
        return false;
    }
    return ReadCommandResponse2(250);
}

bool CSMTPConnection::ConnectESMTP(const char* helo, const char* user, const char* password, int method) {
    std::string name = helo ? helo : "";
    if (HasLineBreak(name)) {
        Log("ConnectESMTP, the EHLO name holds a line break", LogLevel::Basic);
        return false;
    }
    if (!SendCommand(Format("EHLO %s\r\n", name.c_str()))) {
        Log("ConnectESMTP, An unexpected error occurred while sending the EHLO command", LogLevel::Basic);
        return false;
    }
    // Only a 250 reply is useful here: the parsing below reads its lines as extensions.
    if (!ReadCommandResponse1(250, 1)) {
        Log(" ConnectESMTP, An unexpected response was received occurred while sending the EHLO command",
            LogLevel::Basic);
        return false;
    }

    // The extensions, one a line after the code and its separator, in any case; the last line counts too.
    std::string authList;
    bool authFound = false;
    size_t start = 0;
    while (start < m_sLastCommandResponse.size()) {
        size_t end = m_sLastCommandResponse.find("\r\n", start);
        if (end == std::string::npos)
            end = m_sLastCommandResponse.size();
        std::string keyword = Upper(m_sLastCommandResponse.substr(start, end - start));
        // Upper-casing comes first, so "250-auth login" yields "AUTH LOGIN"; the first four
        // characters, the code and its separator, are dropped.
        keyword = keyword.size() > 4 ? keyword.substr(4) : std::string();
        // Only the first AUTH line counts, in either the "AUTH LOGIN PLAIN" or the "AUTH=LOGIN"
        // form; the list is the text after the separator, here "LOGIN PLAIN".
        if (!authFound && keyword.size() > 4 && keyword.compare(0, 4, "AUTH") == 0 &&
            (keyword[4] == ' ' || keyword[4] == '=')) {
            authFound = true;
            authList = keyword.substr(5);
        }
        // DSN counts alone or followed by parameters, but not as part of a longer keyword.
        if (keyword == "DSN" || keyword.compare(0, 4, "DSN ") == 0)
            m_bServerSupportsDSN = true;
        // On the last line end equals the size, so start passes it and the loop stops.
        start = end + 2;
    }

    // With no AUTH line, AUTH_AUTO logs in without authentication and succeeds; an AUTH line
    // naming none of the four methods gives AUTH_AUTO again, which throws below.
    if (method == AUTH_AUTO)
        method = authFound ? ChooseAuthMethod(authList) : AUTH_NONE;
    switch (method) {
        case AUTH_NONE:
            return true;
        case AUTH_CRAM_MD5:
            return CramLogin(user, password);
        case AUTH_LOGIN:
            return AuthLogin(user, password);
        case AUTH_PLAIN:
            return AuthPlain(user, password);
        case AUTH_NTLM: {
            // A given user logs in as that user; without one the default credentials stand for the logged-on user
            // (NTLMAuthenticate leaves the password unused then).
            m_bAuthAnswerPending = false;
            const SECURITY_STATUS status = NTLMAuthenticate(user, password);
            // A challenge that could not be answered leaves the server waiting for the answer: the exchange is
            // cancelled first, so that the next command is not read as the answer.
            if (status < 0 && m_bAuthAnswerPending) {
                Log("ConnectESMTP, the NTLM challenge could not be answered; the exchange is cancelled",
                    LogLevel::Basic);
                CancelAuthentication();
            }
            // SECURITY_STATUS values below zero are failures.
            return status >= 0;
        }
        case AUTH_AUTO:
            ThrowSMTPException(kTextNoAuthMethod, kFacilityResource);
        default:
            return false;
    }
}

int CSMTPConnection::ChooseAuthMethod(const std::string& authList) {
    // The preference is NTLM, CRAM-MD5, LOGIN, then PLAIN, matched as substrings of the
    // upper-cased list, so "XOAUTH2 PLAIN" gives PLAIN.
    if (authList.find("NTLM") != std::string::npos)
        return AUTH_NTLM;
    if (authList.find("CRAM-MD5") != std::string::npos)
        return AUTH_CRAM_MD5;
    if (authList.find("LOGIN") != std::string::npos)
        return AUTH_LOGIN;
    if (authList.find("PLAIN") != std::string::npos)
        return AUTH_PLAIN;
    return AUTH_AUTO;
}

bool CSMTPConnection::Disconnect(bool sendQuit) {
    bool ok = false;
    if (m_bConnected && sendQuit) {
        // The answer is read even when sending QUIT failed.
        if (!SendCommand("QUIT\r\n"))
            Log(Format("CSMTPConnection::Disconnect, Failed in call to send QUIT command: %s\n",
                       m_sLastCommandResponse.c_str()),
                LogLevel::Basic);
        const int timeout = m_nTimeout;
        // After a time-out a 30000 ms limit becomes 1000 ms for the 221; the limit is restored
        // right after.
        if (m_bReplyTimedOut)
            m_nTimeout = std::min(m_nTimeout, kQuitWaitAfterSilenceMs);
        const bool answered = ReadCommandResponse2(221);
        m_nTimeout = timeout;
        if (answered) {
            ok = true;
        } else {
            platform::SetLastError(platform::win32::kBadCommand);
            Log(Format("CSMTPConnection::Disconnect, an unexpected QUIT response was received: %s\n",
                       m_sLastCommandResponse.c_str()),
                LogLevel::Basic);
        }
    }
    // The session is marked closed and the socket closed whatever QUIT brought; true only for a
    // 221.
    m_bConnected = 0;
    CloseSocket();
    return ok;
}

// --- envelope ---

std::string CSMTPConnection::FormMailFromCommand(const std::string& from, int dsnNotify, int dsnReturn,
                                                 std::string& envelopeId) {
    // Without DSN the envelope ID is neither created nor changed.
    if (dsnNotify == -1 || !m_bServerSupportsDSN)
        return Format("MAIL FROM:<%s>\r\n", from.c_str());
    // A given ID is reused; a new one is written back through the reference for the caller to
    // keep.
    if (envelopeId.empty())
        envelopeId = CreateDsnEnvelopeId();
    // A nonzero dsnReturn asks for the full message back (RET=FULL), zero for the headers only
    // (RET=HDRS).
    return Format(dsnReturn ? "MAIL FROM:<%s> RET=FULL ENVID=%s\r\n" : "MAIL FROM:<%s> RET=HDRS ENVID=%s\r\n",
                  from.c_str(), envelopeId.c_str());
}

bool CSMTPConnection::SendRCPTForRecipient(int dsnNotify, const CSMTPAddress& recipient) {
    // A refused address sends nothing; only its text, stripped of line breaks, is logged.
    if (!recipient.IsSafeForEnvelope()) {
        Log(Format("CSMTPConnection::SendRCPTForRecipient, refused an address holding a line break or an angle "
                   "bracket: %s",
                   HeaderValueText(recipient.m_sEmailAddress).c_str()),
            LogLevel::Basic);
        return false;
    }
    std::string command;
    if (dsnNotify == -1 || !m_bServerSupportsDSN) {
        command = Format("RCPT TO:<%s>\r\n", recipient.m_sEmailAddress.c_str());
    } else {
        std::string notify;
        // The bits combine in order: 3 gives "SUCCESS,FAILURE", 6 gives "FAILURE,DELAY", and 0 or
        // no known bit gives "NEVER".
        if (dsnNotify & 1)
            notify = "SUCCESS";
        if (dsnNotify & 2)
            notify += notify.empty() ? "FAILURE" : ",FAILURE";
        if (dsnNotify & 4)
            notify += notify.empty() ? "DELAY" : ",DELAY";
        if (notify.empty())
            notify = "NEVER";
        command = Format("RCPT TO:<%s> NOTIFY=%s\r\n", recipient.m_sEmailAddress.c_str(), notify.c_str());
    }
    if (!SendCommand(command)) {
        Log(Format("CSMTPConnection::SendRCPTForRecipient, Failed in call to send RCPT command: %s",
                   m_sLastCommandResponse.c_str()),
            LogLevel::Basic);
        return false;
    }
    // 251 is the SMTP reply for a recipient that is not local and will be forwarded, and counts as
    // accepted.
    if (!ReadCommandResponse1(250, 251)) {
        Log(Format("CSMTPConnection::SendRCPTForRecipient, Response not 250 or 251: %s",
                   m_sLastCommandResponse.c_str()),
            LogLevel::Basic);
        return false;
    }
    return true;
}

// --- DNS ---

bool CSMTPConnection::MXLookup(const std::string& domain, std::vector<std::string>& hosts,
                               std::vector<uint16_t>& preferences, uint16_t, void*) {
    // Cleared first, so every false return leaves both lists empty.
    hosts.clear();
    preferences.clear();
    std::vector<platform::MxRecord> records;
    if (!m_DnsBinding.QueryMx(domain, m_nTimeout, records))
        return false;
    // A domain that publishes a null MX refuses mail, so the lookup fails with the DNS no-records
    // status as last error.
    if (platform::HoldsNullMx(records)) {
        Log(Format("CSMTPConnection::MXLookup, the domain %s takes no mail (null MX)", domain.c_str()),
            LogLevel::Basic);
        platform::SetLastError(platform::dnsstatus::kNoRecords);
        return false;
    }
    // Hosts and preferences stay parallel, one index per record, in the order the query returned
    // them; nothing is sorted here.
    for (const platform::MxRecord& record : records) {
        hosts.push_back(record.host);
        preferences.push_back(record.preference);
    }
    return true;
}

}  // namespace qvEmailFramework
