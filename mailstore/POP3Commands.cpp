// The POP3 commands of a session: dispatch, login, listing, transfer and deletion.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/AccountsManager.h"
#include "foundation/Format.h"
#include "foundation/LogText.h"
#include "foundation/POP3Password.h"
#include "foundation/Utility.h"
#include "mailstore/POP3CommandArgs.h"
#include "mailstore/POP3MessageStream.h"
#include "mailstore/POP3Session.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"

namespace {

bool StartsWith(const std::string& line, const char* word) {
    size_t length = strlen(word);
    return line.size() >= length && strncasecmp(line.c_str(), word, length) == 0;
}

unsigned long long Bytes(uint64_t size) {
    return static_cast<unsigned long long>(size);
}

const std::string kNoPath;

// A PASS is pending from its arrival until its answer: the session is busy with a login, not idle.
class PassPending {
  public:
    explicit PassPending(CPOP3SessionControl* control) : m_pControl(control) {
        if (m_pControl)
            m_pControl->SetPassPending(true);
    }
    ~PassPending() { Done(); }
    // The PASS has had its answer, or will have one without a check.
    void Done() {
        if (m_pControl)
            m_pControl->SetPassPending(false);
        m_pControl = nullptr;
    }
    PassPending(const PassPending&) = delete;
    PassPending& operator=(const PassPending&) = delete;

  private:
    CPOP3SessionControl* m_pControl;
};

}  // namespace

// The command set: the word that selects a command (the line's first characters, in any case), the state it is
// accepted in (none: any), and its handler. A line is matched against the words in this order.
const CPOP3Session::Command CPOP3Session::kCommands[] = {
    {"USER", POP3State::Authorization, &CPOP3Session::OnUser},
    {"PASS", POP3State::UserGiven, &CPOP3Session::OnPass},
    {"AUTH", POP3State::Authorization, &CPOP3Session::OnAuth},
    {"CAPA", std::nullopt, &CPOP3Session::OnCapa},
    {"STAT", POP3State::Transaction, &CPOP3Session::OnStat},
    {"LIST", POP3State::Transaction, &CPOP3Session::OnList},
    {"UIDL", POP3State::Transaction, &CPOP3Session::OnUidl},
    {"RETR", POP3State::Transaction, &CPOP3Session::OnRetr},
    {"TOP", POP3State::Transaction, &CPOP3Session::OnTop},
    {"DELE", POP3State::Transaction, &CPOP3Session::OnDele},
    {"NOOP", POP3State::Transaction, &CPOP3Session::OnNoop},
    {"LAST", POP3State::Transaction, &CPOP3Session::OnLast},
    {"QUIT", std::nullopt, &CPOP3Session::OnQuit},
    {"RSET", POP3State::Transaction, &CPOP3Session::OnRset},
};

void CPOP3Session::DispatchCommand(const std::string& line) {
    for (const Command& command : kCommands) {
        if (!StartsWith(line, command.word))
            continue;
        // A command outside its state is refused and leaves the state alone.
        if (command.state && m_Session.m_State != *command.state)
            SendPOP3Reply("-ERR Command not valid here\r\n");
        else
            (this->*command.handler)(line);
        return;
    }
    if (!SendPOP3Reply(Format("-ERR Command unrecognized or unsupported :%s\r\n", line.c_str())))
        LogPOP3Session(
            Format("[%d] Failed to send %s command unsupported  answer", m_Socket, m_Session.m_InboundText.c_str()),
            LogLevel::Basic);
    m_Session.m_State = POP3State::Closing;
}

void CPOP3Session::OnUser(const std::string& line) {
    if (m_Context.m_pControl)
        m_Context.m_pControl->NoteLoginCommand();
    std::vector<std::string> items = pop3args::SplitAtBlanks(line);
    if (items.size() != 2) {
        m_Session.m_State = POP3State::Authorization;
        SendPOP3Reply("-ERR Invalid syntax\r\n");
        return;
    }
    pop3args::SplitAtFirstDelimiter(items[1], "@:%", m_Session.m_User, m_Session.m_Domain, 255);
    m_Session.m_State = POP3State::UserGiven;
    SendPOP3Reply(Format("+OK Password required for %s%s\r\n", m_Session.m_User.c_str(), m_Session.m_Domain.c_str()));
}

const CAccounts* CPOP3Session::FindAccountByLogin(const std::string& login, const std::string& password) const {
    const CAccountsManager& accounts = m_Env.MailStore.GetAccounts();
    for (int i = 0; i < accounts.GetCount(); i++) {
        const CAccounts* account = accounts.GetAt(i);
        // An account without a password can never be logged in to.
        if (account && !account->m_Password.empty() && account->m_Address == login && account->m_Password == password)
            return account;
    }
    return nullptr;
}

bool CPOP3Session::IsLoginStep(const std::string& line) const {
    if (StartsWith(line, "USER"))
        return m_Session.m_State == POP3State::Authorization && pop3args::SplitAtBlanks(line).size() == 2;
    if (StartsWith(line, "PASS"))
        return m_Session.m_State == POP3State::UserGiven && !PassLinePassword(line).empty();
    return false;
}

bool CPOP3Session::HasAccount(const std::string& login) const {
    const CAccountsManager& accounts = m_Env.MailStore.GetAccounts();
    for (int i = 0; i < accounts.GetCount(); i++) {
        const CAccounts* account = accounts.GetAt(i);
        if (account && !account->m_Password.empty() && account->m_Address == login)
            return true;
    }
    return false;
}

std::optional<CPOP3LoginDelays::Outcome> CPOP3Session::CheckInTurn(
    const std::string& login, const std::function<CPOP3LoginDelays::Outcome()>& check, bool& crowded) {
    // A login name with recent failures from this address has each PASS wait its turn before it is checked, so that
    // neither the time of an answer nor giving up on one tells a guesser anything sooner. A session ended by the
    // gateway, or a client gone or done sending, ends at once, and its PASS is never checked.
    // A waiting PASS is never ended for another client, so a host may keep only a few of them waiting at once for
    // one login name (every name without an account counting as one), and no more in all than leave another host a
    // place. One beyond them is refused unchecked (`crowded`), which tells no one anything and is no failure.
    crowded = false;
    const auto arrival = CPOP3Connection::Clock::now();
    std::unique_ptr<CPOP3LoginDelays::Waiting> waiting;
    for (;;) {
        CPOP3LoginDelays::Attempt attempt = m_Env.LoginDelays.Try(m_Context.m_PeerHost, login, m_Session.m_Password,
                                                                  arrival, CPOP3Connection::Clock::now(), check);
        if (attempt.checked)
            return attempt.outcome;
        if (!waiting) {
            const int perName = std::max(m_Env.Settings.m_PendingPerAddress, 1);
            const int perHost = std::max(m_Env.Settings.m_ClientLimit - 1, perName);
            waiting = std::make_unique<CPOP3LoginDelays::Waiting>(
                m_Env.LoginDelays, m_Context.m_PeerHost, HasAccount(login) ? login : std::string(), perName, perHost);
            if (!waiting->IsIn()) {
                LogPOP3Session(
                    Format("[%d] PASS for %s refused unchecked: %d passwords from %s wait their turn already%s",
                           m_Socket, LogText(login).c_str(), waiting->IsNameFull() ? perName : perHost,
                           m_Context.m_PeerAddress.c_str(), waiting->IsNameFull() ? " for its name" : ""),
                    LogLevel::Detail);
                crowded = true;
                return std::nullopt;
            }
        }
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(attempt.retryAt - CPOP3Connection::Clock::now()).count();
        LogPOP3Session(Format("[%d] PASS for %s waits %lld ms for its turn: recent failed logins from %s", m_Socket,
                              LogText(login).c_str(), static_cast<long long>(wait), m_Context.m_PeerAddress.c_str()),
                       LogLevel::Detail);
        CPOP3Connection::Result held = m_Connection.Hold(attempt.retryAt);
        if (held == CPOP3Connection::Result::Ready)
            continue;
        if (held != CPOP3Connection::Result::Stopped)
            m_Session.m_State = POP3State::Closing;
        return std::nullopt;
    }
}

void CPOP3Session::RejectPOP3Login(CPOP3LoginDelays::Outcome outcome, const std::string& login) {
    const std::string text =
        outcome == CPOP3LoginDelays::Outcome::InUse
            ? Format("[%d] POP3 login of %s from %s on port %d refused: another session holds its maildrop", m_Socket,
                     LogText(login).c_str(), m_Context.m_PeerAddress.c_str(), m_Context.m_PeerPort)
            : Format("[%d] Failed to authenticate %s POP3 from %s on port %d", m_Socket,
                     m_Session.m_InboundText.c_str(), m_Context.m_PeerAddress.c_str(), m_Context.m_PeerPort);
    // However it was asked, a refusal is answered no faster than its host's pace allows: a client repeating a
    // failed pair gets a few answers a second, not thousands. What is answered is written whatever the budget; a
    // verdict whose client went before its answer is one more entry of a session that never heard one.
    if (m_Env.HostPace && !WaitForToken([this](CPOP3Connection::Clock::time_point now) {
            return m_Env.HostPace->TakeRefusal(m_Context.m_PeerHost, now);
        })) {
        LogPOP3Session(text + " (its client went before the answer)", LogLevel::Basic);
        return;
    }
    m_PasswordAnswered = true;
    if (m_Context.m_pControl)
        m_Context.m_pControl->SetPasswordAnswered();
    LogVerdict(text);
    m_Session.m_State = POP3State::Authorization;
    SendPOP3Reply("-ERR Invalid auth or access denied\r\n");
}

void CPOP3Session::OnPass(const std::string& line) {
    PassPending pending(m_Context.m_pControl);
    if (m_Context.m_pControl)
        m_Context.m_pControl->NoteLoginCommand();
    // The password is the rest of the line: it may hold blanks (foundation/POP3Password.h).
    const std::string_view password = PassLinePassword(line);
    if (password.empty()) {
        m_Session.m_State = POP3State::Authorization;
        SendPOP3Reply("-ERR Invalid syntax\r\n");
        return;
    }
    WipeString(m_Session.m_Password);
    m_Session.m_Password = password;
    const std::string login = m_Session.m_User + m_Session.m_Domain;
    using Outcome = CPOP3LoginDelays::Outcome;
    CMailBox* taken = nullptr;
    const auto check = [&] {
        const CAccounts* account = FindAccountByLogin(login, m_Session.m_Password);
        CMailBox* mailbox = account ? m_Env.MailStore.GetMailBox(*account) : nullptr;
        if (!mailbox)
            return Outcome::Refused;
        // Whoever holds the lock flag is the only one to touch the account's listing, so the folder is read without
        // keeping any other login waiting for it.
        if (!mailbox->TryLock())
            return Outcome::InUse;
        taken = mailbox;
        return Outcome::LoggedIn;
    };
    bool crowded = false;
    const std::optional<Outcome> outcome = CheckInTurn(login, check, crowded);
    WipeString(m_Session.m_Password);
    if (crowded) {
        // Nothing was checked: its client is told to try again later, never that its password is wrong. The answer
        // comes at the host's command pace, as other answers that teach nothing do, and while it waits for it the
        // session is as idle as any that has not logged in.
        pending.Done();
        m_Session.m_State = POP3State::Authorization;
        if (m_Env.HostPace && !WaitForToken([this](CPOP3Connection::Clock::time_point now) {
                return m_Env.HostPace->TakeCommand(m_Context.m_PeerHost, now);
            }))
            return;
        if (m_Env.HostPace)
            ++m_CommandTokens;
        SendPOP3Reply("-ERR Too many logins wait their turn, try again later\r\n");
        return;
    }
    if (!outcome)
        return;
    if (*outcome != Outcome::LoggedIn) {
        RejectPOP3Login(*outcome, login);
        return;
    }
    m_pLockedMailBox = taken;
    if (m_Context.m_pControl) {
        m_Context.m_pControl->SetLoggedIn();
        m_Context.m_pControl->SetPasswordAnswered();
    }
    // A client that logs in costs its host's pace nothing.
    m_LoggedIn = true;
    m_PasswordAnswered = true;
    LogVerdict(Format("[%d] POP3 login of %s from %s on port %d", m_Socket, LogText(login).c_str(),
                      m_Context.m_PeerAddress.c_str(), m_Context.m_PeerPort));
    if (m_Env.HostPace)
        m_Env.HostPace->GiveBack(m_Context.m_PeerHost, m_CommandTokens, m_LogTokens + m_Context.m_LogTokens);
    m_Session.m_CurrentCount = 0;
    m_Session.m_TotalSize = 0;
    m_Session.m_LastMessage = 0;
    taken->GetMailboxInfo(m_Session, [this] { return m_Env.Signal.IsRaised(); });
    CopyMailBoxForSession(m_MailBox, *taken);
    m_MailBox.SetLocked(false);
    m_Session.m_State = POP3State::Transaction;
    m_Session.m_LoginCount = m_Session.m_CurrentCount;
    SendPOP3Reply(Format("+OK %s's Maildrop has %d messages (%llu bytes)\r\n", m_Session.m_User.c_str(),
                         m_Session.m_CurrentCount, Bytes(m_Session.m_TotalSize)));
}

void CPOP3Session::ReleaseMaildrop() {
    if (!m_pLockedMailBox)
        return;
    m_pLockedMailBox->Unlock();
    m_pLockedMailBox = nullptr;
}

void CPOP3Session::OnAuth(const std::string& line) {
    // No mechanism is offered; "+OK" to a mechanism would tell the client it had logged in.
    if (pop3args::SplitAtBlanks(line).size() > 1)
        SendPOP3Reply("-ERR Unsupported authentication mechanism\r\n");
    else
        SendPOP3Reply("+OK\r\n.\r\n");
}

void CPOP3Session::OnCapa(const std::string& /*line*/) {
    SendPOP3Reply("+OK Capability list follows\r\nTOP\r\nUSER\r\nUIDL\r\nPIPELINING\r\nCAPA\r\n.\r\n");
}

void CPOP3Session::OnStat(const std::string& /*line*/) {
    SendPOP3Reply(Format("+OK %d %llu\r\n", m_Session.m_CurrentCount, Bytes(m_Session.m_TotalSize)));
}

void CPOP3Session::OnList(const std::string& line) {
    std::vector<pop3args::Number> numbers = pop3args::ReadNumbers(line, 1);
    if (!numbers.empty()) {
        uint64_t size = 0;
        int number = numbers[0].fitsInt ? static_cast<int>(numbers[0].value) : 0;
        if (m_MailBox.GetMessageSize(m_Session, number, size) != MAILBOX_OK)
            SendPOP3Reply("-ERR No such message\r\n");
        else
            SendPOP3Reply(Format("+OK %d %llu\r\n", number, Bytes(size)));
        return;
    }
    std::string reply = Format("+OK %d messages (%llu)\r\n", m_Session.m_CurrentCount, Bytes(m_Session.m_TotalSize));
    for (int number = 1; number <= m_Session.m_LoginCount; number++) {
        uint64_t size = 0;
        if (m_MailBox.GetMessageSize(m_Session, number, size) == MAILBOX_OK)
            reply += Format("%d %llu\r\n", number, Bytes(size));
    }
    reply += ".\r\n";
    SendPOP3Reply(reply);
}

void CPOP3Session::OnUidl(const std::string& line) {
    std::vector<pop3args::Number> numbers = pop3args::ReadNumbers(line, 1);
    std::string id;
    if (!numbers.empty()) {
        int number = numbers[0].fitsInt ? static_cast<int>(numbers[0].value) : 0;
        if (m_MailBox.GetMessageUniqueId(m_Session, number, id) != MAILBOX_OK)
            SendPOP3Reply("-ERR No such message\r\n");
        else
            SendPOP3Reply(Format("+OK %d %s\r\n", number, id.c_str()));
        return;
    }
    std::string reply = Format("+OK %d\r\n", m_Session.m_CurrentCount);
    for (int number = 1; number <= m_Session.m_LoginCount; number++)
        if (m_MailBox.GetMessageUniqueId(m_Session, number, id) == MAILBOX_OK)
            reply += Format("%d %s\r\n", number, id.c_str());
    reply += ".\r\n";
    SendPOP3Reply(reply);
}

void CPOP3Session::SendMessage(int number, uint64_t bodyLines, const char* okFormat, int mark) {
    uint64_t size = 0;
    int found = m_MailBox.GetMessageSize(m_Session, number, size);
    if (found == MAILBOX_MESSAGE_DELETED) {
        SendPOP3Reply(Format("-ERR message %d was deleted or have deleted status\r\n", number));
        return;
    }
    if (found != MAILBOX_OK) {
        SendPOP3Reply(Format("-ERR message %d out of mailbox range\r\n", number));
        return;
    }
    platform::FileDescriptor file;
    if (m_MailBox.OpenMessageFile(m_Session, number, file) != MAILBOX_OK) {
        SendPOP3Reply(Format("-ERR message %d can not be opened\r\n", number));
        return;
    }
    const CMailBoxMessage* entry = m_MailBox.GetMessage(m_Session, number - 1);
    const std::string& path = entry ? entry->m_Path : kNoPath;
    const int fd = file.Get();
    const bool top = bodyLines != CPOP3MessageStream::kWholeMessage;
    // Read-ahead pays only for a file of several blocks that is read whole.
    if (!top && size > kTransferBlock)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // The reply line and the message go out together, a block at a time, as pieces of the block read with the
    // stuffing '.'s between them. TOP usually needs only the header block: its first read is small, so that a large
    // message is not read in for nothing.
    const std::string okLine = Format(okFormat, Bytes(size));
    size_t want = top ? kTopFirstBlock : kTransferBlock;
    std::vector<iovec>& pieces = m_Pieces;
    pieces.clear();
    pieces.push_back({const_cast<char*>(okLine.data()), okLine.size()});
    CPOP3MessageStream stream(bodyLines);
    bool firstSend = true;
    bool sent = true;
    bool readFailed = false;
    std::string tail;
    auto flush = [&]() {
        if (pieces.empty())
            return true;
        bool ok = SendPOP3Pieces(pieces.data(), pieces.size());
        if (!ok && firstSend)
            LogPOP3Session(Format("[%d] Failed to send %s pop3 command\r\n", m_Socket, okLine.c_str()),
                           LogLevel::Detail);
        firstSend = false;
        pieces.clear();
        return ok;
    };
    bool atEnd = false;
    bool blockHeld = false;  // the pieces hold bytes of the block
    while (sent && !atEnd && !stream.IsDone()) {
        // The pieces of the last block go before the block is read over.
        if (blockHeld && !(sent = flush()))
            break;
        blockHeld = false;
        char* block = FileBlock(want);
        ssize_t got = ::read(fd, block, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // A file put in by hand may have any name, control characters too.
            LogPOP3Session(Format(" Send Message, An error occurred reading from the file to send %s : %s",
                                  LogText(path).c_str(), platform::ErrnoText(errno).c_str()),
                           LogLevel::Basic);
            readFailed = true;
            break;
        }
        if (got == 0)
            break;
        // A regular file reads short only at its end: no read is spent on hearing so.
        atEnd = static_cast<size_t>(got) < want;
        want = kTransferBlock;
        stream.AddPieces(block, static_cast<size_t>(got), pieces);
        blockHeld = true;
    }
    file.Reset();
    if (readFailed) {
        // What went out so far would pass for the whole message if the end marker followed: send what was read,
        // then end the connection without the marker.
        flush();
        m_Session.m_State = POP3State::Closing;
        return;
    }
    if (sent) {
        stream.Finish(tail);
        pieces.push_back({tail.data(), tail.size()});
        sent = flush();
    }
    if (!sent) {
        // The client has stopped taking data: nothing more can be said to it.
        m_Session.m_State = POP3State::Closing;
        return;
    }
    m_MailBox.NoteMessageSent(m_Session, number, mark);
}

char* CPOP3Session::FileBlock(size_t size) {
    if (m_FileBlockSize < size) {
        m_pFileBlock.reset(new char[size]);
        m_FileBlockSize = size;
    }
    return m_pFileBlock.get();
}

void CPOP3Session::OnRetr(const std::string& line) {
    std::vector<pop3args::Number> numbers = pop3args::ReadNumbers(line, 1);
    if (numbers.empty() || !numbers[0].fitsInt) {
        SendPOP3Reply("-ERR Invalid syntax\r\n");
        return;
    }
    SendMessage(static_cast<int>(numbers[0].value), CPOP3MessageStream::kWholeMessage, "+OK %llu bytes\r\n",
                CMailBoxMessage::FLAG_RETRIEVED);
}

void CPOP3Session::OnTop(const std::string& line) {
    std::vector<pop3args::Number> numbers = pop3args::ReadNumbers(line, 2);
    if (numbers.size() < 2 || !numbers[0].fitsInt || numbers[1].value < 0) {
        SendPOP3Reply("-ERR Invalid syntax\r\n");
        return;
    }
    SendMessage(static_cast<int>(numbers[0].value), static_cast<uint64_t>(numbers[1].value),
                "+OK message is %llu bytes\r\n", CMailBoxMessage::FLAG_TOP_SENT);
}

void CPOP3Session::OnDele(const std::string& line) {
    std::vector<pop3args::Number> numbers = pop3args::ReadNumbers(line, 1);
    if (numbers.empty() || !numbers[0].fitsInt) {
        SendPOP3Reply("-ERR Invalid syntax\r\n");
        return;
    }
    int number = static_cast<int>(numbers[0].value);
    if (m_MailBox.DeleteMessage(m_Session, number) != MAILBOX_OK)
        SendPOP3Reply(Format("-ERR Error On delete message %d\r\n", number));
    else
        SendPOP3Reply("+OK Message deleted\r\n");
}

void CPOP3Session::OnNoop(const std::string& /*line*/) {
    SendPOP3Reply(Format("+OK Maildrop has %d messages (%llu bytes)\r\n", m_Session.m_CurrentCount,
                         Bytes(m_Session.m_TotalSize)));
}

void CPOP3Session::OnLast(const std::string& /*line*/) {
    // LAST left POP3 with RFC 1939. A client that takes its answer for the highest message it has seen fetches
    // every message again at each session (the number starts at 0 in each one); refused, it keeps track by UIDL.
    SendPOP3Reply("-ERR LAST is not supported, use UIDL\r\n");
}

void CPOP3Session::OnRset(const std::string& /*line*/) {
    m_MailBox.ResetDeleteMarks(m_Session);
    SendPOP3Reply(Format("+OK Maildrop has %d messages (%llu bytes)\r\n", m_Session.m_CurrentCount,
                         Bytes(m_Session.m_TotalSize)));
}

void CPOP3Session::OnQuit(const std::string& /*line*/) {
    LogPOP3Session("QUIT", LogLevel::Detail);
    bool removed = true;
    if (m_Session.m_State == POP3State::Transaction) {
        int result = m_MailBox.CommitDeletes(m_Session);
        if (result == MAILBOX_DELETE_FAILED) {
            removed = false;
            LogPOP3Session(Format("[%d] QUIT: messages marked deleted could not be removed from %s", m_Socket,
                                  m_MailBox.GetFolder().c_str()),
                           LogLevel::Basic);
        }
        ReleaseMaildrop();
    }
    m_Session.m_State = POP3State::Closing;
    const std::string& version = m_Env.Settings.m_VersionText;
    if (removed)
        SendPOP3Reply(Format("+OK %s %s closing session\r\n", "Tarvik Mailvane 10", version.c_str()));
    else
        SendPOP3Reply("-ERR Some deleted messages not removed\r\n");
}
