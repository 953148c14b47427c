#pragma once
// CSMTPConnection: one SMTP client session. It opens a TCP connection to a mail server (directly or through a
// SOCKS4, SOCKS5 or HTTP proxy, optionally from a given local address), reads the greeting, introduces itself with
// HELO or EHLO, logs in (CRAM-MD5, LOGIN, PLAIN or NTLM), sends composed messages, memory buffers or prepared
// message files with MAIL FROM, RCPT TO and DATA, and ends with QUIT. Every step goes to the send log; lines that
// carry credentials never do.
//
// Results are BOOL-like (false on failure, with the server's last reply kept for the caller's message); socket
// errors become the thread's last error. CSMTPException leaves the session only for a missing authentication
// method, an unexpected NTLM reply, an attachment that cannot be read (before DATA) and exhausted memory.
//
// A session is used by one thread at a time and holds no locks. It owns its socket; settings are public members
// set between construction and Connect.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Logging.h"
#include "mailclient/DnsLookup.h"
#include "mailclient/NTLMClientAuth.h"
#include "mailclient/SMTPMessage.h"
#include "mailclient/WSocket.h"
#include "platform/FileDescriptor.h"

namespace qvEmailFramework {

class CSMTPConnection : public CNTLMClientAuth {
  public:
    enum AuthenticationMethod {
        AUTH_NONE = 0,
        AUTH_CRAM_MD5 = 1,
        AUTH_LOGIN = 2,
        AUTH_PLAIN = 3,
        AUTH_NTLM = 4,
        AUTH_AUTO = 5
    };
    enum ProxyType { ptNone = 0, ptSocks4 = 1, ptSocks5 = 2, ptHTTP = 3 };

    CSMTPConnection();
    ~CSMTPConnection() override;

    bool Connect(const char* host, int method = AUTH_NONE, const char* user = nullptr, const char* password = nullptr,
                 int port = 25);
    // TRUE only when QUIT was answered with 221; the socket is closed in every case. After a reply that timed out
    // the answer to QUIT is waited for a second at most.
    bool Disconnect(bool sendQuit = true);
    bool SendMessage(CSMTPMessage& message);

    // A message already in its wire form (dot-stuffed, with its header), sent in pieces of `chunkSize`.
    bool SendMessage(const char* buffer, int length, const std::vector<CSMTPAddress>& recipients,
                     const CSMTPAddress& from, int chunkSize = 4096, int dsnNotify = -1, int dsnReturn = 0);
    // A prepared message file to the addresses of its To header.
    bool SendMessage(const std::string& path, const CSMTPAddress& from, int dsnNotify = -1, int dsnReturn = 0);
    // A prepared message file to a list of recipients.
    bool SendMessage(const std::string& path, const std::vector<CSMTPAddress>& recipients, const CSMTPAddress& from,
                     int dsnNotify = -1, int dsnReturn = 0);
    // A prepared message file to one recipient; the session must be connected.
    bool SendSingleMessage(const std::string& path, const CSMTPAddress& recipient, const CSMTPAddress& from,
                           int dsnNotify = -1, int dsnReturn = 0);
    // A prepared message file to the message's To, Cc and Bcc lists (each with the message's DSN notify); a
    // refused recipient keeps its reply as its delivery status (800 for a temporary refusal).
    bool SendSingleMessage(const std::string& path, CSMTPMessage& message, const CSMTPAddress& from, int dsnNotify = -1,
                           int dsnReturn = 0);

    std::string GetLastCommandResponse() const { return m_sLastCommandResponse; }
    int GetLastCommandResponseCode() const { return m_nLastCommandResponseCode; }
    bool IsConnected() const { return m_bConnected != 0; }
    // Whether the server's EHLO reply offered delivery status notifications.
    bool ServerSupportsDSN() const { return m_bServerSupportsDSN; }

    // The mail exchangers of `domain`, most preferred first; false when the lookup failed, when the resolver is not
    // bound (last error ERROR_CALL_NOT_IMPLEMENTED) and, with a log entry, when the domain takes no mail (a null
    // MX; last error DNS_INFO_NO_RECORDS).
    bool MXLookup(const std::string& domain, std::vector<std::string>& hosts, std::vector<uint16_t>& preferences,
                  uint16_t options = 0, void* reserved = nullptr);

    // Hooks a derived class may replace.
    // Asked before each chunk of a buffer or file transfer; false ends it.
    virtual bool OnSendProgress(uint64_t sent, uint64_t total);
    // One entry in the send log at `level`.
    virtual void Log(const std::string& text, LogLevel level);
    virtual std::string EmptyTextHook() { return std::string(); }

    // The NTLM phases (CNTLMClientAuth).
    SECURITY_STATUS NTLMAuthPhase1(const uint8_t* token, unsigned length) override;
    SECURITY_STATUS NTLMAuthPhase2(uint8_t* buffer, unsigned size, unsigned* length) override;
    SECURITY_STATUS NTLMAuthPhase3(const uint8_t* token, unsigned length) override;

    // The log texts of one send form (each form has its own).
    struct SendTexts;

    // --- settings ---
    CDnsApiBinding m_DnsBinding;
    CWSocket m_Socket;
    int m_nReserved1 = 0;
    int m_nReserved2 = 4;
    int m_bAppendDomain = 1;               // the automatic HELO name gets the machine's DNS domain
    std::string m_sHeloHostname = "auto";  // empty or holding "auto": the session finds it
    int m_nTimeout = 5000;                 // ms, for each whole reply, the connect and each proxy handshake
    int m_nProxyType = ptNone;
    std::string m_sProxyServer;
    int m_nProxyPort = 1080;
    std::string m_sBoundAddress;   // local address to bind before connecting; empty: no bind
    std::string m_sProxyUserName;  // SOCKS5 and HTTP proxy credentials, used when the user is not empty
    std::string m_sProxyPassword;
    std::string m_sUserAgent;  // sent to an HTTP proxy when not empty
    std::string m_sReserved;

  protected:
    virtual bool ReadCommandResponse1(int expected, int alternative);
    virtual bool ReadCommandResponse2(int expected);
    virtual std::string FormMailFromCommand(const std::string& from, int dsnNotify, int dsnReturn,
                                            std::string& envelopeId);
    virtual int ChooseAuthMethod(const std::string& authList);
    virtual bool CramLogin(const char* user, const char* password);
    virtual bool AuthLogin(const char* user, const char* password);
    virtual bool AuthPlain(const char* user, const char* password);

    bool ReadResponse();
    bool SendCommand(const char* data, size_t length, bool log);
    bool SendCommand(const std::string& text, bool log = true) { return SendCommand(text.data(), text.size(), log); }
    void CreateSocket();
    void CloseSocket();
    void _Connect(const char* host, int port);
    void ConnectViaSocks4(const char* host, int port);
    void ConnectViaSocks5(const char* host, int port);
    void ConnectViaHTTPProxy(const char* host, int port);
    void DetermineHeloHost();
    bool ConnectSMTP();
    bool ConnectESMTP(const char* helo, const char* user, const char* password, int method);
    bool SendRCPTForRecipient(int dsnNotify, const CSMTPAddress& recipient);
    bool SendBodyPieces(const std::vector<WirePiece>& pieces);

  private:
    enum class StepResult { Done, SendFailed, ReplyFailed };
    // What becomes of a refused recipient: skipped, the end of the send, or kept as its delivery status.
    enum class RefusalPolicy { Skip, Stop, Record };

    // The text of the last reply without its code and blank.
    std::string ReplyText() const;
    // A step's log text filled by the convention of SendTexts.
    std::string StepText(const char* format) const;
    // One command and its expected reply; a failure logs the step's text.
    StepResult CommandStep(const std::string& command, bool logCommand, int expected, const char* sendFailed,
                           const char* replyFailed);
    // The same for MAIL, DATA and the end of data: a wrong reply also sets ERROR_BAD_COMMAND.
    bool EnvelopeStep(const std::string& command, int expected, const char* sendFailed, const char* replyFailed);
    bool SendMailFrom(const CSMTPAddress& from, int dsnNotify, int dsnReturn, std::string& envelopeId,
                      const SendTexts& texts);
    bool SendRecipients(const std::vector<CSMTPAddress*>& recipients, int dsnNotify, const SendTexts& texts,
                        RefusalPolicy policy);
    bool SendData(const SendTexts& texts);
    bool SendEnd(const SendTexts& texts);
    // The checks every file form makes before MAIL: a regular file, neither empty nor of 4 GiB or more.
    bool OpenMessageFile(const std::string& path, const SendTexts& texts, platform::FileDescriptor& file,
                         uint64_t& size);
    bool StreamFile(int fd, uint64_t size, const std::string& path, const SendTexts& texts);
    // A prepared message file to `recipients`: `dsnNotify` goes with MAIL, `recipientNotify` with each RCPT.
    bool SendFile(const std::string& path, const std::vector<CSMTPAddress*>& recipients, const CSMTPAddress& from,
                  int dsnNotify, int recipientNotify, int dsnReturn, const SendTexts& texts, RefusalPolicy policy);
    bool SingleMessageAllowed(const CSMTPAddress& from);
    // Ends an AUTH exchange whose challenge gets no answer with "*" (RFC 4954) and reads the server's reply.
    void CancelAuthentication();

    int m_bConnected = 0;
    // The last reply did not come whole in time (the thread's last error is then WSAETIMEDOUT).
    bool m_bReplyTimedOut = false;
    std::string m_sLastCommandResponse;
    int m_nLastCommandResponseCode = 0;
    bool m_bServerSupportsDSN = false;
    bool m_bDSNNoticeLogged = false;
    // The server sent an NTLM challenge and waits for its answer.
    bool m_bAuthAnswerPending = false;
};

// 32 upper-case hexadecimal digits of a new UUID.
std::string CreateDsnEnvelopeId();

}  // namespace qvEmailFramework
