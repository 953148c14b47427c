/*
 * Holds the process's one service object together with its names, its event and log output, its
 * terminal texts and the default control handlers that a derived service overrides. Both
 * constructors funnel into Initialize. Initialize stores the accepted controls, applies whichever
 * names were passed, and then publishes the object in the process-wide pointer that
 * GetServiceObject returns. The destructor clears that pointer only while it still names this
 * object. The default stop, pause, continue and shutdown handlers write information events
 * carrying the display name, while the parameter and network-binding handlers only write a
 * receive-log line. The exit text and the current state are read and written under the status
 * lock.
 */
#include "service/NTService.h"

#include <cstdio>

#include "foundation/Logging.h"
#include "osservices/EventLog.h"
#include "service/EventMessages.h"

namespace {
// The one service object of the process, through which the dispatcher's and the console's callbacks reach it.
std::atomic<CNTService*> g_pService{nullptr};
}  // namespace

// No names are set here, and the object accepts stop and pause/continue until that is changed.
CNTService::CNTService() {
    Initialize(nullptr, nullptr, platform::svc::kAcceptStop | platform::svc::kAcceptPauseContinue, nullptr);
}

CNTService::CNTService(const std::string& serviceName, const std::string& displayName, uint32_t controlsAccepted,
                       const std::string& description) {
    Initialize(&serviceName, &displayName, controlsAccepted, &description);
}

CNTService::~CNTService() {
    // Clears the pointer only if it still holds this object, so destroying an older object does
    // not unregister a newer one that Initialize has since published.
    CNTService* self = this;
    g_pService.compare_exchange_strong(self, nullptr);
}

CNTService* CNTService::GetServiceObject() {
    return g_pService.load();
}

void CNTService::Initialize(const std::string* serviceName, const std::string* displayName, uint32_t controlsAccepted,
                            const std::string* description) {
    m_dwControlsAccepted = controlsAccepted;
    if (serviceName)
        SetServiceName(*serviceName);
    if (displayName)
        SetDisplayName(*displayName);
    if (description)
        SetDescription(*description);
    // This assignment is unconditional: the object initialized last replaces any earlier one as
    // the process's service object.
    g_pService = this;
}

void CNTService::SetServiceName(const std::string& name) {
    // The current and master copies both get the new value.
    m_sServiceName = m_sMasterServiceName = name;
}

void CNTService::SetDisplayName(const std::string& name) {
    m_sDisplayName = m_sMasterDisplayName = name;
    // The display name is also the event source's name.
    m_EventLogSource.SetSourceName(name);
}

void CNTService::SetDescription(const std::string& description) {
    m_sDescription = m_sMasterDescription = description;
}

void CNTService::ReportEvent(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings) {
    // Events are dropped while event logging is off, and the category argument passed is 0.
    if (m_bEventLogging)
        m_EventLogSource.Report(type, 0, MapMessageID(eventId), strings);
}

void CNTService::Log(const std::string& text) {
    if (m_pLogging)
        m_pLogging->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
}

void CNTService::SetExitText(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_StatusLock);
    m_sExitText = text;
}

void CNTService::ShowText(const std::string& text, bool silent) {
    // There are no message boxes here: the text goes to the terminal.
    if (!silent) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
}

void CNTService::ShowUsageError(const CNTServiceCommandLineInfo& info, bool silent) {
    if (silent)
        return;
    std::string text;
    if (!info.m_UnknownSwitches.empty())
        text = "unknown option " + info.m_UnknownSwitches.front() + "\n";
    // GetUsageText is empty in this class, so without a derived class only the unknown-option line
    // is printed.
    text += GetUsageText();
    // Standard output is flushed first so that anything already printed appears before the error
    // text on a shared terminal.
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

uint32_t CNTService::GetCurrentState() const {
    std::lock_guard<std::mutex> lock(m_StatusLock);
    return m_dwCurrentState;
}

// Example: dependencies {"a","bc"} give "a\0bc\0\0", six characters, while an empty list gives a
// single NUL.
std::string CNTService::GetDependencies() {
    std::string multi;
    for (const auto& name : m_sDependencies) {
        multi += name;
        multi += '\0';
    }
    multi += '\0';
    return multi;
}

void CNTService::TerminateService(uint32_t win32ExitCode, uint32_t serviceSpecificExitCode) {
    throw CNTServiceTerminateException(win32ExitCode, serviceSpecificExitCode);
}

// --- default handlers ---

void CNTService::ServiceMain(uint32_t, char**) {}

void CNTService::OnStop() {
    ReportEventText(platform::eventlog::kInformation, kEventStopped, m_sDisplayName);
}

void CNTService::OnPause() {
    ReportEventText(platform::eventlog::kInformation, kEventPaused, m_sDisplayName);
}

void CNTService::OnContinue() {
    ReportEventText(platform::eventlog::kInformation, kEventContinued, m_sDisplayName);
}

// Answers an interrogate by sending the stored status again.
void CNTService::OnInterrogate() {
    ReportCurrentStatus();
}

void CNTService::OnShutdown() {
    ReportEventText(platform::eventlog::kInformation, kEventShutdown, m_sDisplayName);
}

void CNTService::OnParamChange() {
    Log("CNTService::OnParamChange was called\n");
}

uint32_t CNTService::OnHardwareProfileChange(uint32_t, void*) {
    return 0;
}

uint32_t CNTService::OnPowerEvent(uint32_t, void*) {
    return 0;
}

void CNTService::OnNetBindAdd() {
    Log("CNTService::OnNetBindAdd was called\n");
}

void CNTService::OnNetBindRemove() {
    Log("CNTService::OnNetBindRemove was called\n");
}

void CNTService::OnNetBindEnable() {
    Log("CNTService::OnNetBindEnable was called\n");
}

void CNTService::OnNetBindDisable() {
    Log("CNTService::OnNetBindDisable was called\n");
}

uint32_t CNTService::OnDeviceEvent(uint32_t, void*) {
    return 0;
}

void CNTService::OnUserDefinedRequest(uint32_t) {
    Log("TarvikService::OnUserDefinedRequest was called\n");
}

void CNTService::ShowHelp() {}
