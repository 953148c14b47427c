#pragma once
// Win32 error numbers, which the system shows and logs, with their texts; errno values map onto them.
#include <cstdint>
#include <string>

namespace platform {

namespace win32 {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kTooManyOpenFiles = 4;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kOutOfMemory = 14;
constexpr uint32_t kWriteProtect = 19;
constexpr uint32_t kBadCommand = 22;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kLockViolation = 33;
constexpr uint32_t kHandleEof = 38;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kBadNetResp = 58;
constexpr uint32_t kFileExists = 80;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kBrokenPipe = 109;
constexpr uint32_t kCallNotImplemented = 120;
constexpr uint32_t kDiskFull = 112;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kDirNotEmpty = 145;
constexpr uint32_t kBusy = 170;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kFilenameTooLong = 206;
constexpr uint32_t kFileTooLarge = 223;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kDirectory = 267;
constexpr uint32_t kOperationAborted = 995;
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kNoToken = 1008;
constexpr uint32_t kBadDbConfiguration = 1009;  // store file unreadable or malformed
constexpr uint32_t kKeyDeleted = 1018;
constexpr uint32_t kServiceRequestTimeout = 1053;
constexpr uint32_t kServiceNoThread = 1054;
constexpr uint32_t kServiceDatabaseLocked = 1055;
constexpr uint32_t kServiceAlreadyRunning = 1056;
constexpr uint32_t kInvalidServiceAccount = 1057;
constexpr uint32_t kServiceDisabled = 1058;
constexpr uint32_t kCircularDependency = 1059;
constexpr uint32_t kServiceDoesNotExist = 1060;
constexpr uint32_t kServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kServiceNotActive = 1062;
constexpr uint32_t kFailedServiceControllerConnect = 1063;
constexpr uint32_t kServiceSpecificError = 1066;
constexpr uint32_t kProcessAborted = 1067;
constexpr uint32_t kServiceDependencyFail = 1068;
constexpr uint32_t kInvalidServiceLock = 1071;
constexpr uint32_t kServiceMarkedForDelete = 1072;
constexpr uint32_t kServiceExists = 1073;
constexpr uint32_t kServiceDependencyDeleted = 1075;
constexpr uint32_t kInvalidComputerName = 1210;
constexpr uint32_t kDependentServicesRunning = 1051;
constexpr uint32_t kInvalidServiceControl = 1052;
constexpr uint32_t kShutdownInProgress = 1115;
constexpr uint32_t kNotFound = 1168;
constexpr uint32_t kNoUnicodeTranslation = 1113;
constexpr uint32_t kTimeout = 1460;
constexpr uint32_t kInternalError = 1359;
constexpr uint32_t kNotOwner = 288;
constexpr uint32_t kConnectionRefused = 1225;
constexpr uint32_t kNetworkUnreachable = 1231;
constexpr uint32_t kHostUnreachable = 1232;
constexpr uint32_t kConnectionAborted = 1236;
constexpr uint32_t kWsaEintr = 10004;
constexpr uint32_t kWsaEbadf = 10009;
constexpr uint32_t kWsaEacces = 10013;
constexpr uint32_t kWsaEinval = 10022;
constexpr uint32_t kWsaEmfile = 10024;
constexpr uint32_t kWsaEwouldblock = 10035;
constexpr uint32_t kWsaEinprogress = 10036;
constexpr uint32_t kWsaEnotsock = 10038;
constexpr uint32_t kWsaEmsgsize = 10040;
constexpr uint32_t kWsaEafnosupport = 10047;
constexpr uint32_t kWsaEaddrinuse = 10048;
constexpr uint32_t kWsaEaddrnotavail = 10049;
constexpr uint32_t kWsaEnetdown = 10050;
constexpr uint32_t kWsaEnetunreach = 10051;
constexpr uint32_t kWsaEconnaborted = 10053;
constexpr uint32_t kWsaEconnreset = 10054;
constexpr uint32_t kWsaEnobufs = 10055;
constexpr uint32_t kWsaEnotconn = 10057;
constexpr uint32_t kWsaEtimedout = 10060;
constexpr uint32_t kWsaEconnrefused = 10061;
constexpr uint32_t kWsaEhostunreach = 10065;
constexpr uint32_t kWsaHostNotFound = 11001;
constexpr uint32_t kWsaTryAgain = 11002;
constexpr uint32_t kWsaNoRecovery = 11003;
constexpr uint32_t kWsaNoData = 11004;
}  // namespace win32

// The system text of a Win32 error number, without a trailing line break; empty when there is none.
std::string ErrorText(uint32_t code);

// The Win32 number that stands for an errno value (file errors as the file system reports them, socket errors
// as Winsock does).
uint32_t Win32FromErrno(int err);

// The Winsock number that stands for a getaddrinfo result (EAI_NONAME 11001, EAI_AGAIN 11002, ...); EAI_SYSTEM
// takes errno's number.
uint32_t Win32FromGaiError(int gaiError);

// The system text of an errno value, through its Win32 number: what the system's messages show for a failed call.
std::string ErrnoText(int err);

// The thread's last error, as GetLastError/SetLastError keep it.
uint32_t GetLastError();
void SetLastError(uint32_t code);
// Sets the thread's last error from errno and returns it.
uint32_t SetLastErrorFromErrno(int err);

}  // namespace platform
