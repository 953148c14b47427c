#include "platform/OwnedFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/PathText.h"

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why a folder that was opened may not be trusted, or empty when it may.
std::string Distrust(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    return platform::Distrust(st);
}

// Opens the folder `path` names relative to `at` (AT_FDCWD: as it stands) without following a link at its end,
// making it first when it is missing and `create` says so. On failure `result` says why; `part` is the name that
// the reason gives.
FileDescriptor OpenFolderAt(int at, const std::string& path, const std::string& part, bool create,
                            OwnedFolder& result) {
    FileDescriptor fd(::openat(at, path.c_str(), kFolderFlags));
    if (!fd && errno == ENOENT && create && (::mkdirat(at, path.c_str(), 0700) == 0 || errno == EEXIST))
        fd.Reset(::openat(at, path.c_str(), kFolderFlags));
    if (fd)
        return fd;
    // The open fails so (ELOOP, or ENOTDIR on some systems) on a link as on a file.
    if (errno == ELOOP || errno == ENOTDIR) {
        struct stat st {};
        const bool link = ::fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        result.refusal = "\"" + part + (link ? "\" is a symbolic link" : "\" is no folder");
    } else {
        result.error = errno;
    }
    return fd;
}

}  // namespace

uid_t ProcessUser() {
    static const uid_t user = ::geteuid();
    return user;
}

std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

std::string OwnedFolder::Why() const {
    return refusal.empty() ? std::string(std::strerror(error)) : refusal;
}

bool IsBelowFolder(const std::string& folder, const std::string& base, std::string* relative) {
    if (base.empty())
        return false;
    const std::string prefix = WithSlash(base);
    const std::string path = WithoutSlash(folder);
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    if (relative)
        *relative = path.substr(prefix.size());
    return true;
}

std::string Distrust(const struct stat& st) {
    if (st.st_uid != ProcessUser())
        return "it belongs to user " + std::to_string(st.st_uid) + ", not to the user the service runs as";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("others may write into it (mode ") + mode + ")";
    }
    return {};
}

OwnedFolder OpenOwnedFolder(const std::string& folder, bool create, const std::string& walkFrom, int walkFromFd) {
    OwnedFolder result;
    std::string relative;
    if (!IsBelowFolder(folder, walkFrom, &relative)) {
        // Only the folder itself is opened without following a link: one open of the whole path does that.
        const std::string path = WithoutSlash(folder);
        const size_t slash = path.rfind('/');
        const std::string part = slash == std::string::npos ? path : path.substr(slash + 1);
        if (part.empty() || part == "." || part == "..") {
            result.refusal = "it names no folder of its own";
            return result;
        }
        FileDescriptor fd = OpenFolderAt(AT_FDCWD, path, part, create, result);
        if (!fd)
            return result;
        result.refusal = Distrust(fd.Get());
        if (result.refusal.empty())
            result.fd = std::move(fd);
        return result;
    }

    FileDescriptor owned;
    int at = walkFromFd;
    if (at < 0) {
        owned.Reset(::open(walkFrom.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!owned) {
            result.error = errno;
            return result;
        }
        at = owned.Get();
    }
    bool walked = false;
    size_t pos = 0;
    while (pos < relative.size()) {
        size_t end = relative.find('/', pos);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty())
            continue;
        if (part == "." || part == "..") {
            result.refusal = "its path goes through \"" + part + "\"";
            return result;
        }
        const bool last = pos >= relative.size();
        FileDescriptor next = OpenFolderAt(at, part, part, create && last, result);
        if (!next)
            return result;
        if (std::string why = Distrust(next.Get()); !why.empty()) {
            result.refusal = last ? why : "\"" + part + "\" on its way: " + why;
            return result;
        }
        owned = std::move(next);
        at = owned.Get();
        walked = true;
    }
    if (!walked) {
        result.refusal = "it names no folder of its own";
        return result;
    }
    result.fd = std::move(owned);
    return result;
}

}  // namespace platform
