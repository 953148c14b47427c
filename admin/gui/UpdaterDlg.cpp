/*
 * A property page that searches for program updates, installs them, and edits the service's
 * automatic update switches. OnInitDialog builds the controls and loads the switches from the
 * application's configuration. The two buttons start jobs on m_Worker, and each job reports
 * through the nested Progress sink, which posts its updates back to the page's thread with
 * m_Worker.Post. Each job's finish callback then runs on the page, clears the busy state and fills
 * the list. Check-box clicks cascade the enabled states and mark the page modified, and OnApply
 * writes the boxes back into the configuration.
 */
#include "admin/gui/UpdaterDlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <memory>

#include "admin/core/MessageBoxes.h"
#include "admin/core/StringTable.h"
#include "admin/core/TarvikMvaneApp.h"
#include "admin/gui/AdminUserInterface.h"
#include "admin/gui/QtText.h"
#include "foundation/Format.h"

using admintext::LoadText;
using admintext::StringId;

namespace {

// The indentation of a check box that depends on the one above it.
constexpr int kIndent = 20;

}  // namespace

void CUpdaterDlg::Progress::ShowStatusLine(const std::string& line) {
    // The line is captured by value and shown as a one-item list, replacing whatever the list
    // held.
    m_Page.m_Worker.Post([page = &m_Page, line] { page->ShowList({line}); });
}

// Each call overwrites m_Latest, but a job is posted only when m_Pending flips from false to true.
// If three calls arrive before the posted job runs, only the first posts, and the job shows the
// third call's figures.
void CUpdaterDlg::Progress::ShowDownload(const UpdateProgressTexts& texts) {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Latest = texts;
    }
    if (m_Pending.exchange(true))
        return;
    m_Page.m_Worker.Post([this] {
        UpdateProgressTexts latest;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            latest = m_Latest;
            // m_Pending is cleared under the same lock as the copy, so a call that stores newer
            // figures after this copy sees false and posts another job.
            m_Pending.store(false);
        }
        m_Page.m_Downloading->SetFullText(FromUtf8(latest.Downloading));
        m_Page.m_Amounts->setText(FromUtf8(latest.Amounts));
        m_Page.m_Progress->setValue(latest.Percent);
    });
}

void CElidedLabel::SetFullText(const QString& text) {
    setText(text);
    setToolTip(text);
}

// A width of zero lets the label shrink with the page instead of forcing it wider; the height
// still comes from QLabel.
QSize CElidedLabel::minimumSizeHint() const {
    return QSize(0, QLabel::minimumSizeHint().height());
}

QSize CElidedLabel::sizeHint() const {
    return QSize(0, QLabel::sizeHint().height());
}

// The label elides at paint time against the current contents width, so text() keeps the full
// string for later paints and the tool tip.
void CElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width()));
}

CUpdaterDlg::CUpdaterDlg(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, QWidget* parent)
    : CExtResizablePropertyPageNew(app, boxes, QString(), parent) {}

CUpdaterDlg::~CUpdaterDlg() {
    // Stopped in the destructor body, while the controls that posted jobs write to still exist.
    m_Worker.Stop();
}

QSize CUpdaterDlg::TemplateSize() const {
    return QSize(560, 420);
}

bool CUpdaterDlg::OnInitDialog() {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 8, 8, 8);

    // The picture along the left side, the two buttons below it.
    auto* picture = new QLabel(this);
    picture->setPixmap(LoadResourceIcon(631).pixmap(64, 64));
    picture->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    picture->setFrameShape(QFrame::StyledPanel);
    picture->setMinimumWidth(96);
    m_Search = new QPushButton(Text(StringId::UpdateSearch), this);
    // "&&" shows one '&', as the text has it.
    m_Install = new QPushButton(Text(StringId::UpdateDownloadInstall), this);
    m_Search->setAutoDefault(false);
    m_Install->setAutoDefault(false);
    // The column keeps its width while the button is hidden.
    QSizePolicy keep = m_Install->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_Install->setSizePolicy(keep);
    auto* left = new QVBoxLayout;
    // A stretch of 1 gives all spare height to the picture, which keeps the two buttons at the
    // bottom of the column.
    left->addWidget(picture, 1);
    left->addWidget(m_Search);
    left->addWidget(m_Install);
    grid->addLayout(left, 0, 0, 4, 1);

    m_Heading = new QLabel(Text(StringId::UpdateListHeading), this);
    m_List = new QListWidget(this);
    // A long line (a refusal and its reason) wraps instead of running out of sight.
    m_List->setWordWrap(true);
    m_List->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_List->setResizeMode(QListView::Adjust);
    grid->addWidget(m_Heading, 0, 1);
    grid->addWidget(m_List, 1, 1);

    m_StatusGroup = new QGroupBox(Text(StringId::UpdateDownloadStatus), this);
    m_StatusGroup->setFlat(false);
    auto* status = new QVBoxLayout(m_StatusGroup);
    m_Downloading = new CElidedLabel(m_StatusGroup);
    m_Progress = new QProgressBar(m_StatusGroup);
    m_Progress->setRange(0, 100);
    m_Progress->setValue(0);
    m_Amounts = new QLabel(m_StatusGroup);
    m_LastUpdate = new QLabel(m_StatusGroup);
    for (QLabel* label : {m_Amounts, m_LastUpdate})
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status->addWidget(m_Downloading);
    status->addWidget(m_Progress);
    status->addWidget(m_Amounts);
    status->addWidget(m_LastUpdate);
    grid->addWidget(m_StatusGroup, 2, 1);

    m_ServiceGroup = new QGroupBox(Text(StringId::UpdateServiceGroup), this);
    auto* checks = new QVBoxLayout(m_ServiceGroup);
    const StringId texts[4] = {StringId::UpdateCheckDaily, StringId::UpdateNotifyPostmaster,
                               StringId::UpdateDownloadAutomatically, StringId::UpdateInstallAfterDownload};
    // The indents follow the dependencies: the daily check carries the next two boxes at 20 px,
    // and install-after-download sits under the download box at 40 px.
    const int indents[4] = {0, kIndent, kIndent, 2 * kIndent};
    for (int i = 0; i < 4; ++i) {
        m_Checks[i] = new QCheckBox(Text(texts[i]), m_ServiceGroup);
        auto* row = new QHBoxLayout;
        row->addSpacing(indents[i]);
        row->addWidget(m_Checks[i], 1);
        checks->addLayout(row);
    }
    grid->addWidget(m_ServiceGroup, 3, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);

    m_Install->hide();
    // The last install time is shown from startup; a new search clears it through ResetStatus.
    m_LastUpdate->setText(FromUtf8(App().Updater().GetLastInstallTimeText()));

    const CMasterConfig& config = App().m_Config;
    m_Checks[0]->setChecked(config.m_UpdateCheck != 0);
    // The notify box always starts unchecked and disabled, and no handler enables it.
    m_Checks[1]->setChecked(false);
    m_Checks[2]->setChecked(config.m_UpdateDwnld != 0);
    m_Checks[3]->setChecked(config.m_UpdateInstall != 0);
    m_Checks[1]->setEnabled(false);
    // These rules match OnCheckUpdateCheck and OnCheckUpdateDownload: install is enabled only when
    // both check and download are set.
    m_Checks[2]->setEnabled(config.m_UpdateCheck != 0);
    m_Checks[3]->setEnabled(config.m_UpdateCheck != 0 && config.m_UpdateDwnld != 0);

    connect(m_Search, &QPushButton::clicked, this, [this] { OnBnClickedCheckupdates(); });
    connect(m_Install, &QPushButton::clicked, this, [this] { OnDownloadInstall(); });
    connect(m_Checks[0], &QCheckBox::clicked, this, [this] { OnCheckUpdateCheck(); });
    connect(m_Checks[2], &QCheckBox::clicked, this, [this] { OnCheckUpdateDownload(); });
    connect(m_Checks[1], &QCheckBox::clicked, this, [this] { OnCheckChanged(); });
    connect(m_Checks[3], &QCheckBox::clicked, this, [this] { OnCheckChanged(); });

    // Set last, so that OnCheckChanged and OnApply do nothing until the controls exist and hold
    // the configured values.
    m_Initialised = 1;
    return true;
}

void CUpdaterDlg::ResetStatus(bool full) {
    m_LastUpdate->clear();
    m_Downloading->SetFullText(QString());
    m_Amounts->clear();
    m_Progress->setValue(0);
    if (full) {
        m_Install->hide();
        m_List->clear();
    }
}

void CUpdaterDlg::ShowList(const std::vector<std::string>& lines) {
    m_List->clear();
    for (const std::string& line : lines)
        m_List->addItem(FromUtf8(line));
}

UpdateRunContext CUpdaterDlg::MakeRunContext() const {
    UpdateRunContext run;
    run.ProgramFolder = App().m_ModuleFolder;
    // The run logs through a writer of its own: the settings folder may change on this thread meanwhile.
    run.LogOwner = App().MakeWorkerLog();
    run.Log = &run.LogOwner->Log();
    run.Stop = &m_Worker.StopSignal();
    return run;
}

void CUpdaterDlg::SetBusy(bool busy) {
    m_Search->setEnabled(!busy);
    m_Install->setEnabled(!busy);
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void CUpdaterDlg::OnBnClickedCheckupdates() {
    if (IsBusy())
        return;
    ResetStatus(true);
    // Reset before the search, so an install started after a failed or empty search runs with
    // found false.
    m_UpdatesFound = 0;
    CUpdater& updater = App().Updater();
    std::vector<tagINFOVERSION>& inventory = App().m_UpdateInventory;
    auto result = std::make_shared<UpdateSearchResult>();
    // The context is built on this thread and copied into the work lambda, together with its own
    // log writer.
    const UpdateRunContext run = MakeRunContext();
    // The result lives in a shared_ptr that both lambdas hold, because they run after this call
    // returns. If Start refuses, the page never becomes busy.
    if (!m_Worker.Start([&updater, &inventory, run, result,
                         this] { *result = SearchForUpdates(updater, inventory, run, m_ProgressSink); },
                        [this, result] { OnSearchFinished(*result); }))
        return;
    SetBusy(true);
}

void CUpdaterDlg::OnSearchFinished(const UpdateSearchResult& result) {
    SetBusy(false);
    if (result.Outcome == UpdateSearchOutcome::Failed) {
        // On failure the list stays empty and the install button stays hidden, since
        // ResetStatus(true) already cleared them.
        Boxes().Show(Format("Error OnBnClickedCheckupdates %s", result.Reason.c_str()), admin::MessageIcon::Error);
        return;
    }
    ShowList(result.Lines);
    if (result.Outcome == UpdateSearchOutcome::UpdatesFound) {
        m_UpdatesFound = 1;
        m_Install->show();
        m_Install->setEnabled(true);
    } else {
        m_Install->hide();
    }
    // A partial reset clears the download figures and the last-install text, but keeps the new
    // list and the install button as just set.
    ResetStatus(false);
}

void CUpdaterDlg::OnDownloadInstall() {
    if (IsBusy())
        return;
    CUpdater& updater = App().Updater();
    // This snapshot is taken at click time and passed to both the work and the finish callback.
    const bool found = m_UpdatesFound != 0;
    auto result = std::make_shared<UpdateInstallResult>();
    const UpdateRunContext run = MakeRunContext();
    if (!m_Worker.Start([&updater, run, result, found,
                         this] { *result = DownloadAndInstallUpdates(updater, run, m_ProgressSink, found); },
                        [this, result, found] {
                            SetBusy(false);
                            // Without a found update, the finish only leaves the busy state.
                            if (!found)
                                return;
                            // A download or installation that failed is never reported as done.
                            m_LastUpdate->setText(
                                Text(result->Completed ? StringId::UpdateCompleted : StringId::UpdateFailed));
                            m_List->clear();
                            MarkModified();
                            // This must follow SetBusy(false), which re-enabled the button.
                            // Disabling it here stops the same updates from being installed twice
                            // until a new search enables it again.
                            m_Install->setEnabled(false);
                        }))
        return;
    SetBusy(true);
}

void CUpdaterDlg::MarkModified() {
    SetModified(true);
}

void CUpdaterDlg::OnCheckUpdateCheck() {
    const bool check = m_Checks[0]->isChecked();
    m_Checks[2]->setEnabled(check);
    // Unchecking the daily check also disables install, even when download stays checked.
    m_Checks[3]->setEnabled(check && m_Checks[2]->isChecked());
    OnCheckChanged();
}

void CUpdaterDlg::OnCheckUpdateDownload() {
    m_Checks[3]->setEnabled(m_Checks[2]->isChecked());
    OnCheckChanged();
}

void CUpdaterDlg::OnCheckChanged() {
    if (!m_Initialised)
        return;
    // The configuration is flagged modified at once, before any Apply.
    App().m_Config.m_bModified = 1;
    MarkModified();
}

bool CUpdaterDlg::OnApply() {
    if (!m_Initialised)
        return false;
    CMasterConfig& config = App().m_Config;
    // Only boxes 0, 2 and 3 are saved; the notify box is never written.
    config.m_UpdateCheck = m_Checks[0]->isChecked() ? 1 : 0;
    config.m_UpdateDwnld = m_Checks[2]->isChecked() ? 1 : 0;
    config.m_UpdateInstall = m_Checks[3]->isChecked() ? 1 : 0;
    config.m_bModified = 1;
    return CExtResizablePropertyPageNew::OnApply();
}
