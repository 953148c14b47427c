#include "admin/core/ServiceControl.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/core/TarvikMvaneApp.h"
#include "foundation/Format.h"
#include "foundation/Utility.h"
#include "osservices/ServiceManager.h"
#include "platform/ErrorText.h"

using platform::ServiceHandle;
using platform::ServiceManager;
using platform::ServiceStatus;
namespace svc = platform::svc;
namespace win32 = platform::win32;

namespace {

using Clock = std::chrono::steady_clock;

// How often a stopping service is asked for its state: a tenth of its wait hint, at least every second and at
// most ten times a second, and never later than the deadline.
void WaitAStep(const ServiceStatus& status, Clock::time_point deadline) {
    const auto hint = std::chrono::milliseconds(status.waitHint / 10);
    auto step = std::clamp(hint, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    step = std::min(step, std::max(left, std::chrono::milliseconds(0)));
    std::this_thread::sleep_for(step);
}

// Waits until the service reports stopped: 0, 1460 once the deadline has passed, or the query's error.
uint32_t WaitForStopped(ServiceHandle& service, ServiceStatus status, Clock::time_point deadline) {
    while (status.currentState != svc::kStopped) {
        WaitAStep(status, deadline);
        if (!service.QueryStatus(status))
            return platform::GetLastError();
        if (status.currentState == svc::kStopped)
            break;
        if (Clock::now() > deadline)
            return win32::kTimeout;
    }
    return 0;
}

}  // namespace

namespace admin {

ServiceShown ShownState(uint32_t state) {
    switch (state) {
        case svc::kStartPending:
        case svc::kRunning:
        case svc::kContinuePending:
            return ServiceShown::Running;
        case svc::kPausePending:
        case svc::kPaused:
            return ServiceShown::Paused;
        default:
            return ServiceShown::Stopped;
    }
}

}  // namespace admin

uint32_t StopServiceAndDependents(ServiceManager& manager, ServiceHandle& service, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    ServiceStatus status;
    if (!service.QueryStatus(status))
        return platform::GetLastError();
    if (status.currentState == svc::kStopped)
        return 0;

    // A stop already under way: wait for it.
    while (status.currentState == svc::kStopPending) {
        WaitAStep(status, deadline);
        if (!service.QueryStatus(status))
            return platform::GetLastError();
        if (status.currentState == svc::kStopped)
            return 0;
        if (Clock::now() > deadline)
            return win32::kTimeout;
    }

    // The active services that need this one go first, in the order they have to stop.
    std::vector<std::string> dependents;
    if (!service.EnumDependentServices(svc::kStateActive, [&](const platform::EnumServiceStatus& entry) {
            dependents.push_back(entry.serviceName);
            return true;
        }))
        return platform::GetLastError();
    for (const std::string& name : dependents) {
        ServiceHandle dependent;
        if (!manager.OpenService(name, svc::kServiceStop | svc::kServiceQueryStatus, dependent))
            return platform::GetLastError();
        // A dependent that is stopping already (after an earlier stop ran out of time) is only waited for.
        ServiceStatus dependentStatus;
        if (!dependent.QueryStatus(dependentStatus))
            return platform::GetLastError();
        if (dependentStatus.currentState != svc::kStopPending && !dependent.Control(svc::kControlStop, dependentStatus))
            return platform::GetLastError();
        if (uint32_t error = WaitForStopped(dependent, dependentStatus, deadline))
            return error;
    }

    if (!service.Control(svc::kControlStop, status))
        return platform::GetLastError();
    return WaitForStopped(service, status, deadline);
}

// --- the application's service control ---

namespace {

void WriteAdminLog(CLogging& log, const std::string& text) {
    log.WriteOldLogEntry(LOG_ADMIN, text, LogLevel::Basic);
}

}  // namespace

void CTarvikMvaneApp::WriteAdminLogEntry(const std::string& text) {
    WriteAdminLog(m_Logging, text);
}

unsigned CTarvikMvaneApp::GetServiceState(const std::string& name, uint32_t* errorOut, std::string* startFailure) {
    return QueryServiceState(name, errorOut, m_Logging, startFailure);
}

namespace {

// What a service that stopped with an error said of why: the service says it only of a start that failed (its
// configuration, its port), so "" for any other state or stop.
std::string StartFailureText(const ServiceStatus& status, const std::string& exitText) {
    return status.currentState == svc::kStopped && status.win32ExitCode != 0 ? exitText : std::string();
}

}  // namespace

unsigned CTarvikMvaneApp::QueryServiceState(const std::string& name, uint32_t* errorOut, CLogging& log,
                                            std::string* startFailure) {
    if (startFailure)
        startFailure->clear();
    auto WriteAdminLogEntry = [&log](const std::string& text) { WriteAdminLog(log, text); };
    uint32_t error = 0;
    unsigned state = 0;
    ServiceManager manager;
    if (!manager.Open("", "", svc::kGenericRead)) {
        error = platform::GetLastError();
        WriteAdminLogEntry(
            Format("Open service manager failed with error :%s", CUtility::GetSystemErrorText(error).c_str()));
    } else {
        ServiceHandle service;
        if (!manager.OpenService(name, svc::kServiceAllAccess, service)) {
            error = platform::GetLastError();
            WriteAdminLogEntry(
                Format("Open service failed with error :%s", CUtility::GetSystemErrorText(error).c_str()));
        } else {
            ServiceStatus status;
            std::string exitText;
            if (service.QueryStatus(status, &exitText)) {
                state = status.currentState;
                if (startFailure)
                    *startFailure = StartFailureText(status, exitText);
            } else {
                error = platform::GetLastError();
                WriteAdminLogEntry(
                    Format("Query service failed error :%s", CUtility::GetSystemErrorText(error).c_str()));
            }
        }
    }
    m_LastServiceError = static_cast<int>(error);
    if (errorOut)
        *errorOut = error;
    return state;
}

uint32_t CTarvikMvaneApp::ControlServiceState(int operation, std::string* reason) {
    if (reason)
        reason->clear();
    if (operation != 0 && operation != 1)
        return 0;
    ServiceManager manager;
    if (!manager.Open("", "", svc::kManagerCreateService)) {
        const uint32_t error = platform::GetLastError();
        WriteAdminLogEntry(Format("Open service manager failed: %s", CUtility::GetSystemErrorText(error).c_str()));
        return error;
    }
    ServiceHandle service;
    if (!manager.OpenService(kServiceName, svc::kServiceAllAccess, service)) {
        const uint32_t error = platform::GetLastError();
        WriteAdminLogEntry(Format("Open service failed: %s", CUtility::GetSystemErrorText(error).c_str()));
        return error;
    }

    uint32_t result = 0;
    if (operation == 0) {
        std::string why;
        result = StartOrContinue(service, why);
        if (reason)
            *reason = why;
    } else {
        result = StopServiceAndDependents(manager, service, m_StopTimeout);
        if (result)
            WriteAdminLogEntry(Format("Error On Stopping Service %s", CUtility::GetSystemErrorText(result).c_str()));
        else
            WriteAdminLogEntry("Service was stopped");
    }
    return result;
}

uint32_t CTarvikMvaneApp::StartOrContinue(ServiceHandle& service, std::string& reason) {
    ServiceStatus status;
    if (!service.QueryStatus(status)) {
        const uint32_t error = platform::GetLastError();
        reason = CUtility::GetSystemErrorText(error);
        WriteAdminLogEntry(Format("Error On Starting Service %s", reason.c_str()));
        return error;
    }
    // A paused service is already there: it only has to go on.
    const bool paused = admin::ShownState(status.currentState) == admin::ServiceShown::Paused;
    if (paused ? !service.Control(svc::kControlContinue, status) : !service.Start()) {
        const uint32_t error = platform::GetLastError();
        reason = CUtility::GetSystemErrorText(error);
        WriteAdminLogEntry(
            Format(paused ? "Error On Continuing Service %s" : "Error On Starting Service %s", reason.c_str()));
        return error;
    }

    // The service has taken the request; whether it runs is its own to say (a paused one may say so only once its
    // workers are back), and one whose start fails stops with its reason. Wait for it, up to the bound: the monitor
    // follows a service that takes longer.
    const Clock::time_point deadline = Clock::now() + m_StartTimeout;
    std::string exitText;
    for (;;) {
        const bool known = service.QueryStatus(status, &exitText);
        if (known && !svc::IsPendingState(status.currentState) && !(paused && status.currentState == svc::kPaused))
            break;
        if (!known || Clock::now() > deadline) {
            WriteAdminLogEntry(paused ? "Service is still continuing" : "Service is still starting");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (status.currentState == svc::kStopped) {
        // Stopped without an error, it was stopped from elsewhere while it started.
        const uint32_t error = status.win32ExitCode ? status.win32ExitCode : win32::kServiceNotActive;
        reason = StartFailureText(status, exitText);
        if (reason.empty())
            reason = CUtility::GetSystemErrorText(error);
        WriteAdminLogEntry(Format("Error On Starting Service %s", reason.c_str()));
        return error;
    }
    WriteAdminLogEntry(paused ? "Service continued" : "Service started");
    return 0;
}

void CTarvikMvaneApp::SetServicePage(admin::CServiceStateView* page) {
    std::lock_guard<std::mutex> lock(m_ServicePageMutex);
    m_pServicePage = page;
}

void CTarvikMvaneApp::RemoveServicePage(const admin::CServiceStateView* page) {
    std::lock_guard<std::mutex> lock(m_ServicePageMutex);
    if (m_pServicePage == page)
        m_pServicePage = nullptr;
}

bool CTarvikMvaneApp::OnServiceStateChanged(unsigned state, const std::string& startFailure) {
    std::lock_guard<std::mutex> lock(m_ServicePageMutex);
    if (!m_pServicePage || !m_pServicePage->IsInitialised())
        return false;
    m_pServicePage->PostServiceState(state, startFailure);
    return true;
}

void CTarvikMvaneApp::EnableServiceMonitor(int flag) {
    if (flag) {
        if (m_MonitorThread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_MonitorMutex);
            m_MonitorStop = false;
        }
        // The monitor logs into the folder this thread opens for it (MakeWorkerLog); it never looks at the settings
        // folder itself.
        try {
            m_MonitorThread = std::thread(&CTarvikMvaneApp::ServiceMonitorThread, this, MakeWorkerLog());
        } catch (const std::system_error&) {
            WriteAdminLogEntry("Failed to create the Service monitor");
        }
        return;
    }
    if (!m_MonitorThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_MonitorMutex);
        m_MonitorStop = true;
    }
    m_MonitorWake.notify_all();
    m_MonitorThread.join();
}

void CTarvikMvaneApp::ServiceMonitorThread(std::shared_ptr<CWorkerLog> log) {
    admin::CErrorReporterBinding::PrepareThisThread();
    std::unique_lock<std::mutex> lock(m_MonitorMutex);
    while (!m_MonitorStop) {
        const bool refresh = std::exchange(m_MonitorRefresh, false);
        lock.unlock();
        std::string startFailure;
        const unsigned state = QueryServiceState(kServiceName, nullptr, log->Log(), &startFailure);
        // A failed query leaves what the page was told as it was.
        if (state != 0) {
            const admin::ServiceShown shown = admin::ShownState(state);
            if (refresh || shown != m_LastShownState || startFailure != m_LastStartFailure)
                m_ChangePending = 1;
            m_LastShownState = shown;
            m_LastStartFailure = startFailure;
            // A page that is not there yet hears the state at the first poll after it is.
            if (m_ChangePending && OnServiceStateChanged(state, startFailure))
                m_ChangePending = 0;
        }
        lock.lock();
        m_MonitorWake.wait_for(lock, m_MonitorInterval, [this] { return m_MonitorStop || m_MonitorRefresh; });
    }
}

bool CTarvikMvaneApp::RefreshServicePage() {
    if (!m_MonitorThread.joinable())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_MonitorMutex);
        m_MonitorRefresh = true;
    }
    m_MonitorWake.notify_all();
    return true;
}
