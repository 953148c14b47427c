#pragma once
// POP3StopEvent: the one event that ends every wait of the POP3 gateway. Once raised it stays raised, so every
// thread that polls it, now or later, wakes: the listener, each session's reads and sends, a failed-login pause.
#include <atomic>

#include "platform/FileDescriptor.h"

class POP3StopEvent {
  public:
    POP3StopEvent();
    ~POP3StopEvent();
    POP3StopEvent(const POP3StopEvent&) = delete;
    POP3StopEvent& operator=(const POP3StopEvent&) = delete;

    void Raise();
    bool IsRaised() const;
    // The descriptor to put into a poll set (readable once raised); -1 when none could be made.
    int GetFd() const { return m_Fd.Get(); }

  private:
    platform::FileDescriptor m_Fd;
    std::atomic<bool> m_Raised{false};
};
