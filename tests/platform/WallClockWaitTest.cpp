// The wall-clock wait: it ends when the clock reaches the moment (at once for a moment past), and at once when the
// stop signal is raised from another thread, however far the moment lies ahead.
#include "platform/WallClockWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::WallClockAlarm;

TEST(WallClockAlarm, EndsWhenTheClockReachesTheMoment) {
    platform::WorkerSignal signal;
    WallClockAlarm alarm;
    EXPECT_EQ(alarm.WaitUntil(WallClockAlarm::Now() - 5, signal), WallClockAlarm::Wake::Due);
    // Waited again at once: the timer is set anew for each wait. The machine's clock may be set meanwhile (a virtual
    // machine's host steps it now and then), which ends a wait as it should; the wait is then begun again, as the
    // service's callers do.
    const time_t when = WallClockAlarm::Now() + 1;
    WallClockAlarm::Wake wake = WallClockAlarm::Wake::ClockSet;
    for (int tries = 0; tries < 5 && wake == WallClockAlarm::Wake::ClockSet; tries++)
        wake = alarm.WaitUntil(when, signal);
    EXPECT_EQ(wake, WallClockAlarm::Wake::Due);
    EXPECT_GE(WallClockAlarm::Now(), when);
}

TEST(WallClockAlarm, TheSignalEndsTheWait) {
    for (bool raisedBefore : {false, true}) {
        platform::WorkerSignal signal;
        WallClockAlarm alarm;
        if (raisedBefore)
            signal.Pause();
        std::thread raiser([&] {
            std::this_thread::sleep_for(50ms);
            signal.Stop();
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(alarm.WaitUntil(WallClockAlarm::Now() + 3600, signal), WallClockAlarm::Wake::Signalled);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        raiser.join();
    }
}

}  // namespace
