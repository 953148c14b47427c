#include "mailstore/POP3LoginDelays.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = CPOP3LoginDelays::Clock;
using Outcome = CPOP3LoginDelays::Outcome;

const Clock::time_point kStart = Clock::time_point() + 24h;

long long Ms(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// One PASS from `address` for `login` with `password` that arrives at `now` and is checked at its turn, as a session
// that waits for it does; the check finds `outcome`. How long it waited for its check, in milliseconds; `now` moves
// on to the check.
long long Pass(CPOP3LoginDelays& delays, const std::string& address, const std::string& login,
               const std::string& password, Outcome outcome, Clock::time_point& now) {
    const Clock::time_point arrival = now;
    int checks = 0;
    auto check = [&] {
        ++checks;
        return outcome;
    };
    CPOP3LoginDelays::Attempt attempt = delays.Try(address, login, password, arrival, now, check);
    while (!attempt.checked) {
        EXPECT_GT(attempt.retryAt, now);
        now = attempt.retryAt;
        attempt = delays.Try(address, login, password, arrival, now, check);
    }
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(attempt.outcome, outcome);
    return Ms(now - arrival);
}

long long Wrong(CPOP3LoginDelays& delays, const std::string& address, const std::string& login, int guess,
                Clock::time_point& now) {
    return Pass(delays, address, login, "guess" + std::to_string(guess), Outcome::Refused, now);
}

long long Right(CPOP3LoginDelays& delays, const std::string& address, const std::string& login,
                Clock::time_point& now) {
    return Pass(delays, address, login, "right", Outcome::LoggedIn, now);
}

}  // namespace

TEST(POP3LoginDelaysTest, ANameWaitsTwiceAsLongAtEachFailureUntilALoginOrAQuietSpell) {
    CPOP3LoginDelays delays(1000, 15min, 16);
    Clock::time_point now = kStart;
    int guess = 0;
    for (int want : {0, 30, 60, 120, 240, 480, 960, 1000, 1000}) {
        EXPECT_EQ(Wrong(delays, "192.0.2.1", "jo", ++guess, now), want);
        now += 1s;
    }
    EXPECT_EQ(Wrong(delays, "192.0.2.2", "jo", ++guess, now), 0) << "each address has its own";
    EXPECT_EQ(Wrong(delays, "192.0.2.2", "jo", ++guess, now), 30);
    EXPECT_EQ(Right(delays, "192.0.2.1", "ann", now), 0) << "another name from the same address is not slowed";
    EXPECT_EQ(Wrong(delays, "192.0.2.1", "ann", ++guess, now), 0);
    EXPECT_EQ(Wrong(delays, "192.0.2.1", "ann", ++guess, now), 30) << "nor slowed by jo's failures once it fails";

    // The right password waits its turn too, then starts the name afresh; the address stays for ann's failures.
    EXPECT_EQ(Right(delays, "192.0.2.1", "jo", now), 1000);
    EXPECT_EQ(delays.GetDelayMs("192.0.2.1", "jo"), 0);
    EXPECT_EQ(Right(delays, "192.0.2.1", "jo", now), 0);
    EXPECT_EQ(Wrong(delays, "192.0.2.1", "jo", ++guess, now), 0);
    EXPECT_EQ(Wrong(delays, "192.0.2.1", "jo", ++guess, now), 30);
    now += 15min - 1s;
    EXPECT_EQ(Wrong(delays, "192.0.2.1", "jo", ++guess, now), 60) << "not quiet long enough yet";
    now += 15min;
    EXPECT_EQ(Wrong(delays, "192.0.2.1", "jo", ++guess, now), 0);
    EXPECT_EQ(delays.GetCount(), 1u) << "the quiet addresses were forgotten";
    EXPECT_EQ(Right(delays, "192.0.2.1", "jo", now), 30);
    EXPECT_EQ(delays.GetCount(), 0u) << "no name has failed there any more";

    CPOP3LoginDelays none(0, 15min, 16);
    EXPECT_EQ(Wrong(none, "192.0.2.1", "jo", 1, now), 0);
    EXPECT_EQ(Wrong(none, "192.0.2.1", "jo", 2, now), 0);
}

TEST(POP3LoginDelaysTest, TheAddressWithTheOldestLastFailureIsForgottenFirst) {
    CPOP3LoginDelays delays(30000, 15min, 3);
    Clock::time_point now = kStart;
    int guess = 0;
    for (const char* address : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.1"}) {
        Wrong(delays, address, "jo", ++guess, now);
        now += 1s;
    }
    // .2 failed last the longest ago: a fourth address takes its place.
    EXPECT_EQ(Wrong(delays, "192.0.2.4", "jo", ++guess, now), 0);
    EXPECT_EQ(delays.GetCount(), 3u);
    EXPECT_EQ(Wrong(delays, "192.0.2.1", "jo", ++guess, now), 120);
    EXPECT_EQ(Wrong(delays, "192.0.2.3", "jo", ++guess, now), 30);
    EXPECT_EQ(Wrong(delays, "192.0.2.2", "jo", ++guess, now), 0);
    EXPECT_EQ(delays.GetCount(), 3u);
}

TEST(POP3LoginDelaysTest, AnAddressLearnsAtMostOnePasswordPerDelayForANameHoweverItGuesses) {
    CPOP3LoginDelays delays(30000, 15min, 16);
    const std::string guesser = "192.0.2.1";
    auto refuse = [] { return Outcome::Refused; };
    Clock::time_point now = kStart;

    // Three guesses that arrive in the same moment, in three sessions, at an address without failures: each is
    // checked only once the one before has failed, a delay after it.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(delays.Try(guesser, "jo", "burst" + std::to_string(i), now, now, refuse).checked == (i == 0)) << i;
    const Clock::time_point arrival = now;
    now += 30ms;
    EXPECT_TRUE(delays.Try(guesser, "jo", "burst1", arrival, now, refuse).checked);
    EXPECT_FALSE(delays.Try(guesser, "jo", "burst2", arrival, now, refuse).checked);
    CPOP3LoginDelays::Attempt third = delays.Try(guesser, "jo", "burst2", arrival, now, refuse);
    EXPECT_EQ(Ms(third.retryAt - now), 60) << "a delay after the last check";
    ASSERT_EQ(delays.GetDelayMs(guesser, "jo"), 60);

    // Three PASSes at once, in three sessions: the first to ask when the delay is over takes the turn, and the
    // others wait a delay more after it. The third session's client goes: nothing of it is checked.
    now += 60ms;
    const Clock::time_point together = now;
    now += 60ms;
    EXPECT_TRUE(delays.Try(guesser, "jo", "a", together, now, refuse).checked);
    CPOP3LoginDelays::Attempt second = delays.Try(guesser, "jo", "b", together, now, refuse);
    EXPECT_FALSE(second.checked);
    EXPECT_EQ(Ms(second.retryAt - now), 120);

    // A right password refused because another session holds the maildrop is checked in turn like any other, and is
    // a failure like a wrong one: it deepens the delay, and a re-send of it is a pair that failed, checked at once
    // and refused again without deepening anything, as a wrong pair is.
    now = second.retryAt;
    CPOP3LoginDelays::Attempt inUse = delays.Try(guesser, "jo", "right", together, now, [] { return Outcome::InUse; });
    EXPECT_TRUE(inUse.checked);
    EXPECT_EQ(inUse.outcome, Outcome::InUse);
    EXPECT_EQ(delays.GetDelayMs(guesser, "jo"), 240);
    EXPECT_EQ(Pass(delays, guesser, "jo", "right", Outcome::InUse, now), 0);
    EXPECT_EQ(Pass(delays, guesser, "jo", "a", Outcome::Refused, now), 0);
    EXPECT_EQ(delays.GetDelayMs(guesser, "jo"), 240);
    EXPECT_EQ(Pass(delays, guesser, "jo", "right", Outcome::LoggedIn, now), 0) << "once the maildrop is free";
    EXPECT_EQ(delays.GetCount(), 0u);
}

TEST(POP3LoginDelaysTest, APairThatFailedBeforeCostsNothing) {
    CPOP3LoginDelays delays(600000, 15min, 16);
    const std::string address = "192.0.2.1";
    Clock::time_point now = kStart;
    // A client polling with a password that has since changed: checked at once each time, and its name's delay
    // stays that of one failure.
    for (int poll = 0; poll < 10; poll++) {
        EXPECT_EQ(Pass(delays, address, "jo", "old-password", Outcome::Refused, now), 0) << poll;
        now += 1ms;
    }
    EXPECT_EQ(delays.GetDelayMs(address, "jo"), 30);
    EXPECT_EQ(Right(delays, address, "jo", now), 30) << "the right password waits one failure's delay";
    EXPECT_EQ(Pass(delays, address, "jo", "old-password", Outcome::Refused, now), 0);

    // A guess is a new pair each time: it pays. The last ten failures of the address are remembered, no more.
    EXPECT_EQ(Wrong(delays, address, "jo", 1, now), 30);
    int guess = 1;
    for (int i = 0; i < 9; i++)
        Wrong(delays, address, "jo", ++guess, now);
    EXPECT_EQ(delays.GetDelayMs(address, "jo"), 30 << 10);
    EXPECT_EQ(Pass(delays, address, "jo", "guess2", Outcome::Refused, now), 0) << "among the last ten";
    EXPECT_EQ(Pass(delays, address, "jo", "old-password", Outcome::Refused, now), 30 << 10)
        << "pushed out by ten newer ones";
    EXPECT_EQ(Wrong(delays, address, "jo", 1, now), 30 << 11) << "and now the first guess";
    EXPECT_EQ(delays.GetDelayMs(address, "jo"), 30 << 12);
}

TEST(POP3LoginDelaysTest, AnAddressThatFailsForManyNamesIsSlowedAsAWhole) {
    CPOP3LoginDelays delays(30000, 15min, 16);
    const std::string sprayer = "192.0.2.1";
    Clock::time_point now = kStart;
    // Up to three names may fail without slowing the others: each name's first guess is checked at once.
    int guess = 0;
    for (const char* name : {"n1", "n2", "n3"})
        EXPECT_EQ(Wrong(delays, sprayer, name, ++guess, now), 0) << name;
    EXPECT_EQ(Right(delays, sprayer, "eve", now), 0);
    // A fourth: from then on every PASS from the address waits the address's turn, whose delay doubled at each
    // failure of any name, whatever name it is for, right or wrong.
    EXPECT_EQ(Wrong(delays, sprayer, "n4", ++guess, now), 0);
    EXPECT_EQ(delays.GetDelayMs(sprayer, "eve"), 240);
    EXPECT_EQ(Wrong(delays, sprayer, "n5", ++guess, now), 240);
    EXPECT_EQ(Right(delays, sprayer, "eve", now), 480);
    EXPECT_EQ(Wrong(delays, sprayer, "n1", ++guess, now), 480);
    EXPECT_EQ(Wrong(delays, sprayer, "n6", ++guess, now), 960);
    // A pair seen before still costs nothing. A login takes back only what its own name's failures added: the names
    // that never log in keep the address slowed as a whole, until a quiet spell.
    EXPECT_EQ(Wrong(delays, sprayer, "n6", guess, now), 0);
    EXPECT_EQ(Pass(delays, sprayer, "n1", "right", Outcome::LoggedIn, now), 1920);
    EXPECT_EQ(delays.GetDelayMs(sprayer, "eve"), 480) << "n1's two failures taken back";
    EXPECT_EQ(Wrong(delays, sprayer, "n7", ++guess, now), 480);
    EXPECT_EQ(delays.GetDelayMs(sprayer, "eve"), 960);
    now += 15min;
    EXPECT_EQ(Right(delays, sprayer, "eve", now), 0);
    EXPECT_EQ(delays.GetCount(), 0u);
    EXPECT_EQ(Wrong(delays, "192.0.2.2", "n1", 1, now), 0) << "another address was never slowed";
}

TEST(POP3LoginDelaysTest, ATypoThatItsNameFollowsWithTheRightPasswordLeavesTheAddressAsItWas) {
    CPOP3LoginDelays delays(30000, 15min, 16);
    const std::string office = "192.0.2.1";
    Clock::time_point now = kStart;
    // Four devices poll with passwords that have since changed: the address is slowed as a whole.
    for (const char* name : {"d1", "d2", "d3", "d4"})
        Pass(delays, office, name, "old", Outcome::Refused, now);
    ASSERT_EQ(delays.GetDelayMs(office, "jo"), 240);
    // A person mistypes and then sends the right password, again and again: the address stays where it was.
    for (int round = 0; round < 4; round++) {
        EXPECT_EQ(Wrong(delays, office, "jo", round, now), 240) << round;
        EXPECT_EQ(Right(delays, office, "jo", now), 480) << round;
        EXPECT_EQ(delays.GetDelayMs(office, "ann"), 240) << round;
        now += 15s;
    }
    // A guesser has no right password to send: its failures stay.
    Wrong(delays, office, "ann", 1, now);
    Wrong(delays, office, "ann", 2, now);
    EXPECT_EQ(delays.GetDelayMs(office, "jo"), 960);
    // Without the stale devices a typo is the name's alone, and its login forgets the address.
    EXPECT_EQ(Wrong(delays, "192.0.2.2", "jo", 1, now), 0);
    EXPECT_EQ(Right(delays, "192.0.2.2", "jo", now), 30);
    EXPECT_EQ(delays.GetDelayMs("192.0.2.2", "ann"), 0);
}

TEST(POP3LoginDelaysTest, OnAHostSlowedAsAWholeANameNobodyGuessesWaitsAtMostTheMostDelay) {
    CPOP3LoginDelays delays(1000, 15min, 16);
    const std::string sprayer = "192.0.2.1";
    Clock::time_point now = kStart;
    int guess = 0;
    for (const char* name : {"n1", "n2", "n3", "n4", "n5", "n6", "n7"})
        Wrong(delays, sprayer, name, ++guess, now);
    ASSERT_EQ(delays.GetDelayMs(sprayer, "eve"), 1000);
    // Two guesses wait ahead of eve's right password; eve's is checked the most delay after it came, not behind them.
    auto refuse = [] { return Outcome::Refused; };
    auto logIn = [] { return Outcome::LoggedIn; };
    const Clock::time_point start = now;
    EXPECT_EQ(delays.Try(sprayer, "n1", "a", start, start, refuse).retryAt, start + 1000ms);
    EXPECT_EQ(delays.Try(sprayer, "n2", "b", start, start, refuse).retryAt, start + 1000ms);
    const Clock::time_point eve = start + 10ms;
    EXPECT_EQ(delays.Try(sprayer, "eve", "right", eve, eve, logIn).retryAt, eve + 1000ms);
    EXPECT_TRUE(delays.Try(sprayer, "n1", "a", start, start + 1000ms, refuse).checked);
    EXPECT_EQ(delays.Try(sprayer, "n2", "b", start, start + 1000ms, refuse).retryAt, start + 2000ms)
        << "the guesses in turn";
    const CPOP3LoginDelays::Attempt attempt = delays.Try(sprayer, "eve", "right", eve, eve + 1000ms, logIn);
    EXPECT_TRUE(attempt.checked);
    EXPECT_EQ(attempt.outcome, Outcome::LoggedIn);
    EXPECT_EQ(delays.Try(sprayer, "n2", "b", start, eve + 1000ms, refuse).retryAt, eve + 2000ms);
}

TEST(POP3LoginDelaysTest, PassesWaitingForTheirTurnAreCountedPerNameAndBoundedPerAddress) {
    CPOP3LoginDelays delays(1000, 15min, 16);
    using Waiting = CPOP3LoginDelays::Waiting;
    // Every name without an account counts as the empty name.
    auto w1 = std::make_unique<Waiting>(delays, "host", "", 3, 5);
    auto w2 = std::make_unique<Waiting>(delays, "host", "", 3, 5);
    auto w3 = std::make_unique<Waiting>(delays, "host", "", 3, 5);
    Waiting w4(delays, "host", "", 3, 5);
    EXPECT_TRUE(w1->IsIn() && w2->IsIn() && w3->IsIn());
    EXPECT_FALSE(w4.IsIn());
    EXPECT_TRUE(w4.IsNameFull());
    Waiting bob(delays, "host", "bob", 3, 5);
    EXPECT_TRUE(bob.IsIn()) << "another name waits as it would without them";
    Waiting elsewhere(delays, "other", "", 3, 5);
    EXPECT_TRUE(elsewhere.IsIn()) << "another host has its own";
    Waiting jo(delays, "host", "jo", 3, 5);
    Waiting ann(delays, "host", "ann", 3, 5);
    EXPECT_TRUE(jo.IsIn());
    EXPECT_FALSE(ann.IsIn()) << "five wait at the host in all";
    EXPECT_FALSE(ann.IsNameFull());
    w1.reset();
    Waiting w5(delays, "host", "", 3, 5);
    EXPECT_TRUE(w5.IsIn()) << "one that is done gives its place back";
}
