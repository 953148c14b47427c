// Controlling the installed service from the command line, and finding the installed instances of this program.
#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/Format.h"
#include "foundation/Utility.h"
#include "platform/ErrorText.h"
#include "platform/MachineRoot.h"
#include "service/EventMessages.h"
#include "service/NTService.h"
#include "service/ServiceControlManager.h"

namespace {

using namespace platform;

// These values decide how StatusFailure fills the event's strings: the alternate message, the
// whole message, the error code alone, or the alternate message with the target state and the
// service's own text.
enum EventForm { AlternateForm, WholeText, CodeOnly, AlternateAndState };

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

// The last error is taken before formatting and logging and set again before returning, so a
// caller reads the failing error through GetLastError. The result is always false, so callers
// return it directly.
bool CNTService::StatusFailure(uint32_t stringId, uint32_t eventId, int eventForm, uint32_t targetState,
                               const std::string& serviceText) {
    const uint32_t error = GetLastError();
    const std::string text = FormatErrorMessage(MapResourceID(stringId), error, false);
    Log(serviceText.empty() ? text : text + " " + serviceText);
    switch (eventForm) {
        case WholeText:
            ReportEvent(eventlog::kError, eventId, {text});
            break;
        case CodeOnly:
            // The code is printed as a signed decimal, so 0xFFFFFFFF would read -1.
            ReportEvent(eventlog::kError, eventId, {Format("%d", static_cast<int>(error))});
            break;
        case AlternateAndState: {
            std::vector<std::string> strings = {FormatErrorMessage(stringId, error, true),
                                                Format("%d", static_cast<int>(targetState))};
            if (!serviceText.empty())
                strings.push_back(serviceText);
            ReportEvent(eventlog::kError, eventId, strings);
            break;
        }
        default:
            ReportEvent(eventlog::kError, eventId, {FormatErrorMessage(stringId, error, true)});
            break;
    }
    SetLastError(error);
    return false;
}

bool CNTService::SetServiceToStatus(int action, uint32_t timeoutMs, uint32_t pollMs) {
    // Start and continue both aim at the running state, pause aims at paused, and stop aims at
    // stopped. The access mask adds to the query rights only the right that the action needs.
    uint32_t target = svc::kRunning;
    uint32_t access = svc::kStandardRightsRequired | svc::kServiceQueryStatus;
    switch (action) {
        case ActionStart:
            access |= svc::kServiceStart;
            break;
        case ActionPause:
            target = svc::kPaused;
            access |= svc::kServicePauseContinue;
            break;
        case ActionContinue:
            access |= svc::kServicePauseContinue;
            break;
        case ActionStop:
            target = svc::kStopped;
            access |= svc::kServiceStop;
            break;
        default:
            SetLastError(win32::kInvalidParameter);
            return false;
    }
    // Connecting is all a control needs: the manager's lock right would keep out every caller but root, also
    // the service's own user and its control group, whom the service lets in.
    CServiceControlManager manager;
    if (!manager.Open("", svc::kManagerConnect))
        return StatusFailure(17, kEventManagerNotOpened, AlternateForm, target);
    CServiceHandle service;
    if (!manager.OpenService(m_sServiceName, access, service))
        return StatusFailure(18, kEventServiceNotOpened, AlternateForm, target);
    // This first query gives the state that decides whether a control is needed at all.
    ServiceStatus status;
    if (!service.QueryStatus(status))
        return StatusFailure(24, kEventStatusNotQueried, AlternateForm, target);

    // A stop's time-out covers the control's answer too: what the service does, or any file it waits for, cannot
    // hold the command longer. A start is waited for from the moment the service's process has come up.
    const auto stopAsked = std::chrono::steady_clock::now();
    // A control is sent only when the service is not already in the target state; otherwise the
    // loop below confirms the state on its first query.
    if (status.currentState != target) {
        switch (action) {
            case ActionStart:
                if (!service.Start())
                    return StatusFailure(19, kEventNotStarted, AlternateForm, target);
                break;
            case ActionPause:
                if (!service.Pause(status))
                    return StatusFailure(21, kEventNotPaused, WholeText, target);
                break;
            case ActionContinue:
                if (!service.Continue(status))
                    return StatusFailure(20, kEventNotContinued, AlternateForm, target);
                break;
            default:
                if (!service.Stop(status, timeoutMs))
                    return StatusFailure(22, kEventNotStopped, CodeOnly, target);
                break;
        }
    }

    const auto start = action == ActionStop ? stopAsked : std::chrono::steady_clock::now();
    for (;;) {
        std::string exitText;
        if (!service.QueryStatus(status, &exitText))
            return StatusFailure(24, kEventStatusNotQueried, AlternateForm, target);
        if (status.currentState == target)
            break;
        // A service that stopped with an error will not reach the state: its error, and what it said of it, are
        // the answer, at once.
        if (status.currentState == svc::kStopped && status.win32ExitCode != 0) {
            // Kept for ProcessShellCommand, which appends it to the failure text it prints.
            m_sServiceExitText = exitText;
            SetLastError(status.win32ExitCode);
            return StatusFailure(23, kEventStateNotReached, AlternateAndState, target, exitText);
        }
        // The time-out is checked after each sleep. With the default 5000 ms and 250 ms polling,
        // about twenty polls pass before the command gives up with kTimeout. A time-out of 0 fails
        // after the first sleep unless the state was already reached.
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
        if (timeoutMs != 0xFFFFFFFF &&
            std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) {
            SetLastError(win32::kTimeout);
            return StatusFailure(23, kEventStateNotReached, AlternateAndState, target);
        }
    }
    // Success clears the last error.
    SetLastError(0);
    return true;
}

bool CNTService::EnumerateInstances(std::vector<std::string>& names, uint32_t* error) {
    // The list is emptied first, so a failure leaves it empty.
    names.clear();
    CServiceControlManager manager;
    if (!manager.Open("", svc::kManagerEnumerateService | svc::kManagerConnect)) {
        uint32_t code = GetLastError();
        if (error)
            *error = code;
        Log(Format("EnumerateInstances openservice error %s", CUtility::GetSystemErrorText(code).c_str()));
        return false;
    }
    const std::string program = Upper(ProgramPath());
    std::vector<std::string> candidates;
    // The callback only gathers names; each service is opened and queried afterwards.
    manager.EnumServices(svc::kWin32, svc::kStateAll, [&](const EnumServiceStatus& entry) {
        candidates.push_back(entry.serviceName);
        return true;
    });
    // A service that cannot be opened or queried is logged and skipped rather than failing the
    // whole enumeration.
    for (const auto& name : candidates) {
        CServiceHandle service;
        if (!manager.OpenService(name, svc::kServiceQueryConfig, service)) {
            Log(Format("CNTService::_EnumerateInstances, Failed to open service, Service:%s\n", name.c_str()));
            continue;
        }
        ServiceConfig config;
        if (!service.QueryConfig(config)) {
            Log(Format("CNTService::_EnumerateInstances, Failed to query service configuration, Service:%s\n",
                       name.c_str()));
            continue;
        }
        // An instance is any service whose binary path contains this program's path, compared
        // without case. With an empty program path nothing matches, yet the call still succeeds.
        if (!program.empty() && Upper(config.binaryPathName).find(program) != std::string::npos)
            names.push_back(name);
    }
    if (error)
        *error = 0;
    return true;
}
