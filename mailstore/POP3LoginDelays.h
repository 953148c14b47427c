#pragma once
// CPOP3LoginDelays: the failed-login delay of each peer address, over all of its sessions. An address that has failed
// to log in recently has a delay: 30 ms after its first failure, twice as long after each further one, never more
// than the most allowed. While it has one, every PASS from it waits its turn before it is even checked, right
// password or wrong, in whichever session it comes: no sooner than the delay after it arrived, and no sooner than the
// delay after the address's last answer. So an address learns at most one password's fate per delay however it
// guesses: waiting for each answer, giving up on an answer and reconnecting (a PASS whose client goes before its turn
// is never checked), spreading its guesses over several sessions at once, or logging in to an account of its own in
// between (that login waits its turn too). The first wrong password of an address costs 30 ms and the right one
// after it 60 ms; it is slowed down, never locked out.
//
// A successful login forgets the address's failures of that login name; the address is forgotten (its delay gone)
// only when no other login name has failed there since, so a login to an account of its own does not clear the
// delay that guesses at another account earned. A quiet spell without a failure forgets the address too. At most a
// set number of addresses is kept: when a new one comes, the address whose last failure is the oldest is forgotten
// first.
//
// The gateway owns one and hands it to each of its sessions (POP3SessionEnvironment); any session thread may call
// it, its own lock guards the table.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CPOP3LoginDelays {
  public:
    using Clock = std::chrono::steady_clock;

    // The delay of an address's first failure.
    static constexpr int kFirstDelayMs = 30;
    // The login names that failed which an address keeps; one more, and a success no longer forgets the address.
    static constexpr size_t kNamesKept = 8;

    // Every delay is at most `maxDelayMs` (0: no delay at all); an address is forgotten `forgetAfter` after its
    // last failure; at most `capacity` addresses are kept (at least one).
    CPOP3LoginDelays(int maxDelayMs, std::chrono::milliseconds forgetAfter, size_t capacity);
    CPOP3LoginDelays(const CPOP3LoginDelays&) = delete;
    CPOP3LoginDelays& operator=(const CPOP3LoginDelays&) = delete;

    // Whether a PASS may be checked now.
    struct Turn {
        bool granted = false;       // check it now
        bool taken = false;         // granted as the address's turn: the address's next answer waits a delay from now
        Clock::time_point retryAt;  // not granted: ask again then
    };
    // A PASS from `address` that arrived at `arrival`, asked at `now`. An address without recent failures is granted
    // at once without a turn.
    Turn TakeTurn(const std::string& address, Clock::time_point arrival, Clock::time_point now);
    // The PASS for `login` from `address` was checked at `now` and `succeeded` or not; `turn` is what TakeTurn
    // granted it. Returns when its answer may be given: at once after a turn taken, else (a first failure, or a
    // check that ran while another session's failure came) a delay later, in turn.
    Clock::time_point Answered(const std::string& address, const std::string& login, bool succeeded, const Turn& turn,
                               Clock::time_point now);

    // The delay an address's next PASS waits, in milliseconds; 0 for an address without recent failures.
    int GetDelayMs(const std::string& address) const;
    // The addresses kept now.
    size_t GetCount() const;

  private:
    struct Entry {
        std::string m_Address;
        long long m_DelayMs;  // what the next PASS waits
        Clock::time_point m_LastFailure;
        Clock::time_point m_LastAnswer;     // of any PASS from the address; may lie ahead, once promised
        std::vector<std::string> m_Failed;  // login names that failed here, at most kNamesKept
        bool m_MoreFailed = false;          // more names failed than are kept
    };
    // Forgets the addresses whose last failure is `forgetAfter` or more before `now`; under m_Mutex.
    void ForgetQuietLocked(Clock::time_point now);
    Entry* FindLocked(const std::string& address);
    // The entry of an address that has just failed, made when there is none, moved to the end of the
    // last-failure order; under m_Mutex.
    Entry& FailedLocked(const std::string& address, Clock::time_point now);
    void EraseLocked(const std::string& address);

    const long long m_MaxDelayMs;
    const Clock::duration m_ForgetAfter;
    const size_t m_Capacity;
    mutable std::mutex m_Mutex;
    std::list<Entry> m_ByLastFailure;  // the oldest last failure first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_ByAddress;
};
