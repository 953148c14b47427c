#include "platform/OwnedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/PathText.h"

namespace platform {

namespace {

std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Why a folder that was opened may not be trusted, or empty when it may.
std::string Distrust(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (st.st_uid != ::geteuid())
        return "it belongs to user " + std::to_string(st.st_uid) + ", not to the user the service runs as";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("others may write into it (mode ") + mode + ")";
    }
    return {};
}

}  // namespace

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

OwnedFolder OpenOwnedFolder(const std::string& folder, bool create, const std::string& walkFrom, int walkFromFd) {
    OwnedFolder result;
    std::string start;
    std::string relative;
    if (!IsBelowFolder(folder, walkFrom, &relative)) {
        walkFromFd = -1;
        const std::string path = WithoutSlash(folder);
        const size_t slash = path.rfind('/');
        start = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        relative = slash == std::string::npos ? path : path.substr(slash + 1);
    } else {
        start = walkFrom;
    }

    FileDescriptor owned;
    int at = walkFromFd;
    if (at < 0) {
        owned.Reset(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        FileDescriptor next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT && create && last && (::mkdirat(at, part.c_str(), 0700) == 0 || errno == EEXIST))
            next.Reset(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // O_NOFOLLOW with O_DIRECTORY fails on a link with ELOOP (or ENOTDIR on some systems), as on a file.
            if (errno == ELOOP || errno == ENOTDIR) {
                struct stat st {};
                result.refusal = ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                                     ? "\"" + part + "\" is a symbolic link"
                                     : "\"" + part + "\" is no folder";
            } else {
                result.error = errno;
            }
            return result;
        }
        if (std::string why = Distrust(next.Get()); !why.empty()) {
            result.refusal = last ? why : "\"" + part + "\" on its way: " + why;
            return result;
        }
        owned = std::move(next);
        at = owned.Get();
        walked = true;
    }
    if (!walked) {
        // Nothing below the starting point: the folder would be the starting point itself, which is not checked.
        result.refusal = "it names no folder below " + start;
        return result;
    }
    result.fd = std::move(owned);
    return result;
}

}  // namespace platform
