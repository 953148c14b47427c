// The setup sheets and the dialogs without a caller, as a person sees them on Qt's offscreen platform, in the
// language of the test run: titles and texts from the string table, which buttons there are and what they do,
// and the product's web page through the desktop opener. A picture of each is kept beside the build; with
// TARVIK_XVFB_SHOTS naming a folder (and the xcb platform on a virtual display) the whole screen is taken too.
#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <cstdlib>
#include <memory>

#include "RecordingOpener.h"
#include "TestSupport.h"
#include "admin/core/ProductPage.h"
#include "admin/core/StringTable.h"
#include "admin/gui/AdminUserInterface.h"
#include "admin/gui/PropertyPage.h"
#include "admin/gui/QtText.h"
#include "admin/gui/SetupSheets.h"
#include "admin/gui/SpareDialogs.h"

using admintext::StringId;
using admintext::UiLanguage;

namespace {

// Keeps a picture of the widget beside the build, and of the whole virtual screen when asked to.
void Shoot(QWidget& widget, const QString& name) {
    // The tag, "x" when unset, keeps the pictures of different runs apart; initTestCase checks
    // that "de" goes with the German run.
    const QString tag = qEnvironmentVariable("TARVIK_GUI_TEST_TAG", "x");
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/test-artifacts");
    QDir().mkpath(folder);
    // QVERIFY returns from Shoot when the save fails, so the screen shot is skipped as well.
    QVERIFY(widget.grab().save(folder + "/" + name + "-" + tag + ".png"));
    const QString screens = qEnvironmentVariable("TARVIK_XVFB_SHOTS");
    if (!screens.isEmpty()) {
        // Moving, raising and waiting 400 ms puts the widget on top and lets it paint before the
        // import command captures the whole root window. A nonzero exit from that command fails
        // the test.
        widget.move(20, 20);
        widget.raise();
        QTest::qWait(400);
        const QString command = "import -window root '" + screens + "/" + name + "-" + tag + ".png'";
        QCOMPARE(std::system(command.toLocal8Bit().constData()), 0);
    }
}

// A minimal page for the setup sheet. Its OnInitDialog adds a label parented to the page, and its
// caption goes to CPropertyPage.
class LabelPage : public CPropertyPage {
  public:
    LabelPage(const QString& caption, const QString& text) : CPropertyPage(caption), m_Text(text) {}
    bool OnInitDialog() override {
        new QLabel(m_Text, this);
        return true;
    }

  private:
    QString m_Text;
};

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT

  private:
    UiLanguage m_Language = UiLanguage::English;

  private slots:
    // Runs once before the tests. The language read from the environment sets both the string
    // table and Qt's own translations, so the texts match what the checks expect.
    void initTestCase() {
        m_Language = admintext::LanguageFromEnvironment();
        admintext::SetLanguage(m_Language);
        QVERIFY(InstallKitTranslations(m_Language));
        QCOMPARE(qgetenv("TARVIK_GUI_TEST_TAG") == "de", m_Language == UiLanguage::German);
    }

    void setupDialogShowsItsIconAndFirstPage() {
        // A sheet built with no arguments has no title, and one built from text uses that text as
        // it is.
        CPropSheetSetupDialog plain;
        QCOMPARE(plain.windowTitle(), QString());
        CPropSheetSetupDialog byText(QStringLiteral("Setup"));
        QCOMPARE(byText.windowTitle(), QStringLiteral("Setup"));

        // A sheet built from a string id takes its title from the string table, and the third
        // argument makes page 1 the active one. Its icon is still null until the sheet is shown.
        CPropSheetSetupDialog sheet(StringId::SetupWizardTitle, nullptr, 1);
        sheet.SetNavigationStyle(true, true, true);
        sheet.AddPage(new LabelPage(QStringLiteral("Setup::Welcome"), QStringLiteral("first")));
        sheet.AddPage(new LabelPage(QStringLiteral("Setup::Folders"), QStringLiteral("second")));
        QVERIFY(sheet.windowIcon().isNull());
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        QCOMPARE(sheet.windowTitle(), Text(StringId::SetupWizardTitle));
        QVERIFY(!sheet.windowIcon().isNull());
        QCOMPARE(sheet.GetActiveIndex(), 1);
        // The name from the meta-object shows that the class declares its own Q_OBJECT rather than
        // reporting its base's name.
        QCOMPARE(sheet.metaObject()->className(), "CPropSheetSetupDialog");
        Shoot(sheet, QStringLiteral("setup-dialog"));

        // The opener records into a temporary root; the page's address must arrive as a single
        // line.
        testsupport::TempRoot root;
        testsupport::RecordingOpener opener(root);
        QVERIFY(sheet.OpenProductPage());
        QCOMPARE(QString::fromStdString(opener.Arguments()), QString(admin::kProductPageAddress) + "\n");
    }

    void setupWizardOffersOnlyTheWayForwardAndKeepsItsSize() {
        // The caption passed here does not reach the title, which comes from the string table once
        // the wizard is shown.
        CPropSheetSetupWizard wizard(QStringLiteral("caption"));
        auto* welcome = new CSetupwizWelcome;
        wizard.addPage(welcome);
        wizard.addPage(new QWizardPage);
        wizard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wizard));
        QCOMPARE(wizard.windowTitle(), Text(StringId::SetupWizardTitle));
        QCOMPARE(wizard.metaObject()->className(), "CPropSheetSetupWizard");
        // Adding the welcome page links it to the wizard, and its heading and text come from the
        // string table.
        QCOMPARE(welcome->Sheet(), &wizard);
        QCOMPARE(welcome->HeadingLabel()->text(), Text(StringId::WelcomeHeading));
        QCOMPARE(welcome->TextLabel()->text(), Text(StringId::WelcomeText));
        // On the first page only the way forward is offered: Next works, Back is disabled and
        // Finish is hidden. Equal minimum and maximum sizes, with no size grip, keep the wizard
        // from being resized.
        QVERIFY(wizard.button(QWizard::NextButton)->isVisible());
        QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
        QVERIFY(!wizard.button(QWizard::BackButton)->isEnabled());
        QVERIFY(!wizard.button(QWizard::FinishButton)->isVisible());
        QVERIFY(!wizard.isSizeGripEnabled());
        QCOMPARE(wizard.minimumSize(), wizard.maximumSize());
        Shoot(wizard, QStringLiteral("setup-wizard"));
        // After one step Back becomes enabled.
        wizard.next();
        QVERIFY(wizard.button(QWizard::BackButton)->isEnabled());

        testsupport::TempRoot root;
        testsupport::RecordingOpener opener(root);
        QVERIFY(wizard.OpenProductPage(1, 2));
        QCOMPARE(QString::fromStdString(opener.Arguments()), QString(admin::kProductPageAddress) + "\n");
    }

    void messageBoxTitleAndText() {
        // A new box has an empty caption and message. The empty caption falls back to the
        // administrator title, and the message set before show is what the label displays.
        CDlgMsgBox box;
        QVERIFY(box.m_Caption.isEmpty() && box.m_Message.isEmpty());
        box.m_Message = QStringLiteral("The service was restarted.");
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QCOMPARE(box.windowTitle(), Text(StringId::AdministratorTitle));
        QCOMPARE(box.MessageLabel()->text(), box.m_Message);
        QCOMPARE(box.OkButton()->text(), Text(StringId::ButtonOk));
        Shoot(box, QStringLiteral("message-box"));
        // OK accepts the dialog.
        QTest::mouseClick(box.OkButton(), Qt::LeftButton);
        QCOMPARE(box.result(), int(QDialog::Accepted));

        // A caption set before show replaces the fallback title.
        CDlgMsgBox titled;
        titled.m_Caption = QStringLiteral("Accounts");
        titled.show();
        QCOMPARE(titled.windowTitle(), QStringLiteral("Accounts"));
    }

    void inputBoxExchangesPromptAndValue() {
        // The three public fields are read when the box is shown and fill the title, the prompt
        // label and the edit field.
        CInputBox box;
        QVERIFY(box.m_Caption.isEmpty() && box.m_Prompt.isEmpty() && box.m_Value.isEmpty());
        box.m_Caption = QStringLiteral("New");
        box.m_Prompt = QStringLiteral("Please enter the name of the mailinglist:");
        box.m_Value = QStringLiteral("staff");
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QCOMPARE(box.windowTitle(), QStringLiteral("New"));
        QCOMPARE(box.PromptLabel()->text(), box.m_Prompt);
        QCOMPARE(box.ValueEdit()->text(), QStringLiteral("staff"));
        QCOMPARE(box.OkButton()->text(), Text(StringId::ButtonOk));
        QCOMPARE(box.CancelButton()->text(), Text(StringId::ButtonCancel));
        QCOMPARE(box.minimumSize(), box.maximumSize());
        Shoot(box, QStringLiteral("input-box"));

        // Return in the field is OK, which takes the field's text; Cancel keeps the value.
        box.ValueEdit()->setText(QStringLiteral("all staff"));
        QTest::keyClick(box.ValueEdit(), Qt::Key_Return);
        QCOMPARE(box.result(), int(QDialog::Accepted));
        QCOMPARE(box.m_Value, QStringLiteral("all staff"));
        // The box is shown again and the field is changed before Cancel, so the check below proves
        // that a rejected box drops the field's new text.
        box.show();
        box.ValueEdit()->setText(QStringLiteral("ignored"));
        QTest::mouseClick(box.CancelButton(), Qt::LeftButton);
        QCOMPARE(box.result(), int(QDialog::Rejected));
        QCOMPARE(box.m_Value, QStringLiteral("all staff"));
    }

    void exceptionDialogsAreSkeletons() {
        // The report dialog shows read-only report and detail text next to an editable e-mail
        // field. Send and Debug exist but stay hidden.
        CExceptionReportDlg report;
        report.show();
        QVERIFY(QTest::qWaitForWindowExposed(&report));
        QCOMPARE(report.windowTitle(), Text(StringId::ExceptionReportTitle));
        QVERIFY(report.m_pReport->isReadOnly() && report.m_pDetails->isReadOnly());
        QVERIFY(!report.m_pEmail->isReadOnly());
        QVERIFY(!report.m_pSend->isVisible() && !report.m_pDebug->isVisible());
        QCOMPARE(report.m_pExit->text(), Text(StringId::ButtonExit));
        QCOMPARE(report.m_pSave->text(), Text(StringId::ButtonSave));
        Shoot(report, QStringLiteral("exception-report"));
        // Save leaves the dialog open, while Exit closes it as rejected.
        QTest::mouseClick(report.m_pSave, Qt::LeftButton);
        QVERIFY(report.isVisible());
        QTest::mouseClick(report.m_pExit, Qt::LeftButton);
        QVERIFY(!report.isVisible());
        QCOMPARE(report.result(), int(QDialog::Rejected));

        // The detail dialog's list is filled directly through its public member before the dialog
        // is shown.
        CExceptionDetailDlg detail;
        detail.m_pList->addItem(QStringLiteral("libTarvikErrorReporting.so"));
        detail.show();
        QVERIFY(QTest::qWaitForWindowExposed(&detail));
        QCOMPARE(detail.windowTitle(), Text(StringId::ExceptionDetailTitle));
        QCOMPARE(detail.m_pListHeading->text(), Text(StringId::ExceptionDetailList));
        QVERIFY(detail.m_pText->isReadOnly());
        Shoot(detail, QStringLiteral("exception-detail"));
    }

    // RefreshCursor is checked only for not moving the pointer.
    void cursorRefreshLeavesTheCursorWhereItIs() {
        const QPoint before = QCursor::pos();
        RefreshCursor();
        QCOMPARE(QCursor::pos(), before);
    }
};

// QTEST_MAIN creates the application and runs the private slots in order, with initTestCase first.
QTEST_MAIN(DialogsTest)
#include "DialogsTest.moc"
