/*
 * Wraps the platform folder lock for the install step. OpenInstallLock opens the lock named
 * kInstallLockName on the program folder handle, and TakeInstallLock waits for it, translating the
 * platform's result into InstallLockWait.
 */
#include "updater/InstallLock.h"

#include "platform/FolderLock.h"

int OpenInstallLock(int program, std::string& why) {
    return platform::OpenFolderLock(program, kInstallLockName, "the program folder", why);
}

// TimedOut falls through to the final return, so any result not listed also reports TimedOut.
InstallLockWait TakeInstallLock(int lock, std::chrono::milliseconds wait, const platform::WorkerSignal* signal) {
    switch (platform::TakeFolderLock(lock, wait, signal)) {
        case platform::FolderLockWait::Taken:
            return InstallLockWait::Taken;
        case platform::FolderLockWait::Stopped:
            return InstallLockWait::Stopped;
        case platform::FolderLockWait::TimedOut:
            break;
    }
    return InstallLockWait::TimedOut;
}
