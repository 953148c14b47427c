#include "platform/ReplaceFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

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

namespace {

constexpr size_t kRandomCharacters = 6;

// `prefix` and six random letters or digits.
std::string TemporaryName(const char* prefix) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomCharacters] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Never fails for so few bytes once the pool is ready; the clock still gives a name an EEXIST retries.
        const uint64_t seed = static_cast<uint64_t>(::time(nullptr)) ^ (static_cast<uint64_t>(::getpid()) << 20) ^
                              reinterpret_cast<uintptr_t>(&bytes);
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
    }
    std::string name = prefix;
    for (unsigned char byte : bytes)
        name += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return name;
}

// Owner, mode and content of a new file, flushed to disk.
int FillNewFile(int fd, std::string_view content, mode_t mode, uid_t owner) {
    if ((owner != kWriterOwns && ::fchown(fd, owner, static_cast<gid_t>(-1)) != 0) || ::fchmod(fd, mode) != 0 ||
        !WriteAll(fd, content) || ::fsync(fd) != 0)
        return errno ? errno : EIO;
    return 0;
}

// A file without a name in the folder, written whole; -1 (nothing made) where the file system makes no such file.
int WriteNamelessFile(int folder, std::string_view content, mode_t mode, uid_t owner, int& error) {
    FileDescriptor fd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        error = errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? 0 : errno;
        return -1;
    }
    error = FillNewFile(fd.Get(), content, mode, owner);
    return error == 0 ? fd.Release() : -1;
}

// Gives the nameless file `fd` a new temporary name in the folder; 0 or the errno of the link (EXDEV, ENOENT or
// EPERM: the system gives no name to it for this process).
int NameNamelessFile(int fd, int folder, const char* prefix, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = TemporaryName(prefix);
        const int error = NameNamelessFileAt(fd, folder, temp);
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

// A new file of the folder under a temporary name, written whole; 0 or the errno, and then nothing is left.
int WriteNamedTemporary(int folder, std::string_view content, mode_t mode, uid_t owner, const char* prefix,
                        std::string& temp) {
    FileDescriptor fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temp = TemporaryName(prefix);
        fd.Reset(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST)
            return errno;
    }
    if (!fd)
        return EEXIST;
    int err = FillNewFile(fd.Get(), content, mode, owner);
    if (fd.Close() != 0 && err == 0)
        err = errno;
    if (err != 0)
        ::unlinkat(folder, temp.c_str(), 0);
    return err;
}

// The new file of the folder under a temporary name, written whole (nameless first where the file system allows);
// 0 or the errno, and then nothing is left.
int WriteTemporaryAt(int folder, std::string_view content, mode_t mode, uid_t owner, const char* tempPrefix,
                     std::string& temp) {
    int err = 0;
    FileDescriptor nameless(WriteNamelessFile(folder, content, mode, owner, err));
    if (err != 0)
        return err;
    if (nameless && NameNamelessFile(nameless.Get(), folder, tempPrefix, temp) == 0)
        return 0;
    nameless.Reset();
    return WriteNamedTemporary(folder, content, mode, owner, tempPrefix, temp);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int ReplaceKnownFileAt(int folder, const std::string& name, std::string_view content, mode_t mode, uid_t owner,
                       const char* tempPrefix, int known) {
    // The file read is open, so its number is nobody else's until this returns: the same device and number at the
    // name are that very file.
    struct stat knownFile {};
    if (known >= 0 && ::fstat(known, &knownFile) != 0)
        return errno;
    std::string temp;
    if (int err = WriteTemporaryAt(folder, content, mode, owner, tempPrefix, temp))
        return err;
    auto discard = [&](int err) {
        ::unlinkat(folder, temp.c_str(), 0);
        return err;
    };
    if (known < 0) {
        const int err = RenameNoReplace(folder, temp, name);
        if (err != 0)
            return discard(err == EEXIST ? ESTALE : err);
        ::fsync(folder);
        return 0;
    }
    // The new file and the one at the name trade places in one step; the one that left the name is then looked at,
    // and when it is not the known file, it goes back.
    if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return discard(ESTALE);
        if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
            return discard(err);
        // A file system without the exchange: the look comes just before the rename.
        struct stat named {};
        if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, knownFile))
            return discard(ESTALE);
        if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
            return discard(errno);
        ::fsync(folder);
        return 0;
    }
    struct stat left {};
    if (::fstatat(folder, temp.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(left, knownFile)) {
        ::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_EXCHANGE);
        return discard(ESTALE);
    }
    discard(0);
    ::fsync(folder);
    return 0;
}

int ReplaceFileAt(int folder, const std::string& name, std::string_view content, mode_t mode, uid_t owner,
                  const char* tempPrefix) {
    std::string temp;
    int err = 0;
    if ((err = WriteTemporaryAt(folder, content, mode, owner, tempPrefix, temp)) != 0)
        return err;
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        err = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        return err;
    }
    // A folder open only to reach its files cannot be flushed; its names reach the disk with the file system's own.
    ::fsync(folder);
    return 0;
}

int ReplaceFile(const std::string& path, std::string_view content, mode_t mode, uid_t owner) {
    FileDescriptor folder(::open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return errno;
    const size_t slash = path.rfind('/');
    return ReplaceFileAt(folder.Get(), slash == std::string::npos ? path : path.substr(slash + 1), content, mode,
                         owner);
}

int RemoveTemporariesAt(int folder, const char* tempPrefix) {
    const std::string_view prefix(tempPrefix);
    int removed = 0;
    FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.Get()) : nullptr;
    if (!dir)
        return 0;
    listing.Release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.size() == prefix.size() + kRandomCharacters && name.substr(0, prefix.size()) == prefix)
            names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(folder, name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

int NameNamelessFileAt(int fd, int folder, const std::string& name) {
    if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno == EEXIST)
        return EEXIST;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int RenameNoReplace(int dirFd, const std::string& from, const std::string& to) {
    return RenameNoReplace(dirFd, from, dirFd, to);
}

int RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0)
        return errno;
    ::unlinkat(fromDir, from.c_str(), 0);
    return 0;
}

void SyncFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.Get());
}

}  // namespace platform
