#pragma once
// Our service control manager, seen from a program that installs, starts and controls services. The calls follow
// the Win32 ones (OpenSCManager, CreateService, ControlService, ...) so that code written for that interface
// translates one to one: each returns true on success and otherwise false with the Win32 error number in
// platform::GetLastError().
//
// The database holds one record per service below the machine root; each running service has a supervisor,
// tarvik-svchost, that StartService launches and that answers the controls sent through the service's control
// socket. Who may do what follows the files: changing the database needs write access to it (root), reading a
// record needs read access to it, and the supervisor takes controls from root, the service's own user and the
// service's control group only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "osservices/ServiceTypes.h"
#include "platform/FileDescriptor.h"

namespace platform {

class ServiceHandle;

// CreateService's arguments. There is no password: a service runs as a Linux user, which needs none.
struct ServiceCreateParams {
    std::string serviceName;
    std::string displayName;  // the service name when empty
    uint32_t desiredAccess = svc::kServiceAllAccess;
    uint32_t serviceType = svc::kOwnProcess;
    uint32_t startType = svc::kDemandStart;
    uint32_t errorControl = svc::kErrorIgnore;
    std::string binaryPathName;  // the program and its arguments; a path with blanks in double quotes
    std::string loadOrderGroup;
    std::vector<std::string> dependencies;
    std::string serviceStartName;  // a Linux user name; empty or "LocalSystem": root
};

// QUERY_SERVICE_LOCK_STATUS.
struct ServiceLockStatus {
    bool isLocked = false;
    std::string lockOwner;
    uint32_t lockDuration = 0;  // seconds
};

// The manager handle (SC_HANDLE of OpenSCManager).
class ServiceManager {
  public:
    ServiceManager() = default;
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // OpenSCManager: `machine` empty, "." or this host's name; `database` empty or "ServicesActive".
    bool Open(const std::string& machine, const std::string& database, uint32_t desiredAccess);
    void Close();
    bool IsOpen() const { return m_Open; }

    // LockServiceDatabase / UnlockServiceDatabase / QueryServiceLockStatus. A locked database refuses to start
    // services for anybody but the holder of the lock (1055).
    bool Lock();
    bool Unlock();
    bool IsLocked() const { return m_LockFd.IsOpen(); }
    bool QueryLockStatus(ServiceLockStatus& status);

    bool CreateService(const ServiceCreateParams& params, ServiceHandle& service);
    bool OpenService(const std::string& serviceName, uint32_t desiredAccess, ServiceHandle& service);

    // EnumServicesStatusEx: calls `each` for every service of `serviceType` in `serviceState` (svc::kStateActive,
    // kStateInactive, kStateAll) until it returns false.
    bool EnumServicesStatus(uint32_t serviceType, uint32_t serviceState,
                            const std::function<bool(const EnumServiceStatus&)>& each);

  private:
    bool m_Open = false;
    uint32_t m_Access = 0;
    FileDescriptor m_LockFd;  // holds the database lock while locked
};

// A service handle (SC_HANDLE of OpenService and CreateService).
class ServiceHandle {
  public:
    ServiceHandle() = default;
    ~ServiceHandle() = default;
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ServiceHandle(ServiceHandle&&) = default;
    ServiceHandle& operator=(ServiceHandle&&) = default;

    bool IsOpen() const { return !m_Name.empty(); }
    void Close();
    const std::string& Name() const { return m_Name; }

    // DeleteService. A running service goes on running until it stops; its name cannot be installed again
    // before (1072).
    bool Delete();

    // ChangeServiceConfig: svc::kNoChange and null pointers leave a value as it is.
    bool ChangeConfig(uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                      const std::string* binaryPathName, const std::string* loadOrderGroup,
                      const std::vector<std::string>* dependencies, const std::string* serviceStartName,
                      const std::string* displayName);
    // ChangeServiceConfig2 with SERVICE_CONFIG_DESCRIPTION and SERVICE_CONFIG_FAILURE_ACTIONS, and the group whose
    // members may control the running service (in place of the service's access list).
    bool ChangeConfig2Description(const std::string& description);
    bool ChangeConfig2FailureActions(const ServiceFailureActions& actions);
    bool ChangeConfig2ControlGroup(const std::string& group);
    // QueryServiceConfig and QueryServiceConfig2 in one.
    bool QueryConfig(ServiceConfig& config);

    // QueryServiceStatusEx. `exitText` (may be null) receives what a stopped service said of why it stopped
    // (see servicedb::WriteStatusFile); empty when it said nothing.
    bool QueryStatus(ServiceStatus& status, std::string* exitText = nullptr);
    // StartService: launches the supervisor, starting the services this one depends on first; returns once the
    // service's dispatcher has connected (the service is then start-pending or further).
    bool Start(const std::vector<std::string>& args = {});
    // ControlService: stop 1, pause 2, continue 3, interrogate 4, parameter change 6, net-bind changes 7-10 and the
    // service's own codes 128-255. `status` receives the status after the control, also when it fails. The call,
    // its connect to the supervisor included, takes no longer than `waitMs` (0xFFFFFFFF: as long as the supervisor
    // takes, which answers within its control time-out); without an answer in that time it fails with 1053. The
    // supervisor begins the control only while the caller still waits, so one that failed so is not begun later.
    bool Control(uint32_t control, ServiceStatus& status, uint32_t waitMs = 0xFFFFFFFF);
    // EnumDependentServices: every service that depends on this one, directly or not, in the order they are to be
    // stopped, filtered by state; `each` returns false to end.
    bool EnumDependentServices(uint32_t serviceState, const std::function<bool(const EnumServiceStatus&)>& each);

  private:
    friend class ServiceManager;
    bool Allowed(uint32_t right);

    std::string m_Name;
    uint32_t m_Access = 0;
    bool m_Deleted = false;
};

// The supervisor program StartService launches: TARVIK_SVCHOST when set, else tarvik-svchost beside the running
// program.
std::string ServiceHostProgram();

}  // namespace platform
