#pragma once
// The service manager's files: the database (one record per installed service, below the machine root) and the
// run folder (per running service a status file, a pid file whose lock its supervisor holds, and a control
// socket). Shared by the manager's calls and by tarvik-svchost.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "osservices/ServiceTypes.h"
#include "platform/FileDescriptor.h"

namespace platform::servicedb {

// A service name is at most 256 characters, not empty, has no '/', '\', control character or leading '.'. Names
// compare without regard to case, as the Windows manager compares them.
bool IsValidServiceName(std::string_view name);
std::string NameKey(std::string_view name);

std::string RecordPath(std::string_view name);
std::string StatusPath(std::string_view name);
std::string PidPath(std::string_view name);
std::string SocketPath(std::string_view name);
std::string DatabaseLockPath();

// The record's text form: "Key=Value" lines, values with '\', CR and LF escaped.
std::string FormatRecord(const ServiceConfig& config);
bool ParseRecord(std::string_view text, ServiceConfig& config);

// Each returns 0 or a Win32 error number.
uint32_t ReadRecord(std::string_view name, ServiceConfig& config);
uint32_t CreateRecord(const ServiceConfig& config);  // kServiceExists when there is one
uint32_t ReplaceRecord(const ServiceConfig& config);
uint32_t DeleteRecord(std::string_view name);
bool RecordExists(std::string_view name, uint32_t* error = nullptr);
// The names of every installed service, as their records spell them.
std::vector<std::string> InstalledServices();

uint32_t EnsureRunFolder();
// The status file also keeps the text a service gave with its stopped report (its exit text, empty: none), so
// that whoever started it can say why it stopped: Windows leaves such reasons to the event log, which the
// service's user may not be allowed to write here.
uint32_t WriteStatusFile(std::string_view name, const ServiceStatus& status, std::string_view exitText = {});
bool ReadStatusFile(std::string_view name, ServiceStatus& status, std::string* exitText = nullptr);
std::string FormatStatus(const ServiceStatus& status, std::string_view exitText = {});
bool ParseStatus(std::string_view text, ServiceStatus& status, std::string* exitText = nullptr);

// The locks of the database lock file and the pid files: open-file-description write locks over the whole file.
// Opens the database lock file for reading and writing, creating it and the database folder where missing. It is
// root's alone (mode 0600, checked; one of an earlier version that others could open is replaced), so no other user
// can hold the database against root; a lock taken on it counts once the path still names the file
// (IsStillNamed). -1 with `error` set when that fails.
int OpenDatabaseLockFile(uint32_t& error);
// Serialises the changes of the database (and the supervisors' taking of their pid files) between processes, for
// the life of the object: a flock on the database lock file, so it does not meet the record lock of
// LockServiceDatabase on the same file. It waits as long as another holds it: only root can open the file. A caller
// that may not open it (not root) goes without; it cannot change the database either.
class DatabaseWriteLock {
  public:
    DatabaseWriteLock();
    DatabaseWriteLock(const DatabaseWriteLock&) = delete;
    DatabaseWriteLock& operator=(const DatabaseWriteLock&) = delete;

  private:
    FileDescriptor m_Fd;  // closing it releases the lock
};
// Takes the write lock on `fd` without waiting: 0 when taken, `heldError` when another holds it, else the Win32
// form of the failure.
uint32_t TryWriteLock(int fd, uint32_t heldError);
// True when a write lock is held on the file of `fd` through another open of it. Read locks do not count: whoever
// may read the file can take one.
bool IsWriteLockHeld(int fd);

// True while a supervisor holds the service's pid-file lock; `hostPid` receives its process id.
bool IsHostRunning(std::string_view name, pid_t* hostPid = nullptr);
// The status as callers see it: the status file while a supervisor runs; a service whose supervisor is gone is
// stopped, and when it went without reporting so, its exit code says the process ended unexpectedly. `exitText`
// (may be null) receives the exit text of a service that reported stopped.
ServiceStatus CurrentStatus(std::string_view name, std::string* exitText = nullptr);

// The program and arguments of a binary path: words split at blanks, double quotes group a word with blanks.
std::vector<std::string> SplitBinaryPath(std::string_view binaryPath);

// Writes `content` to a temporary file beside `path`, fsyncs it and renames it over `path`.
uint32_t WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);
// Creates the folders of `path` (ending in '/') with `mode` where missing.
uint32_t MakeFolders(const std::string& path, mode_t mode);

}  // namespace platform::servicedb
