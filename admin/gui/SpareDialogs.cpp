/*
 * Implements the spare dialogs and two helpers. Each dialog builds its controls and layout in its
 * constructor. CDlgMsgBox and CInputBox copy their public caption, message, prompt and value into
 * the controls in OnInitDialog, which showEvent runs only on the first show through FirstShow.
 * Those fields must therefore be set before the dialog first appears; later changes are not shown.
 * Sizes are given in dialog units and converted to pixels from the widget's font.
 */
#include "admin/gui/SpareDialogs.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QVBoxLayout>

#include "admin/core/StringTable.h"
#include "admin/gui/QtText.h"

namespace {

// A push button labelled with the string table's text for the id.
QPushButton* Button(admintext::StringId id, QWidget* parent) {
    return new QPushButton(Text(id), parent);
}

}  // namespace

// Each value is multiplied before the integer division, which keeps more precision. Example:
// average width 6 and height 16 turn 186 x 74 units into 186*6/4 = 279 by 74*16/8 = 148 pixels.
QSize DialogUnitsToPixels(const QWidget& widget, int width, int height) {
    const QFontMetrics metrics(widget.font());
    return QSize(width * metrics.averageCharWidth() / 4, height * metrics.height() / 8);
}

void RefreshCursor() {
    QCursor::setPos(QCursor::pos());
}

// --- CDlgMsgBox ---

CDlgMsgBox::CDlgMsgBox(QWidget* parent) : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);
    m_pMessage = new QLabel(this);
    m_pMessage->setAlignment(Qt::AlignCenter);
    m_pMessage->setWordWrap(true);
    m_pOk = Button(admintext::StringId::ButtonOk, this);
    m_pOk->setDefault(true);
    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(m_pMessage, 1);
    layout->addWidget(m_pOk, 0, Qt::AlignHCenter);
    // This is a minimum only; a longer message can make the box grow.
    setMinimumSize(DialogUnitsToPixels(*this, 186, 74));
}

bool CDlgMsgBox::OnInitDialog() {
    setSizeGripEnabled(false);
    // An empty m_Caption falls back to the administrator title.
    setWindowTitle(m_Caption.isEmpty() ? Text(admintext::StringId::AdministratorTitle) : m_Caption);
    m_pMessage->setText(m_Message);
    return true;
}

// FirstShow sets the flag, so hiding and showing again does not reload the texts.
void CDlgMsgBox::showEvent(QShowEvent* event) {
    if (FirstShow(m_Initialised))
        OnInitDialog();
    QDialog::showEvent(event);
}

// --- CInputBox ---

CInputBox::CInputBox(QWidget* parent) : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);
    m_pPrompt = new QLabel(this);
    m_pPrompt->setWordWrap(true);
    m_pValue = new QLineEdit(this);
    m_pPrompt->setBuddy(m_pValue);
    m_pOk = new QPushButton(this);
    m_pOk->setDefault(true);
    m_pCancel = new QPushButton(this);
    connect(m_pOk, &QPushButton::clicked, this, &CInputBox::accept);
    connect(m_pCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_pOk);
    buttons->addWidget(m_pCancel);
    layout->addWidget(m_pPrompt);
    layout->addWidget(m_pValue);
    layout->addStretch(1);
    layout->addLayout(buttons);
}

bool CInputBox::OnInitDialog() {
    m_pPrompt->setText(m_Prompt);
    m_pValue->setText(m_Value);
    setWindowTitle(m_Caption);
    m_pOk->setText(Text(admintext::StringId::ButtonOk));
    m_pCancel->setText(Text(admintext::StringId::ButtonCancel));
    // No resizing: the box keeps its template size.
    setSizeGripEnabled(false);
    // Runs after the texts are set, so sizeHint already counts the prompt. expandedTo takes the
    // larger of template size and hint in each direction, so a long prompt is not cut off, and the
    // size is then fixed.
    setFixedSize(DialogUnitsToPixels(*this, 214, 90).expandedTo(sizeHint()));
    return true;
}

void CInputBox::showEvent(QShowEvent* event) {
    if (FirstShow(m_Initialised))
        OnInitDialog();
    QDialog::showEvent(event);
}

// The value is taken only on OK; Cancel goes through reject and leaves m_Value as it was loaded.
void CInputBox::accept() {
    m_Value = m_pValue->text();
    QDialog::accept();
}

// --- CExceptionReportDlg ---

CExceptionReportDlg::CExceptionReportDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(Text(admintext::StringId::ExceptionReportTitle));
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    m_pIcon = new QLabel(this);
    // The icon takes the style's message-box icon size.
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    m_pIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(iconSize, iconSize));
    m_pIcon->setAlignment(Qt::AlignTop);
    m_pReport = new QTextEdit(this);
    m_pReport->setReadOnly(true);
    top->addWidget(m_pIcon);
    top->addWidget(m_pReport, 1);
    layout->addLayout(top, 1);

    m_pDetails = new QTextEdit(this);
    m_pDetails->setReadOnly(true);
    layout->addWidget(m_pDetails, 1);

    auto* form = new QFormLayout;
    m_pEmail = new QLineEdit(this);
    m_pDescription = new QLineEdit(this);
    m_pSupportId = new QLineEdit(this);
    m_pSupportAddress = new QLineEdit(this);
    form->addRow(Text(admintext::StringId::ExceptionReportEmail), m_pEmail);
    form->addRow(Text(admintext::StringId::ExceptionReportDescription), m_pDescription);
    form->addRow(Text(admintext::StringId::ExceptionReportSupportId), m_pSupportId);
    form->addRow(Text(admintext::StringId::ExceptionReportSupportAddress), m_pSupportAddress);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    m_pSend = Button(admintext::StringId::ButtonSend, this);
    m_pSave = Button(admintext::StringId::ButtonSave, this);
    m_pDebug = Button(admintext::StringId::ButtonDebug, this);
    m_pExit = Button(admintext::StringId::ButtonExit, this);
    m_pSend->hide();
    m_pDebug->hide();
    // Send would be the dialog's OK and Exit its Cancel; Save and Debug do nothing yet.
    connect(m_pSend, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_pExit, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_pSend);
    buttons->addWidget(m_pSave);
    buttons->addWidget(m_pDebug);
    buttons->addStretch(1);
    buttons->addWidget(m_pExit);
    layout->addLayout(buttons);
    // Resized rather than fixed, so the user can still change the size; the same holds for the
    // detail dialog.
    resize(DialogUnitsToPixels(*this, 270, 255));
}

// --- CExceptionDetailDlg ---

CExceptionDetailDlg::CExceptionDetailDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(Text(admintext::StringId::ExceptionDetailTitle));
    auto* layout = new QVBoxLayout(this);
    m_pListHeading = new QLabel(Text(admintext::StringId::ExceptionDetailList), this);
    m_pList = new QListWidget(this);
    m_pTextHeading = new QLabel(Text(admintext::StringId::ExceptionDetailText), this);
    m_pText = new QPlainTextEdit(this);
    m_pText->setReadOnly(true);
    layout->addWidget(m_pListHeading);
    layout->addWidget(m_pList, 1);
    layout->addWidget(m_pTextHeading);
    layout->addWidget(m_pText, 1);
    resize(DialogUnitsToPixels(*this, 318, 232));
}
