/*
 * Keeps one session's login flags and socket number under one mutex, so that the session thread
 * can report on them while the listener thread reads them and may end the session. Each member
 * takes the lock for its whole body; the only outside effect is the socket shutdown in
 * EndIfNotLoggedIn.
 */
#include "mailstore/POP3SessionControl.h"

#include <sys/socket.h>

void CPOP3SessionControl::SetLoggedIn() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_LoggedIn = true;
}

void CPOP3SessionControl::NoteLoginCommand() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_SentLoginCommand = true;
}

void CPOP3SessionControl::SetPassPending(bool pending) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_PassPending = pending;
}

bool CPOP3SessionControl::IsPassPending() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_PassPending;
}

bool CPOP3SessionControl::HasSentLoginCommand() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_SentLoginCommand;
}

void CPOP3SessionControl::SetPasswordAnswered() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_PasswordAnswered = true;
}

bool CPOP3SessionControl::HasHadPasswordAnswered() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_PasswordAnswered;
}

void CPOP3SessionControl::SocketClosing() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // After this, EndIfNotLoggedIn returns false and IsLeaving is true, whatever the other flags
    // hold.
    m_Socket = -1;
}

bool CPOP3SessionControl::IsLoggedIn() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_LoggedIn;
}

bool CPOP3SessionControl::IsLeaving() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Ended || m_Socket < 0;
}

bool CPOP3SessionControl::EndIfNotLoggedIn() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_LoggedIn || m_PassPending || m_Ended || m_Socket < 0)
        return false;
    // Set under the same lock as the check, so a second call returns false and never shuts the
    // socket down twice.
    m_Ended = true;
    // Both ways: a wait for the client's next line and a reply on its way end alike.
    ::shutdown(m_Socket, SHUT_RDWR);
    return true;
}
