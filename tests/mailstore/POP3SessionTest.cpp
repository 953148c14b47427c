// A POP3 session driven on its own: an environment of its own making (settings, accounts and their mailboxes, log,
// stop signal) and a socket pair in place of a gateway and its listening socket.
#include "mailstore/POP3Session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "TestSupport.h"
#include "foundation/AccountsManager.h"

namespace fs = std::filesystem;

namespace {

// One session on its own thread, with the client's end of its socket pair and a control as the gateway keeps one.
class DrivenSession {
  public:
    explicit DrivenSession(const POP3SessionEnvironment& environment) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        m_Client = pair[1];
        ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
        m_Context.m_Socket.Reset(pair[0]);
        m_Control = std::make_unique<CPOP3SessionControl>(pair[0], CPOP3SessionControl::Clock::now());
        m_Context.m_pControl = m_Control.get();
        m_Ended = m_EndedPromise.get_future();
        m_Thread = std::thread([this, &environment] {
            {
                CPOP3Session session(environment, m_Context);
                session.Run();
            }
            m_EndedPromise.set_value();
        });
    }
    ~DrivenSession() {
        ::shutdown(m_Client, SHUT_RDWR);
        Join();
        ::close(m_Client);
    }
    void Join() {
        if (m_Thread.joinable())
            m_Thread.join();
    }
    // True once the session has ended, within `ms`.
    bool Ended(int ms) { return m_Ended.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
    CPOP3SessionControl& Control() { return *m_Control; }

    // One reply line without its CR LF; "<closed>" when the session closed first. Gives up after 20 s.
    std::string Line() {
        for (;;) {
            size_t end = m_Buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string line = m_Buffer.substr(0, end);
                m_Buffer.erase(0, end + 2);
                return line;
            }
            pollfd item{m_Client, POLLIN, 0};
            char block[4096];
            ssize_t got = ::poll(&item, 1, 20000) == 1 ? ::recv(m_Client, block, sizeof block, 0) : -1;
            if (got <= 0)
                return "<closed>";
            m_Buffer.append(block, static_cast<size_t>(got));
        }
    }
    int Client() const { return m_Client; }
    std::string Command(const std::string& line) {
        const std::string bytes = line + "\r\n";
        ::send(m_Client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return Line();
    }

  private:
    POP3ClientContext m_Context;
    std::unique_ptr<CPOP3SessionControl> m_Control;
    std::promise<void> m_EndedPromise;
    std::future<void> m_Ended;
    int m_Client = -1;
    std::string m_Buffer;
    std::thread m_Thread;
};

class POP3SessionTest : public ::testing::Test {
  protected:
    POP3SessionTest() {
        auto account = std::make_unique<CAccounts>("jo@example.com");
        account->m_Address = "jo@example.com";
        account->m_Password = "secret";
        account->SetDataFolder(root / "mail/jo");
        fs::create_directories(account->GetDataFolder());
        testsupport::WriteFile(account->GetDataFolder() + "/a.eml", "Subject: a\r\n\r\nA\r\n");
        testsupport::WriteFile(account->GetDataFolder() + "/b.eml", "Subject: b\r\n\r\nB\r\n");
        jo = accounts.Add(std::move(account));
        mailStore.Load(accounts, {}, log.Log());
        settings.m_VersionText = "1.2.3.4";
        settings.m_TimeoutMs = 20000;
    }

    testsupport::TempRoot root;
    testsupport::LogCapture log;
    CAccountsManager accounts;
    CAccounts* jo = nullptr;
    POP3ServerSettings settings;
    platform::WorkerSignal signal;
    CMailStore mailStore;
    CPOP3LoginDelays loginDelays{600000, std::chrono::minutes(15), 16};
    POP3SessionEnvironment environment{settings, mailStore, log.Log(), signal, "sessionhost", loginDelays};
};

}  // namespace

TEST_F(POP3SessionTest, ASessionNeedsOnlyItsEnvironment) {
    {
        DrivenSession session(environment);
        EXPECT_EQ(session.Line(), "+OK Tarvik POP3  Gateway v1.2.3.4 on sessionhost ready.");
        EXPECT_EQ(session.Command("STAT"), "-ERR Command not valid here");
        EXPECT_EQ(session.Command("USER jo@example.com"), "+OK Password required for jo@example.com");
        EXPECT_EQ(session.Command("PASS secret"), "+OK jo@'s Maildrop has 2 messages (34 bytes)");
        // The account's mailbox is locked: a second session is refused while this one lasts.
        {
            DrivenSession second(environment);
            second.Line();
            second.Command("USER jo@example.com");
            EXPECT_EQ(second.Command("PASS secret"), "-ERR Invalid auth or access denied");
        }
        EXPECT_EQ(session.Command("DELE 1"), "+OK Message deleted");
        EXPECT_EQ(session.Command("QUIT"), "+OK Tarvik Mailvane 10 1.2.3.4 closing session");
        EXPECT_EQ(session.Line(), "<closed>");
    }
    EXPECT_FALSE(fs::exists(jo->GetDataFolder() + "/a.eml"));
    EXPECT_TRUE(fs::exists(jo->GetDataFolder() + "/b.eml"));
    EXPECT_FALSE(mailStore.GetMailBox(*jo)->IsLocked());
    EXPECT_EQ(log.Count("QUIT"), 2);  // the command line and the entry before it is handled
}

TEST_F(POP3SessionTest, TheEnvironmentsSignalEndsAWaitingSession) {
    DrivenSession session(environment);
    EXPECT_EQ(session.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(session.Command("USER jo@example.com").substr(0, 4), "+OK ");
    EXPECT_EQ(session.Command("PASS secret").substr(0, 4), "+OK ");
    // The session waits up to 20 s for its next line; a pause ends it at once, and it gives the maildrop back.
    signal.Pause();
    session.Join();
    EXPECT_EQ(session.Line(), "<closed>");
    EXPECT_FALSE(mailStore.GetMailBox(*jo)->IsLocked());
}

TEST_F(POP3SessionTest, APassWaitingOutItsLoginDelayIsNotEndedFromOutsideButEndsWhenItsClientGoes) {
    // Earlier guesses at jo from the same address, each in its turn: its next PASS waits ten minutes and more.
    auto refuse = [] { return CPOP3LoginDelays::Outcome::Refused; };
    auto at = CPOP3LoginDelays::Clock::now();
    for (int i = 0; i < 20; i++) {
        const std::string guess = "guess" + std::to_string(i);
        const auto arrival = at;
        CPOP3LoginDelays::Attempt attempt;
        while (!(attempt = loginDelays.Try("", "jo@example.com", guess, arrival, at, refuse)).checked)
            at = attempt.retryAt;
    }
    DrivenSession session(environment);
    EXPECT_EQ(session.Line().substr(0, 4), "+OK ");
    EXPECT_EQ(session.Command("USER jo@example.com").substr(0, 4), "+OK ");
    ::send(session.Client(), "PASS wrong\r\n", 12, MSG_NOSIGNAL);
    for (int wait = 0; wait < 2000 && log.Count("for its turn") == 0; wait++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(session.Ended(200));
    // Waiting for its turn is no idling: the gateway does not end it for a newcomer.
    EXPECT_FALSE(session.Control().EndIfNotLoggedIn());
    EXPECT_FALSE(session.Ended(200));
    ::shutdown(session.Client(), SHUT_WR);
    EXPECT_TRUE(session.Ended(20000)) << "the session sat out its delay";
    EXPECT_EQ(session.Line(), "<closed>");
    signal.Stop();  // ends the wait of a session that did not hear of its end
}
