#include "mailstore/POP3StopEvent.h"

#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

POP3StopEvent::POP3StopEvent() : m_Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

POP3StopEvent::~POP3StopEvent() = default;

// Nobody ever reads the counter back, so the descriptor stays readable for every poller.
void POP3StopEvent::Raise() {
    m_Raised = true;
    if (!m_Fd)
        return;
    uint64_t one = 1;
    ssize_t written = ::write(m_Fd.Get(), &one, sizeof one);
    (void)written;
}

bool POP3StopEvent::IsRaised() const {
    return m_Raised;
}
