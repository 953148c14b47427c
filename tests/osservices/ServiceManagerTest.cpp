/*
 * Exercises the service manager end to end: a fixture installs services whose program is the built
 * test service, starts them through real supervisor processes, and checks status, controls,
 * failure actions, dependencies and access rules against the trace lines each service writes. Each
 * test installs through the fixture, records the names it uses, and relies on TearDown to signal
 * and then kill every supervisor and service process still alive. Helpers poll the status, a trace
 * file or the supervisor's presence with fixed bounds of ten-millisecond sleeps and never time
 * anything. A few standalone tests check the dispatcher without a channel, the database lock file
 * and the record text format directly.
 */
#include "osservices/ServiceManager.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "TestSupport.h"
#include "osservices/ServiceDatabase.h"
#include "osservices/ServiceDispatcher.h"
#include "osservices/ServiceWire.h"
#include "platform/ErrorText.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// Directory of the built supervisor and test service programs, fixed at build time from
// TARVIK_BINARY_DIR.
const std::string kBinaryDir = TARVIK_BINARY_DIR;

// Real supervisors and real service processes under a private machine root. Waits are generous bounds, never
// measured.
class ServiceManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TARVIK_SVCHOST", (kBinaryDir + "/tarvik-svchost").c_str(), 1);
        ::setenv("TARVIK_SVCHOST_CONNECT_TIMEOUT_MS", "20000", 1);
        ::setenv("TARVIK_SVCHOST_MIN_WAIT_MS", "500", 1);
        ::setenv("TARVIK_SVCHOST_STOP_GRACE_MS", "10000", 1);
        ::setenv("TARVIK_SVCHOST_CONTROL_TIMEOUT_MS", "10000", 1);
        // Every SetUp writes all the timing variables again, so a test that changes one of them
        // leaves nothing behind for the next test; empty machine and database names open the local
        // manager.
        ASSERT_TRUE(m_Manager.Open("", "", svc::kManagerAllAccess)) << GetLastError();
    }

    void TearDown() override {
        // Nothing may outlive the test: supervisors are asked to stop, then killed with their services.
        for (const auto& name : servicedb::InstalledServices())
            m_Started.push_back(name);
        // Installed services were appended above, so a service created without Install is still
        // cleaned up; a name listed twice only repeats checks that find no supervisor.
        for (const auto& name : m_Started) {
            pid_t host = 0;
            // A missing or non-positive pid is skipped, because kill with 0 or -1 would signal the
            // whole process group or every process the caller may signal.
            if (!servicedb::IsHostRunning(name, &host) || host <= 0)
                continue;
            ::kill(host, SIGTERM);
            // Up to 500 sleeps of 10 ms, about five seconds, for the supervisor to stop its
            // service and exit after SIGTERM.
            for (int i = 0; i < 500 && servicedb::IsHostRunning(name); ++i)
                std::this_thread::sleep_for(10ms);
            ServiceStatus status;
            // Whatever is still alive is then killed: first the service process named in the
            // status file, then the supervisor.
            if (servicedb::ReadStatusFile(name, status) && status.processId)
                ::kill(status.processId, SIGKILL);
            ::kill(host, SIGKILL);
        }
        // A second pass waits, about five seconds per service at most, until no supervisor from
        // this test is still running.
        for (const auto& name : m_Started) {
            for (int i = 0; i < 500 && servicedb::IsHostRunning(name); ++i)
                std::this_thread::sleep_for(10ms);
        }
        ::unsetenv("TARVIK_SVCHOST");
    }

    // Trace files live under the private root; services given the same trace name share one file.
    std::string TracePath(const std::string& name) { return m_Root / (name + ".trace"); }

    ServiceCreateParams Params(const std::string& name, const std::string& mode,
                               std::vector<std::string> dependencies = {}, std::string trace = {}) {
        // An empty trace name means the service writes a file named after itself.
        if (trace.empty())
            trace = name;
        ServiceCreateParams p;
        p.serviceName = name;
        p.displayName = name + " display";
        // Each path is quoted so blanks in the root survive splitting; the marker path lets a test
        // release a waiting service by creating the file, as the Busy test does.
        p.binaryPathName = "\"" + kBinaryDir + "/tarvik-testservice\" --trace \"" + TracePath(trace) + "\" --mode " +
                           mode + " --marker \"" + (m_Root / (name + ".marker")) + "\"";
        p.dependencies = std::move(dependencies);
        return p;
    }

    void Install(const std::string& name, const std::string& mode, ServiceHandle& service,
                 std::vector<std::string> dependencies = {}, std::string trace = {}) {
        // Recording the name lets TearDown find and stop this service's supervisor.
        ASSERT_TRUE(m_Manager.CreateService(Params(name, mode, std::move(dependencies), std::move(trace)), service))
            << GetLastError();
        m_Started.push_back(name);
    }

    // Polls the status until it reaches `state` or a generous bound passes.
    ServiceStatus WaitFor(ServiceHandle& service, uint32_t state) {
        ServiceStatus status;
        // 2000 polls of 10 ms bound the wait at about twenty seconds; the last status read is
        // returned even when the state was not reached, so the caller's own check shows what it
        // was.
        for (int i = 0; i < 2000; ++i) {
            EXPECT_TRUE(service.QueryStatus(status));
            if (status.currentState == state)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return status;
    }

    // Same twenty-second bound, and a failed expectation when the supervisor is still there at the
    // end.
    void WaitForHostGone(const std::string& name) {
        for (int i = 0; i < 2000 && servicedb::IsHostRunning(name); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(servicedb::IsHostRunning(name));
    }

    size_t TraceCount(const std::string& name, const std::string& line) {
        std::string text = testsupport::ReadFile(TracePath(name));
        size_t count = 0;
        // Searching again one character past each match counts every occurrence; matching is by
        // substring, which is why callers add a trailing blank, as in "control 1 ", so that lines
        // such as "control 128" are not counted.
        for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1))
            ++count;
        return count;
    }

    // True once at least `count` occurrences are in the file, false after about twenty seconds.
    bool WaitForTrace(const std::string& name, const std::string& line, size_t count = 1) {
        for (int i = 0; i < 2000; ++i) {
            if (TraceCount(name, line) >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Holds the trace and marker files of this test's services.
    testsupport::TempRoot m_Root;
    ServiceManager m_Manager;
    // Names of the services a test installed, for TearDown.
    std::vector<std::string> m_Started;
};

TEST_F(ServiceManagerTest, InstallStartPauseContinueControlStopRemove) {
    ServiceHandle service;
    Install("TarvikTestService", "normal", service);

    // The record is private to root; the same name in other letters is the same service.
    struct stat st {};
    // The record file must be readable and writable by its owner only.
    ASSERT_EQ(::stat(servicedb::RecordPath("TarvikTestService").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ServiceHandle twice;
    // Same name in lower case with another mode: it is refused as a duplicate, not installed
    // beside the first.
    ServiceCreateParams again = Params("tarviktestservice", "hang-start");
    EXPECT_FALSE(m_Manager.CreateService(again, twice));
    EXPECT_EQ(GetLastError(), win32::kServiceExists);

    ServiceFailureActions actions;
    // One restart after 60000 ms; resetPeriod is left unset, and the query below reads it back as
    // kInfinite.
    actions.actions = {{svc::kActionRestart, 60000}};
    ASSERT_TRUE(service.ChangeConfig2Description("A service for the tests\nwith two lines"));
    ASSERT_TRUE(service.ChangeConfig2FailureActions(actions));
    ServiceConfig config;
    ASSERT_TRUE(service.QueryConfig(config));
    EXPECT_EQ(config.binaryPathName, Params("TarvikTestService", "normal").binaryPathName);
    EXPECT_EQ(config.displayName, "TarvikTestService display");
    EXPECT_EQ(config.description, "A service for the tests\nwith two lines");
    ASSERT_EQ(config.failureActions.actions.size(), 1u);
    EXPECT_EQ(config.failureActions.actions[0].delay, 60000u);
    EXPECT_EQ(config.failureActions.resetPeriod, svc::kInfinite);

    ServiceStatus status;
    ASSERT_TRUE(service.QueryStatus(status));
    EXPECT_EQ(status.currentState, svc::kStopped);

    // The start arguments reach the service's main, which traces them as "args=alpha,beta".
    ASSERT_TRUE(service.Start({"alpha", "beta"})) << GetLastError();
    status = WaitFor(service, svc::kRunning);
    ASSERT_EQ(status.currentState, svc::kRunning);
    EXPECT_NE(status.processId, 0u);
    EXPECT_EQ(status.controlsAccepted, svc::kAcceptStop | svc::kAcceptPauseContinue);
    EXPECT_EQ(TraceCount("TarvikTestService", "main name=TarvikTestService args=alpha,beta"), 1u);
    // A second Start on a running service fails with kServiceAlreadyRunning.
    EXPECT_FALSE(service.Start());
    EXPECT_EQ(GetLastError(), win32::kServiceAlreadyRunning);

    ASSERT_TRUE(service.Control(svc::kControlPause, status)) << GetLastError();
    EXPECT_EQ(WaitFor(service, svc::kPaused).currentState, svc::kPaused);
    ASSERT_TRUE(service.Control(svc::kControlContinue, status)) << GetLastError();
    EXPECT_EQ(WaitFor(service, svc::kRunning).currentState, svc::kRunning);

    ASSERT_TRUE(service.Control(svc::kControlInterrogate, status)) << GetLastError();
    EXPECT_EQ(status.currentState, svc::kRunning);
    // The service's own codes reach its handler, which runs on the dispatcher's thread.
    ASSERT_TRUE(service.Control(128, status)) << GetLastError();
    ASSERT_TRUE(service.Control(201, status)) << GetLastError();
    EXPECT_EQ(TraceCount("TarvikTestService", "control 128 on-dispatcher-thread=1"), 1u);
    EXPECT_EQ(TraceCount("TarvikTestService", "control 201 on-dispatcher-thread=1"), 1u);
    // No handler call for any control sent so far ran off the dispatcher's thread.
    EXPECT_EQ(TraceCount("TarvikTestService", "on-dispatcher-thread=0"), 0u);

    // Codes no service takes, and codes this one did not say it accepts.
    EXPECT_FALSE(service.Control(127, status));
    // 127 is refused as an invalid parameter, while 128 was taken above.
    EXPECT_EQ(GetLastError(), win32::kInvalidParameter);
    EXPECT_FALSE(service.Control(svc::kControlShutdown, status));
    EXPECT_EQ(GetLastError(), win32::kInvalidParameter);
    // A known control the service did not list in controlsAccepted gets kInvalidServiceControl,
    // unlike the shutdown code above, which is refused as a parameter.
    EXPECT_FALSE(service.Control(svc::kControlParamChange, status));
    EXPECT_EQ(GetLastError(), win32::kInvalidServiceControl);

    ASSERT_TRUE(service.Control(svc::kControlStop, status)) << GetLastError();
    status = WaitFor(service, svc::kStopped);
    EXPECT_EQ(status.currentState, svc::kStopped);
    // A clean stop leaves the exit code at zero.
    EXPECT_EQ(status.win32ExitCode, 0u);
    WaitForHostGone("TarvikTestService");
    // After the stop the service's dispatcher call returns, and the service logs its stop exactly
    // once.
    EXPECT_TRUE(WaitForTrace("TarvikTestService", "dispatcher-returned"));
    EXPECT_EQ(TraceCount("TarvikTestService", "stopped TarvikTestService"), 1u);
    ASSERT_TRUE(service.QueryStatus(status));
    EXPECT_EQ(status.currentState, svc::kStopped);
    EXPECT_EQ(status.win32ExitCode, 0u);

    // Stopping a stopped service is answered at once.
    EXPECT_FALSE(service.Control(svc::kControlStop, status));
    // The failed control still fills the status, which shows the stopped state.
    EXPECT_EQ(GetLastError(), win32::kServiceNotActive);
    EXPECT_EQ(status.currentState, svc::kStopped);

    // A second Delete reports kServiceMarkedForDelete; the record file is gone, so opening by name
    // fails afterwards.
    ASSERT_TRUE(service.Delete()) << GetLastError();
    EXPECT_FALSE(service.Delete());
    EXPECT_EQ(GetLastError(), win32::kServiceMarkedForDelete);
    EXPECT_FALSE(std::filesystem::exists(servicedb::RecordPath("TarvikTestService")));
    ServiceHandle gone;
    EXPECT_FALSE(m_Manager.OpenService("TarvikTestService", svc::kServiceAllAccess, gone));
    EXPECT_EQ(GetLastError(), win32::kServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, RefusesBadInstallationsAndMissingRights) {
    struct Case {
        const char* what;
        std::function<void(ServiceCreateParams&)> change;
        uint32_t error;
    };
    // Each case starts from a valid installation and changes one field; "badinput" in lower case
    // still matches the name BadInput, so dependency names compare regardless of case.
    const Case cases[] = {
        {"slash in the name", [](ServiceCreateParams& p) { p.serviceName = "a/b"; }, win32::kInvalidName},
        {"empty name", [](ServiceCreateParams& p) { p.serviceName = ""; }, win32::kInvalidName},
        {"dot name", [](ServiceCreateParams& p) { p.serviceName = ".."; }, win32::kInvalidName},
        {"unknown user", [](ServiceCreateParams& p) { p.serviceStartName = "no-such-user-tarvik"; },
         win32::kInvalidServiceAccount},
        {"no program", [](ServiceCreateParams& p) { p.binaryPathName = "  "; }, win32::kInvalidParameter},
        {"driver start", [](ServiceCreateParams& p) { p.startType = svc::kBootStart; }, win32::kInvalidParameter},
        {"shared process", [](ServiceCreateParams& p) { p.serviceType = svc::kShareProcess; },
         win32::kInvalidParameter},
        {"depends on itself", [](ServiceCreateParams& p) { p.dependencies = {"badinput"}; },
         win32::kCircularDependency},
    };
    for (const auto& c : cases) {
        ServiceCreateParams p = Params("BadInput", "normal");
        c.change(p);
        ServiceHandle service;
        EXPECT_FALSE(m_Manager.CreateService(p, service)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        // A refused installation leaves no record behind, so each case starts from an empty
        // database.
        EXPECT_TRUE(servicedb::InstalledServices().empty()) << c.what;
    }

    ServiceHandle missing;
    EXPECT_FALSE(m_Manager.OpenService("NotInstalled", svc::kServiceQueryStatus, missing));
    EXPECT_EQ(GetLastError(), win32::kServiceDoesNotExist);

    // A handle opened for the status only may not start, stop or change the service.
    ServiceHandle full, readOnly;
    Install("Rights", "normal", full);
    // Opened by its name in capitals, the handle reports the name as it was installed.
    ASSERT_TRUE(m_Manager.OpenService("RIGHTS", svc::kServiceQueryStatus, readOnly));
    EXPECT_EQ(readOnly.Name(), "Rights");
    ServiceStatus status;
    EXPECT_FALSE(readOnly.Start());
    EXPECT_EQ(GetLastError(), win32::kAccessDenied);
    EXPECT_FALSE(readOnly.Control(svc::kControlStop, status));
    EXPECT_EQ(GetLastError(), win32::kAccessDenied);
    EXPECT_FALSE(readOnly.Delete());
    EXPECT_EQ(GetLastError(), win32::kAccessDenied);
    EXPECT_TRUE(readOnly.QueryStatus(status));

    // A disabled service does not start; a stopped one takes no controls.
    ASSERT_TRUE(
        full.ChangeConfig(svc::kNoChange, svc::kDisabled, svc::kNoChange, nullptr, nullptr, nullptr, nullptr, nullptr));
    // kNoChange and null pointers leave the other settings as they were, so only the start type
    // became disabled.
    EXPECT_FALSE(full.Start());
    EXPECT_EQ(GetLastError(), win32::kServiceDisabled);
    // Interrogating a stopped service is refused with kServiceNotActive rather than answered from
    // the stored status.
    EXPECT_FALSE(full.Control(svc::kControlInterrogate, status));
    EXPECT_EQ(GetLastError(), win32::kServiceNotActive);
}

TEST_F(ServiceManagerTest, LockedDatabaseRefusesStarts) {
    ServiceHandle service;
    Install("Locked", "normal", service);
    ServiceManager holder, other;
    // Two managers on the local machine, named in different ways: empty machine with an explicit
    // database name, and "." with the default database.
    ASSERT_TRUE(holder.Open("", "ServicesActive", svc::kManagerAllAccess));
    ASSERT_TRUE(other.Open(".", "", svc::kManagerAllAccess));
    // The lock is exclusive across managers; the other manager sees it held and sees a non-empty
    // owner.
    ASSERT_TRUE(holder.Lock()) << GetLastError();
    EXPECT_FALSE(other.Lock());
    EXPECT_EQ(GetLastError(), win32::kServiceDatabaseLocked);
    ServiceLockStatus lockStatus;
    ASSERT_TRUE(other.QueryLockStatus(lockStatus));
    EXPECT_TRUE(lockStatus.isLocked);
    EXPECT_FALSE(lockStatus.lockOwner.empty());
    // Starting through the fixture's own manager is refused too while another manager holds the
    // lock.
    EXPECT_FALSE(service.Start());
    EXPECT_EQ(GetLastError(), win32::kServiceDatabaseLocked);
    ASSERT_TRUE(holder.Unlock());
    ASSERT_TRUE(other.QueryLockStatus(lockStatus));
    EXPECT_FALSE(lockStatus.isLocked);
    // Once unlocked, another manager may take the lock.
    EXPECT_TRUE(other.Lock());

    ServiceManager remote;
    // Only the local machine is accepted; any other name fails with kInvalidComputerName.
    EXPECT_FALSE(remote.Open("elsewhere.example", "", svc::kManagerConnect));
    EXPECT_EQ(GetLastError(), win32::kInvalidComputerName);
}

// Runs `work` in a child that becomes nobody (group nogroup); the child's exit status is what `work` returned, 99
// when it could not become nobody, -1 when it did not end normally.
int AsNobody(const std::function<int()>& work) {
    // The child drops its supplementary groups, then the group, then the user; setuid comes last
    // because afterwards the process could no longer change its groups.
    pid_t child = ::fork();
    if (child == 0) {
        gid_t nogroup = 65534;
        if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        ::_exit(work());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which no exit status from 0 to 255 can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Interrogates the service as nobody: 0 when that succeeded, else the error's low bits.
int InterrogateAsNobody(const std::string& name) {
    // 98 means the manager or the service could not be opened as nobody, apart from 99 when
    // becoming nobody failed.
    return AsNobody([&name] {
        ServiceManager manager;
        ServiceHandle handle;
        ServiceStatus status;
        if (!manager.Open("", "", svc::kManagerConnect) || !manager.OpenService(name, svc::kServiceInterrogate, handle))
            return 98;
        // An exit status keeps only eight bits, so the error is masked to seven; comparing the
        // result with an error code therefore works only for codes below 128.
        return handle.Control(svc::kControlInterrogate, status) ? 0 : static_cast<int>(GetLastError() & 0x7F);
    });
}

TEST_F(ServiceManagerTest, CallersOutsideTheServiceAndItsGroupAreRefused) {
    // Acting as another user needs root; without it the test is skipped, not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ServiceHandle service;
    Install("Guarded", "normal", service);
    ASSERT_TRUE(service.Start()) << GetLastError();
    ASSERT_EQ(WaitFor(service, svc::kRunning).currentState, svc::kRunning);

    // With no control group, a caller that is neither root nor the service's user is refused;
    // after nogroup is named as the control group, the same call as nobody succeeds.
    EXPECT_EQ(InterrogateAsNobody("Guarded"), static_cast<int>(win32::kAccessDenied));
    ServiceHandle dac;
    // A handle opened with only kWriteDac is enough to set the control group.
    ASSERT_TRUE(m_Manager.OpenService("Guarded", svc::kWriteDac, dac));
    ASSERT_TRUE(dac.ChangeConfig2ControlGroup("nogroup"));
    EXPECT_EQ(InterrogateAsNobody("Guarded"), 0);
}

// A connection to the service's control socket that has sent nothing yet; -1 when none can be made.
int ConnectToSupervisor(const std::string& name) {
    std::string path = servicedb::SocketPath(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path, so a path exactly as long as sun_path
    // is refused too.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps each message whole; close-on-exec keeps the descriptor out of programs
    // started later.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // If socket failed, fd is already -1; if connect fails, the descriptor is closed and -1
    // returned.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

TEST_F(ServiceManagerTest, SilentCallersDoNotHoldUpTheSupervisor) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ServiceHandle service;
    Install("Guarded", "normal", service);
    ASSERT_TRUE(service.Start()) << GetLastError();
    ASSERT_EQ(WaitFor(service, svc::kRunning).currentState, svc::kRunning);

    // A caller that may not control is refused before it has sent anything, and the connection is closed: the
    // supervisor does not wait for its request. The exit status names the step that failed.
    int refused = AsNobody([] {
        int fd = ConnectToSupervisor("Guarded");
        if (fd < 0)
            return 98;
        // Each wait below is bounded at twenty seconds, so a supervisor that never answers fails
        // the step instead of hanging the test.
        pollfd pfd{fd, POLLIN, 0};
        servicewire::Message answer;
        // The refusal arrives although no request was sent, and carries kAccessDenied along with
        // the current running state.
        if (::poll(&pfd, 1, 20000) <= 0 || !servicewire::Receive(fd, answer))
            return 97;
        if (answer.kind != servicewire::Kind::Response || answer.result != win32::kAccessDenied ||
            answer.status.currentState != svc::kRunning)
            return 96;
        // The second read must find the connection closed: poll reports it readable, Receive
        // fails, and errno still zero is taken as the supervisor having closed the connection
        // rather than as an error.
        if (::poll(&pfd, 1, 20000) <= 0 || servicewire::Receive(fd, answer) || errno != 0)
            return 95;
        return 0;
    });
    EXPECT_EQ(refused, 0);

    // A caller that may control and sends nothing holds nobody up: a refused caller's request still gets its
    // answer, and so do the controls after it.
    int silent = ConnectToSupervisor("Guarded");
    // This root connection stays open and silent while the callers below are served.
    ASSERT_GE(silent, 0);
    EXPECT_EQ(InterrogateAsNobody("Guarded"), static_cast<int>(win32::kAccessDenied));
    ServiceStatus status;
    EXPECT_TRUE(service.Control(svc::kControlInterrogate, status)) << GetLastError();
    EXPECT_EQ(status.currentState, svc::kRunning);
    ::close(silent);
    // After the silent connection is closed, a stop still goes through and ends cleanly.
    ASSERT_TRUE(service.Control(svc::kControlStop, status)) << GetLastError();
    EXPECT_EQ(WaitFor(service, svc::kStopped).win32ExitCode, 0u);
}

TEST_F(ServiceManagerTest, AControlAnsweredAsFailedIsNotCarriedOutAfterwards) {
    ServiceHandle service;
    Install("Busy", "normal", service);
    ASSERT_TRUE(service.Start()) << GetLastError();
    ASSERT_EQ(WaitFor(service, svc::kRunning).currentState, svc::kRunning);

    // The handler holds control 255 until the test lets it go; a stop whose caller waits half a second queues
    // behind it and is answered within that wait.
    std::thread busy([] {
        ServiceManager manager;
        ServiceHandle handle;
        ServiceStatus status;
        EXPECT_TRUE(manager.Open("", "", svc::kManagerConnect));
        EXPECT_TRUE(manager.OpenService("Busy", svc::kServiceUserDefinedControl, handle));
        // kUserControlLast appears in the trace as control 255; the call is expected to succeed
        // once the marker file releases the handler.
        EXPECT_TRUE(handle.Control(svc::kUserControlLast, status)) << GetLastError();
    });
    // Waiting for the trace line makes sure the handler is busy before the stop is sent.
    ASSERT_TRUE(WaitForTrace("Busy", "control 255 "));
    ServiceStatus status;
    // The third argument bounds the caller's wait at 500 ms, so the stop queued behind control 255
    // is answered as timed out.
    EXPECT_FALSE(service.Control(svc::kControlStop, status, 500));
    EXPECT_EQ(GetLastError(), win32::kServiceRequestTimeout);
    // Creating the marker lets the handler return from control 255.
    testsupport::WriteFile(m_Root / "Busy.marker", "");
    busy.join();

    // The handler is free again, and the stop its caller was told had failed never reaches it: a control sent now
    // finds the service running, and the service has seen no stop.
    EXPECT_TRUE(service.Control(svc::kControlInterrogate, status)) << GetLastError();
    EXPECT_EQ(status.currentState, svc::kRunning);
    // Stop is traced as control 1, so no such line means the stop that timed out was dropped, not
    // delivered late; the trailing blank keeps "control 128" and similar lines out of the count.
    EXPECT_EQ(TraceCount("Busy", "control 1 "), 0u);
    ASSERT_TRUE(service.Control(svc::kControlStop, status)) << GetLastError();
    EXPECT_EQ(WaitFor(service, svc::kStopped).win32ExitCode, 0u);
}

TEST_F(ServiceManagerTest, ServiceEndingWithoutStoppedFollowsItsFailureActions) {
    // With a restart action the supervisor starts it again after the stored delay; without one it stays
    // stopped with the process's unexpected end as its exit code.
    ServiceHandle restarted, abandoned;
    Install("Restarted", "crash-once", restarted);
    Install("Abandoned", "crash-once", abandoned);
    ServiceFailureActions actions;
    // A 300 ms restart delay keeps the test short; a second "running pid=" line comes from the
    // restarted process.
    actions.actions = {{svc::kActionRestart, 300}};
    ASSERT_TRUE(restarted.ChangeConfig2FailureActions(actions));

    ASSERT_TRUE(restarted.Start()) << GetLastError();
    ASSERT_TRUE(abandoned.Start()) << GetLastError();
    ASSERT_TRUE(WaitForTrace("Restarted", "running pid=", 2));
    // Only one crash is traced, so the second run is the one now running.
    EXPECT_EQ(TraceCount("Restarted", "crashing"), 1u);
    ServiceStatus status = WaitFor(restarted, svc::kRunning);
    EXPECT_EQ(status.currentState, svc::kRunning);
    ASSERT_TRUE(restarted.Control(svc::kControlStop, status)) << GetLastError();
    EXPECT_EQ(WaitFor(restarted, svc::kStopped).win32ExitCode, 0u);

    // Stopping a service that waits for its restart ends the wait.
    ServiceHandle waiting;
    Install("Waiting", "crash-once", waiting);
    // A 600000 ms delay keeps the restart pending for the rest of the test.
    actions.actions = {{svc::kActionRestart, 600000}};
    ASSERT_TRUE(waiting.ChangeConfig2FailureActions(actions));
    ASSERT_TRUE(waiting.Start()) << GetLastError();
    ASSERT_TRUE(WaitForTrace("Waiting", "crashing"));
    // Polls until the recorded exit code shows the abort; by then the service is waiting for its
    // restart, and its state reads start pending.
    for (int i = 0; i < 2000 && !(waiting.QueryStatus(status) && status.win32ExitCode == win32::kProcessAborted); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status.currentState, svc::kStartPending);
    // While it waits to restart it takes no interrogate, yet a stop is answered at once with the
    // stopped state.
    EXPECT_FALSE(waiting.Control(svc::kControlInterrogate, status));
    EXPECT_EQ(GetLastError(), win32::kServiceCannotAcceptCtrl);
    ASSERT_TRUE(waiting.Control(svc::kControlStop, status)) << GetLastError();
    EXPECT_EQ(status.currentState, svc::kStopped);
    WaitForHostGone("Waiting");
    // Only the first run was ever traced, so the stop ended the pending restart.
    EXPECT_EQ(TraceCount("Waiting", "running pid="), 1u);

    ASSERT_TRUE(WaitForTrace("Abandoned", "crashing"));
    WaitForHostGone("Abandoned");
    ASSERT_TRUE(abandoned.QueryStatus(status));
    EXPECT_EQ(status.currentState, svc::kStopped);
    // Without a restart action the abnormal end becomes the exit code, and no second run follows.
    EXPECT_EQ(status.win32ExitCode, win32::kProcessAborted);
    EXPECT_EQ(TraceCount("Abandoned", "running pid="), 1u);
}

TEST_F(ServiceManagerTest, StartThatStopsMovingEndsWith1053) {
    // While it starts, a service takes no controls; a signal to its supervisor still ends it.
    ::setenv("TARVIK_SVCHOST_MIN_WAIT_MS", "600000", 1);
    // The ten-minute floor keeps the start deadline from firing while the controls below are
    // tried.
    ServiceHandle pending;
    Install("Pending", "hang-start", pending);
    ASSERT_TRUE(pending.Start()) << GetLastError();
    ASSERT_TRUE(WaitForTrace("Pending", "hanging"));
    ServiceStatus status;
    // Interrogate, stop and a user code are all refused with kServiceCannotAcceptCtrl while the
    // service starts, and the status still comes back filled.
    for (uint32_t control : {svc::kControlInterrogate, svc::kControlStop, 128u}) {
        EXPECT_FALSE(pending.Control(control, status)) << control;
        EXPECT_EQ(GetLastError(), win32::kServiceCannotAcceptCtrl) << control;
        EXPECT_EQ(status.currentState, svc::kStartPending);
    }
    pid_t host = 0;
    ASSERT_TRUE(servicedb::IsHostRunning("Pending", &host));
    ::kill(host, SIGTERM);
    // SIGTERM to the supervisor ends a service that would not take a stop control.
    WaitForHostGone("Pending");
    ASSERT_TRUE(pending.QueryStatus(status));
    EXPECT_EQ(status.currentState, svc::kStopped);

    // Without a new check point within its wait hint (here the shortened floor), the start has failed.
    ::setenv("TARVIK_SVCHOST_MIN_WAIT_MS", "500", 1);
    // With the floor back at 500 ms, a service stuck in start pending is ended by its supervisor
    // and reports kServiceRequestTimeout.
    ServiceHandle service;
    Install("Hanging", "hang-start", service);
    ASSERT_TRUE(service.Start()) << GetLastError();
    ASSERT_TRUE(WaitForTrace("Hanging", "hanging"));
    WaitForHostGone("Hanging");
    ASSERT_TRUE(service.QueryStatus(status));
    EXPECT_EQ(status.currentState, svc::kStopped);
    EXPECT_EQ(status.win32ExitCode, win32::kServiceRequestTimeout);
}

TEST_F(ServiceManagerTest, ProgramThatNeverConnectsFailsToStart) {
    ::setenv("TARVIK_SVCHOST_CONNECT_TIMEOUT_MS", "300", 1);
    // With a 300 ms connect bound, a program that never calls the dispatcher makes Start itself
    // fail, and the status keeps the same code.
    ServiceHandle service;
    Install("Silent", "no-dispatcher", service);
    EXPECT_FALSE(service.Start());
    EXPECT_EQ(GetLastError(), win32::kServiceRequestTimeout);
    WaitForHostGone("Silent");
    ServiceStatus status;
    ASSERT_TRUE(service.QueryStatus(status));
    EXPECT_EQ(status.currentState, svc::kStopped);
    EXPECT_EQ(status.win32ExitCode, win32::kServiceRequestTimeout);

    // A program that is not there at all fails at once.
    ServiceHandle absent;
    ServiceCreateParams p = Params("Absent", "normal");
    // A program path that does not exist is accepted at install and fails only at Start, with
    // kFileNotFound.
    p.binaryPathName = m_Root / "no-such-program";
    // Created without Install, so TearDown finds it only through InstalledServices.
    ASSERT_TRUE(m_Manager.CreateService(p, absent));
    EXPECT_FALSE(absent.Start());
    EXPECT_EQ(GetLastError(), win32::kFileNotFound);
}

TEST_F(ServiceManagerTest, TermSignalStopsTheServiceCleanly) {
    // SIGTERM to the service process reaches its handler as the stop control; SIGTERM to the supervisor is
    // passed on as the stop control too.
    for (bool toSupervisor : {false, true}) {
        SCOPED_TRACE(toSupervisor ? "supervisor" : "service");
        std::string name = toSupervisor ? "TermHost" : "TermService";
        ServiceHandle service;
        Install(name, "normal", service);
        ASSERT_TRUE(service.Start()) << GetLastError();
        ServiceStatus status = WaitFor(service, svc::kRunning);
        ASSERT_EQ(status.currentState, svc::kRunning);
        pid_t host = 0;
        ASSERT_TRUE(servicedb::IsHostRunning(name, &host));
        // SIGTERM goes either to the service process named in the status or to its supervisor;
        // both cases must end in a clean stop traced as control 1.
        ASSERT_EQ(::kill(toSupervisor ? host : static_cast<pid_t>(status.processId), SIGTERM), 0);
        WaitForHostGone(name);
        ASSERT_TRUE(service.QueryStatus(status));
        EXPECT_EQ(status.currentState, svc::kStopped);
        EXPECT_EQ(status.win32ExitCode, 0u);
        EXPECT_EQ(TraceCount(name, "control 1 on-dispatcher-thread=1"), 1u);
        EXPECT_EQ(TraceCount(name, "stopped " + name), 1u);
    }
}

TEST_F(ServiceManagerTest, AServiceThatReportedStoppedStartsAgainWhileItsProcessEnds) {
    // Stopped is stopped for the caller, even while the old process and its supervisor are still going.
    ServiceHandle service;
    ServiceCreateParams params = Params("Lingering", "slow-exit");
    // The stop delay keeps the old process running after it has reported stopped, which the check
    // below the stop relies on.
    params.binaryPathName += " --stop-delay 1500";
    ASSERT_TRUE(m_Manager.CreateService(params, service)) << GetLastError();
    // CreateService was called directly, so the name is recorded here for TearDown.
    m_Started.push_back("Lingering");
    ASSERT_TRUE(service.Start()) << GetLastError();
    ASSERT_EQ(WaitFor(service, svc::kRunning).currentState, svc::kRunning);
    ServiceStatus status;
    ASSERT_TRUE(service.Control(svc::kControlStop, status)) << GetLastError();
    ASSERT_EQ(WaitFor(service, svc::kStopped).currentState, svc::kStopped);
    // Had the supervisor already gone, the second start would prove nothing about a process that
    // outlives its stop.
    ASSERT_TRUE(servicedb::IsHostRunning("Lingering")) << "the process ended at once; nothing was tested";

    // The new start succeeds while the old supervisor still runs, and the shared trace shows two
    // runs.
    EXPECT_TRUE(service.Start()) << GetLastError();
    EXPECT_EQ(WaitFor(service, svc::kRunning).currentState, svc::kRunning);
    EXPECT_EQ(TraceCount("Lingering", "running pid="), 2u);
}

TEST_F(ServiceManagerTest, DependenciesStartFirstAndDependentsStopFirst) {
    ServiceHandle base, middle, top;
    // All three write the Chain trace, so their stop order can be read from one file; Top names
    // its dependency as "middle", in other letters.
    Install("Base", "normal", base, {}, "Chain");
    Install("Middle", "normal", middle, {"Base"}, "Chain");
    Install("Top", "normal", top, {"middle"}, "Chain");

    // Starting Top starts Middle and Base first, so Base is found running.
    ASSERT_TRUE(top.Start()) << GetLastError();
    EXPECT_EQ(WaitFor(top, svc::kRunning).currentState, svc::kRunning);
    ServiceStatus status;
    ASSERT_TRUE(base.QueryStatus(status));
    EXPECT_EQ(status.currentState, svc::kRunning);

    std::vector<std::string> dependents;
    ASSERT_TRUE(base.EnumDependentServices(svc::kStateActive, [&](const EnumServiceStatus& entry) {
        dependents.push_back(entry.serviceName);
        return true;
    }));
    // Dependents are listed Top before Middle, the same order the stop below leaves in the trace.
    EXPECT_EQ(dependents, (std::vector<std::string>{"Top", "Middle"}));

    // Base refuses a stop control while its dependents run.
    EXPECT_FALSE(base.Control(svc::kControlStop, status));
    EXPECT_EQ(GetLastError(), win32::kDependentServicesRunning);

    // Told to stop by a signal, the base's supervisor stops the others first.
    pid_t host = 0;
    ASSERT_TRUE(servicedb::IsHostRunning("Base", &host));
    ::kill(host, SIGTERM);
    WaitForHostGone("Base");
    for (auto* service : {&base, &middle, &top}) {
        ASSERT_TRUE(service->QueryStatus(status));
        EXPECT_EQ(status.currentState, svc::kStopped) << service->Name();
    }
    std::string trace = testsupport::ReadFile(TracePath("Chain"));
    // A missing line gives npos, the largest size_t, so a missing Top fails the first comparison
    // and a missing Middle the second; only Base needs its own check.
    size_t topAt = trace.find("stopped Top"), middleAt = trace.find("stopped Middle"),
           baseAt = trace.find("stopped Base");
    ASSERT_NE(baseAt, std::string::npos);
    EXPECT_LT(topAt, middleAt);
    EXPECT_LT(middleAt, baseAt);

    std::vector<std::string> all;
    // All installed Win32 services in any state are listed, and the three stopped ones must appear
    // in the order given below.
    ASSERT_TRUE(m_Manager.EnumServicesStatus(svc::kWin32, svc::kStateAll, [&](const EnumServiceStatus& entry) {
        all.push_back(entry.serviceName);
        return true;
    }));
    EXPECT_EQ(all, (std::vector<std::string>{"Base", "Middle", "Top"}));
}

TEST(ServiceDispatcher, FailsWith1063WithoutAControlChannel) {
    ::unsetenv(servicewire::kChannelVariable);
    auto main = [](uint32_t, char**) {};
    // Without the channel variable the dispatcher has no supervisor to reach and fails with
    // kFailedServiceControllerConnect.
    EXPECT_FALSE(StartServiceCtrlDispatcher({{"Console", main}}));
    EXPECT_EQ(GetLastError(), win32::kFailedServiceControllerConnect);
    // A number that names no channel of ours is no better.
    ::setenv(servicewire::kChannelVariable, "0", 1);
    EXPECT_FALSE(StartServiceCtrlDispatcher({{"Console", main}}));
    EXPECT_EQ(GetLastError(), win32::kFailedServiceControllerConnect);
    ::unsetenv(servicewire::kChannelVariable);
    // Without a channel, registering a handler gives handle 0, and setting a status on an
    // arbitrary handle fails.
    EXPECT_EQ(RegisterServiceCtrlHandler("Console", [](uint32_t) {}), 0u);
    EXPECT_FALSE(SetServiceStatus(1, ServiceStatus()));
}

TEST(ServiceLockFile, OneHolderAtATimeAndOthersSeeIt) {
    testsupport::TempRoot root;
    uint32_t error = 0;
    // Two descriptors on the same lock file in one process; a write lock taken through one is seen
    // through the other, but not through itself.
    int holder = servicedb::OpenDatabaseLockFile(error);
    ASSERT_GE(holder, 0) << error;
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(std::filesystem::exists(servicedb::DatabaseLockPath()));
    int other = servicedb::OpenDatabaseLockFile(error);
    ASSERT_GE(other, 0) << error;

    EXPECT_FALSE(servicedb::IsWriteLockHeld(other));
    // TryWriteLock returns 0 on success and, when the lock is held through another descriptor, the
    // code the caller passed in.
    EXPECT_EQ(servicedb::TryWriteLock(holder, win32::kServiceDatabaseLocked), 0u);
    EXPECT_FALSE(servicedb::IsWriteLockHeld(holder));  // its own lock keeps nothing from the holder
    EXPECT_TRUE(servicedb::IsWriteLockHeld(other));
    EXPECT_EQ(servicedb::TryWriteLock(other, win32::kServiceAlreadyRunning), win32::kServiceAlreadyRunning);
    // An invalid descriptor fails with some other error, not with the busy code passed in.
    EXPECT_NE(servicedb::TryWriteLock(-1, win32::kServiceDatabaseLocked), win32::kServiceDatabaseLocked);

    ::close(holder);
    // Closing the holder's descriptor releases its lock.
    EXPECT_FALSE(servicedb::IsWriteLockHeld(other));
    EXPECT_EQ(servicedb::TryWriteLock(other, win32::kServiceDatabaseLocked), 0u);
    ::close(other);
}

TEST(ServiceRecord, KeepsEveryFieldThroughItsTextForm) {
    ServiceConfig config;
    // Values with blanks, equals signs, newlines, backslashes and carriage returns must all
    // survive the text form.
    config.serviceName = "Name With Blanks";
    config.displayName = "Display = with equals";
    config.description = "line one\nline two\\back\rslash";
    config.startType = svc::kAutoStart;
    config.errorControl = svc::kErrorNormal;
    config.binaryPathName = "\"/opt/x y/prog\" -a";
    config.dependencies = {"One", "+Group"};
    config.serviceStartName = "mail";
    config.failureActions.resetPeriod = 86400;
    config.failureActions.actions = {{svc::kActionRestart, 60000}, {svc::kActionNone, 0}};
    config.controlGroup = "tarvik";
    std::string text = servicedb::FormatRecord(config);
    ServiceConfig back;
    ASSERT_TRUE(servicedb::ParseRecord(text, back));
    // Formatting the parsed record gives back the same text, so parsing loses nothing that
    // formatting wrote.
    EXPECT_EQ(servicedb::FormatRecord(back), text);
    EXPECT_EQ(back.description, config.description);
    EXPECT_EQ(back.dependencies, config.dependencies);
    ASSERT_EQ(back.failureActions.actions.size(), 2u);
    EXPECT_EQ(back.failureActions.actions[0].delay, 60000u);

    // Refused: empty text, a start type that is not a number, a name with a slash, a line with no
    // equals sign, and a backslash followed by q.
    for (const char* bad : {"", "Name=x\nStartType=two\n", "Name=a/b\n", "Name=x\ngarbage\n", "Name=x\\q\n"})
        EXPECT_FALSE(servicedb::ParseRecord(bad, back)) << bad;

    // Quotes group words that contain blanks and are dropped; a run of blanks between arguments
    // counts as one separator.
    EXPECT_EQ(servicedb::SplitBinaryPath("\"/opt/x y/prog\" -a  \"b c\""),
              (std::vector<std::string>{"/opt/x y/prog", "-a", "b c"}));
}

}  // namespace
