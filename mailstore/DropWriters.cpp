#include "mailstore/DropWriters.h"

void DropWriters::StartOver() {
    // Taken once the watch is set up, so that every change after it is seen.
    const int64_t now = platform::RealTimeNs();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Watching = true;
    m_SinceNs = now;
    m_Written.clear();
    m_Progress.caughtUpNs.store(now);
}

void DropWriters::Ended() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Watching = false;
    m_Written.clear();
}

void DropWriters::Written(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Written.size() < kMaxWritten) {
        m_Written.insert(name);
    } else if (m_Written.count(name) == 0) {
        // Past what is remembered: as if the change had been lost, so that this file is not taken for complete.
        m_SinceNs = platform::RealTimeNs();
    }
}

void DropWriters::Closed(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Written.erase(name);
}

void DropWriters::Gone(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Written.erase(name);
}

void DropWriters::Renamed(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The name now names the renamed file, whatever it named before; a writer keeps writing it under its new name.
    const bool writing = !from.empty() && m_Written.erase(from) != 0;
    m_Written.erase(to);
    if (writing)
        m_Written.insert(to);
}

DropWriters::Verdict DropWriters::Judge(const std::string& name, const struct stat& st) const {
    const int64_t now = platform::RealTimeNs();
    const int64_t modified = platform::NanosecondsOf(st.st_mtim);
    const int64_t changed = platform::NanosecondsOf(st.st_ctim);
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Watching)
        return Verdict::Unknown;
    if (m_Written.count(name) != 0)
        return Verdict::Writing;
    // Last written before the watch began (or before changes were lost), or at a time that lies ahead (the clock was
    // set back): its writer may have been at it unseen.
    if (modified <= m_SinceNs || modified > now || changed > now)
        return Verdict::Unknown;
    // A write whose change the monitor has not taken from the kernel yet would make it a file being written.
    const int64_t margin = std::chrono::nanoseconds(m_SeenMargin).count();
    if (changed < m_Progress.caughtUpNs.load() - margin || (m_Progress.sleeping.load() && changed < now - margin))
        return Verdict::Complete;
    return Verdict::NotSeenYet;
}

size_t DropWriters::WrittenCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Written.size();
}
