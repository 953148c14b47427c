#include "service/ServiceWorkers.h"

#include <arpa/inet.h>

#include <chrono>
#include <ctime>
#include <system_error>

#include "foundation/Format.h"
#include "foundation/LogFile.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/POP3Server.h"
#include "platform/HostInfo.h"
#include "platform/ThreadName.h"
#include "platform/WallClockWait.h"
#include "service/EventMessages.h"
#include "service/TarvikMVANEApp.h"
#include "service/TarvikMVANEService.h"

namespace {

// The longest the start waits for the gateway to listen or give up; the signal ends the wait at once.
constexpr auto kListenWait = std::chrono::seconds(60);
// The longest the task thread sleeps when no task comes due sooner (seconds).
constexpr time_t kLongestTaskSleep = 3600;

}  // namespace

CServiceWorkers::CServiceWorkers(CTarvikMVANEService& service, platform::WorkerSignal& signal)
    : m_Service(service), m_App(service.GetApp()), m_Signal(signal) {}

CServiceWorkers::~CServiceWorkers() {
    Stop();
}

bool CServiceWorkers::Start() {
    std::lock_guard<std::mutex> lock(m_Lock);
    // A stop or pause that came first wins: nothing is started behind it.
    if (m_Signal.IsRaised())
        return false;
    // Workers of an earlier start are gone before new ones come.
    StopLocked();
    // The running service is the only process whose archive takes log files aside: its writers need no lock.
    logfile::SetSoleTaker(true);

    std::string reason;
    if (!StartTaskThread(reason)) {
        m_App.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "cannot create mailreceiver thread", LogLevel::Basic);
        m_Service.SetStartFailure(StartFailure::TaskThread, kEventStartFailed,
                                  {m_Service.GetDisplayName(), "the task thread cannot be started: " + reason});
        StopLocked();
        return false;
    }

    if (m_App.m_Config.UseOutboundPop3) {
        // A service without the gateway it was configured for only looks as if it ran: the start fails, and filing
        // does not go on alone either.
        if (!StartGateway()) {
            StopLocked();
            return false;
        }
        switch (StartStoreWatch(reason)) {
            case CStoreWatch::StartResult::MonitorFailed:
                m_App.m_Logging.WriteOldLogEntry(
                    LOG_POP3SEND, Format("unable to start monitor thread. %s", reason.c_str()), LogLevel::Basic);
                m_Service.SetStartFailure(
                    StartFailure::MonitorThread, kEventStartFailed,
                    {m_Service.GetDisplayName(), "the drop folder's monitor thread cannot be started: " + reason});
                // The start has failed: nothing it began is left running.
                StopLocked();
                return false;
            case CStoreWatch::StartResult::SweepFailed:
                m_App.m_Logging.WriteOldLogEntry(
                    LOG_POP3SEND, Format("unable to start processing thread. %s", reason.c_str()), LogLevel::Basic);
                break;
            case CStoreWatch::StartResult::Started:
                break;
        }
    }

    StartArchiveThread();

    m_App.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "Threads init Done", LogLevel::Basic);
    m_App.m_Logging.WriteTransferLogEntry(
        m_App.m_ComputerName, m_App.m_DNSDomain, 3, 12,
        Format("ver %s on %s", m_App.m_VersionText.c_str(), m_App.m_WindowsVersionText.c_str()), "START", 200);
    return true;
}

bool CServiceWorkers::StartTaskThread(std::string& reason) {
    try {
        m_TaskThread = std::thread(&CServiceWorkers::SchedulerThreadProc, this);
    } catch (const std::system_error& e) {
        reason = e.code().message();
        return false;
    }
    return true;
}

bool CServiceWorkers::StartGateway() {
    CTarvikMVANEApp& app = m_App;
    CServerConfig& config = app.m_Config;
    std::string bind = app.m_ComputerName;
    in_addr dotted{};
    // Loopback addresses are not in the active list, yet they can always be bound: a gateway configured for them
    // serves this machine only.
    if (config.m_ConfigLoaded && !config.ServerIP.empty() && ::inet_aton(config.ServerIP.c_str(), &dotted) &&
        (IsActiveIPAddress(app, config.ServerIP) || platform::IsLoopbackIPv4(dotted.s_addr)))
        bind = config.ServerIP;
    config.ServerIP = bind;
    // A port out of range is handed on as 0, which the gateway refuses as it refuses every port it cannot listen on.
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
    m_pPOP3Server = std::make_unique<CPOP3Server>(settings, app.m_MailStore, &app.m_Logging, m_Signal);
    m_pPOP3Server->Start(bind, port);
    app.m_Logging.WriteOldLogEntry(LOG_POP3SEND, Format("Start Mailvane POP3 Gateway %s on %d", bind.c_str(), port),
                                   LogLevel::Basic);

    const auto deadline = std::chrono::steady_clock::now() + kListenWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_pPOP3Server->WaitListening(100))
            return true;
        if (m_pPOP3Server->GetListenResult() >= 0 || m_Signal.IsRaised())
            break;
    }
    // A stop or pause ended the wait: that is no failure of the gateway.
    if (!m_Signal.IsRaised()) {
        std::string why = m_pPOP3Server->GetListenError();
        m_Service.SetStartFailure(StartFailure::GatewayCannotListen, kEventGatewayNoListen,
                                  {bind, portText, why.empty() ? "it did not start listening" : why});
    }
    return false;
}

CStoreWatch::StartResult CServiceWorkers::StartStoreWatch(std::string& reason) {
    m_pMailProcessor = std::make_unique<CMailFileProcessor>(m_App.m_Config, m_App.m_MailStore, &m_App.m_Logging);
    m_pStoreWatch = std::make_unique<CStoreWatch>(*m_pMailProcessor, m_App.m_Accounts, m_App.m_Config.m_StoreFolder,
                                                  &m_App.m_Logging, m_Signal);
    if (m_PrepareStoreWatch)
        m_PrepareStoreWatch(*m_pStoreWatch);
    const CStoreWatch::StartResult result = m_pStoreWatch->StartThreads(&reason);
    // Mailbox folders of another user (an earlier install's) whose mail no client sees now: said once, in the event
    // log, besides each folder's log line.
    const std::vector<std::string> setAside = m_pMailProcessor->TakeSetAside();
    if (!setAside.empty())
        m_Service.ReportMailSetAside(setAside);
    return result;
}

void CServiceWorkers::StartArchiveThread() {
    ArchiveJobContext job;
    job.Config = &m_App.m_Config;
    job.Accounts = &m_App.m_Accounts;
    job.Manager = &m_App.m_ArchiveManager;
    job.Log = &m_App.m_Logging;
    job.SettingsFolder = m_App.m_SettingsFolder;
    job.ProgramFolder = m_App.m_ProgramFolder;
    if (!m_ArchiveThread.Start(job, m_Signal))
        m_App.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "cannot create MailArchiveThread thread", LogLevel::Basic);
}

void CServiceWorkers::Stop() {
    std::lock_guard<std::mutex> lock(m_Lock);
    StopLocked();
}

void CServiceWorkers::StopLocked() {
    const bool any = m_TaskThread.joinable() || m_pPOP3Server || m_pStoreWatch || m_ArchiveThread.HasThread();
    if (!any)
        return;
    // The signal ends every worker; a stop no control asked for raises its pause for the time of the joins.
    const bool pausedHere = m_Signal.Pause();
    m_ArchiveThread.Stop();
    if (m_pStoreWatch) {
        m_pStoreWatch->Stop();  // the sweep, the monitor, then the filing threads
        m_pStoreWatch.reset();
    }
    m_pMailProcessor.reset();
    if (m_pPOP3Server) {
        m_pPOP3Server->Stop();  // the listener, then every session
        m_pPOP3Server.reset();
    }
    if (m_TaskThread.joinable())
        m_TaskThread.join();
    if (pausedHere)
        m_Signal.Resume();
}

void CServiceWorkers::SchedulerThreadProc() {
    platform::NameThisThread("task-thread");
    CTasksManager& tasks = m_App.m_Tasks;
    platform::WallClockAlarm alarm;
    // The first look comes a second after the start; after each look the thread sleeps until the next minute in which
    // a task comes due (an hour at most), so an idle service is not woken every second.
    time_t wake = platform::WallClockAlarm::Now() + 1;
    while (!m_Signal.IsRaised()) {
        switch (alarm.WaitUntil(wake, m_Signal)) {
            case platform::WallClockAlarm::Wake::Signalled:
                return;
            case platform::WallClockAlarm::Wake::Due:
                if (platform::WallClockAlarm::Now() < wake)
                    continue;
                break;
            case platform::WallClockAlarm::Wake::ClockSet:
                break;  // look now, and choose the next moment on the clock as it is set now
        }
        // The list was filled before the workers started and does not change while they run.
        tasks.RunDueTasks(platform::WallClockAlarm::Now(), [this](CTaskItem& task) {
            if (task.m_Owner != TASK_OWNER_AUTOUPDATE || task.m_Busy)
                return;
            task.m_Busy = 1;
            if (m_RunAutoUpdate)
                m_RunAutoUpdate(m_App.m_Config);
            task.m_Busy = 0;
        });
        const time_t now = platform::WallClockAlarm::Now();
        wake = tasks.NextLookTime(now, now + kLongestTaskSleep);
    }
}
