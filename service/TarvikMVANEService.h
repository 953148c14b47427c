#pragma once
// CTarvikMVANEService: the service object of TarvikMailvane. Its ServiceMain is the running service: it prepares
// the environment, starts the worker threads, reports running and then loops until it is stopped, stopping the
// workers on pause and starting them again on continue. The loop sleeps until a control changes the stop signal and
// acts on the change at once.
#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/WorkerSignal.h"
#include "service/NTService.h"
#include "service/ServiceWorkers.h"

class CTarvikMVANEApp;
class CTaskItem;

// Why a start failed: the service-specific exit code the service manager shows for it.
enum class StartFailure : uint32_t {
    None = 0,
    NoNetwork = 5,               // no network interface but loopback is up
    NoXmlLibrary = 6,            // the XML library cannot be used
    NoConfiguration = 7,         // the configuration file or the program file cannot be opened
    ConfigurationNotParsed = 8,  // the configuration file is no document the reader can parse
    NoAccounts = 9,              // the configuration names no account
    TaskThread = 100,            // the task thread cannot be started
    GatewayCannotListen = 101,   // the POP3 gateway cannot listen on its address and port
    MonitorThread = 102,         // the drop folder's monitor thread cannot be started
};

class CTarvikMVANEService : public CNTService {
  public:
    // The interval a user-defined control doubles or halves stays within these bounds, however often it does. The
    // status loop no longer times its turns by it (it sleeps until a control changes the stop signal); the control
    // still keeps it and reports each new value.
    static constexpr uint32_t kMinInterval = 250;
    static constexpr uint32_t kMaxInterval = 60000;

    explicit CTarvikMVANEService(CTarvikMVANEApp& app);
    ~CTarvikMVANEService() override;

    void ServiceMain(uint32_t argc, char** argv) override;
    void OnStop() override;
    void OnPause() override;
    void OnContinue() override;
    // Up to 200 doubles the interval, above 200 halves it; either way the new interval is reported as an event.
    void OnUserDefinedRequest(uint32_t control) override;
    void ShowHelp() override;
    std::string GetUsageText() const override;

    // Operations nothing in the service calls.
    void ClearTasks();
    void RemoveFinishedTasks();

    // The workers' stop signal: OnStop raises stop, OnPause pause; every worker of the service ends on it.
    platform::WorkerSignal& GetSignal() { return m_Signal; }
    // The one owner of the worker threads.
    CServiceWorkers& GetWorkers() { return m_Workers; }
    CTarvikMVANEApp& GetApp() const { return m_App; }

    // Notes why the start failed: the exit code, and the error event (with its strings) that says what failed.
    // The service body writes the event and ends with the code; the first failure noted counts.
    void SetStartFailure(StartFailure failure, uint32_t eventId, std::vector<std::string> strings);
    StartFailure GetStartFailure() const { return m_StartFailure; }
    // One warning event for the mailbox folders of another user that the start found (CMailFileProcessor::
    // TakeSetAside): which, where their mail went, and how it comes back.
    void ReportMailSetAside(const std::vector<std::string>& folders);
    // As root, on a configuration that a user of its own wrote: the accounts whose mail it keeps outside the drop
    // folder (CTarvikMVANEApp::FindOthersMailboxesOutsideDrop), once for the start or install that finds them.
    void ReportOthersMailboxes(bool toTerminal);

  protected:
    bool CheckInstallFor(const platform::ServiceAccount& account, std::string& reason) override;
    void OnInstalledForUser(const platform::ServiceAccount& account) override;

  private:
    // Writes the start failure's event, keeps its text as the exit text and reports stopped with its code.
    void ReportStartFailure();
    // Waits up to `ms`, or until a stop.
    void WaitLoop(uint32_t ms);

    CTarvikMVANEApp& m_App;
    std::list<CTaskItem*> m_TaskList;  // nothing fills or reads it
    // Read and written by the control handler only.
    std::atomic<uint32_t> m_dwInterval{2000};
    int m_nTasksCleared = 0;
    // Declared before the workers, so it outlives them.
    platform::WorkerSignal m_Signal;
    CServiceWorkers m_Workers;

    // Set on the service body's thread (and the worker start under the worker set's lock) only.
    StartFailure m_StartFailure = StartFailure::None;
    uint32_t m_StartFailureEvent = 0;
    std::vector<std::string> m_StartFailureStrings;
};

// The environment of the running service: drop folder, network addresses, XML library, configuration and
// accounts. None when ready; else the step that failed, whose text is logged, with `reason` saying what failed and,
// for a file, which path could not be opened.
StartFailure InitServiceEnvironment(CTarvikMVANEApp& app, std::string& reason);
// Appends the dotted IPv4 address of every interface that is up and no loopback to the active address list;
// true when there is at least one.
bool FindActiveIPAddresses(CTarvikMVANEApp& app);
bool IsActiveIPAddress(const CTarvikMVANEApp& app, const std::string& address);

// The worker threads, through the service's worker set (ServiceWorkers.h): the task thread; with UseOutboundPop3
// the POP3 gateway, the drop monitor and the sweep; and the archive thread. Nothing starts once the signal is
// raised. A start fails (false, with the failure noted on the service and nothing left running) when the task
// thread or the monitor thread cannot be created or the gateway cannot listen; a sweep or archive thread that
// cannot be created is logged and the start goes on.
bool StartServiceThreads(CTarvikMVANEService* service);
// Ends every worker and joins its threads, then logs the computer name (unless `log` is false). A second call
// does nothing but log.
void StopServiceThreads(CTarvikMVANEService* service, bool log = true);
// The update task's mail notice: nothing is sent.
int SendUpdateNoticeMail(const std::string& address, const std::string& subject, int, const std::string&,
                         const std::string& body, int);
// Gives unused heap memory back to the system.
void CompactProcessMemory();
