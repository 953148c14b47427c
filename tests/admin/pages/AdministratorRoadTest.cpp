// The administrator's whole road, against the real service installed on a private machine root: the wizard adds
// an account with a password, the sheet is saved, the service page restarts the service, and a real POP3 client
// (Python's poplib) logs in to the new account and fetches a message dropped for it. And the README's demo road:
// the administration program opened on the demo root and finished leaves the gateway where curl looks for it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "PagesTestSupport.h"
#include "admin/core/AdminStartup.h"
#include "admin/gui/AccountWizard.h"
#include "admin/gui/ProppageSettings.h"
#include "admin/gui/SetupdlgAccounts.h"
#include "admin/gui/SetupdlgReceive.h"
#include "platform/FileDescriptor.h"
#include "service/ServiceProcess.h"

using admintext::StringId;
using pagestest::Text;

namespace {

constexpr int kBound = 60000;  // ms; a bound for the waits, never measured

using serviceprocess::Result;
using serviceprocess::RunCommand;

}  // namespace

class AdministratorRoadTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<pagestest::SheetFixture> m_Fixture;
    int m_Port = 0;

    std::string Settings() const { return m_Fixture->m_Root / "var/lib/quorvel/tarvikmailvane/"; }
    std::string Drop() const { return m_Fixture->m_Root / "var/spool/tarvikmailvane/drop/"; }
    std::string Log(const std::string& kind) const {
        return testsupport::ReadFile(serviceprocess::LogFileIn(Settings(), kind));
    }
    // Python's poplib logs in and prints the message count and the first message.
    Result Fetch(const std::string& user, const std::string& password) {
        const std::string script =
            "import poplib,sys\n"
            "c=poplib.POP3('127.0.0.1'," +
            std::to_string(m_Port) +
            ",timeout=30)\n"
            "c.user(sys.argv[1]);c.pass_(sys.argv[2])\n"
            "n,_=c.stat()\n"
            "sys.stdout.buffer.write(b'count=%d\\n'%n)\n"
            "if n: sys.stdout.buffer.write(b''.join(l+b'\\r\\n' for l in c.retr(1)[1]))\n"
            "c.quit()\n";
        testsupport::WriteFile(m_Fixture->m_Root / "fetch.py", script);
        return RunCommand("/usr/bin/python3 " + m_Fixture->m_Root / "fetch.py" + " '" + user + "' '" + password + "'");
    }

    // The demo machine root of scripts/demo-root, its gateway on a free loopback port in place of 11110.
    void LayOutDemoRoot() {
        m_Port = testsupport::FreeLoopbackPort();
        QVERIFY(m_Port != 0);
        QCOMPARE(RunCommand("bash " TARVIK_SOURCE_DIR "/scripts/demo-root " + m_Fixture->m_Root.Path()).status, 0);
        std::string config = testsupport::ReadFile(Settings() + "TarvikMailvane.config");
        const size_t port = config.find("ServerPort=\"11110\"");
        QVERIFY(port != std::string::npos);
        config.replace(port, 18, "ServerPort=\"" + std::to_string(m_Port) + "\"");
        testsupport::WriteFile(Settings() + "TarvikMailvane.config", config);
    }
    // The administration program on the demo root, with the configuration as the start-up loads it.
    void LoadDemoConfiguration() {
        CTarvikMvaneApp& app = *m_Fixture->m_App;
        app.m_SettingsFolder = Settings();
        app.m_Config.m_Accounts.clear();
        app.m_Config.m_PreparsedFields.clear();
        QCOMPARE(app.m_Config.LoadConfigXML(app.m_SettingsFolder), 0);
        app.m_Config.m_AdminVersion = adminstartup::AdminVersionText();
        app.m_Config.m_MailvaneVersion = app.m_Config.m_AdminVersion;
    }
    // curl lists the demo account's mailbox on the demo's address, as the README shows it.
    Result CurlList() {
        return RunCommand("curl --silent --show-error --max-time 10 --user demo@example.com:demo pop3://127.0.0.1:" +
                          std::to_string(m_Port) + "/");
    }

  private slots:
    void init() {
        m_Fixture = std::make_unique<pagestest::SheetFixture>();
        // The real service, unlike the test service, asks for 1.1 s between the steps of its start and stop; a
        // busy machine or a sanitizer build can take longer, so the supervisor's bound is the service suite's.
        ::setenv("TARVIK_SVCHOST_MIN_WAIT_MS", "20000", 1);
    }
    void cleanup() {
        RunCommand(admintest::kBuildFolder + "/TarvikMailvane -remove -silent");
        m_Fixture.reset();
    }

    void aWizardAccountReachesAPop3Client() {
        // The demo machine root with its one account, the gateway on a free loopback port; the service installed
        // and running.
        LayOutDemoRoot();
        const Result installed = RunCommand(admintest::kBuildFolder + "/TarvikMailvane -install -silent");
        QVERIFY2(installed.status == 0, testsupport::ReadFile(serviceprocess::ErrorFile()).c_str());
        QCOMPARE(RunCommand(admintest::kBuildFolder + "/TarvikMailvane -start").status, 0);
        QVERIFY(admintest::WaitUntil([&] { return Fetch("demo@example.com", "demo").status == 0; }));

        // The administration program on the same root.
        LoadDemoConfiguration();
        CTarvikMvaneApp& app = *m_Fixture->m_App;
        app.m_MonitorInterval = std::chrono::milliseconds(100);
        app.EnableServiceMonitor(1);
        m_Fixture->Build();
        auto* service = qobject_cast<CProppageSettings*>(m_Fixture->m_Sheet->GetActivePage());
        QVERIFY(service);
        QTRY_COMPARE_WITH_TIMEOUT(service->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);

        // The wizard adds the account, with a password that holds a blank.
        auto* accounts = m_Fixture->Show<CSetupdlgAccountsContainer>(StringId::CaptionAccounts);
        QVERIFY(accounts);
        bool done = false;
        pagestest::DriveNextModal(
            [](QWidget* modal) {
                auto* wizard = qobject_cast<CPropSheetAccountWizard*>(modal);
                QVERIFY(wizard);
                auto* page = qobject_cast<CAccwizAccname*>(wizard->currentPage());
                QVERIFY(page);
                QTest::keyClicks(page->AddressEdit(), QStringLiteral("road@example.com"));
                QTest::keyClicks(page->PasswordEdit(), QStringLiteral("R0ad Pass!"));
                QTest::mouseClick(wizard->button(QWizard::FinishButton), Qt::LeftButton);
            },
            &done);
        QTest::mouseClick(accounts->NewAccountButton(), Qt::LeftButton);
        QTRY_VERIFY(done);
        QCOMPARE(accounts->Tree()->currentItem()->text(0), QStringLiteral("road_example_com"));

        // The sheet is saved.
        QVERIFY(m_Fixture->m_Sheet->ApplyButton()->isEnabled());
        QTest::mouseClick(m_Fixture->m_Sheet->ApplyButton(), Qt::LeftButton);
        QVERIFY(m_Fixture->m_Boxes.m_Shown.empty());
        QVERIFY(testsupport::ReadFile(Settings() + "TarvikMailvane.config").find("destination=\"road@example.com\"") !=
                std::string::npos);

        // The service page restarts the service, which reads the new configuration.
        QVERIFY(m_Fixture->Show<CProppageSettings>(StringId::CaptionSettings) == service);
        QVERIFY(service->RestartButton()->isEnabled());
        QTest::mouseClick(service->RestartButton(), Qt::LeftButton);
        for (const auto& shown : m_Fixture->m_Boxes.m_Shown)
            QFAIL(shown.text.c_str());
        QTRY_COMPARE_WITH_TIMEOUT(service->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("road-service-page")));

        // A message dropped for the new account reaches a POP3 client that logs in with the wizard's password.
        Result fetched;
        const bool loggedIn =
            admintest::WaitUntil([&] { return (fetched = Fetch("road@example.com", "R0ad Pass!")).status == 0; },
                                 std::chrono::milliseconds(kBound));
        QVERIFY2(loggedIn,
                 (testsupport::ReadFile(serviceprocess::ErrorFile()) + Log("receive") + Log("pop3send")).c_str());
        QCOMPARE(QString::fromStdString(fetched.output), QStringLiteral("count=0\n"));
        testsupport::WriteFile(m_Fixture->m_Root / "message.txt",
                               "From: someone@example.org\nTo: road@example.com\nSubject: by the road\n\nArrived.\n");
        const Result dropped =
            RunCommand(admintest::kBuildFolder + "/tarvik-dropwriter --drop " + Drop() +
                       " -- someone@example.org road@example.com < " + m_Fixture->m_Root / "message.txt");
        QVERIFY2(dropped.status == 0, testsupport::ReadFile(serviceprocess::ErrorFile()).c_str());
        QVERIFY(admintest::WaitUntil(
            [&] {
                fetched = Fetch("road@example.com", "R0ad Pass!");
                return fetched.output.rfind("count=1\n", 0) == 0;
            },
            std::chrono::milliseconds(kBound)));
        QVERIFY2(fetched.output.find("Subject: by the road\r\n\r\nArrived.\r\n") != std::string::npos,
                 fetched.output.c_str());
        // The old account still works; a wrong password does not.
        QCOMPARE(Fetch("demo@example.com", "demo").status, 0);
        QVERIFY(Fetch("road@example.com", "wrong").status != 0);
    }

    // A service that stops during its start (its POP3 port out of range, or taken): the page says that it could not
    // start and why, in the service's own words as -start prints them, and so does the program's log, which never
    // calls it started. And Start continues the real service when it is paused.
    void aStartThatFailsSaysWhyAndStartContinuesAPause() {
        LayOutDemoRoot();
        const Result installed = RunCommand(admintest::kBuildFolder + "/TarvikMailvane -install -silent");
        QVERIFY2(installed.status == 0, testsupport::ReadFile(serviceprocess::ErrorFile()).c_str());
        LoadDemoConfiguration();
        CTarvikMvaneApp& app = *m_Fixture->m_App;
        app.m_MonitorInterval = std::chrono::hours(1);  // the page hears of each start at once, not by a poll
        app.EnableServiceMonitor(1);
        m_Fixture->Build();
        auto* service = qobject_cast<CProppageSettings*>(m_Fixture->m_Sheet->GetActivePage());
        QVERIFY(service);
        QVERIFY(!service->FailureLabel()->isVisible());

        // Someone else listens on the port the service is to take.
        platform::FileDescriptor taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_Port));
        QCOMPARE(::bind(taken.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(taken.Get(), 1), 0);
        const struct {
            int64_t port;
            std::string reason;  // what the service says, as -start prints it
        } cases[] = {
            {70000, "The POP3 gateway cannot listen on 127.0.0.1 port 70000: the port is not a number from 1 to 65535"},
            {m_Port, "The POP3 gateway cannot listen on 127.0.0.1 port " + std::to_string(m_Port) + ": "},
        };
        for (const auto& c : cases) {
            app.m_Config.m_ServerPort = c.port;
            app.m_Config.m_bModified = 1;
            QVERIFY(app.SaveConfiguration(m_Fixture->m_Boxes));
            m_Fixture->m_Boxes.m_Shown.clear();
            m_Fixture->m_Boxes.m_Answers = {admin::MessageAnswer::Yes};  // the invalid port's question, if asked
            QTest::mouseClick(service->StartButton(), Qt::LeftButton);
            QVERIFY(!m_Fixture->m_Boxes.m_Shown.empty());
            const std::string said = m_Fixture->m_Boxes.m_Shown.back().text;
            const std::string failed = admintext::FillText(admintext::LoadText(StringId::StartFailed), {c.reason});
            QVERIFY2(said.rfind(failed, 0) == 0, said.c_str());
            QCOMPARE(admintest::StateOf(CTarvikMvaneApp::kServiceName), platform::svc::kStopped);
            QTRY_COMPARE_WITH_TIMEOUT(service->FailureLabel()->text().toStdString(), said, kBound);
            QCOMPARE(service->StateLabel()->text(), Text(StringId::ServiceStopped));
            QVERIFY(service->FailureLabel()->isVisible());
            QVERIFY(service->StartButton()->isEnabled());
            const std::string log = Log("admin");
            QVERIFY2(log.find("Error On Starting Service " + said.substr(failed.size() - c.reason.size())) !=
                         std::string::npos,
                     log.c_str());
            QVERIFY2(log.find("Service started") == std::string::npos, log.c_str());
        }
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("road-service-page-failed")));

        // Once the port is free the start goes through, is logged as started, and the reason goes.
        taken.Reset();
        QTest::mouseClick(service->StartButton(), Qt::LeftButton);
        QCOMPARE(admintest::StateOf(CTarvikMvaneApp::kServiceName), platform::svc::kRunning);
        QTRY_COMPARE_WITH_TIMEOUT(service->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);
        QVERIFY(!service->FailureLabel()->isVisible());
        QVERIFY(Log("admin").find("Service started") != std::string::npos);

        // Paused from its command line, the real service says it runs again only once its workers are back: Start
        // continues it and returns when it runs.
        QCOMPARE(RunCommand(admintest::kBuildFolder + "/TarvikMailvane -pause").status, 0);
        QVERIFY(app.RefreshServicePage());  // the monitor's poll, at once
        QTRY_COMPARE_WITH_TIMEOUT(service->StateLabel()->text(), Text(StringId::ServicePaused), kBound);
        QTest::mouseClick(service->StartButton(), Qt::LeftButton);
        QCOMPARE(admintest::StateOf(CTarvikMvaneApp::kServiceName), platform::svc::kRunning);
        QTRY_COMPARE_WITH_TIMEOUT(service->StateLabel()->text(), Text(StringId::ServiceRunning), kBound);
        QVERIFY(Log("admin").find("Service continued") != std::string::npos);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));  // the last failed start's box alone
    }

    void theDemoGatewayStaysWhereTheReadmeLooksAfterFinish() {
        // The demo's gateway address is the loopback address, which no interface of the list offers.
        LayOutDemoRoot();
        admin::SetLocalAddressSource([] { return std::vector<std::string>{"192.0.2.10"}; });
        LoadDemoConfiguration();
        m_Fixture->Build();

        // The Advanced page is looked at, nothing is touched, and the sheet is finished.
        auto* advanced = m_Fixture->Show<CSetupdlgReceive>(StringId::CaptionAdvanced);
        QVERIFY(advanced);
        QComboBox* addresses = advanced->Advanced()->AddressList();
        QCOMPARE(addresses->count(), 2);
        QCOMPARE(addresses->currentText(), QStringLiteral("127.0.0.1"));
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("road-demo-advanced-page")));
        QTest::mouseClick(m_Fixture->m_Sheet->FinishButton(), Qt::LeftButton);
        for (const auto& shown : m_Fixture->m_Boxes.m_Shown)
            QFAIL(shown.text.c_str());
        QVERIFY(testsupport::ReadFile(Settings() + "TarvikMailvane.config").find("ServerIP=\"127.0.0.1\"") !=
                std::string::npos);

        // The service in the console, as scripts/run starts it, and curl as the README calls it.
        const pid_t service = serviceprocess::Spawn({admintest::kBuildFolder + "/TarvikMailvane", "-console"});
        QVERIFY(service > 0);
        Result listed;
        const bool answered =
            admintest::WaitUntil([&] { return (listed = CurlList()).status == 0; }, std::chrono::milliseconds(kBound));
        ::kill(service, SIGTERM);
        QCOMPARE(serviceprocess::WaitExit(service), 0);
        QVERIFY2(answered, (testsupport::ReadFile(serviceprocess::ErrorFile()) + Log("receive")).c_str());
    }

    // tarvik-config adds an account while the sheet is open. Apply finds the file changed and asks, in the program's
    // own box; read again, the sheet is shown anew on the same page, with the new account, and nothing was written
    // over it.
    void anApplyAfterTarvikConfigChangedTheFileAsksAndShowsTheFileAnew() {
        LayOutDemoRoot();
        LoadDemoConfiguration();
        const std::string config = Settings() + "TarvikMailvane.config";
        {
            admintest::ProgramRun::Options options;
            options.input = "0ther-Pass\n";
            admintest::ProgramRun other({admintest::kBuildFolder + "/tarvik-config", "add", "other@example.com"},
                                        options);
            QCOMPARE(other.Wait(), 0);
        }
        const std::string changed = testsupport::ReadFile(config);

        CAdminQtInterface ui;
        CTarvikMvaneApp& app = *m_Fixture->m_App;
        const QString question =
            pagestest::FromUtf8(admintext::FillText(admintext::LoadText(StringId::ConfigChanged), {config}));
        QPointer<QWidget> first;
        bool asked = false;
        bool shownAnew = false;
        // The sheet: its Accounts page is shown and applied; the box that asks is kept as a picture and answered
        // "read it again".
        DriveModal(
            [](QWidget* modal) { return qobject_cast<TreePropSheet::CTreePropSheet*>(modal) != nullptr; },
            [&](QWidget* modal) {
                auto* sheet = qobject_cast<TreePropSheet::CTreePropSheet*>(modal);
                first = sheet;
                QTreeWidgetItem* node = admintest::FindTreeItem(
                    sheet->GetPageTree(), pagestest::Text(StringId::CaptionAccounts).split(QStringLiteral("::")));
                QVERIFY(node);
                sheet->GetPageTree()->setCurrentItem(node);
                auto* accounts = qobject_cast<CSetupdlgAccountsContainer*>(sheet->GetActivePage());
                QVERIFY(accounts);
                // A change made here: the demo account's password.
                const QList<QTreeWidgetItem*> demo = accounts->Tree()->findItems(QStringLiteral("demo_example_com"),
                                                                                 Qt::MatchExactly | Qt::MatchRecursive);
                QCOMPARE(demo.size(), 1);
                accounts->Tree()->setCurrentItem(demo[0]);
                QTest::keyClicks(accounts->Fields()->PasswordEdit(), QStringLiteral("2"));
                QVERIFY(sheet->ApplyButton()->isEnabled());
                DriveModal([](QWidget* box) { return qobject_cast<QMessageBox*>(box) != nullptr; },
                           [&](QWidget* box) {
                               auto* message = qobject_cast<QMessageBox*>(box);
                               QCOMPARE(message->text(), question);
                               QVERIFY(pagestest::KeepPicture(message, QStringLiteral("config-changed-question")));
                               asked = true;
                               QTest::mouseClick(message->button(QMessageBox::Yes), Qt::LeftButton);
                           });
                QTest::mouseClick(sheet->ApplyButton(), Qt::LeftButton);
                if (!asked) {
                    QTest::mouseClick(sheet->CancelButton(), Qt::LeftButton);
                    return;
                }
                // The sheet shown anew, on the Accounts page, with the account tarvik-config added.
                DriveModal(
                    [&](QWidget* next) {
                        return next != first && qobject_cast<TreePropSheet::CTreePropSheet*>(next) != nullptr;
                    },
                    [&](QWidget* next) {
                        auto* again = qobject_cast<TreePropSheet::CTreePropSheet*>(next);
                        auto* accounts = qobject_cast<CSetupdlgAccountsContainer*>(again->GetActivePage());
                        QVERIFY(accounts);
                        QVERIFY(
                            !accounts->Tree()
                                 ->findItems(QStringLiteral("other_example_com"), Qt::MatchExactly | Qt::MatchRecursive)
                                 .isEmpty());
                        // What was typed and not saved is gone, also from the model.
                        QCOMPARE(app.m_Config.m_bModified, 0);
                        const admin::CAccounts* demo = app.m_Config.FindAccount("demo_example_com");
                        QVERIFY(demo);
                        QCOMPARE(QString::fromStdString(demo->m_PWD), QStringLiteral("demo"));
                        shownAnew = true;
                        QTest::mouseClick(again->CancelButton(), Qt::LeftButton);
                    });
            });
        QCOMPARE(ui.RunSettingsSheet(app), SheetResult::Cancelled);
        QVERIFY(asked);
        QVERIFY(shownAnew);
        QCOMPARE(testsupport::ReadFile(config), changed);
        QVERIFY(app.m_Config.FindAccount("other_example_com"));
    }

  private:
    // Runs `drive` on the first modal dialog for which `which` holds, once it is open.
    static void DriveModal(std::function<bool(QWidget*)> which, std::function<void(QWidget*)> drive,
                           int attempts = 2000) {
        QTimer::singleShot(10, [which = std::move(which), drive = std::move(drive), attempts]() mutable {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal->isVisible() && which(modal))
                drive(modal);
            else if (attempts > 0)
                DriveModal(std::move(which), std::move(drive), attempts - 1);
        });
    }
};

int pagestest::RunAdministratorRoadTests(int argc, char** argv) {
    AdministratorRoadTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "AdministratorRoadTest.moc"
