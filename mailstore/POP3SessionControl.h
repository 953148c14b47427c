#pragma once
// CPOP3SessionControl: what the gateway's listener may know of a running session and do to it: when it was
// accepted, whether it has logged in, whether it is busy with a login (its PASS waits for its turn or is being
// checked) or has sent a login command at all, and ending it so that a client waiting for a place can have it. A
// session busy with a login is not idle: it is never ended from here, so that a client that sends its USER and PASS
// promptly is served, later perhaps, but never ended for others. Ending shuts
// the session's socket down, which ends whatever the session waits for at once; the session then ends as it does
// when its client goes.
//
// The gateway owns one per session and keeps it until the session's thread is joined. The session thread reports
// its login here and gives up its socket here before it closes it, so that the listener never shuts down a
// descriptor number that may already belong to another file; the listener thread asks and ends. Its own lock
// guards it.
#include <chrono>
#include <mutex>

class CPOP3SessionControl {
  public:
    using Clock = std::chrono::steady_clock;

    CPOP3SessionControl(int socket, Clock::time_point accepted) : m_Socket(socket), m_Accepted(accepted) {}
    CPOP3SessionControl(const CPOP3SessionControl&) = delete;
    CPOP3SessionControl& operator=(const CPOP3SessionControl&) = delete;

    // Session thread: the session has logged in; it is never ended from here on.
    void SetLoggedIn();
    // Session thread: a USER or PASS came.
    void NoteLoginCommand();
    // Session thread: a PASS waits for its turn or is being checked (true), or has its answer (false).
    void SetPassPending(bool pending);
    // Session thread: a verdict on a password was answered (a login or a refusal); the session's log entries are no
    // longer within its host's budget.
    void SetPasswordAnswered();
    // Session thread: the socket is about to be closed.
    void SocketClosing();

    Clock::time_point GetAccepted() const { return m_Accepted; }
    bool IsLoggedIn() const;
    bool IsPassPending() const;
    bool HasSentLoginCommand() const;
    bool HasHadPasswordAnswered() const;
    // True once it was ended, or has given up its socket: the session is on its way out.
    bool IsLeaving() const;
    // Ends the session unless it has logged in, its PASS is pending, it was ended already or has given up its
    // socket; true when it did.
    bool EndIfNotLoggedIn();

  private:
    mutable std::mutex m_Mutex;
    int m_Socket;  // -1 once the session has given it up
    const Clock::time_point m_Accepted;
    bool m_LoggedIn = false;
    bool m_Ended = false;
    bool m_PassPending = false;
    bool m_SentLoginCommand = false;
    bool m_PasswordAnswered = false;
};
