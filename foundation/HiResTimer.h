#pragma once
// CHiResTimer: a stopwatch on the monotonic clock.
#include <chrono>

class CHiResTimer {
  public:
    void Start() { m_Start = Clock::now(); }
    void Stop() { m_Stop = Clock::now(); }
    // Seconds from start to stop.
    float GetElapsed() const { return std::chrono::duration<float>(m_Stop - m_Start).count(); }
    void Reset() { m_Start = m_Stop = Clock::time_point(); }

  private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_Start{};
    Clock::time_point m_Stop{};
};
