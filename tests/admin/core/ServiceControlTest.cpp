// The administration program's service control against real services: the test service installed under the
// service's own name below a private machine root, run by real supervisors. Query, start, stop with dependents,
// the stop's time-out, the monitor, and the questions before a start.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/ServiceTestSupport.h"
#include "admin/core/ServiceStart.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "foundation/Utility.h"
#include "platform/MachineRoot.h"

namespace {

using admin::MessageAnswer;
using admintext::StringId;
using namespace std::chrono_literals;
namespace svc = platform::svc;
namespace win32 = platform::win32;

constexpr const char* kService = CTarvikMvaneApp::kServiceName;

std::string Text(StringId id) {
    return admintext::LoadText(id, admintext::UiLanguage::English);
}

// The service page as the monitor sees it: what it was handed (as the page shows it), in order.
class RecordingView : public admin::CServiceStateView {
  public:
    bool IsInitialised() const override {
        ++m_Asked;
        return m_Initialised;
    }
    void PostServiceState(uint32_t state, const std::string&) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Posts.push_back(admin::ShownState(state));
        m_Posted.notify_all();
    }
    // Waits until `count` states have come; the last of them, or nothing after a generous bound.
    std::optional<admin::ServiceShown> WaitForPost(size_t count) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Posted.wait_for(lock, 30s, [&] { return m_Posts.size() >= count; }))
            return std::nullopt;
        return m_Posts[count - 1];
    }
    size_t PostCount() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Posts.size();
    }

    std::atomic<bool> m_Initialised{false};
    mutable std::atomic<int> m_Asked{0};

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Posted;
    std::vector<admin::ServiceShown> m_Posts;
};

class ServiceControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        admintest::UseTestSupervisor();
        admintext::SetLanguage(admintext::UiLanguage::English);
        m_App.m_SettingsFolder = m_Root / "settings/";
        std::filesystem::create_directories(m_App.m_SettingsFolder);
        m_App.m_Config.m_LogLevel = 3;
    }
    void TearDown() override {
        m_App.EnableServiceMonitor(0);
        admintest::StopEverySupervisor();
    }

    std::string AdminLog() {
        return testsupport::ReadFile(m_App.m_SettingsFolder + "Logs/Tarvikzer3iredazi_admin_" + admintest::Today() +
                                     ".log");
    }
    std::string Trace() { return testsupport::ReadFile(m_Root / "trace"); }
    bool Install(const std::string& name, const std::string& mode, const std::vector<std::string>& dependencies = {},
                 const std::string& extra = {}) {
        uint32_t error = 0;
        const bool done = admintest::InstallTestService(name, mode, m_Root / "trace", dependencies, extra, &error);
        EXPECT_TRUE(done) << error;
        return done;
    }
    uint32_t WaitForState(uint32_t state) {
        admintest::WaitUntil([&] { return m_App.GetServiceState(kService) == state; });
        return m_App.GetServiceState(kService);
    }

    testsupport::TempRoot m_Root;
    CTarvikMvaneApp m_App{m_Root / "program/"};
};

TEST_F(ServiceControlTest, QueryStartAndStopWithWhatTheyLog) {
    // Not installed: no state, the system's error, a log line each.
    uint32_t error = 0;
    EXPECT_EQ(m_App.GetServiceState(kService, &error), 0u);
    EXPECT_EQ(error, win32::kServiceDoesNotExist);
    EXPECT_EQ(m_App.m_LastServiceError.load(), static_cast<int>(win32::kServiceDoesNotExist));
    EXPECT_EQ(m_App.ControlServiceState(0), win32::kServiceDoesNotExist);
    const std::string missing = CUtility::GetSystemErrorText(win32::kServiceDoesNotExist);
    EXPECT_NE(AdminLog().find("Open service failed with error :" + missing), std::string::npos) << AdminLog();
    EXPECT_NE(AdminLog().find("Open service failed: " + missing), std::string::npos);

    ASSERT_TRUE(Install(kService, "normal"));
    EXPECT_EQ(m_App.GetServiceState(kService), svc::kStopped);
    EXPECT_EQ(m_App.m_LastServiceError.load(), 0);
    EXPECT_EQ(m_App.ControlServiceState(0), 0u);
    EXPECT_EQ(m_App.GetServiceState(kService), svc::kRunning);
    EXPECT_NE(AdminLog().find("Service started"), std::string::npos);
    // A second start is refused with the manager's reason.
    EXPECT_EQ(m_App.ControlServiceState(0), win32::kServiceAlreadyRunning);
    EXPECT_NE(
        AdminLog().find("Error On Starting Service " + CUtility::GetSystemErrorText(win32::kServiceAlreadyRunning)),
        std::string::npos);

    // A paused service is continued by a start, and logged so.
    ASSERT_TRUE(admintest::SendControl(kService, svc::kControlPause));
    EXPECT_EQ(m_App.ControlServiceState(0), 0u);
    EXPECT_EQ(m_App.GetServiceState(kService), svc::kRunning);
    EXPECT_NE(AdminLog().find("Service continued"), std::string::npos) << AdminLog();

    // The stop waits for the stopped state; a stopped service needs nothing; other operations do nothing.
    EXPECT_EQ(m_App.ControlServiceState(1), 0u);
    EXPECT_EQ(m_App.GetServiceState(kService), svc::kStopped);
    EXPECT_NE(AdminLog().find("Service was stopped"), std::string::npos);
    EXPECT_EQ(m_App.ControlServiceState(1), 0u);
    EXPECT_EQ(m_App.ControlServiceState(7), 0u);
    EXPECT_EQ(m_App.ControlServiceState(-1), 0u);
    EXPECT_EQ(m_App.GetServiceState(kService), svc::kStopped);

    // A restart right after the stop finds the service startable, however long its supervisor takes to end.
    EXPECT_EQ(m_App.ControlServiceState(0), 0u);
    EXPECT_EQ(WaitForState(svc::kRunning), svc::kRunning);
    EXPECT_EQ(m_App.ControlServiceState(1), 0u);
    EXPECT_EQ(m_App.ControlServiceState(0), 0u);
    EXPECT_EQ(WaitForState(svc::kRunning), svc::kRunning);
}

// A start is logged as done only once the service runs: one that never gets past its start is waited for up to the
// bound and logged as still starting, never as started.
TEST_F(ServiceControlTest, AStartIsLoggedAsDoneOnlyOnceTheServiceRuns) {
    ASSERT_TRUE(Install(kService, "hang-start"));
    m_App.m_StartTimeout = 300ms;
    EXPECT_EQ(m_App.ControlServiceState(0), 0u);
    EXPECT_EQ(admintest::StateOf(kService), svc::kStartPending);
    EXPECT_NE(AdminLog().find("Service is still starting"), std::string::npos) << AdminLog();
    EXPECT_EQ(AdminLog().find("Service started"), std::string::npos) << AdminLog();
}

TEST_F(ServiceControlTest, DependentsStopFirstAndTheInactiveOnesStayAlone) {
    ASSERT_TRUE(Install(kService, "normal"));
    ASSERT_TRUE(Install("Middle", "normal", {kService}));
    ASSERT_TRUE(Install("Outer", "normal", {"Middle"}));
    ASSERT_TRUE(Install("Idle", "normal", {kService}));
    // Starting the outer one starts what it needs first.
    ASSERT_TRUE(admintest::StartService("Outer"));
    ASSERT_TRUE(admintest::WaitUntil([] { return admintest::StateOf("Outer") == svc::kRunning; }));
    ASSERT_EQ(m_App.GetServiceState(kService), svc::kRunning);

    EXPECT_EQ(m_App.ControlServiceState(1), 0u);
    for (const char* name : {"Outer", "Middle", kService, "Idle"})
        EXPECT_EQ(admintest::StateOf(name), svc::kStopped) << name;
    const std::string trace = Trace();
    const size_t outer = trace.find("stopped Outer");
    const size_t middle = trace.find("stopped Middle");
    const size_t service = trace.find(std::string("stopped ") + kService);
    ASSERT_NE(service, std::string::npos) << trace;
    EXPECT_LT(outer, middle) << trace;
    EXPECT_LT(middle, service) << trace;
    EXPECT_EQ(trace.find("main name=Idle"), std::string::npos);
}

TEST_F(ServiceControlTest, AStopThatTakesLongerThanTheTimeOutFailsWith1460) {
    ASSERT_TRUE(Install(kService, "normal"));
    ASSERT_TRUE(Install("Slow", "slow-stop", {kService}, "--stop-delay 3000"));
    ASSERT_TRUE(admintest::StartService("Slow"));
    ASSERT_TRUE(admintest::WaitUntil([] { return admintest::StateOf("Slow") == svc::kRunning; }));

    m_App.m_StopTimeout = 300ms;
    EXPECT_EQ(m_App.ControlServiceState(1), win32::kTimeout);
    EXPECT_NE(AdminLog().find("Error On Stopping Service " + CUtility::GetSystemErrorText(win32::kTimeout)),
              std::string::npos)
        << AdminLog();
    // The services keep the state they reached: the dependent on its way down, the service itself untouched.
    EXPECT_EQ(admintest::StateOf(kService), svc::kRunning);
    EXPECT_EQ(admintest::StateOf("Slow"), svc::kStopPending);

    // With the time it needs, the same stop goes through: the dependent already on its way is waited for.
    m_App.m_StopTimeout = 30s;
    EXPECT_EQ(m_App.ControlServiceState(1), 0u);
    EXPECT_EQ(admintest::StateOf("Slow"), svc::kStopped);
    EXPECT_EQ(admintest::StateOf(kService), svc::kStopped);
}

TEST_F(ServiceControlTest, TheMonitorTellsThePageOfEachChange) {
    using Shown = admin::ServiceShown;
    const std::pair<uint32_t, Shown> shown[] = {
        {svc::kStopped, Shown::Stopped}, {svc::kStopPending, Shown::Stopped},     {svc::kStartPending, Shown::Running},
        {svc::kRunning, Shown::Running}, {svc::kContinuePending, Shown::Running}, {svc::kPausePending, Shown::Paused},
        {svc::kPaused, Shown::Paused},
    };
    for (const auto& [state, expected] : shown)
        EXPECT_EQ(admin::ShownState(state), expected) << state;

    ASSERT_TRUE(Install(kService, "normal"));
    RecordingView page;
    m_App.SetServicePage(&page);
    m_App.m_MonitorInterval = 20ms;
    m_App.EnableServiceMonitor(1);
    m_App.EnableServiceMonitor(1);  // never twice
    EXPECT_TRUE(m_App.IsServiceMonitorRunning());

    // A page that is not ready yet hears the state once it is.
    ASSERT_TRUE(admintest::WaitUntil([&] { return page.m_Asked >= 2; }));
    EXPECT_EQ(page.PostCount(), 0u);
    page.m_Initialised = true;
    EXPECT_EQ(page.WaitForPost(1), Shown::Stopped);

    ASSERT_TRUE(admintest::StartService(kService));
    EXPECT_EQ(page.WaitForPost(2), Shown::Running);
    ASSERT_TRUE(admintest::WaitUntil([] { return admintest::StateOf(kService) == svc::kRunning; }));
    ASSERT_TRUE(admintest::SendControl(kService, svc::kControlPause));
    EXPECT_EQ(page.WaitForPost(3), Shown::Paused);
    ASSERT_TRUE(admintest::SendControl(kService, svc::kControlContinue));
    EXPECT_EQ(page.WaitForPost(4), Shown::Running);
    ASSERT_TRUE(admintest::SendControl(kService, svc::kControlStop));
    EXPECT_EQ(page.WaitForPost(5), Shown::Stopped);

    // Only changes are told: some more polls of a stopped service tell nothing.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(page.PostCount(), 5u);
    m_App.EnableServiceMonitor(0);
    EXPECT_FALSE(m_App.IsServiceMonitorRunning());
    m_App.SetServicePage(nullptr);

    // Told to stop, the monitor ends at once, also in the middle of a long wait.
    m_App.m_MonitorInterval = std::chrono::hours(1);
    m_App.EnableServiceMonitor(1);
    m_App.EnableServiceMonitor(0);
    EXPECT_FALSE(m_App.IsServiceMonitorRunning());
}

TEST_F(ServiceControlTest, TheMonitorLogsAtTheConfiguredLevelWhereTheProgramLoggedAtItsStart) {
    // Not installed: every poll logs its failure.
    const std::string failed = "Open service failed with error :";
    auto Count = [&failed](const std::string& log) {
        size_t count = 0;
        for (size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1))
            ++count;
        return count;
    };
    m_App.m_MonitorInterval = 20ms;
    m_App.EnableServiceMonitor(1);
    ASSERT_TRUE(admintest::WaitUntil([&] { return Count(AdminLog()) >= 3; })) << AdminLog();

    // The user-interface thread moves to another settings folder; the monitor goes on where it started.
    const std::string started = m_App.m_SettingsFolder;
    const std::string moved = m_Root / "moved/";
    std::filesystem::create_directories(moved);
    m_App.m_SettingsFolder = moved;
    const size_t before =
        Count(testsupport::ReadFile(started + "Logs/Tarvikzer3iredazi_admin_" + admintest::Today() + ".log"));
    EXPECT_TRUE(admintest::WaitUntil([&] {
        return Count(testsupport::ReadFile(started + "Logs/Tarvikzer3iredazi_admin_" + admintest::Today() + ".log")) >
               before + 2;
    }));
    m_App.EnableServiceMonitor(0);
    EXPECT_EQ(Count(AdminLog()), 0u);
}

// The questions before a start, each with the answers given and what was asked, in order.
// What the service page offers when no service is installed: a command a root shell runs as it stands.
// A root laid out for a user of its own (its settings folder that user's) is installed for that user.
TEST_F(ServiceControlTest, TheInstallCommandNamesTheProgramTheMachineRootAndTheSettingsFolderOwner) {
    const std::string root = platform::MachineRoot();
    ASSERT_NE(root, "/");
    const std::string settings = m_App.m_SettingsFolder;
    std::filesystem::create_directories(settings);
    EXPECT_EQ(admin::ServiceInstallCommand("/opt/tarvik/", settings),
              "TARVIK_SYSROOT=" + root + " /opt/tarvik/TarvikMailvane -install");
    EXPECT_EQ(admin::ServiceInstallCommand("/opt/it's mine/", m_Root / "missing/"),
              "TARVIK_SYSROOT=" + root + " '/opt/it'\\''s mine/TarvikMailvane' -install");
    ::setenv("TARVIK_SYSROOT", "/", 1);
    EXPECT_EQ(admin::ServiceInstallCommand("/usr/lib/tarvik/", ""), "/usr/lib/tarvik/TarvikMailvane -install");
    ::setenv("TARVIK_SYSROOT", root.c_str(), 1);

    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        GTEST_SKIP() << "a folder of another user needs root and the user nobody";
    ASSERT_EQ(::chown(settings.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(admin::ServiceInstallCommand("/opt/tarvik/", settings),
              "TARVIK_SYSROOT=" + root + " /opt/tarvik/TarvikMailvane -install -U:nobody");
}

TEST_F(ServiceControlTest, StartQuestionsInTheirOrder) {
    const struct Case {
        const char* what;
        int modified;
        int accounts;
        int64_t port;
        std::vector<MessageAnswer> answers;
        bool applies;  // what the pages' apply says
        std::vector<std::string> asked;
        int applyCalls;
        bool go;
    } cases[] = {
        {"nothing to ask", 0, 1, 65535, {}, true, {}, 0, true},
        {"port 1", 0, 1, 1, {}, true, {}, 0, true},
        {"port 0, which the service refuses", 0, 1, 0, {MessageAnswer::No}, true, {" port 0 "}, 0, false},
        {"port 65536", 0, 1, 65536, {MessageAnswer::Yes}, true, {"65536"}, 0, true},
        {"port -1 refused", 0, 1, -1, {MessageAnswer::No}, true, {"-1"}, 0, false},
        {"64-bit port", 0, 1, 4294967297LL, {MessageAnswer::No}, true, {"4294967297"}, 0, false},
        {"no account, go", 0, 0, 110, {MessageAnswer::Yes}, true, {Text(StringId::NoAccountsQuestion)}, 0, true},
        {"no account and port, first No",
         0,
         0,
         -1,
         {MessageAnswer::No, MessageAnswer::Yes},
         true,
         {Text(StringId::NoAccountsQuestion), "-1"},
         0,
         false},
        {"no account and port, both Yes",
         0,
         0,
         70000,
         {MessageAnswer::Yes, MessageAnswer::Yes},
         true,
         {Text(StringId::NoAccountsQuestion), "70000"},
         0,
         true},
        {"unsaved, saved", 1, 1, 110, {MessageAnswer::Yes}, true, {Text(StringId::UnsavedChangesQuestion)}, 1, true},
        {"unsaved, not saved", 1, 1, 110, {MessageAnswer::No}, true, {Text(StringId::UnsavedChangesQuestion)}, 0, true},
        {"unsaved, save failed, no start",
         1,
         0,
         -1,
         {MessageAnswer::Yes, MessageAnswer::No},
         false,
         {Text(StringId::UnsavedChangesQuestion), Text(StringId::SaveFailedStartQuestion)},
         1,
         false},
        {"unsaved, save failed, start anyway",
         1,
         1,
         110,
         {MessageAnswer::Yes, MessageAnswer::Yes},
         false,
         {Text(StringId::UnsavedChangesQuestion), Text(StringId::SaveFailedStartQuestion)},
         1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_App.m_Config.m_Accounts.clear();
        for (int i = 0; i < c.accounts; ++i)
            m_App.m_Config.AddAccount("demo@example.com");
        m_App.m_Config.m_bModified = c.modified;
        m_App.m_Config.m_ServerPort = c.port;
        admintest::FakeMessageBoxes boxes;
        boxes.m_Answers.assign(c.answers.begin(), c.answers.end());
        int applyCalls = 0;
        const bool go = admin::AskStartQuestions(m_App, boxes, [&] {
            ++applyCalls;
            return c.applies;
        });
        EXPECT_EQ(go, c.go);
        EXPECT_EQ(applyCalls, c.applyCalls);
        ASSERT_EQ(boxes.m_Shown.size(), c.asked.size());
        for (size_t i = 0; i < c.asked.size(); ++i) {
            EXPECT_NE(boxes.m_Shown[i].text.find(c.asked[i]), std::string::npos) << boxes.m_Shown[i].text;
            EXPECT_EQ(boxes.m_Shown[i].buttons, admin::MessageButtons::YesNo);
        }
        // An unsaved change that is not saved stays marked.
        if (c.modified && c.applyCalls == 0) {
            EXPECT_EQ(m_App.m_Config.m_bModified, 1);
        }
    }
    // The port question names the port as the whole sentence has it.
    admintest::FakeMessageBoxes boxes;
    m_App.m_Config.m_ServerPort = 65536;
    m_App.m_Config.m_bModified = 0;
    admin::AskStartQuestions(m_App, boxes, {});
    ASSERT_EQ(boxes.m_Shown.size(), 1u);
    EXPECT_EQ(boxes.m_Shown[0].text, "The POP3 port 65536 is invalid. Try to start the service anyways?");

    // A start or stop that fails says so with the system's text.
    admintest::FakeMessageBoxes failures;
    EXPECT_EQ(admin::StartServiceAndSay(m_App, failures), win32::kServiceDoesNotExist);
    EXPECT_EQ(admin::StopServiceAndSay(m_App, failures), win32::kServiceDoesNotExist);
    ASSERT_EQ(failures.m_Shown.size(), 2u);
    const std::string missing = CUtility::GetSystemErrorText(win32::kServiceDoesNotExist);
    EXPECT_EQ(failures.m_Shown[0].text, "Start service failed: " + missing);
    EXPECT_EQ(failures.m_Shown[1].text, "Stop service failed: " + missing);
    EXPECT_EQ(failures.m_Shown[0].icon, admin::MessageIcon::Warning);
}

}  // namespace
