#include "mailstore/POP3HostPace.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = CPOP3HostPace::Clock;

const Clock::time_point kStart = Clock::time_point() + 24h;

CPOP3HostPace::Limits SmallLimits() {
    CPOP3HostPace::Limits limits;
    limits.commands = {3, 100ms};
    limits.refusals = {1, 250ms};
    limits.logEntries = {2, 1s};
    return limits;
}

}  // namespace

TEST(POP3HostPaceTest, ABurstThenOneAtATimeOnlyWhatIsTakenCountsAndWhatALoginGivesBack) {
    CPOP3HostPace pace(SmallLimits(), 16);
    // Three commands at once, then one every 100 ms.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pace.TakeCommand("a", kStart), kStart) << i;
    EXPECT_EQ(pace.TakeCommand("a", kStart), kStart + 100ms);
    // None is left: asking again takes nothing, so clients that ask and go leave nothing owed.
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(pace.TakeCommand("a", kStart + 50ms), kStart + 100ms) << i;
    EXPECT_EQ(pace.TakeCommand("a", kStart + 100ms), kStart + 100ms);
    EXPECT_EQ(pace.TakeCommand("a", kStart + 100ms), kStart + 200ms);
    EXPECT_EQ(pace.TakeCommand("b", kStart), kStart) << "each host has its own";
    // A session that logged in gives back what it took: the next ones come at once again.
    pace.GiveBack("a", 5, 0);
    EXPECT_EQ(pace.TakeCommand("a", kStart + 100ms), kStart + 100ms);
    // A refusal is never given back.
    EXPECT_EQ(pace.TakeRefusal("a", kStart), kStart);
    pace.GiveBack("a", 5, 5);
    EXPECT_EQ(pace.TakeRefusal("a", kStart), kStart + 250ms);
    EXPECT_EQ(pace.TakeRefusal("a", kStart + 250ms), kStart + 250ms);
    // After a quiet spell the budget is full, never more.
    const Clock::time_point later = kStart + 1h;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pace.TakeCommand("a", later), later) << i;
    EXPECT_EQ(pace.TakeCommand("a", later), later + 100ms);
}

TEST(POP3HostPaceTest, LogEntriesBeyondTheBudgetAreLeftOutAndCounted) {
    CPOP3HostPace pace(SmallLimits(), 1);
    long long leftOut = -1;
    EXPECT_TRUE(pace.TakeLogEntry("a", kStart, leftOut));
    EXPECT_EQ(leftOut, 0);
    EXPECT_TRUE(pace.TakeLogEntry("a", kStart, leftOut));
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(pace.TakeLogEntry("a", kStart + 500ms, leftOut)) << i;
    EXPECT_TRUE(pace.TakeLogEntry("a", kStart + 1s, leftOut));
    EXPECT_EQ(leftOut, 5) << "said with the next entry written";
    EXPECT_FALSE(pace.TakeLogEntry("a", kStart + 1s, leftOut));
    pace.GiveBack("a", 0, 1);
    EXPECT_TRUE(pace.TakeLogEntry("a", kStart + 1s, leftOut));
    EXPECT_EQ(leftOut, 1);
    // One host kept: a second one takes its place, and the first starts full again.
    EXPECT_TRUE(pace.TakeLogEntry("b", kStart + 1s, leftOut));
    EXPECT_TRUE(pace.TakeLogEntry("a", kStart + 1s, leftOut));
    EXPECT_EQ(leftOut, 0);
}
