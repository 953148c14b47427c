#pragma once
// tarvik-svchost: the supervisor of one running service. StartService launches it detached from the caller; it
// holds the lock on the service's pid file for as long as the service is up, starts the service program with the
// control channel inherited, relays controls from the control socket to the service and its status reports into
// the status file, restarts a service that ends without reporting stopped (by the stored failure actions), and
// ends when the service has stopped.
//
// One thread runs it all from one poll loop. Callers on the control socket are served side by side: each is
// accepted at once and has a moment to send its request, which then waits its turn (root's first) for the one
// control the service's handler takes at a time. A request is begun only while its caller still waits for the
// answer, so a control its caller was told could not be carried out is not begun afterwards; and no user but root
// can hold more than a few connections, so nobody's silent ones keep root's controls out.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "osservices/ServiceAccount.h"
#include "osservices/ServiceTypes.h"
#include "platform/FileDescriptor.h"

namespace platform {

// How long the supervisor waits for what. Each can be set through the environment of the starting process (the
// variable names below, in milliseconds), so tests need not wait as long as a real machine should.
struct HostTimings {
    // The service process must connect its dispatcher within this (TARVIK_SVCHOST_CONNECT_TIMEOUT_MS).
    uint32_t connectTimeoutMs = 30000;
    // A start or stop in progress may go this long without a new check point even when its wait hint is shorter
    // (TARVIK_SVCHOST_MIN_WAIT_MS).
    uint32_t minWaitMs = 30000;
    // A control handler must answer within this (TARVIK_SVCHOST_CONTROL_TIMEOUT_MS).
    uint32_t controlTimeoutMs = 30000;
    // After the service reported stopped, or was told to stop by a signal, its process must end within this, or
    // it is killed (TARVIK_SVCHOST_STOP_GRACE_MS).
    uint32_t stopGraceMs = 30000;

    static HostTimings FromEnvironment();
};

// The whole program: "tarvik-svchost --service NAME [--ready-fd N] [-- ARG...]". The ready descriptor receives
// the start result (a 32-bit Win32 number) once the service has connected or failed to.
int ServiceHostMain(int argc, char** argv);

class ServiceHost {
  public:
    ServiceHost(std::string serviceName, std::vector<std::string> args, int readyFd, HostTimings timings);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Runs until the service has stopped; returns the process exit status (0 when the service was started).
    int Run();

  private:
    friend class ServiceHostProbe;  // the tests' view of the deadlines
    using Clock = std::chrono::steady_clock;
    enum class Phase { Connecting, Running, RestartWait, Finished };

    uint32_t Prepare();
    uint32_t TakePidLock();
    uint32_t OpenControlSocket();
    uint32_t Spawn();
    void Loop();
    void Ready(uint32_t result);

    void OnChannel();
    void OnStatus(ServiceStatus status, const std::string& exitText);
    void OnSignal();
    void OnChildExit(int waitStatus);
    void OnStopRequest();
    void OnListen();
    void OnCallers();
    void DispatchNext();
    void OnDeadlines();
    uint32_t CheckControl(uint32_t control) const;
    bool CallerAllowed(uid_t uid, gid_t gid);
    size_t CallersOf(uid_t uid) const;
    void AnswerPending(uint32_t result);
    void StopDependents();
    void KillService();
    void SetStatus(const ServiceStatus& status);
    void Finish(uint32_t win32ExitCode, uint32_t serviceExitCode);
    // The connect and the start/stop progress deadlines, or time_point::max() while they do not apply; the poll
    // time-out and the deadline checks both ask these, so they always agree.
    Clock::time_point ConnectDeadline() const;
    Clock::time_point ProgressDeadline() const;
    int TimeoutMs() const;

    std::string m_Name;
    std::vector<std::string> m_Args;
    FileDescriptor m_ReadyFd;
    HostTimings m_Timings;
    ServiceConfig m_Config;
    ServiceAccount m_Account;
    std::vector<std::string> m_Command;

    FileDescriptor m_PidFd;  // holds the pid file's lock
    FileDescriptor m_ListenFd;
    FileDescriptor m_SignalFd;
    FileDescriptor m_ChannelFd;
    pid_t m_Child = -1;

    Phase m_Phase = Phase::Connecting;
    ServiceStatus m_Status;
    std::string m_ExitText;  // what the running service's stopped report said
    bool m_StoppedReported = false;
    bool m_StopRequested = false;
    bool m_EverConnected = false;
    bool m_HasFinalCode = false;
    uint32_t m_FinalCode = 0;
    uint32_t m_Failures = 0;
    Clock::time_point m_LastFailure{};
    uint32_t m_Seq = 0;

    // A connection on the control socket, from its accept until it is answered or dropped.
    struct Caller {
        FileDescriptor fd;
        uid_t uid = 0;
        bool requested = false;  // its request has been read: it waits for its turn
        uint32_t control = 0;
        // Until its request must have come; once it has, until the caller stops waiting for the answer.
        Clock::time_point deadline{};
        short revents = 0;  // what the last poll saw on it
    };
    std::vector<Caller> m_Callers;

    // The caller whose control the service's handler has now; it is answered by the handler's reply or, at the
    // earlier of the handler's time-out and the caller's own deadline, with 1053.
    FileDescriptor m_PendingClient;
    uint32_t m_PendingSeq = 0;

    Clock::time_point m_ConnectDeadline{};
    Clock::time_point m_LastProgress{};
    Clock::time_point m_ControlDeadline{};
    Clock::time_point m_KillDeadline{};
    bool m_KillArmed = false;
    Clock::time_point m_RestartAt{};
};

}  // namespace platform
