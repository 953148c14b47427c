#pragma once
// CPropPageSupport: the page "Settings::Support". The administrator gives an e-mail address, when the error
// happened and a description; Send checks the three in this order (address, time, description), then the support
// report (admin/core/SupportReport.h) packs the program's files and mails them on the page's worker thread, and
// the page shows the outcome. The support id is made when the page is first shown and lasts until the sheet
// closes; after a report was sent, Send stays disabled until then.
//
// The page edits no setting: its apply saves nothing. It is owned by the sheet and runs on the user-interface
// thread; its worker is stopped and joined when it goes: a report being sent stops sending at once and keeps its
// archive.
#include <QPlainTextEdit>

#include "admin/core/SupportReport.h"
#include "admin/gui/PageWorker.h"
#include "admin/gui/PropertyPage.h"

class CTarvikMvaneApp;
class QLabel;
class QLineEdit;
class QPushButton;
namespace admin {
class CMessageBoxes;
}

// The description field: Enter does not start a new line (Ctrl+Enter does), and Tab moves on to the next field.
class CDescriptionEdit : public QPlainTextEdit {
  public:
    explicit CDescriptionEdit(QWidget* parent = nullptr);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class CPropPageSupport : public CPropertyPage {
    Q_OBJECT

  public:
    CPropPageSupport(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, QWidget* parent = nullptr);
    ~CPropPageSupport() override;

    bool OnInitDialog() override;
    QSize TemplateSize() const override;

    // Send: checks the fields and starts the report.
    void OnSendReport();
    // Starts the report on the worker thread; its outcome is shown when it has ended.
    void SendSupportReport(const std::string& supportId, const std::string& sender, const std::string& errorTime,
                           const std::string& description);
    bool IsSending() const { return m_Worker.IsBusy(); }

    // The controls, for tests.
    QLineEdit* SupportIdEdit() const { return m_SupportId; }
    QLineEdit* SenderEdit() const { return m_Sender; }
    QLineEdit* ErrorTimeEdit() const { return m_ErrorTime; }
    QPlainTextEdit* DescriptionEdit() const { return m_Description; }
    QPushButton* SendButton() const { return m_Send; }

  private:
    void OnReportFinished(SupportReportResult result, const std::string& archivePath,
                          const SupportReportContext& context);

    CTarvikMvaneApp& m_App;
    admin::CMessageBoxes& m_Boxes;
    QLineEdit* m_SupportId = nullptr;
    QLineEdit* m_Sender = nullptr;
    QLineEdit* m_ErrorTime = nullptr;
    CDescriptionEdit* m_Description = nullptr;
    QPushButton* m_Send = nullptr;
    QLabel* m_Status = nullptr;
    CPageWorker m_Worker{this};
};
