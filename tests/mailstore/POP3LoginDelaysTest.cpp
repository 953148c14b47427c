#include "mailstore/POP3LoginDelays.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = CPOP3LoginDelays::Clock;

const Clock::time_point kStart = Clock::time_point() + 24h;

long long Ms(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// One PASS from `address` for `login` that arrives at `now` and is checked at its turn, as a session that waits for
// it does: how long its answer waited, in milliseconds. `now` moves on to the answer.
long long Pass(CPOP3LoginDelays& delays, const std::string& address, const std::string& login, bool right,
               Clock::time_point& now) {
    const Clock::time_point arrival = now;
    CPOP3LoginDelays::Turn turn = delays.TakeTurn(address, arrival, now);
    while (!turn.granted) {
        EXPECT_GT(turn.retryAt, now);
        now = turn.retryAt;
        turn = delays.TakeTurn(address, arrival, now);
    }
    now = delays.Answered(address, login, right, turn, now);
    return Ms(now - arrival);
}

}  // namespace

TEST(POP3LoginDelaysTest, AnAddressWaitsTwiceAsLongAtEachFailureUntilALoginOrAQuietSpell) {
    CPOP3LoginDelays delays(1000, 15min, 16);
    Clock::time_point now = kStart;
    for (int want : {30, 60, 120, 240, 480, 960, 1000, 1000}) {
        EXPECT_EQ(Pass(delays, "192.0.2.1", "jo", false, now), want);
        now += 1s;
    }
    EXPECT_EQ(Pass(delays, "192.0.2.2", "jo", false, now), 30) << "each address has its own";

    // The right password waits its turn too, then starts the address afresh.
    EXPECT_EQ(Pass(delays, "192.0.2.1", "jo", true, now), 1000);
    EXPECT_EQ(delays.GetDelayMs("192.0.2.1"), 0);
    EXPECT_EQ(Pass(delays, "192.0.2.1", "jo", true, now), 0);
    EXPECT_EQ(Pass(delays, "192.0.2.1", "jo", false, now), 30);
    EXPECT_EQ(Pass(delays, "192.0.2.1", "jo", false, now), 60);
    now += 15min - 1s;
    EXPECT_EQ(Pass(delays, "192.0.2.1", "jo", false, now), 120) << "not quiet long enough yet";
    now += 15min;
    EXPECT_EQ(Pass(delays, "192.0.2.1", "jo", false, now), 30);
    EXPECT_EQ(delays.GetCount(), 1u) << "the quiet address was forgotten";

    CPOP3LoginDelays none(0, 15min, 16);
    EXPECT_EQ(Pass(none, "192.0.2.1", "jo", false, now), 0);
    EXPECT_EQ(Pass(none, "192.0.2.1", "jo", false, now), 0);
}

TEST(POP3LoginDelaysTest, TheAddressWithTheOldestLastFailureIsForgottenFirst) {
    CPOP3LoginDelays delays(30000, 15min, 3);
    Clock::time_point now = kStart;
    for (const char* address : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.1"}) {
        Pass(delays, address, "jo", false, now);
        now += 1s;
    }
    // .2 failed last the longest ago: a fourth address takes its place.
    EXPECT_EQ(Pass(delays, "192.0.2.4", "jo", false, now), 30);
    EXPECT_EQ(delays.GetCount(), 3u);
    EXPECT_EQ(Pass(delays, "192.0.2.1", "jo", false, now), 240);
    EXPECT_EQ(Pass(delays, "192.0.2.3", "jo", false, now), 60);
    EXPECT_EQ(Pass(delays, "192.0.2.2", "jo", false, now), 30);
    EXPECT_EQ(delays.GetCount(), 3u);
}

TEST(POP3LoginDelaysTest, AnAddressLearnsAtMostOnePasswordPerDelayHoweverItGuesses) {
    CPOP3LoginDelays delays(30000, 15min, 16);
    const std::string guesser = "192.0.2.1";
    Clock::time_point now = kStart;
    for (int i = 0; i < 3; i++)
        Pass(delays, guesser, "jo", false, now);
    ASSERT_EQ(delays.GetDelayMs(guesser), 240);

    // Three PASSes at once, in three sessions: the first to ask when the delay is over takes the turn, and the
    // others wait a delay more after it.
    const Clock::time_point arrival = now;
    for (int i = 0; i < 3; i++) {
        CPOP3LoginDelays::Turn turn = delays.TakeTurn(guesser, arrival, now);
        EXPECT_FALSE(turn.granted);
        EXPECT_EQ(Ms(turn.retryAt - arrival), 240);
    }
    now = arrival + 240ms;
    CPOP3LoginDelays::Turn first = delays.TakeTurn(guesser, arrival, now);
    ASSERT_TRUE(first.granted);
    EXPECT_TRUE(first.taken);
    CPOP3LoginDelays::Turn second = delays.TakeTurn(guesser, arrival, now);
    EXPECT_FALSE(second.granted);
    EXPECT_EQ(Ms(delays.Answered(guesser, "jo", false, first, now) - now), 0) << "its turn was its wait";
    EXPECT_EQ(delays.GetDelayMs(guesser), 480);
    // The third session's client went: nothing of it is checked, and the second waits from the first's turn.
    second = delays.TakeTurn(guesser, arrival, now);
    EXPECT_EQ(Ms(second.retryAt - now), 480);
    now = second.retryAt;
    second = delays.TakeTurn(guesser, arrival, now);
    ASSERT_TRUE(second.granted);

    // A login to an account of the guesser's own waits its turn like any other, and leaves the delay that the
    // guesses at jo earned.
    EXPECT_EQ(Ms(delays.Answered(guesser, "eve", true, second, now) - now), 0);
    EXPECT_EQ(delays.GetDelayMs(guesser), 480);
    EXPECT_EQ(Pass(delays, guesser, "jo", false, now), 480);
    EXPECT_EQ(Pass(delays, guesser, "eve", true, now), 960);
    EXPECT_EQ(delays.GetDelayMs(guesser), 960);
    // jo's own right password starts the address afresh.
    EXPECT_EQ(Pass(delays, guesser, "jo", true, now), 960);
    EXPECT_EQ(delays.GetCount(), 0u);

    // Guesses checked at once from an address without failures, all in the same moment: their answers still come
    // one delay after another.
    const std::string burst = "192.0.2.2";
    now = kStart + 1h;
    CPOP3LoginDelays::Turn free[3];
    for (auto& turn : free) {
        turn = delays.TakeTurn(burst, now, now);
        ASSERT_TRUE(turn.granted);
        EXPECT_FALSE(turn.taken);
    }
    EXPECT_EQ(Ms(delays.Answered(burst, "jo", false, free[0], now) - now), 30);
    EXPECT_EQ(Ms(delays.Answered(burst, "jo", false, free[1], now) - now), 30 + 60);
    EXPECT_EQ(Ms(delays.Answered(burst, "jo", true, free[2], now) - now), 30 + 60 + 120);
}
