#pragma once
// CProppageSettings: the sheet's first page ("Settings"). It shows whether the service runs, is paused or stopped
// (and why, when its start failed; how to install it, when there is none) and starts, stops and restarts it; Start
// continues a paused service. Before a start, and before the stop of a restart, it asks about unsaved changes, a
// missing account and an invalid port (admin/core/ServiceStart.h). The service monitor of the application object
// tells it when what it shows changes.
//
// Threads: the user-interface thread, except IsInitialised and PostServiceState, which the monitor thread calls:
// they read an atomic flag and queue the state for the page's own thread (a queued signal, whose arguments Qt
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

    // The state text and the buttons for a service state (admin::ShownState): Start alone when stopped, Stop and
    // Restart when running, all three when paused. A start's failure is shown below the state.
    void SetServiceState(unsigned state, const QString& startFailure = QString());

    // CServiceStateView, for the monitor thread.
    bool IsInitialised() const override { return m_bInitialised.load(); }
    void PostServiceState(uint32_t state, const std::string& startFailure) override;

    void OnStartService();
    void OnStopService();
    void OnRestartService();

    QLabel* StateLabel() const { return m_pState; }
    QLabel* FailureLabel() const { return m_pFailure; }
    QLabel* CommandLabel() const { return m_pCommand; }
    QPushButton* StartButton() const { return m_pStart; }
    QPushButton* StopButton() const { return m_pStop; }
    QPushButton* RestartButton() const { return m_pRestart; }

  signals:
    // PostServiceState's state, on its way to SetServiceState on the page's thread.
    void ServiceStatePosted(unsigned state, const QString& startFailure);

  private:
    // Applies every created page of the sheet the page is in.
    bool ApplyCreatedPages();
    // After a start or a stop: has the monitor tell the page the state at once, or, without a monitor, asks itself.
    void ShowCurrentState();

    QLabel* m_pCaption = nullptr;  // "Service status:"
    QLabel* m_pState = nullptr;    // "Running", "Paused", "Stopped" or the query's error
    QLabel* m_pFailure = nullptr;  // why the service could not start, or how to install it; hidden otherwise
    QLabel* m_pCommand = nullptr;  // the command that installs it, never wrapped; hidden otherwise
    QPushButton* m_pStart = nullptr;
    QPushButton* m_pRestart = nullptr;
    QPushButton* m_pStop = nullptr;
    std::atomic<bool> m_bInitialised{false};
};
