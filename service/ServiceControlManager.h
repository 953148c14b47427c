#pragma once
// CServiceControlManager and CServiceHandle: the service framework's handles on our service manager, each owning
// one platform handle and closing it (and a held database lock) in its destructor. Results are true/false with
// the Win32 error number in platform::GetLastError().
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "osservices/ServiceManager.h"

class CServiceHandle;

class CServiceControlManager {
  public:
    CServiceControlManager() = default;
    // Unlocks the database when locked and closes the handle.
    virtual ~CServiceControlManager();
    CServiceControlManager(const CServiceControlManager&) = delete;
    CServiceControlManager& operator=(const CServiceControlManager&) = delete;

    // Closes a held handle, then opens the manager of `machine` (empty: this one), database "ServicesActive".
    bool Open(const std::string& machine, uint32_t access);
    void Close();
    bool IsOpen() const { return m_Manager.IsOpen(); }

    bool Lock();
    // True when not locked.
    bool Unlock();
    bool QueryLockStatus(platform::ServiceLockStatus& status);

    bool OpenService(const std::string& name, uint32_t access, CServiceHandle& service);
    bool CreateService(const platform::ServiceCreateParams& params, CServiceHandle& service);
    // Calls `each` per service until it returns false.
    bool EnumServices(uint32_t serviceType, uint32_t serviceState,
                      const std::function<bool(const platform::EnumServiceStatus&)>& each);

  private:
    platform::ServiceManager m_Manager;
};

class CServiceHandle {
  public:
    CServiceHandle() = default;
    virtual ~CServiceHandle() = default;
    CServiceHandle(const CServiceHandle&) = delete;
    CServiceHandle& operator=(const CServiceHandle&) = delete;

    bool IsOpen() const { return m_Handle.IsOpen(); }
    void Close() { m_Handle.Close(); }
    platform::ServiceHandle& Handle() { return m_Handle; }

    bool ChangeConfig(uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                      const std::string* binaryPathName, const std::string* loadOrderGroup,
                      const std::vector<std::string>* dependencies, const std::string* serviceStartName,
                      const std::string* displayName);
    bool Delete();

    // `waitMs`: how long the answer is waited for at most (0xFFFFFFFF: the manager's own bound).
    bool Control(uint32_t control, platform::ServiceStatus& status, uint32_t waitMs = 0xFFFFFFFF);
    bool Stop(platform::ServiceStatus& status, uint32_t waitMs = 0xFFFFFFFF) {
        return Control(platform::svc::kControlStop, status, waitMs);
    }
    bool Pause(platform::ServiceStatus& status, uint32_t waitMs = 0xFFFFFFFF) {
        return Control(platform::svc::kControlPause, status, waitMs);
    }
    bool Continue(platform::ServiceStatus& status, uint32_t waitMs = 0xFFFFFFFF) {
        return Control(platform::svc::kControlContinue, status, waitMs);
    }
    bool Interrogate(platform::ServiceStatus& status) { return Control(platform::svc::kControlInterrogate, status); }
    bool Start(const std::vector<std::string>& args = {});

    // `exitText` (may be null): what a stopped service said of why it stopped.
    bool QueryStatus(platform::ServiceStatus& status, std::string* exitText = nullptr);
    bool AcceptStop();
    bool AcceptPauseContinue();
    bool AcceptShutdown();

    bool QueryConfig(platform::ServiceConfig& config);
    bool QueryDescription(std::string& description);
    bool QueryFailureActions(platform::ServiceFailureActions& actions);
    bool ChangeDescription(const std::string& description);
    bool ChangeFailureActions(const platform::ServiceFailureActions& actions);
    // The access list's stand-in: the group whose members may control the running service.
    bool QueryControlGroup(std::string& group);
    bool ChangeControlGroup(const std::string& group);

    bool EnumDependents(uint32_t serviceState, const std::function<bool(const platform::EnumServiceStatus&)>& each);

    // Polls the status every `pollMs` until it is `state`; ERROR_TIMEOUT (1460) after `timeoutMs`
    // (0xFFFFFFFF: never).
    bool WaitForState(uint32_t state, uint32_t timeoutMs, uint32_t pollMs);
    bool WaitForStop(uint32_t timeoutMs) { return WaitForState(platform::svc::kStopped, timeoutMs, 250); }

  private:
    friend class CServiceControlManager;
    bool Accepts(uint32_t bit);

    platform::ServiceHandle m_Handle;
};
