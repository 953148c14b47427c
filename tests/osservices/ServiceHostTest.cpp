#include "osservices/ServiceHost.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/ErrorText.h"

namespace platform {

// Puts a supervisor without a service process into a given state and asks it what its poll loop would: how long
// to wait, and what the deadline checks do. Deadlines are set an hour off, so no test depends on a clock.
class ServiceHostProbe {
  public:
    enum class State { Connecting, StartPending, StopPending, StoppedReported, Running };

    ServiceHostProbe() : m_Host("Probe", {}, -1, HostTimings()) {}

    // The deadline of `state` lies an hour in the past.
    void Enter(State state) {
        auto past = ServiceHost::Clock::now() - std::chrono::hours(1);
        m_Host.m_ConnectDeadline = past;
        m_Host.m_LastProgress = past;
        m_Host.m_Phase = state == State::Connecting ? ServiceHost::Phase::Connecting : ServiceHost::Phase::Running;
        m_Host.m_StoppedReported = state == State::StoppedReported;
        m_Host.m_Status.currentState = state == State::StartPending  ? svc::kStartPending
                                       : state == State::Running     ? svc::kRunning
                                       : state == State::StopPending ? svc::kStopPending
                                                                     : svc::kStopped;
    }
    void SetFinalCode() { m_Host.m_HasFinalCode = true; }
    bool HasFinalCode() const { return m_Host.m_HasFinalCode; }
    uint32_t FinalCode() const { return m_Host.m_FinalCode; }
    int TimeoutMs() const { return m_Host.TimeoutMs(); }
    void OnDeadlines() { m_Host.OnDeadlines(); }

  private:
    ServiceHost m_Host;
};

namespace {

using State = ServiceHostProbe::State;

TEST(ServiceHostDeadlines, APassedDeadlineIsDueOnlyUntilItsOutcomeIsSettled) {
    // Once a hang was found and the process killed, the loop waits for SIGCHLD; a deadline that still counted as
    // due would make it spin until then.
    struct Case {
        State state;
        bool finalCode;
        int timeoutMs;
    } cases[] = {
        {State::Connecting, false, 0},       {State::Connecting, true, -1},  {State::StartPending, false, 0},
        {State::StartPending, true, -1},     {State::StopPending, false, 0}, {State::StopPending, true, -1},
        {State::StoppedReported, false, -1}, {State::Running, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(c.state) << " final " << c.finalCode);
        ServiceHostProbe probe;
        probe.Enter(c.state);
        if (c.finalCode)
            probe.SetFinalCode();
        EXPECT_EQ(probe.TimeoutMs(), c.timeoutMs);
    }
}

TEST(ServiceHostDeadlines, TheLoopStopsWaitingForADeadlineItHasActedOn) {
    for (State state : {State::Connecting, State::StartPending, State::StopPending}) {
        SCOPED_TRACE(static_cast<int>(state));
        ServiceHostProbe probe;
        probe.Enter(state);
        ASSERT_EQ(probe.TimeoutMs(), 0);
        probe.OnDeadlines();
        EXPECT_TRUE(probe.HasFinalCode());
        EXPECT_EQ(probe.FinalCode(), win32::kServiceRequestTimeout);
        EXPECT_EQ(probe.TimeoutMs(), -1);
    }
}

}  // namespace
}  // namespace platform
