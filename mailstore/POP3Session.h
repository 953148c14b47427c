#pragma once
// CPOP3Session: the conversation with one POP3 client, on its session thread: the greeting, the command loop and
// the end of the session. The command handlers are in POP3Commands.cpp.
//
// Results: the line and reply helpers answer bool (did it happen); the syntax check gives the system's code, named
// below. The session's state is a POP3State.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/POP3SessionInfo.h"
#include "mailstore/LineReader.h"
#include "mailstore/POP3Connection.h"

class CAccounts;
class CMailBox;
class CPOP3Server;
class CPOP3MessageStream;
struct POP3ClientContext;

class CPOP3Session {
  public:
    // Results of CheckPOP3CommandSyntax, as the system numbers them.
    enum : int { COMMAND_SYNTAX_OK = 0, COMMAND_MALFORMED = -203 };

    // The longest command line kept; the rest of a longer one is dropped.
    static constexpr size_t kMaxLineLength = kPOP3MaxCommandLine;
    // Message files are read and sent in blocks of this size.
    static constexpr size_t kTransferBlock = 64 * 1024;

    CPOP3Session(CPOP3Server& server, POP3ClientContext& context);
    ~CPOP3Session();
    CPOP3Session(const CPOP3Session&) = delete;
    CPOP3Session& operator=(const CPOP3Session&) = delete;

    // Greets the client, answers its commands until the session ends, then gives the maildrop back.
    void Run();

  private:
    // --- lines and replies ---
    bool ReadSocketResponse(std::string& line);
    bool SendPOP3Reply(const std::string& text);
    // Sends message bytes; false (logged) when they could not all be sent.
    bool SendPOP3Data(const char* bytes, size_t length);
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
    void RejectPOP3Login();
    CAccounts* FindAccountByLogin(const std::string& login, const std::string& password) const;
    // Sends message `number` as RETR (bodyLines: all) or TOP does, after `okFormat` (with the listed size).
    void SendMessage(int number, uint64_t bodyLines, const char* okFormat, int mark);
    // Clears the account's lock flag when this session holds it.
    void ReleaseMaildrop();
    // The session's end, however the command loop ended.
    void EndSession();

    CPOP3Server& m_Server;
    POP3ClientContext& m_Context;
    CMailBox& m_MailBox;
    const int m_Socket;  // the socket's number, as the log shows it; the connection owns the socket
    CPOP3Connection m_Connection;
    CLineReader m_Reader;
    POP3SessionInfo m_Session;
    CAccounts* m_pLockedAccount = nullptr;
    // The transfer buffers, made at the first RETR or TOP and kept for the session: allocating them for every
    // message cost more than the copying itself.
    std::unique_ptr<char[]> m_pFileBlock;
    std::string m_SendBuffer;
};
