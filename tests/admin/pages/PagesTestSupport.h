#pragma once
// What the page tests share: the settings sheet with the program's own pages on a private machine root, the
// tree's nodes in the program's language, dialogs that are driven while they run modally, and the pictures the
// tests keep beside the build.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <memory>

#include "TestSupport.h"
#include "admin/AdminTestSupport.h"
#include "admin/QtTestSupport.h"
#include "admin/ServiceTestSupport.h"
#include "admin/core/AdvancedSettings.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/AdminUserInterface.h"
#include "admin/gui/SettingsPages.h"
#include "admin/gui/TreeCtrlNew.h"
#include "admin/gui/TreePropSheet.h"

namespace pagestest {

inline QString Text(admintext::StringId id) {
    return QString::fromUtf8(admintext::LoadText(id));
}

inline QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The last part of a page's caption: the text of its node.
inline QString NodeText(admintext::StringId caption) {
    return Text(caption).split(QStringLiteral("::")).last();
}

// The sheet as the program builds it, with its own pages, on a machine root of its own. The application has one
// account (demo@example.com, "demo") unless the test changes it before Build.
class SheetFixture {
  public:
    SheetFixture() {
        admintest::UseTestSupervisor();
        const std::string program = m_Root / "program/";
        std::filesystem::create_directories(program);
        m_App = std::make_unique<CTarvikMvaneApp>(program);
        m_App->m_SettingsFolder = m_Root / "settings/";
        std::filesystem::create_directories(m_App->m_SettingsFolder);
        m_App->m_DisplayVersion = "1.0.0.612 x64";
        CMasterConfig& config = m_App->m_Config;
        config.m_LogLevel = 3;
        config.m_AdminVersion = "1.0.0.612";
        config.m_StoreFolder = m_Root / "drop/";
        std::filesystem::create_directories(config.m_StoreFolder);
        config.m_ServerIP = "127.0.0.1";
        config.EnsureReceiverField();
        admin::CAccounts* demo = config.AddAccount("demo@example.com");
        demo->m_DataFolder = config.m_StoreFolder + "demo_example_com/";
        demo->m_PWD = "demo";
        RegisterBuiltInSettingsPages();
    }
    ~SheetFixture() {
        m_Sheet.reset();
        m_App->EnableServiceMonitor(0);
        admintest::StopEverySupervisor();
        m_App.reset();
        admin::SetLocalAddressSource({});
    }

    void Build() {
        m_Sheet = CAdminQtInterface::BuildSettingsSheet(*m_App, m_Boxes);
        m_Sheet->show();
        if (!QTest::qWaitForWindowExposed(m_Sheet.get()))
            qWarning("the sheet was not shown");
    }

    QTreeWidgetItem* Node(admintext::StringId caption) const {
        return admintest::FindTreeItem(m_Sheet->GetPageTree(), Text(caption).split(QStringLiteral("::")));
    }
    // Shows the page of a caption as a click on its node does.
    template <typename Page>
    Page* Show(admintext::StringId caption) {
        QTreeWidgetItem* item = Node(caption);
        if (!item)
            return nullptr;
        QTreeWidget* tree = m_Sheet->GetPageTree();
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
        return qobject_cast<Page*>(m_Sheet->GetActivePage());
    }

    testsupport::TempRoot m_Root;
    std::unique_ptr<CTarvikMvaneApp> m_App;
    admintest::FakeMessageBoxes m_Boxes;
    std::unique_ptr<TreePropSheet::CTreePropSheet> m_Sheet;
};

// Runs `drive` on the next modal dialog once it is open (`done` is set afterwards); the caller then opens the
// dialog and waits for `done`.
inline void DriveNextModal(std::function<void(QWidget*)> drive, bool* done, int attempts = 1000) {
    QTimer::singleShot(10, [drive = std::move(drive), done, attempts]() mutable {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            drive(modal);
            *done = true;
        } else if (attempts > 0) {
            DriveNextModal(std::move(drive), done, attempts - 1);
        }
    });
}

// Keeps a picture of a widget as a test artifact, named after the page and the language of the run.
inline bool KeepPicture(QWidget* widget, const QString& name) {
    const QString folder = QStringLiteral(TARVIK_BINARY_DIR "/test-artifacts");
    QDir().mkpath(folder);
    return widget->grab().save(folder + "/" + name + "-" + qEnvironmentVariable("TARVIK_GUI_TEST_TAG", "x") + ".png");
}

// The test classes of the suite, each run by the suite's main.
int RunServicePageTests(int argc, char** argv);
int RunAccountPagesTests(int argc, char** argv);
int RunAdvancedPageTests(int argc, char** argv);
int RunAdministratorRoadTests(int argc, char** argv);

}  // namespace pagestest
