#include "platform/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/PathText.h"

namespace platform {

int WriteTemporaryBeside(const std::string& path, std::string_view content, mode_t mode, std::string& tempPath,
                         uid_t owner) {
    std::string temp = JoinPath(ParentFolder(path), ".tmp-XXXXXX");
    FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));  // created with mode 0600, never over an existing file
    if (!fd)
        return errno;
    int err = 0;
    if ((owner != kWriterOwns && ::fchown(fd.Get(), owner, static_cast<gid_t>(-1)) != 0) ||
        ::fchmod(fd.Get(), mode) != 0 || !WriteAll(fd.Get(), content) || ::fsync(fd.Get()) != 0)
        err = errno ? errno : EIO;
    if (fd.Close() != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    tempPath = temp;
    return 0;
}

int ReplaceFile(const std::string& path, std::string_view content, mode_t mode, uid_t owner) {
    std::string temp;
    if (int err = WriteTemporaryBeside(path, content, mode, temp, owner))
        return err;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    SyncFolder(ParentFolder(path));
    return 0;
}

int RenameNoReplace(int dirFd, const std::string& from, const std::string& to) {
    if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0)
        return errno;
    ::unlinkat(dirFd, from.c_str(), 0);
    return 0;
}

void SyncFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.Get());
}

}  // namespace platform
