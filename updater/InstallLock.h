#pragma once
// The update lock of a program folder: one installation (or the recovery of one cut short) at a time, whichever
// program makes it. It is a file of the program folder's own user, ".tarvik-update-lock", mode 0600, which only that
// user (and root) can open, so no other user can take the lock and hold the updates up; the program folder itself is
// open to every user and is never the lock. Nothing here follows a symbolic link.
//
// The lock is a flock on the open file, held for the life of the descriptor. Any thread.
#include <chrono>
#include <string>

namespace platform {
class WorkerSignal;
}

inline constexpr const char* kInstallLockName = ".tarvik-update-lock";

// Opens the lock file of the open program folder `program`, making it when missing (made by root in a folder of
// another user, it is that user's, as the running service must take it too). An existing file is used only when it
// is a regular file of this process's user or of the folder's owner; one that others could open is made 0600
// first. -1 with `why` saying why the lock cannot be had.
int OpenInstallLock(int program, std::string& why);

enum class InstallLockWait {
    Taken,     // the lock is held through the descriptor
    TimedOut,  // another installation held it for the whole wait
    Stopped,   // the stop signal was raised while waiting
};

// Takes the lock on the open lock file, trying again every 100 ms until `wait` has passed or `signal` (may be null)
// is raised; a raised signal ends the wait at once.
InstallLockWait TakeInstallLock(int lock, std::chrono::milliseconds wait, const platform::WorkerSignal* signal);
