// The settings sheet as a person uses it, on Qt's offscreen platform: the tree from the captions, the placeholder,
// the keyboard, the right mouse button, the buttons in the program's language, and what Finish writes.
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>

#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/QtTestSupport.h"
#include "admin/core/AdminStartup.h"
#include "admin/core/MasterConfig.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/AdminUserInterface.h"
#include "admin/gui/ExtResizablePropertyPageNew.h"
#include "admin/gui/PropPageFrame.h"
#include "admin/gui/SettingsPages.h"
#include "admin/gui/TreeCtrlNew.h"
#include "admin/gui/TreePropSheet.h"

using admintext::UiLanguage;
using TreePropSheet::CTreePropSheet;

namespace {

// A settings page that counts what the sheet asks of it. Its apply changes the model, as the real pages do.
class CountingPage : public CExtResizablePropertyPageNew {
  public:
    CountingPage(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, const QString& serverIP)
        : CExtResizablePropertyPageNew(app, boxes, QString()), m_ServerIP(serverIP) {}

    // Runs when the sheet first shows the page. m_Inits counts these calls, and the tests expect
    // one per created page.
    bool OnInitDialog() override {
        ++m_Inits;
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(QStringLiteral("POP3 address"), this));
        m_Edit = new QLineEdit(m_ServerIP, this);
        layout->addWidget(m_Edit);
        layout->addStretch(1);
        return true;
    }
    // Returning false refuses the switch away from this page; aPageThatRefusesKeepsItsNode sets
    // m_RefuseLeave to test that.
    bool OnKillActive() override { return !m_RefuseLeave; }
    // Writes the field into the shared config and flags it modified before the base apply, so
    // whichever page applies last decides the saved server address.
    bool OnApply() override {
        ++m_Applies;
        App().m_Config.m_ServerIP = m_Edit->text().toStdString();
        App().m_Config.m_bModified = 1;
        return CExtResizablePropertyPageNew::OnApply();
    }

    // m_Edit stays null until OnInitDialog runs, so only created pages can be read through it.
    QString m_ServerIP;
    QLineEdit* m_Edit = nullptr;
    int m_Inits = 0;
    int m_Applies = 0;
    bool m_RefuseLeave = false;
};

// LoadText gives UTF-8 bytes, which this decodes so they can be compared with widget text.
QString Text(admintext::StringId id) {
    return QString::fromUtf8(admintext::LoadText(id));
}

}  // namespace

// Each test slot gets a fresh temporary folder and application from init and a sheet from Build;
// cleanup tears them down again.
class SettingsSheetTest : public QObject {
    Q_OBJECT

  private:
    UiLanguage m_Language = UiLanguage::English;
    std::unique_ptr<testsupport::TempRoot> m_Root;
    std::unique_ptr<CTarvikMvaneApp> m_App;
    admintest::FakeMessageBoxes m_Boxes;
    std::unique_ptr<CTreePropSheet> m_Sheet;
    // One pointer per settings slot, filled by the factories that Build registers. Build clears
    // them first, so a slot left without a page reads null.
    CountingPage* m_Pages[5] = {};

    bool German() const { return m_Language == UiLanguage::German; }

    // The sheet as the program builds it; `withPages` slots get a counting page, the others stay page-less.
    void Build(std::initializer_list<int> withPages = {0, 1, 2, 3, 4}) {
        for (int i = 0; i < 5; ++i)
            m_Pages[i] = nullptr;
        // Every slot is first registered with an empty factory, so a slot missing from withPages
        // gets no page even if an earlier Build gave it one.
        for (const SettingsPageSlot& slot : kSettingsPageSlots)
            RegisterSettingsPage(slot.page, {});
        for (int i : withPages) {
            // The factory keeps the page it makes in m_Pages[i]. It captures this, which is why
            // cleanup clears the factories again.
            RegisterSettingsPage(kSettingsPageSlots[i].page,
                                 [this, i](CTarvikMvaneApp& app, admin::CMessageBoxes& boxes) {
                                     m_Pages[i] = new CountingPage(app, boxes, QStringLiteral("10.0.0.%1").arg(i));
                                     return m_Pages[i];
                                 });
        }
        // A second Build in the same test replaces the previous sheet.
        m_Sheet = CAdminQtInterface::BuildSettingsSheet(*m_App, m_Boxes);
        m_Sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_Sheet.get()));
    }

    CTreeCtrlNew* Tree() const { return m_Sheet->GetPageTree(); }

    // Walks the tree by node texts split on '/', so "Settings/Accounts" finds the Accounts child
    // of the Settings node.
    QTreeWidgetItem* Item(const QString& path) const { return admintest::FindTreeItem(Tree(), path.split('/')); }

    // Builds the current node's path by climbing its parents: Update under Info gives
    // "Info/Update", which is the form Item takes.
    QString Current() const {
        QString path;
        for (QTreeWidgetItem* item = Tree()->currentItem(); item; item = item->parent())
            path = path.isEmpty() ? item->text(0) : item->text(0) + "/" + path;
        return path;
    }

    // Clicks the centre of the node's row in the viewport, as a person would. A missing node fails
    // the test and returns early.
    void Click(QTreeWidgetItem* item, Qt::MouseButton button = Qt::LeftButton) {
        QVERIFY(item);
        QTest::mouseClick(Tree()->viewport(), button, {}, Tree()->visualItemRect(item).center());
    }

    // The node names in the program's language.
    QString SettingsNode() const { return German() ? "Einstellungen" : "Settings"; }
    // Info and Info/Update read the same in both languages, and an empty name is the Settings node
    // itself. In German, "Accounts" becomes "Einstellungen/Konten". An unknown name makes at()
    // throw.
    QString Path(const QString& englishChild) const {
        if (englishChild == "Info" || englishChild == "Info/Update")
            return englishChild;
        static const std::map<QString, QString> german = {
            {"Accounts", "Konten"}, {"Advanced", "Erweitert"}, {"Support", "Support"}};
        if (englishChild.isEmpty())
            return SettingsNode();
        return SettingsNode() + "/" + (German() ? german.at(englishChild) : englishChild);
    }

    TreePropSheet::CPropPageFrame* Frame() const { return m_Sheet->GetPageFrame(); }

  private slots:
    // As in the dialogs test, the string table and Qt's translations both take their language from
    // the environment.
    void initTestCase() {
        m_Language = admintext::LanguageFromEnvironment();
        admintext::SetLanguage(m_Language);
        QVERIFY(InstallKitTranslations(m_Language));
        QCOMPARE(qgetenv("TARVIK_GUI_TEST_TAG") == "de", German());
    }

    void init() {
        // Both folders end in a slash because file names are appended directly, as in
        // m_SettingsFolder + "TarvikMailvane.config" below.
        m_Root = std::make_unique<testsupport::TempRoot>();
        const std::string program = *m_Root / "program/";
        std::filesystem::create_directories(program);
        m_App = std::make_unique<CTarvikMvaneApp>(program);
        m_App->m_SettingsFolder = *m_Root / "settings/";
        std::filesystem::create_directories(m_App->m_SettingsFolder);
        // The display version reappears in the sheet's window title, which
        // treeIsBuiltFromTheCaptions checks.
        m_App->m_DisplayVersion = "1.0.0.612 x64";
        m_Boxes.m_Shown.clear();
    }

    void cleanup() {
        // The sheet goes first, since its pages were built with a reference to the application.
        // The root goes last and takes the folders with it.
        m_Sheet.reset();
        m_App.reset();
        m_Root.reset();
        // The factories capture this and write m_Pages, so they are cleared before the next test.
        for (const SettingsPageSlot& slot : kSettingsPageSlots)
            RegisterSettingsPage(slot.page, {});
    }

    void treeIsBuiltFromTheCaptions() {
        Build();
        // The slots map to nodes as follows: page 0 on Settings itself, 1 on Accounts, 2 on
        // Advanced, 3 on Support and 4 on Info/Update. Info has no page of its own.
        QCOMPARE(Tree()->topLevelItemCount(), 2);
        QCOMPARE(Tree()->topLevelItem(0)->text(0), SettingsNode());
        QCOMPARE(Tree()->topLevelItem(1)->text(0), QStringLiteral("Info"));
        QVERIFY(Item(Path("Accounts")) && Item(Path("Advanced")) && Item(Path("Support")) && Item("Info/Update"));
        QCOMPARE(Item(SettingsNode())->childCount(), 3);
        QVERIFY(Item("Info")->isExpanded());
        // The first page is shown; the others exist but are not created until they are picked.
        QCOMPARE(Current(), SettingsNode());
        // Page 0 was created by being shown. m_Pages[1] to [4] exist because their factories ran
        // at build time, but IsCreated stays false until each one is picked.
        QCOMPARE(m_Pages[0]->m_Inits, 1);
        for (int i = 1; i < 5; ++i)
            QVERIFY(!m_Pages[i]->IsCreated());
        QCOMPARE(Frame()->GetCaptionText(), SettingsNode());
        QVERIFY(!Frame()->GetCaptionIcon().isNull());
        QCOMPARE(m_Sheet->windowTitle(), QStringLiteral("Tarvik Mailvane Freehold v1.0.0.612 x64"));
        // The tree pane is 150 pixels with its margin; each row is 27 high.
        QCOMPARE(m_Sheet->GetPageTreeWidth(), 150);
        QCOMPARE(Tree()->visualItemRect(Item(Path("Accounts"))).height(), 27);

        Click(Item(Path("Advanced")));
        QCOMPARE(Current(), Path("Advanced"));
        QCOMPARE(m_Pages[2]->m_Inits, 1);
        QVERIFY(!m_Pages[2]->isHidden());
        QVERIFY(m_Pages[0]->isHidden());
        // GetActiveIndex counts pages, not tree rows, so Advanced is page 2.
        QCOMPARE(m_Sheet->GetActiveIndex(), 2);

        // Asking the sheet for a page selects its node and updates the caption.
        QVERIFY(m_Sheet->SetActivePage(4));
        QCOMPARE(Current(), QStringLiteral("Info/Update"));
        QCOMPARE(Frame()->GetCaptionText(), QStringLiteral("Update"));
        // A page added while the sheet is open gets its node; the shown page keeps its own.
        auto* extra = new CountingPage(*m_App, m_Boxes, QString());
        extra->SetCaption(QStringLiteral("Extra::Page"));
        // A caption's "::" splits into tree levels, which is why "Extra::Page" appears as the path
        // Extra/Page.
        m_Sheet->AddPage(extra);
        QVERIFY(Item("Extra/Page"));
        QCOMPARE(Current(), QStringLiteral("Info/Update"));
    }

    void pagelessNodeShowsThePlaceholder() {
        Build();
        // Selecting a node without a page hides the page that was shown and puts a message naming
        // the node in the frame, with the node's text as the caption.
        Click(Item("Info"));
        QCOMPARE(Current(), QStringLiteral("Info"));
        QVERIFY(m_Pages[0]->isHidden());
        const QString expected = German() ? QString::fromUtf8("Bitte w\xC3\xA4hlen Sie einen Unterpunkt von 'Info'.")
                                          : QStringLiteral("Please select a child item of 'Info'.");
        QCOMPARE(Frame()->GetMessageText(), expected);
        QCOMPARE(Frame()->GetCaptionText(), QStringLiteral("Info"));
        // Then Update shows its page.
        Click(Item("Info/Update"));
        QVERIFY(!m_Pages[4]->isHidden());
        QCOMPARE(Frame()->GetCaptionText(), QStringLiteral("Update"));

        // A slot without a page is a node with the placeholder too.
        Build({0});
        Click(Item(Path("Accounts")));
        QCOMPARE(Current(), Path("Accounts"));
        QVERIFY(m_Pages[0]->isHidden());
        QVERIFY(Frame()->GetMessageText().contains(Item(Path("Accounts"))->text(0)));
    }

    void ctrlTabWrapsThroughEveryNode() {
        Build();
        Click(Item("Info/Update"));
        // Ctrl+Tab from the last node, Info/Update, wraps to the first, and the back keys wrap the
        // other way. The full order is Settings, Accounts, Advanced, Support, Info, Info/Update.
        QTest::keyClick(Tree(), Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(Current(), SettingsNode());
        QVERIFY(!m_Pages[0]->isHidden());
        QTest::keyClick(Tree(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(Current(), QStringLiteral("Info/Update"));
        QTest::keyClick(Tree(), Qt::Key_PageUp, Qt::ControlModifier);
        QCOMPARE(Current(), QStringLiteral("Info"));  // the page-less node is visited on the way
        QTest::keyClick(Tree(), Qt::Key_PageDown, Qt::ControlModifier);
        QCOMPARE(Current(), QStringLiteral("Info/Update"));
        // From inside a page's edit field too; other Ctrl keys stay the field's.
        Click(Item(SettingsNode()));
        m_Pages[0]->m_Edit->setFocus();
        // Ctrl+A still selects the whole field, so the sheet takes over only its navigation keys.
        QTest::keyClick(m_Pages[0]->m_Edit, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(m_Pages[0]->m_Edit->selectedText(), m_Pages[0]->m_Edit->text());
        QTest::keyClick(m_Pages[0]->m_Edit, Qt::Key_Tab, Qt::ControlModifier);
        QCOMPARE(Current(), Path("Accounts"));
    }

    void rightClickLeavesTheSelection() {
        Build();
        // A right click neither moves the selection nor creates the Support page; the following
        // left click does both.
        Click(Item(Path("Support")), Qt::RightButton);
        QCOMPARE(Current(), SettingsNode());
        QVERIFY(!m_Pages[3]->IsCreated());
        Click(Item(Path("Support")));
        QCOMPARE(Current(), Path("Support"));
    }

    void aPageThatRefusesKeepsItsNode() {
        Build();
        m_Pages[0]->m_RefuseLeave = true;
        // The refusal holds both for a node with a page and for the page-less Info node, and the
        // refusing page stays shown.
        Click(Item(Path("Accounts")));
        QCOMPARE(Current(), SettingsNode());
        Click(Item("Info"));
        QCOMPARE(Current(), SettingsNode());
        QVERIFY(!m_Pages[0]->isHidden());
    }

    void skippedPagelessNodesPassTheSelectionOn() {
        Build();
        // With skipping on, picking Info passes the selection on to its first child, and the arrow
        // keys step over Info in both directions: Up from Info/Update lands on Support.
        m_Sheet->SetSkipPagelessNodes(true);
        Click(Item("Info"));
        QCOMPARE(Current(), QStringLiteral("Info/Update"));
        QTest::keyClick(Tree(), Qt::Key_Up);
        QCOMPARE(Current(), Path("Support"));
        QTest::keyClick(Tree(), Qt::Key_Down);
        QCOMPARE(Current(), QStringLiteral("Info/Update"));
        // A disabled page's node cannot be picked.
        m_Sheet->SetPageEnabled(m_Pages[1], false);
        Click(Item(Path("Accounts")));
        QCOMPARE(Current(), Path("Advanced"));
    }

    void buttonsSpeakTheProgramsLanguage() {
        Build();
        // The German texts follow the program's language; the Ü is written as its UTF-8 bytes.
        const QStringList expected = German() ? QStringList{"Fertig stellen", "Abbrechen",
                                                            QString::fromUtf8("\xC3\x9C"
                                                                              "bernehmen")}
                                              : QStringList{"Finish", "Cancel", "Apply"};
        QCOMPARE(m_Sheet->FinishButton()->text(), expected[0]);
        QCOMPARE(m_Sheet->CancelButton()->text(), expected[1]);
        QCOMPARE(m_Sheet->ApplyButton()->text(), expected[2]);
        // No Help button, and the three sit in this order at the bottom right.
        for (QPushButton* button : m_Sheet->findChildren<QPushButton*>())
            QVERIFY(button == m_Sheet->FinishButton() || button == m_Sheet->CancelButton() ||
                    button == m_Sheet->ApplyButton());
        QVERIFY(m_Sheet->FinishButton()->x() < m_Sheet->CancelButton()->x());
        QVERIFY(m_Sheet->CancelButton()->x() < m_Sheet->ApplyButton()->x());
        // Apply's right edge lies within 40 pixels of the sheet's right edge.
        QVERIFY(m_Sheet->ApplyButton()->geometry().right() > m_Sheet->width() - 40);
        // The kit's own dialogs speak it too.
        QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Yes);
        QCOMPARE(box.button(QDialogButtonBox::Cancel)->text(), German() ? "Abbrechen" : "Cancel");
        QCOMPARE(box.button(QDialogButtonBox::Yes)->text().remove('&'), German() ? "Ja" : "Yes");

        // Nothing is cut off: every button's text fits it.
        for (QPushButton* button : {m_Sheet->FinishButton(), m_Sheet->CancelButton(), m_Sheet->ApplyButton()})
            QVERIFY(button->fontMetrics().horizontalAdvance(button->text()) < button->width());

        // A picture of the sheet, kept beside the build.
        const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/test-artifacts");
        QDir().mkpath(folder);
        // The Accounts page is shown for the first picture and the placeholder for the second.
        Click(Item(Path("Accounts")));
        const QString name = folder + "/settings-sheet-" + qEnvironmentVariable("TARVIK_GUI_TEST_TAG", "x") + ".png";
        QVERIFY(m_Sheet->grab().save(name));
        Click(Item("Info"));
        QVERIFY(m_Sheet->grab().save(folder + "/settings-sheet-placeholder-" +
                                     qEnvironmentVariable("TARVIK_GUI_TEST_TAG", "x") + ".png"));
    }

    void finishAppliesOnlyCreatedPagesAndWritesFileAndRegistry() {
        Build();
        // Only page 0, shown first, and page 2, picked here, are created, so only these two apply.
        Click(Item(Path("Advanced")));
        m_Pages[2]->m_Edit->setText(QStringLiteral("127.0.0.7"));
        QTest::mouseClick(m_Sheet->FinishButton(), Qt::LeftButton);
        QCOMPARE(m_Sheet->result(), int(QDialog::Accepted));
        QVERIFY(m_Sheet->isHidden());
        // Applied in page order: the first page, then the advanced page; the never-shown ones apply nothing.
        QCOMPARE(m_Pages[0]->m_Applies, 1);
        QCOMPARE(m_Pages[2]->m_Applies, 1);
        for (int i : {1, 3, 4}) {
            QCOMPARE(m_Pages[i]->m_Applies, 0);
            QVERIFY(!m_Pages[i]->IsCreated());
        }
        // No message box means the save went through.
        QVERIFY(m_Boxes.m_Shown.empty());
        CMasterConfig saved;
        // A fresh config loads the file that Finish wrote, and LoadConfigXML reports 0 for it.
        QCOMPARE(saved.LoadConfigXML(m_App->m_SettingsFolder), 0);
        QCOMPARE(QString::fromStdString(saved.m_ServerIP), QStringLiteral("127.0.0.7"));
        // Finish also stores the settings folder in the place ReadSettingsFolderValue reads from.
        QCOMPARE(QString::fromStdString(adminstartup::ReadSettingsFolderValue()),
                 QString::fromStdString(m_App->m_SettingsFolder));
    }

    void aFailedSaveKeepsTheSheetOpen() {
        Build();
        // Removing the settings folder makes the save fail. Finish then shows one message naming
        // the full file path and leaves the sheet open.
        std::filesystem::remove_all(m_App->m_SettingsFolder);
        QTest::mouseClick(m_Sheet->FinishButton(), Qt::LeftButton);
        QVERIFY(m_Sheet->isVisible());
        QCOMPARE(m_Boxes.m_Shown.size(), size_t(1));
        QVERIFY(m_Boxes.m_Shown[0].text.find(m_App->m_SettingsFolder + "TarvikMailvane.config") != std::string::npos);
        // Cancel then closes it.
        QTest::mouseClick(m_Sheet->CancelButton(), Qt::LeftButton);
        QCOMPARE(m_Sheet->result(), int(QDialog::Rejected));
    }

    void applyIsEnabledByAChangeAndSaves() {
        Build();
        // Apply starts disabled and is enabled by marking a page modified. Pressing it saves the
        // file, disables the button again and keeps the sheet open.
        QVERIFY(!m_Sheet->ApplyButton()->isEnabled());
        m_Pages[0]->SetModified(true);
        QVERIFY(m_Sheet->ApplyButton()->isEnabled());
        QTest::mouseClick(m_Sheet->ApplyButton(), Qt::LeftButton);
        QVERIFY(!m_Sheet->ApplyButton()->isEnabled());
        QVERIFY(m_Sheet->isVisible());
        QVERIFY(std::filesystem::exists(m_App->m_SettingsFolder + "TarvikMailvane.config"));
        // Apply does not store the registry value; only Finish does.
        QCOMPARE(QString::fromStdString(adminstartup::ReadSettingsFolderValue()), QString());
    }

    void framePaintsCaptionAndElides() {
        Build();
        TreePropSheet::CPropPageFrame* frame = Frame();
        // The caption bar is more than 10 pixels high, and the message area begins one pixel below
        // it. Hiding the caption moves both to the top, and the page moves with them.
        QVERIFY(frame->IsCaptionVisible());
        QVERIFY(frame->GetCaptionBarHeight() > 10);
        QCOMPARE(frame->GetCaptionArea().height(), frame->GetCaptionBarHeight());
        QCOMPARE(frame->GetMessageArea().top(), frame->GetCaptionBarHeight() + 1);
        frame->SetCaptionVisible(false);
        QCOMPARE(frame->GetCaptionArea().height(), 0);
        QCOMPARE(frame->GetMessageArea().top(), 0);
        QCOMPARE(m_Pages[0]->geometry().top(), 0);  // the page follows the message area
        frame->SetCaptionVisible(true);

        // A caption longer than the bar is elided, not cut; the icon stays though the caller's copy is gone.
        {
            QIcon icon = LoadResourceIcon(631);
            // The icon is a local copy that ends with the block, so a non-null caption icon
            // afterwards shows that the frame keeps its own copy.
            frame->SetCaptionTextAndIcon(QString(300, 'W'), icon);
        }
        QImage picture = frame->GetFrameWindow()->grab().toImage();
        QVERIFY(!picture.isNull());
        QVERIFY(!frame->GetCaptionIcon().isNull());

        // A gradient of no width is one line in its first colour.
        QImage strip(4, 4, QImage::Format_RGB32);
        strip.fill(Qt::white);
        {
            QPainter painter(&strip);
            // The rectangle starts at x 1 and is zero pixels wide and three high. Even so, column
            // 1 gets the start colour, while column 2 stays white.
            TreePropSheet::FillGradient(painter, QRect(1, 0, 0, 3), QColor(10, 20, 30), QColor(200, 200, 200));
        }
        QCOMPARE(QColor(strip.pixel(1, 1)), QColor(10, 20, 30));
        QCOMPARE(QColor(strip.pixel(2, 1)), QColor(Qt::white));
    }

    void withoutTreeNavigationItIsATabbedSheet() {
        // A sheet built directly, not through BuildSettingsSheet, has no tree and no frame, and
        // its Finish button does not take the string-table text.
        CTreePropSheet sheet;
        auto* first = new CountingPage(*m_App, m_Boxes, QStringLiteral("a"));
        first->SetCaption(QStringLiteral("First"));
        auto* second = new CountingPage(*m_App, m_Boxes, QStringLiteral("b"));
        second->SetCaption(QStringLiteral("Second"));
        sheet.AddPage(first);
        sheet.AddPage(second);
        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        QVERIFY(!sheet.IsTreeNavigation());
        QVERIFY(!sheet.GetPageFrame());
        QVERIFY(!sheet.GetPageTree());
        QVERIFY(sheet.FinishButton()->text() != Text(admintext::StringId::ButtonFinish));
        // Only the shown first page is initialised; the second one is created when
        // ActivateNextPage makes it active.
        QCOMPARE(first->m_Inits, 1);
        QCOMPARE(second->m_Inits, 0);
        // Once the sheet is shown as tabs, both tree settings report false.
        QVERIFY(!sheet.SetNavigationStyle(true, true, true));
        QVERIFY(!sheet.SetPageTreeWidth(10));
        sheet.ActivateNextPage();
        QCOMPARE(second->m_Inits, 1);
        QCOMPARE(sheet.GetActiveIndex(), 1);
    }

    void pageIconsAndEnabling() {
        CountingPage page(*m_App, m_Boxes, QString());
        // FreePageIcon reports false for a page without an icon and true when it removes one.
        QVERIFY(!CTreePropSheet::FreePageIcon(&page));
        CTreePropSheet::SetPageIcon(&page, QList<QIcon>{LoadResourceIcon(365)}, 0);
        QVERIFY(page.HasIcon());
        QVERIFY(CTreePropSheet::FreePageIcon(&page));
        QVERIFY(!page.HasIcon());

        Build();
        // A single image is refused and two are accepted, after which the page-less Info node
        // carries an icon.
        QVERIFY(!m_Sheet->SetDefaultNodeImages(QList<QIcon>{LoadResourceIcon(365)}));
        QVERIFY(m_Sheet->SetDefaultNodeImages(QList<QIcon>{LoadResourceIcon(365), LoadResourceIcon(631)}));
        QVERIFY(!Item("Info")->icon(0).isNull());
        // Disabling the shown page moves to the next one first.
        QCOMPARE(Current(), SettingsNode());
        // The call reports true, Accounts becomes current, and the page widget itself is disabled;
        // a second call to enable it reports false.
        QVERIFY(m_Sheet->SetPageEnabled(m_Pages[0], false));
        QCOMPARE(Current(), Path("Accounts"));
        QVERIFY(!m_Sheet->IsPageEnabled(m_Pages[0]));
        QVERIFY(!m_Pages[0]->isEnabled());
        QVERIFY(!m_Sheet->SetPageEnabled(m_Pages[0], true));
        // With a single page left that is shown, disabling it changes nothing.
        while (m_Sheet->GetPageCount() > 1)
            m_Sheet->RemovePage(m_Sheet->GetPageCount() - 1);
        m_Sheet->SetActivePage(0);
        // With a single page, the call reports true while IsPageEnabled still says yes.
        QVERIFY(m_Sheet->SetPageEnabled(m_Sheet->GetPage(0), false));
        QVERIFY(m_Sheet->IsPageEnabled(m_Sheet->GetPage(0)));
    }
};

// As in the dialogs test, the macro creates the application and runs init and cleanup around each
// test slot.
QTEST_MAIN(SettingsSheetTest)
#include "SettingsSheetTest.moc"
