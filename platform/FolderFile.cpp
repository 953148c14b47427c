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

// How often an open is tried again when the file it opened was replaced meanwhile: a few saves in a row at most.
constexpr int kReplacedAttempts = 20;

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
    for (int attempt = 0; attempt < kReplacedAttempts; ++attempt) {
        FileDescriptor fd(OpenRegularFileAt(folder, name, flags | O_NOFOLLOW, mode));
        if (!fd || ::fstat(fd.Get(), &held) != 0)
            return -1;
        // No name at all: a writer renamed its new file over this one while it was being opened (or the name was
        // removed). That is no second name; the name leads to the file that took its place.
        if (held.st_nlink == 0)
            continue;
        if (held.st_nlink != 1) {
            errno = EMLINK;
            return -1;
        }
        return fd.Release();
    }
    errno = ESTALE;
    return -1;
}

std::string OneNameRefusalText(int error) {
    switch (error) {
        case ELOOP:
            return "it is a symbolic link";
        case EMLINK:
            return "it has other names as well";
        case ESTALE:
            return "it was replaced each time it was opened";
        case EISDIR:
            return "it is a folder, not a file";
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
