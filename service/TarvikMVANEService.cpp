#include "service/TarvikMVANEService.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/Format.h"
#include "osservices/EventLog.h"
#include "osservices/RegistryStore.h"
#include "platform/ErrorText.h"
#include "platform/MachineRoot.h"
#include "platform/OwnedFolder.h"
#include "service/EventMessages.h"
#include "service/TarvikMVANEApp.h"
#include "updater/InstallRecord.h"

namespace {

using namespace platform;

// For tests of a slow start: the milliseconds the service waits before it reports running.
uint32_t StartDelayForTests() {
    const char* text = std::getenv("TARVIK_SERVICE_START_DELAY_MS");
    return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0;
}

}  // namespace

CTarvikMVANEService::CTarvikMVANEService(CTarvikMVANEApp& app)
    : CNTService("TarvikMailvane", "Tarvik Mailvane Service 2010", svc::kAcceptStop | svc::kAcceptPauseContinue,
                 "Tarvik SMTP to POP3 Mailvane 2010"),
      m_App(app),
      m_Workers(*this, m_Signal) {
    m_dwServiceType = svc::kOwnProcess;
    m_dwStartType = svc::kAutoStart;
    SetLogging(&app.m_Logging);
}

CTarvikMVANEService::~CTarvikMVANEService() {
    // Whatever still runs ends before the objects it works with go.
    m_Signal.Stop();
    StopServiceThreads(this, false);
}

void CTarvikMVANEService::WaitLoop(uint32_t ms) {
    m_Signal.WaitUntil(platform::WorkerSignal::Clock::now() + std::chrono::milliseconds(ms),
                       [&] { return m_Signal.IsStopped(); });
}

void CTarvikMVANEService::SetStartFailure(StartFailure failure, uint32_t eventId, std::vector<std::string> strings) {
    if (m_StartFailure != StartFailure::None)
        return;
    m_StartFailure = failure;
    m_StartFailureEvent = eventId;
    m_StartFailureStrings = std::move(strings);
}

void CTarvikMVANEService::ReportStartFailure() {
    ReportEvent(eventlog::kError, m_StartFailureEvent, m_StartFailureStrings);
    SetExitText(FormatEventMessage(m_StartFailureEvent, m_StartFailureStrings));
    ReportStatusToSCM(svc::kStopped, 0, 0, 0, win32::kServiceSpecificError, static_cast<uint32_t>(m_StartFailure));
}

void CTarvikMVANEService::ServiceMain(uint32_t, char**) {
    // A failed start ends the service with its own error and says why, so the manager, the event log and a
    // console run can all tell.
    m_StartFailure = StartFailure::None;
    SetExitText({});
    // An update installation that a kill cut short leaves no program folder half old, half new to run from.
    RecoverInterruptedInstallation(m_App.m_ProgramFolder, &m_App.m_Logging, LOG_SEND);
    std::string reason;
    if (StartFailure failure = InitServiceEnvironment(m_App, reason); failure != StartFailure::None) {
        SetStartFailure(failure, kEventStartFailed, {m_sDisplayName, reason});
    } else {
        if (::geteuid() == 0)
            ReportOthersMailboxes(false);
        ReportStatus(svc::kStartPending, 1, 1100);
        if (StartServiceThreads(this)) {
            WaitLoop(300);
            if (uint32_t delay = StartDelayForTests())
                WaitLoop(delay);
            if (!m_Signal.IsStopped()) {
                ReportStatus(svc::kRunning);
                ReportEventText(eventlog::kInformation, kEventStarted, m_sDisplayName);
            }
            // What the loop has reported: a pause raised since shows in the signal's count, also one that a continue
            // lowered again before the loop looked.
            uint64_t pauses = m_Signal.GetPauseCount();
            bool paused = false;
            while (!m_Signal.IsStopped()) {
                // A turn has work only when a control changed the signal, so the loop sleeps until one does; the
                // change is seen at once, well within the interval.
                m_Signal.Wait([&] {
                    return m_Signal.IsStopped() || m_Signal.GetPauseCount() != pauses || m_Signal.IsPaused() != paused;
                });
                if (m_Signal.IsStopped())
                    break;  // a stop while paused does not start the workers again
                if (m_Signal.GetPauseCount() != pauses && !paused) {
                    ReportStatus(svc::kPaused);
                    ReportEventText(eventlog::kInformation, kEventPaused, m_sDisplayName);
                    StopServiceThreads(this);
                    paused = true;
                }
                pauses = m_Signal.GetPauseCount();
                if (paused && !m_Signal.IsPaused()) {
                    // Running is reported once the workers are back: workers that cannot come back leave a service
                    // that would only look as if it ran, and it ends with their failure instead.
                    paused = false;
                    if (!StartServiceThreads(this) && m_StartFailure != StartFailure::None)
                        break;
                    ReportStatus(svc::kRunning);
                    ReportEventText(eventlog::kInformation, kEventContinued, m_sDisplayName);
                }
            }
        }
    }
    // The workers are gone before the service says it stops (a stop's handler may still be joining them).
    StopServiceThreads(this, false);
    if (m_StartFailure != StartFailure::None)
        ReportStartFailure();
    ReportStatus(svc::kStopPending, 1, 1100);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ReportEventText(eventlog::kInformation, kEventStopped, m_sDisplayName);
    if (m_StartFailure != StartFailure::None)
        TerminateService(win32::kServiceSpecificError, static_cast<uint32_t>(m_StartFailure));
}

void CTarvikMVANEService::OnStop() {
    m_Signal.Stop();
    StopServiceThreads(this);
}

void CTarvikMVANEService::OnPause() {
    // Every worker ends at once; the status loop reports the pause and joins them.
    m_Signal.Pause();
}

void CTarvikMVANEService::OnContinue() {
    if (!m_Signal.IsPaused())
        return;
    // The workers that saw the pause are joined before it is lowered, so none of them runs on; the status loop then
    // starts new ones.
    StopServiceThreads(this, false);
    m_Signal.Resume();
}

void CTarvikMVANEService::OnUserDefinedRequest(uint32_t control) {
    uint32_t interval = m_dwInterval.load();
    if (control <= 200)
        interval = interval >= kMaxInterval / 2 ? kMaxInterval : interval * 2;
    else
        interval = interval / 2 <= kMinInterval ? kMinInterval : interval / 2;
    m_dwInterval = interval;
    ReportEventText(eventlog::kInformation, kEventIntervalChanged, Format("%d", static_cast<int>(interval)));
}

void CTarvikMVANEService::ReportOthersMailboxes(bool toTerminal) {
    std::string user;
    const std::string list = m_App.FindOthersMailboxesOutsideDrop(user);
    if (list.empty())
        return;
    // Loudly: a warning event, the receive log, and the terminal of the command that installs.
    ReportEvent(eventlog::kWarning, kEventOthersMailboxes, {list, user});
    const std::string text = FormatEventMessage(kEventOthersMailboxes, {list, user});
    Log(text);
    if (toTerminal)
        std::fprintf(stderr, "WARNING: %s\n", text.c_str());
}

void CTarvikMVANEService::ReportMailSetAside(const std::vector<std::string>& folders) {
    std::string list;
    for (const std::string& folder : folders)
        list += (list.empty() ? "" : "; ") + folder;
    ReportEvent(eventlog::kWarning, kEventMailSetAside, {list, platform::UserName(platform::ProcessUser())});
}

bool CTarvikMVANEService::CheckInstallFor(const platform::ServiceAccount& account, std::string& reason) {
    // What belongs to a user neither root nor the service's is not handed to the service; the administrator gives
    // it over (or back) first.
    reason = m_App.FindForeignOwners(account);
    if (!reason.empty())
        return false;
    m_App.SettingsFolderChecked();
    if (account.uid == 0)
        ReportOthersMailboxes(true);
    // The service's user learns where its settings folder is from the registry's published copy, which a store
    // written before there was one lacks.
    if (uint32_t code = platform::PublishRegistryStore())
        Log(Format("CNTService::Install, the settings folder's place cannot be published in %s: %s",
                   platform::places::PublishedRegistry().c_str(), platform::ErrorText(code).c_str()));
    return true;
}

void CTarvikMVANEService::OnInstalledForUser(const platform::ServiceAccount& account) {
    // Its settings folder becomes that user's (CTarvikMVANEApp::GiveSettingsFolderTo).
    m_App.GiveSettingsFolderTo(account);
}

std::string CTarvikMVANEService::GetUsageText() const {
    return "Usage:\nTarvikMailvane [ -install | -uninstall | -remove | -start | -pause | -continue | -stop | -help | "
           "-? "
           "]\n";
}

void CTarvikMVANEService::ShowHelp() {
    std::fputs(GetUsageText().c_str(), stdout);
    std::fflush(stdout);
}

void CTarvikMVANEService::ClearTasks() {
    m_TaskList.clear();
    m_nTasksCleared = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

void CTarvikMVANEService::RemoveFinishedTasks() {
    m_TaskList.clear();
}
