#pragma once
// CServiceWorkers: the one owner of the service's worker threads. It owns the POP3 gateway, the mail file
// processing with its store watch (the monitor and the sweep thread), the task thread and the archive thread; it
// starts them in the service's order and stops them in the reverse order, and every thread is joined before Stop
// returns.
//
//   start: task thread; with UseOutboundPop3 the POP3 gateway (the start waits until it listens), the monitor and
//          the sweep; the archive thread, always
//   stop:  archive thread; sweep and monitor; POP3 gateway and its sessions; task thread
//
// Threads: Start and Stop run on the service's own threads (the status loop, the control handlers), one at a time
// under the set's lock. Every worker ends on the service's stop signal, which the service raises (stop, pause);
// a Stop that no control asked for (a start that failed half-way) raises its pause for the time of the joins.
//
// Results: Start answers bool; why a start failed is noted on the service (StartFailure) and logged.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mailstore/ArchiveJob.h"
#include "mailstore/StoreWatch.h"
#include "platform/WorkerSignal.h"

class CMailFileProcessor;
class CPOP3Server;
class CServerConfig;
class CTarvikMVANEApp;
class CTarvikMVANEService;

class CServiceWorkers {
  public:
    // The service owns the set and outlives it, as do the application object and the signal.
    CServiceWorkers(CTarvikMVANEService& service, platform::WorkerSignal& signal);
    // Stops every worker.
    ~CServiceWorkers();
    CServiceWorkers(const CServiceWorkers&) = delete;
    CServiceWorkers& operator=(const CServiceWorkers&) = delete;

    // Starts the workers in order; workers of an earlier start are stopped first. False when the signal is raised
    // already (nothing is started behind a stop or pause), or when the task thread or the monitor thread cannot be
    // created or the gateway cannot listen: the failure is noted on the service and nothing is left running. A
    // sweep or archive thread that cannot be created is logged and the start goes on.
    bool Start();
    // Stops the workers in reverse order and joins every thread; absent workers are skipped.
    void Stop();

    // The task thread's procedure: runs the due tasks of the task list in the minute they come due, sleeping on the
    // wall clock in between (CTasksManager::NextLookTime), until the signal is raised.
    void SchedulerThreadProc();

    // While the workers run, else null. For the service's own use and for tests; only the set changes them.
    CPOP3Server* GetPOP3Server() const { return m_pPOP3Server.get(); }
    CStoreWatch* GetStoreWatch() const { return m_pStoreWatch.get(); }

    // Called with the store watch before its threads start (tests make a thread's creation fail through it).
    void SetPrepareStoreWatch(std::function<void(CStoreWatch&)> prepare) { m_PrepareStoreWatch = std::move(prepare); }
    // The automatic update task's body; the application object sets it, tests may replace it. Before Start.
    void SetRunAutoUpdate(std::function<int(CServerConfig&)> run) { m_RunAutoUpdate = std::move(run); }

  private:
    bool StartTaskThread(std::string& reason);
    // The gateway on the configured address and port; true once it listens.
    bool StartGateway();
    CStoreWatch::StartResult StartStoreWatch(std::string& reason);
    void StartArchiveThread();
    void StopLocked();

    CTarvikMVANEService& m_Service;
    CTarvikMVANEApp& m_App;
    platform::WorkerSignal& m_Signal;
    std::mutex m_Lock;  // one Start or Stop at a time

    std::thread m_TaskThread;
    std::unique_ptr<CPOP3Server> m_pPOP3Server;
    std::unique_ptr<CMailFileProcessor> m_pMailProcessor;
    std::unique_ptr<CStoreWatch> m_pStoreWatch;
    CMailArchiveThread m_ArchiveThread;

    std::function<void(CStoreWatch&)> m_PrepareStoreWatch;
    std::function<int(CServerConfig&)> m_RunAutoUpdate;
};
