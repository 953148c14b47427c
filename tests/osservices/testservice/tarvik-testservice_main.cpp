// tarvik-testservice --trace FILE [--mode MODE] [--marker FILE]: a small service for the service manager's tests.
// It writes what happens to it, one line each, to the trace file. Modes:
//   normal         starts, runs until stopped; pause and continue, interrogate, controls 128-255 are answered
//   crash-once     aborts right after reporting running when the marker file is missing (and creates it)
//   hang-start     reports start-pending with a short wait hint and never gets further
//   no-dispatcher  never connects to the service manager
//   slow-stop      as normal, but takes --stop-delay milliseconds (default 3000) from the stop control to stopped
//   slow-exit      as normal, but its process lingers --stop-delay milliseconds after it reported stopped
// In every mode the handler holds control 255 until the marker file is there (a minute at most), so that controls
// queue behind it for as long as a test wants.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "osservices/ServiceDispatcher.h"
#include "platform/ErrorText.h"

namespace {

std::string g_Trace;
std::string g_Mode = "normal";
std::string g_Marker;
std::string g_Name;
int g_StopDelayMs = 3000;
pid_t g_DispatcherThread = 0;

std::mutex g_Mutex;
std::condition_variable g_Changed;
bool g_StopRequested = false;
platform::ServiceStatusHandle g_Handle = 0;
platform::ServiceStatus g_Status;

void Trace(const std::string& line) {
    int fd = ::open(g_Trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // The test will miss the line and say so.
    }
    ::close(fd);
}

void Report(uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
    g_Status.currentState = state;
    g_Status.checkPoint = checkPoint;
    g_Status.waitHint = waitHint;
    g_Status.controlsAccepted =
        platform::svc::IsPendingState(state) ? 0 : platform::svc::kAcceptStop | platform::svc::kAcceptPauseContinue;
    platform::SetServiceStatus(g_Handle, g_Status);
}

uint32_t Handler(uint32_t control, uint32_t, void*, void*) {
    bool onDispatcher = static_cast<pid_t>(::syscall(SYS_gettid)) == g_DispatcherThread;
    Trace("control " + std::to_string(control) + " on-dispatcher-thread=" + (onDispatcher ? "1" : "0"));
    if (control == platform::svc::kUserControlLast) {
        for (int i = 0; i < 6000 && ::access(g_Marker.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(g_Mutex);
    switch (control) {
        case platform::svc::kControlStop:
            Report(platform::svc::kStopPending, 1, 5000);
            g_StopRequested = true;
            g_Changed.notify_all();
            return 0;
        case platform::svc::kControlPause:
            Report(platform::svc::kPaused, 0, 0);
            return 0;
        case platform::svc::kControlContinue:
            Report(platform::svc::kRunning, 0, 0);
            return 0;
        case platform::svc::kControlInterrogate:
            Report(g_Status.currentState, g_Status.checkPoint, g_Status.waitHint);
            return 0;
        default:
            if (control >= platform::svc::kUserControlFirst && control <= platform::svc::kUserControlLast)
                return 0;
            return platform::win32::kCallNotImplemented;
    }
}

void ServiceMain(uint32_t argc, char** argv) {
    std::string args;
    for (uint32_t i = 1; i < argc; ++i)
        args += (i > 1 ? "," : "") + std::string(argv[i]);
    g_Name = argc > 0 ? argv[0] : "";
    Trace("main name=" + g_Name + " args=" + args);
    g_Handle = platform::RegisterServiceCtrlHandlerEx(argc > 0 ? argv[0] : "", Handler, nullptr);
    std::unique_lock<std::mutex> lock(g_Mutex);
    if (g_Mode == "hang-start") {
        Report(platform::svc::kStartPending, 1, 100);
        Trace("hanging");
        g_Changed.wait(lock, [] { return g_StopRequested; });
        return;
    }
    Report(platform::svc::kStartPending, 1, 5000);
    Report(platform::svc::kRunning, 0, 0);
    Trace("running pid=" + std::to_string(::getpid()));
    if (g_Mode == "crash-once" && ::access(g_Marker.c_str(), F_OK) != 0) {
        int fd = ::open(g_Marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        Trace("crashing");
        std::abort();
    }
    g_Changed.wait(lock, [] { return g_StopRequested; });
    if (g_Mode == "slow-stop") {
        Report(platform::svc::kStopPending, 2, static_cast<uint32_t>(g_StopDelayMs) + 1000);
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(g_StopDelayMs));
        lock.lock();
    }
    Report(platform::svc::kStopped, 0, 0);
    Trace("stopped " + g_Name);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--trace")
            g_Trace = argv[i + 1];
        if (option == "--mode")
            g_Mode = argv[i + 1];
        if (option == "--marker")
            g_Marker = argv[i + 1];
        if (option == "--stop-delay")
            g_StopDelayMs = std::atoi(argv[i + 1]);
    }
    if (g_Mode == "no-dispatcher") {
        Trace("not connecting");
        ::pause();
        return 0;
    }
    g_DispatcherThread = static_cast<pid_t>(::syscall(SYS_gettid));
    if (!platform::StartServiceCtrlDispatcher({{"TarvikTestService", ServiceMain}})) {
        Trace("dispatcher-failed " + std::to_string(platform::GetLastError()));
        return 1;
    }
    Trace("dispatcher-returned");
    if (g_Mode == "slow-exit")
        std::this_thread::sleep_for(std::chrono::milliseconds(g_StopDelayMs));
    return 0;
}
