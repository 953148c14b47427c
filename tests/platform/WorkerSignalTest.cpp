// The workers' stop signal: stop outlasts pause and Resume, the descriptor is readable exactly while the signal is
// raised, and a raise from another thread ends a wait and a poll at once.
#include "platform/WorkerSignal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::WorkerSignal;

bool Readable(const WorkerSignal& signal) {
    pollfd item{signal.GetFd(), POLLIN, 0};
    return ::poll(&item, 1, 0) == 1 && (item.revents & POLLIN);
}

TEST(WorkerSignal, PauseAndResumeComeAndGoButStopStays) {
    WorkerSignal signal;
    ASSERT_GE(signal.GetFd(), 0);
    EXPECT_FALSE(signal.IsRaised());
    EXPECT_FALSE(Readable(signal));

    EXPECT_TRUE(signal.Pause());
    EXPECT_FALSE(signal.Pause());  // raised already: the count says one pause
    EXPECT_EQ(signal.GetPauseCount(), 1u);
    EXPECT_TRUE(signal.IsPaused());
    EXPECT_TRUE(Readable(signal));
    EXPECT_TRUE(Readable(signal));  // stays readable for every poller

    signal.Resume();
    EXPECT_FALSE(signal.IsRaised());
    EXPECT_FALSE(Readable(signal));
    EXPECT_TRUE(signal.Pause());
    EXPECT_EQ(signal.GetPauseCount(), 2u);

    signal.Stop();
    EXPECT_TRUE(signal.IsStopped());
    signal.Resume();
    EXPECT_FALSE(signal.Pause());
    EXPECT_TRUE(signal.IsStopped());
    EXPECT_TRUE(Readable(signal));
}

TEST(WorkerSignal, ARaiseEndsWaitsAndPollsAtOnce) {
    for (bool pause : {false, true}) {
        WorkerSignal signal;
        const auto started = std::chrono::steady_clock::now();
        std::thread raiser([&] {
            std::this_thread::sleep_for(20ms);
            pause ? (void)signal.Pause() : signal.Stop();
        });
        EXPECT_TRUE(signal.WaitFor(1h));
        pollfd item{signal.GetFd(), POLLIN, 0};
        EXPECT_EQ(::poll(&item, 1, 3600 * 1000), 1);
        raiser.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1h);
    }
}

TEST(WorkerSignal, NotifyMakesAWaitAskItsConditionAgain) {
    WorkerSignal signal;
    std::atomic<bool> woken{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        woken = true;
        signal.Notify();
    });
    EXPECT_FALSE(signal.WaitFor(1h, [&] { return woken.load(); }));
    EXPECT_TRUE(woken.load());
    waker.join();
    // Without a wake the wait runs to its end.
    EXPECT_FALSE(signal.WaitFor(10ms));
}

}  // namespace
