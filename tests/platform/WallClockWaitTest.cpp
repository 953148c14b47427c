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
    // Waited again at once: the timer is set anew for each wait.
    const time_t when = WallClockAlarm::Now() + 1;
    EXPECT_EQ(alarm.WaitUntil(when, signal), WallClockAlarm::Wake::Due);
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
