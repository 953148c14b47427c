#pragma once
// CUpdaterDlg: the page "Info::Update". Search Updates looks for newer program files on the update server and
// lists them; Download & Install Updates fetches and installs them; the four check boxes are the service's
// automatic update switches, which Apply saves into the configuration with the other settings.
//
// The search and the installation (admin/core/AdminUpdate.h) run on the page's worker thread: the page stays
// responsive and shows their progress, which comes back as queued calls; only one runs at a time, and both buttons
// wait meanwhile. The page is owned by the sheet and runs on the user-interface thread; the updater, its
// connection and the inventory belong to the application and outlive the page. When the page goes, a running job
// is stopped (its transfer ends at once) and joined.
#include <QLabel>
#include <atomic>
#include <mutex>

#include "admin/core/AdminUpdate.h"
#include "admin/gui/ExtResizablePropertyPageNew.h"
#include "admin/gui/PageWorker.h"

class QCheckBox;
class QGroupBox;
class QListWidget;
class QProgressBar;
class QPushButton;

// A label that shows a long text shortened in its middle ("Downloading /dwnld/.../x.zip") instead of widening the
// page; the whole text is its tool tip.
class CElidedLabel : public QLabel {
  public:
    using QLabel::QLabel;
    void SetFullText(const QString& text);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

class CUpdaterDlg : public CExtResizablePropertyPageNew {
    Q_OBJECT

  public:
    CUpdaterDlg(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, QWidget* parent = nullptr);
    ~CUpdaterDlg() override;

    bool OnInitDialog() override;
    bool OnApply() override;
    QSize TemplateSize() const override;

    // Button "Search Updates".
    void OnBnClickedCheckupdates();
    // Button "Download & Install Updates".
    void OnDownloadInstall();
    // The check boxes.
    void OnCheckUpdateCheck();
    void OnCheckUpdateDownload();
    void OnCheckChanged();

    // Empties the status labels and the progress bar; `full` also hides the install button and empties the list.
    void ResetStatus(bool full);
    bool IsBusy() const { return m_Worker.IsBusy(); }

    // The controls, for tests.
    QListWidget* List() const { return m_List; }
    QPushButton* SearchButton() const { return m_Search; }
    QPushButton* InstallButton() const { return m_Install; }
    QLabel* DownloadingLabel() const { return m_Downloading; }
    QLabel* AmountsLabel() const { return m_Amounts; }
    QLabel* LastUpdateLabel() const { return m_LastUpdate; }
    QProgressBar* ProgressBar() const { return m_Progress; }
    QCheckBox* CheckBox(int index) const { return m_Checks[index]; }  // 0 check, 1 notify, 2 download, 3 install

  private:
    // Hands the worker's reports to the page; the latest download figures wait for the page in one slot, so a
    // fast transfer never floods the page with queued calls.
    class Progress : public CUpdateProgress {
      public:
        explicit Progress(CUpdaterDlg& page) : m_Page(page) {}
        void ShowStatusLine(const std::string& line) override;
        void ShowDownload(const UpdateProgressTexts& texts) override;

      private:
        CUpdaterDlg& m_Page;
        std::mutex m_Lock;
        UpdateProgressTexts m_Latest;  // under m_Lock
        std::atomic<bool> m_Pending{false};
    };

    UpdateRunContext MakeRunContext() const;
    void SetBusy(bool busy);
    void ShowList(const std::vector<std::string>& lines);
    void MarkModified();
    void OnSearchFinished(const UpdateSearchResult& result);

    int m_UpdatesFound = 0;
    int m_Initialised = 0;
    QLabel* m_Heading = nullptr;
    QListWidget* m_List = nullptr;
    QGroupBox* m_StatusGroup = nullptr;
    CElidedLabel* m_Downloading = nullptr;
    QProgressBar* m_Progress = nullptr;
    QLabel* m_Amounts = nullptr;
    QLabel* m_LastUpdate = nullptr;
    QPushButton* m_Search = nullptr;
    QPushButton* m_Install = nullptr;
    QGroupBox* m_ServiceGroup = nullptr;
    QCheckBox* m_Checks[4] = {};
    Progress m_ProgressSink{*this};
    CPageWorker m_Worker{this};
};
