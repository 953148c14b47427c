#include "service/TarvikMVANEService.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/Format.h"
#include "mailstore/POP3Server.h"
#include "platform/ErrorText.h"
#include "platform/EventLog.h"
#include "service/EventMessages.h"
#include "service/TarvikMVANEApp.h"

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
      m_App(app) {
    m_dwServiceType = svc::kOwnProcess;
    m_dwStartType = svc::kAutoStart;
    SetLogging(&app.m_Logging);
}

CTarvikMVANEService::~CTarvikMVANEService() {
    // Whatever still runs ends before the objects it works with go.
    m_App.m_WorkerStop = 1;
    StopServiceThreads(this, false);
}

void CTarvikMVANEService::WaitLoop(uint32_t ms, bool onPause, int remembered) {
    std::unique_lock<std::mutex> lock(m_LoopMutex);
    m_LoopWake.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return m_StopFlag.load() != 0 || (onPause && m_PauseFlag.load() != remembered); });
}

void CTarvikMVANEService::WakeLoop() {
    { std::lock_guard<std::mutex> lock(m_LoopMutex); }
    m_LoopWake.notify_all();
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
    std::string reason;
    if (StartFailure failure = InitServiceEnvironment(m_App, reason); failure != StartFailure::None) {
        SetStartFailure(failure, kEventStartFailed, {m_sDisplayName, reason});
    } else {
        ReportStatus(svc::kStartPending, 1, 1100);
        if (StartServiceThreads(this)) {
            WaitLoop(300, false, 0);
            if (uint32_t delay = StartDelayForTests())
                WaitLoop(delay, false, 0);
            if (m_StopFlag.load() == 0) {
                ReportStatus(svc::kRunning);
                ReportEventText(eventlog::kInformation, kEventStarted, m_sDisplayName);
            }
            int remembered = m_PauseFlag.load();
            while (m_StopFlag.load() == 0) {
                WaitLoop(m_dwInterval.load(), true, remembered);
                if (m_StopFlag.load() != 0)
                    break;  // a stop while paused does not start the workers again
                int paused = m_PauseFlag.load();
                if (paused != remembered) {
                    if (paused) {
                        ReportStatus(svc::kPaused);
                        ReportEventText(eventlog::kInformation, kEventPaused, m_sDisplayName);
                        m_App.m_WorkerPause = 1;
                        StopServiceThreads(this);
                    } else {
                        // Running is reported once the workers are back: workers that cannot come back leave a
                        // service that would only look as if it ran, and it ends with their failure instead.
                        m_App.m_WorkerPause = 0;
                        if (!StartServiceThreads(this) && m_StartFailure != StartFailure::None)
                            break;
                        ReportStatus(svc::kRunning);
                        ReportEventText(eventlog::kInformation, kEventContinued, m_sDisplayName);
                    }
                }
                remembered = paused;
            }
        }
    }
    if (m_StartFailure != StartFailure::None)
        ReportStartFailure();
    ReportStatus(svc::kStopPending, 1, 1100);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ReportEventText(eventlog::kInformation, kEventStopped, m_sDisplayName);
    if (m_StartFailure != StartFailure::None)
        TerminateService(win32::kServiceSpecificError, static_cast<uint32_t>(m_StartFailure));
}

void CTarvikMVANEService::OnStop() {
    m_App.m_WorkerStop = 1;
    StopServiceThreads(this);
    m_StopFlag = 1;
    WakeLoop();
}

void CTarvikMVANEService::OnPause() {
    m_PauseFlag = 1;
    WakeLoop();
}

void CTarvikMVANEService::OnContinue() {
    m_PauseFlag = 0;
    WakeLoop();
}

void CTarvikMVANEService::OnUserDefinedRequest(uint32_t control) {
    uint32_t interval = m_dwInterval.load();
    if (control <= 200)
        interval = interval >= kMaxInterval / 2 ? kMaxInterval : interval * 2;
    else
        interval = interval / 2 <= kMinInterval ? kMinInterval : interval / 2;
    m_dwInterval = interval;
    ReportEventText(eventlog::kInformation, kEventIntervalChanged, Format("%d", static_cast<int>(interval)));
    WakeLoop();
}

void CTarvikMVANEService::ShowHelp() {
    std::fputs(
        "Usage:\nTarvikMailvane [ -install | -uninstall | -remove | -start | -pause | -continue | -stop | -help | -? "
        "]\n",
        stdout);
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
