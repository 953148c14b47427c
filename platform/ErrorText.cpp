/*
 * Turns errno values and getaddrinfo results into Win32 and Winsock numbers, looks up a fixed text
 * for each number, and keeps a per-thread last-error value. ErrnoText and SetLastErrorFromErrno
 * both go through Win32FromErrno, so its switch decides both the text and the stored number for a
 * failed system call. Win32FromGaiError hands EAI_SYSTEM on to Win32FromErrno with the current
 * errno. The last error lives in a thread_local, so each thread sees only the numbers it set
 * itself.
 */
#include "platform/ErrorText.h"

#include <netdb.h>

#include <cerrno>
#include <unordered_map>

namespace platform {

// Looks the number up in a fixed table and copies the text out. A number without an entry gives an
// empty string rather than a generic text. For example, ErrorText(183) gives "Cannot create a file
// when that file already exists.", while ErrorText(7) gives "". Every number that Win32FromErrno
// or Win32FromGaiError can return has an entry, so texts reached through them are never empty.
std::string ErrorText(uint32_t code) {
    using namespace win32;
    // A function-local static, so the table is built once, on the first call, and the language
    // makes that first build safe when several threads call at once. Adding a number to the win32
    // namespace without an entry here makes ErrorText return "" for it.
    static const std::unordered_map<uint32_t, const char*> texts = {
        {kSuccess, "The operation completed successfully."},
        {kInvalidFunction, "Incorrect function."},
        {kFileNotFound, "The system cannot find the file specified."},
        {kPathNotFound, "The system cannot find the path specified."},
        {kTooManyOpenFiles, "The system cannot open the file."},
        {kAccessDenied, "Access is denied."},
        {kInvalidHandle, "The handle is invalid."},
        {kNotEnoughMemory, "Not enough memory resources are available to process this command."},
        {kInvalidData, "The data is invalid."},
        {kOutOfMemory, "Not enough storage is available to complete this operation."},
        {kWriteProtect, "The media is write protected."},
        {kBadCommand, "The device does not recognize the command."},
        {kSharingViolation, "The process cannot access the file because it is being used by another process."},
        {kLockViolation,
         "The process cannot access the file because another process has locked a portion of the file."},
        {kHandleEof, "Reached the end of the file."},
        {kNotSupported, "The request is not supported."},
        {kBadNetResp, "The specified server cannot perform the requested operation."},
        {kFileExists, "The file exists."},
        {kInvalidParameter, "The parameter is incorrect."},
        {kBrokenPipe, "The pipe has been ended."},
        {kCallNotImplemented, "This function is not supported on this system."},
        {kDiskFull, "There is not enough space on the disk."},
        {kInsufficientBuffer, "The data area passed to a system call is too small."},
        {kInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
        {kDirNotEmpty, "The directory is not empty."},
        {kBusy, "The requested resource is in use."},
        {kAlreadyExists, "Cannot create a file when that file already exists."},
        {kFilenameTooLong, "The filename or extension is too long."},
        {kFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
        {kMoreData, "More data is available."},
        {kWaitTimeout, "The wait operation timed out."},
        {kNoMoreItems, "No more data is available."},
        {kNotFound, "Element not found."},
        {kDirectory, "The directory name is invalid."},
        {kOperationAborted,
         "The I/O operation has been aborted because of either a thread exit or an application "
         "request."},
        {kIoPending, "Overlapped I/O operation is in progress."},
        {kNoToken, "An attempt was made to reference a token that does not exist."},
        {kBadDbConfiguration, "The configuration registry database is corrupt."},
        {kKeyDeleted, "Illegal operation attempted on a registry key that has been marked for deletion."},
        {kDependentServicesRunning,
         "A stop control has been sent to a service that other running services are dependent on."},
        {kInvalidServiceControl, "The requested control is not valid for this service."},
        {kServiceRequestTimeout, "The service did not respond to the start or control request in a timely fashion."},
        {kServiceNoThread, "A thread could not be created for the service."},
        {kServiceDatabaseLocked, "The service database is locked."},
        {kServiceAlreadyRunning, "An instance of the service is already running."},
        {kInvalidServiceAccount,
         "The account name is invalid or does not exist, or the password is invalid for the account name "
         "specified."},
        {kServiceDisabled,
         "The service cannot be started, either because it is disabled or because it has no enabled devices "
         "associated with it."},
        {kCircularDependency, "Circular service dependency was specified."},
        {kServiceDoesNotExist, "The specified service does not exist as an installed service."},
        {kServiceCannotAcceptCtrl, "The service cannot accept control messages at this time."},
        {kServiceNotActive, "The service has not been started."},
        {kFailedServiceControllerConnect, "The service process could not connect to the service controller."},
        {kServiceSpecificError, "The service has returned a service-specific error code."},
        {kProcessAborted, "The process terminated unexpectedly."},
        {kServiceDependencyFail, "The dependency service or group failed to start."},
        {kInvalidServiceLock, "The specified service database lock is invalid."},
        {kServiceMarkedForDelete, "The specified service has been marked for deletion."},
        {kServiceExists, "The specified service already exists."},
        {kServiceDependencyDeleted, "The dependency service does not exist or has been marked for deletion."},
        {kInvalidComputerName, "The format of the specified computer name is invalid."},
        {kNoUnicodeTranslation, "No mapping for the Unicode character exists in the target multi-byte code page."},
        {kShutdownInProgress, "A system shutdown is in progress."},
        {kConnectionRefused, "The remote computer refused the network connection."},
        {kNetworkUnreachable, "The network location cannot be reached."},
        {kHostUnreachable, "The remote system is not reachable by the transport."},
        {kConnectionAborted, "The network connection was aborted by the local system."},
        {kInternalError, "An internal error occurred."},
        {kNotOwner, "Attempt to release mutex not owned by caller."},
        {kTimeout, "This operation returned because the timeout period expired."},
        {kWsaEintr, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
        {kWsaEbadf, "The file handle supplied is not valid."},
        {kWsaEacces, "An attempt was made to access a socket in a way forbidden by its access permissions."},
        {kWsaEinval, "An invalid argument was supplied."},
        {kWsaEmfile, "Too many open sockets."},
        {kWsaEwouldblock, "A non-blocking socket operation could not be completed immediately."},
        {kWsaEinprogress, "A blocking operation is currently executing."},
        {kWsaEnotsock, "An operation was attempted on something that is not a socket."},
        {kWsaEmsgsize,
         "A message sent on a datagram socket was larger than the internal message buffer or some "
         "other network limit, or the buffer used to receive a datagram into was smaller than the "
         "datagram itself."},
        {kWsaEafnosupport, "An address incompatible with the requested protocol was used."},
        {kWsaEaddrinuse,
         "Only one usage of each socket address (protocol/network address/port) is normally "
         "permitted."},
        {kWsaEaddrnotavail, "The requested address is not valid in its context."},
        {kWsaEnetdown, "A socket operation encountered a dead network."},
        {kWsaEnetunreach, "A socket operation was attempted to an unreachable network."},
        {kWsaEconnaborted, "An established connection was aborted by the software in your host machine."},
        {kWsaEconnreset, "An existing connection was forcibly closed by the remote host."},
        {kWsaEnobufs,
         "An operation on a socket could not be performed because the system lacked sufficient "
         "buffer space or because a queue was full."},
        {kWsaEnotconn,
         "A request to send or receive data was disallowed because the socket is not connected and "
         "(when sending on a datagram socket using a sendto call) no address was supplied."},
        {kWsaEtimedout,
         "A connection attempt failed because the connected party did not properly respond after "
         "a period of time, or established connection failed because connected host has failed "
         "to respond."},
        {kWsaEconnrefused, "No connection could be made because the target machine actively refused it."},
        {kWsaEhostunreach, "A socket operation was attempted to an unreachable host."},
        {kWsaHostNotFound, "No such host is known."},
        {kWsaTryAgain,
         "This is usually a temporary error during hostname resolution and means that the local "
         "server did not receive a response from an authoritative server."},
        {kWsaNoRecovery, "A non-recoverable error occurred during a database lookup."},
        {kWsaNoData, "The requested name is valid, but no data of the requested type was found."},
    };
    auto it = texts.find(code);
    // Returns a new string each time, so callers may keep or change it without touching the table.
    return it == texts.end() ? std::string() : std::string(it->second);
}

// Several errno values can share one number, and then the original errno cannot be recovered from
// the result. EACCES, EPERM and EROFS all become 5, ENOSPC and EDQUOT become 112, and EMFILE and
// ENFILE become 4. Socket errors take Winsock numbers of 10000 and above, while file errors take
// the low Win32 numbers.
uint32_t Win32FromErrno(int err) {
    using namespace win32;
    switch (err) {
        // Zero maps to success, so ErrnoText(0) reads "The operation completed successfully."
        case 0:
            return kSuccess;
        case ENOENT:
            return kFileNotFound;
        case ENOTDIR:
            return kPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kAccessDenied;
        // A symbolic-link loop is reported as a malformed name (123), not as a missing file.
        case ELOOP:
            return kInvalidName;
        case EBADF:
            return kInvalidHandle;
        case ENOMEM:
            return kNotEnoughMemory;
        // EEXIST becomes 183 (kAlreadyExists), not 80 (kFileExists). So a failed exclusive create
        // reads "Cannot create a file when that file already exists."
        case EEXIST:
            return kAlreadyExists;
        case EINVAL:
            return kInvalidParameter;
        case ENOSPC:
        case EDQUOT:
            return kDiskFull;
        case ENAMETOOLONG:
            return kFilenameTooLong;
        case ENOTEMPTY:
            return kDirNotEmpty;
        case EBUSY:
            return kBusy;
        case EISDIR:
            return kDirectory;
        case EMFILE:
        case ENFILE:
            return kTooManyOpenFiles;
        case EPIPE:
            return kBrokenPipe;
        case EWOULDBLOCK:
            return kWsaEwouldblock;
        case EINPROGRESS:
            return kWsaEinprogress;
        case ENOTSOCK:
            return kWsaEnotsock;
        case EMSGSIZE:
            return kWsaEmsgsize;
        case EAFNOSUPPORT:
            return kWsaEafnosupport;
        case EADDRINUSE:
            return kWsaEaddrinuse;
        case EADDRNOTAVAIL:
            return kWsaEaddrnotavail;
        case ENETDOWN:
            return kWsaEnetdown;
        case ENETUNREACH:
            return kWsaEnetunreach;
        case ECONNABORTED:
            return kWsaEconnaborted;
        case ECONNRESET:
            return kWsaEconnreset;
        case ENOBUFS:
            return kWsaEnobufs;
        case ENOTCONN:
            return kWsaEnotconn;
        case ETIMEDOUT:
            return kWsaEtimedout;
        case ECONNREFUSED:
            return kWsaEconnrefused;
        case EHOSTUNREACH:
            return kWsaEhostunreach;
        // EINTR takes the Winsock interrupted number 10004 even when a file call was interrupted,
        // so its text speaks of a blocking operation.
        case EINTR:
            return kWsaEintr;
        case ENOTSUP:
            return kNotSupported;
        case ETXTBSY:
            return kSharingViolation;
        // Every errno value not listed becomes 1359, which has a table entry, so ErrnoText never
        // returns an empty string.
        default:
            return kInternalError;
    }
}

// Lookup failures take Winsock numbers of 11001 and above. The result depends on errno only for
// EAI_SYSTEM.
uint32_t Win32FromGaiError(int gaiError) {
    using namespace win32;
    switch (gaiError) {
        case 0:
            return kSuccess;
        // The #ifdef blocks keep the code compiling where the C library does not define
        // EAI_ADDRFAMILY or EAI_NODATA. There, those cases are simply absent from the switch.
        // Where EAI_ADDRFAMILY exists, it joins EAI_NONAME as "No such host is known." (11001).
        case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return kWsaHostNotFound;
        case EAI_AGAIN:
            return kWsaTryAgain;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return kWsaNoData;
#endif
        // Running out of memory during a lookup is reported as the Winsock no-buffer-space number
        // 10055.
        case EAI_MEMORY:
            return kWsaEnobufs;
        case EAI_FAMILY:
            return kWsaEafnosupport;
        // Bad socket type, service or flags all count as an invalid argument (10022), so the
        // caller cannot tell them apart from the number.
        case EAI_SOCKTYPE:
        case EAI_SERVICE:
        case EAI_BADFLAGS:
            return kWsaEinval;
        // Reads errno at the moment of the call, so it must run before anything else can change
        // errno. If errno is 0 here, the result is kSuccess.
        case EAI_SYSTEM:
            return Win32FromErrno(errno);
        // Any other getaddrinfo code, for example EAI_FAIL, becomes 11003, "A non-recoverable
        // error occurred during a database lookup."
        default:
            return kWsaNoRecovery;
    }
}

namespace {
// Starts at 0 (success) in every thread. It changes only through SetLastError and
// SetLastErrorFromErrno, and no call here resets it, so a value persists until the same thread
// overwrites it.
thread_local uint32_t t_lastError = 0;
}

// Returns the last number set on the calling thread. A value set on another thread is never seen
// here.
uint32_t GetLastError() {
    return t_lastError;
}
// Stores the number as given, unchecked. A number with no table entry can be stored, and ErrorText
// then gives "" for it.
void SetLastError(uint32_t code) {
    t_lastError = code;
}
// Maps, stores and returns in one step, so a caller can write `return
// SetLastErrorFromErrno(errno);`. For example, ENOENT stores and returns 2; an unlisted errno
// stores 1359, and the original value is lost.
uint32_t SetLastErrorFromErrno(int err) {
    t_lastError = Win32FromErrno(err);
    return t_lastError;
}

// Goes errno to Win32 number to text. For example, ErrnoText(ENOENT) passes through 2 to "The
// system cannot find the file specified." Because Win32FromErrno only returns numbers that have
// entries, the result is never empty.
std::string ErrnoText(int err) {
    return ErrorText(Win32FromErrno(err));
}

}  // namespace platform
