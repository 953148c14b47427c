#include "osservices/ServiceHost.h"
#include "platform/RegularFile.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "osservices/ServiceDatabase.h"
#include "osservices/ServiceManager.h"
#include "osservices/ServiceWire.h"
#include "platform/ErrorText.h"

extern char** environ;

namespace platform {

namespace {

uint32_t EnvironmentMs(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    return (*end == '\0' && value <= 0xFFFFFFFFUL) ? static_cast<uint32_t>(value) : fallback;
}

// The internal sequence number of the stop the supervisor sends itself; its answer has no caller to go to.
constexpr uint32_t kOwnControlSeq = 0;
// A service's reason for stopping is a line or two; more is cut.
constexpr size_t kMaxExitText = 4096;
// A caller has this long from its connect to send its request.
constexpr auto kRequestWait = std::chrono::milliseconds(2000);
// Connections a user other than root may hold at a time; one more is turned away with an answer.
constexpr size_t kCallersPerUser = 8;
// Connections one turn of the loop takes from the socket, so that a flood of them cannot keep the service's
// channel and the deadlines waiting.
constexpr int kAcceptsPerTurn = 64;
// Room for callers that come at once while the loop is busy; a caller gets in when the loop next accepts.
constexpr int kListenBacklog = 128;

void SendResponse(int fd, uint32_t result, const ServiceStatus& status) {
    servicewire::Message response;
    response.kind = servicewire::Kind::Response;
    response.result = result;
    response.status = status;
    servicewire::Send(fd, response);
}

// Answers a caller whose request is not read, and closes. A connection closed with an unread request is reset, and
// the caller would lose the answer: nothing more may be sent to us, and what was sent already is read away first.
void Refuse(int fd, uint32_t result, const ServiceStatus& status) {
    SendResponse(fd, result, status);
    ::shutdown(fd, SHUT_RD);
    char ignored;
    while (::recv(fd, &ignored, sizeof ignored, MSG_DONTWAIT) > 0) {
    }
}

// Whether the caller has closed its end: it no longer waits for an answer.
bool CallerGone(int fd) {
    pollfd pfd{fd, 0, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

HostTimings HostTimings::FromEnvironment() {
    HostTimings t;
    t.connectTimeoutMs = EnvironmentMs("TARVIK_SVCHOST_CONNECT_TIMEOUT_MS", t.connectTimeoutMs);
    t.minWaitMs = EnvironmentMs("TARVIK_SVCHOST_MIN_WAIT_MS", t.minWaitMs);
    t.controlTimeoutMs = EnvironmentMs("TARVIK_SVCHOST_CONTROL_TIMEOUT_MS", t.controlTimeoutMs);
    t.stopGraceMs = EnvironmentMs("TARVIK_SVCHOST_STOP_GRACE_MS", t.stopGraceMs);
    return t;
}

int ServiceHostMain(int argc, char** argv) {
    std::string name;
    int readyFd = -1;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--service" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg == "--ready-fd" && i + 1 < argc) {
            readyFd = std::atoi(argv[++i]);
        } else if (arg == "--") {
            args.assign(argv + i + 1, argv + argc);
            break;
        } else {
            name.clear();
            break;
        }
    }
    if (!servicedb::IsValidServiceName(name)) {
        if (readyFd >= 0) {
            uint32_t code = win32::kInvalidName;
            if (::write(readyFd, &code, sizeof code) < 0) {
                // Nobody is left to tell.
            }
        }
        std::fprintf(stderr, "usage: tarvik-svchost --service NAME [--ready-fd N] [-- ARG...]\n");
        return 1;
    }
    if (readyFd >= 0)
        ::fcntl(readyFd, F_SETFD, FD_CLOEXEC);
    ServiceHost host(name, std::move(args), readyFd, HostTimings::FromEnvironment());
    return host.Run();
}

ServiceHost::ServiceHost(std::string serviceName, std::vector<std::string> args, int readyFd, HostTimings timings)
    : m_Name(std::move(serviceName)), m_Args(std::move(args)), m_ReadyFd(readyFd), m_Timings(timings) {}

ServiceHost::~ServiceHost() {
    // The pid file goes while we still hold its lock, so no second supervisor can have taken it meanwhile.
    if (m_PidFd)
        ::unlink(servicedb::PidPath(m_Name).c_str());
}

int ServiceHost::Run() {
    uint32_t err = Prepare();
    if (err == 0)
        err = Spawn();
    if (err != 0) {
        Ready(err);
        if (m_PidFd) {
            ServiceStatus stopped;
            stopped.win32ExitCode = err;
            SetStatus(stopped);
        }
        return 1;
    }
    Loop();
    return m_EverConnected ? 0 : 1;
}

void ServiceHost::Ready(uint32_t result) {
    if (!m_ReadyFd)
        return;
    if (::write(m_ReadyFd.Get(), &result, sizeof result) < 0) {
        // The starter has gone; the service runs on regardless.
    }
    m_ReadyFd.Reset();
}

uint32_t ServiceHost::Prepare() {
    if (uint32_t err = servicedb::ReadRecord(m_Name, m_Config))
        return err;
    m_Name = m_Config.serviceName;
    if (uint32_t err = servicedb::EnsureRunFolder())
        return err;
    if (uint32_t err = TakePidLock())
        return err;
    if (uint32_t err = ResolveServiceAccount(m_Config.serviceStartName, m_Account))
        return err;
    if (!m_Account.system && ::geteuid() != 0 && m_Account.uid != ::geteuid())
        return win32::kAccessDenied;
    m_Command = servicedb::SplitBinaryPath(m_Config.binaryPathName);
    if (m_Command.empty() || m_Command.front().empty() || m_Command.front().front() != '/')
        return win32::kFileNotFound;

    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGHUP})
        sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    m_SignalFd.Reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!m_SignalFd)
        return Win32FromErrno(errno);
    return OpenControlSocket();
}

uint32_t ServiceHost::TakePidLock() {
    const std::string path = servicedb::PidPath(m_Name);
    // Supervisors take their pid files one at a time, so none removes the file another has just made.
    servicedb::DatabaseWriteLock exclusive;
    FileDescriptor old(OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
    if (old) {
        if (servicedb::IsWriteLockHeld(old.Get()))
            return win32::kServiceAlreadyRunning;
        // Left by a supervisor that was killed. Everybody may read it, and whoever holds a read lock on it would keep
        // our write lock out: a new file takes its place.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return Win32FromErrno(errno);
    } else if (errno != ENOENT) {
        return errno == EINVAL ? win32::kAccessDenied : Win32FromErrno(errno);
    }
    // Nobody else can open the new file until it is locked; then it is opened to readers, who learn from its lock
    // that the service runs and from its text which process supervises it.
    FileDescriptor fd(OpenRegularFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!fd)
        return errno == EEXIST ? win32::kServiceAlreadyRunning : Win32FromErrno(errno);
    if (uint32_t err = servicedb::TryWriteLock(fd.Get(), win32::kServiceAlreadyRunning))
        return err;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::pwrite(fd.Get(), pid.data(), pid.size(), 0) < 0 || ::fchmod(fd.Get(), 0644) != 0)
        return Win32FromErrno(errno);
    m_PidFd = std::move(fd);
    return 0;
}

uint32_t ServiceHost::OpenControlSocket() {
    std::string path = servicedb::SocketPath(m_Name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return win32::kFilenameTooLong;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // left by a supervisor that was killed; we hold the lock, so it is nobody's
    m_ListenFd.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!m_ListenFd)
        return Win32FromErrno(errno);
    if (::bind(m_ListenFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Win32FromErrno(errno);
    // Anybody may connect; who may control is decided by the caller's credentials, so the refused get an answer.
    ::chmod(path.c_str(), 0666);
    if (::listen(m_ListenFd.Get(), kListenBacklog) != 0)
        return Win32FromErrno(errno);
    return 0;
}

uint32_t ServiceHost::Spawn() {
    int channelPair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channelPair) != 0)
        return Win32FromErrno(errno);
    FileDescriptor channel[2] = {FileDescriptor(channelPair[0]), FileDescriptor(channelPair[1])};
    int pipePair[2];
    if (::pipe2(pipePair, O_CLOEXEC) != 0)
        return Win32FromErrno(errno);
    FileDescriptor execPipe[2] = {FileDescriptor(pipePair[0]), FileDescriptor(pipePair[1])};

    // Everything the child needs is made before the fork.
    std::vector<std::string> env;
    const std::string channelVar = std::string(servicewire::kChannelVariable) + "=";
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind(channelVar, 0) == 0)
            continue;
        if (!m_Account.system &&
            (entry.rfind("HOME=", 0) == 0 || entry.rfind("USER=", 0) == 0 || entry.rfind("LOGNAME=", 0) == 0))
            continue;
        env.push_back(entry);
    }
    env.push_back(channelVar + std::to_string(servicewire::kChannelFd));
    if (!m_Account.system) {
        env.push_back("HOME=" + m_Account.home);
        env.push_back("USER=" + m_Account.name);
        env.push_back("LOGNAME=" + m_Account.name);
    }
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& word : m_Command)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = ::fork();
    if (child == 0) {
        // The child only execs or _exits: no owner here ever runs its destructor, so it works on plain numbers.
        int errPipe = execPipe[1].Get();
        auto fail = [&](int err) {
            if (::write(errPipe, &err, sizeof err) < 0) {
                // The parent sees an end without a word and reports the start as failed all the same.
            }
            ::_exit(127);
        };
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int channelFd = ::fcntl(channel[1].Get(), F_DUPFD, 10);
        int errFd = ::fcntl(errPipe, F_DUPFD_CLOEXEC, 10);
        if (channelFd < 0 || errFd < 0)
            fail(errno);
        errPipe = errFd;
        if (::dup2(channelFd, servicewire::kChannelFd) < 0)
            fail(errno);
        if (::dup3(errFd, servicewire::kChannelFd + 1, O_CLOEXEC) < 0)
            fail(errno);
        errPipe = servicewire::kChannelFd + 1;
        ::syscall(SYS_close_range, static_cast<unsigned>(servicewire::kChannelFd + 2), ~0U, 0U);
        if (!m_Account.system) {
            if (::initgroups(m_Account.name.c_str(), m_Account.gid) != 0 || ::setgid(m_Account.gid) != 0 ||
                ::setuid(m_Account.uid) != 0)
                fail(errno);
        }
        if (::chdir("/") != 0)
            fail(errno);
        ::execve(argv[0], argv.data(), envp.data());
        fail(errno);
    }
    int forkErr = errno;
    channel[1].Reset();
    execPipe[1].Reset();
    if (child < 0)
        return Win32FromErrno(forkErr);
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(execPipe[0].Get(), &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    execPipe[0].Reset();
    if (n > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return childErr == EPERM ? win32::kAccessDenied : Win32FromErrno(childErr);
    }

    m_Child = child;
    m_ChannelFd = std::move(channel[0]);
    ::fcntl(m_ChannelFd.Get(), F_SETFL, O_NONBLOCK);
    m_Phase = Phase::Connecting;
    m_StoppedReported = false;
    m_ExitText.clear();
    m_HasFinalCode = false;
    m_KillArmed = false;
    m_ConnectDeadline = Clock::now() + std::chrono::milliseconds(m_Timings.connectTimeoutMs);
    ServiceStatus status;
    status.currentState = svc::kStartPending;
    status.waitHint = m_Timings.connectTimeoutMs;
    status.processId = static_cast<uint32_t>(child);
    SetStatus(status);
    return 0;
}

void ServiceHost::SetStatus(const ServiceStatus& status) {
    m_Status = status;
    m_Status.serviceType = svc::kOwnProcess;
    servicedb::WriteStatusFile(m_Name, m_Status, m_Status.currentState == svc::kStopped ? m_ExitText : std::string());
}

ServiceHost::Clock::time_point ServiceHost::ConnectDeadline() const {
    // Once the outcome is settled the process is being killed; its end comes as SIGCHLD, not by a deadline.
    if (m_Phase != Phase::Connecting || m_HasFinalCode)
        return Clock::time_point::max();
    return m_ConnectDeadline;
}

ServiceHost::Clock::time_point ServiceHost::ProgressDeadline() const {
    if (m_Phase != Phase::Running || m_StoppedReported || m_HasFinalCode ||
        (m_Status.currentState != svc::kStartPending && m_Status.currentState != svc::kStopPending))
        return Clock::time_point::max();
    return m_LastProgress + std::chrono::milliseconds(std::max(m_Status.waitHint, m_Timings.minWaitMs));
}

int ServiceHost::TimeoutMs() const {
    Clock::time_point next = std::min(ConnectDeadline(), ProgressDeadline());
    if (m_Phase == Phase::RestartWait)
        next = std::min(next, m_RestartAt);
    if (m_PendingClient.IsOpen())
        next = std::min(next, m_ControlDeadline);
    for (const Caller& caller : m_Callers)
        next = std::min(next, caller.deadline);
    if (m_KillArmed)
        next = std::min(next, m_KillDeadline);
    if (next == Clock::time_point::max())
        return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

void ServiceHost::Loop() {
    std::vector<pollfd> fds;
    while (m_Phase != Phase::Finished) {
        fds.clear();
        fds.push_back({m_SignalFd.Get(), POLLIN, 0});
        int channelIndex = -1;
        if (m_ChannelFd.IsOpen()) {
            channelIndex = static_cast<int>(fds.size());
            fds.push_back({m_ChannelFd.Get(), POLLIN, 0});
        }
        // The socket is always served: callers wait in our list, never in the backlog, where nobody could tell a
        // silent one from one that waits for its answer.
        const size_t listenIndex = fds.size();
        fds.push_back({m_ListenFd.Get(), POLLIN, 0});
        const size_t firstCaller = fds.size();
        for (const Caller& caller : m_Callers)
            fds.push_back({caller.fd.Get(), static_cast<short>(caller.requested ? 0 : POLLIN), 0});
        int ready = ::poll(fds.data(), fds.size(), TimeoutMs());
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            // Nothing below removes a caller before OnCallers has looked at what the poll saw on it.
            for (size_t i = 0; i < m_Callers.size(); ++i)
                m_Callers[i].revents = fds[firstCaller + i].revents;
            if (fds[0].revents)
                OnSignal();
            if (m_Phase == Phase::Finished)
                break;
            if (channelIndex >= 0 && m_ChannelFd.IsOpen() && fds[channelIndex].revents)
                OnChannel();
            OnCallers();
            if (fds[listenIndex].revents)
                OnListen();
        }
        if (m_Phase != Phase::Finished)
            OnDeadlines();
        if (m_Phase != Phase::Finished)
            DispatchNext();
    }
}

void ServiceHost::OnChannel() {
    for (;;) {
        servicewire::Message message;
        std::string payload;
        if (!servicewire::Receive(m_ChannelFd.Get(), message, &payload)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // The service closed its end: it is ending, and its exit comes as SIGCHLD.
            m_ChannelFd.Reset();
            return;
        }
        switch (message.kind) {
            case servicewire::Kind::Hello: {
                if (m_Phase != Phase::Connecting)
                    break;
                std::vector<std::string> startArgs = {m_Name};
                startArgs.insert(startArgs.end(), m_Args.begin(), m_Args.end());
                servicewire::Message start;
                start.kind = servicewire::Kind::Start;
                servicewire::Send(m_ChannelFd.Get(), start, servicewire::JoinArguments(startArgs));
                m_Phase = Phase::Running;
                m_EverConnected = true;
                m_LastProgress = Clock::now();
                Ready(0);
                break;
            }
            case servicewire::Kind::Status:
                if (m_Phase == Phase::Running)
                    OnStatus(message.status, payload);
                break;
            case servicewire::Kind::ControlReply:
                if (m_PendingClient.IsOpen() && message.seq == m_PendingSeq)
                    AnswerPending(message.result);
                break;
            default:
                break;  // nothing else is the service's to send
        }
    }
}

void ServiceHost::OnStatus(ServiceStatus status, const std::string& exitText) {
    if (status.currentState < svc::kStopped || status.currentState > svc::kPaused)
        return;
    if (m_StoppedReported)
        return;  // stopped is final for this process
    status.processId = static_cast<uint32_t>(m_Child);
    if (status.currentState != m_Status.currentState || status.checkPoint != m_Status.checkPoint)
        m_LastProgress = Clock::now();
    if (status.currentState == svc::kStopped) {
        m_StoppedReported = true;
        m_ExitText = exitText.substr(0, kMaxExitText);
        status.checkPoint = status.waitHint = status.controlsAccepted = 0;
        m_KillArmed = true;
        m_KillDeadline = Clock::now() + std::chrono::milliseconds(m_Timings.stopGraceMs);
    }
    SetStatus(status);
}

void ServiceHost::OnSignal() {
    signalfd_siginfo info;
    while (::read(m_SignalFd.Get(), &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT)
            OnStopRequest();
        if (m_Phase == Phase::Finished)
            return;
    }
    // SIGCHLD: reap whatever ended (signals of one kind merge, so look every time).
    for (;;) {
        int waitStatus = 0;
        pid_t pid = ::waitpid(-1, &waitStatus, WNOHANG);
        if (pid <= 0)
            break;
        if (pid == m_Child) {
            OnChildExit(waitStatus);
            if (m_Phase == Phase::Finished)
                return;
        }
    }
}

void ServiceHost::OnChildExit(int waitStatus) {
    (void)waitStatus;
    m_Child = -1;
    m_KillArmed = false;
    // What the service said before it went still counts, its stopped report above all.
    if (m_ChannelFd) {
        OnChannel();
        m_ChannelFd.Reset();
    }
    if (m_PendingClient)
        AnswerPending(m_StoppedReported ? 0 : win32::kServiceNotActive);

    if (m_HasFinalCode)
        return Finish(m_FinalCode, 0);
    if (m_StoppedReported)
        return Finish(m_Status.win32ExitCode, m_Status.serviceSpecificExitCode);
    if (m_StopRequested)
        return Finish(win32::kProcessAborted, 0);
    if (!m_EverConnected) {
        Ready(win32::kProcessAborted);
        return Finish(win32::kProcessAborted, 0);
    }

    // It ended without reporting stopped: a failure, and the failure actions decide, as they are stored now. A
    // service deleted meanwhile is not started again.
    ServiceConfig stored;
    if (servicedb::ReadRecord(m_Name, stored) != 0)
        return Finish(win32::kProcessAborted, 0);
    m_Config.failureActions = stored.failureActions;
    auto now = Clock::now();
    const ServiceFailureActions& policy = m_Config.failureActions;
    if (policy.resetPeriod != svc::kInfinite && m_Failures > 0 &&
        now - m_LastFailure > std::chrono::seconds(policy.resetPeriod))
        m_Failures = 0;
    ++m_Failures;
    m_LastFailure = now;
    ServiceAction action;
    if (!policy.actions.empty())
        action = policy.actions[std::min<size_t>(m_Failures, policy.actions.size()) - 1];
    if (action.type != svc::kActionRestart)
        return Finish(win32::kProcessAborted, 0);

    m_Phase = Phase::RestartWait;
    m_RestartAt = now + std::chrono::milliseconds(action.delay);
    ServiceStatus waiting;
    waiting.currentState = svc::kStartPending;
    waiting.win32ExitCode = win32::kProcessAborted;
    waiting.waitHint = action.delay;
    SetStatus(waiting);
}

void ServiceHost::OnStopRequest() {
    if (m_StopRequested)
        return;
    m_StopRequested = true;
    if (m_Phase == Phase::RestartWait)
        return Finish(0, 0);
    if (m_Phase == Phase::Connecting) {
        m_HasFinalCode = true;
        m_FinalCode = 0;
        Ready(win32::kServiceRequestTimeout);
        KillService();
        return;
    }
    if (m_StoppedReported)
        return;
    StopDependents();
    servicewire::Message stop;
    stop.kind = servicewire::Kind::Control;
    stop.seq = kOwnControlSeq;
    stop.code = svc::kControlStop;
    if (m_ChannelFd.IsOpen())
        servicewire::Send(m_ChannelFd.Get(), stop);
    m_KillArmed = true;
    m_KillDeadline = Clock::now() + std::chrono::milliseconds(std::max(m_Timings.stopGraceMs, m_Status.waitHint));
}

void ServiceHost::StopDependents() {
    // The services that need this one go first, each to its stopped state, as a caller would stop them.
    ServiceManager manager;
    ServiceHandle self;
    if (!manager.Open("", "", svc::kManagerConnect) ||
        !manager.OpenService(m_Name, svc::kServiceEnumerateDependents, self))
        return;
    std::vector<std::string> running;
    self.EnumDependentServices(svc::kStateActive, [&](const EnumServiceStatus& entry) {
        running.push_back(entry.serviceName);
        return true;
    });
    for (const auto& name : running) {
        ServiceHandle dependent;
        ServiceStatus status;
        if (!manager.OpenService(name, svc::kServiceStop | svc::kServiceQueryStatus, dependent))
            continue;
        dependent.Control(svc::kControlStop, status);
        auto until = Clock::now() + std::chrono::milliseconds(m_Timings.controlTimeoutMs);
        while (servicedb::CurrentStatus(name).currentState != svc::kStopped && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ServiceHost::KillService() {
    if (m_Child <= 0)
        return;
    ::kill(-m_Child, SIGKILL);  // its process group: whatever it started goes with it
    ::kill(m_Child, SIGKILL);
}

void ServiceHost::AnswerPending(uint32_t result) {
    if (!m_PendingClient)
        return;
    SendResponse(m_PendingClient.Get(), result, m_Status);
    m_PendingClient.Reset();
}

bool ServiceHost::CallerAllowed(uid_t uid, gid_t gid) {
    if (uid == 0 || uid == ::geteuid() || uid == m_Account.uid)
        return true;
    // The control group is read afresh, so a change applies to the running service.
    ServiceConfig config;
    std::string group = servicedb::ReadRecord(m_Name, config) == 0 ? config.controlGroup : m_Config.controlGroup;
    return UserInGroup(uid, gid, group);
}

uint32_t ServiceHost::CheckControl(uint32_t control) const {
    bool known =
        (control >= svc::kControlStop && control <= svc::kControlNetBindDisable && control != svc::kControlShutdown) ||
        (control >= svc::kUserControlFirst && control <= svc::kUserControlLast);
    if (!known)
        return win32::kInvalidParameter;
    // A service waiting for its restart can only be stopped, which ends the wait.
    if (m_Phase == Phase::RestartWait)
        return control == svc::kControlStop ? 0 : win32::kServiceCannotAcceptCtrl;
    if (m_StoppedReported || m_Child < 0)
        return win32::kServiceNotActive;
    if (m_Phase != Phase::Running || svc::IsPendingState(m_Status.currentState))
        return win32::kServiceCannotAcceptCtrl;
    uint32_t need = 0;
    if (control == svc::kControlStop)
        need = svc::kAcceptStop;
    if (control == svc::kControlPause || control == svc::kControlContinue)
        need = svc::kAcceptPauseContinue;
    if (control == svc::kControlParamChange)
        need = svc::kAcceptParamChange;
    if (control >= svc::kControlNetBindAdd && control <= svc::kControlNetBindDisable)
        need = svc::kAcceptNetBindChange;
    if (need && !(m_Status.controlsAccepted & need))
        return win32::kInvalidServiceControl;
    return 0;
}

size_t ServiceHost::CallersOf(uid_t uid) const {
    return static_cast<size_t>(
        std::count_if(m_Callers.begin(), m_Callers.end(), [uid](const Caller& caller) { return caller.uid == uid; }));
}

void ServiceHost::OnListen() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        FileDescriptor client(::accept4(m_ListenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client)
            return;
        // Anybody may connect, so who the caller is is settled before waiting for anything from it: a caller that
        // may not control is answered at once and holds nothing.
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
            !CallerAllowed(cred.uid, cred.gid)) {
            Refuse(client.Get(), win32::kAccessDenied, m_Status);
            continue;
        }
        if (cred.uid != 0 && CallersOf(cred.uid) >= kCallersPerUser) {
            Refuse(client.Get(), win32::kServiceCannotAcceptCtrl, m_Status);
            continue;
        }
        Caller caller;
        caller.fd = std::move(client);
        caller.uid = cred.uid;
        caller.deadline = Clock::now() + kRequestWait;
        m_Callers.push_back(std::move(caller));
    }
}

void ServiceHost::OnCallers() {
    const auto now = Clock::now();
    for (Caller& caller : m_Callers) {
        const short events = caller.revents;
        caller.revents = 0;
        if (!events)
            continue;
        if (caller.requested) {
            // A caller that hung up while its request waited has given up on it: it is not carried out.
            if (events & (POLLHUP | POLLERR))
                caller.fd.Reset();
            continue;
        }
        servicewire::Message request;
        if (!servicewire::Receive(caller.fd.Get(), request)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                caller.fd.Reset();
            continue;
        }
        if (request.kind != servicewire::Kind::Request || CallerGone(caller.fd.Get())) {
            caller.fd.Reset();
            continue;
        }
        caller.requested = true;
        caller.control = request.code;
        // The caller says how long it waits for its answer; its control is not begun after that.
        const uint32_t waitMs = request.status.waitHint ? request.status.waitHint : m_Timings.controlTimeoutMs;
        caller.deadline = now + std::chrono::milliseconds(waitMs);
    }
    std::erase_if(m_Callers, [](const Caller& caller) { return !caller.fd.IsOpen(); });
}

void ServiceHost::DispatchNext() {
    while (!m_PendingClient.IsOpen() && m_Phase != Phase::Finished) {
        // Root's requests go first, so what others queue costs root one control's wait at most.
        auto next = std::find_if(m_Callers.begin(), m_Callers.end(),
                                 [](const Caller& caller) { return caller.requested && caller.uid == 0; });
        if (next == m_Callers.end())
            next =
                std::find_if(m_Callers.begin(), m_Callers.end(), [](const Caller& caller) { return caller.requested; });
        if (next == m_Callers.end())
            return;
        FileDescriptor client = std::move(next->fd);
        const uint32_t code = next->control;
        const Clock::time_point deadline = next->deadline;
        m_Callers.erase(next);
        const int fd = client.Get();
        const auto now = Clock::now();
        if (CallerGone(fd))
            continue;
        if (now >= deadline) {
            SendResponse(fd, win32::kServiceRequestTimeout, m_Status);
            continue;
        }
        if (uint32_t err = CheckControl(code)) {
            SendResponse(fd, err, m_Status);
            continue;
        }
        if (m_Phase == Phase::RestartWait) {
            // Stopping a service that waits for its restart just ends the wait.
            m_StopRequested = true;
            Finish(0, 0);
            SendResponse(fd, 0, m_Status);
            return;
        }
        servicewire::Message control;
        control.kind = servicewire::Kind::Control;
        control.seq = ++m_Seq == kOwnControlSeq ? ++m_Seq : m_Seq;
        control.code = code;
        if (!m_ChannelFd.IsOpen() || !servicewire::Send(m_ChannelFd.Get(), control)) {
            SendResponse(fd, win32::kServiceNotActive, m_Status);
            continue;
        }
        m_PendingClient = std::move(client);
        m_PendingSeq = control.seq;
        m_ControlDeadline = std::min(now + std::chrono::milliseconds(m_Timings.controlTimeoutMs), deadline);
    }
}

void ServiceHost::OnDeadlines() {
    auto now = Clock::now();
    if (m_PendingClient.IsOpen() && now >= m_ControlDeadline)
        AnswerPending(win32::kServiceRequestTimeout);
    // A silent caller is dropped; one whose request waited past its caller's wait is told it was not carried out.
    for (Caller& caller : m_Callers) {
        if (now < caller.deadline)
            continue;
        if (caller.requested)
            SendResponse(caller.fd.Get(), win32::kServiceRequestTimeout, m_Status);
        caller.fd.Reset();
    }
    std::erase_if(m_Callers, [](const Caller& caller) { return !caller.fd.IsOpen(); });
    if (m_KillArmed && now >= m_KillDeadline) {
        m_KillArmed = false;
        KillService();
    }
    if (now >= ConnectDeadline()) {
        // The program never connected its dispatcher: it is no service, or it hangs.
        m_HasFinalCode = true;
        m_FinalCode = win32::kServiceRequestTimeout;
        Ready(win32::kServiceRequestTimeout);
        KillService();
    }
    if (now >= ProgressDeadline()) {
        // A start or stop that stopped moving within its wait hint has failed.
        m_HasFinalCode = true;
        m_FinalCode = win32::kServiceRequestTimeout;
        KillService();
    }
    if (m_Phase == Phase::RestartWait && now >= m_RestartAt) {
        if (uint32_t err = Spawn())
            Finish(err, 0);
    }
}

void ServiceHost::Finish(uint32_t win32ExitCode, uint32_t serviceExitCode) {
    if (m_Child > 0) {
        // Nothing outlives its supervisor.
        KillService();
        while (::waitpid(m_Child, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_Child = -1;
    }
    AnswerPending(win32::kServiceNotActive);
    ServiceStatus stopped;
    stopped.win32ExitCode = win32ExitCode;
    stopped.serviceSpecificExitCode = serviceExitCode;
    SetStatus(stopped);
    for (const Caller& caller : m_Callers)
        if (caller.requested)
            SendResponse(caller.fd.Get(), win32::kServiceNotActive, m_Status);
    m_Callers.clear();
    ::unlink(servicedb::SocketPath(m_Name).c_str());
    m_Phase = Phase::Finished;
}

}  // namespace platform
