/*
 * Opens, checks and takes a flock lock file in a folder that may belong to another user. A taker
 * opens it with OpenFolderLock and takes it with TakeFolderLock. It then uses IsFolderLockNamed to
 * confirm that the name still leads to the locked file.
 */
#include "platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderFile.h"
#include "platform/LockFile.h"
#include "platform/OwnedFolder.h"
#include "platform/RegularFile.h"

namespace platform {

int OpenFolderLock(int folder, const char* name, const std::string& folderLabel, std::string& why) {
    struct stat where {};
    struct stat held {};
    // Its owner and mode may be changed below: only for the file this name alone stands for.
    FileDescriptor lock(OpenOneNameAt(folder, name, O_RDWR | O_CREAT, 0600, where, held));
    if (!lock) {
        const int error = errno;
        why = OneNameRefusalText(error);
        if (why.empty())
            why = RegularFileErrorText(error);
        return -1;
    }
    const uid_t self = ::geteuid();
    // Just made by root in a folder of another user: that user's, who takes the same lock.
    if (held.st_uid == 0 && self == 0 && where.st_uid != 0 && held.st_size == 0 &&
        ::fchown(lock.Get(), where.st_uid, static_cast<gid_t>(-1)) == 0)
        held.st_uid = where.st_uid;
    if (held.st_uid != self && held.st_uid != where.st_uid) {
        why = "it belongs to user " + UserName(held.st_uid) + ", not to " + folderLabel + "'s owner";
        return -1;
    }
    // Any group or other bit, as in 0644, is cut back to 0600; a mode of 0600 is left alone.
    if ((held.st_mode & 077) != 0 && ::fchmod(lock.Get(), 0600) != 0) {
        why = "others may open it, and its mode cannot be changed: " + ErrnoText(errno);
        return -1;
    }
    return lock.Release();
}

bool IsFolderLockNamed(int folder, const char* name, int lock) {
    struct stat held {};
    struct stat named {};
    // Device and inode together identify the file. The link is not followed, so a symbolic link at
    // the name never matches.
    return ::fstat(lock, &held) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

FolderLockWait TakeFolderLock(int lock, std::chrono::milliseconds wait, const WorkerSignal* signal) {
    switch (LockWithin(lock, LOCK_EX, wait, signal)) {
        case 0:
            return FolderLockWait::Taken;
        case ECANCELED:
            return FolderLockWait::Stopped;
        // Any other result of LockWithin, not only a timeout, is reported as TimedOut.
        default:
            return FolderLockWait::TimedOut;
    }
}

}  // namespace platform
