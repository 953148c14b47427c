#pragma once
// Handing what root made for a service over to the user the service runs as, so that the running service can
// enter and write it. Root never follows a symbolic link here and never walks a folder another user could have put
// anything into: only folders that are root's and that no one else may write are walked.
#include <sys/types.h>

#include <string>

namespace platform {

// Gives `folder` and everything of root's inside it (folders and regular files, at any depth) to `uid`:`gid`, when
// `folder` is root's and writable by root alone. Symbolic links, other kinds of file, a file with a second name (a
// hard link: it may be root's file elsewhere) and whatever belongs to another user stay as they are, and so does a
// folder below that is not root's or that others may write (it is not walked). 0 when done or when `folder` is not
// root's to give; else the errno of the first step that failed (the rest is still given).
int GiveRootsFolderTo(const std::string& folder, uid_t uid, gid_t gid);

// Lets every user pass through `folder` (search for others) when it is root's and does not yet let them; its
// listing stays as private as it was. 0, or the errno of the failure.
int LetEveryonePass(const std::string& folder);

}  // namespace platform
