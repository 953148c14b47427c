#pragma once
// Folder fields show the start of their path. A line edit puts its cursor, and so its view, at the end of a text
// it is given; for a long path that hides where the folder lies. Whenever the program fills the field (not while
// the user types in it), the view goes back to the start; a caller that fills it with its signals blocked puts the
// cursor at the start itself. User-interface thread only.
#include <QLineEdit>

inline void ShowFolderStart(QLineEdit* edit) {
    edit->setCursorPosition(0);
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] {
        if (!edit->hasFocus())
            edit->setCursorPosition(0);
    });
}
