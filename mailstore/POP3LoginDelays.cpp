#include "mailstore/POP3LoginDelays.h"

#include <algorithm>

CPOP3LoginDelays::CPOP3LoginDelays(int maxDelayMs, std::chrono::milliseconds forgetAfter, size_t capacity)
    : m_MaxDelayMs(std::max(maxDelayMs, 0)), m_ForgetAfter(forgetAfter), m_Capacity(std::max<size_t>(capacity, 1)) {}

void CPOP3LoginDelays::ForgetQuietLocked(Clock::time_point now) {
    while (!m_ByLastFailure.empty() && now - m_ByLastFailure.front().m_LastFailure >= m_ForgetAfter) {
        m_ByAddress.erase(m_ByLastFailure.front().m_Address);
        m_ByLastFailure.pop_front();
    }
}

CPOP3LoginDelays::Entry* CPOP3LoginDelays::FindLocked(const std::string& address) {
    auto found = m_ByAddress.find(address);
    return found == m_ByAddress.end() ? nullptr : &*found->second;
}

CPOP3LoginDelays::Entry& CPOP3LoginDelays::FailedLocked(const std::string& address, Clock::time_point now) {
    auto found = m_ByAddress.find(address);
    if (found != m_ByAddress.end()) {
        m_ByLastFailure.splice(m_ByLastFailure.end(), m_ByLastFailure, found->second);
    } else {
        if (m_ByAddress.size() >= m_Capacity) {
            m_ByAddress.erase(m_ByLastFailure.front().m_Address);
            m_ByLastFailure.pop_front();
        }
        // No answer before: the first failure waits only its own delay.
        m_ByLastFailure.push_back(Entry{address, std::min<long long>(kFirstDelayMs, m_MaxDelayMs), now, {}, {}});
        m_ByAddress.emplace(address, std::prev(m_ByLastFailure.end()));
    }
    Entry& entry = m_ByLastFailure.back();
    entry.m_LastFailure = now;
    return entry;
}

void CPOP3LoginDelays::EraseLocked(const std::string& address) {
    auto found = m_ByAddress.find(address);
    if (found == m_ByAddress.end())
        return;
    m_ByLastFailure.erase(found->second);
    m_ByAddress.erase(found);
}

CPOP3LoginDelays::Turn CPOP3LoginDelays::TakeTurn(const std::string& address, Clock::time_point arrival,
                                                  Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ForgetQuietLocked(now);
    Entry* entry = FindLocked(address);
    if (!entry)
        return {true, false, {}};
    const std::chrono::milliseconds delay(entry->m_DelayMs);
    // Several sessions may wait at once: whichever comes first takes the turn, and the others wait a delay more.
    const Clock::time_point due = std::max(arrival + delay, entry->m_LastAnswer + delay);
    if (due > now)
        return {false, false, due};
    entry->m_LastAnswer = now;
    return {true, true, {}};
}

CPOP3LoginDelays::Clock::time_point CPOP3LoginDelays::Answered(const std::string& address, const std::string& login,
                                                               bool succeeded, const Turn& turn,
                                                               Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ForgetQuietLocked(now);
    Entry* entry = FindLocked(address);
    if (succeeded && !entry)
        return now;
    const bool fresh = !entry;
    if (!succeeded)
        entry = &FailedLocked(address, now);
    Clock::time_point answerAt = now;
    if (!turn.taken || fresh) {
        // Checked without the address's turn: the answer waits for one.
        const std::chrono::milliseconds delay(entry->m_DelayMs);
        answerAt = std::max(now + delay, entry->m_LastAnswer + delay);
        entry->m_LastAnswer = answerAt;
    }
    auto& failed = entry->m_Failed;
    const auto named = std::find(failed.begin(), failed.end(), login);
    if (succeeded) {
        if (named != failed.end())
            failed.erase(named);
        // Only when no other login name has failed here does the address start afresh.
        if (failed.empty() && !entry->m_MoreFailed)
            EraseLocked(address);
        return answerAt;
    }
    entry->m_DelayMs = std::min(entry->m_DelayMs * 2, m_MaxDelayMs);
    if (named == failed.end()) {
        if (failed.size() < kNamesKept)
            failed.push_back(login);
        else
            entry->m_MoreFailed = true;
    }
    return answerAt;
}

int CPOP3LoginDelays::GetDelayMs(const std::string& address) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_ByAddress.find(address);
    return found == m_ByAddress.end() ? 0 : static_cast<int>(found->second->m_DelayMs);
}

size_t CPOP3LoginDelays::GetCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ByAddress.size();
}
