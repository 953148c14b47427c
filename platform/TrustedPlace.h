#pragma once
// What the program takes from the disk and trusts (code it loads) must lie where only the machine's administrator
// or the program's own user can have put it: the file and every folder above it owned by root or by this user,
// writable by neither group nor others. A folder with the sticky bit (such as /tmp) may be writable by all: there
// nobody can rename or remove what another owns.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/ErrorText.h"

namespace platform {

inline bool IsTrustedOwnerAndMode(const struct stat& info) {
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder from `folder` up to "/" as the path names them: a link on the way counts by the folder it stands
// in. False with the reason, which names the folder after `label`, in `reason`.
inline bool CheckTrustedFolderChain(std::string path, std::string& reason, const std::string& label = std::string()) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    for (;;) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) {
            reason = label + path + " cannot be looked at: " + ErrnoText(errno);
            return false;
        }
        if (!S_ISLNK(info.st_mode)) {
            const bool sticky = (info.st_mode & S_ISVTX) != 0;
            const bool owner = info.st_uid == 0 || info.st_uid == ::geteuid();
            if (!S_ISDIR(info.st_mode)) {
                reason = label + path + " is not a folder";
                return false;
            }
            if (!owner || (!sticky && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
                reason = label + path + " is owned by another user or writable by group or others";
                return false;
            }
        }
        const size_t slash = path.rfind('/');
        if (path == "/" || slash == std::string::npos)
            return true;
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

// Every folder from `folder` up to "/", both as the path names them and as the path really leads. False with the
// reason, which names the folder, in `reason`.
inline bool CheckTrustedFolders(const std::string& folder, std::string& reason) {
    if (folder.empty() || folder.front() != '/') {
        reason = folder + " is not an absolute path";
        return false;
    }
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) {
        reason = folder + " cannot be looked at: " + ErrnoText(errno);
        return false;
    }
    return CheckTrustedFolderChain(folder, reason) && CheckTrustedFolderChain(resolved, reason);
}

// The file itself (a link is not followed and is refused) must be a regular file, trusted as above.
inline bool CheckTrustedFile(const std::string& path, std::string& reason) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        reason = path + " cannot be looked at: " + ErrnoText(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = path + " is not a regular file";
        return false;
    }
    if (!IsTrustedOwnerAndMode(info)) {
        reason = path + " is owned by another user or writable by group or others";
        return false;
    }
    return true;
}

}  // namespace platform
