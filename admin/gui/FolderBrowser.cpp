/*
 * Shows the kit's directory dialog unless a replacement function is set. The replacement, a
 * function-local static, gets the same arguments, and its answer is returned unchanged.
 */
#include "admin/gui/FolderBrowser.h"

#include <QFileDialog>

namespace {

FolderBrowserFunction& Replacement() {
    static FolderBrowserFunction browser;
    return browser;
}

}  // namespace

FolderChoice BrowseForFolder(QWidget* owner, const QString& title, const QString& start) {
    if (Replacement())
        return Replacement()(owner, title, start);
    FolderChoice choice;
    const QString folder = QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
    // An empty result, as from Cancel, means not chosen; error stays 0 on this path.
    choice.chosen = !folder.isEmpty();
    choice.folder = folder.toStdString();
    return choice;
}

void SetFolderBrowser(FolderBrowserFunction browser) {
    Replacement() = std::move(browser);
}
