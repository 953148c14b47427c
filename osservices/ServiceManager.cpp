/*
 * Implements the service manager and service handles over the on-disk service database and the
 * per-service supervisor. A manager or service handle holds no open record: it is a name plus a
 * rights mask, and each method first checks those rights (Allowed, or m_Access for the manager),
 * then reads the record, rewrites it under the database write lock (ChangeRecord), or asks
 * servicedb for the current status. Config changes are mirrored into a systemd unit when systemd
 * runs the machine. Start starts dependencies first and launches the supervisor through
 * LaunchHost. Control trades one request and response with that supervisor's control socket inside
 * one time bound.
 */
#include "osservices/ServiceManager.h"
#include "platform/RegularFile.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "osservices/ServiceAccount.h"
#include "osservices/ServiceDatabase.h"
#include "osservices/ServiceHost.h"
#include "osservices/ServiceWire.h"
#include "osservices/SystemdUnit.h"
#include "platform/ErrorText.h"
#include "platform/HostInfo.h"
#include "platform/MachineRoot.h"

namespace platform {

namespace {

// Records the Win32 code as the last error and returns false, so a failing path can end with
// `return Fail(code)`.
bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

// Clears the last error to 0, so a code left by an earlier failed call is not read as this call's
// result.
bool Succeed() {
    SetLastError(0);
    return true;
}

// Adds the manager rights each generic bit stands for, leaving the generic bits set as well;
// connect is added in every case, so even an access of 0 gives a manager that may connect.
// Example: kGenericRead alone yields read | enumerate | query lock status | connect.
uint32_t MapManagerAccess(uint32_t access) {
    if (access & svc::kGenericRead)
        access |= svc::kManagerEnumerateService | svc::kManagerQueryLockStatus;
    if (access & svc::kGenericWrite)
        access |= svc::kManagerCreateService | svc::kManagerModifyBootConfig;
    if (access & svc::kGenericExecute)
        access |= svc::kManagerConnect | svc::kManagerLock;
    if (access & svc::kGenericAll)
        access |= svc::kManagerAllAccess;
    return access | svc::kManagerConnect;
}

// Adds the service rights each generic bit stands for but, unlike the manager mapping, nothing
// unconditionally: a service opened with access 0 passes no Allowed check.
uint32_t MapServiceAccess(uint32_t access) {
    if (access & svc::kGenericRead)
        access |= svc::kReadControl | svc::kServiceQueryConfig | svc::kServiceQueryStatus | svc::kServiceInterrogate |
                  svc::kServiceEnumerateDependents;
    if (access & svc::kGenericWrite)
        access |= svc::kServiceChangeConfig;
    if (access & svc::kGenericExecute)
        access |= svc::kServiceStart | svc::kServiceStop | svc::kServicePauseContinue | svc::kServiceUserDefinedControl;
    if (access & svc::kGenericAll)
        access |= svc::kServiceAllAccess;
    return access;
}

// Stopped counts as inactive and every other state counts as active; a `wanted` holding both bits
// matches any service.
bool MatchesState(uint32_t wanted, const ServiceStatus& status) {
    bool active = status.currentState != svc::kStopped;
    return (wanted & svc::kStateActive && active) || (wanted & svc::kStateInactive && !active);
}

// Read-modify-write of one record under the write lock.
template <typename Change>
bool ChangeRecord(const std::string& name, Change change) {
    // The lock is held across read, change and replace so a concurrent writer cannot slip in
    // between; a non-zero code from `change` ends the call before anything is written.
    servicedb::DatabaseWriteLock lock;
    ServiceConfig config;
    if (uint32_t err = servicedb::ReadRecord(name, config))
        return Fail(err);
    if (uint32_t err = change(config))
        return Fail(err);
    if (uint32_t err = servicedb::ReplaceRecord(config))
        return Fail(err);
    return Succeed();
}

// Every service's dependencies, read from the records we may read.
std::vector<ServiceConfig> AllRecords() {
    // Records that fail to read are skipped without error, so a service whose record cannot be
    // read is never found as a dependent.
    std::vector<ServiceConfig> records;
    for (const auto& name : servicedb::InstalledServices()) {
        ServiceConfig config;
        if (servicedb::ReadRecord(name, config) == 0)
            records.push_back(std::move(config));
    }
    return records;
}

// Both names go through NameKey before comparing, so they match the way the database keys its
// records, not byte for byte.
bool DependsOn(const ServiceConfig& config, const std::string& name) {
    for (const auto& dependency : config.dependencies)
        if (servicedb::NameKey(dependency) == servicedb::NameKey(name))
            return true;
    return false;
}

// The services that depend on `name`, directly or not, each after the services that depend on it.
std::vector<std::string> DependentsInStopOrder(const std::string& name) {
    // Depth-first, with each dependent pushed only after its own dependents. Example: B depends on
    // A and C depends on B; visit(A) finds B, visit(B) finds C, C has none and is pushed, then B:
    // the order is [C, B], stopping C first. `seen` starts with `name` itself, so a cycle leading
    // back to it ends there.
    std::vector<ServiceConfig> records = AllRecords();
    std::vector<std::string> order;
    std::set<std::string> seen{servicedb::NameKey(name)};
    // Held in a std::function so the lambda can call itself.
    std::function<void(const std::string&)> visit = [&](const std::string& of) {
        for (const auto& record : records) {
            // A name enters `seen` before its subtree is visited, so a service reachable along two
            // paths is listed once, where it is first reached.
            if (!DependsOn(record, of) || !seen.insert(servicedb::NameKey(record.serviceName)).second)
                continue;
            visit(record.serviceName);
            order.push_back(record.serviceName);
        }
    };
    visit(name);
    return order;
}

// Polls the status every 20 ms; on both true and false, `status` holds the last status read.
bool WaitForState(const std::string& name, uint32_t state, std::chrono::milliseconds bound, ServiceStatus& status) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        status = servicedb::CurrentStatus(name);
        if (status.currentState == state)
            return true;
        // A start that ended in the stopped state will not reach any other.
        if (status.currentState == svc::kStopped && state != svc::kStopped)
            return false;
        // The deadline is checked after a read, so even a zero bound reads the status once.
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A supervisor whose service has reported stopped is on its way out: for the caller the service is stopped, as
// it is for the Windows manager the moment it reports so, and a start waits out the supervisor's last moments
// rather than failing. False when a supervisor stays whose service is not stopped, or past `bound`.
bool WaitForStoppedHostToEnd(const std::string& name, std::chrono::milliseconds bound) {
    // Polls every 10 ms; a supervisor whose service is not stopped ends the wait at once with
    // false.
    auto until = std::chrono::steady_clock::now() + bound;
    while (servicedb::IsHostRunning(name)) {
        if (servicedb::CurrentStatus(name).currentState != svc::kStopped || std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Launches the supervisor detached from us (a new session, its parent gone) and waits for its start result.
uint32_t LaunchHost(const std::string& name, const std::vector<std::string>& args) {
    // The supervisor program comes from ServiceHostProgram; an empty path or one this process may
    // not execute counts as file-not-found.
    std::string host = ServiceHostProgram();
    if (host.empty() || ::access(host.c_str(), X_OK) != 0)
        return win32::kFileNotFound;
    // The ready pipe's write end lands on descriptor 3 in the supervisor, matching "--ready-fd 3";
    // "--" ends the supervisor's own options, so service arguments beginning with dashes pass
    // through unread.
    std::vector<std::string> words = {host, "--service", name, "--ready-fd", "3", "--"};
    words.insert(words.end(), args.begin(), args.end());
    // argv is built before the fork because the child may make only async-signal-safe calls and so
    // must not allocate.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int readyPair[2];
    // Both ends are close-on-exec so no other program this process runs inherits them; the copy
    // made with F_DUPFD in the child does not carry the flag, so only that copy survives execv.
    if (::pipe2(readyPair, O_CLOEXEC) != 0)
        return Win32FromErrno(errno);
    FileDescriptor ready[2] = {FileDescriptor(readyPair[0]), FileDescriptor(readyPair[1])};
    FileDescriptor devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull)
        return Win32FromErrno(errno);
    // Double fork: the first child starts a new session, forks the supervisor and exits at once,
    // so the supervisor is never a child of the caller and the caller reaps just the short-lived
    // middle process.
    pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on: the caller may have threads. The child execs or _exits, so
        // no owner's destructor runs here.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        // Moving both descriptors to 10 or above first keeps the dup2 calls below from overwriting
        // them. Example: were the pipe's write end descriptor 1, dup2(nullFd, 1) would close it
        // before it reached 3.
        int readyFd = ::fcntl(ready[1].Get(), F_DUPFD, 10);
        int nullFd = ::fcntl(devnull.Get(), F_DUPFD, 10);
        if (readyFd < 0 || nullFd < 0)
            ::_exit(127);
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        ::dup2(nullFd, 2);
        ::dup2(readyFd, 3);
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // errno is saved right after the fork because the Reset calls below close descriptors and may
    // change it.
    int forkErr = errno;
    // Dropping our copy of the write end lets the read end see end-of-file when the supervisor
    // dies without writing, instead of waiting out the whole bound.
    ready[1].Reset();
    devnull.Reset();
    if (child < 0)
        return Win32FromErrno(forkErr);
    int status = 0;
    // Waits for the middle process only, which exits as soon as it has forked; if that second fork
    // failed, no write end remains open and the read below gets end-of-file.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    // The supervisor answers within its connect time-out; a bound well past it keeps us from hanging on a
    // supervisor that died without a word.
    HostTimings timings = HostTimings::FromEnvironment();
    // Connect time-out plus 30 s, capped to fit poll's int argument. Example: the default 30000 ms
    // gives 60000 ms.
    int boundMs = static_cast<int>(std::min<uint64_t>(uint64_t{timings.connectTimeoutMs} + 30000, INT32_MAX));
    // Stays request-timeout when poll times out, or fails with anything but EINTR.
    uint32_t result = win32::kServiceRequestTimeout;
    pollfd pfd{ready[0].Get(), POLLIN, 0};
    int polled;
    do {
        polled = ::poll(&pfd, 1, boundMs);
    } while (polled < 0 && errno == EINTR);
    if (polled > 0) {
        uint32_t value = 0;
        ssize_t n = ::read(ready[0].Get(), &value, sizeof value);
        // A full four-byte value is the supervisor's start result, 0 meaning started; a short
        // read, such as 0 bytes at end-of-file, becomes process-aborted.
        result = n == sizeof value ? value : win32::kProcessAborted;
    }
    return result;
}

}  // namespace

// A non-empty TARVIK_SVCHOST overrides the path; otherwise the program name is appended directly
// to ProgramFolder()'s result, and an empty folder yields an empty path, which LaunchHost refuses.
std::string ServiceHostProgram() {
    const char* env = std::getenv("TARVIK_SVCHOST");
    if (env && *env)
        return env;
    std::string folder = ProgramFolder();
    return folder.empty() ? std::string() : folder + "tarvik-svchost";
}

// Close releases the database lock if this manager still holds it.
ServiceManager::~ServiceManager() {
    Close();
}

// Closing first means reopening drops any lock held from before. Only this machine's name is
// accepted, and only the empty database name or "ServicesActive" in any letter case.
bool ServiceManager::Open(const std::string& machine, const std::string& database, uint32_t desiredAccess) {
    Close();
    if (!IsThisMachineName(machine))
        return Fail(win32::kInvalidComputerName);
    if (!database.empty() && ::strcasecmp(database.c_str(), "ServicesActive") != 0)
        return Fail(win32::kInvalidParameter);
    uint32_t access = MapManagerAccess(desiredAccess);
    // The rights that change the database need write access to it, as they need an administrator on Windows.
    if (access & (svc::kManagerCreateService | svc::kManagerLock | svc::kManagerModifyBootConfig)) {
        if (uint32_t err = servicedb::MakeFolders(places::ServiceDatabase(), 0755))
            return Fail(err);
        if (::access(places::ServiceDatabase().c_str(), W_OK) != 0)
            return Fail(win32::kAccessDenied);
    }
    m_Open = true;
    m_Access = access;
    return Succeed();
}

// Releases a held lock before dropping the rights, so a closed manager never keeps the database
// locked.
void ServiceManager::Close() {
    if (m_LockFd)
        Unlock();
    m_Open = false;
    m_Access = 0;
}

// Fails with database-locked when this manager already holds the lock, and with access denied
// without the lock right.
bool ServiceManager::Lock() {
    if (!m_Open)
        return Fail(win32::kInvalidHandle);
    if (!(m_Access & svc::kManagerLock))
        return Fail(win32::kAccessDenied);
    if (m_LockFd)
        return Fail(win32::kServiceDatabaseLocked);
    FileDescriptor lockFile;
    // Each attempt opens the lock file and tries the write lock; a lock held elsewhere fails at
    // once. If the path meanwhile names another file, our lock guards nothing others would see, so
    // the file is dropped and reopened; five replacements in a row give database-locked.
    for (int attempt = 0; attempt < 5 && !lockFile; ++attempt) {
        uint32_t openError = 0;
        lockFile.Reset(servicedb::OpenDatabaseLockFile(openError));
        if (!lockFile)
            return Fail(openError);
        if (uint32_t err = servicedb::TryWriteLock(lockFile.Get(), win32::kServiceDatabaseLocked))
            return Fail(err);
        // Replaced since it was opened (one that others could open): the lock counts on the file the name names.
        if (!IsStillNamed(lockFile.Get(), servicedb::DatabaseLockPath()))
            lockFile.Reset();
    }
    if (!lockFile)
        return Fail(win32::kServiceDatabaseLocked);
    const int fd = lockFile.Get();
    // Who holds it and since when, for QueryLockStatus.
    passwd* pw = ::getpwuid(::geteuid());
    // The note is the owner's user name, or the numeric uid when it has none, on the first line,
    // then the lock's start time in seconds on the second; QueryLockStatus parses exactly this
    // layout.
    std::string owner = (pw ? std::string(pw->pw_name) : std::to_string(::geteuid())) + "\n" +
                        std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
    // Truncating before writing keeps a shorter note from ending in bytes of an older, longer one.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, owner.data(), owner.size(), 0) < 0) {
        // The lock holds without the note; QueryLockStatus then names no owner.
    }
    m_LockFd = std::move(lockFile);
    return Succeed();
}

// Truncating clears the owner note before closing the descriptor releases the lock, so a later
// QueryLockStatus reads no stale owner.
bool ServiceManager::Unlock() {
    if (!m_LockFd)
        return Fail(win32::kInvalidServiceLock);
    if (::ftruncate(m_LockFd.Get(), 0) != 0) {
        // Closing releases the lock all the same.
    }
    m_LockFd.Reset();
    return Succeed();
}

// A lock file that does not exist means unlocked, and the call succeeds with the default, unlocked
// status.
bool ServiceManager::QueryLockStatus(ServiceLockStatus& status) {
    status = ServiceLockStatus();
    if (!m_Open)
        return Fail(win32::kInvalidHandle);
    if (!(m_Access & svc::kManagerQueryLockStatus))
        return Fail(win32::kAccessDenied);
    FileDescriptor lockFile(OpenRegularFile(servicedb::DatabaseLockPath(), O_RDONLY | O_NOFOLLOW));
    if (!lockFile)
        return errno == ENOENT ? Succeed() : Fail(Win32FromErrno(errno));
    const int fd = lockFile.Get();
    // Locked when this manager holds the lock or when another process holds the write lock on the
    // file.
    bool locked = m_LockFd || servicedb::IsWriteLockHeld(fd);
    if (locked) {
        char buf[512] = {};
        // Reads at most 511 bytes from the start; a failed or empty read leaves an empty note, so
        // the owner is empty and no duration is set.
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        std::string note(buf, n > 0 ? static_cast<size_t>(n) : 0);
        size_t eol = note.find('\n');
        status.isLocked = true;
        // Without a newline substr takes the whole note as the owner and the duration stays at its
        // default.
        status.lockOwner = note.substr(0, eol);
        if (eol != std::string::npos) {
            long long since = std::atoll(note.c_str() + eol + 1);
            long long now = static_cast<long long>(std::time(nullptr));
            // Seconds since the written start time. Example: since 100 and now 160 give 60; a
            // missing, zero or future start time gives 0.
            status.lockDuration = since > 0 && now >= since ? static_cast<uint32_t>(now - since) : 0;
        }
    }
    return Succeed();
}

// Closing the output handle first means every failure leaves it closed.
bool ServiceManager::CreateService(const ServiceCreateParams& p, ServiceHandle& service) {
    service.Close();
    if (!m_Open)
        return Fail(win32::kInvalidHandle);
    if (!(m_Access & svc::kManagerCreateService))
        return Fail(win32::kAccessDenied);
    if (!servicedb::IsValidServiceName(p.serviceName) || p.displayName.size() > 256)
        return Fail(win32::kInvalidName);
    // Only services in a process of their own: we have no shared service processes and no drivers.
    if ((p.serviceType & ~svc::kInteractiveProcess) != svc::kOwnProcess || p.startType < svc::kAutoStart ||
        p.startType > svc::kDisabled || p.errorControl > svc::kErrorCritical || p.binaryPathName.empty() ||
        servicedb::SplitBinaryPath(p.binaryPathName).empty())
        return Fail(win32::kInvalidParameter);
    // A leading '+' marks a load order group and only the rest is validated; a service naming
    // itself as a dependency is refused with circular-dependency.
    for (const auto& dependency : p.dependencies) {
        std::string_view name = dependency;
        if (!name.empty() && name.front() == '+')
            name.remove_prefix(1);  // a load order group
        if (!servicedb::IsValidServiceName(name))
            return Fail(win32::kInvalidName);
        if (servicedb::NameKey(name) == servicedb::NameKey(p.serviceName))
            return Fail(win32::kCircularDependency);
    }
    // The account is resolved only to refuse names that do not resolve; the record stores the
    // normalized name.
    ServiceAccount account;
    if (uint32_t err = ResolveServiceAccount(p.serviceStartName, account))
        return Fail(err);

    ServiceConfig config;
    config.serviceName = p.serviceName;
    // An empty display name falls back to the service name.
    config.displayName = p.displayName.empty() ? p.serviceName : p.displayName;
    config.serviceType = p.serviceType;
    config.startType = p.startType;
    config.errorControl = p.errorControl;
    config.binaryPathName = p.binaryPathName;
    config.loadOrderGroup = p.loadOrderGroup;
    config.dependencies = p.dependencies;
    config.serviceStartName = NormalizeServiceAccount(p.serviceStartName);
    {
        // The existence check and the creation share one write lock, so two creators cannot both
        // pass the check.
        servicedb::DatabaseWriteLock lock;
        // A deleted service that still runs keeps its name until it stops.
        if (!servicedb::RecordExists(p.serviceName) && servicedb::IsHostRunning(p.serviceName))
            return Fail(win32::kServiceMarkedForDelete);
        if (uint32_t err = servicedb::CreateRecord(config))
            return Fail(err);
    }
    // The unit install's outcome does not affect the result: the record is already created.
    if (SystemdRunsMachine()) {
        // The unit lets the machine start the service at boot; the service works without it.
        InstallSystemdUnit(config);
    }
    // The handle keeps the name as stored and the mapped rights; it holds no descriptor.
    service.m_Name = config.serviceName;
    service.m_Access = MapServiceAccess(p.desiredAccess);
    return Succeed();
}

// No manager right is needed here; the handle takes the record's own spelling of the name when the
// record is readable, and the caller's otherwise.
bool ServiceManager::OpenService(const std::string& serviceName, uint32_t desiredAccess, ServiceHandle& service) {
    service.Close();
    if (!m_Open)
        return Fail(win32::kInvalidHandle);
    uint32_t err = 0;
    if (!servicedb::RecordExists(serviceName, &err))
        return Fail(err);
    ServiceConfig config;
    service.m_Name = servicedb::ReadRecord(serviceName, config) == 0 ? config.serviceName : serviceName;
    service.m_Access = MapServiceAccess(desiredAccess);
    return Succeed();
}

// A record that cannot be read is still listed, with its name as display name and no type filter,
// since its type is unknown. A callback returning false ends the walk, and the call still
// succeeds.
bool ServiceManager::EnumServicesStatus(uint32_t serviceType, uint32_t serviceState,
                                        const std::function<bool(const EnumServiceStatus&)>& each) {
    if (!m_Open)
        return Fail(win32::kInvalidHandle);
    if (!(m_Access & svc::kManagerEnumerateService))
        return Fail(win32::kAccessDenied);
    if (serviceState == 0 || serviceState > svc::kStateAll)
        return Fail(win32::kInvalidParameter);
    for (const auto& name : servicedb::InstalledServices()) {
        EnumServiceStatus entry;
        entry.serviceName = name;
        ServiceConfig config;
        bool readable = servicedb::ReadRecord(name, config) == 0;
        entry.displayName = readable ? config.displayName : name;
        if (readable && !(config.serviceType & serviceType))
            continue;
        entry.status = servicedb::CurrentStatus(name);
        if (!MatchesState(serviceState, entry.status))
            continue;
        if (!each(entry))
            break;
    }
    return Succeed();
}

void ServiceHandle::Close() {
    m_Name.clear();
    m_Access = 0;
    m_Deleted = false;
}

// Every bit of `right` must be held. A closed handle fails with invalid-handle before rights are
// looked at; success leaves the last error untouched.
bool ServiceHandle::Allowed(uint32_t right) {
    if (!IsOpen())
        return Fail(win32::kInvalidHandle);
    if ((m_Access & right) != right)
        return Fail(win32::kAccessDenied);
    return true;
}

// Once deleted through this handle, Start, ChangeConfig and Delete on it fail with
// marked-for-delete.
bool ServiceHandle::Delete() {
    if (!Allowed(svc::kDelete))
        return false;
    if (m_Deleted)
        return Fail(win32::kServiceMarkedForDelete);
    ServiceConfig config;
    {
        servicedb::DatabaseWriteLock lock;
        if (uint32_t err = servicedb::ReadRecord(m_Name, config))
            return Fail(err);
        if (uint32_t err = servicedb::DeleteRecord(m_Name))
            return Fail(err);
        // The status file is removed only when no supervisor runs; a running service keeps it, and
        // CreateService refuses the name until that supervisor is gone.
        if (!servicedb::IsHostRunning(m_Name))
            ::unlink(servicedb::StatusPath(m_Name).c_str());
    }
    m_Deleted = true;
    if (SystemdRunsMachine())
        RemoveSystemdUnit(config.serviceName);
    return Succeed();
}

// A null pointer or kNoChange leaves that field as it is; every check runs before the write, so an
// invalid argument changes nothing.
bool ServiceHandle::ChangeConfig(uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                                 const std::string* binaryPathName, const std::string* loadOrderGroup,
                                 const std::vector<std::string>* dependencies, const std::string* serviceStartName,
                                 const std::string* displayName) {
    if (!Allowed(svc::kServiceChangeConfig))
        return false;
    if (m_Deleted)
        return Fail(win32::kServiceMarkedForDelete);
    if ((serviceType != svc::kNoChange && (serviceType & ~svc::kInteractiveProcess) != svc::kOwnProcess) ||
        (startType != svc::kNoChange && (startType < svc::kAutoStart || startType > svc::kDisabled)) ||
        (errorControl != svc::kNoChange && errorControl > svc::kErrorCritical) ||
        (binaryPathName && servicedb::SplitBinaryPath(*binaryPathName).empty()) ||
        (displayName && displayName->size() > 256))
        return Fail(win32::kInvalidParameter);
    // Resolved only to refuse an account name that does not resolve.
    ServiceAccount account;
    if (serviceStartName)
        if (uint32_t err = ResolveServiceAccount(*serviceStartName, account))
            return Fail(err);
    bool ok = ChangeRecord(m_Name, [&](ServiceConfig& config) -> uint32_t {
        if (serviceType != svc::kNoChange)
            config.serviceType = serviceType;
        if (startType != svc::kNoChange)
            config.startType = startType;
        if (errorControl != svc::kNoChange)
            config.errorControl = errorControl;
        if (binaryPathName)
            config.binaryPathName = *binaryPathName;
        if (loadOrderGroup)
            config.loadOrderGroup = *loadOrderGroup;
        if (dependencies)
            config.dependencies = *dependencies;
        if (serviceStartName)
            config.serviceStartName = NormalizeServiceAccount(*serviceStartName);
        // An empty display name resets it to the service name, as at creation.
        if (displayName)
            config.displayName = displayName->empty() ? config.serviceName : *displayName;
        return 0;
    });
    // The record is read back because the changed config lives only inside ChangeRecord's call; a
    // failed read leaves the unit as it was.
    if (ok && SystemdRunsMachine()) {
        ServiceConfig config;
        if (servicedb::ReadRecord(m_Name, config) == 0)
            InstallSystemdUnit(config);
    }
    return ok;
}

// Replaces the whole description, an empty string included.
bool ServiceHandle::ChangeConfig2Description(const std::string& description) {
    if (!Allowed(svc::kServiceChangeConfig))
        return false;
    return ChangeRecord(m_Name, [&](ServiceConfig& config) -> uint32_t {
        config.description = description;
        return 0;
    });
}

// All action types are checked before any rights, and the whole set of actions is replaced, not
// merged.
bool ServiceHandle::ChangeConfig2FailureActions(const ServiceFailureActions& actions) {
    if (!Allowed(svc::kServiceChangeConfig))
        return false;
    for (const auto& action : actions.actions)
        if (action.type > svc::kActionRunCommand)
            return Fail(win32::kInvalidParameter);
    // Restarting needs the right to start, as it does on Windows.
    for (const auto& action : actions.actions)
        if (action.type == svc::kActionRestart && !Allowed(svc::kServiceStart))
            return false;
    return ChangeRecord(m_Name, [&](ServiceConfig& config) -> uint32_t {
        config.failureActions = actions;
        return 0;
    });
}

// Needs the write-DAC right rather than change-config.
bool ServiceHandle::ChangeConfig2ControlGroup(const std::string& group) {
    if (!Allowed(svc::kWriteDac))
        return false;
    return ChangeRecord(m_Name, [&](ServiceConfig& config) -> uint32_t {
        config.controlGroup = group;
        return 0;
    });
}

bool ServiceHandle::QueryConfig(ServiceConfig& config) {
    if (!Allowed(svc::kServiceQueryConfig))
        return false;
    if (uint32_t err = servicedb::ReadRecord(m_Name, config))
        return Fail(err);
    return Succeed();
}

// The status comes from servicedb, not from the supervisor; `exitText` may be null.
bool ServiceHandle::QueryStatus(ServiceStatus& status, std::string* exitText) {
    if (!Allowed(svc::kServiceQueryStatus))
        return false;
    status = servicedb::CurrentStatus(m_Name, exitText);
    return Succeed();
}

// Checks run in this order: rights, deleted mark, record, disabled, a lingering supervisor, the
// database lock, the account, dependencies, run folder; only then is the supervisor launched.
bool ServiceHandle::Start(const std::vector<std::string>& args) {
    if (!Allowed(svc::kServiceStart))
        return false;
    if (m_Deleted)
        return Fail(win32::kServiceMarkedForDelete);
    ServiceConfig config;
    if (uint32_t err = servicedb::ReadRecord(m_Name, config))
        return Fail(err);
    if (config.startType == svc::kDisabled)
        return Fail(win32::kServiceDisabled);
    HostTimings timings = HostTimings::FromEnvironment();
    // A supervisor still up after its service reported stopped gets stopGraceMs to end; one whose
    // service is not stopped means the service is already running.
    if (!WaitForStoppedHostToEnd(m_Name, std::chrono::milliseconds(timings.stopGraceMs)))
        return Fail(win32::kServiceAlreadyRunning);
    {
        // A database locked by somebody else refuses starts, as the Windows manager's lock did.
        FileDescriptor lockFile(OpenRegularFile(servicedb::DatabaseLockPath(), O_RDONLY | O_NOFOLLOW));
        if (lockFile) {
            bool locked = servicedb::IsWriteLockHeld(lockFile.Get());
            lockFile.Reset();
            if (locked)
                return Fail(win32::kServiceDatabaseLocked);
        }
    }
    ServiceAccount account;
    if (uint32_t err = ResolveServiceAccount(config.serviceStartName, account))
        return Fail(err);
    // Only root can start a service as somebody else.
    if (!account.system && ::geteuid() != 0 && account.uid != ::geteuid())
        return Fail(win32::kAccessDenied);

    // The services this one depends on run first.
    for (const auto& dependency : config.dependencies) {
        if (!dependency.empty() && dependency.front() == '+')
            continue;  // groups are not kept here
        // Each dependency is opened through its own manager with connect access only; the start
        // and query rights come from OpenService's mapping of the requested access.
        ServiceManager manager;
        ServiceHandle other;
        if (!manager.Open("", "", svc::kManagerConnect))
            return false;
        // Any failure to open a dependency is reported as dependency-deleted.
        if (!manager.OpenService(dependency, svc::kServiceStart | svc::kServiceQueryStatus, other))
            return Fail(win32::kServiceDependencyDeleted);
        ServiceStatus status;
        // A dependency in any state other than running, a pending one included, goes through
        // Start; an already-running error from it is accepted and the wait below decides.
        if (servicedb::CurrentStatus(other.Name()).currentState == svc::kRunning)
            continue;
        // Start on the dependency repeats this loop for its own dependencies, so the deepest ones
        // start first.
        if (!other.Start() && GetLastError() != win32::kServiceAlreadyRunning)
            return Fail(win32::kServiceDependencyFail);
        // Connect time-out plus the minimum wait; with the defaults, 60000 ms.
        auto bound = std::chrono::milliseconds(uint64_t{timings.connectTimeoutMs} + timings.minWaitMs);
        if (!WaitForState(other.Name(), svc::kRunning, bound, status))
            return Fail(win32::kServiceDependencyFail);
    }

    if (uint32_t err = servicedb::EnsureRunFolder())
        return Fail(err);
    // LaunchHost returns the supervisor's start result, 0 when the service started.
    uint32_t result = LaunchHost(m_Name, args);
    return result == 0 ? Succeed() : Fail(result);
}

// `status` is reset first, so a call refused before any read returns an empty status.
bool ServiceHandle::Control(uint32_t control, ServiceStatus& status, uint32_t waitMs) {
    status = ServiceStatus();
    uint32_t right = 0;
    switch (control) {
        case svc::kControlStop:
            right = svc::kServiceStop;
            break;
        case svc::kControlPause:
        case svc::kControlContinue:
        case svc::kControlParamChange:
        case svc::kControlNetBindAdd:
        case svc::kControlNetBindRemove:
        case svc::kControlNetBindEnable:
        case svc::kControlNetBindDisable:
            right = svc::kServicePauseContinue;
            break;
        case svc::kControlInterrogate:
            right = svc::kServiceInterrogate;
            break;
        // An unknown control outside the user range gets invalid-handle on a closed handle, the
        // same error Allowed would give, and invalid-parameter otherwise.
        default:
            if (control < svc::kUserControlFirst || control > svc::kUserControlLast) {
                if (!IsOpen())
                    return Fail(win32::kInvalidHandle);
                return Fail(win32::kInvalidParameter);
            }
            right = svc::kServiceUserDefinedControl;
    }
    if (!Allowed(right))
        return false;
    // Read up front so refusals below still hand back the current status.
    status = servicedb::CurrentStatus(m_Name);
    if (control == svc::kControlStop) {
        // A stop is refused while any direct or indirect dependent is not stopped; dependents are
        // not stopped for the caller.
        for (const auto& dependent : DependentsInStopOrder(m_Name))
            if (servicedb::CurrentStatus(dependent).currentState != svc::kStopped)
                return Fail(win32::kDependentServicesRunning);
    }
    if (!servicedb::IsHostRunning(m_Name))
        return Fail(win32::kServiceNotActive);

    // The whole call keeps within one bound, its connect included: however full the supervisor's queue, the
    // caller is answered in time. The supervisor answers within the handler's time-out; a bound past it keeps us
    // from hanging for good.
    HostTimings timings = HostTimings::FromEnvironment();
    // The smallest of the control time-out plus 30 s, the caller's waitMs and INT32_MAX. Example:
    // defaults with waitMs 5000 give 5000 ms.
    const auto bound =
        std::chrono::milliseconds(std::min<uint64_t>({uint64_t{timings.controlTimeoutMs} + 30000, waitMs, INT32_MAX}));
    const auto until = std::chrono::steady_clock::now() + bound;
    // Clamped at 0 because poll takes a negative time-out as waiting without end.
    auto remainingMs = [&until] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return std::max<int64_t>(left.count(), 0);
    };

    std::string path = servicedb::SocketPath(m_Name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the copy below includes.
    if (path.size() >= sizeof address.sun_path)
        return Fail(win32::kFilenameTooLong);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so one Send and one Receive move exactly one
    // message each way.
    FileDescriptor connection(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!connection)
        return Fail(Win32FromErrno(errno));
    const int fd = connection.Get();
    // A connect to a supervisor whose backlog is full waits for room up to the send time-out, and then fails.
    int connected;
    do {
        // At least 1 ms, since a zero SO_SNDTIMEO means no time-out at all; each retry after EINTR
        // gets only the time still left.
        const int64_t left = std::max<int64_t>(remainingMs(), 1);
        timeval limit{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR && remainingMs() > 0);
    if (connected != 0) {
        int err = errno;
        // Errors map as: no permission on the socket is access denied, a backlog still full at the
        // time-out is request-timeout, and anything else, such as a refused connect, means the
        // service is not active.
        if (err == EACCES || err == EPERM)
            return Fail(win32::kAccessDenied);
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return Fail(win32::kServiceRequestTimeout);
        return Fail(win32::kServiceNotActive);  // the supervisor is ending
    }
    // The supervisor begins the control only while we still wait for its answer; a moment of our wait is kept back
    // for the answer to reach us, so that a control we were told had failed never happens afterwards.
    const int64_t left = remainingMs();
    // Keeps back 250 ms, or half of what is left when that is less. Example: 10000 ms left sends a
    // wait hint of 9750; 300 left sends 150; 0 left sends 1.
    const int64_t kept = std::min<int64_t>(250, left / 2);
    servicewire::Message request;
    request.kind = servicewire::Kind::Request;
    request.code = control;
    request.status.waitHint = static_cast<uint32_t>(std::max<int64_t>(left - kept, 1));
    servicewire::Message response;
    // A refused caller may find the answer waiting and the connection closed before its request went out, so
    // the answer is read whether the request could be sent or not.
    bool sent = servicewire::Send(fd, request);
    pollfd pfd{fd, POLLIN, 0};
    int polled;
    do {
        polled = ::poll(&pfd, 1, static_cast<int>(remainingMs()));
    } while (polled < 0 && errno == EINTR);
    // Only a Response message counts; end-of-file or a message of another kind is treated as no
    // answer.
    bool answered = polled > 0 && servicewire::Receive(fd, response) && response.kind == servicewire::Kind::Response;
    connection.Reset();
    if (!answered) {
        status = servicedb::CurrentStatus(m_Name);
        // Request-timeout only when the request went out and poll ran out of time; otherwise the
        // supervisor is taken as gone, and the status is read again for the caller.
        return Fail(polled == 0 && sent ? win32::kServiceRequestTimeout : win32::kServiceNotActive);
    }
    // The supervisor's status is returned on success and on failure; a non-zero result becomes the
    // last error.
    status = response.status;
    return response.result == 0 ? Succeed() : Fail(response.result);
}

// Lists dependents in stop order, deepest first, filtered by state; the display name falls back to
// the service name when its record cannot be read.
bool ServiceHandle::EnumDependentServices(uint32_t serviceState,
                                          const std::function<bool(const EnumServiceStatus&)>& each) {
    if (!Allowed(svc::kServiceEnumerateDependents))
        return false;
    if (serviceState == 0 || serviceState > svc::kStateAll)
        return Fail(win32::kInvalidParameter);
    for (const auto& name : DependentsInStopOrder(m_Name)) {
        EnumServiceStatus entry;
        entry.serviceName = name;
        ServiceConfig config;
        entry.displayName = servicedb::ReadRecord(name, config) == 0 ? config.displayName : name;
        entry.status = servicedb::CurrentStatus(name);
        if (!MatchesState(serviceState, entry.status))
            continue;
        if (!each(entry))
            break;
    }
    return Succeed();
}

}  // namespace platform
