#pragma once
// CPOP3LoginDelays: the failed-login delays of each peer address, kept per login name, so that failures slow down
// what they could teach a guesser and no one else behind the same address. The gateway hands it the peer's host
// (POP3PeerHost), so that every address one machine can take is one address here.
//
// A login name that has failed from an address recently has a delay: 30 ms after its first failure, twice as long
// after each further one, never more than the most allowed. While it has one, every PASS for that name from that
// address waits its turn before it is even checked, right password or wrong, in whichever session it comes: no
// sooner than the delay after it arrived, and no sooner than the delay after the last PASS for that name from there
// was checked. Its answer then comes at once. So an address learns at most one password's fate per delay for a name
// however it guesses: waiting for each answer, giving up on an answer and reconnecting (a PASS whose client goes, or
// closes its side, before its turn is never checked), or spreading its guesses over several sessions at once. The
// first password of a name is checked at once; the next one after a wrong one waits 30 ms; it is slowed down, never
// locked out. Other login names from the same address are not slowed by it.
//
// An address that has failed for more than kNamesApart login names is slowed as a whole: every PASS from it, for
// any name, right or wrong, waits the address's turn, whose delay doubles at every failure of any of its names. A
// name that has not failed there (nobody guesses it) waits that turn for at most the most delay after it arrived,
// however many guesses wait ahead of it.
//
// What a PASS teaches no one costs nothing: a login name and password that failed among the last kPairsKept
// failures of the address is checked at once, and failing again it neither deepens a delay nor counts as a failure
// (a client polling with a password that has since changed costs only itself, and not even a wait). They are kept
// as salted SHA-256 digests, never as the passwords. A right password refused because another session holds the
// maildrop is a failure like a wrong one, in every way the address can see: it deepens the delays and becomes a pair
// that failed, so that neither its answer nor how a re-send of it or the next guess is treated tells a guesser that
// it had the password.
//
// A successful login forgets the failures of its login name at the address, and takes back what they added to the
// address's own delay: a typo that its name follows with the right password leaves the address as it was. Only the
// names that never log in (a guesser has no right password to send) keep slowing it, and slow it as a whole while
// more than kNamesApart of them are kept. The address is forgotten (its delays gone) once no login name that failed
// there is left and no more names failed than were kept. A quiet spell without a failure forgets the address too. At
// most a set number of addresses is kept: when a new one comes, the address whose last failure is the oldest is
// forgotten first.
//
// A PASS waiting for its turn holds its session's place, and the gateway never ends it, so a host keeps only a few
// waiting for one login name (Waiting): one more is refused unchecked, which tells its sender nothing and is no
// failure. The names that have no account count as one name here, since a guesser can make up any number of them;
// another name's password waits as it would without them. All of a host's waiting PASSes together are bounded by
// the gateway's places, so that another host keeps one.
//
// The gateway owns one and hands it to each of its sessions (POP3SessionEnvironment); any session thread may call
// it, its own lock guards the table. Try runs its check under that lock, so that two PASSes can never both be
// checked on the strength of what neither has yet failed; the check must therefore be short and must not call back
// here (the session's check looks up the account and takes the maildrop's lock flag: the lock of this table is
// taken before the mailbox's own).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class CPOP3LoginDelays {
  public:
    using Clock = std::chrono::steady_clock;

    // The delay after a login name's first failure from an address, and the address's own after its first failure.
    static constexpr int kFirstDelayMs = 30;
    // The login names that may fail from an address without slowing its other names.
    static constexpr size_t kNamesApart = 3;
    // The login names that failed which an address keeps; one more, and a success no longer forgets the address.
    static constexpr size_t kNamesKept = 8;
    // The failed pairs of login name and password an address remembers, by digest.
    static constexpr size_t kPairsKept = 10;

    // Every delay is at most `maxDelayMs` (0: no delay at all); an address is forgotten `forgetAfter` after its
    // last failure; at most `capacity` addresses are kept (at least one).
    CPOP3LoginDelays(int maxDelayMs, std::chrono::milliseconds forgetAfter, size_t capacity);
    CPOP3LoginDelays(const CPOP3LoginDelays&) = delete;
    CPOP3LoginDelays& operator=(const CPOP3LoginDelays&) = delete;

    // What a check of a PASS found.
    enum class Outcome {
        LoggedIn,  // the right password, and the maildrop was taken
        InUse,     // the right password, but another session holds the maildrop: a failure all the same
        Refused,   // no such login name, or a wrong password: a failure
    };
    struct Attempt {
        bool checked = false;                // the check ran; its answer may be given at once
        Outcome outcome = Outcome::Refused;  // what it found
        Clock::time_point retryAt;           // not checked: its turn comes then; ask again
    };
    // A PASS for `login` with `password` from `address` that arrived at `arrival`, asked at `now`: when it is its
    // turn, runs `check` (under the table's lock) and notes what it found; else says when to ask again.
    Attempt Try(const std::string& address, const std::string& login, const std::string& password,
                Clock::time_point arrival, Clock::time_point now, const std::function<Outcome()>& check);

    // The delay a new PASS for `login` from `address` waits, in milliseconds; 0 when it is checked at once.
    int GetDelayMs(const std::string& address, const std::string& login) const;
    // The addresses kept now.
    size_t GetCount() const;

    // One PASS for `name` (the login name; empty for every name that has no account) of `address` waiting for its
    // turn, for as long as it lives; in only while fewer than `mostPerName` wait for that name there and fewer than
    // `mostPerAddress` wait there in all.
    class Waiting {
      public:
        Waiting(CPOP3LoginDelays& delays, std::string address, std::string name, int mostPerName, int mostPerAddress);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        bool IsIn() const { return m_In; }
        // Not in: the limit it met was the name's (else the address's).
        bool IsNameFull() const { return m_NameFull; }

      private:
        CPOP3LoginDelays& m_Delays;
        const std::string m_Address;
        const std::string m_Name;
        bool m_In = false;
        bool m_NameFull = false;
    };

  private:
    using Digest = std::array<uint8_t, 32>;
    // One turn order: a delay and when the last PASS in it was checked.
    struct Turns {
        long long m_DelayMs = 0;
        Clock::time_point m_LastCheck;  // may lie ahead of a caller's clock
    };
    struct Name {
        std::string m_Login;
        Turns m_Turns;
        int m_Failures = 0;  // what it added to the address's failures
    };
    struct Entry {
        std::string m_Address;
        Clock::time_point m_LastFailure;
        Turns m_Turns;                // of the address as a whole: its delay doubles at every failure
        int m_Failures = 0;           // of every name, less those of names that have logged in since
        std::vector<Name> m_Names;    // login names that failed here, at most kNamesKept
        bool m_MoreFailed = false;    // more names failed than are kept
        bool m_AsAWhole = false;      // more than kNamesApart names kept: every PASS waits the address's turn
        std::vector<Digest> m_Pairs;  // the last failed pairs, oldest first, at most kPairsKept
    };

    // The digest of a pair, salted with this table's own random bytes.
    std::optional<Digest> DigestOf(const std::string& login, const std::string& password) const;
    // Forgets the addresses whose last failure is `forgetAfter` or more before `now`; under m_Mutex.
    void ForgetQuietLocked(Clock::time_point now);
    Entry* FindLocked(const std::string& address);
    const Entry* FindLocked(const std::string& address) const;
    // The turns a new PASS for `login` waits in at `entry`; none when it is checked at once.
    static const Turns* TurnsOf(const Entry& entry, const std::string& login);
    // Notes a failure of `login` (with the pair's digest) from `address` at `now`; under m_Mutex.
    void FailedLocked(const std::string& address, const std::string& login, const std::optional<Digest>& pair,
                      Clock::time_point now);
    void EraseLocked(const std::string& address);
    long long Doubled(long long delayMs) const;
    // The address's delay after `failures` failures: the first delay, doubled at each further one, at most the most.
    long long AddressDelay(int failures) const;
    // Forgets the failures of `login` at `entry`, and what they added to the address's; under m_Mutex.
    void LoggedInLocked(Entry& entry, const std::string& login);

    const long long m_MaxDelayMs;
    const Clock::duration m_ForgetAfter;
    const size_t m_Capacity;
    std::array<uint8_t, 16> m_Salt{};
    mutable std::mutex m_Mutex;
    std::list<Entry> m_ByLastFailure;  // the oldest last failure first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_ByAddress;
    // The PASSes waiting for their turn, by address and then by name; kept apart from the failures, which may be
    // forgotten while a PASS waits. An address is there only while one of its PASSes waits.
    struct WaitingAt {
        int m_All = 0;
        std::unordered_map<std::string, int> m_ByName;
    };
    std::unordered_map<std::string, WaitingAt> m_Waiting;
};
