// The e-mail client against real software on loopback ports: aiosmtpd (LOGIN, PLAIN, CRAM-MD5 and NTLM through
// gss-ntlmssp in its test handler, the DSN extension), with Python's email package reading back what arrived;
// dante-server for SOCKS4 and SOCKS5, microsocks with a user and password, tinyproxy with Basic credentials for
// CONNECT; and python3-dnslib as a scripted DNS server. Each group of cases starts its peers on free ports in a
// folder of its own and stops them by their process ids. A group whose peer program is not installed ends with
// ctest's skip code 77.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "LogCapture.h"
#include "TestSupport.h"
#include "mailclient/DnsLookup.h"
#include "mailclient/EmailFramework.h"
#include "mailclient/SMTPConnection.h"
#include "mailclient/SMTPException.h"
#include "peers/PeerProcess.h"
#include "platform/Dns.h"
#include "platform/ErrorText.h"

namespace {

using testsupport::RandomBytes;

using namespace qvEmailFramework;
using peers::Peer;
using peers::PeerFolder;
using testsupport::FreeLoopbackPort;

// Every Python peer script and every module probe in this file runs through this interpreter path.
const std::string kPython = "/usr/bin/python3";
// TARVIK_PEER_DIR must be defined when this file is compiled; smtppeer.py and dnspeer.py are
// looked up in that folder.
const std::string kHere = TARVIK_PEER_DIR;
const std::string kFolders = "tarvik-smtp-peers";  // the name each group's folder in /tmp starts with

// Ends the whole run with the skip code when a peer program or module is missing.
void Require(const std::string& what, bool present) {
    if (!present) {
        std::printf("SKIP: %s is not installed\n", what.c_str());
        // std::_Exit below does not flush stdio buffers, so without this flush the SKIP line could
        // be lost when stdout is a pipe or a file.
        std::fflush(stdout);
        // std::_Exit skips destructors and atexit handlers, so nothing set up so far is torn down
        // here. The whole test binary ends, and every later group in it ends with it, with 77 as
        // the exit code.
        std::_Exit(77);
    }
}
bool Installed(const std::string& path) {
    // X_OK asks whether this process may execute the file, so a missing program and one without
    // execute permission both count as not installed.
    return ::access(path.c_str(), X_OK) == 0;
}
bool PythonHas(const std::string& module) {
    // The shell runs the probe, and the import's failure makes the interpreter exit non-zero. A
    // missing interpreter also gives a non-zero status, so the module then counts as absent. The
    // module name goes unquoted inside the single quotes, so it must be a plain dotted name.
    return std::system((kPython + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

// Reads the "key=value" lines the peer writes. The split is at the first '=', so
// "mail_options=RET=FULL ENVID=x" gives the key "mail_options" and the value "RET=FULL ENVID=x".
// Lines without '=' are skipped, a repeated key keeps its last value, and a missing file gives an
// empty map, so the tests' operator[] lookups then yield "".
std::map<std::string, std::string> KeyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// The aiosmtpd peer: users "alice" (LOGIN, PLAIN, CRAM-MD5) and TESTDOM\alice (NTLM).
class SmtpPeer {
  public:
    static constexpr const char* kUser = "alice";
    // The login test searches the captured framework log for this exact text after every method
    // has run.
    static constexpr const char* kPassword = "S3cret:pw!";

    // Each start gets a fresh output folder, out-1, out-2 and so on, numbered by a counter shared
    // by all SmtpPeer objects. This keeps two peers in one PeerFolder from writing into the same
    // folder. Extra arguments such as "--dsn" or "--ntlm" are appended to the peer's command line.
    void Start(PeerFolder& folder, const std::vector<std::string>& extra = {}) {
        m_Out = folder / ("out-" + std::to_string(++s_Count));
        std::filesystem::create_directories(m_Out);
        testsupport::WriteFile(folder / "users", std::string(kUser) + ":" + kPassword + "\n");
        port = static_cast<uint16_t>(FreeLoopbackPort());
        std::vector<std::string> args = {
            kPython,   kHere + "/smtppeer.py", "--port", std::to_string(port), "--out", m_Out,
            "--users", folder / "users"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The peer's log sits beside its output folder as out-N.log, and its text is printed if
        // the start fails.
        ASSERT_TRUE(m_Peer.Start(args, m_Out + ".log", {port})) << testsupport::ReadFile(m_Out + ".log");
    }
    void Stop() { m_Peer.Stop(); }
    // For example, File(3, "envelope") is "<out>/3.envelope". The tests also read the kinds
    // "summary" and "raw", and "partN" for each decoded leaf part.
    std::string File(int message, const std::string& kind) const {
        return m_Out + "/" + std::to_string(message) + "." + kind;
    }
    std::map<std::string, std::string> Envelope(int message) const { return KeyValues(File(message, "envelope")); }
    std::map<std::string, std::string> Summary(int message) const { return KeyValues(File(message, "summary")); }
    std::string Log() const { return testsupport::ReadFile(m_Out + ".log"); }
    // Counts one more message the test has had this peer take and gives its number: the peer numbers the
    // messages it takes 1, 2, ... in its own output folder.
    int NextMessage() { return ++m_Taken; }

    uint16_t port = 0;

  private:
    // Shared by every instance in the process and never reset, so folder numbers keep rising
    // across suites.
    static inline int s_Count = 0;
    std::string m_Out;
    // Must advance exactly once for each message this peer accepts, in the same order, or a test
    // reads another message's files. The peer is shared by every test of its suite, so the count
    // carries over from earlier tests. Refused logins send nothing and are not counted.
    int m_Taken = 0;
    Peer m_Peer;
};

// Every case runs with the framework's log captured and its host facts fixed.
class PeerCase : public ::testing::Test {
  protected:
    // The framework settings are process-wide. They are saved here and restored by the destructor,
    // so a test's own changes, such as ntlmCredentialsFile or the Admin build, do not reach the
    // next test. hostName and dnsDomain together give the HELO name "client.example.test" that the
    // login test checks.
    PeerCase() {
        m_Saved = GetFrameworkSettings();
        FrameworkSettings settings;
        settings.logging = m_Log.Log();
        settings.hostName = "client";
        settings.dnsDomain = "example.test";
        SetFrameworkSettings(settings);
    }
    // The destructor body runs before the members are destroyed, so the saved settings replace the
    // ones that log into m_Log before m_Log goes away.
    ~PeerCase() override { SetFrameworkSettings(m_Saved); }

    testsupport::LogCapture m_Log;
    FrameworkSettings m_Saved;
};

// A message with every kind of part whose bytes must survive the trip: the text, three more quoted-printable
// text parts and four attachments.
struct SentMessage {
    CSMTPMessage message;
    std::string subject;
    std::vector<std::string> parts;  // each leaf part's bytes as the reader must decode them, in order
};

// The attachment files are written into the given folder and added by path, so the folder must
// stay in place while the message is sent.
SentMessage RichMessage(PeerFolder& folder) {
    SentMessage sent;
    CSMTPMessage& m = sent.message;
    // The display name holds a comma, so it is quoted to stay a single address.
    m.m_From = CSMTPAddress("\"Sender, Test\" <sender@x.test>");
    m.AddRecipient(CSMTPAddress("one@x.test"));
    m.AddRecipient(CSMTPAddress("Two <two@x.test>"));
    m.AddRecipient(CSMTPAddress("copy@x.test"), CSMTPMessage::CC);
    // The BCC recipient must appear in the envelope's recipients but nowhere in the raw message;
    // ExpectArrived checks both.
    m.AddRecipient(CSMTPAddress("hidden@x.test"), CSMTPMessage::BCC);
    m.SetCharset("UTF-8");
    // The subject is four copies of a phrase with umlauts and an em dash. The reader must give it
    // back unchanged, which the UTF-8 charset set above makes possible.
    for (int i = 0; i < 4; ++i)
        sent.subject += "Grüße aus Köln — Ärger über Öl ";
    m.m_sSubject = sent.subject;
    // The body opens with a dot line, then has a line of two dots and a line holding only a dot.
    // Its 200-character run is longer than a quoted-printable line may be, and it also contains an
    // '=', which that encoding must escape.
    std::string text = ".leading dot\r\n..two dots\r\n.\r\nmiddle\r\n" + std::string(200, 'q') + " = end\r\n";
    m.SetPlainTextBody(text);
    sent.parts.push_back(text);
    // Quoted-printable: empty, 57 and 58 bytes with dot lines.
    std::string dots = ".a\r\n." + std::string(52, 'x');
    for (const std::string& content : {std::string(), dots, dots + "."}) {
        CSMTPBodyPart part;
        part.SetText(content);
        m.AddBodyPart(part);
        sent.parts.push_back(content);
    }
    // The part before the first attachment ends with the line break of the attachment's opening blank line.
    sent.parts.back() += "\r\n";
    // Base64: empty, one full line (57 bytes), one byte more; and bytes with lone CR and LF and dot lines.
    std::string lines = "a\rb\nc\r\n.d\n.\r\n." + RandomBytes(3000, 1);
    int index = 0;
    for (const std::string& content : {std::string(), RandomBytes(57, 2), RandomBytes(58, 3), lines}) {
        // The files are named attachment0.bin to attachment3.bin in this order, which is the order
        // ExpectArrived checks as parts 4 to 7.
        std::string name = folder / ("attachment" + std::to_string(index++) + ".bin");
        testsupport::WriteFile(name, content);
        EXPECT_EQ(m.AddMultipleAttachments(name), 1);
        sent.parts.push_back(content);
    }
    return sent;
}

// Parts 0 to 3 must arrive as text/plain in quoted-printable with no file name. Parts 4 to 7 must
// arrive as base64 application/octet-stream, where part i carries the file name
// attachment(i-4).bin. Asserting the part count first stops the test before it reads part files
// that do not exist.
void ExpectArrived(const SmtpPeer& peer, int index, const SentMessage& sent) {
    auto summary = peer.Summary(index);
    EXPECT_EQ(summary["subject"], sent.subject);
    EXPECT_EQ(summary["multipart"], "1");
    EXPECT_EQ(summary["defects"], "0");
    ASSERT_EQ(summary["parts"], std::to_string(sent.parts.size()));
    for (size_t i = 0; i < sent.parts.size(); ++i) {
        std::string part = "part" + std::to_string(i);
        bool attachment = i >= 4;
        EXPECT_EQ(summary[part + ".type"], attachment ? "application/octet-stream" : "text/plain");
        EXPECT_EQ(summary[part + ".encoding"], attachment ? "base64" : "quoted-printable");
        EXPECT_EQ(summary[part + ".filename"], attachment ? "attachment" + std::to_string(i - 4) + ".bin" : "");
        EXPECT_EQ(testsupport::ReadFile(peer.File(index, part)), sent.parts[i]) << part;
    }
    auto envelope = peer.Envelope(index);
    EXPECT_EQ(envelope["from"], "sender@x.test");
    // The envelope lists all four recipients in the order they were added, the hidden one
    // included.
    EXPECT_EQ(envelope["rcpt"], "one@x.test two@x.test copy@x.test hidden@x.test");
    std::string raw = testsupport::ReadFile(peer.File(index, "raw"));
    EXPECT_EQ(raw.find("hidden@x.test"), std::string::npos);
}

// --- aiosmtpd: logins and what arrives ---

class SmtpServer : public PeerCase {
  protected:
    // Runs once for the suite. Two peers share one folder: a plain one and one started with
    // "--dsn". They are heap objects held by static pointers, so they live from the suite's setup
    // to its teardown.
    static void SetUpTestSuite() {
        Require("python3-aiosmtpd", PythonHas("aiosmtpd"));
        s_Folder = new PeerFolder(kFolders);
        s_Smtp = new SmtpPeer();
        s_Smtp->Start(*s_Folder);
        s_Dsn = new SmtpPeer();
        s_Dsn->Start(*s_Folder, {"--dsn"});
    }
    // The peers are deleted before the folder they write into.
    static void TearDownTestSuite() {
        delete s_Dsn;
        delete s_Smtp;
        delete s_Folder;
    }
    static inline PeerFolder* s_Folder = nullptr;
    static inline SmtpPeer* s_Smtp = nullptr;
    static inline SmtpPeer* s_Dsn = nullptr;
};

// For each of LOGIN, PLAIN and CRAM-MD5, one session logs in and sends a message, and a second one
// with a wrong password must be refused. Only the sent messages advance the peer's message count.
TEST_F(SmtpServer, EachLoginMethodWithRightAndWrongPassword) {
    for (int method : {CSMTPConnection::AUTH_LOGIN, CSMTPConnection::AUTH_PLAIN, CSMTPConnection::AUTH_CRAM_MD5}) {
        CSMTPConnection session;
        ASSERT_TRUE(session.Connect("127.0.0.1", method, SmtpPeer::kUser, SmtpPeer::kPassword, s_Smtp->port))
            << method << " " << session.GetLastCommandResponse();
        CSMTPMessage message;
        message.m_From = CSMTPAddress("alice@x.test");
        message.AddRecipient(CSMTPAddress("bob@x.test"));
        message.m_sSubject = "method " + std::to_string(method);
        message.SetPlainTextBody("hello");
        EXPECT_TRUE(session.SendMessage(message)) << session.GetLastCommandResponse();
        EXPECT_TRUE(session.Disconnect(true));
        // The index also counts messages that earlier tests of this suite had this peer take.
        const int index = s_Smtp->NextMessage();
        EXPECT_EQ(s_Smtp->Envelope(index)["login"], SmtpPeer::kUser);
        EXPECT_EQ(s_Smtp->Envelope(index)["helo"], "client.example.test");

        CSMTPConnection refused;
        EXPECT_FALSE(refused.Connect("127.0.0.1", method, SmtpPeer::kUser, "wrong", s_Smtp->port)) << method;
        EXPECT_EQ(refused.GetLastCommandResponseCode(), 221);  // the session was ended with QUIT
    }
    std::string captured = m_Log.Text();
    EXPECT_EQ(captured.find(SmtpPeer::kPassword), std::string::npos);
}

// s_Smtp was started without "--ntlm", so the automatic choice falls to CRAM-MD5. The count must
// be exactly one, and the log text is matched verbatim, double space included.
TEST_F(SmtpServer, AutomaticChoiceOnAServerWithoutNtlmTakesCramMd5) {
    CSMTPConnection session;
    ASSERT_TRUE(
        session.Connect("127.0.0.1", CSMTPConnection::AUTH_AUTO, SmtpPeer::kUser, SmtpPeer::kPassword, s_Smtp->port));
    EXPECT_EQ(m_Log.Count("Tarvik  SMTP Services send AUTH CRAM-MD5"), 1);
    session.Disconnect(true);
}

TEST_F(SmtpServer, ComposedMessageArrivesWithEveryByteAndHeader) {
    // This folder holds only this test's attachment files, apart from the suite's peer folder.
    PeerFolder files(kFolders);
    SentMessage sent = RichMessage(files);
    CSMTPConnection session;
    ASSERT_TRUE(
        session.Connect("127.0.0.1", CSMTPConnection::AUTH_PLAIN, SmtpPeer::kUser, SmtpPeer::kPassword, s_Smtp->port));
    ASSERT_TRUE(session.SendMessage(sent.message)) << session.GetLastCommandResponse();
    session.Disconnect(true);
    ExpectArrived(*s_Smtp, s_Smtp->NextMessage(), sent);
}

TEST_F(SmtpServer, SinglePartTextKeepsItsDotLines) {
    CSMTPConnection session;
    ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, s_Smtp->port));
    CSMTPMessage message;
    message.m_From = CSMTPAddress("alice@x.test");
    message.AddRecipient(CSMTPAddress("bob@x.test"));
    message.m_sSubject = "";
    // The body has a line holding only a dot, a line starting with a dot and no final line break.
    // It must arrive with these lines unchanged and a CRLF added at the end.
    message.SetPlainTextBody(".\r\n.x\r\nlast");
    ASSERT_TRUE(session.SendMessage(message));
    session.Disconnect(true);
    const int index = s_Smtp->NextMessage();
    std::string raw = testsupport::ReadFile(s_Smtp->File(index, "raw"));
    // The body is everything after the first blank line, which ends the header block.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), ".\r\n.x\r\nlast\r\n");
    EXPECT_EQ(s_Smtp->Summary(index)["subject"], "");
    EXPECT_EQ(s_Smtp->Summary(index)["part0.type"], "text/plain");
}

// s_Smtp does not offer DSN and s_Dsn, started with "--dsn", does. The expectations below show
// what the notify value 6 and the return type 1 become on the wire where the extension is offered.
TEST_F(SmtpServer, DsnParametersOnlyWhereTheServerOffersThem) {
    for (SmtpPeer* peer : {s_Smtp, s_Dsn}) {
        CSMTPConnection session;
        ASSERT_TRUE(
            session.Connect("127.0.0.1", CSMTPConnection::AUTH_AUTO, SmtpPeer::kUser, SmtpPeer::kPassword, peer->port));
        CSMTPMessage message;
        message.m_From = CSMTPAddress("alice@x.test");
        message.AddRecipient(CSMTPAddress("bob@x.test"));
        message.SetPlainTextBody("dsn");
        message.m_nDSNNotify = 6;
        message.m_nDSNReturnType = 1;
        EXPECT_TRUE(session.SendMessage(message)) << session.GetLastCommandResponse();
        session.Disconnect(true);
        auto envelope = peer->Envelope(peer->NextMessage());
        if (peer == s_Dsn) {
            // ENVID is compared with whatever the message holds once SendMessage has returned.
            EXPECT_EQ(envelope["mail_options"], "RET=FULL ENVID=" + message.m_sDSNEnvelopeID);
            EXPECT_EQ(envelope["rcpt_options"], "NOTIFY=FAILURE,DELAY");
        } else {
            // Without the extension offered, neither MAIL FROM nor RCPT TO may carry parameters.
            EXPECT_EQ(envelope["mail_options"], "");
            EXPECT_EQ(envelope["rcpt_options"], "");
        }
    }
}

// --- NTLM against gss-ntlmssp ---

// gss-ntlmssp's user file splits its lines at every ':', so this password has none.
constexpr const char* kNtlmPassword = "N7lm-Pass!";

class Ntlm : public PeerCase {
  protected:
    static void SetUpTestSuite() {
        Require("python3-aiosmtpd", PythonHas("aiosmtpd"));
        Require("python3-gssapi", PythonHas("gssapi"));
        // The x86-64 library path is tried first, then any multiarch folder through a shell glob.
        // ls exits non-zero when the glob matches nothing.
        Require("gss-ntlmssp", std::filesystem::exists("/usr/lib/x86_64-linux-gnu/gssntlmssp/gssntlmssp.so") ||
                                   std::system("ls /usr/lib/*/gssntlmssp/gssntlmssp.so >/dev/null 2>&1") == 0);
        s_Folder = new PeerFolder(kFolders);
        // gss-ntlmssp checks logins against this file when it serves.
        testsupport::WriteFile(*s_Folder / "ntlm-users", "TESTDOM:alice:" + std::string(kNtlmPassword) + "\n");
        ::setenv("NTLM_USER_FILE", (*s_Folder / "ntlm-users").c_str(), 1);
        s_Smtp = new SmtpPeer();
        s_Smtp->Start(*s_Folder, {"--ntlm"});
        ::unsetenv("NTLM_USER_FILE");
    }
    static void TearDownTestSuite() {
        delete s_Smtp;
        delete s_Folder;
    }
    // Disconnects even when sending failed, and returns only the result of the send.
    bool SendOne(CSMTPConnection& session) {
        CSMTPMessage message;
        message.m_From = CSMTPAddress("alice@x.test");
        message.AddRecipient(CSMTPAddress("bob@x.test"));
        message.SetPlainTextBody("ntlm");
        bool ok = session.SendMessage(message);
        session.Disconnect(true);
        return ok;
    }
    static inline PeerFolder* s_Folder = nullptr;
    static inline SmtpPeer* s_Smtp = nullptr;
};

TEST_F(Ntlm, ExplicitUserLogsInAndAWrongPasswordIsRefused) {
    CSMTPConnection session;
    // The user name carries its domain before a backslash, written "\\" in the C++ string.
    ASSERT_TRUE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_NTLM, "TESTDOM\\alice", kNtlmPassword, s_Smtp->port))
        << session.GetLastCommandResponse() << s_Smtp->Log();
    EXPECT_TRUE(SendOne(session));
    EXPECT_EQ(s_Smtp->Envelope(s_Smtp->NextMessage())["login"], "TESTDOM\\alice");

    CSMTPConnection refused;
    EXPECT_FALSE(refused.Connect("127.0.0.1", CSMTPConnection::AUTH_NTLM, "TESTDOM\\alice", "wrong", s_Smtp->port));
}

TEST_F(Ntlm, AutomaticChoicePrefersNtlmWithTheGivenUser) {
    CSMTPConnection session;
    ASSERT_TRUE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_AUTO, "TESTDOM\\alice", kNtlmPassword, s_Smtp->port))
        << s_Smtp->Log();
    EXPECT_TRUE(SendOne(session));
    EXPECT_EQ(s_Smtp->Envelope(s_Smtp->NextMessage())["login"], "TESTDOM\\alice");  // an NTLM login, not a LOGIN one
}

// With no credentials given and no credentials file set, the NTLM connect must fail. The file then
// names the domain, the user and the password separated by colons. The setting changed below is
// restored by PeerCase's destructor.
TEST_F(Ntlm, DefaultCredentialsComeFromThePrivateFileOnly) {
    CSMTPConnection without;
    EXPECT_FALSE(without.Connect("127.0.0.1", CSMTPConnection::AUTH_NTLM, nullptr, nullptr, s_Smtp->port));

    std::string path = *s_Folder / "default-credentials";
    testsupport::WriteFile(path, "TESTDOM:alice:" + std::string(kNtlmPassword) + "\n");
    ::chmod(path.c_str(), 0600);
    FrameworkSettings settings = GetFrameworkSettings();
    settings.ntlmCredentialsFile = path;
    SetFrameworkSettings(settings);
    CSMTPConnection session;
    ASSERT_TRUE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_NTLM, nullptr, nullptr, s_Smtp->port))
        << s_Smtp->Log();
    EXPECT_TRUE(SendOne(session));
    EXPECT_EQ(s_Smtp->Envelope(s_Smtp->NextMessage())["login"], "TESTDOM\\alice");
    EXPECT_EQ(m_Log.Text().find(kNtlmPassword), std::string::npos);
}

// --- proxies ---

class Proxies : public PeerCase {
  protected:
    // Starts only the SMTP peer that the proxies forward to. Each derived suite then starts its
    // own proxy into s_Proxy and s_ProxyPort; these statics belong to Proxies and are shared by
    // all three proxy suites, which run one after another.
    static void SetUpTestSuite() {
        Require("python3-aiosmtpd", PythonHas("aiosmtpd"));
        s_Folder = new PeerFolder(kFolders);
        s_Smtp = new SmtpPeer();
        s_Smtp->Start(*s_Folder);
    }
    static void TearDownTestSuite() {
        delete s_Proxy;
        delete s_Smtp;
        delete s_Folder;
    }
    // Sets every proxy field on the session; the unauthenticated cases pass an empty user and
    // password.
    static void UseProxy(CSMTPConnection& session, int proxyType, uint16_t proxyPort, const std::string& user,
                         const std::string& password) {
        session.m_nProxyType = proxyType;
        session.m_sProxyServer = "127.0.0.1";
        session.m_nProxyPort = proxyPort;
        session.m_sProxyUserName = user;
        session.m_sProxyPassword = password;
    }
    // A whole session through the proxy: login, a composed message, QUIT.
    void SessionThrough(int proxyType, uint16_t proxyPort, const std::string& user, const std::string& password) {
        CSMTPConnection session;
        UseProxy(session, proxyType, proxyPort, user, password);
        ASSERT_TRUE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_LOGIN, SmtpPeer::kUser, SmtpPeer::kPassword,
                                    s_Smtp->port))
            << session.GetLastCommandResponse() << " " << platform::GetLastError();
        CSMTPMessage message;
        message.m_From = CSMTPAddress("alice@x.test");
        message.AddRecipient(CSMTPAddress("bob@x.test"));
        message.m_sSubject = "proxy " + std::to_string(proxyType);
        message.SetPlainTextBody("through the proxy");
        EXPECT_TRUE(session.SendMessage(message));
        EXPECT_TRUE(session.Disconnect(true));
        // Only a session that got through advances the count. The subject "proxy N" lets the
        // summary show that the message which arrived is the one sent.
        const int index = s_Smtp->NextMessage();
        EXPECT_EQ(s_Smtp->Summary(index)["subject"], message.m_sSubject);
    }
    // The code a refused connect leaves as the thread's last error.
    uint32_t RefusalThrough(int proxyType, uint16_t proxyPort, uint16_t targetPort, const std::string& user,
                            const std::string& password) {
        CSMTPConnection session;
        UseProxy(session, proxyType, proxyPort, user, password);
        // Clearing first makes the returned code come from this connect, not from an earlier call
        // on this thread.
        platform::SetLastError(0);
        EXPECT_FALSE(session.Connect("127.0.0.1", 0, nullptr, nullptr, targetPort));
        return platform::GetLastError();
    }
    static inline PeerFolder* s_Folder = nullptr;
    static inline SmtpPeer* s_Smtp = nullptr;
    static inline Peer* s_Proxy = nullptr;
    static inline uint16_t s_ProxyPort = 0;
};

class Dante : public Proxies {
  protected:
    // In the configuration, danted listens on the internal address and connects out from the
    // external one, with no authentication at either level. The client rule admits any loopback
    // client, and the socks rule allows only TCP CONNECT to loopback targets.
    static void SetUpTestSuite() {
        Require("dante-server", Installed("/usr/sbin/danted"));
        Proxies::SetUpTestSuite();
        s_ProxyPort = static_cast<uint16_t>(FreeLoopbackPort());
        std::string conf = *s_Folder / "danted.conf";
        testsupport::WriteFile(conf, "logoutput: " + *s_Folder / "danted.log" +
                                         "\ninternal: 127.0.0.1 port = " + std::to_string(s_ProxyPort) +
                                         "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n" +
                                         // Only root has users to switch between.
                                         (::getuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "") +
                                         "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                         "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
                                         "  protocol: tcp\n}\n");
        s_Proxy = new Peer();
        // When the start fails, the printed file is danted.log, the logoutput named in the
        // configuration.
        ASSERT_TRUE(s_Proxy->Start({"/usr/sbin/danted", "-f", conf, "-N", "1", "-p", *s_Folder / "danted.pid"},
                                   *s_Folder / "danted.out", {s_ProxyPort}))
            << testsupport::ReadFile(*s_Folder / "danted.log");
    }
};

TEST_F(Dante, Socks4AndSocks5Sessions) {
    SessionThrough(CSMTPConnection::ptSocks4, s_ProxyPort, "", "");
    SessionThrough(CSMTPConnection::ptSocks5, s_ProxyPort, "", "");
}

TEST_F(Dante, TargetRefusedThroughEitherVersionIs58) {
    // FreeLoopbackPort gives a port nothing listens on, so the proxy's connect to the target is
    // refused.
    uint16_t closed = static_cast<uint16_t>(FreeLoopbackPort());
    EXPECT_EQ(RefusalThrough(CSMTPConnection::ptSocks4, s_ProxyPort, closed, "", ""), 58u);
    EXPECT_EQ(RefusalThrough(CSMTPConnection::ptSocks5, s_ProxyPort, closed, "", ""), 58u);
    // Each of the two refusals should log the failed socket at least once.
    EXPECT_GE(m_Log.Count("CSMTPConnection::Connect, Failed to create client socket:"), 2);
}

class Microsocks : public Proxies {
  protected:
    // Started with -u and -P, microsocks asks clients for this user and password.
    static void SetUpTestSuite() {
        Require("microsocks", Installed("/usr/bin/microsocks"));
        Proxies::SetUpTestSuite();
        s_ProxyPort = static_cast<uint16_t>(FreeLoopbackPort());
        s_Proxy = new Peer();
        ASSERT_TRUE(s_Proxy->Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(s_ProxyPort), "-u",
                                    "proxyuser", "-P", "proxy-password"},
                                   *s_Folder / "microsocks.log", {s_ProxyPort}));
    }
};

TEST_F(Microsocks, Socks5WithUserAndPassword) {
    SessionThrough(CSMTPConnection::ptSocks5, s_ProxyPort, "proxyuser", "proxy-password");
}

// Both refusals aim at the SMTP peer's real port, so any refusal comes from the proxy and not from
// the target.
TEST_F(Microsocks, WrongPasswordIs5AndNoCredentialsIs10061) {
    EXPECT_EQ(RefusalThrough(CSMTPConnection::ptSocks5, s_ProxyPort, s_Smtp->port, "proxyuser", "wrong"), 5u);
    EXPECT_EQ(RefusalThrough(CSMTPConnection::ptSocks5, s_ProxyPort, s_Smtp->port, "", ""), 10061u);
}

// A session that counts the progress hook's calls.
class CountingSession : public CSMTPConnection {
  public:
    // Each call must report exactly 4096 bytes more than the last one, or the total on the last
    // call. For a total of 10000, the calls report 4096, 8192 and 10000. Once any call breaks this
    // rule, steady stays false.
    bool OnSendProgress(uint64_t sent, uint64_t total) override {
        ++calls;
        steady = steady && sent == std::min<uint64_t>(last + 4096, total);
        last = sent;
        return true;
    }
    uint64_t calls = 0;
    uint64_t last = 0;
    bool steady = true;
};

TEST_F(Microsocks, TwentyMegabyteFileArrivesByteForByteInItsChunks) {
    // A prepared message file: a header, lines of Base64-like text, some already dot-stuffed, no final line end.
    std::string file = "From: alice@x.test\r\nTo: bob@x.test\r\nSubject: big\r\n\r\n";
    std::string expected = file;
    // The fixed seed makes the generated file the same on every run.
    std::mt19937 random(20);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The loop stops once the file reaches 20 × 1024 × 1024 = 20971520 bytes; the last line it
    // adds carries the file past that size.
    for (int line = 0; file.size() < 20u * 1024 * 1024; ++line) {
        std::string text(76, 'A');
        for (char& c : text)
            c = alphabet[random() % 64];
        if (line % 1000 == 7)
            text = "." + text;  // a dot line, stuffed in the file
        file += (line % 1000 == 7 ? "." : "") + text + "\r\n";
        expected += text + "\r\n";
    }
    file += "end";
    // The file has no line break after "end", but one arrives after it.
    expected += "end\r\n";
    std::string path = *s_Folder / "big.eml";
    testsupport::WriteFile(path, file);

    CountingSession session;
    // Thirty seconds, in the same milliseconds the DNS tests use, for 20 MiB through the proxy.
    session.m_nTimeout = 30000;
    UseProxy(session, CSMTPConnection::ptSocks5, s_ProxyPort, "proxyuser", "proxy-password");
    ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, s_Smtp->port));
    std::vector<CSMTPAddress> to = {CSMTPAddress("bob@x.test")};
    // This form sends the prepared file, with the envelope given here.
    ASSERT_TRUE(session.SendMessage(path, to, CSMTPAddress("alice@x.test"))) << session.GetLastCommandResponse();
    session.Disconnect(true);
    const int index = s_Smtp->NextMessage();
    // One progress call per started 4096-byte block, so a file of 8193 bytes would give 3 calls.
    // The last report equals the file's own size, not what the stuffing on the wire adds.
    EXPECT_EQ(session.calls, (file.size() + 4095) / 4096);
    EXPECT_TRUE(session.steady);
    EXPECT_EQ(session.last, file.size());
    std::string raw = testsupport::ReadFile(s_Smtp->File(index, "raw"));
    EXPECT_EQ(raw.size(), expected.size());
    // EXPECT_TRUE on the comparison keeps a failure from printing two 20 MiB strings; the size
    // check above it gives the short diagnostic.
    EXPECT_TRUE(raw == expected);
}

class Tinyproxy : public Proxies {
  protected:
    static void SetUpTestSuite() {
        Require("tinyproxy", Installed("/usr/bin/tinyproxy"));
        // The SMTP peer must be running first, because ConnectPort limits CONNECT to its port.
        Proxies::SetUpTestSuite();
        s_ProxyPort = static_cast<uint16_t>(FreeLoopbackPort());
        std::string conf = *s_Folder / "tinyproxy.conf";
        testsupport::WriteFile(conf, "Port " + std::to_string(s_ProxyPort) +
                                         "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                         "BasicAuth proxyuser proxy-password\nConnectPort " +
                                         std::to_string(s_Smtp->port) + "\nLogLevel Info\nMaxClients 10\n");
        s_Proxy = new Peer();
        // -d keeps tinyproxy in the foreground, so it stays the child process Peer stops.
        ASSERT_TRUE(
            s_Proxy->Start({"/usr/bin/tinyproxy", "-d", "-c", conf}, *s_Folder / "tinyproxy.log", {s_ProxyPort}));
    }
};

TEST_F(Tinyproxy, ConnectWithBasicCredentials) {
    SessionThrough(CSMTPConnection::ptHTTP, s_ProxyPort, "proxyuser", "proxy-password");
}

// Wrong credentials and no credentials must end with the same code.
TEST_F(Tinyproxy, WrongCredentialsAre1225) {
    EXPECT_EQ(RefusalThrough(CSMTPConnection::ptHTTP, s_ProxyPort, s_Smtp->port, "proxyuser", "wrong"), 1225u);
    EXPECT_EQ(RefusalThrough(CSMTPConnection::ptHTTP, s_ProxyPort, s_Smtp->port, "", ""), 1225u);
}

// --- DNS ---

class Dns : public PeerCase {
  protected:
    // dnspeer.py serves the scripted test domains the tests below ask for, on one free loopback
    // port.
    static void SetUpTestSuite() {
        Require("python3-dnslib", PythonHas("dnslib"));
        s_Folder = new PeerFolder(kFolders);
        s_Port = static_cast<uint16_t>(FreeLoopbackPort());
        s_Peer = new Peer();
        ASSERT_TRUE(s_Peer->Start({kPython, kHere + "/dnspeer.py", "--port", std::to_string(s_Port)},
                                  *s_Folder / "dns.log", {s_Port}));
    }
    static void TearDownTestSuite() {
        delete s_Peer;
        delete s_Folder;
    }
    // A session bound to the scripted server.
    static void Bind(CSMTPConnection& session) {
        session.m_DnsBinding.Load();
        session.m_DnsBinding.m_Server = {"127.0.0.1", s_Port};
    }
    static inline PeerFolder* s_Folder = nullptr;
    static inline Peer* s_Peer = nullptr;
    static inline uint16_t s_Port = 0;
};

// Hosts and preferences are parallel vectors, sorted by ascending preference.
TEST_F(Dns, MailExchangersLowestPreferenceFirst) {
    CSMTPConnection session;
    Bind(session);
    std::vector<std::string> hosts;
    std::vector<uint16_t> preferences;
    ASSERT_TRUE(session.MXLookup("mx.test", hosts, preferences));
    EXPECT_EQ(hosts, (std::vector<std::string>{"mx10.mx.test", "mx20.mx.test", "mx30.mx.test"}));
    EXPECT_EQ(preferences, (std::vector<uint16_t>{10, 20, 30}));
}

// The lookup must still return all 40 exchangers, the first by name and the last with preference
// 40.
TEST_F(Dns, AnAnswerTooLongForUdpComesOverTcp) {
    CSMTPConnection session;
    Bind(session);
    std::vector<std::string> hosts;
    std::vector<uint16_t> preferences;
    ASSERT_TRUE(session.MXLookup("big.test", hosts, preferences));
    ASSERT_EQ(hosts.size(), 40u);
    EXPECT_EQ(hosts.front(), "exchanger-01.big.test");
    EXPECT_EQ(preferences.back(), 40);
}

// A null MX says the domain takes no mail: no host to try, by either lookup.
TEST_F(Dns, NullMxNamesNoHost) {
    CSMTPConnection session;
    Bind(session);
    // The stale entry must be gone after the failed lookup. Three routes are checked: the
    // session's lookup, QueryMXRecords, and the platform's lookup with a 5000 ms limit and an
    // explicit server. Each must report kNoRecords with an empty result, and the first two each
    // log the null MX once.
    std::vector<std::string> hosts = {"stale"};
    std::vector<uint16_t> preferences;
    EXPECT_FALSE(session.MXLookup("nullmx.test", hosts, preferences));
    EXPECT_EQ(platform::GetLastError(), platform::dnsstatus::kNoRecords);
    EXPECT_TRUE(hosts.empty());
    EXPECT_EQ(m_Log.Count("CSMTPConnection::MXLookup, the domain nullmx.test takes no mail (null MX)"), 1);

    std::vector<MXRecord> records;
    EXPECT_EQ(QueryMXRecords(session, "nullmx.test", records), platform::dnsstatus::kNoRecords);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(m_Log.Count("QueryMXRecords, the domain nullmx.test takes no mail (null MX)"), 1);

    const platform::DnsServer server{"127.0.0.1", s_Port};
    std::vector<platform::MxRecord> exchangers;
    EXPECT_FALSE(platform::MxLookup("nullmx.test", 5000, exchangers, &server));
    EXPECT_EQ(platform::GetLastError(), platform::dnsstatus::kNoRecords);
    EXPECT_TRUE(exchangers.empty());
}

// A domain with thousands of mail exchangers: the sorted query keeps them all and asks the addresses of the most
// preferred few only; exchangers whose addresses never come cannot hold it past the time-out. The bounds are
// generous: asking for every address, or waiting for each silent one, goes far past them.
TEST_F(Dns, TheSortedQueryAsksOnlyTheFirstAddressesWithinTheTimeOut) {
    using Clock = std::chrono::steady_clock;
    CSMTPConnection session;
    Bind(session);
    // In milliseconds; the bound for silent.test below is this time-out plus 4000 ms.
    session.m_nTimeout = 3000;
    std::vector<MXRecord> records;
    auto start = Clock::now();
    ASSERT_EQ(QueryMXRecords(session, "many.test", records), 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(records.size(), 2800u);
    EXPECT_EQ(records.front().m_sHost, "x0001.many.test");
    EXPECT_EQ(records.back().m_nPreference, 2800);
    EXPECT_EQ(records[0].m_sAddress, "127.0.0.1");
    EXPECT_EQ(records[1].m_sAddress, "127.0.0.2");
    EXPECT_EQ(records[2].m_sAddress, "127.0.0.3");
    EXPECT_TRUE(std::all_of(records.begin() + 3, records.end(),
                            [](const MXRecord& record) { return record.m_sAddress.empty(); }));

    start = Clock::now();
    // The same vector is reused, so it must hold the three exchangers of silent.test and none of
    // the 2800 from before.
    ASSERT_EQ(QueryMXRecords(session, "silent.test", records), 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000 + 4000));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(
        std::all_of(records.begin(), records.end(), [](const MXRecord& record) { return record.m_sAddress.empty(); }));
}

// A domain with only a CNAME counts as success with no exchangers, and both stale vectors are
// cleared. A name with no data gives kNoRecords, and a name that does not exist gives kNameError.
TEST_F(Dns, CnameOnlyNoDataAndNoSuchDomain) {
    CSMTPConnection session;
    Bind(session);
    std::vector<std::string> hosts = {"stale"};
    std::vector<uint16_t> preferences = {1};
    EXPECT_TRUE(session.MXLookup("cname.test", hosts, preferences));
    EXPECT_TRUE(hosts.empty());
    EXPECT_TRUE(preferences.empty());
    EXPECT_FALSE(session.MXLookup("nodata.test", hosts, preferences));
    EXPECT_EQ(platform::GetLastError(), platform::dnsstatus::kNoRecords);
    EXPECT_FALSE(session.MXLookup("nx.test", hosts, preferences));
    EXPECT_EQ(platform::GetLastError(), platform::dnsstatus::kNameError);

    std::vector<MXRecord> records;
    EXPECT_EQ(QueryMXRecords(session, "nodata.test", records), platform::dnsstatus::kNoRecords);
    // The count is one for the whole test, so only the QueryMXRecords call writes this line; the
    // MXLookup calls above do not.
    EXPECT_EQ(m_Log.Count("SMTP DnsQuery error :"), 1);
}

TEST_F(Dns, UnboundResolverAndTheAdministrationBuild) {
    CSMTPConnection service;
    std::vector<std::string> hosts;
    std::vector<uint16_t> preferences;
    // A session built in the default build, whose binding was never loaded, has no resolver to
    // ask.
    EXPECT_FALSE(service.MXLookup("mx.test", hosts, preferences));
    EXPECT_EQ(platform::GetLastError(), platform::win32::kCallNotImplemented);

    FrameworkSettings settings = GetFrameworkSettings();
    settings.build = FrameworkBuild::Admin;
    SetFrameworkSettings(settings);
    CSMTPConnection admin;
    // In the Admin build, a new session's binding is loaded already; only its server is set here.
    EXPECT_TRUE(admin.m_DnsBinding.IsLoaded());
    admin.m_DnsBinding.m_Server = {"127.0.0.1", s_Port};
    EXPECT_TRUE(admin.MXLookup("mx.test", hosts, preferences));
    EXPECT_EQ(hosts.size(), 3u);
}

TEST_F(Dns, DomainKeyTextRecords) {
    // ProgramDnsBinding is process-wide. Every check below is an EXPECT, so the reset on the last
    // line runs even when one of them fails.
    ProgramDnsBinding().m_Server = {"127.0.0.1", s_Port};
    char buffer[256];
    EXPECT_EQ(QueryDomainKey(false, "s1", "keys.test", buffer, sizeof(buffer)), TXT_FOUND);
    EXPECT_STREQ(buffer, "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3");
    EXPECT_EQ(QueryDomainKey(true, nullptr, "keys.test", buffer, sizeof(buffer)), TXT_FOUND);
    EXPECT_STREQ(buffer, "o=~");
    EXPECT_EQ(QueryDomainKeyPolicy(nullptr, "keys.test", buffer, sizeof(buffer)), TXT_NOT_FOUND);
    char small[8];
    // With 8 bytes, the false form reports the key as not found, while the true form gives
    // "v=DKIM1", whose 7 characters and terminator fill the buffer exactly.
    EXPECT_EQ(QueryDomainKey(false, "s1", "keys.test", small, sizeof(small)), TXT_NOT_FOUND);
    EXPECT_EQ(QueryDomainKey(true, "s1", "keys.test", small, sizeof(small)), TXT_FOUND);
    EXPECT_STREQ(small, "v=DKIM1");
    // A 240-character domain must give TXT_NAME_TOO_LONG.
    EXPECT_EQ(QueryDomainKey(false, nullptr, std::string(240, 'd').c_str(), buffer, sizeof(buffer)), TXT_NAME_TOO_LONG);
    ProgramDnsBinding().m_Server = {};
}

}  // namespace
