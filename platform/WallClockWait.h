#pragma once
// WallClockAlarm: a wait for a moment of the wall clock (local clock times such as "10:59" are moments of it) that
// also ends on the workers' stop signal and when the clock is set. The kernel moves an absolute wall-clock timer
// with the clock, so a wait never oversleeps a moment the clock was set past; a clock set backwards ends the wait,
// since the caller may now have an earlier moment to wait for.
//
// One owner thread waits at a time; the stop signal may be raised from any thread.
#include <ctime>

#include "platform/FileDescriptor.h"
#include "platform/WorkerSignal.h"

namespace platform {

class WallClockAlarm {
  public:
    enum class Wake { Due, ClockSet, Signalled };

    WallClockAlarm();
    // The wall clock's second now, read as exactly as the timer's. time() may lag it by a tick of the system clock
    // and so still show the second before a moment the timer has reached.
    static time_t Now();
    WallClockAlarm(const WallClockAlarm&) = delete;
    WallClockAlarm& operator=(const WallClockAlarm&) = delete;

    // Waits until the wall clock reaches `when` (seconds since 1970; at once when it has), the signal is raised or
    // the clock is set. ClockSet tells the caller to look at the clock again and choose its moment anew. Without a
    // timer or a signal descriptor from the system the wait lasts a second at most and answers ClockSet when the
    // moment has not come.
    Wake WaitUntil(time_t when, const WorkerSignal& signal);

  private:
    // The wait of a second at most, for when the system gave no descriptor.
    Wake PollUntil(time_t when, const WorkerSignal& signal);

    FileDescriptor m_Timer;  // a timerfd on the wall clock, cancelled when the clock is set
};

}  // namespace platform
