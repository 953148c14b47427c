// Running the service: the dispatcher connection, the control handler, the status reports and the console mode.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/ThreadName.h"
#include "service/NTService.h"

namespace {

using namespace platform;

void ServiceMainTrampoline(uint32_t argc, char** argv) {
    if (CNTService* service = CNTService::GetServiceObject())
        service->_ServiceMain(argc, argv);
}

uint32_t ServiceCtrlHandlerExTrampoline(uint32_t control, uint32_t eventType, void* eventData, void*) {
    CNTService* service = CNTService::GetServiceObject();
    return service ? service->ServiceCtrlHandler(control, eventType, eventData) : win32::kCallNotImplemented;
}

// The console's stop events: Ctrl+C, and the terminal or the system closing the program. They are taken from a
// signalfd on a thread of their own, so the handler never runs in signal context.
class ConsoleEvents {
  public:
    // Blocks SIGINT, SIGTERM and SIGHUP on the constructing thread, then opens a non-blocking
    // signalfd for them and an eventfd for waking. The listening thread starts only when both
    // descriptors opened. Without that thread the signals stay blocked and unread until the
    // destructor restores the old mask.
    explicit ConsoleEvents(CNTService& service) {
        sigemptyset(&m_Signals);
        sigaddset(&m_Signals, SIGINT);
        sigaddset(&m_Signals, SIGTERM);
        sigaddset(&m_Signals, SIGHUP);
        // Blocked before ServiceMain starts its workers, so that they inherit it and the signals come here.
        ::pthread_sigmask(SIG_BLOCK, &m_Signals, &m_OldMask);
        // A signalfd can read only signals that are blocked, which is why the mask is set first.
        m_SignalFd.Reset(::signalfd(-1, &m_Signals, SFD_CLOEXEC | SFD_NONBLOCK));
        m_Wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (m_SignalFd && m_Wake)
            m_Thread = std::thread([this, &service] { Loop(service); });
    }
    // Wakes the thread through the eventfd and joins it, then closes both descriptors. The old
    // signal mask comes back last, once nothing reads the signals any more.
    ~ConsoleEvents() {
        uint64_t one = 1;
        if (m_Wake && ::write(m_Wake.Get(), &one, sizeof one) < 0) {
            // The thread then ends at the next signal; joined below all the same.
        }
        if (m_Thread.joinable())
            m_Thread.join();
        m_SignalFd.Reset();
        m_Wake.Reset();
        ::pthread_sigmask(SIG_SETMASK, &m_OldMask, nullptr);
    }
    ConsoleEvents(const ConsoleEvents&) = delete;
    ConsoleEvents& operator=(const ConsoleEvents&) = delete;

  private:
    // Runs on its own thread until the eventfd is written or poll fails. Each signal read becomes
    // a console event for the service.
    void Loop(CNTService& service) {
        platform::NameThisThread("console-events");
        for (;;) {
            // Rebuilt on each pass because poll fills in revents. The timeout of -1 waits with no
            // limit.
            pollfd fds[2] = {{m_SignalFd.Get(), POLLIN, 0}, {m_Wake.Get(), POLLIN, 0}};
            // An interrupted poll is retried. Any other poll error ends the thread, and the
            // signals then stay blocked and unread until the destructor.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // The wake is checked before the signals, so a wake ends the loop even while signals
            // are still queued.
            if (fds[1].revents)
                return;
            signalfd_siginfo info;
            // The descriptor is non-blocking, so this drains every queued signal and stops when
            // read reports nothing left.
            while (::read(m_SignalFd.Get(), &info, sizeof info) == sizeof info) {
                // SIGINT maps to CtrlCEvent, and SIGTERM or SIGHUP map to CtrlCloseEvent.
                // ConsoleCtrlHandler turns both into OnStop.
                uint32_t type = info.ssi_signo == SIGINT ? CNTService::CtrlCEvent : CNTService::CtrlCloseEvent;
                service.ConsoleCtrlHandler(type);
            }
        }
    }

    sigset_t m_Signals{};
    sigset_t m_OldMask{};
    platform::FileDescriptor m_SignalFd;
    platform::FileDescriptor m_Wake;
    std::thread m_Thread;
};

}  // namespace

// Hands the dispatcher a single entry, this service's name with the trampoline, and returns the
// dispatcher's result.
bool CNTService::Run() {
    return StartServiceCtrlDispatcher({{m_sServiceName, ServiceMainTrampoline}});
}

// The control handler is registered before ServiceMain, so controls reach the service while it
// starts. A CNTServiceTerminateException supplies the exit codes for the final stopped report; a
// normal return reports zeros. Any other exception leaves this function before the stopped report.
void CNTService::_ServiceMain(uint32_t argc, char** argv) {
    RegisterCtrlHandler();
    uint32_t win32Code = 0, serviceCode = 0;
    try {
        ServiceMain(argc, argv);
    } catch (const CNTServiceTerminateException& e) {
        win32Code = e.m_dwWin32ExitCode;
        serviceCode = e.m_dwServiceSpecificExitCode;
    }
    ReportStatusToSCM(svc::kStopped, 0, 0, 0, win32Code, serviceCode);
}

bool CNTService::RegisterCtrlHandler() {
    // Taken under m_StatusLock so that ReportStatusToSCM never reads a half-set handle. A zero
    // handle makes every later report fail.
    std::lock_guard<std::mutex> lock(m_StatusLock);
    m_hStatus = RegisterServiceCtrlHandlerEx(m_sServiceName, ServiceCtrlHandlerExTrampoline, nullptr);
    return m_hStatus != 0;
}

uint32_t CNTService::ServiceCtrlHandler(uint32_t control, uint32_t eventType, void* eventData) {
    // The ignored control is answered as not implemented and skips the status report below.
    if (control == m_dwIgnoredControlCode)
        return win32::kCallNotImplemented;
    uint32_t result = 0;
    switch (control) {
        case svc::kControlStop:
            OnStop();
            break;
        case svc::kControlPause:
            OnPause();
            break;
        case svc::kControlContinue:
            OnContinue();
            break;
        case svc::kControlInterrogate:
            OnInterrogate();
            break;
        case svc::kControlShutdown:
            OnShutdown();
            break;
        case svc::kControlParamChange:
            OnParamChange();
            break;
        case svc::kControlNetBindAdd:
            OnNetBindAdd();
            break;
        case svc::kControlNetBindRemove:
            OnNetBindRemove();
            break;
        case svc::kControlNetBindEnable:
            OnNetBindEnable();
            break;
        case svc::kControlNetBindDisable:
            OnNetBindDisable();
            break;
        case svc::kControlDeviceEvent:
            // Only the device, hardware-profile and power controls return a handler result; all
            // the others answer 0.
            result = OnDeviceEvent(eventType, eventData);
            break;
        case svc::kControlHardwareProfileChange:
            result = OnHardwareProfileChange(eventType, eventData);
            break;
        case svc::kControlPowerEvent:
            result = OnPowerEvent(eventType, eventData);
            break;
        // Any code not listed, including unknown ones, goes to OnUserDefinedRequest.
        default:
            OnUserDefinedRequest(control);
            break;
    }
    // Every control is answered with the current status, also one that changed nothing.
    ReportCurrentStatus();
    return result;
}

bool CNTService::ReportStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t controlsAccepted) {
    return ReportStatusToSCM(state, checkPoint, waitHint, controlsAccepted, 0, 0);
}

bool CNTService::ReportCurrentStatus() {
    // 0xFFFFFFFF means keep the stored check point, wait hint and accepted controls. Only the
    // state is taken afresh.
    return ReportStatus(GetCurrentState(), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
}

// Computes the report under m_StatusLock and copies out the handle, then calls SetServiceStatus
// outside the lock.
bool CNTService::ReportStatusToSCM(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t controlsAccepted,
                                   uint32_t win32ExitCode, uint32_t serviceSpecificExitCode) {
    ServiceStatus status;
    ServiceStatusHandle handle;
    std::string exitText;
    {
        std::lock_guard<std::mutex> lock(m_StatusLock);
        m_dwCurrentState = state;
        status.serviceType = svc::kOwnProcess;
        status.currentState = state;
        if (controlsAccepted != 0xFFFFFFFF)
            m_dwControlsAccepted = controlsAccepted;
        // While pending, no controls are offered, and the stored check point and wait hint are
        // kept unless new values are given.
        if (svc::IsPendingState(state)) {
            // For example, a ReportCurrentStatus during a start-pending state with a stored wait
            // hint of 0 sends a wait hint of 1.
            if (waitHint == 0xFFFFFFFF && m_dwWaitHint == 0)
                m_dwWaitHint = 1;
            if (checkPoint != 0xFFFFFFFF)
                m_dwCheckPoint = checkPoint;
            if (waitHint != 0xFFFFFFFF)
                m_dwWaitHint = waitHint;
            status.controlsAccepted = 0;
        } else {
            // Any settled state clears the check point and wait hint, so the next pending phase
            // starts from zero.
            m_dwCheckPoint = 0;
            m_dwWaitHint = 0;
            status.controlsAccepted = m_dwControlsAccepted;
            if (state == svc::kStopped) {
                status.win32ExitCode = win32ExitCode;
                status.serviceSpecificExitCode = serviceSpecificExitCode;
                // The stored exit text goes with the report only when the stop carries a nonzero
                // Win32 exit code.
                if (win32ExitCode != 0)
                    exitText = m_sExitText;
            }
        }
        status.checkPoint = m_dwCheckPoint;
        status.waitHint = m_dwWaitHint;
        handle = m_hStatus;
    }
    // With no registered handle the report fails with kInvalidHandle, and the state is still
    // stored.
    if (!handle) {
        SetLastError(win32::kInvalidHandle);
        return false;
    }
    return SetServiceStatus(handle, status, exitText);
}

// Runs ServiceMain in the console with the console switches removed. The argv pointers point into
// args, which lives until ServiceMain returns.
void CNTService::Debug() {
    std::vector<std::string> args;
    for (const auto& arg : m_Args) {
        if (!IsConsoleSwitch(arg))
            args.push_back(arg);
    }
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // The list ends with a null pointer, as argv does; the count passed to ServiceMain leaves it
    // out.
    argv.push_back(nullptr);
    // Made before ServiceMain so that threads ServiceMain starts inherit the blocked signals. Its
    // destructor stops the listener after ServiceMain returns.
    ConsoleEvents console(*this);
    ServiceMain(static_cast<uint32_t>(args.size()), argv.data());
}

// Ctrl+C, Ctrl+Break and close all stop the service and report the event as handled; any other
// type returns false. ConsoleEvents produces only CtrlCEvent and CtrlCloseEvent.
bool CNTService::ConsoleCtrlHandler(uint32_t type) {
    switch (type) {
        case CtrlCEvent:
        case CtrlBreakEvent:
        case CtrlCloseEvent:
            OnStop();
            return true;
        default:
            return false;
    }
}
