#pragma once
// What the program takes from the disk and trusts (a public key, code it loads) must lie where only the machine's
// administrator or the program's own user can have put it: owned by root or by this user, writable by neither
// group nor others.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/ErrorText.h"

namespace platform {

inline bool IsTrustedOwnerAndMode(const struct stat& info) {
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class TrustedKind { Folder, RegularFile };

// Checks `path` itself (a link is not followed and counts as neither kind): it must be of the kind asked for and
// trusted as above. False with the reason, which names the path, in `reason`.
inline bool CheckTrustedPlace(const std::string& path, TrustedKind kind, std::string& reason) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        reason = path + " cannot be looked at: " + ErrnoText(errno);
        return false;
    }
    const bool folder = kind == TrustedKind::Folder;
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        reason = path + (folder ? " is not a folder" : " is not a regular file");
        return false;
    }
    if (!IsTrustedOwnerAndMode(info)) {
        reason = path + " is owned by another user or writable by group or others";
        return false;
    }
    return true;
}

}  // namespace platform
