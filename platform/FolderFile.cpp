#include "platform/FolderFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/OwnedFolder.h"
#include "platform/RegularFile.h"

namespace platform {

namespace {

// The system's own words for an error, as the administrator knows them from the shell.
std::string SystemText(int error) {
    return error == EINVAL ? RegularFileErrorText(error) : std::strerror(error);
}

}  // namespace

int OpenFolder(const std::string& path) {
    const std::string name = path.empty() ? std::string(".") : path;
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = ::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

std::string ForeignOwnerText(uid_t owner, uid_t folderOwner) {
    if (owner == 0 || owner == ::geteuid() || owner == folderOwner)
        return {};
    return "it belongs to user " + UserName(owner) + ", neither to this program's user nor to the folder's owner";
}

int OpenOneNameAt(int folder, const std::string& name, int flags, mode_t mode, struct stat& where, struct stat& held) {
    if (::fstat(folder, &where) != 0)
        return -1;
    FileDescriptor fd(OpenRegularFileAt(folder, name, flags | O_NOFOLLOW, mode));
    if (!fd || ::fstat(fd.Get(), &held) != 0)
        return -1;
    if (held.st_nlink != 1) {
        errno = EMLINK;
        return -1;
    }
    return fd.Release();
}

std::string OneNameRefusalText(int error) {
    switch (error) {
        case ELOOP:
            return "it is a symbolic link";
        case EMLINK:
            return "it has other names as well";
        default:
            return {};
    }
}

int OpenFolderFileAt(int folder, const std::string& name, std::string& why) {
    struct stat where {};
    struct stat held {};
    FileDescriptor fd(OpenOneNameAt(folder, name, O_RDONLY, 0, where, held));
    if (!fd) {
        const int error = errno;
        why = OneNameRefusalText(error);
        if (why.empty())
            why = SystemText(error);
        errno = error;
        return -1;
    }
    why = ForeignOwnerText(held.st_uid, where.st_uid);
    if (!why.empty()) {
        errno = EPERM;
        return -1;
    }
    return fd.Release();
}

bool ReadFolderFileAt(int folder, const std::string& name, std::string& content, size_t maxSize, int& error,
                      std::string& why) {
    FileDescriptor fd(OpenFolderFileAt(folder, name, why));
    if (!fd) {
        error = errno;
        return false;
    }
    if (!ReadWholeFile(fd.Get(), content, maxSize)) {
        error = errno;
        why = SystemText(error);
        return false;
    }
    error = 0;
    return true;
}

}  // namespace platform
