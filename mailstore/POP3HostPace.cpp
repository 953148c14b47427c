/*
 * Keeps a token bucket per host for each of three budgets, stored as the time at which that bucket
 * is full again, in a table bounded by capacity and ordered by last use. Each take locks, finds or
 * makes the host's entry through UseLocked, and passes one budget time to Take. GiveBack only
 * looks the host up: it never makes or moves an entry. WriteLogEntry wraps TakeLogEntry around the
 * logger.
 */
#include "mailstore/POP3HostPace.h"

#include <algorithm>

#include "foundation/Format.h"

// A capacity of zero is raised to one, so UseLocked always has room for the entry it returns.
CPOP3HostPace::CPOP3HostPace(const Limits& limits, size_t capacity)
    : m_Limits(limits), m_Capacity(std::max<size_t>(capacity, 1)) {}

// A hit is spliced to the back, which keeps the map's iterators valid; a miss at capacity first
// drops the front host from both containers. A new entry's times are the clock's epoch, so every
// budget starts full.
CPOP3HostPace::Entry& CPOP3HostPace::UseLocked(const std::string& host) {
    auto found = m_ByHost.find(host);
    if (found != m_ByHost.end()) {
        m_ByUse.splice(m_ByUse.end(), m_ByUse, found->second);
        return m_ByUse.back();
    }
    if (m_ByHost.size() >= m_Capacity) {
        m_ByHost.erase(m_ByUse.front().m_Host);
        m_ByUse.pop_front();
    }
    Entry fresh;
    fresh.m_Host = host;
    m_ByUse.push_back(std::move(fresh));
    m_ByHost.emplace(host, std::prev(m_ByUse.end()));
    return m_ByUse.back();
}

// Example with burst 3, every 250 ms and a full budget: three takes at now leave full at now+250,
// +500 and +750. A fourth gets at = now+750-500 = now+250, which is later than now, so that time
// is returned and full stays. With every 0, full never passes now.
CPOP3HostPace::Clock::time_point CPOP3HostPace::Take(const Rate& rate, Clock::time_point& full, Clock::time_point now) {
    // `full` is when the budget holds `burst` tokens again; a token is there once at most burst - 1 others are
    // still owed.
    const Clock::time_point from = std::max(full, now);
    const Clock::time_point at = std::max(now, from - rate.every * (std::max(rate.burst, 1) - 1));
    if (at > now)
        return at;
    full = from + rate.every;
    return at;
}

CPOP3HostPace::Clock::time_point CPOP3HostPace::TakeCommand(const std::string& host, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return Take(m_Limits.commands, UseLocked(host).m_CommandsFull, now);
}

CPOP3HostPace::Clock::time_point CPOP3HostPace::TakeRefusal(const std::string& host, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return Take(m_Limits.refusals, UseLocked(host).m_RefusalsFull, now);
}

bool CPOP3HostPace::TakeLogEntry(const std::string& host, Clock::time_point now, long long& leftOut) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    Entry& entry = UseLocked(host);
    if (Take(m_Limits.logEntries, entry.m_LogFull, now) > now) {
        ++entry.m_LeftOut;
        return false;
    }
    leftOut = entry.m_LeftOut;
    entry.m_LeftOut = 0;
    return true;
}

// An unknown host is ignored, and negative counts give nothing back.
void CPOP3HostPace::GiveBack(const std::string& host, int commands, int logEntries) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_ByHost.find(host);
    if (found == m_ByHost.end())
        return;
    Entry& entry = *found->second;
    // A budget owed less than nothing is simply full: the next take moves it up to its own time again.
    entry.m_CommandsFull -= m_Limits.commands.every * std::max(commands, 0);
    entry.m_LogFull -= m_Limits.logEntries.every * std::max(logEntries, 0);
}

bool CPOP3HostPace::WriteLogEntry(CLogging* log, const std::string& host, const std::string& text, LogLevel level) {
    // The level is checked before a token is taken, so entries the log would drop spend nothing.
    if (!log || !log->Writes(level))
        return false;
    long long leftOut = 0;
    if (!TakeLogEntry(host, Clock::now(), leftOut))
        return false;
    if (leftOut > 0)
        log->WriteOldLogEntry(
            LOG_POP3SEND,
            Format("%lld entries of POP3 sessions from %s that had not logged in were left out", leftOut, host.c_str()),
            LogLevel::Basic);
    log->WriteOldLogEntry(LOG_POP3SEND, text, level);
    return true;
}
