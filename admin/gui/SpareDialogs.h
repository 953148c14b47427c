#pragma once
// Dialogs the program carries without a caller: its own message box (CDlgMsgBox), a one-line input box
// (CInputBox), and the skeletons of the exception report and detail dialogs. Each sets its texts from the string
// table when it is first shown. RefreshCursor makes the system redraw the mouse cursor's shape.
//
// User-interface thread only. Each dialog owns its controls (as their Qt parent).
#include <QDialog>
#include <QSize>
#include <QString>

#include "admin/core/StringTable.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;

// The size in pixels of a size in dialog units, by the widget's font: a unit is a quarter of the font's average
// character width across and an eighth of its height down.
QSize DialogUnitsToPixels(const QWidget& widget, int width, int height);

// True the first time it is asked for a flag, which it then sets: a dialog's initialisation runs when the dialog
// is first shown, once.
inline bool FirstShow(bool& initialised) {
    const bool first = !initialised;
    initialised = true;
    return first;
}

// Moves the mouse cursor to where it is, which makes the system update its shape.
void RefreshCursor();

class CDlgMsgBox : public QDialog {
    Q_OBJECT

  public:
    explicit CDlgMsgBox(QWidget* parent = nullptr);

    // Both empty after construction; an empty caption shows the program's administrator title.
    QString m_Caption;
    QString m_Message;

    QLabel* MessageLabel() const { return m_pMessage; }
    QPushButton* OkButton() const { return m_pOk; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool OnInitDialog();

    QLabel* m_pMessage = nullptr;
    QPushButton* m_pOk = nullptr;
    bool m_Initialised = false;
};

class CInputBox : public QDialog {
    Q_OBJECT

  public:
    explicit CInputBox(QWidget* parent = nullptr);

    // All empty after construction. The prompt is shown above the edit field, which starts with the value; OK
    // takes the field's text into the value.
    QString m_Caption;
    QString m_Prompt;
    QString m_Value;

    QLabel* PromptLabel() const { return m_pPrompt; }
    QLineEdit* ValueEdit() const { return m_pValue; }
    QPushButton* OkButton() const { return m_pOk; }
    QPushButton* CancelButton() const { return m_pCancel; }

  public slots:
    void accept() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool OnInitDialog();

    QLabel* m_pPrompt = nullptr;
    QLineEdit* m_pValue = nullptr;
    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;
    bool m_Initialised = false;
};

// A skeleton: the report and the system details (read-only), the user's address and description, the support id
// and address. Exit closes it; Send and Debug are hidden; Save does nothing.
class CExceptionReportDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CExceptionReportDlg(QWidget* parent = nullptr);

    QTextEdit* m_pReport = nullptr;
    QTextEdit* m_pDetails = nullptr;
    QLineEdit* m_pEmail = nullptr;
    QLineEdit* m_pDescription = nullptr;
    QLineEdit* m_pSupportId = nullptr;
    QLineEdit* m_pSupportAddress = nullptr;
    QLabel* m_pIcon = nullptr;
    QPushButton* m_pSend = nullptr;
    QPushButton* m_pExit = nullptr;
    QPushButton* m_pSave = nullptr;
    QPushButton* m_pDebug = nullptr;
};

// A skeleton: a list and a read-only text under their headings.
class CExceptionDetailDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CExceptionDetailDlg(QWidget* parent = nullptr);

    QListWidget* m_pList = nullptr;
    QPlainTextEdit* m_pText = nullptr;
    QLabel* m_pListHeading = nullptr;
    QLabel* m_pTextHeading = nullptr;
};
