#pragma once
// The numbers and records of our service manager, with the values the Win32 service control manager gives them,
// so that code written against that interface translates one to one.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

namespace svc {
// Service types; a status report always carries kOwnProcess.
constexpr uint32_t kKernelDriver = 0x1;
constexpr uint32_t kFileSystemDriver = 0x2;
constexpr uint32_t kOwnProcess = 0x10;
constexpr uint32_t kShareProcess = 0x20;
constexpr uint32_t kWin32 = kOwnProcess | kShareProcess;
constexpr uint32_t kInteractiveProcess = 0x100;

// Start types.
constexpr uint32_t kBootStart = 0;
constexpr uint32_t kSystemStart = 1;
constexpr uint32_t kAutoStart = 2;
constexpr uint32_t kDemandStart = 3;
constexpr uint32_t kDisabled = 4;

// Error control.
constexpr uint32_t kErrorIgnore = 0;
constexpr uint32_t kErrorNormal = 1;
constexpr uint32_t kErrorSevere = 2;
constexpr uint32_t kErrorCritical = 3;

// "Leave unchanged" for ChangeConfig.
constexpr uint32_t kNoChange = 0xFFFFFFFF;

// States.
constexpr uint32_t kStopped = 1;
constexpr uint32_t kStartPending = 2;
constexpr uint32_t kStopPending = 3;
constexpr uint32_t kRunning = 4;
constexpr uint32_t kContinuePending = 5;
constexpr uint32_t kPausePending = 6;
constexpr uint32_t kPaused = 7;
inline bool IsPendingState(uint32_t state) {
    return state == kStartPending || state == kStopPending || state == kContinuePending || state == kPausePending;
}

// State filters of the enumerations.
constexpr uint32_t kStateActive = 1;
constexpr uint32_t kStateInactive = 2;
constexpr uint32_t kStateAll = 3;

// Control codes; 128 to 255 are the service's own.
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;
constexpr uint32_t kControlParamChange = 6;
constexpr uint32_t kControlNetBindAdd = 7;
constexpr uint32_t kControlNetBindRemove = 8;
constexpr uint32_t kControlNetBindEnable = 9;
constexpr uint32_t kControlNetBindDisable = 10;
constexpr uint32_t kControlDeviceEvent = 11;
constexpr uint32_t kControlHardwareProfileChange = 12;
constexpr uint32_t kControlPowerEvent = 13;
constexpr uint32_t kUserControlFirst = 128;
constexpr uint32_t kUserControlLast = 255;

// Controls accepted.
constexpr uint32_t kAcceptStop = 0x1;
constexpr uint32_t kAcceptPauseContinue = 0x2;
constexpr uint32_t kAcceptShutdown = 0x4;
constexpr uint32_t kAcceptParamChange = 0x8;
constexpr uint32_t kAcceptNetBindChange = 0x10;

// Failure action types.
constexpr uint32_t kActionNone = 0;
constexpr uint32_t kActionRestart = 1;
constexpr uint32_t kActionReboot = 2;
constexpr uint32_t kActionRunCommand = 3;

// Access rights of the manager.
constexpr uint32_t kManagerConnect = 0x1;
constexpr uint32_t kManagerCreateService = 0x2;
constexpr uint32_t kManagerEnumerateService = 0x4;
constexpr uint32_t kManagerLock = 0x8;
constexpr uint32_t kManagerQueryLockStatus = 0x10;
constexpr uint32_t kManagerModifyBootConfig = 0x20;
constexpr uint32_t kManagerAllAccess = 0xF003F;

// Access rights of a service.
constexpr uint32_t kServiceQueryConfig = 0x1;
constexpr uint32_t kServiceChangeConfig = 0x2;
constexpr uint32_t kServiceQueryStatus = 0x4;
constexpr uint32_t kServiceEnumerateDependents = 0x8;
constexpr uint32_t kServiceStart = 0x10;
constexpr uint32_t kServiceStop = 0x20;
constexpr uint32_t kServicePauseContinue = 0x40;
constexpr uint32_t kServiceInterrogate = 0x80;
constexpr uint32_t kServiceUserDefinedControl = 0x100;
constexpr uint32_t kDelete = 0x10000;
constexpr uint32_t kReadControl = 0x20000;
constexpr uint32_t kWriteDac = 0x40000;
constexpr uint32_t kWriteOwner = 0x80000;
constexpr uint32_t kStandardRightsRequired = 0xF0000;
constexpr uint32_t kServiceAllAccess = 0xF01FF;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericAll = 0x10000000;

// A failure-action reset period that never resets the failure count.
constexpr uint32_t kInfinite = 0xFFFFFFFF;
}  // namespace svc

// SERVICE_STATUS_PROCESS.
struct ServiceStatus {
    uint32_t serviceType = svc::kOwnProcess;
    uint32_t currentState = svc::kStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
    uint32_t serviceFlags = 0;
};

// SC_ACTION: what to do after the n-th failure, and after how many milliseconds.
struct ServiceAction {
    uint32_t type = svc::kActionNone;
    uint32_t delay = 0;
};

// SERVICE_FAILURE_ACTIONS. The reset period is in seconds.
struct ServiceFailureActions {
    uint32_t resetPeriod = svc::kInfinite;
    std::string rebootMessage;
    std::string command;
    std::vector<ServiceAction> actions;
};

// QUERY_SERVICE_CONFIG together with the description and failure actions, and the group whose members may
// control the running service (our stand-in for the service's access list).
struct ServiceConfig {
    std::string serviceName;
    std::string displayName;
    std::string description;
    uint32_t serviceType = svc::kOwnProcess;
    uint32_t startType = svc::kDemandStart;
    uint32_t errorControl = svc::kErrorIgnore;
    std::string binaryPathName;
    std::string loadOrderGroup;
    std::vector<std::string> dependencies;
    std::string serviceStartName;  // the Linux user the service runs as; empty: the starter's own (root)
    ServiceFailureActions failureActions;
    std::string controlGroup;
};

// ENUM_SERVICE_STATUS_PROCESS.
struct EnumServiceStatus {
    std::string serviceName;
    std::string displayName;
    ServiceStatus status;
};

}  // namespace platform
