#pragma once
// Opening a folder that this process trusts with mail: it is reached without following a symbolic link on the way
// below the point the walk starts from, and it is taken only when it belongs to the user the process runs as and no
// one else may write it. A folder that others may write into (a drop folder the mail server fills) can then hold
// such folders without that writer being able to swap or redirect them.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/FileDescriptor.h"

namespace platform {

struct OwnedFolder {
    FileDescriptor fd;    // open (O_DIRECTORY) when the folder was taken
    std::string refusal;  // why an existing folder was not taken; empty when it was, or when `error` says why not
    int error = 0;        // the errno of an open or mkdir that failed (ENOENT: the folder is not there)

    bool Ok() const { return fd.IsOpen(); }
    // What went wrong, for a log line: the refusal, else the error's text.
    std::string Why() const;
};

// Opens `folder` (with or without a trailing '/'). When the folder lies below `walkFrom`, the walk starts there and
// every folder below it is opened component by component without following a link and checked; otherwise only the
// folder itself is, and the way to its parent is taken as its path says (it is the configuration's). `walkFromFd`,
// when not -1, is `walkFrom` opened already. With `create`, a missing last folder is made (mode 0700).
OwnedFolder OpenOwnedFolder(const std::string& folder, bool create, const std::string& walkFrom = {},
                            int walkFromFd = -1);

// Why a folder with these attributes (from stat) may not be trusted: another user's, or others may write into it.
// Empty when it may.
std::string Distrust(const struct stat& st);

// The user this process runs as (its effective user), asked once.
uid_t ProcessUser();

// The login name of user `uid`, or its number when the user database names none.
std::string UserName(uid_t uid);

// Whether `folder` lies below `base` (both with or without a trailing '/'); `relative` gets the part below it.
bool IsBelowFolder(const std::string& folder, const std::string& base, std::string* relative = nullptr);

}  // namespace platform
