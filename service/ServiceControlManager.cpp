/*
 * Wraps the platform's service manager connection and service handles in two classes.
 * CServiceControlManager owns the connection and releases any lock it holds before closing.
 * OpenService and CreateService fill a CServiceHandle's m_Handle, through which each handle method
 * works. The description, failure-action and control-group queries each read the whole
 * configuration. Acceptance checks query the live status on each call, and WaitForState polls that
 * status.
 */
#include "service/ServiceControlManager.h"

#include <chrono>
#include <thread>

#include "platform/ErrorText.h"

// Close releases a held lock before it closes the connection.
CServiceControlManager::~CServiceControlManager() {
    Close();
}

bool CServiceControlManager::Open(const std::string& machine, uint32_t access) {
    // Closing first means a second Open releases the lock and connection the first one held.
    Close();
    return m_Manager.Open(machine, "ServicesActive", access);
}

void CServiceControlManager::Close() {
    if (m_Manager.IsLocked())
        m_Manager.Unlock();
    m_Manager.Close();
}

bool CServiceControlManager::Lock() {
    return m_Manager.Lock();
}

bool CServiceControlManager::Unlock() {
    // Unlocking without a held lock counts as success.
    if (!m_Manager.IsLocked())
        return true;
    return m_Manager.Unlock();
}

bool CServiceControlManager::QueryLockStatus(platform::ServiceLockStatus& status) {
    return m_Manager.QueryLockStatus(status);
}

bool CServiceControlManager::OpenService(const std::string& name, uint32_t access, CServiceHandle& service) {
    // The result lands in the caller's CServiceHandle through its m_Handle member.
    return m_Manager.OpenService(name, access, service.m_Handle);
}

bool CServiceControlManager::CreateService(const platform::ServiceCreateParams& params, CServiceHandle& service) {
    return m_Manager.CreateService(params, service.m_Handle);
}

bool CServiceControlManager::EnumServices(uint32_t serviceType, uint32_t serviceState,
                                          const std::function<bool(const platform::EnumServiceStatus&)>& each) {
    return m_Manager.EnumServicesStatus(serviceType, serviceState, each);
}

bool CServiceHandle::ChangeConfig(uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                                  const std::string* binaryPathName, const std::string* loadOrderGroup,
                                  const std::vector<std::string>* dependencies, const std::string* serviceStartName,
                                  const std::string* displayName) {
    return m_Handle.ChangeConfig(serviceType, startType, errorControl, binaryPathName, loadOrderGroup, dependencies,
                                 serviceStartName, displayName);
}

bool CServiceHandle::Delete() {
    return m_Handle.Delete();
}

bool CServiceHandle::Control(uint32_t control, platform::ServiceStatus& status, uint32_t waitMs) {
    return m_Handle.Control(control, status, waitMs);
}

bool CServiceHandle::Start(const std::vector<std::string>& args) {
    return m_Handle.Start(args);
}

bool CServiceHandle::QueryStatus(platform::ServiceStatus& status, std::string* exitText) {
    return m_Handle.QueryStatus(status, exitText);
}

// Queries the status afresh each time. It returns false both when the query fails and when the bit
// is not set.
bool CServiceHandle::Accepts(uint32_t bit) {
    platform::ServiceStatus status;
    return QueryStatus(status) && (status.controlsAccepted & bit) != 0;
}

bool CServiceHandle::AcceptStop() {
    return Accepts(platform::svc::kAcceptStop);
}

bool CServiceHandle::AcceptPauseContinue() {
    return Accepts(platform::svc::kAcceptPauseContinue);
}

bool CServiceHandle::AcceptShutdown() {
    return Accepts(platform::svc::kAcceptShutdown);
}

bool CServiceHandle::QueryConfig(platform::ServiceConfig& config) {
    return m_Handle.QueryConfig(config);
}

bool CServiceHandle::QueryDescription(std::string& description) {
    // Reads the whole configuration just for its description; the other Query helpers below do the
    // same for their fields.
    platform::ServiceConfig config;
    if (!m_Handle.QueryConfig(config))
        return false;
    description = config.description;
    return true;
}

bool CServiceHandle::QueryFailureActions(platform::ServiceFailureActions& actions) {
    platform::ServiceConfig config;
    if (!m_Handle.QueryConfig(config))
        return false;
    actions = config.failureActions;
    return true;
}

bool CServiceHandle::ChangeDescription(const std::string& description) {
    return m_Handle.ChangeConfig2Description(description);
}

bool CServiceHandle::ChangeFailureActions(const platform::ServiceFailureActions& actions) {
    return m_Handle.ChangeConfig2FailureActions(actions);
}

bool CServiceHandle::QueryControlGroup(std::string& group) {
    platform::ServiceConfig config;
    if (!m_Handle.QueryConfig(config))
        return false;
    group = config.controlGroup;
    return true;
}

bool CServiceHandle::ChangeControlGroup(const std::string& group) {
    return m_Handle.ChangeConfig2ControlGroup(group);
}

bool CServiceHandle::EnumDependents(uint32_t serviceState,
                                    const std::function<bool(const platform::EnumServiceStatus&)>& each) {
    return m_Handle.EnumDependentServices(serviceState, each);
}

// The state is checked before each sleep, so a state already reached returns at once. The timeout
// is checked only after a sleep. With timeoutMs 1000 and pollMs 250, queries run at about 0, 250,
// 500 and 750 ms, and the wait fails after the fourth sleep. 0xFFFFFFFF waits with no limit.
bool CServiceHandle::WaitForState(uint32_t state, uint32_t timeoutMs, uint32_t pollMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        platform::ServiceStatus status;
        // A failed query ends the wait and leaves the query's error as the last error, not
        // kTimeout.
        if (!QueryStatus(status))
            return false;
        if (status.currentState == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (timeoutMs != 0xFFFFFFFF && elapsed > std::chrono::milliseconds(timeoutMs)) {
            platform::SetLastError(platform::win32::kTimeout);
            return false;
        }
    }
}
