#pragma once
// CPOP3LoginDelays: the failed-login delay of each peer address, over all of its sessions. A session that refuses a
// login asks here how long to wait before it answers: 30 ms at the address's first failure, twice the last delay
// at each further one, never more than the most allowed. So a guesser who reconnects after every try is slowed
// down as much as one who keeps trying in one session; it is slowed down, never locked out. A successful login
// from the address forgets it, and so does a quiet spell without a failure. At most a set number of addresses is
// kept: when a new one comes, the address whose last failure is the oldest is forgotten first.
//
// The gateway owns one and hands it to each of its sessions (POP3SessionEnvironment); any session thread may call
// it, its own lock guards the table.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class CPOP3LoginDelays {
  public:
    using Clock = std::chrono::steady_clock;

    // The delay of an address's first failure.
    static constexpr int kFirstDelayMs = 30;

    // Every delay is at most `maxDelayMs` (0: no delay at all); an address is forgotten `forgetAfter` after its
    // last failure; at most `capacity` addresses are kept (at least one).
    CPOP3LoginDelays(int maxDelayMs, std::chrono::milliseconds forgetAfter, size_t capacity);
    CPOP3LoginDelays(const CPOP3LoginDelays&) = delete;
    CPOP3LoginDelays& operator=(const CPOP3LoginDelays&) = delete;

    // A failed login from `address` at `now`: how long, in milliseconds, the session waits before it answers.
    int FailedLogin(const std::string& address, Clock::time_point now);
    // A successful login from `address`: its next failure is a first one again.
    void SucceededLogin(const std::string& address);
    // The addresses kept now.
    size_t GetCount() const;

  private:
    struct Entry {
        std::string m_Address;
        long long m_NextDelayMs;
        Clock::time_point m_LastFailure;
    };
    // Forgets the addresses whose last failure is `forgetAfter` or more before `now`; under m_Mutex.
    void ForgetQuietLocked(Clock::time_point now);

    const long long m_MaxDelayMs;
    const Clock::duration m_ForgetAfter;
    const size_t m_Capacity;
    mutable std::mutex m_Mutex;
    std::list<Entry> m_ByLastFailure;  // the oldest last failure first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_ByAddress;
};
