/*
 * Opens a file by name or under an open folder only when it is a regular file, with a non-blocking
 * open that fstat then checks. The other two helpers compare a descriptor with a path and word the
 * errors.
 */
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"

namespace platform {

int OpenRegularFile(const std::string& path, int flags, mode_t mode) {
    return OpenRegularFileAt(AT_FDCWD, path, flags, mode);
}

int OpenRegularFileAt(int folder, const std::string& name, int flags, mode_t mode) {
    if (name.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    // Retries an open that a signal interrupted.
    do {
        fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A FIFO without a reader, or a device that is not there, answers a non-blocking write open so: neither
        // is a regular file.
        if (errno == ENXIO)
            errno = EINVAL;
        return -1;
    }
    FileDescriptor opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The descriptor is closed before errno is set, so the close cannot replace EINVAL.
        opened.Reset();
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK was added only for the open; clearing it makes reads and writes block as usual.
    if ((flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return opened.Release();
}

bool IsStillNamed(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    // Both stats must succeed; a path that is gone or names another inode gives false.
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

std::string RegularFileErrorText(int err) {
    return err == EINVAL ? "it is not a regular file" : ErrnoText(err);
}

}  // namespace platform
