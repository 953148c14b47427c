#pragma once
// WorkerSignal: the one answer to "are we stopping?" for a set of worker threads. Its owner raises stop (for good)
// or pause (until Resume); every worker asks it in its loops, puts its descriptor into its polls and waits on its
// condition variable, so a raised signal ends every loop, poll and wait at once.
//
// The owner (the service) holds it and hands it down by reference; any thread may raise it or ask it. Resume
// belongs to the owner and comes only once every worker that saw the pause has ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/FileDescriptor.h"

namespace platform {

class WorkerSignal {
  public:
    enum class State : int { Running = 0, Paused = 1, Stopped = 2 };
    using Clock = std::chrono::steady_clock;

    WorkerSignal();
    WorkerSignal(const WorkerSignal&) = delete;
    WorkerSignal& operator=(const WorkerSignal&) = delete;

    // Raises stop: every worker ends and none starts again. Stop outlasts any pause and any Resume.
    void Stop();
    // Raises pause, unless stop is raised: every worker ends; Resume lets workers start again. True when this call
    // raised it.
    bool Pause();
    // Lowers pause (never stop). The owner calls it once the workers that saw the pause have all ended.
    void Resume();

    State GetState() const { return m_State.load(); }
    bool IsStopped() const { return GetState() == State::Stopped; }
    bool IsPaused() const { return GetState() == State::Paused; }
    // Stop or pause: every worker ends.
    bool IsRaised() const { return GetState() != State::Running; }
    // How often pause has been raised so far: an owner that looks now and then sees a pause it missed.
    uint64_t GetPauseCount() const { return m_Pauses.load(); }

    // Readable while the signal is raised, for a worker's poll set; -1 when the system could give no descriptor
    // (a poll then asks IsRaised at least once a second).
    int GetFd() const { return m_Event.Get(); }

    // Waits until `until()` holds or the deadline passes; returns what `until()` says last. The condition is asked
    // under the signal's lock, after every raise, Resume and Notify.
    template <typename Condition>
    bool WaitUntil(Clock::time_point deadline, Condition until) const {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Wake.wait_until(lock, deadline, until);
    }
    // Waits, with no time limit, until `until()` holds; asked as in WaitUntil. For a wait that only a raise, Resume
    // or Notify can end.
    template <typename Condition>
    void Wait(Condition until) const {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Wake.wait(lock, until);
    }
    // A worker's wait: up to `timeout`, ended early by the signal or by `wake()`. True when the signal is raised.
    template <typename Condition>
    bool WaitFor(std::chrono::milliseconds timeout, Condition wake) const {
        WaitUntil(Clock::now() + timeout, [&] { return IsRaised() || wake(); });
        return IsRaised();
    }
    bool WaitFor(std::chrono::milliseconds timeout) const {
        return WaitFor(timeout, [] { return false; });
    }
    // Makes every wait ask its condition again: for whoever changed something a condition looks at.
    void Notify() const;

  private:
    // Moves to `state` and makes the descriptor readable; under m_Mutex. The caller then wakes the waits.
    void RaiseLocked(State state);

    std::atomic<State> m_State{State::Running};
    std::atomic<uint64_t> m_Pauses{0};
    mutable std::mutex m_Mutex;  // guards the transitions and the descriptor's count; the waits' lock
    mutable std::condition_variable m_Wake;
    FileDescriptor m_Event;  // an eventfd, readable while raised
};

}  // namespace platform
