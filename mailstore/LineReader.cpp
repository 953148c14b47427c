#include "mailstore/LineReader.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kReceiveBlock = 4096;

}  // namespace

bool CLineReader::TakePending() {
    const char* start = m_Pending.data();
    const char* end = static_cast<const char*>(std::memchr(start, '\n', m_Pending.size()));
    size_t count = end ? static_cast<size_t>(end - start) : m_Pending.size();
    // One character more than the limit is kept, so that a CR right after the limit can still be told apart.
    size_t keep = std::min(count, m_MaxLength + 1 - std::min(m_Line.size(), m_MaxLength + 1));
    m_Line.append(start, keep);
    m_LineLength += count;
    m_Pending.erase(0, end ? count + 1 : count);
    return end != nullptr;
}

CPOP3Connection::Result CLineReader::ReadLine(CPOP3Connection& connection, int timeoutMs, std::string& line) {
    line.clear();
    auto deadline = CPOP3Connection::Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!m_Pending.empty() && TakePending()) {
            // The CR belongs to the line end only when it is the line's last byte.
            if (m_LineLength <= m_MaxLength + 1 && !m_Line.empty() && m_Line.back() == '\r')
                m_Line.pop_back();
            if (m_Line.size() > m_MaxLength)
                m_Line.resize(m_MaxLength);
            line.swap(m_Line);
            m_Line.clear();
            m_LineLength = 0;
            return CPOP3Connection::Result::Ready;
        }
        char block[kReceiveBlock];
        size_t received = 0;
        CPOP3Connection::Result result = connection.Receive(block, sizeof block, deadline, received);
        if (result != CPOP3Connection::Result::Ready)
            return result;
        m_Pending.append(block, received);
    }
}
