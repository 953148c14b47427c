// The advanced page: the address list, port and folders, its apply in order, the folder browsers, and the
// receiver fields grid with its one built-in row.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "PagesTestSupport.h"
#include "admin/core/AdminStartup.h"
#include "admin/gui/FolderBrowser.h"
#include "admin/gui/SetupdlgAccounts.h"
#include "admin/gui/SetupdlgReceive.h"

using admintext::StringId;
using pagestest::FromUtf8;
using pagestest::Text;

class AdvancedPageTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<pagestest::SheetFixture> m_Fixture;

    CMasterConfig& Config() const { return m_Fixture->m_App->m_Config; }
    CSetupdlgReceive* ShowAdvanced() { return m_Fixture->Show<CSetupdlgReceive>(StringId::CaptionAdvanced); }
    QPushButton* Apply() const { return m_Fixture->m_Sheet->ApplyButton(); }

  private slots:
    void init() { m_Fixture = std::make_unique<pagestest::SheetFixture>(); }
    void cleanup() {
        SetFolderBrowser({});
        m_Fixture.reset();
    }

    void theGridShowsXReceiverTickedAndFixed() {
        Config().AddPreparsedField({1, "X-Original-To", 0});
        m_Fixture->Build();
        CSetupdlgReceive* page = ShowAdvanced();
        QVERIFY(page);
        CSubDlgReceiverFields* fields = page->ReceiverFields();
        CCustGridWnd* grid = fields->Grid();
        QCOMPARE(page->Tabs()->tabText(1), Text(StringId::HeaderFieldsTab));
        QCOMPARE(grid->horizontalHeaderItem(0)->text(), Text(StringId::ColumnActive));
        QCOMPARE(grid->horizontalHeaderItem(1)->text(), Text(StringId::ColumnFieldName));
        QVERIFY(grid->horizontalHeader()->font().bold());
        QVERIFY(!fields->NewButton()->isEnabled());
        QCOMPARE(grid->rowCount(), 2);
        QCOMPARE(grid->item(0, 0)->checkState(), Qt::Checked);
        QVERIFY(grid->item(0, 0)->text().isEmpty());
        QCOMPARE(grid->item(0, 1)->text(), QStringLiteral("X-RECEIVER"));
        QVERIFY(!(grid->item(0, 1)->flags() & Qt::ItemIsEditable));
        QVERIFY(grid->item(1, 1)->flags() & Qt::ItemIsEditable);
        page->Tabs()->setCurrentIndex(1);
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("advanced-page-fields")));

        // Delete on the built-in row removes nothing and still marks the page changed.
        QVERIFY(!Apply()->isEnabled());
        grid->setCurrentCell(0, 1);
        QTest::mouseClick(fields->DeleteButton(), Qt::LeftButton);
        QCOMPARE(grid->rowCount(), 2);
        QCOMPARE(Config().m_PreparsedFields.size(), size_t(2));
        QVERIFY(Apply()->isEnabled());
        // Another row goes, from the grid and the list.
        grid->setCurrentCell(1, 1);
        QTest::mouseClick(fields->DeleteButton(), Qt::LeftButton);
        QCOMPARE(grid->rowCount(), 1);
        QCOMPARE(Config().m_PreparsedFields.size(), size_t(1));

        // Clearing the tick reaches the model on Apply; the field stays built in.
        QTest::mouseClick(Apply(), Qt::LeftButton);  // nothing pending on the grid
        QVERIFY(!Apply()->isEnabled());
        grid->item(0, 0)->setCheckState(Qt::Unchecked);
        QVERIFY(Apply()->isEnabled());
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(Config().m_PreparsedFields[0].Active, 0);
        QCOMPARE(Config().m_PreparsedFields[0].Name, std::string("X-RECEIVER"));
        QCOMPARE(Config().m_PreparsedFields[0].BuiltIn, 1);
    }

    void theFieldsAndTheirApplyInOrder() {
        admin::SetLocalAddressSource([] { return std::vector<std::string>{"192.0.2.10", "192.0.2.20"}; });
        Config().m_ServerIP = "192.0.2.20";
        m_Fixture->Build();
        CSetupdlgReceive* page = ShowAdvanced();
        QVERIFY(page);
        CSetupdlgAdvanced* fields = page->Advanced();
        QCOMPARE(page->Tabs()->tabText(0), Text(StringId::AdvancedSettingsTab));
        QCOMPARE(fields->AddressList()->count(), 2);
        QCOMPARE(fields->AddressList()->currentText(), QStringLiteral("192.0.2.20"));
        QCOMPARE(fields->PortEdit()->text(), QStringLiteral("110"));
        QCOMPARE(fields->DropFolderEdit()->text(), FromUtf8(Config().m_StoreFolder));
        QCOMPARE(fields->SettingsFolderEdit()->text(), FromUtf8(m_Fixture->m_App->m_SettingsFolder));
        QVERIFY(!Apply()->isEnabled());  // filling the fields changed nothing
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("advanced-page")));

        // A port that is none: said, the page stays, nothing changes.
        fields->PortEdit()->setText(QStringLiteral("70000"));
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));
        QCOMPARE(Config().m_ServerPort, int64_t(110));
        QCOMPARE(m_Fixture->m_Sheet->GetActivePage(), page);
        // Nor is port 0, on which the service cannot listen: the page and the service have one range.
        fields->PortEdit()->setText(QStringLiteral("0"));
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(2));
        QCOMPARE(FromUtf8(m_Fixture->m_Boxes.m_Shown[1].text),
                 FromUtf8(admintext::FillText(admintext::LoadText(StringId::PortRefusedNoSave), {"0"})));
        QCOMPARE(Config().m_ServerPort, int64_t(110));

        // Then everything at once: another address, a port, an empty drop folder and a settings path typed without
        // its '/'. The boxes come in the apply's order; the file is saved in the new folder, which the registry
        // names from then on.
        m_Fixture->m_Boxes.m_Shown.clear();
        m_Fixture->m_Boxes.m_Answers = {admin::MessageAnswer::Ok, admin::MessageAnswer::Ok, admin::MessageAnswer::Yes};
        const std::string moved = m_Fixture->m_Root / "moved";
        std::filesystem::create_directories(moved);
        fields->AddressList()->setCurrentIndex(0);
        fields->PortEdit()->setText(QStringLiteral("2110"));
        fields->DropFolderEdit()->clear();
        fields->SettingsFolderEdit()->setText(FromUtf8(moved));
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(3));
        QCOMPARE(FromUtf8(m_Fixture->m_Boxes.m_Shown[1].text), Text(StringId::DropFolderEmpty));
        QVERIFY(FromUtf8(m_Fixture->m_Boxes.m_Shown[2].text).startsWith(Text(StringId::CreateFolderQuestion)));
        const std::string drop = CMasterConfig::DefaultDropFolder();
        QCOMPARE(fields->DropFolderEdit()->text(), FromUtf8(drop));
        QCOMPARE(fields->SettingsFolderEdit()->text(), FromUtf8(moved + "/"));
        QVERIFY(!Apply()->isEnabled());
        CMasterConfig saved;
        QCOMPARE(saved.LoadConfigXML(moved + "/"), 0);
        QCOMPARE(saved.m_ServerIP, std::string("192.0.2.10"));
        QCOMPARE(saved.m_ServerPort, int64_t(2110));
        QCOMPARE(saved.m_StoreFolder, drop);
        QCOMPARE(adminstartup::ReadSettingsFolderValue(), moved + "/");

        // With no interface address to offer, the list holds the configured address alone, and it stays.
        admin::SetLocalAddressSource([] { return std::vector<std::string>{}; });
        m_Fixture->Build();
        page = ShowAdvanced();
        QCOMPARE(page->Advanced()->AddressList()->count(), 1);
        QCOMPARE(page->Advanced()->AddressList()->currentText(), QStringLiteral("192.0.2.10"));
        page->Advanced()->PortEdit()->setText(QStringLiteral("2111"));
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(Config().m_ServerIP, std::string("192.0.2.10"));
        QCOMPARE(Config().m_ServerPort, int64_t(2111));
    }

    // A port that is none, left on this page while an account changed on another: the Apply saves nothing (every
    // page saves the whole file, so the account would go without the page), says so, and shows the port.
    void anApplyThatRefusesThePortSavesNothingAndSaysSo() {
        m_Fixture->Build();
        CSetupdlgReceive* page = ShowAdvanced();
        QVERIFY(page);
        page->Advanced()->PortEdit()->setText(QStringLiteral("0"));
        auto* accounts = m_Fixture->Show<CSetupdlgAccountsContainer>(StringId::CaptionAccounts);
        QVERIFY(accounts);
        accounts->Fields()->PasswordEdit()->setText(QStringLiteral("changed"));
        QVERIFY(Apply()->isEnabled());
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));
        QCOMPARE(FromUtf8(m_Fixture->m_Boxes.m_Shown[0].text),
                 FromUtf8(admintext::FillText(admintext::LoadText(StringId::PortRefusedNoSave), {"0"})));
        const std::string config = m_Fixture->m_App->m_SettingsFolder + "TarvikMailvane.config";
        QVERIFY(!std::filesystem::exists(config));
        QCOMPARE(Config().m_bModified, 1);
        QCOMPARE(m_Fixture->m_Sheet->GetActivePage(), page);
        QCOMPARE(page->Tabs()->currentWidget(), page->Advanced());
        // Once the port is one, the same Apply saves both.
        page->Advanced()->PortEdit()->setText(QStringLiteral("2110"));
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));
        CMasterConfig saved;
        QCOMPARE(saved.LoadConfigXML(m_Fixture->m_App->m_SettingsFolder), 0);
        QCOMPARE(saved.m_ServerPort, int64_t(2110));
        QVERIFY(saved.FindAccount("demo_example_com"));
        QCOMPARE(saved.FindAccount("demo_example_com")->m_PWD, std::string("changed"));
    }

    void aTypedSettingsFolderKeepsTheConfigurationItHolds() {
        // Another folder whose configuration holds an account of its own.
        const std::string other = m_Fixture->m_Root / "other/";
        {
            CMasterConfig theirs;
            theirs.m_AdminVersion = "1.0.0.612";
            theirs.AddAccount("theirs@example.com")->m_PWD = "theirs";
            theirs.m_bModified = 1;
            std::filesystem::create_directories(other);
            QCOMPARE(theirs.SaveConfigXML(other), ConfigSaveResult::Saved);
        }
        // Ours, saved in the settings folder.
        Config().m_bModified = 1;
        QCOMPARE(Config().SaveConfigXML(m_Fixture->m_App->m_SettingsFolder), ConfigSaveResult::Saved);
        m_Fixture->Build();
        CSetupdlgReceive* page = ShowAdvanced();
        QVERIFY(page);
        page->Advanced()->SettingsFolderEdit()->setText(FromUtf8(other));
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_App->m_SettingsFolder, other);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));
        QVERIFY(FromUtf8(m_Fixture->m_Boxes.m_Shown[0].text).startsWith(Text(StringId::ConfigMoved)));

        // Ours is saved there; theirs, with its account, is kept beside it.
        CMasterConfig saved;
        QCOMPARE(saved.LoadConfigXML(other), 0);
        QCOMPARE(saved.GetAccountCount(), 1);
        QCOMPARE(saved.GetAccount(0)->m_UID, std::string("demo@example.com"));
        const std::string kept = testsupport::ReadFile(other + "TarvikMailvane.config.old");
        QVERIFY(kept.find("destination=\"theirs@example.com\"") != std::string::npos);
    }

    // With the service on a user of its own, the settings folder and the configuration are that user's. The
    // administrator moves the configuration to a folder of root's and applies: the move is said, the save goes
    // through without asking whether another program changed the file, and the file saved there is root's.
    void theProgramsOwnMoveAsksNothingInTheLayoutOfAServiceUser() {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody)
            QSKIP("needs root and the user nobody");
        const std::string settings = m_Fixture->m_App->m_SettingsFolder;
        Config().m_bModified = 1;
        QCOMPARE(Config().SaveConfigXML(settings), ConfigSaveResult::Saved);
        QCOMPARE(::chown(settings.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        QCOMPARE(::chown((settings + "TarvikMailvane.config").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        QCOMPARE(Config().LoadConfigXML(settings), 0);
        m_Fixture->Build();
        CSetupdlgReceive* page = ShowAdvanced();
        QVERIFY(page);

        const std::string roots = m_Fixture->m_Root / "roots/";
        page->Advanced()->SettingsFolderEdit()->setText(FromUtf8(roots));
        page->Advanced()->PortEdit()->setText(QStringLiteral("2112"));
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_App->m_SettingsFolder, roots);
        for (const auto& shown : m_Fixture->m_Boxes.m_Shown)
            QVERIFY2(FromUtf8(shown.text).startsWith(Text(StringId::ConfigMoved)), shown.text.c_str());
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));
        CMasterConfig saved;
        QCOMPARE(saved.LoadConfigXML(roots), 0);
        QCOMPARE(saved.m_ServerPort, int64_t(2112));
        QCOMPARE(testsupport::Attributes(roots + "TarvikMailvane.config").st_uid, uid_t(0));

        // A folder another user made in a place every user may write into is refused, and the reason is said.
        const std::string theirs = m_Fixture->m_Root / "theirs/";
        std::filesystem::create_directories(theirs);
        QCOMPARE(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        m_Fixture->m_Boxes.m_Shown.clear();
        page->Advanced()->SettingsFolderEdit()->setText(FromUtf8(theirs));
        QTest::mouseClick(Apply(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_App->m_SettingsFolder, roots);
        QVERIFY(!std::filesystem::exists(theirs + "TarvikMailvane.config"));
        QVERIFY(!m_Fixture->m_Boxes.m_Shown.empty());
        const std::string reason =
            admintext::FillText(admintext::LoadText(StringId::FolderOfOtherUser), {"nobody", "root"});
        QVERIFY2(m_Fixture->m_Boxes.m_Shown[0].text.find(reason) != std::string::npos,
                 m_Fixture->m_Boxes.m_Shown[0].text.c_str());
    }

    // A path longer than its field is shown from its start, as the page fills it and after a browser chose it.
    void longFoldersAreShownFromTheirStart() {
        const std::string deep = m_Fixture->m_Root / "a-folder-whose-name-is-long-enough/to-need-more-room/than-the/";
        Config().m_StoreFolder = deep + "drop/";
        m_Fixture->m_App->m_SettingsFolder = deep + "settings/";
        m_Fixture->Build();
        CSetupdlgAdvanced* fields = ShowAdvanced()->Advanced();
        for (QLineEdit* edit : {fields->DropFolderEdit(), fields->SettingsFolderEdit()}) {
            QVERIFY(edit->fontMetrics().horizontalAdvance(edit->text()) > edit->width());
            QCOMPARE(edit->cursorPosition(), 0);
        }
        SetFolderBrowser([&](QWidget*, const QString&, const QString&) {
            return FolderChoice{true, deep + "other", 0};
        });
        QTest::mouseClick(fields->DropFolderSearch(), Qt::LeftButton);
        QCOMPARE(fields->DropFolderEdit()->text(), FromUtf8(deep + "other/"));
        QCOMPARE(fields->DropFolderEdit()->cursorPosition(), 0);
        QVERIFY(pagestest::KeepPicture(m_Fixture->m_Sheet.get(), QStringLiteral("advanced-page-long-folders")));
    }

    // The settings folder chosen in the browser is walked to from "/": a folder on its way that another user owns, or
    // that others may write into without its being sticky, or a link on the way, is refused with the folder and why;
    // nothing is made there and the configuration and the registry stay. A sticky folder open to all on the way is
    // one nobody can rename anything in: taken.
    void aSettingsFolderReachedThroughAnotherUsersFolderIsRefused() {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody)
            QSKIP("needs root and the user nobody");
        m_Fixture->Build();
        CSetupdlgAdvanced* fields = ShowAdvanced()->Advanced();
        Config().m_bModified = 1;
        const std::string old = m_Fixture->m_App->m_SettingsFolder;
        QCOMPARE(Config().SaveConfigXML(old), ConfigSaveResult::Saved);
        QVERIFY(adminstartup::StoreSettingsFolder(old) == 0);
        const std::string root = m_Fixture->m_Root.Path();

        auto folder = [](const std::string& path, uid_t owner, mode_t mode) {
            std::filesystem::create_directories(path);
            QVERIFY(::chown(path.c_str(), owner, 0) == 0);
            QVERIFY(::chmod(path.c_str(), mode) == 0);
        };
        folder(root + "/userdir", nobody->pw_uid, 0755);
        folder(root + "/groupwrites", 0, 0775);
        folder(root + "/real", 0, 0750);
        QVERIFY(::symlink((root + "/real").c_str(), (root + "/link").c_str()) == 0);
        folder(root + "/real/inner", 0, 0750);
        folder(root + "/sticky", 0, 01777);

        struct Case {
            std::string chosen;
            std::string said;  // what the box says after the folder that failed
        };
        // The reasons in the program's language.
        auto said = [](StringId id, std::initializer_list<std::string_view> fields) {
            return admintext::FillText(admintext::LoadText(id), fields);
        };
        const Case cases[] = {
            {root + "/userdir/settings", said(StringId::SettingsWayOfOtherUser, {root + "/userdir", "nobody"})},
            {root + "/groupwrites/settings", said(StringId::SettingsWayOpen, {root + "/groupwrites", "0775"})},
            {root + "/link/inner", said(StringId::SettingsPathLink, {root + "/link"})},
            {root + "/link", said(StringId::SettingsPathLink, {root + "/link"})},
        };
        for (const Case& c : cases) {
            m_Fixture->m_Boxes.m_Shown.clear();
            SetFolderBrowser([&](QWidget*, const QString&, const QString&) { return FolderChoice{true, c.chosen, 0}; });
            QTest::mouseClick(fields->SettingsFolderSearch(), Qt::LeftButton);
            QCOMPARE(m_Fixture->m_App->m_SettingsFolder, old);
            QCOMPARE(fields->SettingsFolderEdit()->text(), FromUtf8(old));
            QVERIFY(std::filesystem::exists(old + "TarvikMailvane.config"));
            QCOMPARE(adminstartup::ReadSettingsFolderValue(), old);
            QVERIFY2(!std::filesystem::exists(root + "/userdir/settings") &&
                         !std::filesystem::exists(root + "/groupwrites/settings") &&
                         !std::filesystem::exists(root + "/real/TarvikMailvane.config") &&
                         !std::filesystem::exists(root + "/real/inner/TarvikMailvane.config"),
                     c.chosen.c_str());
            QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), size_t(1));
            const std::string& text = m_Fixture->m_Boxes.m_Shown[0].text;
            QVERIFY2(m_Fixture->m_Boxes.m_Shown[0].icon == admin::MessageIcon::Error, text.c_str());
            QVERIFY2(text.find(c.said) != std::string::npos, text.c_str());
        }

        SetFolderBrowser([&](QWidget*, const QString&, const QString&) {
            return FolderChoice{true, root + "/sticky/settings", 0};
        });
        QTest::mouseClick(fields->SettingsFolderSearch(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_App->m_SettingsFolder, root + "/sticky/settings/");
        QVERIFY(std::filesystem::exists(root + "/sticky/settings/TarvikMailvane.config"));
        QCOMPARE(adminstartup::ReadSettingsFolderValue(), root + "/sticky/settings/");
    }

    void theBrowsersChangeTheModelAtOnceAndCancelKeepsTheMove() {
        m_Fixture->Build();
        CSetupdlgReceive* page = ShowAdvanced();
        CSetupdlgAdvanced* fields = page->Advanced();
        // Something saved in the settings folder, to be taken along.
        Config().m_bModified = 1;
        QCOMPARE(Config().SaveConfigXML(m_Fixture->m_App->m_SettingsFolder), ConfigSaveResult::Saved);

        std::string answer = m_Fixture->m_Root / "NewDrop";
        SetFolderBrowser([&](QWidget*, const QString&, const QString&) { return FolderChoice{true, answer, 0}; });
        QTest::mouseClick(fields->DropFolderSearch(), Qt::LeftButton);
        QCOMPARE(Config().m_StoreFolder, answer + "/");
        QCOMPARE(fields->DropFolderEdit()->text(), FromUtf8(answer + "/"));
        QVERIFY(std::filesystem::is_directory(answer));

        const std::string old = m_Fixture->m_App->m_SettingsFolder;
        answer = m_Fixture->m_Root / "NewSettings";
        QTest::mouseClick(fields->SettingsFolderSearch(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_App->m_SettingsFolder, answer + "/");
        QCOMPARE(fields->SettingsFolderEdit()->text(), FromUtf8(answer + "/"));
        QVERIFY(std::filesystem::exists(answer + "/TarvikMailvane.config"));
        QVERIFY(!std::filesystem::exists(old + "TarvikMailvane.config"));
        QVERIFY(FromUtf8(m_Fixture->m_Boxes.m_Shown.back().text).startsWith(Text(StringId::ConfigMoved)));

        // A cancelled browser changes nothing and says nothing.
        const size_t shown = m_Fixture->m_Boxes.m_Shown.size();
        SetFolderBrowser([](QWidget*, const QString&, const QString&) { return FolderChoice{}; });
        QTest::mouseClick(fields->SettingsFolderSearch(), Qt::LeftButton);
        QCOMPARE(m_Fixture->m_Boxes.m_Shown.size(), shown);
        QCOMPARE(m_Fixture->m_App->m_SettingsFolder, answer + "/");

        // Cancel: the registry still names the folder that holds the configuration.
        QTest::mouseClick(m_Fixture->m_Sheet->CancelButton(), Qt::LeftButton);
        QCOMPARE(adminstartup::ReadSettingsFolderValue(), answer + "/");
        CMasterConfig saved;
        QCOMPARE(saved.LoadConfigXML(adminstartup::ReadSettingsFolderValue()), 0);
        QCOMPARE(saved.GetAccountCount(), 1);
    }
};

int pagestest::RunAdvancedPageTests(int argc, char** argv) {
    AdvancedPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "AdvancedPageTest.moc"
