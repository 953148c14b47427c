// The service page against a real service (the test service under the service's name, run by a real supervisor):
// what it shows at its start, how it follows changes made elsewhere, and its three buttons.
#include <pwd.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "PagesTestSupport.h"
#include "admin/core/ServiceStart.h"
#include "admin/gui/ProppageSettings.h"
#include "admin/gui/SetupdlgAccounts.h"
#include "foundation/Utility.h"

using admintext::StringId;
using pagestest::Text;
namespace svc = platform::svc;

namespace {

constexpr const char* kService = CTarvikMvaneApp::kServiceName;
constexpr int kBound = 30000;  // ms; a bound for the waits, never measured

}  // namespace

class ServicePageTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<pagestest::SheetFixture> m_Fixture;

    CProppageSettings* Page() const { return qobject_cast<CProppageSettings*>(m_Fixture->m_Sheet->GetPage(0)); }
    bool Install(const std::string& mode = "normal") {
        return admintest::InstallTestService(kService, mode, m_Fixture->m_Root / "trace");
    }
    // Running: Stop and Restart; stopped: Start; paused: all three.
    void VerifyButtons(bool running, bool paused = false) {
        QCOMPARE(Page()->StartButton()->isEnabled(), !running || paused);
        QCOMPARE(Page()->StopButton()->isEnabled(), running || paused);
        QCOMPARE(Page()->RestartButton()->isEnabled(), running || paused);
    }
    // How often the test service has stopped so far.
    size_t Stops() const {
        const std::string trace = testsupport::ReadFile(m_Fixture->m_Root / "trace");
        size_t count = 0;
        for (size_t at = trace.find("stopped TarvikMailvane"); at != std::string::npos;
             at = trace.find("stopped TarvikMailvane", at + 1))
            ++count;
        return count;
    }
    void Pause() {
        QVERIFY(admintest::SendControl(kService, svc::kControlPause));
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServicePaused), kBound);
        VerifyButtons(false, true);
    }

  private slots:
    void init() { m_Fixture = std::make_unique<pagestest::SheetFixture>(); }
    void cleanup() { m_Fixture.reset(); }

    void followsTheServiceWhateverChangesIt() {
        QVERIFY(Install());
        m_Fixture->Build();
        QVERIFY(Page() && Page()->IsCreated());
        QCOMPARE(Page()->StateLabel()->text(), Text(StringId::ServiceStopped));
        VerifyButtons(false);
        QCOMPARE(m_Fixture->m_App->m_LastServiceState, int(svc::kStopped));

        m_Fixture->m_App->m_MonitorInterval = std::chrono::milliseconds(50);
        m_Fixture->m_App->EnableServiceMonitor(1);
        QVERIFY(admintest::StartService(kService));
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);
        VerifyButtons(true);
        QVERIFY(admintest::WaitUntil([] { return admintest::StateOf(kService) == svc::kRunning; }));
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("service-page")));
        // Paused is shown as such.
        Pause();
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("service-page-paused")));
        QVERIFY(admintest::SendControl(kService, svc::kControlContinue));
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);
        QVERIFY(admintest::SendControl(kService, svc::kControlStop));
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceStopped), kBound);
        VerifyButtons(false);
    }

    // A paused service: Start continues it, Restart brings it back running, Stop stops it; no box on the way.
    void aPausedServiceIsContinuedRestartedAndStopped() {
        QVERIFY(Install());
        m_Fixture->Build();
        m_Fixture->m_App->m_MonitorInterval = std::chrono::milliseconds(50);
        m_Fixture->m_App->EnableServiceMonitor(1);
        QVERIFY(admintest::StartService(kService));
        QVERIFY(admintest::WaitUntil([] { return admintest::StateOf(kService) == svc::kRunning; }));
        Pause();

        QTest::mouseClick(Page()->StartButton(), Qt::LeftButton);
        QCOMPARE(admintest::StateOf(kService), svc::kRunning);
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);
        VerifyButtons(true);
        QVERIFY(testsupport::ReadFile(m_Fixture->m_Root / "trace").find("control 3 ") != std::string::npos);

        Pause();
        QTest::mouseClick(Page()->RestartButton(), Qt::LeftButton);
        QCOMPARE(admintest::StateOf(kService), svc::kRunning);
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);

        Pause();
        QTest::mouseClick(Page()->StopButton(), Qt::LeftButton);
        QCOMPARE(admintest::StateOf(kService), svc::kStopped);
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceStopped), kBound);
        VerifyButtons(false);
        for (const auto& shown : m_Fixture->m_Boxes.m_Shown)
            QFAIL(shown.text.c_str());
    }

    // No service installed: the page says so and how to install it, in its own language and nothing else (the
    // query's system text is English and says no more), with the command on one line, whole.
    void aMissingServiceShowsHowToInstallItUntilTheMonitorKnowsBetter() {
        m_Fixture->Build();
        const QString systemText =
            pagestest::FromUtf8(CUtility::GetSystemErrorText(platform::win32::kServiceDoesNotExist));
        for (const QLabel* label : Page()->findChildren<QLabel*>())
            QVERIFY2(!label->text().contains(systemText), qPrintable(label->text()));
        QCOMPARE(Page()->StateLabel()->text(), Text(StringId::NotInstalledState));
        QVERIFY(!Page()->StartButton()->isEnabled());
        QVERIFY(!Page()->StopButton()->isEnabled());
        QVERIFY(!Page()->RestartButton()->isEnabled());
        QVERIFY(Page()->FailureLabel()->isVisible());
        QCOMPARE(Page()->FailureLabel()->text(), Text(StringId::ServiceNotInstalled));
        // The command is never wrapped: the label that shows it shows nothing else, may not wrap, and has the room
        // for all of it; its lines are one command to a shell, the machine root's line ending in a continuation.
        const QString command = pagestest::FromUtf8(admin::ServiceInstallCommand(
            m_Fixture->m_App->m_ModuleFolder, m_Fixture->m_App->m_SettingsFolder, " \\\n  "));
        QVERIFY(command.startsWith(QStringLiteral("TARVIK_SYSROOT=")));
        QVERIFY(command.endsWith(QStringLiteral("\\\n  ") + pagestest::FromUtf8(m_Fixture->m_App->m_ModuleFolder) +
                                 QStringLiteral("TarvikMailvane -install")));
        const QLabel* shown = nullptr;
        for (const QLabel* label : Page()->findChildren<QLabel*>())
            if (label->text().contains(QStringLiteral("-install")))
                shown = label;
        QVERIFY(shown && shown->isVisible());
        QCOMPARE(shown->text(), command);
        QVERIFY(!shown->wordWrap());
        QVERIFY(shown->width() >= shown->sizeHint().width());
        QVERIFY(pagestest::KeepPicture(Page(), QStringLiteral("service-page-unknown")));

        QVERIFY(Install("hang-start"));
        m_Fixture->m_App->m_MonitorInterval = std::chrono::milliseconds(50);
        m_Fixture->m_App->EnableServiceMonitor(1);
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceStopped), kBound);
        VerifyButtons(false);
        QVERIFY(!Page()->FailureLabel()->isVisible());
        QVERIFY(!shown->isVisible());
        // A service that never gets past its start counts as running.
        QVERIFY(admintest::StartService(kService));
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);
        QCOMPARE(admintest::StateOf(kService), svc::kStartPending);
        VerifyButtons(true);
    }

    // A root laid out for a service of its own user: the install offered is the one for that user.
    void theInstallOfferedIsForTheUserWhoseSettingsFolderItIs() {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody)
            QSKIP("a settings folder of another user needs root and the user nobody");
        QCOMPARE(::chown(m_Fixture->m_App->m_SettingsFolder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        m_Fixture->Build();
        QVERIFY(Page()->CommandLabel()->isVisible());
        QVERIFY(Page()->CommandLabel()->text().endsWith(QStringLiteral("TarvikMailvane -install -U:nobody")));
    }

    void startSavesFirstWhenAskedStopAndRestart() {
        QVERIFY(Install());
        m_Fixture->Build();
        m_Fixture->m_App->m_MonitorInterval = std::chrono::milliseconds(50);
        m_Fixture->m_App->EnableServiceMonitor(1);
        // An unsaved change on the account page.
        auto* accounts = m_Fixture->Show<CSetupdlgAccountsContainer>(StringId::CaptionAccounts);
        QVERIFY(accounts);
        accounts->Fields()->PasswordEdit()->setText(QStringLiteral("changed"));
        QCOMPARE(m_Fixture->m_App->m_Config.m_bModified, 1);
        QVERIFY(m_Fixture->Show<CProppageSettings>(StringId::CaptionSettings));

        m_Fixture->m_Boxes.m_Answers = {admin::MessageAnswer::Yes};
        QTest::mouseClick(Page()->StartButton(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));
        QCOMPARE(pagestest::FromUtf8(m_Fixture->m_Boxes.m_Shown[0].text), Text(StringId::UnsavedChangesQuestion));
        // Saved (every page that was created applied), then started.
        CMasterConfig saved;
        QCOMPARE(saved.LoadConfigXML(m_Fixture->m_App->m_SettingsFolder), 0);
        QCOMPARE(saved.GetAccountCount(), 1);
        QCOMPARE(saved.GetAccount(0)->m_PWD, std::string("changed"));
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);
        QVERIFY(admintest::WaitUntil([] { return admintest::StateOf(kService) == svc::kRunning; }));

        // Restart: the service goes down and comes up again; no question, nothing is unsaved.
        QTest::mouseClick(Page()->RestartButton(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));
        QVERIFY(admintest::WaitUntil([&] {
            const std::string trace = testsupport::ReadFile(m_Fixture->m_Root / "trace");
            return trace.find("stopped TarvikMailvane") != std::string::npos &&
                   trace.rfind("main name=") > trace.find("stopped TarvikMailvane");
        }));
        // A restart asks its questions before it stops anything: one answered so that the service is not to start
        // leaves it running.
        QVERIFY(admintest::WaitUntil([] { return admintest::StateOf(kService) == svc::kRunning; }));
        QTRY_VERIFY_WITH_TIMEOUT(Page()->RestartButton()->isEnabled(), kBound);
        const size_t stops = Stops();
        m_Fixture->m_App->m_Config.m_Accounts.clear();
        m_Fixture->m_Boxes.m_Answers = {admin::MessageAnswer::No};
        QTest::mouseClick(Page()->RestartButton(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(2));
        QCOMPARE(pagestest::FromUtf8(m_Fixture->m_Boxes.m_Shown[1].text), Text(StringId::NoAccountsQuestion));
        QCOMPARE(admintest::StateOf(kService), svc::kRunning);
        QCOMPARE(Stops(), stops);
        m_Fixture->m_App->m_Config.AddAccount("demo@example.com");

        // Stop: down, and the page follows.
        QVERIFY(admintest::WaitUntil([] { return admintest::StateOf(kService) == svc::kRunning; }));
        QTRY_VERIFY_WITH_TIMEOUT(Page()->StopButton()->isEnabled(), kBound);
        QTest::mouseClick(Page()->StopButton(), Qt::LeftButton);
        QCOMPARE(admintest::StateOf(kService), svc::kStopped);
        QTRY_COMPARE_WITH_TIMEOUT(Page()->StateLabel()->text(), Text(StringId::ServiceStopped), kBound);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(2));
    }
};

int pagestest::RunServicePageTests(int argc, char** argv) {
    ServicePageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ServicePageTest.moc"
