#pragma once
// CPOP3Session: the conversation with one POP3 client, on its session thread: the greeting, the command loop and
// the end of the session. The command handlers, and the table that dispatches to them, are in POP3Commands.cpp.
//
// The road of a command line: Run reads it (ReadSocketResponse: CLineReader over CPOP3Connection), checks it
// (CheckPOP3CommandSyntax), looks it up in kCommands (DispatchCommand) and runs its handler, which answers through
// SendPOP3Reply (and SendPOP3Pieces for message bytes).
//
// A session knows its gateway only through a POP3SessionEnvironment; it owns its client's socket (through its
// connection). It reaches mail only through mailboxes: at login it takes the account's mailbox from the mail store
// (its maildrop lock, its listing), and every command after works on the session's own copy of that listing
// (list, open, mark, unmark, commit).
//
// Results: the line and reply helpers answer bool (did it happen); the syntax check gives the system's code, named
// below. The session's state is a POP3State.
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Logging.h"
#include "mailstore/LineReader.h"
#include "mailstore/MailBox.h"
#include "mailstore/MailStore.h"
#include "mailstore/POP3Connection.h"
#include "mailstore/POP3HostPace.h"
#include "mailstore/POP3LoginDelays.h"
#include "mailstore/POP3SessionControl.h"
#include "mailstore/POP3SessionInfo.h"
#include "platform/FileDescriptor.h"
#include "platform/WorkerSignal.h"

class CAccounts;
class CPOP3MessageStream;

// What the gateway is told by its owner.
struct POP3ServerSettings {
    std::string m_Address;                // the bind address: a dotted IPv4 address or the computer name
    int m_Port = 110;                     // 1 to 65535; 0 is refused
    bool m_UseConfiguredAddress = false;  // set once the configuration has loaded: only then is m_Address bound
    int m_ClientLimit = 10;               // sessions at once
    int m_TimeoutMs = 90000;              // for one whole command line, and for each block sent
    std::string m_VersionText;            // the program's version, in the greeting and the QUIT reply
    std::string m_ComputerName;           // in the greeting; empty: the system's
    std::string m_DnsDomain;              // in the start log line; empty: the system's

    // A session not logged in this long after it was accepted gives its place to a client waiting for one.
    int m_LoginGraceMs = 2000;
    // Sessions that one peer address may hold at once that have not logged in within the grace above; a further
    // connection from it ends the oldest of them. As many PASSes for one login name may wait for their turn there
    // (CPOP3LoginDelays::Waiting); all of a host's together leave another host a place.
    int m_PendingPerAddress = 3;
    // The failed-login delays of a peer address (of each login name, or of the address as a whole) double up to
    // this; an address this long without a failure starts afresh; this many addresses are kept, the one quiet
    // longest forgotten first.
    int m_MaxLoginDelayMs = 30000;
    int m_LoginDelayForgetMs = 15 * 60 * 1000;
    int m_LoginDelayAddresses = 4096;
    // What the sessions of one host that were never answered on a password may cost (CPOP3HostPace), and the commands a
    // session may send before it logs in; the next one ends it.
    CPOP3HostPace::Limits m_PreLoginPace;
    int m_CommandsBeforeLogin = 30;
    // Every loopback address a host of its own, as other addresses are (POP3PeerHost): for tests that play several
    // hosts on one machine.
    bool m_LoopbackApart = false;
};

// All a session knows of its gateway. The gateway hands the same one to each of its sessions, and everything it
// names outlives them; a test makes one of its own to drive a session without a gateway.
struct POP3SessionEnvironment {
    const POP3ServerSettings& Settings;
    CMailStore& MailStore;                 // the accounts and their mailboxes
    CLogging* Log;                         // the pop3send log; may be null
    const platform::WorkerSignal& Signal;  // raised, it ends the session
    std::string ComputerName;              // in the greeting
    CPOP3LoginDelays& LoginDelays;         // the failed-login delays of each peer host
    CPOP3HostPace* HostPace = nullptr;     // the pace of each host's sessions not logged in; none: no pace
};

// One session's own things; the session thread owns it.
struct POP3ClientContext {
    platform::FileDescriptor m_Socket;  // handed on to the session's connection
    int m_CheckSyntax = 1;
    int m_Inbound = 0;
    int m_PeerClass = 0;
    CMailBox m_MailBox;  // the session's copy of the account's listing
    std::atomic<int> m_Active{0};
    pid_t m_SessionThreadId = 0;
    pid_t m_ClientThreadId = 0;
    std::string m_PeerAddress;
    std::string m_PeerHost;  // POP3PeerHost of the address: what the delays and the pace count by
    int m_PeerPort = 0;
    int m_LogTokens = 0;  // log tokens the listener took for the session before it started
    // The gateway's hold on the session, owned by the gateway; none for a session driven on its own.
    CPOP3SessionControl* m_pControl = nullptr;
};

class CPOP3Session {
  public:
    // Results of CheckPOP3CommandSyntax, as the system numbers them.
    enum : int { COMMAND_SYNTAX_OK = 0, COMMAND_MALFORMED = -203 };

    // The longest command line kept; the rest of a longer one is dropped.
    static constexpr size_t kMaxLineLength = kPOP3MaxCommandLine;
    // Message files are read and sent in blocks of this size.
    static constexpr size_t kTransferBlock = 64 * 1024;
    // TOP reads this much first: enough for the header block of nearly every message.
    static constexpr size_t kTopFirstBlock = 8 * 1024;

    // `environment` and `context` must outlive the session; the session takes the context's socket.
    CPOP3Session(const POP3SessionEnvironment& environment, POP3ClientContext& context);
    ~CPOP3Session();
    CPOP3Session(const CPOP3Session&) = delete;
    CPOP3Session& operator=(const CPOP3Session&) = delete;

    // Greets the client, answers its commands until the session ends, then gives the maildrop back.
    void Run();

  private:
    // --- lines and replies ---
    // One entry in the pop3send log; within the host's budget until a verdict on a password was answered.
    void LogPOP3Session(const std::string& text, LogLevel level) const;
    // One entry an administrator needs whatever the budget: a login, a checked failure, a maildrop in use.
    void LogVerdict(const std::string& text) const;
    bool ReadSocketResponse(std::string& line);
    bool SendPOP3Reply(const std::string& text);
    // Sends the bytes of pieces (used up on the way); false (logged) when they could not all be sent.
    bool SendPOP3Pieces(iovec* pieces, size_t count);
    // COMMAND_MALFORMED (logged) when the line holds a character outside printable ASCII other than TAB.
    int CheckPOP3CommandSyntax(const std::string& line);
    // The line as it may be logged: the argument of PASS made asterisks.
    static std::string MaskedLine(const std::string& line);

    // --- commands (POP3Commands.cpp) ---
    // One entry of the command set (kCommands, in POP3Commands.cpp).
    struct Command {
        const char* word;
        std::optional<POP3State> state;  // the state the command is accepted in; none: any
        void (CPOP3Session::*handler)(const std::string& line);
    };
    static const Command kCommands[];

    // Finds the line's command in kCommands and runs its handler in its state; answers any other line as
    // unsupported and ends the session.
    void DispatchCommand(const std::string& line);
    void OnUser(const std::string& line);
    void OnPass(const std::string& line);
    void OnAuth(const std::string& line);
    void OnCapa(const std::string& line);
    void OnStat(const std::string& line);
    void OnList(const std::string& line);
    void OnUidl(const std::string& line);
    void OnRetr(const std::string& line);
    void OnTop(const std::string& line);
    void OnDele(const std::string& line);
    void OnNoop(const std::string& line);
    void OnLast(const std::string& line);
    void OnRset(const std::string& line);
    void OnQuit(const std::string& line);
    // Runs `check` on the PASS's password once the failed logins of its login name (or of the peer address as a
    // whole) let it be checked (CPOP3LoginDelays), and gives what it found; none when it was not checked: the session
    // ended first (its state says whether it closes), or too many PASSes wait already (`crowded`; not answered yet).
    std::optional<CPOP3LoginDelays::Outcome> CheckInTurn(const std::string& login,
                                                         const std::function<CPOP3LoginDelays::Outcome()>& check,
                                                         bool& crowded);
    // True when `line` is a step of a login in the session's state: a USER that names a login name, or the PASS
    // after it. Their pace is the login delays', not the host's command pace.
    bool IsLoginStep(const std::string& line) const;
    // True when an account has the login name `login` (whatever its password).
    bool HasAccount(const std::string& login) const;
    // Counts a command of a session not logged in and, unless it is a login step, waits for its host's pace; false
    // when the session ends instead (too many commands without a login, or its client went while it waited).
    bool PaceCommand(bool loginStep);
    // Waits until `take` gives a token of the host's pace (it gives the time to ask again when none is left); false
    // when the session ends first (its state says whether it closes).
    bool WaitForToken(
        const std::function<CPOP3Connection::Clock::time_point(CPOP3Connection::Clock::time_point)>& take);
    // Waits until `at` without reading; false when the session ends first (its state says whether it closes).
    bool HoldUntil(CPOP3Connection::Clock::time_point at);
    // Refuses a login for what its check found.
    void RejectPOP3Login(CPOP3LoginDelays::Outcome outcome, const std::string& login);
    const CAccounts* FindAccountByLogin(const std::string& login, const std::string& password) const;
    // Sends message `number` as RETR (bodyLines: all) or TOP does, after `okFormat` (with the listed size).
    void SendMessage(int number, uint64_t bodyLines, const char* okFormat, int mark);
    // Clears the lock flag of the account's mailbox when this session holds it.
    void ReleaseMaildrop();
    // The session's end, however the command loop ended.
    void EndSession();

    const POP3SessionEnvironment& m_Env;
    POP3ClientContext& m_Context;
    CMailBox& m_MailBox;
    const int m_Socket;  // the socket's number, as the log shows it; the connection owns the socket
    CPOP3Connection m_Connection;
    CLineReader m_Reader;
    POP3SessionInfo m_Session;
    CMailBox* m_pLockedMailBox = nullptr;  // the account's mailbox while this session holds its lock flag
    // Until the session logs in, its commands and log entries spend its host's budgets (CPOP3HostPace); at the
    // login the tokens taken go back. Once a verdict on a password was answered, its entries are all written.
    bool m_LoggedIn = false;
    bool m_PasswordAnswered = false;
    int m_CommandsBeforeLogin = 0;
    int m_CommandTokens = 0;
    mutable int m_LogTokens = 0;
    // The file block of at least `size` bytes.
    char* FileBlock(size_t size);

    // The transfer buffers, made at the first RETR or TOP (the block small for TOP alone) and kept for the
    // session: allocating them for every message cost more than the copying itself. A block goes out as pieces of
    // itself with the stuffing '.'s between them, so no second buffer holds its wire form.
    std::unique_ptr<char[]> m_pFileBlock;
    size_t m_FileBlockSize = 0;
    std::vector<iovec> m_Pieces;
};
