#pragma once
// CTarvikMVANEService: the service object of TarvikMailvane. Its ServiceMain is the running service: it prepares
// the environment, starts the worker threads, reports running and then loops until it is stopped, stopping the
// workers on pause and starting them again on continue.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "service/NTService.h"

class CTarvikMVANEApp;
class CPOP3Server;
class CTaskItem;

class CTarvikMVANEService : public CNTService {
  public:
    // The status loop's interval stays within these bounds, however often it is halved or doubled.
    static constexpr uint32_t kMinInterval = 250;
    static constexpr uint32_t kMaxInterval = 60000;

    explicit CTarvikMVANEService(CTarvikMVANEApp& app);
    ~CTarvikMVANEService() override;

    void ServiceMain(uint32_t argc, char** argv) override;
    void OnStop() override;
    void OnPause() override;
    void OnContinue() override;
    // Up to 200 doubles the status loop's interval, above 200 halves it.
    void OnUserDefinedRequest(uint32_t control) override;
    void ShowHelp() override;

    // Operations nothing in the service calls.
    void ClearTasks();
    void RemoveFinishedTasks();

    uint32_t GetInterval() const { return m_dwInterval.load(); }

    CTarvikMVANEApp& m_App;
    std::list<CTaskItem*> m_TaskList;  // nothing fills or reads it
    std::atomic<int> m_StopFlag{0};
    std::atomic<int> m_PauseFlag{0};
    std::atomic<uint32_t> m_dwInterval{2000};
    int m_nTasksCleared = 0;
    // The POP3 gateway while the workers run; created by StartServiceThreads, deleted by StopServiceThreads.
    std::unique_ptr<CPOP3Server> m_pPOP3Server;

  private:
    // Waits up to `ms`, or until a stop (or, with `onPause`, a change of the pause flag from `remembered`).
    void WaitLoop(uint32_t ms, bool onPause, int remembered);
    void WakeLoop();

    std::mutex m_LoopMutex;
    std::condition_variable m_LoopWake;
};

// The environment of the running service: drop folder, network addresses, XML library, configuration and
// accounts. 0 when ready, else the number of the step that failed (its text is logged).
int InitServiceEnvironment(CTarvikMVANEApp& app);
// Appends the dotted IPv4 address of every interface that is up and no loopback to the active address list;
// true when there is at least one.
bool FindActiveIPAddresses(CTarvikMVANEApp& app);
bool IsActiveIPAddress(const CTarvikMVANEApp& app, const std::string& address);

// The worker threads: the task thread; with UseOutboundPop3 the POP3 gateway, the drop watcher and the sweep; and
// the archive thread. Both run under the app's worker lock; neither starts anything once a worker flag is raised.
bool StartServiceThreads(CTarvikMVANEService* service);
// Ends every worker and joins its threads, then logs the computer name (unless `log` is false). A second call
// does nothing but log.
void StopServiceThreads(CTarvikMVANEService* service, bool log = true);
// The task thread's procedure: runs the due tasks every second until a worker flag is raised.
void SchedulerThreadProc(CTarvikMVANEApp* app);
// The update task's mail notice: nothing is sent.
int SendUpdateNoticeMail(const std::string& address, const std::string& subject, int, const std::string&,
                         const std::string& body, int);
// Gives unused heap memory back to the system.
void CompactProcessMemory();
