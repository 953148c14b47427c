/*
 * Puts the administration program's abstract dialogs onto Qt. Message boxes map the program's icon
 * and button kinds to QMessageBox and map the clicked button back to an answer. A wait is a
 * button-less dialog shown with the wait cursor and painted before the caller blocks. The language
 * choice installs Qt's own translations and the Fusion style. The settings sheet is built from the
 * page slots. RunSettingsSheet runs it in a loop: when a save has read the configuration again,
 * the sheet ends with kSheetShownAnew and is rebuilt on the same page and at the same position.
 */
#include "admin/gui/AdminUserInterface.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QStyle>
#include <QStyleFactory>
#include <QTranslator>
#include <QWindow>
#include <algorithm>

#include "admin/gui/PropertyPage.h"
#include "admin/gui/QtText.h"
#include "admin/gui/SettingsPages.h"

CQtMessageBoxes::CQtMessageBoxes() = default;

// A wait still showing is closed here, so its override cursor is popped too.
CQtMessageBoxes::~CQtMessageBoxes() {
    EndWaiting();
}

void CQtMessageBoxes::ShowWaiting(const std::string& text) {
    // A second wait replaces the first. Popping the old cursor first keeps the override-cursor
    // stack one level deep.
    EndWaiting();
    // A message box would add an OK button that nobody can press while the caller blocks: a dialog of its own.
    m_Waiting = std::make_unique<QDialog>(QApplication::activeModalWidget(),
                                          Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    m_Waiting->setWindowTitle(QGuiApplication::applicationDisplayName());
    // Window-modal: it blocks only the window it is parented to, the front modal widget or none.
    m_Waiting->setWindowModality(Qt::WindowModal);
    auto* icon = new QLabel(m_Waiting.get());
    // The style's message-box metric sizes the icon, so it matches a QMessageBox.
    const int side = m_Waiting->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, m_Waiting.get());
    icon->setPixmap(m_Waiting->style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(side, side));
    auto* label = new QLabel(FromUtf8(text), m_Waiting.get());
    label->setWordWrap(true);
    label->setMinimumWidth(360);
    auto* layout = new QHBoxLayout(m_Waiting.get());
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    m_Waiting->show();
    // Pushed once for each wait dialog; EndWaiting pops it.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The caller blocks next: the dialog is painted now or never. No input is taken meanwhile.
    QElapsedTimer shown;
    shown.start();
    // Waits at most 500 ms, in rounds of up to 20 ms, for the window to be exposed, with no user
    // input taken. Without a window handle the loop is skipped.
    while (m_Waiting->windowHandle() && !m_Waiting->windowHandle()->isExposed() && shown.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    // repaint draws at once; the last processEvents flushes what is left before the caller blocks.
    m_Waiting->repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CQtMessageBoxes::EndWaiting() {
    if (!m_Waiting)
        return;
    m_Waiting.reset();
    QApplication::restoreOverrideCursor();
}

admin::MessageAnswer CQtMessageBoxes::Show(const std::string& text, admin::MessageIcon icon,
                                           admin::MessageButtons buttons) {
    // The defaults hold for any value outside the switch cases: information icon, OK button.
    QMessageBox::Icon shown = QMessageBox::Information;
    switch (icon) {
        case admin::MessageIcon::Information:
            shown = QMessageBox::Information;
            break;
        case admin::MessageIcon::Warning:
            shown = QMessageBox::Warning;
            break;
        case admin::MessageIcon::Error:
            shown = QMessageBox::Critical;
            break;
        case admin::MessageIcon::Question:
            shown = QMessageBox::Question;
            break;
    }
    QMessageBox::StandardButtons standard = QMessageBox::Ok;
    switch (buttons) {
        case admin::MessageButtons::Ok:
            standard = QMessageBox::Ok;
            break;
        case admin::MessageButtons::OkCancel:
            standard = QMessageBox::Ok | QMessageBox::Cancel;
            break;
        case admin::MessageButtons::YesNo:
            standard = QMessageBox::Yes | QMessageBox::No;
            break;
        case admin::MessageButtons::YesNoCancel:
            standard = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
            break;
    }
    // Parented to the front modal widget, so the box sits over the open dialog; with none it is a
    // top-level box.
    QMessageBox box(shown, QGuiApplication::applicationDisplayName(), FromUtf8(text), standard,
                    QApplication::activeModalWidget());
    // exec returns the clicked standard button. Any value not listed, Ok included, maps to Ok; for
    // example, Yes on a YesNo box gives Yes.
    switch (box.exec()) {
        case QMessageBox::Cancel:
            return admin::MessageAnswer::Cancel;
        case QMessageBox::Yes:
            return admin::MessageAnswer::Yes;
        case QMessageBox::No:
            return admin::MessageAnswer::No;
        default:
            return admin::MessageAnswer::Ok;
    }
}

bool InstallKitTranslations(admintext::UiLanguage language) {
    // Only one translator is ever installed. Each call removes and deletes the previous one first,
    // so switching from German to English leaves the kit's built-in English.
    static QTranslator* installed = nullptr;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    if (language != admintext::UiLanguage::German) {
        // English needs no file: only the default locale changes.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        return true;
    }
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto* translator = new QTranslator;
    // When the file cannot be loaded, the default locale is already German, but no translator is
    // installed and the call returns false.
    if (!translator->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    // Kept until the next call removes it.
    installed = translator;
    return true;
}

void CAdminQtInterface::SetLanguage(admintext::UiLanguage language) {
    // The result goes unused; if the load fails, the kit's built-in texts stay.
    InstallKitTranslations(language);
    // One look on every desktop.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);
}

// Maps icon numbers to style icons, two pairs of numbers sharing an icon. An unknown number
// returns a null QIcon before the style is asked.
QIcon LoadResourceIcon(int id) {
    QStyle::StandardPixmap pixmap;
    switch (id) {
        case 283:  // the service page
        case 625:
            pixmap = QStyle::SP_ComputerIcon;
            break;
        case 365:  // accounts
            pixmap = QStyle::SP_DirHomeIcon;
            break;
        case 416:  // advanced
        case 613:
            pixmap = QStyle::SP_FileDialogDetailedView;
            break;
        case 767:  // support
            pixmap = QStyle::SP_DialogHelpButton;
            break;
        case 631:  // update
            pixmap = QStyle::SP_BrowserReload;
            break;
        default:
            return QIcon();
    }
    // Taken from the application style in use now, so the icons follow whatever style SetLanguage
    // set before.
    return QApplication::style()->standardIcon(pixmap);
}

std::unique_ptr<TreePropSheet::CTreePropSheet> CAdminQtInterface::BuildSettingsSheet(CTarvikMvaneApp& app,
                                                                                     admin::CMessageBoxes& boxes) {
    auto sheet = std::make_unique<TreePropSheet::CTreePropSheet>();
    sheet->SetNavigationStyle(true, true, true);
    sheet->SetPageTreeWidth(kPageTreeWidth);
    sheet->SetPlaceholderText(FromUtf8(app.PlaceholderText()));
    sheet->setWindowTitle(FromUtf8(app.SheetTitle()));
    QList<QIcon> treeIcons;
    // One icon for each id, in the order of kTreeImageIconIds; an unknown id adds a null icon in
    // its place.
    for (int id : kTreeImageIconIds)
        treeIcons << LoadResourceIcon(id);
    sheet->SetTreeImageIcons(treeIcons);

    // Each slot gets a tree entry: a missing factory or a null page becomes a pageless entry, so
    // the tree keeps the slots' order.
    for (const SettingsPageSlot& slot : kSettingsPageSlots) {
        const QString caption = Text(slot.caption);
        const QIcon icon = LoadResourceIcon(slot.iconId);
        SettingsPageFactory factory = FindSettingsPage(slot.page);
        CPropertyPage* page = factory ? factory(app, boxes) : nullptr;
        if (!page) {
            sheet->AddPagelessEntry(caption, icon);
            continue;
        }
        page->SetCaption(caption);
        TreePropSheet::CTreePropSheet::SetPageIcon(page, icon);
        sheet->AddPage(page);
    }
    // Captured as a plain pointer because the unique_ptr moves out to the caller; the object
    // itself does not move.
    TreePropSheet::CTreePropSheet* shown = sheet.get();
    // app and boxes are captured by reference and must outlive the sheet.
    sheet->SetFinishHandler([&app, &boxes, shown] {
        // Success lets Finish close the sheet. Failure keeps it open, unless the save read the
        // file again, in which case the sheet is ended for a rebuild.
        if (app.CommitSettings(boxes))
            return true;
        EndSheetIfReloaded(app, shown);
        return false;
    });
    return sheet;
}

namespace {

// The property of a sheet ended with kSheetShownAnew that holds the page to show again.
constexpr const char* kPageShownAnew = "tarvikPageShownAnew";

}  // namespace

void EndSheetIfReloaded(CTarvikMvaneApp& app, QWidget* widget) {
    // The reload flag is taken first; a failed save that did not reload leaves the sheet as it is.
    if (!app.TakeSheetReload())
        return;
    // window() climbs from a page to its top-level widget; if that is not a tree sheet, nothing
    // happens.
    auto* sheet = qobject_cast<TreePropSheet::CTreePropSheet*>(widget ? widget->window() : nullptr);
    if (!sheet)
        return;
    // The page the user is on is the one shown anew.
    sheet->setProperty(kPageShownAnew, sheet->GetActiveIndex());
    // The sheet ends later, not here, so the running Apply or Finish can return first.
    sheet->EndSheetLater(kSheetShownAnew);
}

SheetResult CAdminQtInterface::RunSettingsSheet(CTarvikMvaneApp& app) {
    // page -1 means the first run: the sheet's own first page and position.
    int page = -1;
    QPoint position;
    for (;;) {
        std::unique_ptr<TreePropSheet::CTreePropSheet> sheet = BuildSettingsSheet(app, m_Boxes);
        if (page >= 0) {
            sheet->SetActivePage(page);
            sheet->move(position);
        }
        // Each round runs a fresh sheet, so its pages are built again from the model the save
        // reloaded.
        const int result = sheet->exec();
        if (result != kSheetShownAnew)
            return result == QDialog::Accepted ? SheetResult::Finished : SheetResult::Cancelled;
        // For example, on page 3 a save that reloads ends the sheet with 2; the next sheet opens
        // on page 3 at the old position. A negative or missing index becomes 0.
        page = std::max(sheet->property(kPageShownAnew).toInt(), 0);
        position = sheet->pos();
    }
}
