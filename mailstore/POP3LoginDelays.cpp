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

int CPOP3LoginDelays::FailedLogin(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    ForgetQuietLocked(now);
    long long delay = kFirstDelayMs;
    auto found = m_ByAddress.find(address);
    if (found != m_ByAddress.end()) {
        delay = found->second->m_NextDelayMs;
        m_ByLastFailure.splice(m_ByLastFailure.end(), m_ByLastFailure, found->second);
    } else {
        if (m_ByAddress.size() >= m_Capacity) {
            m_ByAddress.erase(m_ByLastFailure.front().m_Address);
            m_ByLastFailure.pop_front();
        }
        m_ByLastFailure.push_back(Entry{address, 0, now});
        m_ByAddress.emplace(address, std::prev(m_ByLastFailure.end()));
    }
    delay = std::min(delay, m_MaxDelayMs);
    Entry& entry = m_ByLastFailure.back();
    entry.m_NextDelayMs = std::min(delay * 2, m_MaxDelayMs);
    entry.m_LastFailure = now;
    return static_cast<int>(delay);
}

void CPOP3LoginDelays::SucceededLogin(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto found = m_ByAddress.find(address);
    if (found == m_ByAddress.end())
        return;
    m_ByLastFailure.erase(found->second);
    m_ByAddress.erase(found);
}

size_t CPOP3LoginDelays::GetCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ByAddress.size();
}
