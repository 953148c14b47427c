#pragma once
// Locks that a less trusted user must not be able to hold against this process. Anybody who can open a file can
// take a flock on it, and anybody who can read it a read record lock; either keeps a writer's lock out. So a lock
// that this process waits for lives in a file nobody else can open, and where it must lock a file that others can
// open (a log of the service's user, the event log), it waits a bounded time and then does without.
//
// Any thread; nothing here keeps state.
#include <chrono>
#include <string>

namespace platform {

class WorkerSignal;

// flock(2) `operation` (LOCK_SH or LOCK_EX) on `fd`, tried until it is had or `bound` has passed. 0 when held;
// EWOULDBLOCK when another still held it at the bound, ECANCELED when `signal` (may be null) was raised before,
// else the errno of the failure. A bound of zero tries once.
int LockWithin(int fd, int operation, std::chrono::milliseconds bound, const WorkerSignal* signal = nullptr);

// Opens the lock file at `path` for reading and writing, making it when missing, as a file only this process's user
// can open: a regular file of this user, mode 0600, with no other name. Its folder must be one that only this user
// may change. A file there that is not such (made with a looser mode by an earlier version, or changed by hand) is
// replaced by a fresh one, so that no open of it from before can hold the lock; the caller therefore takes its lock
// and then checks with IsStillNamed that the path still names the file it locked, and opens it again when not.
// -1 with errno set on failure (EINVAL: something else than a regular file stands at the name).
int OpenPrivateLockFile(const std::string& path);

}  // namespace platform
