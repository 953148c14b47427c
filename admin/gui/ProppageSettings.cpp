#include "admin/gui/ProppageSettings.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "admin/core/ServiceStart.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/QtText.h"
#include "admin/gui/TreePropSheet.h"
#include "admin/gui/WarningLabel.h"
#include "foundation/Utility.h"
#include "platform/ErrorText.h"

using admintext::FillText;
using admintext::LoadText;
using admintext::StringId;

namespace {

// The wait cursor for as long as a service call blocks the window.
class WaitCursor {
  public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

CProppageSettings::CProppageSettings(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, const QString& caption,
                                     QWidget* parent)
    : CExtResizablePropertyPageNew(app, boxes, caption, parent) {
    connect(this, &CProppageSettings::ServiceStatePosted, this, &CProppageSettings::SetServiceState,
            Qt::QueuedConnection);
    App().SetServicePage(this);
}

CProppageSettings::~CProppageSettings() {
    // After this the monitor cannot reach the page; a state already queued dies with the page.
    App().RemoveServicePage(this);
}

QSize CProppageSettings::TemplateSize() const {
    return QSize(360, 300);
}

bool CProppageSettings::OnInitDialog() {
    auto* grid = new QGridLayout(this);
    m_pCaption = new QLabel(Text(StringId::ServiceStatusLabel), this);
    m_pState = new QLabel(QStringLiteral("Unknown"), this);
    m_pState->setWordWrap(true);
    m_pState->setMinimumWidth(144);
    m_pState->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont bold = m_pState->font();
    bold.setBold(true);
    m_pState->setFont(bold);
    grid->addWidget(m_pCaption, 0, 0, Qt::AlignTop);
    grid->addWidget(m_pState, 0, 1);
    grid->setColumnStretch(1, 1);
    m_pFailure = NewWarningLabel(this);
    m_pFailure->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_pFailure->hide();
    // A command is never wrapped: broken at a blank or after a '-', it reads as another command. It is shown on
    // lines a shell takes as one command (a machine root of its own on a line before the program's), and is
    // selected and copied as it stands.
    m_pCommand = new QLabel(this);
    m_pCommand->setWordWrap(false);
    m_pCommand->setTextFormat(Qt::PlainText);
    m_pCommand->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_pCommand->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_pCommand->hide();

    m_pStart = new QPushButton(Text(StringId::ButtonStart), this);
    m_pRestart = new QPushButton(Text(StringId::ButtonRestart), this);
    m_pStop = new QPushButton(Text(StringId::ButtonStop), this);
    auto* buttons = new QHBoxLayout;
    for (QPushButton* button : {m_pStart, m_pRestart, m_pStop}) {
        button->setEnabled(false);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    grid->addLayout(buttons, 1, 0, 1, 2);
    // Below the buttons, so that they stay where they are when it comes and goes.
    grid->addWidget(m_pFailure, 2, 0, 1, 2);
    grid->addWidget(m_pCommand, 3, 0, 1, 2);
    grid->setRowStretch(4, 1);
    connect(m_pStart, &QPushButton::clicked, this, &CProppageSettings::OnStartService);
    connect(m_pStop, &QPushButton::clicked, this, &CProppageSettings::OnStopService);
    connect(m_pRestart, &QPushButton::clicked, this, &CProppageSettings::OnRestartService);

    uint32_t error = 0;
    std::string startFailure;
    const unsigned state = App().GetServiceState(CTarvikMvaneApp::kServiceName, &error, &startFailure);
    App().m_LastServiceState = static_cast<int>(state);
    if (state == 0 && error == platform::win32::kServiceDoesNotExist) {
        // Every button stays grey until there is a service: say how to get one, in the page's language (the query's
        // error says no more). The monitor's first state of an installed service takes the text away.
        m_pState->setText(Text(StringId::NotInstalledState));
        m_pFailure->setText(Text(StringId::ServiceNotInstalled));
        m_pFailure->show();
        m_pCommand->setText(
            FromUtf8(admin::ServiceInstallCommand(App().m_ModuleFolder, App().m_SettingsFolder, " \\\n  ")));
        m_pCommand->show();
    } else if (state == 0) {
        m_pState->setText(
            FromUtf8(FillText(LoadText(StringId::ServiceStatusFailed), {CUtility::GetSystemErrorText(error)})));
    } else
        SetServiceState(state, FromUtf8(startFailure));
    m_bInitialised = true;
    return true;
}

void CProppageSettings::SetServiceState(unsigned state, const QString& startFailure) {
    if (!m_pState)
        return;
    const admin::ServiceShown shown = admin::ShownState(state);
    m_pStart->setEnabled(shown != admin::ServiceShown::Running);
    m_pStop->setEnabled(shown != admin::ServiceShown::Stopped);
    m_pRestart->setEnabled(shown != admin::ServiceShown::Stopped);
    switch (shown) {
        case admin::ServiceShown::Running:
            m_pState->setText(Text(StringId::ServiceRunning));
            break;
        case admin::ServiceShown::Paused:
            m_pState->setText(Text(StringId::ServicePaused));
            break;
        case admin::ServiceShown::Stopped:
            m_pState->setText(Text(StringId::ServiceStopped));
            break;
    }
    const bool failed = shown == admin::ServiceShown::Stopped && !startFailure.isEmpty();
    m_pFailure->setText(failed ? FromUtf8(FillText(LoadText(StringId::StartFailed), {startFailure.toStdString()}))
                               : QString());
    m_pFailure->setVisible(failed);
    m_pCommand->clear();
    m_pCommand->hide();
}

void CProppageSettings::PostServiceState(uint32_t state, const std::string& startFailure) {
    emit ServiceStatePosted(state, FromUtf8(startFailure));
}

void CProppageSettings::ShowCurrentState() {
    // The monitor tells the page at once (what it tells stays in step with what it remembers); without one the page
    // asks itself.
    if (App().RefreshServicePage())
        return;
    std::string startFailure;
    if (const unsigned state = App().GetServiceState(CTarvikMvaneApp::kServiceName, nullptr, &startFailure))
        SetServiceState(state, FromUtf8(startFailure));
}

bool CProppageSettings::ApplyCreatedPages() {
    auto* sheet = qobject_cast<TreePropSheet::CTreePropSheet*>(window());
    return sheet ? sheet->ApplyPages() : OnApply();
}

void CProppageSettings::OnStartService() {
    if (!admin::AskStartQuestions(App(), Boxes(), [this] { return ApplyCreatedPages(); }))
        return;
    {
        WaitCursor wait;
        admin::StartServiceAndSay(App(), Boxes());
    }
    ShowCurrentState();
}

void CProppageSettings::OnStopService() {
    {
        WaitCursor wait;
        admin::StopServiceAndSay(App(), Boxes());
    }
    ShowCurrentState();
}

void CProppageSettings::OnRestartService() {
    // The questions come before the stop: a restart they end leaves the service running.
    if (!admin::AskStartQuestions(App(), Boxes(), [this] { return ApplyCreatedPages(); }))
        return;
    {
        WaitCursor wait;
        admin::StopServiceAndSay(App(), Boxes());
        admin::StartServiceAndSay(App(), Boxes());
    }
    ShowCurrentState();
}
