#pragma once
// CPOP3Server: the POP3 gateway through which mail clients fetch the messages of the mailbox folders. One listener
// thread (ListenThreadProc) accepts on one IPv4 address and port and runs each client on a session thread of its
// own (ClientThreadProc hands the owned socket over, SessionThreadProc runs a CPOP3Session), at most
// `m_ClientLimit` at once; a further client waits in the listen backlog until a session ends. Clients count by their
// host (POP3PeerHost: every loopback address is one host, an IPv6 client counts by its /64), since one machine can
// take any number of such addresses. While a client waits in the backlog, an idle session that has not logged in
// within `m_LoginGraceMs` is ended to make room for it, so that connections that never log in cannot keep out one
// that will: of the host that holds the most such sessions (so that one host cannot end another's by crowding in),
// the oldest that has sent no USER or PASS, else the oldest. A logged-in session is never ended for a newcomer, nor
// one busy with a login (its PASS waits for its turn or is being checked). One host holds at most
// `m_PendingPerAddress` idle sessions that have not logged in within their grace: a further connection from it ends
// the oldest of them, in the same order, so that it cannot keep the places either. The newcomer is never turned
// away: behind a proxy every client shares one address, and idle connections must not shut them out.
// Sessions see the gateway only through its POP3SessionEnvironment (POP3Session.h).
//
// The server owns its threads: Stop (and the destructor) ends every loop and wait through the workers' stop signal
// and joins the listener and every session before it returns. The service's worker set owns the server.
//
// Results: the system's numbered codes, named below, 0 for success; questions answer bool.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/Logging.h"
#include "mailstore/MailStore.h"
#include "mailstore/POP3LoginDelays.h"
#include "mailstore/POP3Session.h"
#include "mailstore/POP3SessionControl.h"
#include "platform/FileDescriptor.h"
#include "platform/WorkerSignal.h"

class CLogging;

// Handed from the listener to the start of a session.
struct POP3AcceptInfo {
    std::string m_BindAddress;
    std::string m_PeerAddress;  // dotted IPv4
    std::string m_PeerHost;     // POP3PeerHost of the address
    int m_LogTokens = 0;        // log tokens of the host's pace taken for the session
    int m_Port = 0;             // the peer's port
    int m_ActiveCount = 0;      // sessions active with this one counted
    platform::FileDescriptor m_Socket;
    int m_Inbound = 0;
    int m_PeerClass = 0;
    pid_t m_ClientThreadId = 0;
};

class CPOP3Server {
  public:
    // Results of Start and Stop.
    enum : int { START_OK = 0, START_ALREADY_RUNNING = 1, START_NO_ADDRESS = 9, STOP_OK = 0, STOP_NOT_RUNNING = 8 };
    // Results of ListenLoop.
    enum : int { LISTEN_OK = 0, LISTEN_NO_SOCKET = 3, LISTEN_BIND_FAILED = 4, LISTEN_LISTEN_FAILED = 5 };

    // `mailStore` (the accounts and their mailboxes), `log` (may be null) and `signal` must outlive the server.
    // While `signal` is raised the gateway accepts nothing and every session ends.
    CPOP3Server(const POP3ServerSettings& settings, CMailStore& mailStore, CLogging* log,
                platform::WorkerSignal& signal);
    // A server with a stop signal of its own, for use on its own: Stop raises it, Start lowers it again.
    CPOP3Server(const POP3ServerSettings& settings, CMailStore& mailStore, CLogging* log);
    virtual ~CPOP3Server();
    CPOP3Server(const CPOP3Server&) = delete;
    CPOP3Server& operator=(const CPOP3Server&) = delete;

    // Starts the listener for `address` and `port`: START_ALREADY_RUNNING, START_NO_ADDRESS for an empty
    // address, else START_OK (whether the listener then listens: WaitListening).
    int Start(const std::string& address, int port);
    int Start() { return Start(m_Settings.m_Address, m_Settings.m_Port); }
    // Ends the listener and every session and joins their threads: STOP_NOT_RUNNING or STOP_OK. When the signal
    // is not raised yet, Stop raises its pause: the gateway's threads end as at a pause of the service.
    int Stop();

    // True from Start until Stop.
    bool IsRunning() const { return m_ListenThread.joinable(); }
    // Waits until the listener listens (true) or has given up (false, see GetListenResult).
    bool WaitListening(int timeoutMs);
    // ListenLoop's result once it has ended; -1 while it runs or before it ran.
    int GetListenResult() const { return m_ListenResult.load(); }
    // The address and port listened on, once listening.
    std::string GetListenAddress() const;
    // Why the listener gave up (the system's reason), once it has; empty before.
    std::string GetListenError() const;
    int GetActiveSessions() const { return m_ActiveSessions.load(); }

    const POP3ServerSettings& GetSettings() const { return m_Settings; }
    // What each session is given of the gateway.
    const POP3SessionEnvironment& GetSessionEnvironment() const { return m_SessionEnvironment; }
    // The signal is raised: stop or pause.
    bool IsStopping() const { return m_Signal.IsRaised(); }

    void LogPOP3(const std::string& text, LogLevel level) const;

  private:
    struct SessionThread {
        SessionThread(int socket, CPOP3SessionControl::Clock::time_point accepted, std::string peer, std::string host,
                      int port)
            : m_Control(socket, accepted),
              m_Socket(socket),
              m_PeerAddress(std::move(peer)),
              m_PeerHost(std::move(host)),
              m_PeerPort(port) {}
        std::thread m_Thread;
        std::atomic<bool> m_Released{false};  // the session has given its place back
        std::atomic<bool> m_Finished{false};  // the thread has nothing left to do but end
        CPOP3SessionControl m_Control;
        const int m_Socket;  // as the log shows it
        const std::string m_PeerAddress;
        const std::string m_PeerHost;
        const int m_PeerPort;
    };

    // The listener thread: ListenLoop, then its result for GetListenResult.
    void ListenThreadProc();
    int ListenLoop();
    // Chooses the IPv4 address to bind; false with the error text when none can be had.
    bool ResolveListenAddress(std::string& host, uint32_t& address, std::string& error) const;
    // Gives the accepted connection its session thread; on failure the slot is given back.
    void ClientThreadProc(std::unique_ptr<POP3AcceptInfo> info);
    void SessionThreadProc(std::unique_ptr<POP3ClientContext> context, SessionThread* slot);
    void SessionEnded();
    // While every session is taken: waits until one ends or the signal is raised. A client waiting in the backlog
    // meanwhile ends a session that has not logged in within its grace (the header says which).
    void WaitForSlot();
    // Ends the idle sessions from `peerHost` that have not logged in within their grace, those that sent no USER or
    // PASS first, oldest first, until `keep` of them are left.
    void EndStaleFrom(const std::string& peerHost, int keep);
    // Logs what the listener has to say of a session not logged in from `peerHost`, within the host's pace.
    void LogBeforeLogin(const std::string& peerHost, const std::string& text);
    // Joins the threads of sessions that have ended; all of them when `all`.
    void JoinSessions(bool all);
    void SetListenState(int state);
    // Logs the listener's failure and keeps its reason for GetListenError.
    void ListenFailed(const std::string& logText, const std::string& reason);

    POP3ServerSettings m_Settings;
    CMailStore& m_MailStore;
    CLogging* m_pLogging;
    std::unique_ptr<platform::WorkerSignal> m_pOwnSignal;  // when the server was given none
    platform::WorkerSignal& m_Signal;
    std::string m_ComputerName;

    platform::FileDescriptor m_ListenSocket;  // the listener thread's alone
    POP3AcceptInfo m_Accept;                  // bind address and port; the connection being handed over
    std::thread m_ListenThread;
    std::atomic<int> m_ListenResult{-1};
    // Set while the listener waits for a session to end, so that the end wakes it through m_SlotFreed.
    std::atomic<bool> m_WaitingForSlot{false};
    platform::FileDescriptor m_SlotFreed;  // an eventfd; invalid when the system could give none

    mutable std::mutex m_StateMutex;  // the listen state, for WaitListening
    std::condition_variable m_StateChanged;
    int m_ListenState = 0;  // 0 starting, 1 listening, -1 given up
    std::string m_ListenAddressText;
    std::string m_ListenError;

    std::atomic<int> m_ActiveSessions{0};
    std::mutex m_SessionsMutex;
    std::list<std::unique_ptr<SessionThread>> m_Sessions;  // in the order they were accepted

    CPOP3LoginDelays m_LoginDelays;
    CPOP3HostPace m_HostPace;
    POP3SessionEnvironment m_SessionEnvironment;
};
