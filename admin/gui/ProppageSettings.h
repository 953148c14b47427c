#pragma once
// CProppageSettings: the sheet's first page ("Settings"). It shows whether the service runs and starts, stops and
// restarts it; before a start it asks about unsaved changes, a missing account and an invalid port
// (admin/core/ServiceStart.h). The service monitor of the application object tells it when the service passes
// between running and stopped.
//
// Threads: the user-interface thread, except IsInitialised and PostServiceRunning, which the monitor thread calls:
// they read an atomic flag and queue the state for the page's own thread (a queued signal, whose argument Qt
// copies, so that the monitor thread makes nothing that this thread then reads). The page registers itself with
// the application when it is made and leaves before it goes; the sheet owns it.
#include <atomic>

#include "admin/core/ServiceControl.h"
#include "admin/gui/ExtResizablePropertyPageNew.h"

class QLabel;
class QPushButton;

class CProppageSettings : public CExtResizablePropertyPageNew, public admin::CServiceStateView {
    Q_OBJECT

  public:
    CProppageSettings(CTarvikMvaneApp& app, admin::CMessageBoxes& boxes, const QString& caption = QString(),
                      QWidget* parent = nullptr);
    ~CProppageSettings() override;

    bool OnInitDialog() override;
    QSize TemplateSize() const override;

    // Start alone enabled when not running, Stop and Restart when running; the state text.
    void SetServiceRunning(bool running);

    // CServiceStateView, for the monitor thread.
    bool IsInitialised() const override { return m_bInitialised.load(); }
    void PostServiceRunning(bool running) override;

    void OnStartService();
    void OnStopService();
    void OnRestartService();

    QLabel* StateLabel() const { return m_pState; }
    QPushButton* StartButton() const { return m_pStart; }
    QPushButton* StopButton() const { return m_pStop; }
    QPushButton* RestartButton() const { return m_pRestart; }

  signals:
    // PostServiceRunning's state, on its way to SetServiceRunning on the page's thread.
    void ServiceRunningPosted(bool running);

  private:
    // Applies every created page of the sheet the page is in.
    bool ApplyCreatedPages();

    QLabel* m_pCaption = nullptr;  // "Service status:"
    QLabel* m_pState = nullptr;    // "Running", "Stopped" or the query's error
    QPushButton* m_pStart = nullptr;
    QPushButton* m_pRestart = nullptr;
    QPushButton* m_pStop = nullptr;
    std::atomic<bool> m_bInitialised{false};
};
