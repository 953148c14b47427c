#include "mailstore/POP3Session.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "foundation/Format.h"
#include "foundation/LogText.h"
#include "foundation/Utility.h"
#include "mailstore/POP3PeerHost.h"
#include "platform/ErrorText.h"

namespace {

// Why a wait gave up, as the log shows it.
std::string ResultText(CPOP3Connection::Result result, int err) {
    switch (result) {
        case CPOP3Connection::Result::Timeout:
            return platform::ErrorText(platform::win32::kWsaEtimedout);
        case CPOP3Connection::Result::Stopped:
            return platform::ErrorText(platform::win32::kOperationAborted);
        case CPOP3Connection::Result::Closed:
            return platform::ErrorText(platform::win32::kWsaEconnreset);
        default:
            return platform::ErrnoText(err);
    }
}

}  // namespace

CPOP3Session::CPOP3Session(const POP3SessionEnvironment& environment, POP3ClientContext& context)
    : m_Env(environment),
      m_Context(context),
      m_MailBox(context.m_MailBox),
      m_Socket(context.m_Socket.Get()),
      m_Connection(std::move(context.m_Socket), &environment.Signal),
      m_Reader(kMaxLineLength) {
    if (m_Context.m_PeerHost.empty())
        m_Context.m_PeerHost = POP3PeerHost(m_Context.m_PeerAddress, m_Env.Settings.m_LoopbackApart);
}

CPOP3Session::~CPOP3Session() {
    // A session that never ran still gives its socket up before the connection closes it.
    if (m_Context.m_pControl)
        m_Context.m_pControl->SocketClosing();
}

void CPOP3Session::LogPOP3Session(const std::string& text, LogLevel level) const {
    if (!m_LoggedIn && !m_PasswordAnswered && m_Env.HostPace) {
        if (m_Env.HostPace->WriteLogEntry(m_Env.Log, m_Context.m_PeerHost, text, level))
            ++m_LogTokens;
        return;
    }
    if (m_Env.Log)
        m_Env.Log->WriteOldLogEntry(LOG_POP3SEND, text, level);
}

void CPOP3Session::LogVerdict(const std::string& text) const {
    if (m_Env.Log)
        m_Env.Log->WriteOldLogEntry(LOG_POP3SEND, text, LogLevel::Basic);
}

std::string CPOP3Session::MaskedLine(const std::string& line) {
    if (line.size() < 4 || strncasecmp(line.c_str(), "PASS", 4) != 0)
        return line;
    std::string masked = line;
    size_t start = masked.find_first_not_of(' ', 4);
    for (size_t i = start; i < masked.size(); i++)
        masked[i] = '*';
    return masked;
}

bool CPOP3Session::ReadSocketResponse(std::string& line) {
    if (m_Socket < 0) {
        LogPOP3Session(Format("[%d] ReadSocketResponse invalid socket", m_Socket), LogLevel::Basic);
        return false;
    }
    if (m_Env.Signal.IsRaised())
        return false;
    CPOP3Connection::Result result = m_Reader.ReadLine(m_Connection, m_Env.Settings.m_TimeoutMs, line);
    if (result == CPOP3Connection::Result::Timeout) {
        line.clear();
        LogPOP3Session(Format("[%d] ReadSocketResponse timeout socket", m_Socket), LogLevel::Basic);
    }
    return result == CPOP3Connection::Result::Ready;
}

bool CPOP3Session::SendPOP3Reply(const std::string& text) {
    CPOP3Connection::Result result = m_Connection.SendAll(text.data(), text.size(), m_Env.Settings.m_TimeoutMs);
    if (result != CPOP3Connection::Result::Ready) {
        LogPOP3Session(Format("[%d] Unable to send  POP3 Command %s :%s", m_Socket, text.c_str(),
                              ResultText(result, m_Connection.GetLastErrno()).c_str()),
                       LogLevel::Basic);
        // A client that takes no replies would otherwise hold the session for a whole time-out per command it
        // has queued up: nothing more can be said to it.
        m_Session.m_State = POP3State::Closing;
        return false;
    }
    if (text.size() < 50)
        LogPOP3Session(Format("POP3 connection [%d] sending %s", m_Socket, text.c_str()), LogLevel::Trace);
    return true;
}

bool CPOP3Session::SendPOP3Pieces(iovec* pieces, size_t count) {
    CPOP3Connection::Result result = m_Connection.SendPieces(pieces, count, m_Env.Settings.m_TimeoutMs);
    if (result != CPOP3Connection::Result::Ready) {
        LogPOP3Session(Format("[%d] Unable to send  POP3 data :%s", m_Socket,
                              ResultText(result, m_Connection.GetLastErrno()).c_str()),
                       LogLevel::Basic);
        return false;
    }
    return true;
}

int CPOP3Session::CheckPOP3CommandSyntax(const std::string& line) {
    for (size_t i = 0; i < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '\t' || (c >= 32 && c <= 126))
            continue;
        // What follows may be a password: the PASS line is logged masked here too. The rest holds the very bytes
        // that are not text: escaped, they can neither end the entry's line nor reach a terminal as controls.
        std::string rest = LogText(MaskedLine(line).substr(i));
        LogPOP3Session(Format("[%d] Error: Malformed POP3 command received %s", m_Socket, rest.c_str()),
                       LogLevel::Detail);
        return COMMAND_MALFORMED;
    }
    return COMMAND_SYNTAX_OK;
}

void CPOP3Session::Run() {
    m_Session.m_SessionId = CUtility::GetUniqueIdText();
    m_Context.m_Active = 1;
    if (m_Context.m_Inbound)
        m_Session.m_InboundText = "Inbound";
    m_Session.m_PeerClass = m_Context.m_PeerClass;
    LogPOP3Session(Format("[%d] data thread started on ( Inbound :%d)", m_Socket, m_Context.m_Inbound),
                   LogLevel::Detail);

    try {
        m_Session.m_GatewayName =
            Format("Tarvik POP3 %s Gateway v%s", m_Session.m_InboundText.c_str(), m_Env.Settings.m_VersionText.c_str());
        if (!SendPOP3Reply(
                Format("+OK %s on %s ready.\r\n", m_Session.m_GatewayName.c_str(), m_Env.ComputerName.c_str()))) {
            LogPOP3Session(
                Format("[%d] Failed to send %s POP3 HELO command", m_Socket, m_Session.m_InboundText.c_str()),
                LogLevel::Detail);
        } else {
            std::string line;
            while (!m_Env.Signal.IsRaised() && m_Session.m_State != POP3State::Closing) {
                if (!ReadSocketResponse(line))
                    break;
                LogPOP3Session(Format("[%d] %s", m_Socket, LogText(MaskedLine(line)).c_str()), LogLevel::Detail);
                if (m_Context.m_CheckSyntax && CheckPOP3CommandSyntax(line) == COMMAND_MALFORMED) {
                    m_Session.m_State = POP3State::Closing;
                    break;
                }
                if (!m_LoggedIn && !PaceCommand(IsLoginStep(line)))
                    break;
                DispatchCommand(line);
            }
        }
    } catch (const std::exception&) {
        LogPOP3Session(Format("[%d] %s POP3 Client Request exception ", m_Socket, m_Session.m_InboundText.c_str()),
                       LogLevel::Basic);
    }
    EndSession();
}

bool CPOP3Session::HoldUntil(CPOP3Connection::Clock::time_point at) {
    if (at <= CPOP3Connection::Clock::now())
        return true;
    CPOP3Connection::Result held = m_Connection.Hold(at);
    if (held == CPOP3Connection::Result::Ready)
        return true;
    if (held != CPOP3Connection::Result::Stopped)
        m_Session.m_State = POP3State::Closing;
    return false;
}

bool CPOP3Session::WaitForToken(
    const std::function<CPOP3Connection::Clock::time_point(CPOP3Connection::Clock::time_point)>& take) {
    // Nothing is booked ahead: a token is taken only when it is there, so a client that goes while it waits leaves
    // the budget as it was.
    for (;;) {
        const CPOP3Connection::Clock::time_point now = CPOP3Connection::Clock::now();
        const CPOP3Connection::Clock::time_point at = take(now);
        if (at <= now)
            return true;
        if (!HoldUntil(at))
            return false;
    }
}

bool CPOP3Session::PaceCommand(bool loginStep) {
    // A client takes a handful of commands to log in; one that goes on and on without doing so is flooding.
    if (++m_CommandsBeforeLogin > std::max(m_Env.Settings.m_CommandsBeforeLogin, 1)) {
        LogPOP3Session(Format("[%d] POP3 session from %s ended: %d commands without a login", m_Socket,
                              m_Context.m_PeerAddress.c_str(), m_CommandsBeforeLogin - 1),
                       LogLevel::Basic);
        SendPOP3Reply("-ERR Too many commands without a login\r\n");
        m_Session.m_State = POP3State::Closing;
        return false;
    }
    // The steps of a login wait for nothing here: a PASS waits its turn at the login delays, and a client that sends
    // its USER and PASS promptly is never held up by what others from its host send.
    if (!m_Env.HostPace || loginStep)
        return true;
    if (!WaitForToken([this](CPOP3Connection::Clock::time_point now) {
            return m_Env.HostPace->TakeCommand(m_Context.m_PeerHost, now);
        }))
        return false;
    ++m_CommandTokens;
    return true;
}

void CPOP3Session::EndSession() {
    // Messages marked deleted stay: only QUIT removes them.
    ReleaseMaildrop();
    LogPOP3Session(Format("[%d] clean socket data thread on %s (Inbound :%d)", m_Socket, "", m_Context.m_Inbound),
                   LogLevel::Basic);
    if (m_Context.m_pControl)
        m_Context.m_pControl->SocketClosing();
    if (m_Connection.Close() != 0)
        LogPOP3Session(Format("[%d] clean socket error %s", m_Socket, platform::ErrnoText(errno).c_str()),
                       LogLevel::Basic);
    m_Context.m_Active = 0;
}
