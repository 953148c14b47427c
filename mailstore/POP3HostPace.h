#pragma once
// CPOP3HostPace: what the sessions of one host (POP3PeerHost) that were never answered on a password may cost the
// gateway: how fast their commands other than the steps of a login are answered, how fast refused logins are
// answered, and how many log entries they write. A client that never logs in could otherwise have thousands of lines
// a second answered and logged.
//
// Each is a budget that fills at a steady rate up to a burst (a token bucket, kept as the time at which it would be
// full again). Only what is answered or written takes a token: a command, or a refusal, that finds none left is told
// when the next one will be there and asks again then, so a client that goes meanwhile takes nothing with it, and the
// budget is never owed to clients long gone (a flood's backlog would otherwise outlast the flood). A log entry that
// finds no token is left out, and the entries left out are counted so that the next entry written can say how many.
// A session that logs in gives back the command and log tokens it took: a client that logs in costs its host nothing,
// however many come from it; only those that never log in spend the budget. A refusal is never given back, so that a
// failed login is answered no faster than a few a second per host, however it is asked.
//
// The gateway owns one and hands it to each session (POP3SessionEnvironment); any session thread and the listener
// may call it, its own lock guards the table. At most `capacity` hosts are kept, the one used longest ago forgotten
// first (a host forgotten starts with full budgets, as one not seen for a while has anyway).
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/Logging.h"

class CPOP3HostPace {
  public:
    using Clock = std::chrono::steady_clock;

    // One budget: `burst` at once, then one more every `every` (0: no limit at all).
    struct Rate {
        int burst = 1;
        std::chrono::milliseconds every{0};
    };
    struct Limits {
        Rate commands{40, std::chrono::milliseconds(50)};
        Rate refusals{3, std::chrono::milliseconds(250)};
        Rate logEntries{500, std::chrono::milliseconds(100)};
    };

    CPOP3HostPace(const Limits& limits, size_t capacity);
    CPOP3HostPace(const CPOP3HostPace&) = delete;
    CPOP3HostPace& operator=(const CPOP3HostPace&) = delete;

    // Takes a command token of `host` at `now` when one is there, and gives `now`; else takes nothing and gives when
    // the next one will be there (ask again then).
    Clock::time_point TakeCommand(const std::string& host, Clock::time_point now);
    // The same with a refusal token of `host`: when the refused login may be answered.
    Clock::time_point TakeRefusal(const std::string& host, Clock::time_point now);
    // Takes a log token of `host`: true when the entry may be written; then `leftOut` holds the entries left out
    // since the last one written (to be said first), and the count starts again.
    bool TakeLogEntry(const std::string& host, Clock::time_point now, long long& leftOut);
    // Writes a pop3send entry of a session of `host` that was never answered on a password, when `log` writes its level
    // and a log token is there, after the count of the entries left out since the last one; true when a token was
    // taken.
    bool WriteLogEntry(CLogging* log, const std::string& host, const std::string& text, LogLevel level);
    // A session of `host` has logged in: the command and log tokens it took come back.
    void GiveBack(const std::string& host, int commands, int logEntries);

    const Limits& GetLimits() const { return m_Limits; }

  private:
    struct Entry {
        std::string m_Host;
        Clock::time_point m_CommandsFull;  // each budget is full from then on
        Clock::time_point m_RefusalsFull;
        Clock::time_point m_LogFull;
        long long m_LeftOut = 0;
    };
    // The entry of `host`, made or brought to the front; under m_Mutex.
    Entry& UseLocked(const std::string& host);
    // Takes a token of `rate` from the budget full at `full` when one is there at `now`, and gives `now`; else
    // `full` stays and the result is when the next one will be there.
    static Clock::time_point Take(const Rate& rate, Clock::time_point& full, Clock::time_point now);

    const Limits m_Limits;
    const size_t m_Capacity;
    std::mutex m_Mutex;
    std::list<Entry> m_ByUse;  // the one used longest ago first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_ByHost;
};
