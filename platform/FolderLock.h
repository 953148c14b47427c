#pragma once
// A lock between processes that lives in a folder which another user may own (the program folder, the settings
// folder of the service's user): a flock on a lock file of that folder's owner, mode 0600, which only that user and
// root can open, so no third user can take the lock and hold the others up. The folder's owner can always hold it, so
// whoever waits for it waits a bounded time. Nothing here follows a symbolic link.
//
// The lock is held for the life of the descriptor. Any thread.
#include <chrono>
#include <string>

namespace platform {

class WorkerSignal;

// Opens the lock file `name` of the open folder `folder`, making it when missing (made by root in a folder of another
// user, it is that user's, who takes the same lock). An existing file is used only when it is a regular file with
// this one name of this process's user or of the folder's owner; one that others could open is made 0600 first. -1
// with `why` saying why the lock cannot be had; `folderLabel` names the folder in it ("the program folder").
int OpenFolderLock(int folder, const char* name, const std::string& folderLabel, std::string& why);

// Whether `name` of the open folder `folder` still leads to the lock file open on `lock` (a symbolic link there not
// followed). A lock taken on a file whose name was removed or replaced meanwhile keeps out nobody who opens the name
// now: the taker checks this once it holds the lock, and opens the name again when it fails.
bool IsFolderLockNamed(int folder, const char* name, int lock);

enum class FolderLockWait {
    Taken,     // the lock is held through the descriptor
    TimedOut,  // somebody else held it for the whole wait
    Stopped,   // the stop signal was raised while waiting
};

// Takes the lock on the open lock file, trying again until `wait` has passed or `signal` (may be null) is raised; a
// raised signal ends the wait at once.
FolderLockWait TakeFolderLock(int lock, std::chrono::milliseconds wait, const WorkerSignal* signal);

}  // namespace platform
