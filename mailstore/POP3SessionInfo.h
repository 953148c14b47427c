#pragma once
// POP3SessionInfo: the record of one POP3 session, on its session thread's stack. Every mailbox operation (CMailBox)
// keeps its counters in it, so the commands report what the session's own copy of the listing holds.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/POP3Limits.h"

// The states of a POP3 session; the values are the system's.
enum class POP3State : int {
    Authorization = 0,  // after the greeting
    UserGiven = 1,      // USER was accepted, PASS is awaited
    Transaction = 2,    // logged in, the maildrop is held
    Closing = 3,        // the session ends after the current command
};

struct POP3SessionInfo {
    POP3SessionInfo() = default;
    POP3SessionInfo(const POP3SessionInfo&) = delete;
    POP3SessionInfo& operator=(const POP3SessionInfo&) = delete;
    // The password text must not outlive the session in memory.
    ~POP3SessionInfo() { explicit_bzero(m_Password.data(), m_Password.size()); }

    // Mailbox counters. The login count is fixed at login; the current count and total size leave out the
    // messages marked deleted. A listing holds at most 51 messages, so the counts fit an int; the total size
    // is 64-bit so that a large maildrop cannot wrap.
    int m_LoginCount = 0;
    int m_CurrentCount = 0;
    uint64_t m_TotalSize = 0;
    int m_LastMessage = 0;  // last message touched by RETR, TOP or DELE; 0 until then

    std::string m_SessionId;  // 32 hex digits, shown in the mailbox log entries
    POP3State m_State = POP3State::Authorization;
    std::string m_User;
    std::string m_Domain;
    std::string m_Password;
    std::string m_InboundText;  // "Inbound" for an inbound connection, else empty
    std::string m_GatewayName;
    int m_PeerClass = 0;
};
