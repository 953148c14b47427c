#include "mailstore/POP3LoginDelays.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = CPOP3LoginDelays::Clock;

const Clock::time_point kStart = Clock::time_point() + 24h;

}  // namespace

TEST(POP3LoginDelaysTest, AnAddressWaitsTwiceAsLongAtEachFailureUntilALoginOrAQuietSpell) {
    CPOP3LoginDelays delays(1000, 15min, 16);
    Clock::time_point now = kStart;
    for (int want : {30, 60, 120, 240, 480, 960, 1000, 1000}) {
        EXPECT_EQ(delays.FailedLogin("192.0.2.1", now), want);
        now += 1s;
    }
    EXPECT_EQ(delays.FailedLogin("192.0.2.2", now), 30) << "each address has its own";

    delays.SucceededLogin("192.0.2.1");
    EXPECT_EQ(delays.FailedLogin("192.0.2.1", now), 30);
    EXPECT_EQ(delays.FailedLogin("192.0.2.1", now), 60);
    now += 15min - 1s;
    EXPECT_EQ(delays.FailedLogin("192.0.2.1", now), 120) << "not quiet long enough yet";
    now += 15min;
    EXPECT_EQ(delays.FailedLogin("192.0.2.1", now), 30);
    EXPECT_EQ(delays.GetCount(), 1u) << "the quiet address was forgotten";

    CPOP3LoginDelays none(0, 15min, 16);
    EXPECT_EQ(none.FailedLogin("192.0.2.1", now), 0);
    EXPECT_EQ(none.FailedLogin("192.0.2.1", now), 0);
}

TEST(POP3LoginDelaysTest, TheAddressWithTheOldestLastFailureIsForgottenFirst) {
    CPOP3LoginDelays delays(30000, 15min, 3);
    Clock::time_point now = kStart;
    for (const char* address : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.1"}) {
        delays.FailedLogin(address, now);
        now += 1s;
    }
    // .2 failed last the longest ago: a fourth address takes its place.
    EXPECT_EQ(delays.FailedLogin("192.0.2.4", now), 30);
    EXPECT_EQ(delays.GetCount(), 3u);
    EXPECT_EQ(delays.FailedLogin("192.0.2.1", now), 240);
    EXPECT_EQ(delays.FailedLogin("192.0.2.3", now), 60);
    EXPECT_EQ(delays.FailedLogin("192.0.2.2", now), 30);
    EXPECT_EQ(delays.GetCount(), 3u);
}
