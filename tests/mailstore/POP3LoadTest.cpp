// The gateway under load, over real loopback sockets: ten thousand sessions one after another leave no
// descriptors, threads or memory behind, a client beyond the session limit waits without costing CPU, and a
// client that floods commands without reading the replies does not hold its session.
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "foundation/AccountsManager.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "mailstore/POP3Server.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARVIK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVIK_ASAN 1
#endif
#endif
#ifdef TARVIK_ASAN
// From the sanitizer runtime (its header does not come with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace fs = std::filesystem;

namespace {

// Level 1 keeps the log of every session's start and end but not of every command, so that ten thousand
// sessions stay quick under the sanitizers.
class LoadHost : public CLogHost {
  public:
    std::string settings;
    std::string GetLogSettingsFolder() const override { return settings; }
    int GetLogLevel() const override { return 1; }
    std::string GetLogVersionText() const override { return "1.2.3.4"; }
    std::string GetLogWindowsVersionText() const override { return "Linux"; }
};

using testsupport::FreeLoopbackPort;

// A blocking POP3 client whose every wait gives up after 20 s, so that a stuck server fails the test.
class Client {
  public:
    explicit Client(int port) : m_Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Connected = ::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_Fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_Connected; }
    // The next reply line without its CR LF; "<closed>" when the server closed or said nothing for 20 s.
    std::string Line() { return ReadUntil("\r\n"); }
    std::string Command(const std::string& line) {
        ::send(m_Fd, (line + "\r\n").data(), line.size() + 2, MSG_NOSIGNAL);
        return Line();
    }
    // A multi-line reply up to its end marker; false when it did not come whole.
    bool Multi(const std::string& line) {
        ::send(m_Fd, (line + "\r\n").data(), line.size() + 2, MSG_NOSIGNAL);
        return ReadUntil("\r\n.\r\n") != "<closed>";
    }
    // True when nothing arrives within `ms`.
    bool Quiet(int ms) {
        pollfd item{m_Fd, POLLIN, 0};
        return m_Buffer.empty() && ::poll(&item, 1, ms) == 0;
    }
    // True when the server closes the connection (after whatever it still sends).
    bool WaitClosed() {
        char block[4096];
        for (;;) {
            pollfd item{m_Fd, POLLIN, 0};
            if (::poll(&item, 1, 20000) <= 0)
                return false;
            ssize_t got = ::recv(m_Fd, block, sizeof block, 0);
            if (got <= 0)
                return got == 0;
        }
    }

  private:
    std::string ReadUntil(const std::string& end) {
        for (;;) {
            size_t at = m_Buffer.find(end);
            if (at != std::string::npos) {
                std::string text = m_Buffer.substr(0, at);
                m_Buffer.erase(0, at + end.size());
                return text;
            }
            pollfd item{m_Fd, POLLIN, 0};
            char block[65536];
            ssize_t got = ::poll(&item, 1, 20000) > 0 ? ::recv(m_Fd, block, sizeof block, 0) : -1;
            if (got <= 0)
                return "<closed>";
            m_Buffer.append(block, static_cast<size_t>(got));
        }
    }

    int m_Fd;
    bool m_Connected = false;
    std::string m_Buffer;
};

size_t CountEntries(const char* folder) {
    size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (dirent* item = ::readdir(dir))
            count += item->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// What the process holds, as the gateway's leaks would show.
struct Holdings {
    size_t descriptors = 0;  // without the one that reads the folder
    size_t threads = 0;
    size_t residentKb = 0;
    size_t heapBytes = 0;  // in use by the program, not cached by the allocator (nor quarantined by ASan)
};

Holdings Measure() {
    Holdings now;
    now.descriptors = CountEntries("/proc/self/fd") - 1;
    now.threads = CountEntries("/proc/self/task");
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long size = 0, resident = 0;
        if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2)
            now.residentKb = resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
        std::fclose(statm);
    }
#ifdef TARVIK_ASAN
    now.heapBytes = __sanitizer_get_current_allocated_bytes();
#else
    now.heapBytes = mallinfo2().uordblks;
#endif
    return now;
}

double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class POP3LoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host.settings = root / "settings/";
        fs::create_directories(host.settings);
        jo = AddAccount("jo@example.com");
        ann = AddAccount("ann@example.com");
        for (CAccounts* account : {jo, ann}) {
            testsupport::WriteFile(account->GetDataFolder() + "/0001.eml",
                                   "Subject: one\r\n\r\nHello\r\n.\r\n..two\r\n");
            testsupport::WriteFile(account->GetDataFolder() + "/0002.eml", "Subject: two\r\n\r\nWorld\r\n");
        }
        settings.m_Address = "127.0.0.1";
        settings.m_UseConfiguredAddress = true;
        settings.m_Port = FreeLoopbackPort();
        settings.m_VersionText = "1.2.3.4";
        settings.m_ComputerName = "testhost";
        settings.m_DnsDomain = "example.com";
        settings.m_MaxLoginDelayMs = 0;  // the failed logins below must not take a pause each
    }
    void TearDown() override {
        if (server)
            server->Stop();
    }

    void StartServer() {
        // The mailboxes of the accounts added so far, as the service makes them when its configuration loads.
        mailStore.Load(accounts, {}, &log);
        server = std::make_unique<CPOP3Server>(settings, mailStore, &log);
        ASSERT_EQ(server->Start(), CPOP3Server::START_OK);
        ASSERT_TRUE(server->WaitListening(20000));
    }

    CAccounts* AddAccount(const std::string& address) {
        auto account = std::make_unique<CAccounts>(address);
        account->m_Address = address;
        account->m_Password = "secret";
        account->SetDataFolder(root / ("mail/" + CAccounts::MailboxNameOf(address)));
        fs::create_directories(account->GetDataFolder());
        return accounts.Add(std::move(account));
    }

    bool Locked(CAccounts* account) { return mailStore.GetMailBox(*account)->IsLocked(); }

    // One session of the kind `n` picks; false (with the reason) when the gateway answered wrongly.
    ::testing::AssertionResult Session(int n) {
        // A client that vanished holding ann's maildrop: the gateway gives it back once it sees the close.
        for (int wait = 0; Locked(ann) && wait < 2000; wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Client client(settings.m_Port);
        if (!client.Connected() || client.Line().compare(0, 4, "+OK ") != 0)
            return ::testing::AssertionFailure() << "no greeting";
        switch (n % 5) {
            case 0:
                break;
            case 1:
                if (client.Command("USER jo@example.com").compare(0, 3, "+OK") != 0 ||
                    client.Command("PASS secret").compare(0, 3, "+OK") != 0 || !client.Multi("LIST") ||
                    !client.Multi("UIDL") || !client.Multi("RETR 1") || !client.Multi("TOP 2 0"))
                    return ::testing::AssertionFailure() << "transaction failed";
                break;
            case 2:
                // Logged in, then gone without QUIT.
                if (client.Command("USER ann@example.com").compare(0, 3, "+OK") != 0 ||
                    client.Command("PASS secret").compare(0, 3, "+OK") != 0)
                    return ::testing::AssertionFailure() << "login failed";
                return ::testing::AssertionSuccess();
            case 3:
                if (client.Command("USER jo@example.com").compare(0, 3, "+OK") != 0 ||
                    client.Command("PASS wrong") != "-ERR Invalid auth or access denied")
                    return ::testing::AssertionFailure() << "a wrong password was not refused";
                break;
            case 4:
                // Not a command: the gateway answers and ends the session itself.
                client.Command("HELO there");
                return client.WaitClosed() ? ::testing::AssertionSuccess()
                                           : ::testing::AssertionFailure() << "not closed after a bad command";
        }
        if (client.Command("QUIT").compare(0, 3, "+OK") != 0 || !client.WaitClosed())
            return ::testing::AssertionFailure() << "QUIT failed";
        return ::testing::AssertionSuccess();
    }

    // Waits until every session has ended and the listener has joined their threads.
    Holdings Settled(size_t threadsAtMost) {
        Holdings now = Measure();
        for (int wait = 0; wait < 100 && (server->GetActiveSessions() > 0 || now.threads > threadsAtMost); wait++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = Measure();
        }
        return now;
    }

    testsupport::TempRoot root;
    LoadHost host;
    CLogging log{host};
    CAccountsManager accounts;
    CMailStore mailStore;
    CAccounts* jo = nullptr;
    CAccounts* ann = nullptr;
    POP3ServerSettings settings;
    std::unique_ptr<CPOP3Server> server;
};

TEST_F(POP3LoadTest, TenThousandSessionsInARowLeaveNothingBehind) {
    // What is measured is what sessions leave behind, not the pace of those that never log in: without one, the
    // thousands of refusals here would take many minutes.
    settings.m_PreLoginPace.commands = {1, std::chrono::milliseconds(0)};
    settings.m_PreLoginPace.refusals = {1, std::chrono::milliseconds(0)};
    settings.m_PreLoginPace.logEntries = {1, std::chrono::milliseconds(0)};
    StartServer();
    // The first sessions fill the allocator's caches and the thread stack cache; what they leave is the baseline.
    for (int n = 0; n < 200; n++)
        ASSERT_TRUE(Session(n)) << "session " << n;
    // The test's own thread and the listener.
    const Holdings before = Settled(2);
    for (int n = 0; n < 10000; n++)
        ASSERT_TRUE(Session(n)) << "session " << n;
    const Holdings after = Settled(before.threads);

    EXPECT_LE(after.descriptors, before.descriptors);
    EXPECT_LE(after.threads, before.threads);
    // A leak of a few hundred bytes a session would show here; the allocator's own caching would not.
    EXPECT_LT(after.heapBytes, before.heapBytes + 4 * 1024 * 1024)
        << "heap in use grew from " << before.heapBytes << " to " << after.heapBytes;
#ifdef TARVIK_ASAN
    // ASan keeps freed memory in its quarantine (256 MB at most), all of it resident.
    const size_t residentGrowthKb = 384 * 1024;
#else
    const size_t residentGrowthKb = 64 * 1024;
#endif
    EXPECT_LT(after.residentKb, before.residentKb + residentGrowthKb)
        << "resident memory grew from " << before.residentKb << " KB to " << after.residentKb << " KB";
    EXPECT_EQ(CountEntries(jo->GetDataFolder().c_str()), 2u);
}

TEST_F(POP3LoadTest, TheEleventhClientWaitsWithoutSpinning) {
    ASSERT_EQ(settings.m_ClientLimit, 10);
    // Ten logged-in sessions: none of them gives its place to a waiting client.
    for (int i = 2; i < 10; i++)
        AddAccount(Format("user%d@example.com", i));
    StartServer();
    std::vector<std::unique_ptr<Client>> ten;
    for (int i = 0; i < 10; i++) {
        ten.push_back(std::make_unique<Client>(settings.m_Port));
        ASSERT_EQ(ten.back()->Line().substr(0, 4), "+OK ") << "client " << i + 1;
        ASSERT_EQ(ten.back()->Command("USER " + accounts.GetAt(i)->m_Address).substr(0, 4), "+OK ");
        ASSERT_EQ(ten.back()->Command("PASS secret").substr(0, 4), "+OK ") << "client " << i + 1;
    }
    Client eleventh(settings.m_Port);
    ASSERT_TRUE(eleventh.Connected());  // the kernel's backlog takes it; the gateway does not yet
    const double cpuBefore = ProcessCpuSeconds();
    EXPECT_TRUE(eleventh.Quiet(2000));
    const double cpuSpent = ProcessCpuSeconds() - cpuBefore;
    // Every wait of the gateway sleeps until something happens or a second passes: two seconds of waiting
    // cost next to nothing. A loop that spins would use most of them.
    EXPECT_LT(cpuSpent, 0.2) << "the gateway used " << cpuSpent << " s of CPU while the eleventh client waited";

    EXPECT_EQ(ten.front()->Command("QUIT").substr(0, 3), "+OK");
    EXPECT_EQ(eleventh.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(server->GetActiveSessions(), 10);
}

TEST_F(POP3LoadTest, AClientThatTakesNoRepliesLosesItsSessionAtTheFirstReplyThatCannotGo) {
    // Each reply that cannot be sent waits the time-out; the session must not go on to wait once more for every
    // command the client has queued up (thousands here).
    settings.m_TimeoutMs = 300;
    StartServer();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings.m_Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string commands = [] {
        std::string text;
        for (int i = 0; i < 1000; i++)
            text += "NOOP\r\n";
        return text;
    }();
    size_t sent = 0;
    while (sent < 4 * 1024 * 1024) {
        ssize_t n = ::send(fd, commands.data(), commands.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    ASSERT_GT(sent, 64u * 1024) << "the client could not queue up enough commands";
    for (int wait = 0; wait < 300 && server->GetActiveSessions() > 0; wait++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server->GetActiveSessions(), 0);
    ::close(fd);
}

}  // namespace
