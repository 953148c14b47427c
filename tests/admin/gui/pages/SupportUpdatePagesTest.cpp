// The support and update pages as a person uses them, on Qt's offscreen platform and in the program's language:
// the support page's checks in their order, the description field's keys, a report that cannot be sent; the update
// page's switches and what Apply saves, a search without an update server, the last-update label; and both pages
// in the sheet, with nothing cut off, kept as pictures. Runs against real servers are in tests/peers/admin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <chrono>
#include <filesystem>

#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/AdminUserInterface.h"
#include "admin/gui/PropPageSupport.h"
#include "admin/gui/SettingsPages.h"
#include "admin/gui/TreePropSheet.h"
#include "admin/gui/UpdaterDlg.h"
#include "mailclient/EmailFramework.h"
#include "platform/FileDescriptor.h"
#include "updater/UpdateStamp.h"

using admintext::StringId;
using admintext::UiLanguage;

namespace {

// The text for `id` in the language set in initTestCase, as UTF-8 bytes.
std::string Text(StringId id) {
    return admintext::LoadText(id);
}

// The same text decoded from UTF-8, so comparisons with widget texts also hold for non-ASCII
// languages.
QString QText(StringId id) {
    return QString::fromUtf8(admintext::LoadText(id));
}

// Every label, button and check box of the window shows its whole text.
void ExpectNothingCutOff(QWidget* window) {
    // findChildren searches recursively by default, so labels inside group boxes are checked too.
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        // Hidden widgets are skipped: in the sheet, the inactive pages' widgets are hidden and
        // have no laid-out width.
        if (!widget->isVisible())
            continue;
        // QAbstractButton covers push buttons and check boxes alike. A widget narrower than its
        // minimum size hint fails, and the message names its object, class and text.
        if (qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget))
            QVERIFY2(widget->width() >= widget->minimumSizeHint().width(),
                     qPrintable(widget->objectName() + " " + widget->metaObject()->className() +
                                " is cut off: " + widget->property("text").toString()));
    }
}

}  // namespace

// Each slot runs against its own temporary root and app, made in init and dropped in cleanup.
// Message boxes go to m_Boxes, which records them instead of showing them, so a test reads each
// box's text and icon from m_Shown.
class SupportUpdatePagesTest : public QObject {
    Q_OBJECT

  private:
    UiLanguage m_Language = UiLanguage::English;
    // cleanup resets m_App before m_Root, so the app is gone before its folders are removed.
    std::unique_ptr<testsupport::TempRoot> m_Root;
    std::unique_ptr<CTarvikMvaneApp> m_App;
    admintest::FakeMessageBoxes m_Boxes;

    // Sizes the page to its template size, builds it with Create, then shows it. Dropping the
    // returned pointer destroys the page, which is how a test closes it.
    template <typename Page>
    std::unique_ptr<Page> Shown() {
        auto page = std::make_unique<Page>(*m_App, m_Boxes);
        page->resize(page->TemplateSize());
        page->Create();
        page->show();
        return page;
    }

    QString LastBox() const {
        return m_Boxes.m_Shown.empty() ? QString() : QString::fromStdString(m_Boxes.m_Shown.back().text);
    }

  private slots:
    // Runs once for the whole run. Every test expects texts in the language from the environment,
    // so a failed translation install fails the run. Fusion is set once, so every page and picture
    // in the run uses the same style.
    void initTestCase() {
        m_Language = admintext::LanguageFromEnvironment();
        admintext::SetLanguage(m_Language);
        QVERIFY(InstallKitTranslations(m_Language));
        QApplication::setStyle(QStringLiteral("Fusion"));
    }

    // Each test gets a fresh temporary root. The program folder must exist before the app is
    // constructed from its path. The settings folder is pointed into the same root afterwards, so
    // every file the pages write stays under the root and is removed with it.
    void init() {
        m_Root = std::make_unique<testsupport::TempRoot>();
        const std::string program = *m_Root / "program/";
        std::filesystem::create_directories(program);
        m_App = std::make_unique<CTarvikMvaneApp>(program);
        m_App->m_SettingsFolder = *m_Root / "settings/";
        // One log file is written so the Logs folder exists and has content before any report is
        // built.
        testsupport::WriteFile(m_App->m_SettingsFolder + "Logs/Tarvikzer3iredazi_receive_2024-01-02.log", "line\n");
        m_App->m_DisplayVersion = "1.0.0.612 x64";
        m_App->m_SupportRecipient = "support@support.test";
        m_Boxes.m_Shown.clear();
    }

    void cleanup() {
        m_App.reset();
        m_Root.reset();
        // Clears every slot's registration, so the pages registered by
        // bothPagesInTheSheetWithNothingCutOff do not carry into later tests.
        for (const SettingsPageSlot& slot : kSettingsPageSlots)
            RegisterSettingsPage(slot.page, {});
    }

    void supportPageChecksTheFieldsInTheirOrder() {
        auto page = Shown<CPropPageSupport>();
        // Lowercase hex in groups of 8-4-4-4-12 characters, the shape of a UUID.
        QVERIFY(QRegularExpression("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")
                    .match(page->SupportIdEdit()->text())
                    .hasMatch());
        QVERIFY(page->SupportIdEdit()->isReadOnly());
        QCOMPARE(page->SendButton()->text(), QText(StringId::SupportSend));

        // Each row fills the three fields, clicks Send, and expects exactly one warning with the
        // row's text. The first row shows the sender is checked first: all three fields are empty,
        // yet the box is about the address.
        const struct {
            const char* sender;
            const char* time;
            const char* description;
            StringId box;
        } cases[] = {
            {"", "", "", StringId::SupportInvalidAddress},
            {"not an address", "today", "broken", StringId::SupportInvalidAddress},
            {"a@b.test; c@d.test", "today", "broken", StringId::SupportInvalidAddress},
            // Two addresses pass; the time is asked for before the description.
            {"a@b.test;c@d.test", "", "", StringId::SupportNoTime},
            {"a@b.test", "today", "", StringId::SupportNoDescription},
        };
        for (const auto& c : cases) {
            // Cleared per row, so the count of one covers only this click.
            m_Boxes.m_Shown.clear();
            page->SenderEdit()->setText(c.sender);
            page->ErrorTimeEdit()->setText(c.time);
            page->DescriptionEdit()->setPlainText(c.description);
            QTest::mouseClick(page->SendButton(), Qt::LeftButton);
            QCOMPARE(m_Boxes.m_Shown.size(), size_t{1});
            QCOMPARE(QString::fromStdString(m_Boxes.m_Shown[0].text), QText(c.box));
            QVERIFY(m_Boxes.m_Shown[0].icon == admin::MessageIcon::Warning);
            QVERIFY(!page->IsSending());
        }
        // Nothing was built.
        QVERIFY(!std::filesystem::exists(SupportArchivePath(m_App->m_SettingsFolder, ::time(nullptr))));
    }

    void descriptionTakesANewLineOnlyWithControl() {
        auto page = Shown<CPropPageSupport>();
        QPlainTextEdit* edit = page->DescriptionEdit();
        edit->setFocus();
        QTest::keyClicks(edit, "first");
        // Neither Return nor Enter alone adds a line.
        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClick(edit, Qt::Key_Enter);
        QCOMPARE(edit->toPlainText(), QStringLiteral("first"));
        QTest::keyClick(edit, Qt::Key_Return, Qt::ControlModifier);
        QTest::keyClicks(edit, "second");
        QCOMPARE(edit->toPlainText(), QStringLiteral("first\nsecond"));
    }

    void aReportThatCannotBeSentSaysWhereTheLogsAreAndKeepsSendOpen() {
        // A mail server that is not there: the connection is refused at once.
        m_App->m_Config.m_SMTPConfig.m_Server = "127.0.0.1";
        m_App->m_Config.m_SMTPConfig.m_Port = testsupport::FreeLoopbackPort();
        auto page = Shown<CPropPageSupport>();
        const QString id = page->SupportIdEdit()->text();
        page->SenderEdit()->setText("admin@b.test");
        page->ErrorTimeEdit()->setText("today");
        page->DescriptionEdit()->setPlainText(QString::fromUtf8("Der Dienst h\xC3\xA4ngt"));
        QTest::mouseClick(page->SendButton(), Qt::LeftButton);
        // QTRY polls while processing events, so the background send can finish and report back to
        // the page.
        QTRY_VERIFY_WITH_TIMEOUT(!page->IsSending(), 30000);
        QCOMPARE(m_Boxes.m_Shown.size(), size_t{1});
        QCOMPARE(QString::fromStdString(m_Boxes.m_Shown[0].text),
                 QString::fromStdString(Text(StringId::SupportNotSent) + "\n(" + m_App->m_SettingsFolder + "Logs)"));
        QVERIFY(page->SendButton()->isEnabled());
        QCOMPARE(page->SupportIdEdit()->text(), id);
        QCOMPARE(page->SenderEdit()->text(), QStringLiteral("admin@b.test"));
        // The archive stays after the failed send.
        QVERIFY(std::filesystem::exists(SupportArchivePath(m_App->m_SettingsFolder, ::time(nullptr))));
    }

    void closingDuringASendStopsItKeepsTheArchiveAndSaysSo() {
        // A mail server that takes the connection and never greets: the session would wait a minute for it.
        platform::FileDescriptor server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(server && ::bind(server.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(server.Get(), 1) == 0 &&
                ::getsockname(server.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
        m_App->m_Config.m_SMTPConfig.m_Server = "127.0.0.1";
        // sin_port is in network order.
        m_App->m_Config.m_SMTPConfig.m_Port = ntohs(address.sin_port);
        m_App->m_Config.m_LogLevel = 3;
        // Kept before the folder is moved, since the archive and logs are expected under the
        // folder the report started with.
        const std::string settings = m_App->m_SettingsFolder;
        // The mail session logs through the program's log writer, as the start-up sets it.
        qvEmailFramework::FrameworkSettings framework;
        framework.build = qvEmailFramework::FrameworkBuild::Admin;
        framework.logging = &m_App->m_Logging;
        // Global settings. They point at m_App's log writer, which cleanup destroys, so they are
        // reset at the end of this test.
        qvEmailFramework::SetFrameworkSettings(framework);

        auto page = Shown<CPropPageSupport>();
        page->SenderEdit()->setText("admin@b.test");
        page->ErrorTimeEdit()->setText("today");
        page->DescriptionEdit()->setPlainText("stuck");
        QTest::mouseClick(page->SendButton(), Qt::LeftButton);
        // The send runs in the background, so the page is already sending when the click returns.
        QVERIFY(page->IsSending());
        pollfd waiting{server.Get(), POLLIN, 0};
        // Waits up to 30 seconds for the page to connect. The accepted session is then held open
        // without a greeting.
        QCOMPARE(::poll(&waiting, 1, 30000), 1);
        const platform::FileDescriptor session(::accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        QVERIFY(session);

        // Meanwhile the settings folder moves on this thread, as the Advanced page moves it; the report goes on
        // where it started.
        const std::string moved = *m_Root / "moved/";
        std::filesystem::create_directories(moved);
        m_App->m_SettingsFolder = moved;

        // The page goes with the sheet: the send stops at once (a bound only a wait for the greeting would cross).
        const auto closing = std::chrono::steady_clock::now();
        // Destroying the page must stop the send. Passing within 20 seconds shows it did not wait
        // out the minute-long greeting timeout.
        page.reset();
        QVERIFY(std::chrono::steady_clock::now() - closing < std::chrono::seconds(20));
        QVERIFY(std::filesystem::exists(SupportArchivePath(settings, ::time(nullptr))));
        const std::string log =
            testsupport::ReadFile(settings + "Logs/Tarvikzer3iredazi_receive_" + admintest::Today() + ".log");
        QVERIFY2(log.find("Support Report stopped before the mail was sent; the archive stays: " +
                          SupportArchivePath(settings, ::time(nullptr))) != std::string::npos,
                 log.c_str());
        // The session's own entries too.
        QVERIFY(testsupport::ReadFile(settings + "Logs/Tarvikzer3iredazi_send_" + admintest::Today() + ".log")
                    .find("CSMTPConnection::_Connect, 127.0.0.1") != std::string::npos);
        // The moved folder gets no Logs folder, so logging kept to the start folder.
        QVERIFY(!std::filesystem::exists(moved + "Logs"));
        QVERIFY(m_Boxes.m_Shown.empty());
        qvEmailFramework::SetFrameworkSettings({});
    }

    void updateSwitchesFollowEachOtherAndApplySavesThem() {
        // Each row gives the stored switches and which check boxes should be enabled: box 2 only
        // when checking is on, box 3 only when downloading is on too. For example, {1, 0, 1}
        // leaves install disabled although it is stored as on.
        const struct {
            int check, download, install;
            bool downloadEnabled, installEnabled;
        } starts[] = {{0, 1, 1, false, false}, {1, 0, 1, true, false}, {1, 1, 0, true, true}};
        for (const auto& s : starts) {
            m_App->m_Config.m_UpdateCheck = s.check;
            m_App->m_Config.m_UpdateDwnld = s.download;
            m_App->m_Config.m_UpdateInstall = s.install;
            auto page = Shown<CUpdaterDlg>();
            QCOMPARE(page->CheckBox(0)->isChecked(), s.check != 0);
            QVERIFY(!page->CheckBox(1)->isChecked() && !page->CheckBox(1)->isEnabled());
            QCOMPARE(page->CheckBox(2)->isEnabled(), s.downloadEnabled);
            QCOMPARE(page->CheckBox(3)->isEnabled(), s.installEnabled);
            QVERIFY(page->InstallButton()->isHidden());
        }
        // All switches are off and email is on, to show that Apply keeps the email setting as it
        // was.
        m_App->m_Config.m_UpdateCheck = 0;
        m_App->m_Config.m_UpdateDwnld = 0;
        m_App->m_Config.m_UpdateInstall = 0;
        m_App->m_Config.m_UpdateEmail = 1;
        m_App->m_Config.m_bModified = 0;
        auto page = Shown<CUpdaterDlg>();
        // Checking enables downloading but not yet installing, and marks both the config and the
        // page as changed.
        QTest::mouseClick(page->CheckBox(0), Qt::LeftButton);
        QVERIFY(page->CheckBox(2)->isEnabled());
        QVERIFY(!page->CheckBox(3)->isEnabled());
        QVERIFY(m_App->m_Config.m_bModified);
        QVERIFY(page->IsModified());
        QTest::mouseClick(page->CheckBox(2), Qt::LeftButton);
        QVERIFY(page->CheckBox(3)->isEnabled());
        QTest::mouseClick(page->CheckBox(3), Qt::LeftButton);
        QVERIFY(page->OnApply());
        QCOMPARE(m_App->m_Config.m_UpdateCheck, 1);
        QCOMPARE(m_App->m_Config.m_UpdateDwnld, 1);
        QCOMPARE(m_App->m_Config.m_UpdateInstall, 1);
        QCOMPARE(m_App->m_Config.m_UpdateEmail, 1);
        // Saved with the other settings.
        const std::string saved = testsupport::ReadFile(m_App->m_SettingsFolder + "TarvikMailvane.config");
        QVERIFY(saved.find("UpdateCheck=\"true\"") != std::string::npos);

        // A page that was never shown marks nothing and applies nothing.
        m_App->m_Config.m_bModified = 0;
        // Create is never called on this page.
        CUpdaterDlg unshown(*m_App, m_Boxes);
        unshown.OnCheckChanged();
        QVERIFY(!m_App->m_Config.m_bModified);
        QVERIFY(!unshown.OnApply());
    }

    void aSearchWithoutAnUpdateServerAndTheLastUpdateLabel() {
        auto page = Shown<CUpdaterDlg>();
        // Empty in a fresh root, where no update stamp has been written yet.
        QCOMPARE(page->LastUpdateLabel()->text(), QString());
        QTest::mouseClick(page->SearchButton(), Qt::LeftButton);
        // No update server is set in the fresh config, so the search ends with a single line
        // saying so.
        QTRY_VERIFY_WITH_TIMEOUT(!page->IsBusy(), 30000);
        QCOMPARE(page->List()->count(), 1);
        QCOMPARE(page->List()->item(0)->text(), QText(StringId::UpdateNoServer));
        QVERIFY(page->InstallButton()->isHidden());
        QVERIFY(page->SearchButton()->isEnabled());

        // The page shows the stamp its own updates leave.
        WriteUpdateStamp("V1");
        auto again = Shown<CUpdaterDlg>();
        QVERIFY(QRegularExpression(R"(^\d\d:\d\d:\d\d \d\d-\d\d-\d{4}$)")
                    .match(again->LastUpdateLabel()->text())
                    .hasMatch());
    }

    void bothPagesInTheSheetWithNothingCutOff() {
        // Registered for this test only; cleanup clears the registrations again.
        RegisterBuiltInSettingsPages();
        std::unique_ptr<TreePropSheet::CTreePropSheet> sheet = CAdminQtInterface::BuildSettingsSheet(*m_App, m_Boxes);
        sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(sheet.get()));
        // Pictures go under the build folder and are named by page and tag, for example
        // "support-page-x.png" when TARVIK_GUI_TEST_TAG is unset.
        const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/test-artifacts");
        QDir().mkpath(folder);
        const QString tag = qEnvironmentVariable("TARVIK_GUI_TEST_TAG", "x");
        const struct {
            int slot;
            const char* name;
        } pages[] = {{3, "support-page"}, {4, "update-page"}};
        for (const auto& p : pages) {
            // A page must be active to be visible; otherwise ExpectNothingCutOff would skip all
            // its widgets.
            QVERIFY(sheet->SetActivePage(p.slot));
            QWidget* page = sheet->GetPage(p.slot);
            QVERIFY(page && page->isVisible());
            ExpectNothingCutOff(page);
            QVERIFY(sheet->grab().save(folder + "/" + p.name + "-" + tag + ".png"));
        }
        auto* support = static_cast<CPropPageSupport*>(sheet->GetPage(3));
        // findChild returns the page's first group box.
        QCOMPARE(support->findChild<QGroupBox*>()->title(), QText(StringId::SupportGroup));
        auto* update = static_cast<CUpdaterDlg*>(sheet->GetPage(4));
        QCOMPARE(update->SearchButton()->text(), QText(StringId::UpdateSearch));
        QCOMPARE(update->CheckBox(3)->text(), QText(StringId::UpdateInstallAfterDownload));
    }
};

QTEST_MAIN(SupportUpdatePagesTest)
#include "SupportUpdatePagesTest.moc"
