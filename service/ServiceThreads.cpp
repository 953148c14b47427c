// The service's worker threads: started together, stopped together, one at a time under the app's worker lock.
#include <arpa/inet.h>
#include <malloc.h>

#include <chrono>
#include <ctime>
#include <system_error>

#include "foundation/Format.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/POP3Server.h"
#include "mailstore/StoreWatch.h"
#include "platform/ErrorText.h"
#include "platform/HostInfo.h"
#include "service/EventMessages.h"
#include "service/TarvikMVANEApp.h"
#include "service/TarvikMVANEService.h"

namespace {

// The longest the start waits for the gateway to listen or give up; a stop ends the wait at once.
constexpr auto kListenWait = std::chrono::seconds(60);

bool StartTaskThread(CTarvikMVANEApp& app, std::string& reason) {
    CTaskThreadRecord& task = app.m_TaskThread;
    task.m_Signalled = false;
    try {
        task.m_Thread = std::thread(SchedulerThreadProc, &app);
    } catch (const std::system_error& e) {
        reason = e.code().message();
        return false;
    }
    return true;
}

void StopTaskThread(CTarvikMVANEApp& app) {
    CTaskThreadRecord& task = app.m_TaskThread;
    if (task.m_Thread.joinable())
        task.m_Thread.join();
}

// The drop watcher and the sweep over the store folder, with the filing they share.
CStoreWatch::StartResult StartStoreWatch(CTarvikMVANEApp& app, std::string& reason) {
    app.m_pMailProcessor = std::make_unique<CMailFileProcessor>(app.m_Config, app.m_Accounts, &app.m_Logging);
    app.m_pStoreWatch = std::make_unique<CStoreWatch>(*app.m_pMailProcessor, app.m_Accounts, app.m_Config.m_StoreFolder,
                                                      &app.m_Logging, app.m_Service.GetSignal());
    if (app.m_PrepareStoreWatch)
        app.m_PrepareStoreWatch(*app.m_pStoreWatch);
    return app.m_pStoreWatch->StartThreads(&reason);
}

// Waits until the gateway listens (true) or has given up (false); a stop or pause ends the wait too (false).
bool WaitForGateway(const platform::WorkerSignal& signal, CPOP3Server& server) {
    const auto deadline = std::chrono::steady_clock::now() + kListenWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (server.WaitListening(100))
            return true;
        if (server.GetListenResult() >= 0 || signal.IsRaised())
            return false;
    }
    return false;
}

void StopStoreWatch(CTarvikMVANEApp& app) {
    if (app.m_pStoreWatch) {
        app.m_pStoreWatch->Stop();
        app.m_pStoreWatch.reset();
    }
    app.m_pMailProcessor.reset();
}

// Every worker ends and is joined before what it uses goes; absent workers are skipped. The signal ends them: when
// neither stop nor pause is raised (a start that failed half-way), pause is raised for the time of the joins.
void StopWorkersLocked(CTarvikMVANEService* service) {
    CTarvikMVANEApp& app = service->m_App;
    platform::WorkerSignal& signal = service->GetSignal();
    const bool any = service->m_pPOP3Server || app.m_pStoreWatch || app.m_TaskThread.m_Thread.joinable() ||
                     app.m_ArchiveThread.m_Thread.joinable();
    const bool pausedHere = any && signal.Pause();
    if (service->m_pPOP3Server) {
        service->m_pPOP3Server->Stop();
        service->m_pPOP3Server.reset();
    }
    StopStoreWatch(app);
    StopTaskThread(app);
    app.m_ArchiveThread.Stop();
    if (pausedHere)
        signal.Resume();
}

}  // namespace

bool StartServiceThreads(CTarvikMVANEService* service) {
    CTarvikMVANEApp& app = service->m_App;
    std::lock_guard<std::mutex> lock(app.m_WorkersLock);
    // A stop or pause that came first wins: nothing is started behind it.
    if (service->GetSignal().IsRaised())
        return false;
    // Workers of an earlier start are gone before new ones come.
    StopWorkersLocked(service);

    std::string reason;
    if (!StartTaskThread(app, reason)) {
        app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "cannot create mailreceiver thread", LogLevel::Basic);
        service->SetStartFailure(StartFailure::TaskThread, kEventStartFailed,
                                 {service->GetDisplayName(), "the task thread cannot be started: " + reason});
        StopWorkersLocked(service);
        return false;
    }

    CServerConfig& config = app.m_Config;
    if (config.UseOutboundPop3) {
        std::string bind = app.m_ComputerName;
        in_addr dotted{};
        // Loopback addresses are not in the active list, yet they can always be bound: a gateway configured for
        // them serves this machine only.
        if (config.m_ConfigLoaded && !config.ServerIP.empty() && ::inet_aton(config.ServerIP.c_str(), &dotted) &&
            (IsActiveIPAddress(app, config.ServerIP) || platform::IsLoopbackIPv4(dotted.s_addr)))
            bind = config.ServerIP;
        config.ServerIP = bind;
        // A port out of range is handed on as 0, which the gateway refuses as it refuses every port it cannot
        // listen on.
        int port = config.ServerPort > 0 && config.ServerPort <= 65535 ? static_cast<int>(config.ServerPort) : 0;
        const std::string portText =
            config.m_ServerPortText.empty() ? std::to_string(config.ServerPort) : config.m_ServerPortText;

        POP3ServerSettings settings;
        settings.m_Address = bind;
        settings.m_Port = port;
        settings.m_UseConfiguredAddress = config.m_ConfigLoaded;
        settings.m_ClientLimit = app.m_POP3ClientLimit;
        settings.m_VersionText = app.m_VersionText;
        settings.m_ComputerName = app.m_ComputerName;
        settings.m_DnsDomain = app.m_DNSDomain;
        service->m_pPOP3Server =
            std::make_unique<CPOP3Server>(settings, app.m_Accounts, &app.m_Logging, service->GetSignal());
        service->m_pPOP3Server->Start(bind, port);
        app.m_Logging.WriteOldLogEntry(LOG_POP3SEND, Format("Start Mailvane POP3 Gateway %s on %d", bind.c_str(), port),
                                       LogLevel::Basic);
        // A service without the gateway it was configured for only looks as if it ran: the start fails, and filing
        // does not go on alone either.
        if (!WaitForGateway(service->GetSignal(), *service->m_pPOP3Server)) {
            if (!service->GetSignal().IsRaised()) {
                std::string why = service->m_pPOP3Server->GetListenError();
                service->SetStartFailure(StartFailure::GatewayCannotListen, kEventGatewayNoListen,
                                         {bind, portText, why.empty() ? "it did not start listening" : why});
            }
            StopWorkersLocked(service);
            return false;
        }

        switch (StartStoreWatch(app, reason)) {
            case CStoreWatch::StartResult::MonitorFailed:
                app.m_Logging.WriteOldLogEntry(
                    LOG_POP3SEND, Format("unable to start monitor thread. %s", reason.c_str()), LogLevel::Basic);
                service->SetStartFailure(
                    StartFailure::MonitorThread, kEventStartFailed,
                    {service->GetDisplayName(), "the drop folder's monitor thread cannot be started: " + reason});
                // The start has failed: nothing it began is left running.
                StopWorkersLocked(service);
                return false;
            case CStoreWatch::StartResult::SweepFailed:
                app.m_Logging.WriteOldLogEntry(
                    LOG_POP3SEND, Format("unable to start processing thread. %s", reason.c_str()), LogLevel::Basic);
                break;
            case CStoreWatch::StartResult::Started:
                break;
        }
    }

    ArchiveJobContext job;
    job.Config = &app.m_Config;
    job.Accounts = &app.m_Accounts;
    job.Manager = &app.m_ArchiveManager;
    job.Log = &app.m_Logging;
    job.SettingsFolder = app.m_SettingsFolder;
    job.ProgramFolder = app.m_ProgramFolder;
    if (!app.m_ArchiveThread.Start(job, service->GetSignal()))
        app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "cannot create MailArchiveThread thread", LogLevel::Basic);

    app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "Threads init Done", LogLevel::Basic);
    app.m_Logging.WriteTransferLogEntry(
        app.m_ComputerName, app.m_DNSDomain, 3, 12,
        Format("ver %s on %s", app.m_VersionText.c_str(), app.m_WindowsVersionText.c_str()), "START", 200);
    return true;
}

void StopServiceThreads(CTarvikMVANEService* service, bool log) {
    CTarvikMVANEApp& app = service->m_App;
    {
        std::lock_guard<std::mutex> lock(app.m_WorkersLock);
        StopWorkersLocked(service);
    }
    if (log)
        app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, app.m_ComputerName, LogLevel::Basic);
}

void SchedulerThreadProc(CTarvikMVANEApp* app) {
    CTaskThreadRecord& record = app->m_TaskThread;
    const platform::WorkerSignal& signal = app->m_Service.GetSignal();
    while (!signal.IsRaised()) {
        if (signal.WaitFor(std::chrono::milliseconds(1000), [&] { return record.m_Signalled.load(); }))
            return;
        record.m_Signalled = false;
        // The list was filled before the workers started and does not change while they run.
        time_t now = ::time(nullptr);
        struct tm local {};
        ::localtime_r(&now, &local);
        for (CTaskItem* task : app->m_Tasks.GetTasks()) {
            switch (task->m_Kind) {
                case TASK_DAILY:
                    if (app->m_Tasks.IsTaskDue(task, now) && task->m_Owner == TASK_OWNER_AUTOUPDATE && !task->m_Busy) {
                        task->m_Busy = 1;
                        if (app->m_RunAutoUpdate)
                            app->m_RunAutoUpdate(app->m_Config);
                        task->m_Busy = 0;
                    }
                    break;
                case TASK_WEEKLY: {
                    int index = CTasksManager::GetDayIndex(local.tm_wday + 1);
                    if (index >= 0 && static_cast<size_t>(index) < task->m_DayFlags.size() &&
                        task->m_DayFlags[static_cast<size_t>(index)])
                        app->m_Tasks.IsTaskDue(task, now);
                    break;
                }
                case TASK_MONTHLY:
                    if (task->m_DayOfMonth == local.tm_mday)
                        app->m_Tasks.IsTaskDue(task, now);
                    break;
                default:
                    break;
            }
        }
    }
}

int SendUpdateNoticeMail(const std::string&, const std::string&, int, const std::string&, const std::string&, int) {
    return 0;
}

void CompactProcessMemory() {
    ::malloc_trim(0);
}
