/*
 * Keeps the eventfd counter in step with the state under m_Mutex: one write on the move from
 * Running to raised and one draining read on Resume. After each change, every wait is woken
 * outside the lock.
 */
#include "platform/WorkerSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

WorkerSignal::WorkerSignal() : m_Event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WorkerSignal::RaiseLocked(State state) {
    // Only the first raise writes, so the counter never exceeds 1 and Resume's single read empties
    // it.
    const bool wasRaised = m_State.load() != State::Running;
    m_State = state;
    // The counter is left as it is while raised, so the descriptor stays readable for every poller.
    if (!wasRaised && m_Event) {
        uint64_t one = 1;
        ssize_t written = ::write(m_Event.Get(), &one, sizeof one);
        (void)written;
    }
}

void WorkerSignal::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        RaiseLocked(State::Stopped);
    }
    m_Wake.notify_all();
}

bool WorkerSignal::Pause() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_State.load() != State::Running)
            return false;
        ++m_Pauses;
        RaiseLocked(State::Paused);
    }
    m_Wake.notify_all();
    return true;
}

void WorkerSignal::Resume() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Only a pause is lowered: from Stopped or Running this does nothing.
        if (m_State.load() != State::Paused)
            return;
        m_State = State::Running;
        if (m_Event) {
            uint64_t count = 0;
            // An eventfd read returns the count and resets it to 0, which makes the descriptor
            // unreadable again.
            ssize_t got = ::read(m_Event.Get(), &count, sizeof count);
            (void)got;
        }
    }
    m_Wake.notify_all();
}

void WorkerSignal::Notify() const {
    { std::lock_guard<std::mutex> lock(m_Mutex); }
    m_Wake.notify_all();
}

}  // namespace platform
