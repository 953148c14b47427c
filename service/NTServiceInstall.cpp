// Installing and removing the service, with its event source.
#include "foundation/Format.h"
#include "foundation/Utility.h"
#include "osservices/EventLog.h"
#include "osservices/ServiceAccount.h"
#include "platform/ErrorText.h"
#include "platform/MachineRoot.h"
#include "service/EventMessages.h"
#include "service/NTService.h"
#include "service/ServiceControlManager.h"

namespace {

using namespace platform;

// The message file named for the event source: the program's folder and name with ".DLL". No such file ships;
// a reader of the log then shows the ids with their strings.
std::string DefaultMessageFile() {
    std::string path = ProgramPath();
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        path.erase(dot);
    return path + ".DLL";
}

}  // namespace

bool CNTService::Install(std::string& errorText, uint32_t& error) {
    errorText.clear();
    error = 0;
    auto fail = [&](uint32_t textId, bool mapped = true) {
        error = GetLastError();
        errorText = FormatErrorMessage(mapped ? MapResourceID(textId) : textId, error, false);
        Log(errorText);
        return false;
    };

    CServiceControlManager manager;
    if (!manager.Open("", svc::kManagerCreateService | svc::kManagerLock | svc::kManagerConnect))
        return fail(1);
    if (!manager.Lock())
        return fail(2);

    ServiceCreateParams params;
    params.serviceName = m_sServiceName;
    params.displayName = m_sDisplayName;
    // Delete: a failure after the creation takes the service away again.
    params.desiredAccess = svc::kServiceChangeConfig | svc::kServiceStart | svc::kDelete;
    if (!m_sAccessGroup.empty())
        params.desiredAccess |= svc::kReadControl | svc::kWriteDac;
    params.serviceType = m_dwServiceType;
    params.startType = m_dwStartType;
    params.errorControl = m_dwErrorControl;
    params.binaryPathName = m_sBinaryPathName;
    params.loadOrderGroup = m_sLoadOrderGroup;
    params.dependencies = m_sDependencies;
    params.serviceStartName = m_sUserName;
    platform::ServiceAccount account;
    const bool resolved = platform::ResolveServiceAccount(m_sUserName, account) == 0;
    const bool ownUser = resolved && !account.system;
    std::string refusal;
    if (resolved && !CheckInstallFor(account, refusal)) {
        WipeString(m_sUserName);
        WipeString(params.serviceStartName);
        error = win32::kAccessDenied;
        errorText =
            Format("CNTService::Install, the service %s is not installed: %s", m_sServiceName.c_str(), refusal.c_str());
        Log(errorText);
        return false;
    }
    CServiceHandle service;
    bool created = manager.CreateService(params, service);
    WipeString(m_sUserName);
    WipeString(params.serviceStartName);
    if (!created)
        return fail(3);

    if (m_bEventLogging) {
        if (m_sEventMessageFile.empty())
            m_sEventMessageFile = DefaultMessageFile();
        if (!InstallEventLogSource("Application", m_sDisplayName, m_sEventMessageFile, 7)) {
            // An installation that fails leaves nothing installed: what this one made goes again, so that no start
            // can run a service its installer reported as not installed.
            const uint32_t code = GetLastError();
            UninstallEventLogSource("Application", m_sDisplayName);
            if (!service.Delete())
                Log(Format("CNTService::Install, the service %s could not be removed again: %s", m_sServiceName.c_str(),
                           CUtility::GetSystemErrorText(GetLastError()).c_str()));
            SetLastError(code);
            return fail(4, false);
        }
    }
    if (!m_sDescription.empty())
        service.ChangeDescription(m_sDescription);
    ChangeServiceObjectSecurity(service);
    ServiceFailureActions actions;
    actions.resetPeriod = svc::kInfinite;
    actions.actions = {{svc::kActionRestart, 60000}};
    ChangeServiceFailureActions(service, actions);

    // Everything the service needs is in place before anything is logged: an entry may wait for a file of the
    // service's user, and an install cut short while it waits must not leave a service that lacks its folders.
    // A service that runs as a user of its own writes its events where root's command line writes them too.
    const bool eventFileGiven = !ownUser || !m_bEventLogging || EventLog::PrepareFileFor(account.uid);
    const uint32_t eventFileError = GetLastError();
    if (ownUser)
        OnInstalledForUser(account);

    ReportEventText(eventlog::kInformation, kEventInstalled, m_sDisplayName);
    if (!eventFileGiven)
        Log(Format("CNTService::Install, the event log %s cannot be given to user %s: %s",
                   places::EventLogFile().c_str(), account.name.c_str(),
                   CUtility::GetSystemErrorText(eventFileError).c_str()));
    Log(Format("CNTService::Install, Service: %s was succesfully installed\n", m_sServiceName.c_str()));
    return true;
}

bool CNTService::ChangeServiceObjectSecurity(CServiceHandle& service) {
    // The access entry: members of the configured group may control the running service.
    if (m_sAccessGroup.empty())
        return false;
    return service.ChangeControlGroup(m_sAccessGroup);
}

bool CNTService::ChangeServiceFailureActions(CServiceHandle& service, const ServiceFailureActions& actions) {
    if (service.ChangeFailureActions(actions))
        return true;
    uint32_t code = GetLastError();
    Log(Format("Config actions failed %s", CUtility::GetSystemErrorText(code).c_str()));
    SetLastError(code);
    return false;
}

bool CNTService::Uninstall(std::string& errorText, uint32_t& error, uint32_t timeoutMs) {
    errorText.clear();
    error = 0;
    auto text = [&](uint32_t textId) {
        error = GetLastError();
        errorText = FormatErrorMessage(MapResourceID(textId), error, false);
    };
    auto event = [&](uint32_t eventId) {
        ReportEvent(eventlog::kError, eventId, {FormatErrorMessage(0, error, true)});
    };

    CServiceControlManager manager;
    if (!manager.Open("", svc::kManagerConnect | svc::kManagerLock)) {
        text(5);
        event(kEventManagerNotOpened);
        return false;
    }
    CServiceHandle service;
    if (!manager.OpenService(m_sServiceName, svc::kDelete | svc::kServiceStop | svc::kServiceQueryStatus, service)) {
        text(6);
        Log(errorText);
        event(kEventServiceNotOpened);
        return false;
    }
    ServiceStatus status;
    if (service.QueryStatus(status) && status.currentState != svc::kStopped) {
        if (!service.Stop(status, timeoutMs)) {
            text(16);
            Log(errorText);
        }
        if (!service.WaitForStop(timeoutMs)) {
            text(7);
            Log(errorText);
            return false;
        }
    }
    if (!service.Delete()) {
        text(8);
        Log(errorText);
        event(kEventNotRemoved);
        return false;
    }
    if (!m_bEventLogging)
        return true;
    if (!UninstallEventLogSource("Application", m_sDisplayName)) {
        text(9);
        Log(errorText);
        return false;
    }
    return true;
}
