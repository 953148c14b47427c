// The gateway over real loopback sockets: what a client sees on the wire, and what stays in the mailbox.
#include "mailstore/POP3Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "foundation/AccountsManager.h"
#include "foundation/FileDigest.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "mailstore/POP3PeerHost.h"

namespace fs = std::filesystem;

namespace {

class FakeHost : public CLogHost {
  public:
    std::string settings;
    std::string GetLogSettingsFolder() const override { return settings; }
    int GetLogLevel() const override { return 3; }
    std::string GetLogVersionText() const override { return "1.2.3.4"; }
    std::string GetLogWindowsVersionText() const override { return "Linux"; }
};

using testsupport::FreeLoopbackPort;

// A raw POP3 client. Every read gives up after 20 s, so a broken server fails a test instead of hanging it.
class Client {
  public:
    // From `source`, one of the loopback addresses (all of 127.0.0.0/8 is loopback).
    explicit Client(int port, const char* source = "127.0.0.1") {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(m_Fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            ADD_FAILURE() << "bind to " << source << " failed";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "connect failed";
    }
    ~Client() { Close(); }
    void Close() {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

    void Send(const std::string& bytes) { ::send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // One reply line without its CR LF; "<closed>" when the server closed first.
    std::string Line() {
        std::string raw;
        if (!ReadUntil("\r\n", raw))
            return "<closed>";
        return raw.substr(0, raw.size() - 2);
    }
    std::string Command(const std::string& line) {
        Send(line + "\r\n");
        return Line();
    }
    // The data of a multi-line reply as sent, up to and including the end marker line.
    std::string Multi() {
        std::string raw;
        if (!ReadUntil("\r\n.\r\n", raw, true))
            return "<closed>" + raw;
        return raw;
    }
    // True when the server closes the connection without sending anything more.
    bool ClosedSilently(int ms = 20000) {
        std::string rest;
        bool closed = !Fill(rest, ms) && m_Buffer.empty();
        return closed;
    }
    // Closes the client's sending side: the server reads the end of the stream, and may still answer.
    void ShutdownSending() { ::shutdown(m_Fd, SHUT_WR); }
    // True when nothing arrives within `ms`.
    bool Quiet(int ms) {
        pollfd item{m_Fd, POLLIN, 0};
        return m_Buffer.empty() && ::poll(&item, 1, ms) == 0;
    }

  private:
    // Reads until the buffer holds `end`; `orAtStart` also accepts the end marker alone (".\r\n") at the start.
    bool ReadUntil(const std::string& end, std::string& out, bool orAtStart = false) {
        for (;;) {
            if (orAtStart && m_Buffer.compare(0, 3, ".\r\n") == 0) {
                out = m_Buffer.substr(0, 3);
                m_Buffer.erase(0, 3);
                return true;
            }
            size_t at = m_Buffer.find(end);
            if (at != std::string::npos) {
                out = m_Buffer.substr(0, at + end.size());
                m_Buffer.erase(0, at + end.size());
                return true;
            }
            std::string ignored;
            if (!Fill(ignored, 20000)) {
                out = m_Buffer;
                return false;
            }
        }
    }
    bool Fill(std::string&, int ms) {
        pollfd item{m_Fd, POLLIN, 0};
        if (::poll(&item, 1, ms) <= 0)
            return false;
        char block[65536];
        ssize_t got = ::recv(m_Fd, block, sizeof block, 0);
        if (got <= 0)
            return false;
        m_Buffer.append(block, static_cast<size_t>(got));
        return true;
    }

    int m_Fd = -1;
    std::string m_Buffer;
};

// The message a multi-line reply carries: the end marker taken off and the dot-stuffing undone.
std::string Unstuff(const std::string& data) {
    std::string body = data.substr(0, data.size() - 3);  // ".\r\n"
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < body.size(); i++) {
        if (lineStart && body[i] == '.')
            i++;
        if (i < body.size())
            out.push_back(body[i]);
        lineStart = i < body.size() && body[i] == '\n';
    }
    return out;
}

class POP3ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host.settings = root / "settings/";
        fs::create_directories(host.settings);
        jo = AddAccount("jo@example.com", "secret");
        settings.m_Address = "127.0.0.1";
        settings.m_UseConfiguredAddress = true;
        settings.m_VersionText = "1.2.3.4";
        settings.m_ComputerName = "testhost";
        settings.m_DnsDomain = "example.com";
    }
    void TearDown() override {
        if (server)
            server->Stop();
    }

    CAccounts* AddAccount(const std::string& address, const std::string& password) {
        auto account = std::make_unique<CAccounts>(address);
        account->m_Address = address;
        account->m_Password = password;
        account->SetDataFolder(root / ("mail/" + CAccounts::MailboxNameOf(address)));
        fs::create_directories(account->GetDataFolder());
        return accounts.Add(std::move(account));
    }
    // The mailboxes of the accounts added so far, as the service makes them when its configuration loads.
    CMailStore& MailStore() {
        mailStore.Load(accounts, {}, &log);
        return mailStore;
    }
    std::string Put(CAccounts* account, const std::string& name, const std::string& content) {
        std::string path = account->GetDataFolder() + "/" + name;
        testsupport::WriteFile(path, content);
        return path;
    }
    void StartServer() {
        port = FreeLoopbackPort();
        settings.m_Port = port;
        server = std::make_unique<CPOP3Server>(settings, MailStore(), &log);
        ASSERT_EQ(server->Start(), CPOP3Server::START_OK);
        ASSERT_TRUE(server->WaitListening(20000)) << server->GetListenResult();
    }
    // A client past the greeting and logged in to jo.
    std::unique_ptr<Client> LoggedIn() {
        auto client = std::make_unique<Client>(port);
        EXPECT_EQ(client->Line().substr(0, 4), "+OK ");
        EXPECT_EQ(client->Command("USER jo@example.com"), "+OK Password required for jo@example.com");
        EXPECT_EQ(client->Command("PASS secret").substr(0, 4), "+OK ");
        return client;
    }
    std::string AllLogs() {
        std::string text;
        for (const auto& item : fs::directory_iterator(host.settings + "Logs"))
            text += testsupport::ReadFile(item.path());
        return text;
    }

    testsupport::TempRoot root;
    FakeHost host;
    CLogging log{host};
    CAccountsManager accounts;
    CMailStore mailStore;
    CAccounts* jo = nullptr;
    POP3ServerSettings settings;
    platform::WorkerSignal signal;  // the service's, for the tests that hand it to the server
    std::unique_ptr<CPOP3Server> server;
    int port = 0;
};

}  // namespace

TEST_F(POP3ServerTest, GreetsLogsInAndListsTheMaildrop) {
    Put(jo, "a.eml", "Subject: a\r\n\r\nA\r\n");      // 17 bytes
    Put(jo, "b.eml", "Subject: bb\r\n\r\nBB\r\n");    // 19 bytes
    Put(jo, "c.eml", "Subject: ccc\r\n\r\nCCC\r\n");  // 21 bytes
    Put(jo, "note.txt", "not a message");
    StartServer();
    Client client(port);
    EXPECT_EQ(client.Line(), "+OK Tarvik POP3  Gateway v1.2.3.4 on testhost ready.");
    EXPECT_EQ(client.Command("CAPA"), "+OK Capability list follows");
    EXPECT_EQ(client.Multi(), "TOP\r\nUSER\r\nUIDL\r\nPIPELINING\r\nCAPA\r\n.\r\n");
    EXPECT_EQ(client.Command("STAT"), "-ERR Command not valid here");
    EXPECT_EQ(client.Command("USER  jo@example.com"), "+OK Password required for jo@example.com");
    EXPECT_EQ(client.Command("PASS secret"), "+OK jo@'s Maildrop has 3 messages (57 bytes)");

    struct Case {
        std::string command, reply, data;
    } cases[] = {
        {"STAT", "+OK 3 57", ""},
        {"LIST", "+OK 3 messages (57)", "1 17\r\n2 19\r\n3 21\r\n.\r\n"},
        {"list abc", "+OK 3 messages (57)", "1 17\r\n2 19\r\n3 21\r\n.\r\n"},
        {"LIST 2", "+OK 2 19", ""},
        {"LIST 0", "-ERR No such message", ""},
        {"LIST 4", "-ERR No such message", ""},
        {"LIST 4294967297", "-ERR No such message", ""},
        {"UIDL", "+OK 3", "1 a.eml\r\n2 b.eml\r\n3 c.eml\r\n.\r\n"},
        {"UIDL 3", "+OK 3 c.eml", ""},
        {"UIDL 7", "-ERR No such message", ""},
        {"NOOP", "+OK Maildrop has 3 messages (57 bytes)", ""},
        {"LAST", "-ERR LAST is not supported, use UIDL", ""},
        {"USER jo@example.com", "-ERR Command not valid here", ""},
        {"AUTH", "-ERR Command not valid here", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.Command(c.command), c.reply) << c.command;
        if (!c.data.empty()) {
            EXPECT_EQ(client.Multi(), c.data) << c.command;
        }
    }
    EXPECT_EQ(client.Command("QUIT"), "+OK Tarvik Mailvane 10 1.2.3.4 closing session");
    EXPECT_TRUE(client.ClosedSilently());
}

TEST_F(POP3ServerTest, RetrAndTopSendTheFileByteForByte) {
    // Dots at line starts everywhere, also right at the 64 KiB block boundaries, and a bare LF line.
    std::string big = "Subject: big\r\n\r\n";
    while (big.size() < 65536 - 2)
        big += "line " + std::to_string(big.size()) + "\r\n";
    big.resize(65534);
    big += "\r\n.dot at the boundary\r\n..\r\n.\n.\r\n";
    while (big.size() < 3 * 65536 + 100)
        big += ".x\r\n";
    std::string small = "Subject: s\r\nX-A: 1\r\n\r\n.\r\nbody 2\r\nbody 3\r\n";
    Put(jo, "1.eml", big);
    Put(jo, "2.eml", small);
    Put(jo, "3.eml", "Subject: no line end");
    StartServer();
    auto client = LoggedIn();

    EXPECT_EQ(client->Command("RETR 1"), Format("+OK %zu bytes", big.size()));
    std::string data = client->Multi();
    EXPECT_EQ(Unstuff(data), big);
    EXPECT_EQ(data.substr(data.size() - 5), "\r\n.\r\n") << "no blank line is added";
    EXPECT_EQ(client->Command("RETR 3"), "+OK 20 bytes");
    EXPECT_EQ(client->Multi(), "Subject: no line end\r\n.\r\n");

    struct Case {
        std::string command, reply, data;
    } cases[] = {
        {"TOP 2 0", "+OK message is 41 bytes", "Subject: s\r\nX-A: 1\r\n\r\n.\r\n"},
        {"TOP 2 1", "+OK message is 41 bytes", "Subject: s\r\nX-A: 1\r\n\r\n..\r\n.\r\n"},
        {"TOP 2 99999999", "+OK message is 41 bytes", "Subject: s\r\nX-A: 1\r\n\r\n..\r\nbody 2\r\nbody 3\r\n.\r\n"},
        {"TOP 3 5", "+OK message is 20 bytes", "Subject: no line end\r\n\r\n.\r\n"},
        {"TOP 2", "-ERR Invalid syntax", ""},
        {"TOP 2 -1", "-ERR Invalid syntax", ""},
        {"RETR", "-ERR Invalid syntax", ""},
        {"RETR 4", "-ERR message 4 out of mailbox range", ""},
        {"RETR 0", "-ERR message 0 out of mailbox range", ""},
        {"TOP 9 0", "-ERR message 9 out of mailbox range", ""},
        {"RETR 2147483648", "-ERR Invalid syntax", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client->Command(c.command), c.reply) << c.command;
        if (!c.data.empty()) {
            EXPECT_EQ(client->Multi(), c.data) << c.command;
        }
    }
    EXPECT_EQ(client->Command("RETR 2"), "+OK 41 bytes");
    EXPECT_EQ(Unstuff(client->Multi()), small);
}

TEST_F(POP3ServerTest, AVanishedFileIsRefusedBeforeAnyOk) {
    std::string path = Put(jo, "a.eml", "Subject: a\r\n\r\nA\r\n");
    StartServer();
    auto client = LoggedIn();
    fs::remove(path);
    EXPECT_EQ(client->Command("RETR 1"), "-ERR message 1 can not be opened");
    EXPECT_EQ(client->Command("TOP 1 0"), "-ERR message 1 can not be opened");
    EXPECT_EQ(client->Command("NOOP"), "+OK Maildrop has 1 messages (17 bytes)");
}

TEST_F(POP3ServerTest, OnlyQuitRemovesMarkedMessages) {
    std::string a = Put(jo, "a.eml", "Subject: a\r\n\r\nA\r\n");
    std::string b = Put(jo, "b.eml", "Subject: bb\r\n\r\nBB\r\n");
    std::string c = Put(jo, "c.eml", "Subject: ccc\r\n\r\nCCC\r\n");
    StartServer();
    {
        // Marked, then the connection drops: nothing is lost.
        auto client = LoggedIn();
        EXPECT_EQ(client->Command("DELE 1"), "+OK Message deleted");
        client->Close();
    }
    {
        // Marked, then the client falls silent until the time-out: nothing is lost either.
        server->Stop();
        settings.m_TimeoutMs = 300;
        StartServer();
        auto client = LoggedIn();
        EXPECT_EQ(client->Command("DELE 1"), "+OK Message deleted");
        EXPECT_TRUE(client->ClosedSilently());
    }
    server->Stop();
    settings.m_TimeoutMs = 90000;
    StartServer();
    EXPECT_TRUE(fs::exists(a));
    auto client = LoggedIn();
    EXPECT_EQ(client->Command("DELE 1"), "+OK Message deleted");
    EXPECT_EQ(client->Command("DELE 1"), "-ERR Error On delete message 1");
    EXPECT_EQ(client->Command("DELE 9"), "-ERR Error On delete message 9");
    EXPECT_EQ(client->Command("DELE"), "-ERR Invalid syntax");
    EXPECT_EQ(client->Command("RETR 1"), "-ERR message 1 was deleted or have deleted status");
    EXPECT_EQ(client->Command("STAT"), "+OK 2 40");
    EXPECT_EQ(client->Command("LIST"), "+OK 2 messages (40)");
    EXPECT_EQ(client->Multi(), "2 19\r\n3 21\r\n.\r\n");
    EXPECT_EQ(client->Command("RSET"), "+OK Maildrop has 3 messages (57 bytes)");
    EXPECT_EQ(client->Command("DELE 3"), "+OK Message deleted");
    EXPECT_EQ(client->Command("QUIT"), "+OK Tarvik Mailvane 10 1.2.3.4 closing session");
    EXPECT_TRUE(client->ClosedSilently());
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_FALSE(fs::exists(c));
}

TEST_F(POP3ServerTest, QuitSaysSoWhenAMarkedFileCannotBeRemoved) {
    std::string a = Put(jo, "a.eml", "Subject: a\r\n\r\nA\r\n");
    StartServer();
    auto client = LoggedIn();
    EXPECT_EQ(client->Command("DELE 1"), "+OK Message deleted");
    // A non-empty folder in the file's place cannot be unlinked, not even by root.
    fs::remove(a);
    testsupport::WriteFile(a + "/inside", "x");
    EXPECT_EQ(client->Command("QUIT"), "-ERR Some deleted messages not removed");
    // The maildrop was given back all the same.
    fs::remove_all(a);
    EXPECT_EQ(LoggedIn()->Command("STAT"), "+OK 0 0");
}

TEST_F(POP3ServerTest, ASecondLoginIsRefusedWhileTheFirstLasts) {
    Put(jo, "a.eml", "Subject: a\r\n\r\nA\r\n");
    StartServer();
    auto first = LoggedIn();
    Client second(port);
    second.Line();
    EXPECT_EQ(second.Command("USER jo@example.com"), "+OK Password required for jo@example.com");
    EXPECT_EQ(second.Command("PASS secret"), "-ERR Invalid auth or access denied");
    EXPECT_EQ(first->Command("QUIT").substr(0, 4), "+OK ");
    EXPECT_EQ(second.Command("USER jo@example.com"), "+OK Password required for jo@example.com");
    EXPECT_EQ(second.Command("PASS secret"), "+OK jo@'s Maildrop has 1 messages (17 bytes)");
}

TEST_F(POP3ServerTest, FailedLoginsAndStateErrors) {
    StartServer();
    Client client(port);
    client.Line();
    struct Case {
        std::string command, reply;
    } cases[] = {
        {"PASS secret", "-ERR Command not valid here"},
        {"USER", "-ERR Invalid syntax"},
        {"USER a b", "-ERR Invalid syntax"},
        {"USER Jo@example.com", "+OK Password required for Jo@example.com"},
        {"USER jo@example.com", "-ERR Command not valid here"},
        {"PASS secret", "-ERR Invalid auth or access denied"},  // the login differs in case only
        {"USER jo@example.com", "+OK Password required for jo@example.com"},
        {"PASS Secret", "-ERR Invalid auth or access denied"},
        {"USER jo@example.com", "+OK Password required for jo@example.com"},
        {"PASS sec ret", "-ERR Invalid auth or access denied"},  // a password may hold blanks
        {"USER jo@example.com", "+OK Password required for jo@example.com"},
        {"PASS   ", "-ERR Invalid syntax"},
        {"USER jo:example.com", "+OK Password required for jo:example.com"},
        {"PASS secret", "-ERR Invalid auth or access denied"},
        {"AUTH", "+OK"},
        {"AUTH PLAIN", "-ERR Unsupported authentication mechanism"},
        {"USER jo@example.com", "+OK Password required for jo@example.com"},
        {"PASS secret", "+OK jo@'s Maildrop has 0 messages (0 bytes)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.Command(c.command), c.reply) << c.command;
        if (c.command == "AUTH") {
            EXPECT_EQ(client.Line(), ".");
        }
    }
}

// PASS carries the rest of its line, so a password may hold blanks; the blanks after the word and at the line's end
// are not part of it.
TEST_F(POP3ServerTest, APasswordMayHoldBlanks) {
    AddAccount("two@example.com", "two  words\there");
    StartServer();
    const struct {
        const char* pass;
        bool in;
    } cases[] = {
        {"PASS two  words\there", true},
        {"PASS   two  words\there  ", true},
        {"PASS two words\there", false},
        {"PASS two  words there", false},
    };
    for (const auto& c : cases) {
        Client client(port);
        client.Line();
        EXPECT_EQ(client.Command("USER two@example.com"), "+OK Password required for two@example.com");
        const std::string reply = client.Command(c.pass);
        EXPECT_EQ(reply.substr(0, 4), c.in ? "+OK " : "-ERR") << c.pass << ": " << reply;
        if (c.in) {
            // The maildrop is given back before the connection closes.
            EXPECT_EQ(client.Command("QUIT").substr(0, 4), "+OK ");
            EXPECT_TRUE(client.ClosedSilently());
        }
    }
    EXPECT_EQ(AllLogs().find("words"), std::string::npos) << "the log shows a password";
}

TEST_F(POP3ServerTest, LinesThatAreNotCommands) {
    StartServer();
    struct Case {
        std::string bytes;  // sent after the greeting
        std::string reply;  // empty: the connection closes without one
    } cases[] = {
        {"XTND\r\n", "-ERR Command unrecognized or unsupported :XTND"},
        {"\r\n", "-ERR Command unrecognized or unsupported :"},
        {"NOOP\x01\r\n", ""},
        {"NOOP\x7f\r\n", ""},
        {"PASS s\xe9\x63ret\r\n", ""},
    };
    for (const Case& c : cases) {
        Client client(port);
        client.Line();
        client.Send(c.bytes);
        if (!c.reply.empty()) {
            EXPECT_EQ(client.Line(), c.reply);
        }
        EXPECT_TRUE(client.ClosedSilently()) << c.bytes;
    }
    // A TAB is allowed; a bare LF ends a line; a long line keeps its first 255 characters.
    Client client(port);
    client.Line();
    EXPECT_EQ(client.Command("NOOP\t"), "-ERR Command not valid here");
    client.Send("NOOP\n");
    EXPECT_EQ(client.Line(), "-ERR Command not valid here");
    std::string name = std::string(300, 'n');
    EXPECT_EQ(client.Command("USER " + name), "+OK Password required for " + name.substr(0, 250));
    // Nothing of a password reaches the log, not even from a line refused as malformed.
    EXPECT_EQ(AllLogs().find("cret"), std::string::npos);
    EXPECT_NE(AllLogs().find("PASS *"), std::string::npos);
}

TEST_F(POP3ServerTest, PipelinedCommandsAreAnsweredInOrder) {
    Put(jo, "a.eml", "Subject: a\r\n\r\nA\r\n");
    StartServer();
    Client client(port);
    client.Line();
    client.Send("USER jo@example.com\r\nPASS secret\r\nSTAT\r\nUIDL\r\nRETR 1\r\nQUIT\r\n");
    EXPECT_EQ(client.Line(), "+OK Password required for jo@example.com");
    EXPECT_EQ(client.Line(), "+OK jo@'s Maildrop has 1 messages (17 bytes)");
    EXPECT_EQ(client.Line(), "+OK 1 17");
    EXPECT_EQ(client.Line(), "+OK 1");
    EXPECT_EQ(client.Multi(), "1 a.eml\r\n.\r\n");
    EXPECT_EQ(client.Line(), "+OK 17 bytes");
    EXPECT_EQ(client.Multi(), "Subject: a\r\n\r\nA\r\n.\r\n");
    EXPECT_EQ(client.Line().substr(0, 4), "+OK ");
}

TEST_F(POP3ServerTest, SixtyFilesAreListedAsFiftyOne) {
    for (int i = 0; i < 60; i++)
        Put(jo, Format("m%02d.eml", i), "Subject: x\r\n\r\n");
    StartServer();
    auto client = LoggedIn();
    EXPECT_EQ(client->Command("STAT"), Format("+OK 51 %d", 51 * 14));
    EXPECT_EQ(client->Command("LIST 51"), "+OK 51 14");
    EXPECT_EQ(client->Command("LIST 52"), "-ERR No such message");
    EXPECT_EQ(client->Command("UIDL 51"), "+OK 51 m50.eml");
}

TEST_F(POP3ServerTest, EveryUniqueIdIsOneAClientTakesAndStaysTheSame) {
    // Files put into the mailbox folder by hand: a name too long for a unique id, one with a letter beyond ASCII,
    // and names that fit, one of them as long as an id may be.
    const std::string longName = std::string(100, 'l') + ".eml";
    const std::string accented = "caf\xc3\xa9.eml";
    const std::string longest = std::string(66, 'm') + ".eml";
    for (const std::string& name : {std::string("a.eml"), accented, longName, longest})
        Put(jo, name, "Subject: " + name + "\r\n\r\n");
    StartServer();
    std::string first;
    for (int session = 0; session < 2; session++) {
        auto client = LoggedIn();
        EXPECT_EQ(client->Command("UIDL"), "+OK 4");
        const std::string listing = client->Multi();
        if (session == 0)
            first = listing;
        else
            EXPECT_EQ(listing, first) << "the ids are the same at every session";
        EXPECT_EQ(client->Command("QUIT").substr(0, 4), "+OK ");
    }
    // Listed in the order they came: "a.eml", the accented one, the long one, the longest that fits. The two that do
    // not fit go by the digest of their names.
    auto digestOf = [](const std::string& name) {
        std::string hex = DigestBytesHex("SHA256", name.data(), name.size());
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
        return hex;
    };
    EXPECT_EQ(first,
              "1 a.eml\r\n2 " + digestOf(accented) + "\r\n3 " + digestOf(longName) + "\r\n4 " + longest + "\r\n.\r\n");
    auto client = LoggedIn();
    EXPECT_EQ(client->Command("UIDL 2"), "+OK 2 " + digestOf(accented));
    EXPECT_EQ(client->Command("RETR 2"), "+OK " + std::to_string(9 + accented.size() + 4) + " bytes");
    EXPECT_EQ(client->Multi(), "Subject: " + accented + "\r\n\r\n.\r\n");
}

TEST_F(POP3ServerTest, WhatTheClientSentReachesTheLogWithItsControlCharactersEscaped) {
    StartServer();
    Client client(port);
    client.Line();
    client.Send("USER x\r<fake entry>\x1b]0;pwned\x07\r\n");
    EXPECT_TRUE(client.ClosedSilently());
    server->Stop();
    const std::string logs = AllLogs();
    EXPECT_EQ(logs.find('\x1b'), std::string::npos);
    EXPECT_EQ(logs.find('\x07'), std::string::npos);
    EXPECT_EQ(logs.find("\r<fake"), std::string::npos);
    EXPECT_NE(logs.find("] USER x\\x0D<fake entry>\\x1B]0;pwned\\x07\n"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Malformed POP3 command received \\x0D<fake entry>\\x1B]0;pwned\\x07\n"), std::string::npos);
}

TEST_F(POP3ServerTest, OneAddressNeitherFillsThePlacesNorEndsAnothersSessionsNorShutsOutItsOwn) {
    settings.m_LoopbackApart = true;  // each loopback address plays a host of its own
    settings.m_ClientLimit = 6;
    settings.m_PendingPerAddress = 2;
    settings.m_LoginGraceMs = 200;
    AddAccount("ann@example.com", "secret");
    StartServer();
    // A slow client, the oldest session, beside an address that crowds in.
    Client slow(port, "127.0.0.3");
    EXPECT_EQ(slow.Line().substr(0, 4), "+OK ");
    Client a0(port, "127.0.0.2");
    EXPECT_EQ(a0.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(a0.Command("USER jo@example.com").substr(0, 4), "+OK ");
    EXPECT_EQ(a0.Command("PASS secret").substr(0, 4), "+OK ");
    // A session logged in does not count against its address; two that have had their time to log in and have not
    // are as many as it may hold: a third connection, though places are free, ends the oldest of them (the address
    // may be a proxy in front of everyone), and is served.
    Client a1(port, "127.0.0.2"), a2(port, "127.0.0.2");
    EXPECT_EQ(a1.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(a2.Line().substr(0, 4), "+OK ");
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.m_LoginGraceMs));
    EXPECT_EQ(a1.Command("NOOP"), "-ERR Command not valid here") << "talking is not logging in";
    Client a3(port, "127.0.0.2");
    EXPECT_EQ(a3.Line().substr(0, 4), "+OK ");
    EXPECT_TRUE(a1.ClosedSilently());
    EXPECT_EQ(a3.Command("USER ann@example.com"), "+OK Password required for ann@example.com");
    Client b1(port, "127.0.0.4"), b2(port, "127.0.0.4");
    EXPECT_EQ(b1.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(b2.Line().substr(0, 4), "+OK ");

    // Every place is taken and a client waits: the session to end is the oldest of an address that holds two, of
    // the two such the one whose oldest came first, not the slow client's, though it is the oldest of all.
    Client waiting(port, "127.0.0.5");
    EXPECT_TRUE(a2.ClosedSilently());
    EXPECT_EQ(waiting.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(slow.Command("USER ann@example.com"), "+OK Password required for ann@example.com");
    EXPECT_EQ(slow.Command("PASS secret"), "+OK ann@'s Maildrop has 0 messages (0 bytes)");
    EXPECT_EQ(b1.Command("NOOP"), "-ERR Command not valid here");
    EXPECT_EQ(a3.Command("NOOP"), "-ERR Command not valid here");

    const std::string logs = AllLogs();
    const std::regex newer(
        "POP3 session from 127\\.0\\.0\\.2 on port \\d+ ended: not logged in after \\d+ ms, and a newer connection "
        "came from its address");
    EXPECT_EQ(std::distance(std::sregex_iterator(logs.begin(), logs.end(), newer), std::sregex_iterator()), 1);
    EXPECT_EQ(logs.find("POP3 session from 127.0.0.3 on port "), std::string::npos);
}

namespace {

// The PASSes that had to wait for their turn so far, as the gateway logs them.
int TurnsWaited(const std::string& logs) {
    int count = 0;
    for (size_t at = logs.find("for its turn"); at != std::string::npos; at = logs.find("for its turn", at + 1))
        ++count;
    return count;
}

}  // namespace

TEST_F(POP3ServerTest, APassWhoseLoginNameFailedRecentlyWaitsItsTurnHoweverItComes) {
    using Clock = std::chrono::steady_clock;
    constexpr long long kMost = 400;  // reached at the fifth failure: then 30, 60, 120, 240, 480 is 400
    settings.m_MaxLoginDelayMs = static_cast<int>(kMost);
    settings.m_LoopbackApart = true;    // 127.0.0.2 plays another host
    settings.m_PendingPerAddress = 10;  // the sessions of one test may overlap as they end
    AddAccount("eve@example.com", "eves-own");
    StartServer();
    CPOP3LoginDelays& delays = server->GetSessionEnvironment().LoginDelays;
    auto msSince = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    // Answers to USER and PASS; the milliseconds from the PASS to its answer in `ms`.
    auto login = [&](Client& client, const std::string& user, const std::string& password, long long& ms) {
        EXPECT_EQ(client.Command("USER " + user).substr(0, 4), "+OK ");
        const Clock::time_point start = Clock::now();
        std::string reply = client.Command("PASS " + password);
        ms = msSince(start);
        return reply;
    };
    long long ms = 0;
    {
        Client guesser(port);
        guesser.Line();
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(login(guesser, "jo@example.com", "guess" + std::to_string(i), ms),
                      "-ERR Invalid auth or access denied");
    }

    // A login to an account of the guesser's own is not held back by the guesses at another; they keep their delay.
    {
        Client own(port);
        own.Line();
        const int waited = TurnsWaited(AllLogs());
        EXPECT_EQ(login(own, "eve@example.com", "eves-own", ms).substr(0, 4), "+OK ");
        EXPECT_EQ(TurnsWaited(AllLogs()), waited);
        EXPECT_EQ(own.Command("QUIT").substr(0, 4), "+OK ");
        Client again(port);
        again.Line();
        EXPECT_EQ(login(again, "jo@example.com", "guess-after", ms), "-ERR Invalid auth or access denied");
        EXPECT_GE(ms, kMost);
    }

    // A guess given up on is not answered sooner, and reconnecting frees no one from the delay.
    {
        Client reset(port);
        reset.Line();
        EXPECT_EQ(reset.Command("USER jo@example.com").substr(0, 4), "+OK ");
        reset.Send("PASS guess-given-up\r\n");
        EXPECT_TRUE(reset.Quiet(50));
    }
    // Two guesses at once, in two sessions: one answered a delay after the other.
    {
        Client one(port), two(port);
        one.Line();
        two.Line();
        EXPECT_EQ(one.Command("USER jo@example.com").substr(0, 4), "+OK ");
        EXPECT_EQ(two.Command("USER jo@example.com").substr(0, 4), "+OK ");
        const Clock::time_point start = Clock::now();
        one.Send("PASS guess-one\r\n");
        two.Send("PASS guess-two\r\n");
        Clock::time_point answered[2];
        std::thread reader([&] {
            EXPECT_EQ(two.Line(), "-ERR Invalid auth or access denied");
            answered[1] = Clock::now();
        });
        EXPECT_EQ(one.Line(), "-ERR Invalid auth or access denied");
        answered[0] = Clock::now();
        reader.join();
        // A client hears of an answer no sooner than it was given: the later one came a delay after the other.
        EXPECT_GE(std::min(answered[0], answered[1]) - start, std::chrono::milliseconds(kMost));
        EXPECT_GE(std::max(answered[0], answered[1]) - start, std::chrono::milliseconds(2 * kMost));
    }
    // The right password waits its turn too; it starts the address afresh.
    {
        Client right(port);
        right.Line();
        EXPECT_EQ(login(right, "jo@example.com", "secret", ms).substr(0, 4), "+OK ");
        EXPECT_GE(ms, kMost);
    }
    EXPECT_EQ(delays.GetCount(), 0u);
    // Another address was never slowed.
    Client other(port, "127.0.0.2");
    other.Line();
    EXPECT_EQ(other.Command("USER eve@example.com").substr(0, 4), "+OK ");
    EXPECT_EQ(other.Command("PASS eves-own").substr(0, 4), "+OK ");
}

TEST_F(POP3ServerTest, AClientThatIsDoneSendingIsGoneWhileItsPassWaits) {
    settings.m_MaxLoginDelayMs = 60000;
    StartServer();
    {
        Client guesser(port);
        guesser.Line();
        // The next PASS for jo waits about 2 s: long enough for the client below to close its side meanwhile.
        for (int i = 0; i < 7; i++) {
            EXPECT_EQ(guesser.Command("USER jo@example.com").substr(0, 4), "+OK ");
            EXPECT_EQ(guesser.Command("PASS guess" + std::to_string(i)), "-ERR Invalid auth or access denied");
        }
    }
    // The right password, then the client closes its side (a FIN) while the PASS waits its turn: the PASS is never
    // checked, and the session ends at once without an answer.
    Client halfClosed(port);
    halfClosed.Line();
    EXPECT_EQ(halfClosed.Command("USER jo@example.com").substr(0, 4), "+OK ");
    halfClosed.Send("PASS secret\r\n");
    EXPECT_TRUE(halfClosed.Quiet(20));
    halfClosed.ShutdownSending();
    EXPECT_TRUE(halfClosed.ClosedSilently());
    EXPECT_EQ(AllLogs().find("Maildrop"), std::string::npos);
    EXPECT_FALSE(mailStore.GetMailBox(*jo)->IsLocked());
}

TEST_F(POP3ServerTest, AMaildropInUseCostsTheOwnersOtherClientsNoMoreThanAWrongPassword) {
    settings.m_MaxLoginDelayMs = 60000;
    AddAccount("ann@example.com", "anns-own");
    StartServer();
    auto holder = LoggedIn();
    // Another client of the same account keeps trying while the maildrop is held: refused each time, as a wrong
    // password is, and costing what a stale password costs: one failure of its name, then nothing, so that it slows
    // no one down, the account's own later login included.
    Client second(port);
    second.Line();
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(second.Command("USER jo@example.com").substr(0, 4), "+OK ");
        EXPECT_EQ(second.Command("PASS secret"), "-ERR Invalid auth or access denied") << i;
    }
    Client ann(port);
    ann.Line();
    EXPECT_EQ(ann.Command("USER ann@example.com").substr(0, 4), "+OK ");
    EXPECT_EQ(ann.Command("PASS anns-own").substr(0, 4), "+OK ");
    EXPECT_EQ(holder->Command("QUIT").substr(0, 4), "+OK ");
    EXPECT_TRUE(holder->ClosedSilently());
    EXPECT_EQ(second.Command("USER jo@example.com").substr(0, 4), "+OK ");
    EXPECT_EQ(second.Command("PASS secret").substr(0, 4), "+OK ");
    const std::string logs = AllLogs();
    EXPECT_EQ(TurnsWaited(logs), 0);
    EXPECT_EQ(server->GetSessionEnvironment().LoginDelays.GetCount(), 0u);
}

TEST_F(POP3ServerTest, AStalePasswordCostsOnlyItselfAndGuessesOnlyTheirNameUntilTheyTryManyNames) {
    using Clock = std::chrono::steady_clock;
    constexpr long long kMost = 2000;
    settings.m_MaxLoginDelayMs = static_cast<int>(kMost);
    settings.m_LoopbackApart = true;    // 127.0.0.2 plays another host
    settings.m_PendingPerAddress = 20;  // the sessions of one test may overlap as they end
    for (const char* name : {"ann", "bob", "cy", "eve"})
        AddAccount(std::string(name) + "@example.com", std::string(name) + "-pw");
    StartServer();
    // Every client behind one address (a proxy, or the loopback). What a PASS answers: "+OK" or "-ERR"; the
    // milliseconds from the PASS to its answer in `ms`.
    auto poll = [&](const std::string& user, const std::string& password, long long& ms) {
        Client client(port);
        client.Line();
        EXPECT_EQ(client.Command("USER " + user).substr(0, 4), "+OK ");
        const Clock::time_point start = Clock::now();
        std::string reply = client.Command("PASS " + password).substr(0, 4);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (reply == "+OK ") {
            EXPECT_EQ(client.Command("QUIT").substr(0, 4), "+OK ");
        }
        return reply;
    };
    long long ms = 0;
    // One client polls ten times with jo's old password; another guesses at ann six times.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(poll("jo@example.com", "old-password", ms), "-ERR");
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(poll("ann@example.com", "guess" + std::to_string(i), ms), "-ERR");
    // The stale password waited for nothing after its first failure; nor does any other account's right password.
    const int waited = TurnsWaited(AllLogs());
    EXPECT_EQ(waited, 5) << "only the guesses at ann after the first";
    for (int round = 0; round < 3; round++)
        for (const char* name : {"bob", "cy", "eve"})
            EXPECT_EQ(poll(std::string(name) + "@example.com", std::string(name) + "-pw", ms), "+OK ") << name;
    EXPECT_EQ(poll("jo@example.com", "old-password", ms), "-ERR");
    EXPECT_EQ(TurnsWaited(AllLogs()), waited);

    // An address that guesses at many names is slowed as a whole: once four names have failed from it, every PASS
    // waits, the right ones of the other accounts too, and the delay has grown with every failure of any name.
    EXPECT_EQ(poll("nobody1@example.com", "guess", ms), "-ERR");
    EXPECT_EQ(poll("nobody2@example.com", "guess", ms), "-ERR");
    EXPECT_EQ(poll("nobody3@example.com", "guess", ms), "-ERR");
    EXPECT_GE(ms, kMost);
    EXPECT_EQ(poll("eve@example.com", "eve-pw", ms), "+OK ");
    EXPECT_GE(ms, kMost);
    // Another address is not slowed at all.
    Client other(port, "127.0.0.2");
    other.Line();
    EXPECT_EQ(other.Command("USER eve@example.com").substr(0, 4), "+OK ");
    EXPECT_EQ(other.Command("PASS eve-pw").substr(0, 4), "+OK ");
}

TEST_F(POP3ServerTest, ClientsBeyondTheLimitWaitForAFreeSlot) {
    // Logged-in sessions are never ended for a newcomer, however long they have been on.
    settings.m_ClientLimit = 2;
    settings.m_LoginGraceMs = 0;
    AddAccount("ann@example.com", "secret");
    StartServer();
    auto first = LoggedIn();
    Client second(port);
    EXPECT_EQ(second.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(second.Command("USER ann@example.com").substr(0, 4), "+OK ");
    EXPECT_EQ(second.Command("PASS secret").substr(0, 4), "+OK ");
    Client third(port);
    EXPECT_TRUE(third.Quiet(300));
    EXPECT_EQ(first->Command("QUIT").substr(0, 4), "+OK ");
    EXPECT_EQ(third.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(second.Command("STAT"), "+OK 0 0");
}

TEST_F(POP3ServerTest, AWaitingClientTakesThePlaceOfTheOldestSessionNotLoggedIn) {
    settings.m_ClientLimit = 3;
    settings.m_LoginGraceMs = 200;
    StartServer();
    auto loggedIn = LoggedIn();  // the oldest, but logged in
    Client silent(port);
    EXPECT_EQ(silent.Line().substr(0, 4), "+OK ");
    Client busy(port);  // keeps talking, never logs in
    EXPECT_EQ(busy.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(busy.Command("CAPA"), "+OK Capability list follows");
    busy.Multi();

    Client fourth(port);
    EXPECT_TRUE(silent.ClosedSilently());
    EXPECT_EQ(fourth.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(busy.Command("USER jo@example.com"), "+OK Password required for jo@example.com");
    EXPECT_EQ(loggedIn->Command("STAT"), "+OK 0 0");

    // The next waiting client ends the idle one that has sent no USER or PASS, though the one that has is older;
    // sessions that logged in stay whatever comes.
    Client fifth(port);
    EXPECT_TRUE(fourth.ClosedSilently());
    EXPECT_EQ(fifth.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(loggedIn->Command("NOOP"), "+OK Maildrop has 0 messages (0 bytes)");
    EXPECT_EQ(busy.Command("NOOP"), "-ERR Command not valid here");

    const std::string logs = AllLogs();
    const std::regex ended(
        "POP3 session from 127\\.0\\.0\\.1 on port \\d+ ended: not logged in after \\d+ ms, "
        "and a client is waiting for its place");
    EXPECT_EQ(std::distance(std::sregex_iterator(logs.begin(), logs.end(), ended), std::sregex_iterator()), 2);
}

TEST_F(POP3ServerTest, ClientAfterClientAndManyAtOnceAreEachServedWhole) {
    settings.m_ClientLimit = 3;
    // These sessions never log in; however slow the machine, none is to be ended for a waiting client, nor is any of
    // their log entries left out.
    settings.m_LoginGraceMs = 600000;
    settings.m_PreLoginPace.logEntries.burst = 100000;
    StartServer();
    // Clients one after another, then more at once than the limit lets in: each is served whole, and every session
    // ends with its thread.
    constexpr int kClientsEach = 20, kAtOnce = 4;
    for (int i = 0; i < kClientsEach; ++i) {
        auto client = LoggedIn();
        EXPECT_EQ(client->Command("QUIT").substr(0, 4), "+OK ");
        EXPECT_TRUE(client->ClosedSilently());
    }
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kAtOnce; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < kClientsEach; ++i) {
                Client client(port);
                if (client.Line().substr(0, 4) == "+OK " && client.Command("QUIT").substr(0, 4) == "+OK " &&
                    client.ClosedSilently())
                    ++served;
            }
        });
    for (auto& thread : clients)
        thread.join();
    EXPECT_EQ(served.load(), kAtOnce * kClientsEach);

    // Stop ends a session that is still on.
    Client last(port);
    EXPECT_EQ(last.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(server->Stop(), CPOP3Server::STOP_OK);
    EXPECT_TRUE(last.ClosedSilently());
    EXPECT_EQ(server->GetActiveSessions(), 0);

    const std::string logs = AllLogs();
    const std::regex closed("SMPTSrv Close threads client:\\d+ data:\\d+");
    EXPECT_EQ(std::distance(std::sregex_iterator(logs.begin(), logs.end(), closed), std::sregex_iterator()),
              kClientsEach + kAtOnce * kClientsEach + 1);
}

TEST_F(POP3ServerTest, StopEndsEverySessionAndJoinsItsThread) {
    StartServer();
    Client first(port), second(port);
    first.Line();
    second.Line();
    second.Send("NOO");
    EXPECT_EQ(server->Stop(), CPOP3Server::STOP_OK);
    EXPECT_EQ(server->GetActiveSessions(), 0);
    EXPECT_TRUE(first.ClosedSilently());
    EXPECT_TRUE(second.ClosedSilently());
    EXPECT_EQ(server->Stop(), CPOP3Server::STOP_NOT_RUNNING);
    // A stopped server starts again.
    EXPECT_EQ(server->Start(), CPOP3Server::START_OK);
    ASSERT_TRUE(server->WaitListening(20000));
    Client third(port);
    EXPECT_EQ(third.Line().substr(0, 4), "+OK ");
}

TEST_F(POP3ServerTest, StartRefusesWhatItCannotServe) {
    server = std::make_unique<CPOP3Server>(settings, MailStore(), &log);
    EXPECT_EQ(server->Start("", 110), CPOP3Server::START_NO_ADDRESS);
    EXPECT_EQ(server->Start("127.0.0.1", 0), CPOP3Server::START_OK);
    EXPECT_EQ(server->Start("127.0.0.1", 0), CPOP3Server::START_ALREADY_RUNNING);
    EXPECT_FALSE(server->WaitListening(20000));
    EXPECT_EQ(server->GetListenResult(), CPOP3Server::LISTEN_BIND_FAILED);
    EXPECT_EQ(server->Stop(), CPOP3Server::STOP_OK);

    // A port in use: bind fails.
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    EXPECT_EQ(server->Start("127.0.0.1", ntohs(address.sin_port)), CPOP3Server::START_OK);
    EXPECT_FALSE(server->WaitListening(20000));
    EXPECT_EQ(server->GetListenResult(), CPOP3Server::LISTEN_BIND_FAILED);
    server->Stop();
    ::close(busy);
    EXPECT_NE(AllLogs().find("Pop3Socket Client socket create failed on Bind"), std::string::npos);
}

TEST_F(POP3ServerTest, TheServicePauseFlagEndsSessionsAndTheListener) {
    port = FreeLoopbackPort();
    settings.m_Port = port;
    server = std::make_unique<CPOP3Server>(settings, MailStore(), &log, signal);
    ASSERT_EQ(server->Start(), CPOP3Server::START_OK);
    ASSERT_TRUE(server->WaitListening(20000));
    Client client(port);
    EXPECT_EQ(client.Line().substr(0, 4), "+OK ");
    signal.Pause();
    EXPECT_TRUE(client.ClosedSilently());
    EXPECT_EQ(server->Stop(), CPOP3Server::STOP_OK);
    EXPECT_EQ(server->GetListenResult(), CPOP3Server::LISTEN_OK);
    EXPECT_NE(AllLogs().find("POP3 gateway stop listen"), std::string::npos);
}

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// USER and PASS on `client`; the answer to the PASS, and the milliseconds to it in `ms`.
std::string Login(Client& client, const std::string& user, const std::string& password, long long& ms) {
    EXPECT_EQ(client.Command("USER " + user).substr(0, 4), "+OK ");
    const Clock::time_point start = Clock::now();
    std::string reply = client.Command("PASS " + password);
    ms = MsSince(start);
    return reply;
}

const char kRefused[] = "-ERR Invalid auth or access denied";

// `count` failed logins of jo's name from one connection, which then goes: each deepens the name's delay.
void FailJosLogins(int port, int count) {
    Client guesser(port);
    guesser.Line();
    long long ms = 0;
    for (int i = 0; i < count; i++)
        EXPECT_EQ(Login(guesser, "jo@example.com", "guess" + std::to_string(i), ms), kRefused);
}

}  // namespace

TEST_F(POP3ServerTest, EveryLoopbackAddressIsOneHostToTheDelaysAndTheSessionLimits) {
    settings.m_MaxLoginDelayMs = 60000;
    settings.m_PendingPerAddress = 2;
    settings.m_LoginGraceMs = 300;  // the guessers' sessions are gone by the time it has passed
    StartServer();
    // A local user takes a new loopback address for every guess: each waits the turn that the ones before made.
    long long ms = 0;
    for (int i = 0; i < 5; i++) {
        const std::string source = "127.0.0." + std::to_string(2 + i);
        Client guesser(port, source.c_str());
        guesser.Line();
        EXPECT_EQ(Login(guesser, "jo@example.com", "guess" + std::to_string(i), ms), kRefused) << source;
    }
    EXPECT_EQ(TurnsWaited(AllLogs()), 4);
    EXPECT_GE(ms, 240);
    EXPECT_EQ(server->GetSessionEnvironment().LoginDelays.GetDelayMs(POP3PeerHost("127.200.0.1"), "jo@example.com"),
              480);
    // Nor does it hold more idle sessions by spreading them over addresses: past two that have had their time to
    // log in, a connection from a third address ends the oldest.
    Client idle1(port, "127.0.1.1"), idle2(port, "127.0.1.2");
    idle1.Line();
    idle2.Line();
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.m_LoginGraceMs));
    Client idle3(port, "127.0.1.3");
    EXPECT_EQ(idle3.Line().substr(0, 4), "+OK ");
    EXPECT_TRUE(idle1.ClosedSilently());
    EXPECT_EQ(idle2.Command("NOOP"), "-ERR Command not valid here");
}

TEST_F(POP3ServerTest, APassWaitingItsTurnIsNeverEndedForIdleConnectionsAndThoseWithoutALoginCommandGoFirst) {
    settings.m_MaxLoginDelayMs = 60000;
    settings.m_LoginGraceMs = 100;  // three idle sessions from a host are as many as it may hold
    AddAccount("ann@example.com", "anns-own");
    StartServer();
    FailJosLogins(port, 6);  // the next PASS for jo waits about 1 s
    // Ann has sent USER and thinks; jo's right password waits its turn; meanwhile idle connections come from the
    // same host, each past three idle ones ending the oldest of them.
    Client ann(port);
    ann.Line();
    EXPECT_EQ(ann.Command("USER ann@example.com").substr(0, 4), "+OK ");
    Client jo(port);
    jo.Line();
    EXPECT_EQ(jo.Command("USER jo@example.com").substr(0, 4), "+OK ");
    jo.Send("PASS secret\r\n");
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        idle.push_back(std::make_unique<Client>(port));
        EXPECT_EQ(idle.back()->Line().substr(0, 4), "+OK ");
    }
    EXPECT_EQ(jo.Line().substr(0, 4), "+OK ") << "never ended while its password waited";
    EXPECT_EQ(ann.Command("PASS anns-own").substr(0, 4), "+OK ") << "the idle ones without a login command went first";
    EXPECT_TRUE(idle[0]->ClosedSilently());
}

TEST_F(POP3ServerTest, AClientThatNeverLogsInIsAnsweredAndLoggedAtItsHostsPace) {
    StartServer();
    auto logBytes = [&] {
        uintmax_t total = 0;
        if (!fs::exists(host.settings + "Logs"))
            return total;
        for (const auto& item : fs::directory_iterator(host.settings + "Logs"))
            total += fs::file_size(item.path());
        return total;
    };
    const uintmax_t before = logBytes();
    std::string flood;
    for (int i = 0; i < 200; i++)
        flood += "USER jo@example.com\r\nPASS wrong\r\n";
    // One connection repeats one failed pair, which is free after its first failure: after a number of commands
    // without a login it is ended.
    int answers = 0;
    {
        Client flooder(port);
        flooder.Line();
        flooder.Send(flood);
        std::string last;
        for (std::string line = flooder.Line(); line != "<closed>"; line = flooder.Line(), ++answers)
            last = line;
        EXPECT_EQ(last, "-ERR Too many commands without a login");
    }
    EXPECT_EQ(answers, settings.m_CommandsBeforeLogin + 1);
    // Connection after connection for two seconds: answers come at the host's pace, not as fast as asked.
    answers = 0;
    const Clock::time_point start = Clock::now();
    while (MsSince(start) < 2000) {
        Client again(port);
        for (std::string line = again.Line(); line != "<closed>" && MsSince(start) < 2000; line = again.Line()) {
            if (line.substr(0, 4) == "+OK " && line.find("ready") != std::string::npos)
                again.Send(flood);
            ++answers;
        }
    }
    EXPECT_LT(answers, 400);
    // Connections that come and go write a few entries each, within the host's budget too; the entries left out
    // are counted, and said once an entry is written again.
    for (int i = 0; i < 300; i++) {
        Client brief(port);
        brief.Line();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto client = LoggedIn();
    EXPECT_EQ(client->Command("QUIT").substr(0, 4), "+OK ");
    EXPECT_TRUE(client->ClosedSilently());
    EXPECT_LT(logBytes() - before, 256u * 1024u);
    EXPECT_NE(AllLogs().find("entries of POP3 sessions from loopback that had not logged in were left out"),
              std::string::npos);
}

TEST_F(POP3ServerTest, ARightPasswordRefusedForAMaildropInUseIsToTheGuesserAWrongOne) {
    settings.m_MaxLoginDelayMs = 60000;
    StartServer();
    auto holder = LoggedIn();
    CPOP3LoginDelays& delays = server->GetSessionEnvironment().LoginDelays;
    const std::string host = POP3PeerHost("127.0.0.1");
    Client guesser(port);
    guesser.Line();
    long long ms = 0;
    EXPECT_EQ(Login(guesser, "jo@example.com", "guess1", ms), kRefused);
    EXPECT_EQ(Login(guesser, "jo@example.com", "secret", ms), kRefused);
    EXPECT_EQ(delays.GetDelayMs(host, "jo@example.com"), 60) << "the right password deepened the delay as a guess";
    // A re-send of either pair is treated alike: checked at once, deepening nothing.
    const int waited = TurnsWaited(AllLogs());
    EXPECT_EQ(Login(guesser, "jo@example.com", "secret", ms), kRefused);
    EXPECT_EQ(Login(guesser, "jo@example.com", "guess1", ms), kRefused);
    EXPECT_EQ(TurnsWaited(AllLogs()), waited);
    EXPECT_EQ(delays.GetDelayMs(host, "jo@example.com"), 60);
    // The next guess waits as long after the right password as after a wrong one.
    EXPECT_EQ(Login(guesser, "jo@example.com", "guess2", ms), kRefused);
    EXPECT_GE(ms, 60);
    EXPECT_EQ(holder->Command("NOOP"), "+OK Maildrop has 0 messages (0 bytes)");
}

TEST_F(POP3ServerTest, ATypoFollowedByTheRightPasswordDoesNotDeepenAnOfficesDelay) {
    for (const char* name : {"d1", "d2", "d3", "d4"})
        AddAccount(std::string(name) + "@example.com", "new-pw");
    StartServer();
    CPOP3LoginDelays& delays = server->GetSessionEnvironment().LoginDelays;
    const std::string office = POP3PeerHost("127.0.0.1");
    // A poll as a client does it: what the PASS answered, "+OK " or "-ERR".
    auto poll = [&](const std::string& user, const std::string& password) {
        Client client(port);
        client.Line();
        long long ms = 0;
        std::string reply = Login(client, user, password, ms).substr(0, 4);
        if (reply == "+OK ") {
            EXPECT_EQ(client.Command("QUIT").substr(0, 4), "+OK ");
        }
        return reply;
    };
    // Four devices poll with passwords that have since changed: the address is slowed as a whole.
    auto devices = [&] {
        for (const char* name : {"d1", "d2", "d3", "d4"})
            EXPECT_EQ(poll(std::string(name) + "@example.com", "old-pw"), "-ERR") << name;
    };
    devices();
    ASSERT_EQ(delays.GetDelayMs(office, "jo@example.com"), 240);
    // A person mistypes and then sends the right password: the address stays as it was.
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(poll("jo@example.com", "typo" + std::to_string(round)), "-ERR");
        EXPECT_EQ(poll("jo@example.com", "secret"), "+OK ");
        EXPECT_EQ(delays.GetDelayMs(office, "anyone"), 240) << round;
        devices();
    }
    // A guesser has no right password to send: its failure stays.
    EXPECT_EQ(poll("jo@example.com", "guess"), "-ERR");
    EXPECT_EQ(delays.GetDelayMs(office, "anyone"), 480);
}

TEST_F(POP3ServerTest, AHostKeepsOnlyAFewPasswordsWaitingForTheirTurnSinceNoneOfThemIsEnded) {
    settings.m_MaxLoginDelayMs = 60000;
    StartServer();
    FailJosLogins(port, 7);  // the next PASS for jo waits about 2 s, the one after it twice as long
    // Three PASSes wait their turn, as many as a host may keep waiting for one name; a fourth is refused unchecked
    // meanwhile, and told to try again later: nothing says its password was wrong.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; i++) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->Line();
        EXPECT_EQ(clients.back()->Command("USER jo@example.com").substr(0, 4), "+OK ");
        clients.back()->Send("PASS secret\r\n");
        for (int wait = 0; wait < 2000 && i < 3 && TurnsWaited(AllLogs()) < i + 1; wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(clients[3]->Line(), "-ERR Too many logins wait their turn, try again later");
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(clients[i]->Quiet(0)) << i;
    EXPECT_NE(AllLogs().find("refused unchecked: 3 passwords from 127.0.0.1 wait their turn already"),
              std::string::npos);
}
