#pragma once
// The folder browser of the settings pages ("Search..."): the kit's folder dialog, which tests replace with their
// own answer so that no modal dialog waits. User-interface thread only.
#include <QString>
#include <functional>
#include <string>

class QWidget;

struct FolderChoice {
    bool chosen = false;  // false: cancelled or failed
    std::string folder;   // the chosen folder, as the browser gives it
    int error = 0;        // why the browser failed (errno), 0 when the user cancelled
};
using FolderBrowserFunction = std::function<FolderChoice(QWidget* owner, const QString& title, const QString& start)>;

// Shows the browser, owned by `owner`, titled `title`, opened at `start`.
FolderChoice BrowseForFolder(QWidget* owner, const QString& title, const QString& start);
// Replaces the browser; an empty function gives the kit's again.
void SetFolderBrowser(FolderBrowserFunction browser);
