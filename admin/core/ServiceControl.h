#pragma once
// What the administration program needs to control the service: stopping a service after the services that
// depend on it, the meaning of the service states for the service page, and the page as the service monitor
// sees it. The application object (admin/core/TarvikMvaneApp.h) queries, starts and stops the service and runs
// the monitor thread on top of these.
#include <chrono>
#include <cstdint>
#include <string>

namespace platform {
class ServiceManager;
class ServiceHandle;
}  // namespace platform

namespace admin {

// The service page as the monitor thread sees it. Both calls come from the monitor thread; the page hands the
// state over to its own thread and must not touch its controls here.
class CServiceStateView {
  public:
    virtual ~CServiceStateView() = default;
    // Whether the page's controls exist (its initialisation has finished).
    virtual bool IsInitialised() const = 0;
    // Queues the service's state (the service manager's number) for the page's own thread, with what a service that
    // stopped during its start said of why ("" for any other).
    virtual void PostServiceState(uint32_t state, const std::string& startFailure) = 0;
};

// What the service page shows of a service state, and so which of its buttons act.
enum class ServiceShown {
    Stopped,  // stopped or stopping: Start
    Running,  // starting, running or continuing: Stop and Restart
    Paused,   // pausing or paused: Start continues it, Stop and Restart
};
ServiceShown ShownState(uint32_t state);

}  // namespace admin

// Stops `service` after every active service that depends on it, in the order they have to stop, and waits for
// each to reach the stopped state. All waits share one deadline, `timeout` from the call: 0 when every service
// stopped, 1460 when the deadline passed first (the services keep the state they reached), else the service
// manager's error. A service that is stopped already needs nothing.
uint32_t StopServiceAndDependents(platform::ServiceManager& manager, platform::ServiceHandle& service,
                                  std::chrono::milliseconds timeout);
