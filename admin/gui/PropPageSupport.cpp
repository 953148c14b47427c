/*
 * Builds the support page's form and sends a support report from it. OnInitDialog lays out the
 * fields, fills in the read-only support id and connects Send to OnSendReport. OnSendReport checks
 * the address, the time and the description in that order, and warns at the first one that fails.
 * SendSupportReport runs the report on the page's worker and disables Send. OnReportFinished shows
 * the outcome and enables Send again only after a failure.
 */
#include "admin/gui/PropPageSupport.h"

#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "admin/core/MessageBoxes.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/QtText.h"
#include "foundation/Utility.h"

using admintext::FillText;
using admintext::LoadText;
using admintext::StringId;

namespace {}  // namespace

CDescriptionEdit::CDescriptionEdit(QWidget* parent) : QPlainTextEdit(parent) {
    // Tab moves focus instead of inserting a tab character.
    setTabChangesFocus(true);
}

void CDescriptionEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Ctrl+Enter inserts the line break itself; in both cases the base class never sees the
        // key.
        if (event->modifiers() & Qt::ControlModifier)
            insertPlainText(QStringLiteral("\n"));
        // A plain Enter neither breaks the line nor reaches the sheet's buttons.
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

CPropPageSupport::CPropPageSupport(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, QWidget* parent)
    : CPropertyPage(QString(), parent), m_App(app), m_Boxes(boxes) {}

CPropPageSupport::~CPropPageSupport() = default;

QSize CPropPageSupport::TemplateSize() const {
    // This is taller than the base's default of 520x380; the sheet's page area fits the largest
    // page.
    return QSize(520, 400);
}

bool CPropPageSupport::OnInitDialog() {
    // Every widget and layout has this page or the group box as its Qt parent, so all are deleted
    // with the page.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    auto* group = new QGroupBox(Text(StringId::SupportGroup), this);
    outer->addWidget(group);
    auto* grid = new QGridLayout(group);

    m_SupportId = new QLineEdit(group);
    m_SupportId->setReadOnly(true);
    m_Sender = new QLineEdit(group);
    m_ErrorTime = new QLineEdit(group);
    m_Description = new CDescriptionEdit(group);
    auto* line = new QFrame(group);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    auto* hint = new QLabel(Text(StringId::SupportNewLineHint), group);
    m_Status = new QLabel(group);
    m_Send = new QPushButton(Text(StringId::SupportSend), group);
    // Send does not become a dialog's default button when it has focus.
    m_Send->setAutoDefault(false);

    auto* idLabel = new QLabel(Text(StringId::SupportIdLabel), group);
    auto* senderLabel = new QLabel(Text(StringId::SupportFromLabel), group);
    auto* timeLabel = new QLabel(Text(StringId::SupportWhenLabel), group);
    auto* descriptionLabel = new QLabel(Text(StringId::SupportErrorDescription), group);
    // The buddies let each label's mnemonic move focus to its field.
    idLabel->setBuddy(m_SupportId);
    senderLabel->setBuddy(m_Sender);
    timeLabel->setBuddy(m_ErrorTime);
    descriptionLabel->setBuddy(m_Description);

    // The rows are id, sender, separator, time, description, hint, then status and Send. Row 4 and
    // column 1 take the spare room, so the description field grows.
    grid->addWidget(idLabel, 0, 0);
    grid->addWidget(m_SupportId, 0, 1);
    grid->addWidget(senderLabel, 1, 0);
    grid->addWidget(m_Sender, 1, 1);
    grid->addWidget(line, 2, 0, 1, 2);
    grid->addWidget(timeLabel, 3, 0);
    grid->addWidget(m_ErrorTime, 3, 1);
    grid->addWidget(descriptionLabel, 4, 0, Qt::AlignTop);
    grid->addWidget(m_Description, 4, 1);
    grid->addWidget(hint, 5, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_Status, 1);
    buttons->addWidget(m_Send);
    grid->addLayout(buttons, 6, 0, 1, 2);
    grid->setRowStretch(4, 1);
    grid->setColumnStretch(1, 1);

    // Made once, when the page is first shown; the next opening of the sheet makes a new one.
    m_SupportId->setText(QString::fromStdString(MakeSupportId()));
    connect(m_Send, &QPushButton::clicked, this, [this] { OnSendReport(); });
    return true;
}

void CPropPageSupport::OnSendReport() {
    // A click while a report is running does nothing.
    if (IsSending())
        return;
    // Only the sender is trimmed; the time and the description are checked as they were typed.
    const std::string sender = m_Sender->text().trimmed().toStdString();
    const std::string errorTime = m_ErrorTime->text().toStdString();
    const std::string description = m_Description->toPlainText().toStdString();
    const std::string supportId = m_SupportId->text().toStdString();
    // The address must be non-empty and pass the utility's e-mail list check. Each failing check
    // shows a warning and returns, so nothing is sent.
    if (sender.empty() || !m_App.m_Utility.IsValidEmailList(sender)) {
        m_Boxes.Show(LoadText(StringId::SupportInvalidAddress), admin::MessageIcon::Warning);
        return;
    }
    if (errorTime.empty()) {
        m_Boxes.Show(LoadText(StringId::SupportNoTime), admin::MessageIcon::Warning);
        return;
    }
    if (description.empty()) {
        m_Boxes.Show(LoadText(StringId::SupportNoDescription), admin::MessageIcon::Warning);
        return;
    }
    SendSupportReport(supportId, sender, errorTime, description);
}

void CPropPageSupport::SendSupportReport(const std::string& supportId, const std::string& sender,
                                         const std::string& errorTime, const std::string& description) {
    SupportReportContext context = m_App.MakeSupportReportContext();
    // Closing the sheet stops the send: the page's worker raises its signal and waits for the report to end.
    context.Stop = &m_Worker.StopSignal();
    // The report and the result are shared between the worker's job and the finish callback, so
    // both stay alive until both have run. The result reads MailNotSent until the job writes it.
    auto report = std::make_shared<CSupportReport>(context);
    auto result = std::make_shared<SupportReportResult>(SupportReportResult::MailNotSent);
    // The field strings are captured by value, because the job runs on the worker thread after
    // this call returns.
    const bool started = m_Worker.Start(
        [report, result, supportId, sender, errorTime, description] {
            *result = report->SendSupportReport(supportId, sender, errorTime, description);
        },
        [this, report, result, context] { OnReportFinished(*result, report->ArchivePath(), context); });
    // If the worker does not start, the form stays as it was and Send stays enabled.
    if (!started)
        return;
    m_Send->setEnabled(false);
    m_Status->setText(Text(StringId::SupportSending));
    // OnReportFinished removes the busy cursor and the status text again.
    setCursor(Qt::BusyCursor);
}

void CPropPageSupport::OnReportFinished(SupportReportResult result, const std::string& archivePath,
                                        const SupportReportContext& context) {
    // Every outcome first undoes the busy state that SendSupportReport set up.
    unsetCursor();
    m_Status->clear();
    switch (result) {
        case SupportReportResult::ArchiveNotCreated:
            m_Send->setEnabled(true);
            // The message names the archive path that could not be created.
            m_Boxes.Show(FillText("%s\n%s", {LoadText(StringId::SupportArchiveFailed), archivePath}),
                         admin::MessageIcon::Error);
            break;
        case SupportReportResult::MailNotSent:
            m_Send->setEnabled(true);
            // The message points to the "Logs" folder, appended directly to the settings folder
            // path.
            m_Boxes.Show(FillText("%s\n(%s)", {LoadText(StringId::SupportNotSent), context.SettingsFolder + "Logs"}),
                         admin::MessageIcon::Error);
            break;
        case SupportReportResult::Sent:
            // One report per opening of the sheet.
            m_Send->setEnabled(false);
            m_Boxes.Show(FillText("%s\n%s: %s", {LoadText(StringId::SupportArchiveCreated),
                                                 LoadText(StringId::SupportMailSentTo), context.Recipient}),
                         admin::MessageIcon::Information);
            break;
    }
}
