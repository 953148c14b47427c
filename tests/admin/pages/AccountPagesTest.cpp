// The account wizard and the account page: when Finish is allowed, adding an account through the wizard, editing
// and deleting accounts, the right mouse button, and what the saved file holds.
#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "PagesTestSupport.h"
#include "admin/core/AccountRules.h"
#include "admin/gui/AccountWizard.h"
#include "admin/gui/FolderBrowser.h"
#include "admin/gui/SetupdlgAccounts.h"

using admintext::StringId;
using pagestest::FromUtf8;
using pagestest::Text;

class AccountPagesTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<pagestest::SheetFixture> m_Fixture;

    CMasterConfig& Config() const { return m_Fixture->m_App->m_Config; }
    CSetupdlgAccountsContainer* ShowAccounts() {
        return m_Fixture->Show<CSetupdlgAccountsContainer>(StringId::CaptionAccounts);
    }
    QTreeWidgetItem* AccountNode(CSetupdlgAccountsContainer* page, const QString& name) {
        for (int i = 0; i < page->RootItem()->childCount(); ++i)
            if (page->RootItem()->child(i)->text(0) == name)
                return page->RootItem()->child(i);
        return nullptr;
    }
    void Click(CSetupdlgAccountsContainer* page, QTreeWidgetItem* item, Qt::MouseButton button = Qt::LeftButton) {
        QVERIFY(item);
        QTest::mouseClick(page->Tree()->viewport(), button, {}, page->Tree()->visualItemRect(item).center());
    }
    // Runs the wizard through the page's button with the answers given; Finish when `finish`, else Cancel.
    void RunWizard(CSetupdlgAccountsContainer* page, const QString& address, const QString& password, bool finish) {
        bool done = false;
        pagestest::DriveNextModal(
            [=](QWidget* modal) {
                auto* wizard = qobject_cast<CPropSheetAccountWizard*>(modal);
                QVERIFY(wizard);
                auto* accname = qobject_cast<CAccwizAccname*>(wizard->currentPage());
                QVERIFY(accname);
                accname->AddressEdit()->setText(address);
                accname->PasswordEdit()->setText(password);
                if (finish)
                    wizard->button(QWizard::FinishButton)->click();
                else
                    wizard->reject();
            },
            &done);
        QTest::mouseClick(page->NewAccountButton(), Qt::LeftButton);
        QTRY_VERIFY(done);
    }

  private slots:
    void init() { m_Fixture = std::make_unique<pagestest::SheetFixture>(); }
    void cleanup() {
        SetFolderBrowser({});
        m_Fixture.reset();
    }

    void theWizardAllowsFinishOnlyForANewAddressWithAPassword() {
        Config().AddAccount("a.b@example.com");
        CPropSheetAccountWizard wizard(Text(StringId::WizardCaption));
        auto* page = new CAccwizAccname(Config(), &wizard);
        wizard.addPage(page);
        wizard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wizard));
        QCOMPARE(wizard.windowTitle(), Text(StringId::WizardCaption));
        QAbstractButton* finish = wizard.button(QWizard::FinishButton);
        QVERIFY(finish->isVisible());
        QVERIFY(!finish->isEnabled());
        // The settings sheet's word for it, in either language.
        QCOMPARE(finish->text(), Text(StringId::ButtonFinish));
        QVERIFY(page->SingleButton()->isChecked() && !page->SingleButton()->isEnabled());
        QVERIFY(!page->DomainButton()->isChecked() && !page->DomainButton()->isEnabled());

        // The password first, then the address.
        QTest::keyClicks(page->PasswordEdit(), QStringLiteral("s3cret"));
        QVERIFY(!finish->isEnabled());
        QTest::keyClicks(page->AddressEdit(), QStringLiteral("new@example.com"));
        QVERIFY(finish->isEnabled());
        page->PasswordEdit()->clear();
        QVERIFY(!finish->isEnabled());
        QTest::keyClicks(page->PasswordEdit(), QStringLiteral("s3cret"));
        QVERIFY(finish->isEnabled());

        // An address that is there, in any case, or one whose mailbox is there; one the service would skip, and
        // one it would file no mail for: each refused with its reason.
        const struct {
            const char* typed;
            QString reason;
        } refused[] = {
            {"DEMO@Example.com", Text(StringId::AddressInUse)},
            {"a+b@example.com",
             FromUtf8(admintext::FillText(admintext::LoadText(StringId::MailboxInUse), {"a_b_example_com"}))},
            {"a/b@example.com", Text(StringId::AddressNoFolder)},
            {"plainname", Text(StringId::AddressNotEmail)},
            {"x@example.com;y@example.com", Text(StringId::AddressIsList)},
            {"   ", Text(StringId::AddressBlank)},
        };
        for (const auto& r : refused) {
            page->AddressEdit()->setText(QString::fromUtf8(r.typed));
            QVERIFY2(!finish->isEnabled(), r.typed);
            QCOMPARE(page->RefusalLabel()->text(), r.reason);
        }
        QVERIFY(pagestest::KeepPicture(&wizard, QStringLiteral("account-wizard-refused")));
        page->AddressEdit()->setText(QStringLiteral("new@example.com"));
        QVERIFY(finish->isEnabled());
        QVERIFY(page->RefusalLabel()->text().isEmpty());

        // A password no POP3 client can send, each with its reason; one with blanks inside can be sent.
        const struct {
            const char* typed;
            QString reason;
        } passwords[] = {
            {"p\xC3\xA4sswort", Text(StringId::PasswordNotAscii)},
            {"s3cret ", Text(StringId::PasswordBlankAtEnd)},
        };
        for (const auto& p : passwords) {
            page->PasswordEdit()->setText(QString::fromUtf8(p.typed));
            QVERIFY2(!finish->isEnabled(), p.typed);
            QCOMPARE(page->RefusalLabel()->text(), p.reason);
        }
        QVERIFY(pagestest::KeepPicture(&wizard, QStringLiteral("account-wizard-password-refused")));
        page->PasswordEdit()->setText(QStringLiteral("two words"));
        QVERIFY(finish->isEnabled());
        QVERIFY(page->RefusalLabel()->text().isEmpty());
        page->PasswordEdit()->setText(QStringLiteral("s3cret"));
        QVERIFY(pagestest::KeepPicture(&wizard, QStringLiteral("account-wizard")));

        // Nothing cut off: the texts fit their labels.
        for (QLabel* label : wizard.findChildren<QLabel*>())
            if (!label->wordWrap() && label->isVisible())
                QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
                         qPrintable(label->text()));

        Config().m_bModified = 0;
        QTest::mouseClick(finish, Qt::LeftButton);
        QCOMPARE(wizard.result(), int(QDialog::Accepted));
        QCOMPARE(page->m_Address, std::string("new@example.com"));
        QCOMPARE(page->m_Address2, std::string("new@example.com"));
        QCOMPARE(page->m_Password, std::string("s3cret"));
        QVERIFY(!page->m_Domain);
        QCOMPARE(Config().m_bModified, 1);
        QCOMPARE(Config().GetAccountCount(), 2);  // the caller adds the account
    }

    void accountsAreAddedEditedDeletedAndSaved() {
        m_Fixture->Build();
        CSetupdlgAccountsContainer* page = ShowAccounts();
        QVERIFY(page);
        CSetupdlgAccounts* fields = page->Fields();
        QCOMPARE(page->RootItem()->text(0), Text(StringId::AccountsRoot));
        QCOMPARE(page->Tabs()->tabText(0), Text(StringId::AccountSettingsTab));
        QCOMPARE(page->NewAccountButton()->text(), Text(StringId::NewAccount));
        QCOMPARE(page->Tree()->currentItem()->text(0), QStringLiteral("demo_example_com"));
        QCOMPARE(fields->AddressEdit()->text(), QStringLiteral("demo@example.com"));
        QCOMPARE(fields->PasswordEdit()->text(), QStringLiteral("demo"));
        QVERIFY(fields->SingleButton()->isChecked() && !fields->DomainButton()->isEnabled());
        // Showing an account changes nothing.
        QVERIFY(!fields->IsModified());
        QVERIFY(!m_Fixture->m_Sheet->ApplyButton()->isEnabled());
        QCOMPARE(Config().m_bModified, 0);
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("accounts-page")));

        // Cancel creates nothing; Finish creates the account and shows it.
        RunWizard(page, QStringLiteral("new@example.com"), QStringLiteral("pw"), false);
        QCOMPARE(Config().GetAccountCount(), 1);
        RunWizard(page, QStringLiteral("new@example.com"), QStringLiteral("pw"), true);
        QCOMPARE(Config().GetAccountCount(), 2);
        QCOMPARE(page->Tree()->currentItem()->text(0), QStringLiteral("new_example_com"));
        QCOMPARE(fields->AddressEdit()->text(), QStringLiteral("new@example.com"));
        QCOMPARE(fields->PasswordEdit()->text(), QStringLiteral("pw"));
        const std::string drop = Config().m_StoreFolder;
        QCOMPARE(fields->FolderEdit()->text(), FromUtf8(drop + "new_example_com/"));
        QVERIFY(m_Fixture->m_Sheet->ApplyButton()->isEnabled());

        // Only the letter case of the password: a change, stored when the node is left.
        fields->PasswordEdit()->setText(QStringLiteral("PW"));
        QVERIFY(fields->IsModified());
        Click(page, AccountNode(page, QStringLiteral("demo_example_com")));
        QCOMPARE(Config().FindAccount("new_example_com")->m_PWD, std::string("PW"));
        // A folder typed without its '/' keeps its letters and gets the '/'; an emptied one is the default.
        fields->FolderEdit()->setText(FromUtf8(m_Fixture->m_Root / "Mail Demo"));
        Click(page, AccountNode(page, QStringLiteral("new_example_com")));
        QCOMPARE(Config().FindAccount("demo_example_com")->m_DataFolder, m_Fixture->m_Root / "Mail Demo/");
        fields->FolderEdit()->clear();
        Click(page, AccountNode(page, QStringLiteral("demo_example_com")));
        QCOMPARE(Config().FindAccount("new_example_com")->m_DataFolder, drop + "new_example_com/");

        // A password emptied and left: said, and the one the account has comes back.
        m_Fixture->m_Sheet->activateWindow();
        fields->PasswordEdit()->setFocus();
        QTRY_VERIFY(fields->PasswordEdit()->hasFocus());
        fields->PasswordEdit()->clear();
        fields->AddressEdit()->setFocus();
        QTRY_COMPARE(fields->PasswordEdit()->text(), QStringLiteral("demo"));
        QCOMPARE(FromUtf8(m_Fixture->m_Boxes.m_Shown.back().text), Text(StringId::PasswordEmpty));

        // "Search..." takes the chosen folder (made when missing) with the account, also with no other change.
        const std::string chosen = m_Fixture->m_Root / "Chosen";
        SetFolderBrowser([&](QWidget*, const QString& title, const QString&) {
            [&] { QCOMPARE(title, Text(StringId::ChooseAccountFolder)); }();
            return FolderChoice{true, chosen, 0};
        });
        fields->SearchButton()->click();
        QCOMPARE(fields->FolderEdit()->text(), FromUtf8(chosen + "/"));
        QVERIFY(std::filesystem::is_directory(chosen));
        Click(page, AccountNode(page, QStringLiteral("new_example_com")));
        QCOMPARE(Config().FindAccount("demo_example_com")->m_DataFolder, chosen + "/");

        // A right click shows the account it highlights (the shown one stored first), and a left click on the same
        // node keeps it: the highlighted account is the one shown, edited and deleted.
        page->Tree()->setFocus();
        fields->PasswordEdit()->setText(QStringLiteral("pw2"));
        Click(page, AccountNode(page, QStringLiteral("demo_example_com")), Qt::RightButton);
        QCOMPARE(Config().FindAccount("new_example_com")->m_PWD, std::string("pw2"));
        const QPoint demoPoint =
            page->Tree()->visualItemRect(AccountNode(page, QStringLiteral("demo_example_com"))).center();
        QContextMenuEvent request(QContextMenuEvent::Mouse, demoPoint,
                                  page->Tree()->viewport()->mapToGlobal(demoPoint));
        QApplication::sendEvent(page->Tree()->viewport(), &request);
        QTRY_VERIFY(QApplication::activePopupWidget());
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 2);
        QCOMPARE(menu->actions()[0]->text(), Text(StringId::ButtonDelete));
        QCOMPARE(menu->actions()[1]->text(), Text(StringId::ConnectionCheck));
        menu->close();
        QCOMPARE(page->Tree()->currentItem()->text(0), QStringLiteral("demo_example_com"));
        QCOMPARE(page->CurrentAccountName(), std::string("demo_example_com"));
        QCOMPARE(fields->AddressEdit()->text(), QStringLiteral("demo@example.com"));
        Click(page, AccountNode(page, QStringLiteral("demo_example_com")));
        QCOMPARE(page->CurrentAccountName(), std::string("demo_example_com"));
        QCOMPARE(fields->AddressEdit()->text(), QStringLiteral("demo@example.com"));
        // So do the arrow keys.
        QTest::keyClick(page->Tree(), Qt::Key_Down);
        QCOMPARE(page->Tree()->currentItem()->text(0), QStringLiteral("new_example_com"));
        QCOMPARE(fields->AddressEdit()->text(), QStringLiteral("new@example.com"));
        std::unique_ptr<QMenu> rootMenu(page->BuildContextMenu(true));
        QCOMPARE(rootMenu->actions().size(), 1);
        QCOMPARE(rootMenu->actions()[0]->text(), Text(StringId::ButtonNew));

        // Delete, asked first: No keeps it, Yes removes it; the root is selected and the fields hidden.
        m_Fixture->m_Boxes.m_Answers = {admin::MessageAnswer::No};
        page->OnDeleteAccount();
        QCOMPARE(Config().GetAccountCount(), 2);
        QCOMPARE(pagestest::FromUtf8(m_Fixture->m_Boxes.m_Shown.back().text), Text(StringId::DeleteAccountQuestion));
        Click(page, AccountNode(page, QStringLiteral("demo_example_com")), Qt::RightButton);
        QApplication::sendEvent(page->Tree()->viewport(), &request);
        QTRY_VERIFY(QApplication::activePopupWidget());
        QApplication::activePopupWidget()->close();
        m_Fixture->m_Boxes.m_Answers = {admin::MessageAnswer::Yes};
        page->OnDeleteAccount();
        QCOMPARE(Config().GetAccountCount(), 1);
        QVERIFY(!Config().FindAccount("demo_example_com"));
        QCOMPARE(page->RootItem()->childCount(), 1);
        QCOMPARE(page->Tree()->currentItem(), page->RootItem());
        QVERIFY(page->CurrentIsRoot());
        QVERIFY(!fields->AddressEdit()->isVisible());

        // Apply writes the file; the accounts come back from it as they were left.
        QTest::mouseClick(m_Fixture->m_Sheet->ApplyButton(), Qt::LeftButton);
        CMasterConfig saved;
        QCOMPARE(saved.LoadConfigXML(m_Fixture->m_App->m_SettingsFolder), 0);
        QCOMPARE(saved.GetAccountCount(), 1);
        QCOMPARE(saved.GetAccount(0)->m_UID, std::string("new@example.com"));
        QCOMPARE(saved.GetAccount(0)->m_PWD, std::string("pw2"));
        QCOMPARE(saved.GetAccount(0)->m_DataFolder, drop + "new_example_com/");
        QCOMPARE(m_Fixture->m_App->m_NoConfiguration, 0);
    }

    // A changed address is checked as the wizard checks one: refused at Apply (and when the account is left) with
    // its reason below the field, until it is mended. An address saved before, which the service can never match,
    // stays the account's and is shown with what the service makes of it.
    // Another program saved while the sheet was open; Cancel at the question saves nothing and leaves the user where
    // he was, with what he typed.
    void cancelAtTheChangedFileQuestionStaysOnThePage() {
        const std::string folder = m_Fixture->m_App->m_SettingsFolder;
        Config().m_bModified = 1;
        QCOMPARE(Config().SaveConfigXML(folder), ConfigSaveResult::Saved);
        const std::string config = folder + "TarvikMailvane.config";
        const std::string other = testsupport::ReadFile(config) + " ";
        testsupport::WriteFile(config, other);
        m_Fixture->Build();
        CSetupdlgAccountsContainer* page = ShowAccounts();
        QVERIFY(page);
        page->Fields()->PasswordEdit()->setText(QStringLiteral("typed"));
        m_Fixture->m_Boxes.m_Answers = {admin::MessageAnswer::Cancel};
        QTest::mouseClick(m_Fixture->m_Sheet->ApplyButton(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));
        QCOMPARE(FromUtf8(m_Fixture->m_Boxes.m_Shown[0].text),
                 FromUtf8(admintext::FillText(admintext::LoadText(StringId::ConfigChanged), {config})));
        QCOMPARE(m_Fixture->m_Sheet->GetActivePage(), page);
        QCOMPARE(page->Fields()->PasswordEdit()->text(), QStringLiteral("typed"));
        QCOMPARE(testsupport::ReadFile(config), other);
        QVERIFY(m_Fixture->m_Sheet->ApplyButton()->isEnabled());
    }

    void anAddressTheServiceCannotMatchIsRefusedWithItsReason() {
        admin::CAccounts* listed = Config().AddAccount("x@example.com;y@example.com");
        listed->m_DataFolder = Config().m_StoreFolder + "x_example_com/";
        listed->m_PWD = "old";
        m_Fixture->Build();
        CSetupdlgAccountsContainer* page = ShowAccounts();
        QVERIFY(page);
        CSetupdlgAccounts* fields = page->Fields();
        QCOMPARE(page->CurrentAccountName(), listed->m_sAccountName);
        QVERIFY(fields->RefusalLabel()->isVisible());
        QCOMPARE(fields->RefusalLabel()->text(), Text(StringId::AddressIsList));
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("accounts-page-stored-list")));
        // Its other fields still change and are saved; the address stays as it was.
        fields->PasswordEdit()->setText(QStringLiteral("new"));
        QTest::mouseClick(m_Fixture->m_Sheet->ApplyButton(), Qt::LeftButton);
        auto Saved = [this](int position) {
            CMasterConfig saved;
            saved.LoadConfigXML(m_Fixture->m_App->m_SettingsFolder);
            const admin::CAccounts* account = saved.GetAccount(position);
            return account ? account->m_UID + " " + account->m_PWD : std::string("none");
        };
        QCOMPARE(Saved(1), std::string("x@example.com;y@example.com new"));

        Click(page, AccountNode(page, QStringLiteral("demo_example_com")));
        QVERIFY(!fields->RefusalLabel()->isVisible());
        const struct {
            const char* typed;
            QString reason;
        } refused[] = {
            {"bob/x@example.com", Text(StringId::AddressNoFolder)},
            {"bob@example.com;carol@example.com", Text(StringId::AddressIsList)},
            {"<bob@example.com>", Text(StringId::AddressNotEmail)},
            {"   ", Text(StringId::AddressBlank)},
        };
        for (const auto& r : refused) {
            fields->AddressEdit()->setText(QString::fromUtf8(r.typed));
            QCOMPARE(fields->RefusalLabel()->text(), r.reason);
            QVERIFY(fields->RefusalLabel()->isVisible());
            // Apply is refused: nothing is stored or saved, and the page stays with the address to mend.
            QTest::mouseClick(m_Fixture->m_Sheet->ApplyButton(), Qt::LeftButton);
            QCOMPARE(Config().FindAccount("demo_example_com")->m_UID, std::string("demo@example.com"));
            QCOMPARE(Saved(0), std::string("demo@example.com demo"));
            QCOMPARE(m_Fixture->m_Sheet->GetActivePage(), page);
            // Neither may the account be left for another.
            Click(page, AccountNode(page, FromUtf8(listed->m_sAccountName)));
            QCOMPARE(page->CurrentAccountName(), std::string("demo_example_com"));
            QCOMPARE(page->Tree()->currentItem()->text(0), QStringLiteral("demo_example_com"));
            QCOMPARE(fields->AddressEdit()->text(), QString::fromUtf8(r.typed));
        }
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("accounts-page-refused")));
        fields->AddressEdit()->setText(QStringLiteral(" bob@example.com "));
        QVERIFY(!fields->RefusalLabel()->isVisible());
        QTest::mouseClick(m_Fixture->m_Sheet->ApplyButton(), Qt::LeftButton);
        QCOMPARE(Saved(0), std::string("bob@example.com demo"));
        QVERIFY(m_Fixture->m_Boxes.m_Shown.empty());
    }

    // A password no POP3 client can send is refused with its reason, as an address is; one with blanks inside is
    // stored. A stored one that no client can send says so and stays until it is changed.
    void aPasswordNoClientCanSendIsRefusedWithItsReason() {
        admin::CAccounts* old = Config().AddAccount("old@example.com");
        old->m_DataFolder = Config().m_StoreFolder + "old_example_com/";
        old->m_PWD = "p\xC3\xA4ss";
        m_Fixture->Build();
        CSetupdlgAccountsContainer* page = ShowAccounts();
        QVERIFY(page);
        CSetupdlgAccounts* fields = page->Fields();
        auto Saved = [this](int position) {
            CMasterConfig saved;
            saved.LoadConfigXML(m_Fixture->m_App->m_SettingsFolder);
            const admin::CAccounts* account = saved.GetAccount(position);
            return account ? account->m_UID + " " + account->m_PWD : std::string("none");
        };
        QCOMPARE(page->CurrentAccountName(), std::string("old_example_com"));
        QVERIFY(fields->PasswordRefusalLabel()->isVisible());
        QCOMPARE(fields->PasswordRefusalLabel()->text(), Text(StringId::PasswordNotAscii));
        fields->FolderEdit()->setText(FromUtf8(Config().m_StoreFolder + "elsewhere/"));
        QTest::mouseClick(m_Fixture->m_Sheet->ApplyButton(), Qt::LeftButton);
        QCOMPARE(Saved(1), std::string("old@example.com p\xC3\xA4ss"));

        Click(page, AccountNode(page, QStringLiteral("demo_example_com")));
        QVERIFY(!fields->PasswordRefusalLabel()->isVisible());
        const struct {
            const char* typed;
            QString reason;
        } refused[] = {
            {"p\xC3\xA4sswort", Text(StringId::PasswordNotAscii)},
            {" secret", Text(StringId::PasswordBlankAtEnd)},
        };
        for (const auto& r : refused) {
            fields->PasswordEdit()->setText(QString::fromUtf8(r.typed));
            QVERIFY(fields->PasswordRefusalLabel()->isVisible());
            QCOMPARE(fields->PasswordRefusalLabel()->text(), r.reason);
            // Neither Apply nor another account takes it; the page stays with the password to mend.
            QTest::mouseClick(m_Fixture->m_Sheet->ApplyButton(), Qt::LeftButton);
            QCOMPARE(Config().FindAccount("demo_example_com")->m_PWD, std::string("demo"));
            QCOMPARE(Saved(0), std::string("demo@example.com demo"));
            Click(page, AccountNode(page, QStringLiteral("old_example_com")));
            QCOMPARE(page->CurrentAccountName(), std::string("demo_example_com"));
        }
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("accounts-page-password-refused")));
        fields->PasswordEdit()->setText(QStringLiteral("two words"));
        QVERIFY(!fields->PasswordRefusalLabel()->isVisible());
        QTest::mouseClick(m_Fixture->m_Sheet->ApplyButton(), Qt::LeftButton);
        QCOMPARE(Saved(0), std::string("demo@example.com two words"));
        QVERIFY(m_Fixture->m_Boxes.m_Shown.empty());
    }

    // An account folder longer than its field is shown from its start.
    void aLongAccountFolderIsShownFromItsStart() {
        const std::string deep = m_Fixture->m_Root / "a-folder-whose-name-is-long-enough/to-need-more-room/than-the/";
        Config().FindAccount("demo_example_com")->m_DataFolder = deep + "demo_example_com/";
        m_Fixture->Build();
        QLineEdit* folder = ShowAccounts()->Fields()->FolderEdit();
        QCOMPARE(folder->text(), FromUtf8(deep + "demo_example_com/"));
        QVERIFY(folder->fontMetrics().horizontalAdvance(folder->text()) > folder->width());
        QCOMPARE(folder->cursorPosition(), 0);
    }

    void withNoAccountTheWizardOpensAtOnce() {
        Config().m_Accounts.clear();
        m_Fixture->Build();
        bool done = false;
        pagestest::DriveNextModal(
            [](QWidget* modal) {
                QVERIFY(qobject_cast<CPropSheetAccountWizard*>(modal));
                qobject_cast<QDialog*>(modal)->reject();
            },
            &done);
        CSetupdlgAccountsContainer* page = ShowAccounts();
        QVERIFY(page);
        QTRY_VERIFY(done);
        QCOMPARE(Config().GetAccountCount(), 0);
        QCOMPARE(page->RootItem()->childCount(), 0);
        QVERIFY(page->Fields()->AddressEdit()->isVisible());
        QVERIFY(page->Fields()->AddressEdit()->text().isEmpty());
    }
};

int pagestest::RunAccountPagesTests(int argc, char** argv) {
    AccountPagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "AccountPagesTest.moc"
