#pragma once
// The drop files waiting for the store watch's filing threads, in the order they were offered, each name at most
// once: a name offered again while it waits keeps its place, and a name offered while a thread files it waits again
// once that thread is done (the writer may have put a new file under that name meanwhile). So no two filing threads
// ever hold the same drop file.
//
// A sweep's offers carry its tally (SweepTally), which tells the sweep when all of them are done.
//
// Threads: the monitor and the sweep add, the filing threads take and finish; every member locks by itself. The
// waits (for an offer, for room) end when the workers' stop signal is raised; whoever raises it calls Wake, and a take
// that finds it raised ends the waits for room itself.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/WorkerSignal.h"

class FilingQueue {
  public:
    // What one sweep handed over: how many of its offers are not done yet, and how many of the done ones found
    // their file still open for writing.
    struct SweepTally {
        std::atomic<int> open{0};
        std::atomic<int> stillWritten{0};
    };
    using Tally = std::shared_ptr<SweepTally>;

    struct Item {
        std::string path;
        Tally tally;          // the sweep that offered it, or null
        bool again = false;   // offered while a thread filed it: it may be gone by now
        bool closed = false;  // offered because its writer closed it (see CStoreWatch::Offer)
    };

    // The most offers that wait at once: an offer beyond waits for room. Before the first offer.
    explicit FilingQueue(size_t limit = 1024) : m_Limit(limit) {}

    // Offers a drop file (a full path), for a sweep when `tally` is set (counted as open until Done), `closed` when
    // its writer just closed it. While the queue is full, waits for room; false (nothing added) when the signal is
    // raised meanwhile.
    bool Add(const std::string& path, const Tally& tally, const platform::WorkerSignal& signal, bool closed = false);
    // Takes the next file to file, waiting for one; false when the signal is raised.
    bool Take(Item& item, const platform::WorkerSignal& signal);
    // The taken item is filed; true when that was the last open offer of its sweep. A name offered meanwhile
    // waits again.
    bool Done(const Item& item);
    // Drops whatever waits (the threads are stopping; the files stay in the drop folder for the next start).
    void Clear();
    // Ends every wait to look at the signal again.
    void Wake();
    // How many wait.
    size_t Waiting() const;

  private:
    struct Entry {
        bool filing = false;  // a thread holds it
        bool again = false;   // offered again while held
        bool closed = false;  // the offer that waits came from its writer's close
        Tally tally;          // the sweep of the offer that waits
    };
    // Counts the offer for the tally unless the entry has one already.
    static void Attach(Entry& entry, const Tally& tally);
    static bool Finish(const Tally& tally);

    const size_t m_Limit;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Offered;                 // a filing thread's wait for an offer
    std::condition_variable m_Room;                    // an offer's wait for room
    std::unordered_map<std::string, Entry> m_Entries;  // waiting or being filed, by path
    std::deque<std::string> m_Order;                   // the waiting paths, oldest first
};
