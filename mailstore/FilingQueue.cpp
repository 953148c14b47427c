#include "mailstore/FilingQueue.h"

void FilingQueue::Attach(Entry& entry, const Tally& tally) {
    if (tally && !entry.tally) {
        entry.tally = tally;
        ++tally->open;
    }
}

bool FilingQueue::Finish(const Tally& tally) {
    return tally && --tally->open == 0;
}

bool FilingQueue::Add(const std::string& path, const Tally& tally, const platform::WorkerSignal& signal, bool closed) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Room.wait(lock, [&] { return signal.IsRaised() || m_Order.size() < m_Limit; });
    if (signal.IsRaised())
        return false;
    auto [at, added] = m_Entries.try_emplace(path);
    Entry& entry = at->second;
    if (entry.filing)
        entry.again = true;
    entry.closed = entry.closed || closed;
    Attach(entry, tally);
    if (added) {
        m_Order.push_back(path);
        lock.unlock();
        m_Offered.notify_one();
    }
    return true;
}

bool FilingQueue::Take(Item& item, const platform::WorkerSignal& signal) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Offered.wait(lock, [&] { return signal.IsRaised() || !m_Order.empty(); });
    if (signal.IsRaised()) {
        // An offer that waits for room would wait for a take that never comes.
        lock.unlock();
        m_Room.notify_all();
        return false;
    }
    item.path = std::move(m_Order.front());
    m_Order.pop_front();
    Entry& entry = m_Entries[item.path];
    item.tally = std::move(entry.tally);
    item.again = entry.again;
    item.closed = entry.closed;
    entry.filing = true;
    entry.again = false;
    entry.closed = false;
    // An offer that waits for room is woken once half the room is free, not at every take.
    const bool halfFree = m_Order.size() == m_Limit / 2;
    lock.unlock();
    if (halfFree)
        m_Room.notify_all();
    return true;
}

bool FilingQueue::Done(const Item& item) {
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto at = m_Entries.find(item.path);
        if (at != m_Entries.end()) {
            again = at->second.again;
            if (again) {
                // Past the limit by one at most: the thread that finished takes one again right away.
                at->second.filing = false;
                m_Order.push_back(item.path);
            } else {
                m_Entries.erase(at);
            }
        }
    }
    if (again)
        m_Offered.notify_one();
    return Finish(item.tally);
}

void FilingQueue::Wake() {
    // Under the lock, so a thread between its look at the signal and its wait cannot miss it.
    { std::lock_guard<std::mutex> lock(m_Mutex); }
    m_Offered.notify_all();
    m_Room.notify_all();
}

void FilingQueue::Clear() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const std::string& path : m_Order) {
        auto at = m_Entries.find(path);
        if (at != m_Entries.end()) {
            Finish(at->second.tally);
            m_Entries.erase(at);
        }
    }
    m_Order.clear();
    m_Room.notify_all();
}

size_t FilingQueue::Waiting() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Order.size();
}
