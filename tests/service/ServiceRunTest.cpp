// TarvikMailvane installed and run under our service manager, as real processes below a private machine root:
// the command-line actions, the states and events they bring, the workers of a running service, and one mail
// from the drop folder to a POP3 client.
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "ServiceProcess.h"
#include "TestSupport.h"
#include "foundation/Format.h"
#include "osservices/Registry.h"
#include "osservices/ServiceDatabase.h"
#include "osservices/ServiceManager.h"
#include "platform/ErrorText.h"

namespace {

using namespace serviceprocess;
using namespace platform;

const char* const kName = "TarvikMailvane";
const char* const kDisplay = "Tarvik Mailvane Service 2010";

class ServiceRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TARVIK_SVCHOST", TARVIK_BINARY_DIR "/tarvik-svchost", 1);
        ::setenv("TARVIK_HANDOVER", TARVIK_BINARY_DIR "/tarvik-handover", 1);
        ::setenv("TARVIK_SVCHOST_CONNECT_TIMEOUT_MS", "20000", 1);
        ::setenv("TARVIK_SVCHOST_MIN_WAIT_MS", "20000", 1);
        ::setenv("TARVIK_SVCHOST_STOP_GRACE_MS", "10000", 1);
        ::setenv("TARVIK_SVCHOST_CONTROL_TIMEOUT_MS", "10000", 1);
        m_Port = testsupport::FreeLoopbackPort();
        ASSERT_NE(m_Port, 0);
        LayOutDemoRoot(m_Root, m_Port);
    }

    void TearDown() override {
        // Nothing may outlive the test: a supervisor still there is asked to stop, then killed with its service.
        pid_t host = 0;
        if (servicedb::IsHostRunning(kName, &host) && host > 0) {
            ::kill(host, SIGTERM);
            WaitUntil([] { return !servicedb::IsHostRunning(kName); });
            ServiceStatus status;
            if (servicedb::ReadStatusFile(kName, status) && status.processId)
                ::kill(static_cast<pid_t>(status.processId), SIGKILL);
            ::kill(host, SIGKILL);
            WaitUntil([] { return !servicedb::IsHostRunning(kName); });
        }
        for (const char* name : {"TARVIK_SVCHOST", "TARVIK_SERVICE_START_DELAY_MS"})
            ::unsetenv(name);
    }

    ServiceStatus Status() { return servicedb::CurrentStatus(kName); }

    bool SourceRegistered() {
        Registry::Key key;
        return Registry::OpenKey(Registry::Root::LocalMachine,
                                 std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kDisplay,
                                 Registry::kRead, key) == 0;
    }

    std::string Log(const std::string& kind) { return testsupport::ReadFile(LogFile(m_Root, kind)); }

    std::string Config() { return SettingsFolder(m_Root) + "TarvikMailvane.config"; }

    // The demo configuration with another port text.
    void SetPortText(const std::string& text) {
        std::string config = testsupport::ReadFile(Config());
        config = std::regex_replace(config, std::regex("ServerPort=\"[^\"]*\""), "ServerPort=\"" + text + "\"");
        testsupport::WriteFile(Config(), config);
    }

    // The console run with its output and error output together; bounded, so a run that hangs fails (124).
    Result Console() { return RunCommand("{ timeout 60 " + kProgram + " -console 2>&1; }"); }

    // Python's poplib fetches message 1 of the demo account (or of `address`) and prints it.
    Result Fetch(const std::string& address = "demo@example.com", const std::string& password = "demo") {
        std::string script =
            "import poplib,sys\n"
            "c=poplib.POP3('127.0.0.1'," +
            std::to_string(m_Port) +
            ",timeout=30)\n"
            "c.user('" +
            address + "');c.pass_('" + password +
            "')\n"
            "n,_=c.stat()\n"
            "sys.stdout.buffer.write(b'count=%d\\n'%n)\n"
            "if n: sys.stdout.buffer.write(b''.join(l+b'\\r\\n' for l in c.retr(1)[1]))\n"
            "c.quit()\n";
        testsupport::WriteFile(m_Root / "fetch.py", script);
        return RunCommand("/usr/bin/python3 " + m_Root / "fetch.py");
    }

    // scripts/demo-root on `root` for `user` ("" for none), with what it says.
    static Result DemoRoot(const std::string& root, const std::string& user) {
        return RunCommand("{ bash " TARVIK_SOURCE_DIR "/scripts/demo-root " + root + " " + user + " 2>&1; }");
    }

    // Drops one message for the demo account (or `address`) through the drop writer and waits until the drop folder
    // is empty.
    bool DropForDemo(const std::string& subject, const std::string& address = "demo@example.com") {
        testsupport::WriteFile(m_Root / "message.txt", "To: " + address + "\nSubject: " + subject + "\n\nHello.\n");
        Result dropped = RunCommand(std::string(TARVIK_BINARY_DIR "/tarvik-dropwriter --drop ") + DropFolder(m_Root) +
                                    " -- someone@example.org " + address + " < " + m_Root / "message.txt");
        return dropped.status == 0 && WaitUntil([&] {
                   std::error_code ec;
                   for (auto it = std::filesystem::directory_iterator(DropFolder(m_Root), ec);
                        !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
                       if (it->path().extension() == ".eml")
                           return false;
                   return true;
               });
    }

    // Waits until the gateway of the `nth` start listens.
    bool GatewayUp(size_t nth = 1) {
        return WaitUntil([&] { return Count(Log("pop3send"), "POP3 gateway Accept 10 clients simultaneous.") >= nth; });
    }

    // The entries of the drop folder that a start moved aside.
    std::vector<std::string> SetAside() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(DropFolder(m_Root)))
            if (entry.path().filename().string().rfind(".aside-", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }

    // A second account, you@example.com with the password "you", whose mailbox folder is the drop folder's (or
    // `folder`), as "tarvik-config add" writes it.
    void AddAccount(const std::string& folder = "") {
        std::string config = testsupport::ReadFile(Config());
        const std::string account = "<mailbox destination=\"you@example.com\" " +
                                    (folder.empty() ? std::string() : "datadir=\"" + folder + "\" ") +
                                    "password=\"eW91\" isdomain=\"false\"/></accounts>";
        config.replace(config.find("</accounts>"), 11, account);
        testsupport::WriteFile(Config(), config);
    }

    testsupport::TempRoot m_Root;
    int m_Port = 0;
};

TEST_F(ServiceRun, InstallStartPauseContinueStopRemove) {
    Result installed = Mailvane("-install -silent");
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(installed.output, "");
    ServiceConfig config;
    ASSERT_EQ(servicedb::ReadRecord(kName, config), 0u);
    EXPECT_EQ(config.binaryPathName, kProgram);
    EXPECT_EQ(config.displayName, kDisplay);
    EXPECT_EQ(config.description, "Tarvik SMTP to POP3 Mailvane 2010");
    EXPECT_EQ(config.startType, svc::kAutoStart);
    ASSERT_EQ(config.failureActions.actions.size(), 1u);
    EXPECT_EQ(config.failureActions.actions[0].type, svc::kActionRestart);
    EXPECT_EQ(config.failureActions.actions[0].delay, 60000u);
    EXPECT_TRUE(SourceRegistered());
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000002: Tarvik Mailvane Service 2010 installed\n"), 1u)
        << Events(m_Root);

    // A second installation fails and leaves the first as it was.
    Result twice = Mailvane("-install");
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.output.find("CNTService::Install, Failed call to CreateService, Error:1073, "), std::string::npos)
        << twice.output;
    ServiceConfig after;
    ASSERT_EQ(servicedb::ReadRecord(kName, after), 0u);
    EXPECT_EQ(servicedb::FormatRecord(after), servicedb::FormatRecord(config));

    ASSERT_EQ(Mailvane("-start").status, 0);
    ServiceStatus status = Status();
    ASSERT_EQ(status.currentState, svc::kRunning);
    EXPECT_EQ(status.controlsAccepted, svc::kAcceptStop | svc::kAcceptPauseContinue);
    const pid_t pid = static_cast<pid_t>(status.processId);
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000001: Tarvik Mailvane Service 2010 started\n"), 1u);
    EXPECT_EQ(Count(Log("send"), " START "), 1u) << Log("send");
    const size_t running = ThreadCount(pid);

    // Pause stops every worker, continue starts one set again, however often it is repeated.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Mailvane("-pause").status, 0);
        EXPECT_EQ(Status().currentState, svc::kPaused);
        // Paused is reported as the workers are being stopped; they are all gone soon after.
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount(pid) < running; }));
        ASSERT_EQ(Mailvane("/CONTINUE").status, 0);
        EXPECT_EQ(Status().currentState, svc::kRunning);
        EXPECT_TRUE(WaitUntil([&] { return Count(Log("send"), " START ") == static_cast<size_t>(round) + 1; }));
        EXPECT_EQ(ThreadCount(pid), running);
    }
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000004: Tarvik Mailvane Service 2010 paused\n"), 2u);
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000005: Tarvik Mailvane Service 2010 continued\n"), 2u);

    // The service's own controls double and halve the status loop's interval.
    ServiceManager manager;
    ServiceHandle handle;
    ASSERT_TRUE(manager.Open("", "", svc::kManagerConnect));
    ASSERT_TRUE(manager.OpenService(kName, svc::kServiceUserDefinedControl, handle));
    ASSERT_TRUE(handle.Control(128, status)) << platform::GetLastError();
    ASSERT_TRUE(handle.Control(201, status)) << platform::GetLastError();
    EXPECT_NE(Events(m_Root).find("Information 0x40000011: Status check interval changed to 4000 ms\n"),
              std::string::npos)
        << Events(m_Root);
    EXPECT_NE(Events(m_Root).find("Information 0x40000011: Status check interval changed to 2000 ms\n"),
              std::string::npos);

    ASSERT_EQ(Mailvane("-stop").status, 0);
    status = Status();
    EXPECT_EQ(status.currentState, svc::kStopped);
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000003: Tarvik Mailvane Service 2010 stopped\n"), 1u);
    EXPECT_TRUE(WaitUntil([] { return !servicedb::IsHostRunning(kName); }));
    // Stopping a stopped service succeeds at once.
    EXPECT_EQ(Mailvane("-stop").status, 0);

    ASSERT_EQ(Mailvane("-remove").status, 0);
    EXPECT_FALSE(servicedb::RecordExists(kName));
    EXPECT_FALSE(SourceRegistered());
    Result again = Mailvane("-stop");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("Failed to stop the service, Error:1060, "), std::string::npos) << again.output;
}

TEST_F(ServiceRun, StartThatDoesNotReachRunningInTimeFailsWith1460) {
    ASSERT_EQ(Mailvane("-install -silent").status, 0);
    ::setenv("TARVIK_SERVICE_START_DELAY_MS", "600000", 1);
    Result started = Mailvane("-start -T:300");
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.output.find("Failed to start the service, Error:1460, "), std::string::npos) << started.output;
    EXPECT_NE(Log("receive").find("CNTService::SetServiceToStatus, Failed to wait for the service to change state, "
                                  "Error:1460, "),
              std::string::npos);
    EXPECT_NE(Events(m_Root).find("Error 0xC000000E: The service did not reach state 4: 1460, "), std::string::npos)
        << Events(m_Root);
}

TEST_F(ServiceRun, TermSignalStopsTheServiceCleanly) {
    ASSERT_EQ(Mailvane("-install -silent").status, 0);
    ASSERT_EQ(Mailvane("-start").status, 0);
    ServiceStatus status = Status();
    ASSERT_EQ(status.currentState, svc::kRunning);
    ASSERT_EQ(::kill(static_cast<pid_t>(status.processId), SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([] { return !servicedb::IsHostRunning(kName); }));
    status = Status();
    EXPECT_EQ(status.currentState, svc::kStopped);
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_EQ(Count(Events(m_Root), "0x40000003: Tarvik Mailvane Service 2010"), 1u);
    // The workers ended before the process: the last receive-log line of the stop is there.
    EXPECT_NE(Log("receive").find("Threads init Done"), std::string::npos);
}

TEST_F(ServiceRun, AConsoleWhoseOutputClosesGoesOnAndStopsAsCtrlCAsks) {
    // As `TarvikMailvane -console 2>&1 | head -c 1`, or a `| tee` that a Ctrl+C ends first: the reader of the
    // console's output goes away after one byte.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t console = ::fork();
    ASSERT_GE(console, 0);
    if (console == 0) {
        ::dup2(pipe[1], 1);
        ::dup2(pipe[1], 2);
        ::close(pipe[0]);
        ::close(pipe[1]);
        std::string program = kProgram, word = "-console";
        char* argv[] = {program.data(), word.data(), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(pipe[1]);
    char first = 0;
    EXPECT_EQ(::read(pipe[0], &first, 1), 1);
    ::close(pipe[0]);

    // It listens and serves, with nobody reading what it says.
    EXPECT_TRUE(GatewayUp()) << Log("receive");
    EXPECT_TRUE(DropForDemo("while nobody reads")) << Log("receive");
    Result fetched = Fetch();
    EXPECT_EQ(fetched.status, 0);
    EXPECT_EQ(fetched.output.rfind("count=1\n", 0), 0u) << fetched.output;

    // Ctrl+C stops it as it stops any console run: the workers end, the stop event is written, the status is 0.
    ASSERT_EQ(::kill(console, SIGINT), 0);
    EXPECT_EQ(WaitExit(console), 0);
    EXPECT_EQ(Count(Events(m_Root), "0x40000003: Tarvik Mailvane Service 2010"), 1u) << Events(m_Root);
}

TEST_F(ServiceRun, AccountAndPasswordOptions) {
    // An unknown user fails the installation; nothing is installed.
    Result unknown = Mailvane("-install -U:no-such-user-tarvik");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.output.find("Failed call to CreateService, Error:1057, "), std::string::npos) << unknown.output;
    EXPECT_FALSE(servicedb::RecordExists(kName));

    // A password is taken, warned about, and kept nowhere.
    Result withPassword = Mailvane("-install -U:root -P:Hunter2-secret");
    EXPECT_EQ(withPassword.status, 0) << withPassword.output;
    EXPECT_NE(withPassword.output.find("no password"), std::string::npos) << withPassword.output;
    ServiceConfig config;
    ASSERT_EQ(servicedb::ReadRecord(kName, config), 0u);
    EXPECT_EQ(config.serviceStartName, "root");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_Root.Path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(testsupport::ReadFile(entry.path()).find("Hunter2-secret"), std::string::npos) << entry.path();
        }
    }
}

TEST_F(ServiceRun, AnInstallationThatFailsLeavesNothingInstalled) {
    // The registry's folder given to another user: the service's entry can be made, its event source cannot.
    const std::string state = m_Root / "var/lib/tarvikmailvane";
    ASSERT_EQ(::chown(state.c_str(), 12345, static_cast<gid_t>(-1)), 0);
    Result failed = Mailvane("-install -U:root");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("Failed call to install service as an event log source, Error:5, Access is denied."),
              std::string::npos)
        << failed.output;
    EXPECT_FALSE(servicedb::RecordExists(kName));
    Result started = Mailvane("-start");
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.output.find("Failed to start the service, Error:1060, "), std::string::npos) << started.output;
    EXPECT_EQ(Count(Events(m_Root), "0x40000002"), 0u) << Events(m_Root);

    // Once the folder is in order again the same installation succeeds, and says so by its status alone.
    ASSERT_EQ(::chown(state.c_str(), 0, static_cast<gid_t>(-1)), 0);
    Result installed = Mailvane("-install -silent");
    EXPECT_EQ(installed.status, 0) << installed.output;
    EXPECT_TRUE(servicedb::RecordExists(kName));
    EXPECT_TRUE(SourceRegistered());
}

TEST_F(ServiceRun, TheManagerRunsTheServiceWhateverSwitchesItsCommandLineHolds) {
    // What a person is told of an unknown switch, the service manager's start does not care about.
    ASSERT_EQ(Mailvane("-install -silent -SCL:-bogus").status, 0);
    ServiceConfig config;
    ASSERT_EQ(servicedb::ReadRecord(kName, config), 0u);
    EXPECT_EQ(config.binaryPathName, kProgram + " -bogus");
    Result started = Mailvane("-start");
    EXPECT_EQ(started.status, 0) << started.output;
    EXPECT_EQ(Status().currentState, svc::kRunning);
    EXPECT_EQ(Mailvane("-stop").status, 0);
}

TEST_F(ServiceRun, NoActiveNetworkStopsTheStart) {
    if (std::system("unshare -n true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -n is not usable here";
    // A network namespace of its own has no interface up.
    Result run = RunCommand("unshare -n " + kProgram + " -console");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(Log("receive").find("No network resources available."), std::string::npos) << Log("receive");
    EXPECT_EQ(Log("receive").find("Threads init Done"), std::string::npos);
}

TEST_F(ServiceRun, AGatewayThatCannotListenFailsTheStartAndSaysWhy) {
    // A message waiting in the drop folder shows that filing does not go on alone.
    std::string waiting = DropFolder(m_Root) + "waiting.eml";
    testsupport::WriteFile(waiting, "To: demo@example.com\r\n\r\nHello.\r\n");
    struct Case {
        std::string port;  // as configured; empty: the demo's port, already taken
        const char* reason;
    };
    const Case cases[] = {
        {"", "Only one usage of each socket address"},       {"0", "the port is not a number from 1 to 65535"},
        {"abc", "the port is not a number from 1 to 65535"}, {"99999", "the port is not a number from 1 to 65535"},
        {"-5", "the port is not a number from 1 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        int taken = -1;
        std::string port = c.port;
        if (port.empty()) {
            port = std::to_string(m_Port);
            taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(m_Port));
            ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(taken, 1), 0);
        }
        SetPortText(port);
        std::filesystem::remove(LogFile(m_Root, "receive"));
        std::filesystem::remove(LogFile(m_Root, "pop3send"));
        const std::string said = "The POP3 gateway cannot listen on 127.0.0.1 port " + port + ": " + c.reason;

        Result run = Console();
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(said), std::string::npos) << run.output;
        EXPECT_NE(Log("pop3send").find("Pop3Socket Client socket create failed on Bind "), std::string::npos)
            << Log("pop3send");
        EXPECT_EQ(Log("receive").find("Threads init Done"), std::string::npos);
        EXPECT_NE(Events(m_Root).find("Error 0xC0000011: " + said), std::string::npos) << Events(m_Root);
        EXPECT_TRUE(std::filesystem::exists(waiting));
        if (taken >= 0)
            ::close(taken);
    }

    // Under the service manager the start fails with the gateway's own code, and the starter is told why.
    SetPortText("abc");
    ASSERT_EQ(Mailvane("-install -silent").status, 0);
    Result started = Mailvane("-start");
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.output.find("Failed to start the service, Error:1066, "), std::string::npos) << started.output;
    EXPECT_NE(started.output.find("The POP3 gateway cannot listen on 127.0.0.1 port abc: "), std::string::npos)
        << started.output;
    ServiceStatus status = Status();
    EXPECT_EQ(status.currentState, svc::kStopped);
    EXPECT_EQ(status.win32ExitCode, win32::kServiceSpecificError);
    EXPECT_EQ(status.serviceSpecificExitCode, 101u);
    EXPECT_TRUE(std::filesystem::exists(waiting));
}

TEST_F(ServiceRun, AContinueWhoseGatewayCannotListenEndsTheService) {
    ASSERT_EQ(Mailvane("-install -silent").status, 0);
    ASSERT_EQ(Mailvane("-start").status, 0);
    ASSERT_EQ(Mailvane("-pause").status, 0);
    // While paused, someone else takes the gateway's port.
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_Port));
    ASSERT_TRUE(WaitUntil([&] { return ::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0; }));
    ASSERT_EQ(::listen(taken, 1), 0);

    Result continued = Mailvane("-continue");
    EXPECT_EQ(continued.status, 1);
    EXPECT_NE(continued.output.find("Failed to continue the service, Error:1066, "), std::string::npos)
        << continued.output;
    EXPECT_NE(continued.output.find("The POP3 gateway cannot listen on 127.0.0.1 port " + std::to_string(m_Port)),
              std::string::npos)
        << continued.output;
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000005: "), 0u) << Events(m_Root);
    ServiceStatus status = Status();
    EXPECT_EQ(status.currentState, svc::kStopped);
    EXPECT_EQ(status.serviceSpecificExitCode, 101u);
    ::close(taken);
}

TEST_F(ServiceRun, AServiceUserThatCannotRunTheServiceIsToldWhatItLacks) {
    if (!::getpwnam("nobody"))
        GTEST_SKIP() << "no user nobody here";
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    // The install gave the settings folder to the service's user; an administrator takes it back.
    ASSERT_EQ(std::system(("chown -R root:root " + SettingsFolder(m_Root)).c_str()), 0);
    Result started = Mailvane("-start");
    EXPECT_EQ(started.status, 1);
    // The settings folder is root's alone (0750): that is the step and the path the administrator must fix.
    const std::string said =
        "Tarvik Mailvane Service 2010 could not start: the configuration cannot be read: " + Config() +
        " cannot be opened: Access is denied. (the service runs as user nobody)";
    EXPECT_NE(started.output.find("Failed to start the service, Error:1066, "), std::string::npos) << started.output;
    EXPECT_NE(started.output.find(said), std::string::npos) << started.output;
    EXPECT_NE(Events(m_Root).find("Error 0xC000000E: The service did not reach state 4: 1066, "), std::string::npos)
        << Events(m_Root);
    EXPECT_NE(Events(m_Root).find("The service reported: " + said), std::string::npos) << Events(m_Root);
    EXPECT_NE(Log("receive").find(said), std::string::npos);
    EXPECT_EQ(Status().serviceSpecificExitCode, 7u);

    // A settings folder the user cannot even enter is named as such, not the program folder that took its place.
    ASSERT_EQ(::chmod((m_Root / "var/lib/quorvel").c_str(), 0750), 0);
    ASSERT_TRUE(WaitUntil([] { return !servicedb::IsHostRunning(kName); }));
    started = Mailvane("-start");
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.output.find("could not start: the configuration cannot be read: the settings folder " +
                                  SettingsFolder(m_Root) +
                                  " cannot be entered: Access is denied. (the service "
                                  "runs as user nobody)"),
              std::string::npos)
        << started.output;
}

TEST_F(ServiceRun, AServiceInstalledForAUserOfItsOwnWritesItsEventsAndLogs) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can install the service for another user";
    const uid_t uid = nobody->pw_uid;
    // A fresh machine: no settings folder yet, and root's command line makes it first (the usage here).
    const std::string config = testsupport::ReadFile(Config());
    std::filesystem::remove_all(m_Root / "var/lib/quorvel");
    ASSERT_EQ(Mailvane("-help").status, 0);
    ASSERT_TRUE(std::filesystem::is_directory(SettingsFolder(m_Root)));

    Result installed = Mailvane("-install -silent -U:nobody");
    ASSERT_EQ(installed.status, 0) << installed.output;
    // What the install made for the service is the service's user's: its settings folder with what root's command
    // line logged there, and the event log.
    EXPECT_EQ(testsupport::Attributes(SettingsFolder(m_Root)).st_uid, uid);
    EXPECT_EQ(testsupport::Attributes(SettingsFolder(m_Root)).st_mode & 07777, 0750u);
    EXPECT_EQ(testsupport::Attributes(SettingsFolder(m_Root) + "Logs").st_uid, uid);
    EXPECT_EQ(testsupport::Attributes(LogFile(m_Root, "receive")).st_uid, uid);
    EXPECT_EQ(testsupport::Attributes(m_Root / "var/log/tarvikmailvane/events.log").st_uid, uid);
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000002: Tarvik Mailvane Service 2010 installed\n"), 1u);

    // The administrator writes the configuration (the folder owner's, 0600) and gives the service its drop folder;
    // the folders above it are open to pass, as on a machine (the demo layout keeps them to root's group).
    testsupport::WriteFile(Config(), config);
    ASSERT_EQ(::chmod(Config().c_str(), 0600), 0);
    ASSERT_EQ(::chown(Config().c_str(), uid, static_cast<gid_t>(-1)), 0);
    for (const char* folder : {"var/log", "var/spool", "var/spool/tarvikmailvane"})
        ASSERT_EQ(::chmod((m_Root / folder).c_str(), 0755), 0);
    ASSERT_EQ(::chown(DropFolder(m_Root).c_str(), uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chown((DropFolder(m_Root) + "demo_example_com").c_str(), uid, static_cast<gid_t>(-1)), 0);

    Result started = Mailvane("-start");
    ASSERT_EQ(started.status, 0) << started.output << Events(m_Root);
    EXPECT_EQ(Status().currentState, svc::kRunning);
    ASSERT_EQ(Mailvane("-stop").status, 0);
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000001: Tarvik Mailvane Service 2010 started\n"), 1u)
        << Events(m_Root);
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000003: Tarvik Mailvane Service 2010 stopped\n"), 1u);
    // Lines only the running service writes.
    EXPECT_NE(Log("receive").find("Loading acount demo_example_com mailbox "), std::string::npos) << Log("receive");
    EXPECT_EQ(testsupport::Attributes(LogFile(m_Root, "receive")).st_uid, uid);
}

TEST_F(ServiceRun, AConfigurationThatCannotBeParsedStopsTheStartWithTheParsersReason) {
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE TARVIK [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><TARVIK><accounts><mailbox destination=\"&l9;\"/></accounts></TARVIK>";
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    for (int i = 0; i < 100000; ++i)
        deep += "</a>";
    struct Case {
        const char* label;
        std::string config;
        std::string reason;  // what follows "cannot be parsed: "
    };
    const Case cases[] = {
        {"malformed", "<TARVIK><accounts></TARVIK>", "line 1, column 28: Opening and ending tag mismatch"},
        {"not UTF-8",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TARVIK><AdminVersion>\xff\xfe</AdminVersion></TARVIK>",
         "line 1, column 61: Input is not proper UTF-8"},
        {"100,000 deep", deep, "line 1, column "},
        {"entities expanding", laughs, "line 1, column "},
        {"100 MB", "<TARVIK>" + std::string(100 * 1024 * 1024, ' ') + "</TARVIK>",
         "cannot read " + Config() + ": File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::WriteFile(Config(), c.config);
        const std::string said = "Tarvik Mailvane Service 2010 could not start: the configuration " + Config() +
                                 " cannot be parsed: " + c.reason;
        Result run = Console();
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find(said), std::string::npos) << run.output.substr(0, 4000);
        EXPECT_EQ(run.output.find("names no account"), std::string::npos);
        EXPECT_NE(Events(m_Root).find("Error 0xC0000010: " + said), std::string::npos) << Events(m_Root);
    }
    // Under the service manager the start ends with the reader's own code.
    ASSERT_EQ(Mailvane("-install -silent").status, 0);
    Result started = Mailvane("-start");
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.output.find("cannot be parsed: cannot read " + Config() + ": File too large"), std::string::npos)
        << started.output;
    EXPECT_EQ(Status().serviceSpecificExitCode, 8u);
}

// A settings folder that the registry names through a folder another user owns, or through a link (as an older move
// of the Advanced page took it), is not used: that user could put a configuration of its own there at any time. The
// start fails and says why, and nothing is read or written there, no log either.
TEST_F(ServiceRun, ASettingsFolderReachedThroughAnotherUsersFolderIsNotUsed) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "needs root and the user nobody";
    const auto cases = testsupport::LayOutUntrustedSettingsFolders(m_Root, nobody->pw_uid, nobody->pw_gid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // A configuration there that names no account: a start that took it would fail for that, having logged there.
        testsupport::WriteFile(c.seen + "TarvikMailvane.config", "<TARVIK><accounts></accounts></TARVIK>");
        {
            Registry::Key key;
            ASSERT_EQ(Registry::CreateKey(Registry::Root::LocalMachine, "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1",
                                          Registry::kRead | Registry::kCreateSubKey | Registry::kSetValue, key),
                      0u);
            ASSERT_EQ(key.SetString("0099BP", c.folder), 0u);
        }
        Result run = Console();
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.output.find("could not start: the configuration cannot be read: the settings folder " + c.folder +
                                  " that the registry names is not used: " + c.why),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("names no account"), std::string::npos) << run.output;
        EXPECT_FALSE(std::filesystem::exists(c.seen + "Logs"));
        EXPECT_FALSE(std::filesystem::exists(c.seen + "TarvikMailvane.config.lock"));
    }
}

TEST_F(ServiceRun, FilesReadByNameThatAreNoRegularFilesAreRefusedWithoutWaiting) {
    const std::string store = m_Root / "var/lib/tarvikmailvane/registry.reg";
    struct Case {
        std::string fifo;
        std::string said;
    };
    const Case cases[] = {
        {Config(), Config() + " cannot be opened: it is not a regular file"},
        {store, "Registry: store " + store + " refused: it is not a regular file"},
        {store + ".lock", "Registry: lock file " + store + ".lock refused: it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fifo);
        std::filesystem::remove(Config());
        std::filesystem::remove(c.fifo);
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
        Result run = Console();
        EXPECT_EQ(run.status, 1) << run.output;  // 124 would be a run that waited on the FIFO
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        std::filesystem::remove(c.fifo);
    }
}

TEST_F(ServiceRun, EventsReachSyslogAsReadableTexts) {
    // A syslog socket below the machine root takes the events in place of the file.
    const std::string path = m_Root / "dev/log";
    std::filesystem::create_directories(m_Root / "dev");
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    pid_t child = Spawn({kProgram, "-console"});
    std::string datagrams;
    auto receive = [&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            datagrams.append(buffer, static_cast<size_t>(got)).append("\n");
        return datagrams;
    };
    EXPECT_TRUE(WaitUntil([&] { return receive().find(" started\n") != std::string::npos; })) << datagrams;
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(WaitExit(child), 0);
    receive();
    ::close(fd);
    EXPECT_NE(datagrams.find("]: Information 0x40000001: Tarvik Mailvane Service 2010 started\n"), std::string::npos)
        << datagrams;
    EXPECT_NE(datagrams.find("]: Information 0x40000003: Tarvik Mailvane Service 2010 stopped\n"), std::string::npos)
        << datagrams;
    EXPECT_EQ(Events(m_Root), "");
}

TEST_F(ServiceRun, DroppedMessageIsFetchedOverPop3) {
    ASSERT_EQ(Mailvane("-install -silent").status, 0);
    ASSERT_EQ(Mailvane("-start").status, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return Log("pop3send").find("POP3 gateway Accept 10 clients simultaneous.") != std::string::npos; }));
    Result empty = Fetch();
    ASSERT_EQ(empty.status, 0) << testsupport::ReadFile(ErrorFile());
    EXPECT_EQ(empty.output, "count=0\n");

    std::string message = "From: someone@example.org\nTo: demo@example.com\nSubject: end to end\n\nHello there.\n";
    testsupport::WriteFile(m_Root / "message.txt", message);
    Result dropped = RunCommand(std::string(TARVIK_BINARY_DIR "/tarvik-dropwriter --drop ") + DropFolder(m_Root) +
                                " -- someone@example.org demo@example.com < " + m_Root / "message.txt");
    ASSERT_EQ(dropped.status, 0);
    std::string mailbox = DropFolder(m_Root) + "demo_example_com/";
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code ec;
        return std::filesystem::directory_iterator(mailbox, ec) != std::filesystem::directory_iterator();
    }));
    Result fetched = Fetch();
    ASSERT_EQ(fetched.status, 0);
    EXPECT_EQ(fetched.output.rfind("count=1\n", 0), 0u) << fetched.output;
    EXPECT_NE(fetched.output.find("Subject: end to end\r\n\r\nHello there.\r\n"), std::string::npos) << fetched.output;

    ASSERT_EQ(Mailvane("-remove").status, 0);
    EXPECT_EQ(Status().currentState, svc::kStopped);
}

TEST_F(ServiceRun, TheDemoRootLaidOutForAUserServesMailAsThatUser) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    // What scripts/run does for "-install -U:nobody": the demo root laid out for the user, then the install.
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    Result started = Mailvane("-start");
    ASSERT_EQ(started.status, 0) << started.output << Events(m_Root);
    std::string uid;
    std::istringstream status(testsupport::ReadFile("/proc/" + std::to_string(Status().processId) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0)
            uid = line;
    EXPECT_EQ(uid.substr(0, uid.find('\t', 5)), "Uid:\t" + std::to_string(nobody->pw_uid));
    ASSERT_TRUE(WaitUntil(
        [&] { return Log("pop3send").find("POP3 gateway Accept 10 clients simultaneous.") != std::string::npos; }));

    testsupport::WriteFile(m_Root / "message.txt", "To: demo@example.com\nSubject: as nobody\n\nHello.\n");
    Result dropped = RunCommand(std::string(TARVIK_BINARY_DIR "/tarvik-dropwriter --drop ") + DropFolder(m_Root) +
                                " -- someone@example.org demo@example.com < " + m_Root / "message.txt");
    ASSERT_EQ(dropped.status, 0);
    const std::string mailbox = DropFolder(m_Root) + "demo_example_com/";
    EXPECT_TRUE(WaitUntil([&] {
        std::error_code ec;
        return std::filesystem::directory_iterator(mailbox, ec) != std::filesystem::directory_iterator();
    })) << Log("receive");
    Result fetched = Fetch();
    ASSERT_EQ(fetched.status, 0);
    EXPECT_EQ(fetched.output.rfind("count=1\n", 0), 0u) << fetched.output;

    ASSERT_EQ(Mailvane("-stop").status, 0);
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000001: Tarvik Mailvane Service 2010 started\n"), 1u)
        << Events(m_Root);
    EXPECT_EQ(Count(Events(m_Root), "Information 0x40000003: Tarvik Mailvane Service 2010 stopped\n"), 1u);
    ASSERT_EQ(Mailvane("-remove").status, 0);
}

TEST_F(ServiceRun, TheOwnUserRoadLeadsBackToRootWithTheMailStillServed) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    // The own-user road: the root laid out for the user, the install for it, mail filed as that user.
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    ASSERT_EQ(Mailvane("-start").status, 0) << Events(m_Root);
    ASSERT_TRUE(GatewayUp());
    ASSERT_TRUE(DropForDemo("filed as nobody")) << Log("receive");
    ASSERT_EQ(Mailvane("-stop").status, 0);
    ASSERT_EQ(Mailvane("-remove").status, 0);

    // Back to root: the root laid out for root again, and everything the user held is root's once more.
    Result laid = DemoRoot(m_Root.Path(), "root");
    ASSERT_EQ(laid.status, 0) << laid.output;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_Root.Path()))
        EXPECT_EQ(testsupport::Attributes(entry.path()).st_uid, 0u) << entry.path();

    // The console run as root serves the mail the user's service filed, and moves nothing aside.
    const pid_t console = Spawn({kProgram, "-console"}, m_Root / "console.txt");
    ASSERT_TRUE(GatewayUp(2)) << testsupport::ReadFile(m_Root / "console.txt");
    Result fetched = Fetch();
    EXPECT_EQ(fetched.output.rfind("count=1\n", 0), 0u) << fetched.output << Log("receive");
    EXPECT_NE(fetched.output.find("Subject: filed as nobody"), std::string::npos);
    ASSERT_EQ(::kill(console, SIGTERM), 0);
    EXPECT_EQ(WaitExit(console), 0);
    EXPECT_TRUE(SetAside().empty());
    EXPECT_EQ(Count(Events(m_Root), "0x80000012"), 0u) << Events(m_Root);

    // And the road there again: laid out for the user, installed, served as that user.
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    ASSERT_EQ(Mailvane("-start").status, 0) << Events(m_Root);
    ASSERT_TRUE(GatewayUp(3));
    fetched = Fetch();
    EXPECT_EQ(fetched.output.rfind("count=1\n", 0), 0u) << fetched.output << Log("receive");
    ASSERT_EQ(Mailvane("-remove").status, 0);
    EXPECT_TRUE(SetAside().empty());
}

TEST_F(ServiceRun, TheOwnUserRoadCarriesEveryAccountsMailBothWays) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    // A second account beside the demo one, mail for both filed as the user.
    AddAccount();
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    ASSERT_EQ(Mailvane("-start").status, 0) << Events(m_Root);
    ASSERT_TRUE(GatewayUp());
    ASSERT_TRUE(DropForDemo("to demo as nobody")) << Log("receive");
    ASSERT_TRUE(DropForDemo("to you as nobody", "you@example.com")) << Log("receive");
    ASSERT_EQ(Mailvane("-remove").status, 0);

    // Back to root: both accounts' mail is served, and one more message is filed for the second as root.
    Result laid = DemoRoot(m_Root.Path(), "root");
    ASSERT_EQ(laid.status, 0) << laid.output;
    pid_t console = Spawn({kProgram, "-console"}, m_Root / "console.txt");
    ASSERT_TRUE(GatewayUp(2)) << testsupport::ReadFile(m_Root / "console.txt");
    EXPECT_NE(Fetch().output.find("Subject: to demo as nobody"), std::string::npos) << Log("receive");
    Result fetched = Fetch("you@example.com", "you");
    EXPECT_EQ(fetched.output.rfind("count=1\n", 0), 0u) << fetched.output << Log("receive");
    EXPECT_NE(fetched.output.find("Subject: to you as nobody"), std::string::npos);
    ASSERT_TRUE(DropForDemo("to you as root", "you@example.com")) << Log("receive");
    ASSERT_EQ(::kill(console, SIGTERM), 0);
    EXPECT_EQ(WaitExit(console), 0);

    // And to the user again: what root filed goes with it.
    laid = DemoRoot(m_Root.Path(), "nobody");
    ASSERT_EQ(laid.status, 0) << laid.output;
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    ASSERT_EQ(Mailvane("-start").status, 0) << Events(m_Root);
    ASSERT_TRUE(GatewayUp(3));
    EXPECT_EQ(Fetch("you@example.com", "you").output.rfind("count=2\n", 0), 0u) << Log("receive");
    EXPECT_EQ(Fetch().output.rfind("count=1\n", 0), 0u) << Log("receive");
    ASSERT_EQ(Mailvane("-remove").status, 0);
    EXPECT_TRUE(SetAside().empty());
    EXPECT_EQ(Count(Events(m_Root), "0x80000012"), 0u) << Events(m_Root);
}

// A process of user nobody, left running by the service's former user, that puts a link to `target` in the place of
// each of `folders` as soon as whoever walks the folder has listed it and closed it again, and keeps it there.
class NobodysSwaps {
  public:
    NobodysSwaps(const std::vector<std::string>& folders, const std::string& target) : m_Folders(folders) {
        // Made before the process starts: it only renames and links.
        for (const std::string& folder : folders)
            m_Moved.push_back(folder + ".real");
        m_Watched.resize(folders.size(), -1);
        m_Process = std::make_unique<NobodysProcess>(
            [this] {
                m_Watch = ::inotify_init1(IN_CLOEXEC);
                for (size_t i = 0; i < m_Folders.size(); ++i)
                    m_Watched[i] = ::inotify_add_watch(m_Watch, m_Folders[i].c_str(), IN_CLOSE_NOWRITE | IN_ONLYDIR);
                return m_Watch >= 0;
            },
            [this, &target] { Swap(target.c_str()); });
    }

    bool Ready() const { return m_Process->Ready(); }

  private:
    void Swap(const char* target) {
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_Watch, buffer, sizeof buffer);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof *event + event->len);
                for (size_t i = 0; i < m_Folders.size(); ++i) {
                    // The folder itself was closed: its listing is done.
                    if (event->wd == m_Watched[i] && event->len == 0 &&
                        ::rename(m_Folders[i].c_str(), m_Moved[i].c_str()) == 0)
                        (void)::symlink(target, m_Folders[i].c_str());
                }
            }
        }
    }

    std::vector<std::string> m_Folders;
    std::vector<std::string> m_Moved;
    std::vector<int> m_Watched;
    int m_Watch = -1;
    std::unique_ptr<NobodysProcess> m_Process;
};

// A third user's folder (uid 4242, mode 0755) with files of the names `names` (mode 0644).
std::string ThirdUsersFolder(const testsupport::TempRoot& root, const std::vector<std::string>& names) {
    const std::string third = root / "third";
    std::filesystem::create_directories(third);
    for (const std::string& name : names) {
        testsupport::WriteFile(third + "/" + name, "the third user's");
        ::chmod((third + "/" + name).c_str(), 0644);
        ::chown((third + "/" + name).c_str(), 4242, 4242);
    }
    ::chmod(third.c_str(), 0755);
    ::chown(third.c_str(), 4242, 4242);
    return third;
}

void ExpectThirdUsersFolderUntouched(const std::string& third) {
    EXPECT_EQ(testsupport::Attributes(third).st_uid, 4242u);
    EXPECT_EQ(testsupport::Attributes(third).st_mode & 07777, 0755u);
    for (const auto& entry : std::filesystem::directory_iterator(third)) {
        EXPECT_EQ(testsupport::Attributes(entry.path()).st_uid, 4242u) << entry.path();
        EXPECT_EQ(testsupport::Attributes(entry.path()).st_mode & 07777, 0644u) << entry.path();
    }
}

TEST_F(ServiceRun, TheWayBackToRootChangesNothingThroughANameTheFormerUserSwapsForALink) {
    if (!::getpwnam("nobody") || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    ASSERT_EQ(Mailvane("-remove").status, 0);
    // The user's log folder and mailbox folder hold files of the same names as a third user's folder.
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i)
        names.push_back(Format("f%03d", i));
    const std::string logs = SettingsFolder(m_Root) + "Logs";
    const std::string mailbox = DropFolder(m_Root) + "demo_example_com";
    for (const std::string& folder : {logs, mailbox})
        for (const std::string& name : names)
            testsupport::WriteFile(folder + "/" + name, "the user's");
    ASSERT_EQ(std::system(("chown -R nobody " + logs + " " + mailbox).c_str()), 0);
    const std::string third = ThirdUsersFolder(m_Root, names);

    // The way back to root while a process the user left running swaps both folders for links to it.
    {
        NobodysSwaps swaps({logs, mailbox}, third);
        ASSERT_TRUE(swaps.Ready());
        Result laid = DemoRoot(m_Root.Path(), "root");
        EXPECT_EQ(laid.status, 0) << laid.output;
    }
    ExpectThirdUsersFolderUntouched(third);
    // What the user held is root's, but for a link it may have left in a folder's place, and the folder it moved
    // away meanwhile, if that was the mailbox folder: no account's.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_Root.Path())) {
        if (entry.path().string().rfind(third, 0) != 0 && !entry.is_symlink() &&
            entry.path().string().find("demo_example_com.real") == std::string::npos) {
            EXPECT_EQ(testsupport::Attributes(entry.path()).st_uid, 0u) << entry.path();
        }
    }
}

TEST_F(ServiceRun, ALinkTheFormerUserLeftIsNamedAsALinkAndNothingBehindItChanges) {
    if (!::getpwnam("nobody") || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    ASSERT_EQ(Mailvane("-remove").status, 0);
    // While the drop folder was its, the user put a link to a third user's folder in the mailbox folder's place.
    const std::string third = ThirdUsersFolder(m_Root, {"a.eml", "b.eml"});
    const std::string mailbox = DropFolder(m_Root) + "demo_example_com";
    std::filesystem::remove_all(mailbox);
    ASSERT_EQ(::symlink(third.c_str(), mailbox.c_str()), 0);
    ASSERT_EQ(::lchown(mailbox.c_str(), 65534, 65534), 0);

    // The way back to root, then a layout for the next install or tarvik-config: the link is named with the step
    // that removes it, and nothing behind it changes.
    Result laid = DemoRoot(m_Root.Path(), "root");
    EXPECT_EQ(laid.status, 0) << laid.output;
    EXPECT_NE(laid.output.find(mailbox +
                               " is a symbolic link of another user: left as it is, nothing behind it "
                               "followed or changed; remove it (rm " +
                               mailbox + ")"),
              std::string::npos)
        << laid.output;
    EXPECT_EQ(DemoRoot(m_Root.Path(), "").status, 0);
    ExpectThirdUsersFolderUntouched(third);

    // The install says the same, and the step it names lets it go through.
    Result refused = Mailvane("-install");
    EXPECT_EQ(refused.status, 1);
    const std::string said = "the mailbox folder " + mailbox +
                             "/ is a symbolic link that user nobody made, not to root, the service's user: remove the "
                             "link first (rm " +
                             mailbox + ")";
    EXPECT_NE(refused.output.find(said), std::string::npos) << refused.output;
    ExpectThirdUsersFolderUntouched(third);
    const std::string step = testsupport::Between(refused.output, "remove the link first (", ")");
    ASSERT_EQ(std::system(step.c_str()), 0) << step;
    ExpectThirdUsersFolderUntouched(third);
    EXPECT_EQ(Mailvane("-install -silent").status, 0);
    ASSERT_EQ(Mailvane("-remove").status, 0);
}

TEST_F(ServiceRun, TheWayBackToRootNamesTheAccountsWhoseMailTheFormerUserKeepsOutsideTheDropFolder) {
    if (!::getpwnam("nobody") || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    const std::string elsewhere = m_Root / "var/lib/tarvikmailvane/";
    AddAccount(elsewhere);
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    ASSERT_EQ(Mailvane("-remove").status, 0);

    Result laid = DemoRoot(m_Root.Path(), "root");
    EXPECT_EQ(laid.status, 0) << laid.output;
    const std::string said =
        "WARNING: the configuration was another user's, and it keeps the mail of these accounts "
        "outside the drop folder " +
        DropFolder(m_Root).substr(0, DropFolder(m_Root).size() - 1) + ": you@example.com (" + elsewhere + ")";
    EXPECT_EQ(Count(laid.output, said), 1u) << laid.output;
    EXPECT_NE(laid.output.find("Check each with tarvik-config before the first start as root."), std::string::npos);
    // Said on the way back from that user only.
    EXPECT_EQ(DemoRoot(m_Root.Path(), "root").output.find("WARNING"), std::string::npos);

    // The install and every start as root say it too, until root saves the configuration anew.
    Result installed = RunCommand("{ " + kProgram + " -install -silent 2>&1; }");
    EXPECT_EQ(installed.status, 0) << installed.output;
    const std::string warning =
        "The configuration is the one user nobody wrote, and it keeps the mail of these "
        "accounts outside the drop folder: you@example.com (" +
        elsewhere + "). That user chose those folders";
    EXPECT_EQ(Count(installed.output, "WARNING: " + warning), 1u) << installed.output;
    ASSERT_EQ(Mailvane("-start").status, 0);
    ASSERT_TRUE(GatewayUp());
    EXPECT_EQ(Count(Events(m_Root), "Warning 0x80000013: " + warning), 2u) << Events(m_Root);
    ASSERT_EQ(Mailvane("-stop").status, 0);
    const std::string saved = Config() + ".saved";
    testsupport::WriteFile(saved, testsupport::ReadFile(Config()));
    ASSERT_EQ(::rename(saved.c_str(), Config().c_str()), 0);
    ASSERT_EQ(Mailvane("-start").status, 0);
    ASSERT_TRUE(GatewayUp(2));
    EXPECT_EQ(Count(Events(m_Root), "0x80000013"), 2u) << Events(m_Root);
    ASSERT_EQ(Mailvane("-remove").status, 0);
}

TEST_F(ServiceRun, AnInstallRefusesWhatAUserOtherThanRootAndItsOwnHoldsAndNamesTheStepThatGivesItOver) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can give files to other users";
    const uid_t other = 4242;  // a user of no name, neither root nor nobody
    const std::string settings = SettingsFolder(m_Root);
    const std::string mailbox = DropFolder(m_Root) + "demo_example_com/";
    struct Case {
        const char* label;
        std::string path;  // given to `owner` before the install
        uid_t owner;
        const char* install;  // the switches
        std::string said;
    };
    const Case cases[] = {
        // An earlier install's settings folder: a root service would run on what that user wrote there.
        {"settings folder", settings, nobody->pw_uid, "-install",
         "the settings folder " + settings +
             " belongs to user nobody, not to root, the service's user: give it over first (chown -R root: " +
             settings.substr(0, settings.size() - 1) + ")"},
        {"configuration", Config(), nobody->pw_uid, "-install",
         "the configuration " + Config() +
             " belongs to user nobody, not to root, the service's user: give it over first (chown root: " + Config() +
             ")"},
        {"mailbox folder", mailbox, nobody->pw_uid, "-install",
         "the mailbox folder " + mailbox +
             " belongs to user nobody, not to root, the service's user: give it over first (chown -R root: " +
             mailbox.substr(0, mailbox.size() - 1) + ")"},
        {"another user's mailbox folder", mailbox, other, "-install -U:nobody",
         "the mailbox folder " + mailbox +
             " belongs to user 4242, neither to root nor to the service's user nobody: give it over first (chown -R "
             "nobody: " +
             mailbox.substr(0, mailbox.size() - 1) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        const size_t installs = Count(Events(m_Root), "0x40000002");
        Result refused = Mailvane(c.install);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find("CNTService::Install, the service TarvikMailvane is not installed: " + c.said),
                  std::string::npos)
            << refused.output;
        EXPECT_FALSE(servicedb::RecordExists(kName));
        EXPECT_EQ(Count(Events(m_Root), "0x40000002"), installs) << Events(m_Root);
        // The step it names gives the place over, and the install goes through.
        const std::string step = testsupport::Between(refused.output, "give it over first (", ")");
        ASSERT_EQ(std::system(step.c_str()), 0) << step;
        Result installed = Mailvane(std::string(c.install) + " -silent");
        EXPECT_EQ(installed.status, 0) << installed.output;
        ASSERT_EQ(Mailvane("-remove").status, 0);
        // What the install for nobody gave it goes back to root for the next case.
        ASSERT_EQ(std::system(("chown -R root:root " + settings + " " + mailbox).c_str()), 0);
    }
}

TEST_F(ServiceRun, AStartThatFindsMailboxFoldersOfAnotherUserSaysOnceWhereTheirMailIsAndHowItComesBack) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can give files to other users";
    // The mailbox folder with a message its earlier owner filed, and the console run as root.
    const std::string mailbox = DropFolder(m_Root) + "demo_example_com";
    testsupport::WriteFile(mailbox + "/0123456789abcdef0123456789abcdef.eml",
                           "To: demo@example.com\r\nSubject: filed before\r\n\r\nHello.\r\n");
    ASSERT_EQ(std::system(("chown -R nobody " + mailbox).c_str()), 0);
    pid_t console = Spawn({kProgram, "-console"}, m_Root / "console.txt");
    ASSERT_TRUE(GatewayUp());
    EXPECT_EQ(Fetch().output, "count=0\n");
    ASSERT_EQ(::kill(console, SIGTERM), 0);
    EXPECT_EQ(WaitExit(console), 0);
    const std::vector<std::string> aside = SetAside();
    ASSERT_EQ(aside.size(), 1u);
    const std::string where = DropFolder(m_Root) + aside[0];

    // Said loudly (a warning in the event log) and in the receive log, each with where the mail is and the way back.
    const std::string events = Events(m_Root);
    EXPECT_EQ(Count(events,
                    "Warning 0x80000012: Mailbox folders of another user were found in the drop folder, and "
                    "the mail in them is served no more: " +
                        mailbox + " of user nobody, now " + where +
                        ". To bring it back, stop the service, give each folder to the service's user (chown "
                        "-R root: FOLDER) and move what a folder moved aside holds into the mailbox folder "
                        "whose name it had.\n"),
              1u)
        << events;
    const std::string line =
        "The mail in it is served no more: to bring it back, stop the service, give the folder to "
        "user root (chown -R root: " +
        where + ") and move what it holds into " + mailbox;
    EXPECT_EQ(Count(Log("receive"), line), 1u) << Log("receive");
    EXPECT_NE(testsupport::ReadFile(m_Root / "console.txt").find(line), std::string::npos);

    // The way back, as the line says it; the next start serves the mail and has nothing more to say.
    ASSERT_EQ(std::system(("chown -R root: " + where + " && mv " + where + "/* " + mailbox + "/").c_str()), 0);
    console = Spawn({kProgram, "-console"}, m_Root / "console.txt");
    ASSERT_TRUE(GatewayUp(2));
    Result fetched = Fetch();
    EXPECT_EQ(fetched.output.rfind("count=1\n", 0), 0u) << fetched.output;
    EXPECT_NE(fetched.output.find("Subject: filed before"), std::string::npos);
    ASSERT_EQ(::kill(console, SIGTERM), 0);
    EXPECT_EQ(WaitExit(console), 0);
    EXPECT_EQ(Count(Events(m_Root), "0x80000012"), 1u);
}

TEST_F(ServiceRun, AServiceOfItsOwnUserFindsASettingsFolderMovedElsewhereAndSaysWhenItCannotLearnWhere) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    // The Advanced page's move: the configuration goes into the new folder, which the registry then names, and the
    // folder is given to the service's user.
    const std::string moved = m_Root / "newsettings/";
    std::filesystem::create_directories(moved);
    ASSERT_EQ(::rename(Config().c_str(), (moved + "TarvikMailvane.config").c_str()), 0);
    {
        Registry::Key key;
        ASSERT_EQ(Registry::CreateKey(Registry::Root::LocalMachine, "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1",
                                      Registry::kRead | Registry::kCreateSubKey | Registry::kSetValue, key),
                  0u);
        ASSERT_EQ(key.SetString("0099BP", moved), 0u);
    }
    ASSERT_EQ(std::system(("chown -R nobody " + moved).c_str()), 0);
    // The store stays root's alone.
    EXPECT_EQ(testsupport::Attributes(m_Root / "var/lib/tarvikmailvane/registry.reg").st_mode & 07777, 0600u);

    Result started = Mailvane("-start");
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(WaitUntil([&] {
        return testsupport::ReadFile(LogFileIn(moved, "receive")).find("Threads init Done") != std::string::npos;
    }));
    ASSERT_EQ(Mailvane("-stop").status, 0);

    // Where it cannot learn where its folder is, it says that, not that a file is missing at the old place.
    ASSERT_EQ(::unlink((m_Root / "var/lib/tarvikmailvane/registry.published.reg").c_str()), 0);
    ASSERT_TRUE(WaitUntil([] { return !servicedb::IsHostRunning(kName); }));
    started = Mailvane("-start");
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.output.find("could not start: the configuration cannot be read: where the settings folder is "
                                  "cannot be read: " +
                                  m_Root / "var/lib/tarvikmailvane/registry.reg" + ": Access is denied."),
              std::string::npos)
        << started.output;
    EXPECT_EQ(started.output.find("TarvikMailvane.config cannot be opened"), std::string::npos) << started.output;
    ASSERT_EQ(Mailvane("-remove").status, 0);
}

TEST_F(ServiceRun, TheDemoRootsMissingFoldersAboveItLetItsUserPassAndOnesItCannotPassAreSaid) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    // A root below folders that are not there yet: laid out for the user, installed and started as it.
    const std::string deeper = m_Root / "a/b/demo";
    ASSERT_EQ(DemoRoot(deeper, "nobody").status, 0);
    std::string config = testsupport::ReadFile(deeper + "/var/lib/quorvel/tarvikmailvane/TarvikMailvane.config");
    config =
        std::regex_replace(config, std::regex("ServerPort=\"11110\""), "ServerPort=\"" + std::to_string(m_Port) + "\"");
    testsupport::WriteFile(deeper + "/var/lib/quorvel/tarvikmailvane/TarvikMailvane.config", config);
    ::setenv("TARVIK_SYSROOT", deeper.c_str(), 1);
    Result installed = Mailvane("-install -silent -U:nobody");
    Result started = Mailvane("-start");
    Result removed = Mailvane("-remove");
    ::setenv("TARVIK_SYSROOT", m_Root.Path().c_str(), 1);
    EXPECT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(started.status, 0) << started.output;
    EXPECT_EQ(removed.status, 0) << removed.output;

    // A folder above the root that the user may not pass is the machine's: said, not changed.
    ASSERT_EQ(::chmod((m_Root / "a").c_str(), 0700), 0);
    Result refused = DemoRoot(m_Root / "a/c/demo", "nobody");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("demo-root: the user nobody cannot pass the folder " + m_Root / "a" +
                                  " on the way to " + m_Root / "a/c/demo"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(testsupport::Attributes(m_Root / "a").st_mode & 07777, 0700u);
}

TEST_F(ServiceRun, ARelativeMachineRootIsTakenAsTheFolderItNamesFromWhereTheCommandRuns) {
    // As "TARVIK_SYSROOT=build/demo" is typed in the clone: the service it starts runs from "/".
    const std::filesystem::path root(m_Root.Path());
    const std::string here =
        "cd " + root.parent_path().string() + " && TARVIK_SYSROOT=" + root.filename().string() + " " + kProgram + " ";
    Result installed = RunCommand(here + "-install -silent");
    ASSERT_EQ(installed.status, 0) << installed.output;
    Result started = RunCommand(here + "-start");
    EXPECT_EQ(started.status, 0) << started.output;
    EXPECT_EQ(Status().currentState, svc::kRunning);
    EXPECT_TRUE(GatewayUp());
    EXPECT_EQ(RunCommand(here + "-remove").status, 0);
}

// Root's commands when the service runs as a user of its own: that user owns the settings folder with the logs and
// the event log file, and may open whatever others left open to it; none of that may hold or mislead root.
class ServiceRunWithItsUser : public ServiceRun {
  protected:
    void SetUp() override {
        ServiceRun::SetUp();
        if (!::getpwnam("nobody") || ::geteuid() != 0)
            GTEST_SKIP() << "only root can install the service for another user";
        m_Nobody = ::getpwnam("nobody")->pw_uid;
    }

    // A command of root's that a lock could hold: bounded, so a command that waits fails (124) instead of the test.
    Result Bounded(const std::string& arguments) { return RunCommand("timeout 120 " + kProgram + " " + arguments); }

    std::string EventFile() { return m_Root / "var/log/tarvikmailvane/events.log"; }

    uid_t m_Nobody = 0;
};

TEST_F(ServiceRunWithItsUser, LocksTheUserHoldsOnItsLogsCostRootsCommandsAtMostTheirEntries) {
    // The README's own-user road, while the service's user holds today's receive log and the event log for good.
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    NobodysLock receive(LogFile(m_Root, "receive"), NobodysLock::ExclusiveFlock);
    NobodysLock events(EventFile(), NobodysLock::ExclusiveFlock);
    ASSERT_TRUE(receive.Held());
    ASSERT_TRUE(events.Held());

    Result started = Bounded("-start");
    EXPECT_NE(started.status, 124) << "-start waited";
    EXPECT_TRUE(WaitUntil([&] { return Status().currentState == svc::kRunning; })) << started.output;
    Result stopped = Bounded("-stop -T:3000");
    EXPECT_NE(stopped.status, 124) << "-stop -T:3000 waited";
    EXPECT_TRUE(WaitUntil([&] { return Status().currentState == svc::kStopped; })) << stopped.output;
    Result removed = Bounded("-remove");
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_FALSE(servicedb::RecordExists(kName));
    Result installed = Bounded("-install -silent -U:nobody");
    EXPECT_EQ(installed.status, 0) << installed.output;
    EXPECT_TRUE(servicedb::RecordExists(kName));
    EXPECT_TRUE(SourceRegistered());
}

TEST_F(ServiceRunWithItsUser, MailThatWaitedForTheStartIsSaidToBeFiledAMinuteLater) {
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    // Dropped by root while the service is not running: its user can take no lease on root's file.
    testsupport::WriteFile(m_Root / "message.txt", "To: demo@example.com\nSubject: waited\n\nHello.\n");
    ASSERT_EQ(RunCommand(std::string(TARVIK_BINARY_DIR "/tarvik-dropwriter --drop ") + DropFolder(m_Root) +
                         " -- someone@example.org demo@example.com < " + m_Root / "message.txt")
                  .status,
              0);
    ASSERT_EQ(Mailvane("-start").status, 0);
    const std::regex said(
        "may still be written: it changed a moment ago; it is filed at [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "\\(in 60 s\\) unless it is written meanwhile");
    EXPECT_TRUE(WaitUntil([&] { return std::regex_search(Log("receive"), said); })) << Log("receive");
    ASSERT_EQ(Mailvane("-remove").status, 0);
}

TEST_F(ServiceRunWithItsUser, AnInstallThatWaitsForTheEventLogHasGivenTheServiceWhatItNeedsFirst) {
    // Installed once and removed: the event log file stays the user's. An administrator takes the settings folder
    // back, so the next install must give it again, and the user holds the event log meanwhile.
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    ASSERT_EQ(Mailvane("-remove").status, 0);
    ASSERT_EQ(std::system(("chown -R root:root " + SettingsFolder(m_Root)).c_str()), 0);
    NobodysLock events(EventFile(), NobodysLock::ExclusiveFlock);
    ASSERT_TRUE(events.Held());

    // Whether it ends or is cut short while it waits for the event log, what it installed is whole: the service's
    // user has its settings folder, and the service starts.
    Result installed = Bounded("-install -silent -U:nobody");
    EXPECT_EQ(installed.status, 0) << "cut short while it waited";
    EXPECT_EQ(testsupport::Attributes(SettingsFolder(m_Root)).st_uid, m_Nobody);
    Result started = Bounded("-start");
    EXPECT_EQ(started.status, 0) << started.output;
}

TEST_F(ServiceRunWithItsUser, NamesTheUserPutsIntoItsSettingsFolderLeadRootNowhereElse) {
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    // Before the install: a root-only file elsewhere with a second name in the settings folder, as today's log.
    const std::string secret = m_Root / "secret";
    testsupport::WriteFile(secret, "root's alone");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    std::filesystem::create_directories(SettingsFolder(m_Root) + "Logs");
    std::filesystem::create_hard_link(secret, LogFile(m_Root, "receive"));
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    EXPECT_EQ(testsupport::ReadFile(secret), "root's alone");
    EXPECT_EQ(testsupport::Attributes(secret).st_uid, 0u);
    EXPECT_EQ(testsupport::Attributes(SettingsFolder(m_Root)).st_uid, m_Nobody);

    // Afterwards the user puts a link to a folder of root's in the place of its log folder.
    const std::string roots = m_Root / "var/lib/tarvikmailvane/";
    std::filesystem::rename(SettingsFolder(m_Root) + "Logs", SettingsFolder(m_Root) + "Logs.old");
    std::filesystem::create_symlink(roots, SettingsFolder(m_Root) + "Logs");
    EXPECT_EQ(Bounded("-stop").status, 0);
    for (const auto& entry : std::filesystem::directory_iterator(roots))
        EXPECT_EQ(entry.path().filename().string().rfind("Tarvikzer3iredazi_", 0), std::string::npos) << entry.path();
}

TEST_F(ServiceRunWithItsUser, NoUserCanHoldTheServiceDatabaseAgainstRoot) {
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    const std::string lock = m_Root / "var/lib/tarvikmailvane/services/.lock";
    std::filesystem::create_directories(m_Root / "var/lib/tarvikmailvane/services");
    struct Case {
        const char* label;
        NobodysLock::Kind kind;
    };
    const Case cases[] = {{"a shared flock", NobodysLock::SharedFlock},
                          {"a read record lock", NobodysLock::ReadRecordLock}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The lock file as an earlier version left it: open to every user, one of whom holds it.
        std::filesystem::remove(lock);
        testsupport::WriteFile(lock, "");
        ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
        NobodysLock held(lock, c.kind);
        ASSERT_TRUE(held.Held());

        Result installed = Bounded("-install -U:nobody");
        EXPECT_EQ(installed.status, 0) << installed.output;
        EXPECT_TRUE(servicedb::RecordExists(kName));
        // From now on it is root's alone.
        EXPECT_EQ(testsupport::Attributes(lock).st_uid, 0u);
        EXPECT_EQ(testsupport::Attributes(lock).st_mode & 07777, 0600u);
        Result removed = Bounded("-remove");
        EXPECT_EQ(removed.status, 0) << removed.output;
        EXPECT_FALSE(servicedb::RecordExists(kName));
    }
}

TEST_F(ServiceRunWithItsUser, AReadLockOnAStalePidFileNeitherShowsTheServiceRunningNorStopsItsStart) {
    ASSERT_EQ(Mailvane("-install -silent").status, 0);
    ASSERT_EQ(Mailvane("-start").status, 0);
    // The supervisor and its service killed: the pid file stays, and every user may read it (the run folder is
    // open to pass, as on a machine).
    pid_t host = 0;
    ASSERT_TRUE(servicedb::IsHostRunning(kName, &host));
    const pid_t service = static_cast<pid_t>(Status().processId);
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ::kill(service, SIGKILL);
    ASSERT_TRUE(WaitUntil([] { return !servicedb::IsHostRunning(kName); }));
    for (const char* folder : {"", "run", "run/tarvikmailvane"})
        ASSERT_EQ(::chmod((m_Root / folder).c_str(), 0755), 0);
    NobodysLock held(servicedb::PidPath(kName), NobodysLock::ReadRecordLock);
    ASSERT_TRUE(held.Held());

    EXPECT_FALSE(servicedb::IsHostRunning(kName));
    Result started = Bounded("-start");
    EXPECT_EQ(started.status, 0) << started.output;
    EXPECT_EQ(Status().currentState, svc::kRunning);
    EXPECT_EQ(Bounded("-stop").status, 0);
}

TEST_F(ServiceRunWithItsUser, SilentControlConnectionsOfTheUserHoldNoneOfRootsControls) {
    // The service's user keeps the control socket's queue full with connections that never send a request (eight
    // processes, twenty each); root's stop and remove still keep their bound, and what root is told is what
    // happens: a control it was told had failed does not take effect afterwards.
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    ASSERT_EQ(Mailvane("-install -silent -U:nobody").status, 0);
    for (const char* command : {"-stop -T:3000", "-remove"}) {
        SCOPED_TRACE(command);
        Result started = Bounded("-start");
        ASSERT_EQ(started.status, 0) << started.output;
        for (const char* folder : {"", "run", "run/tarvikmailvane"})
            ASSERT_EQ(::chmod((m_Root / folder).c_str(), 0755), 0);
        NobodysSilentCallers callers(servicedb::SocketPath(kName), 8, 20);
        ASSERT_TRUE(callers.Connected());

        Result done = Bounded(command);
        EXPECT_EQ(done.status, 0) << done.output;
        if (done.status == 0) {
            EXPECT_EQ(Status().currentState, svc::kStopped);
        } else {
            EXPECT_FALSE(WaitUntil([&] { return Status().currentState == svc::kStopped; }))
                << "what root was told had failed took effect later";
            return;
        }
    }
    EXPECT_FALSE(servicedb::RecordExists(kName));
}

}  // namespace
