/*
 * Waits for a wall-clock moment by arming an absolute timerfd on CLOCK_REALTIME, which the kernel
 * cancels when the clock is set, and polling it together with the signal's eventfd. When there is
 * no timer, or the timer, the poll or the read fails, the wait falls back to PollUntil, a
 * condition-variable wait of a second at most.
 */
#include "platform/WallClockWait.h"

#include <errno.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace platform {

WallClockAlarm::WallClockAlarm() : m_Timer(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {}

time_t WallClockAlarm::Now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

WallClockAlarm::Wake WallClockAlarm::WaitUntil(time_t when, const WorkerSignal& signal) {
    if (signal.IsRaised())
        return Wake::Signalled;
    if (!m_Timer || signal.GetFd() < 0)
        return PollUntil(when, signal);
    itimerspec due{};
    // A moment already past, such as 0, still gives a past time of 1, so the timer fires at once.
    due.it_value.tv_sec = std::max<time_t>(when, 1);  // 0 would disarm the timer
    if (::timerfd_settime(m_Timer.Get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due, nullptr) != 0)
        return errno == ECANCELED ? Wake::ClockSet : PollUntil(when, signal);
    for (;;) {
        pollfd fds[2] = {{m_Timer.Get(), POLLIN, 0}, {signal.GetFd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        // The signal is asked before the timer, so a raise that comes with the timer's expiry
        // wins.
        if (signal.IsRaised())
            return Wake::Signalled;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return PollUntil(when, signal);
        }
        // The signal's descriptor was readable but the signal is no longer raised (a Resume came
        // between), so the wait goes on.
        if (!(fds[0].revents & POLLIN))
            continue;
        uint64_t expirations = 0;
        if (::read(m_Timer.Get(), &expirations, sizeof expirations) < 0) {
            if (errno == ECANCELED)
                return Wake::ClockSet;
            // The timer is non-blocking: a readiness without an expiry gives EAGAIN and the poll
            // is repeated.
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return PollUntil(when, signal);
        }
        return Wake::Due;
    }
}

WallClockAlarm::Wake WallClockAlarm::PollUntil(time_t when, const WorkerSignal& signal) {
    // Without the timer a clock set cannot be told apart: the caller is sent to look again after a second at most.
    const time_t now = Now();
    // With `when` 5 seconds away this waits 1 second and then answers ClockSet, so the caller
    // looks at the clock again.
    if (now < when && signal.WaitFor(std::chrono::seconds(std::min<time_t>(when - now, 1))))
        return Wake::Signalled;
    if (signal.IsRaised())
        return Wake::Signalled;
    return Now() >= when ? Wake::Due : Wake::ClockSet;
}

}  // namespace platform
