#pragma once
// Real services for the administration program's tests, below the test's private machine root: the supervisor's
// settings, installing the small test service (or the real one) under a name, waiting for a state, and taking
// down every supervisor the test left running. Usable from GoogleTest and Qt Test alike (no test macros here).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "osservices/ServiceDatabase.h"
#include "osservices/ServiceManager.h"
#include "platform/ErrorText.h"

namespace admintest {

inline const std::string kBuildFolder = TARVIK_BINARY_DIR;

// The supervisor beside the build, with generous bounds (never measured).
inline void UseTestSupervisor() {
    ::setenv("TARVIK_SVCHOST", (kBuildFolder + "/tarvik-svchost").c_str(), 1);
    ::setenv("TARVIK_SVCHOST_CONNECT_TIMEOUT_MS", "20000", 1);
    ::setenv("TARVIK_SVCHOST_MIN_WAIT_MS", "500", 1);
    ::setenv("TARVIK_SVCHOST_STOP_GRACE_MS", "10000", 1);
    ::setenv("TARVIK_SVCHOST_CONTROL_TIMEOUT_MS", "10000", 1);
}

// Polls until `done` holds or `bound` has passed; the result says which.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Installs the test service under `name`: `mode` as the test service takes it ("normal", "hang-start",
// "slow-stop"), extra arguments after it, its trace lines appended to `trace`. False with the error in `error`.
inline bool InstallTestService(const std::string& name, const std::string& mode, const std::string& trace,
                               const std::vector<std::string>& dependencies = {},
                               const std::string& extraArguments = {}, uint32_t* error = nullptr) {
    platform::ServiceManager manager;
    platform::ServiceHandle service;
    platform::ServiceCreateParams params;
    params.serviceName = name;
    params.displayName = name;
    params.binaryPathName = "\"" + kBuildFolder + "/tarvik-testservice\" --trace \"" + trace + "\" --mode " + mode +
                            (extraArguments.empty() ? "" : " " + extraArguments);
    params.dependencies = dependencies;
    const bool done = manager.Open("", "", platform::svc::kManagerAllAccess) && manager.CreateService(params, service);
    if (error)
        *error = done ? 0 : platform::GetLastError();
    return done;
}

// The state as the service manager has it.
inline uint32_t StateOf(const std::string& name) {
    return platform::servicedb::CurrentStatus(name).currentState;
}

// Sends a control to a service; false when it was refused.
inline bool SendControl(const std::string& name, uint32_t control) {
    platform::ServiceManager manager;
    platform::ServiceHandle service;
    platform::ServiceStatus status;
    return manager.Open("", "", platform::svc::kManagerAllAccess) &&
           manager.OpenService(name, platform::svc::kServiceAllAccess, service) && service.Control(control, status);
}

inline bool StartService(const std::string& name) {
    platform::ServiceManager manager;
    platform::ServiceHandle service;
    return manager.Open("", "", platform::svc::kManagerAllAccess) &&
           manager.OpenService(name, platform::svc::kServiceAllAccess, service) && service.Start();
}

// Nothing may outlive the test: each supervisor still there is asked to stop, then killed with its service.
inline void StopEverySupervisor() {
    for (const std::string& name : platform::servicedb::InstalledServices()) {
        pid_t host = 0;
        if (!platform::servicedb::IsHostRunning(name, &host) || host <= 0)
            continue;
        ::kill(host, SIGTERM);
        WaitUntil([&] { return !platform::servicedb::IsHostRunning(name); }, std::chrono::seconds(5));
        platform::ServiceStatus status;
        if (platform::servicedb::ReadStatusFile(name, status) && status.processId)
            ::kill(static_cast<pid_t>(status.processId), SIGKILL);
        ::kill(host, SIGKILL);
        WaitUntil([&] { return !platform::servicedb::IsHostRunning(name); }, std::chrono::seconds(5));
    }
}

}  // namespace admintest
