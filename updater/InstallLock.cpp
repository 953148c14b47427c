#include "updater/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/OwnedFolder.h"
#include "platform/RegularFile.h"
#include "platform/WorkerSignal.h"

namespace {

constexpr std::chrono::milliseconds kRetry{100};

}  // namespace

int OpenInstallLock(int program, std::string& why) {
    struct stat folder {};
    if (::fstat(program, &folder) != 0) {
        why = platform::ErrnoText(errno);
        return -1;
    }
    platform::FileDescriptor lock(
        platform::OpenRegularFileAt(program, kInstallLockName, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    if (!lock) {
        why = errno == ELOOP ? "it is a symbolic link" : platform::RegularFileErrorText(errno);
        return -1;
    }
    struct stat held {};
    if (::fstat(lock.Get(), &held) != 0) {
        why = platform::ErrnoText(errno);
        return -1;
    }
    // Its owner and mode may be changed below: only for the file this name alone stands for.
    if (held.st_nlink != 1) {
        why = "it has other names as well";
        return -1;
    }
    const uid_t self = ::geteuid();
    // Just made by root in a folder of another user: that user's, whose service takes the same lock.
    if (held.st_uid == 0 && self == 0 && folder.st_uid != 0 && held.st_size == 0 &&
        ::fchown(lock.Get(), folder.st_uid, static_cast<gid_t>(-1)) == 0)
        held.st_uid = folder.st_uid;
    if (held.st_uid != self && held.st_uid != folder.st_uid) {
        why = "it belongs to user " + platform::UserName(held.st_uid) + ", not to the program folder's owner";
        return -1;
    }
    if ((held.st_mode & 077) != 0 && ::fchmod(lock.Get(), 0600) != 0) {
        why = "others may open it, and its mode cannot be changed: " + platform::ErrnoText(errno);
        return -1;
    }
    return lock.Release();
}

InstallLockWait TakeInstallLock(int lock, std::chrono::milliseconds wait, const platform::WorkerSignal* signal) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (signal && signal->IsRaised())
            return InstallLockWait::Stopped;
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0)
            return InstallLockWait::Taken;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return InstallLockWait::TimedOut;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return InstallLockWait::TimedOut;
        const auto pause = std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now);
        if (signal) {
            if (signal->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(pause)))
                return InstallLockWait::Stopped;
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
}
