#pragma once
// Handing what root made for a service over to the user the service runs as, so that the running service can
// enter and write it, and taking back to root what another user held there. Root never follows a symbolic link here,
// never walks a folder another user could have put anything into, and never leaves the file system of the place it
// hands over: only folders that are root's and that no one else may write are walked.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/TrustedPath.h"

namespace platform {

// Gives `folder` and everything of root's inside it (folders and regular files, at any depth) to `uid`:`gid`, when
// `folder` is root's and writable by root alone. Symbolic links, other kinds of file, a file with a second name (a
// hard link: it may be root's file elsewhere), whatever belongs to another user and whatever lies on another file
// system (a mount point inside) stay as they are, and so does a folder below that is not root's or that others may
// write (it is not walked). 0 when done or when `folder` is not root's to give; else the errno of the first step
// that failed (the rest is still given). `left`, when given, gets each entry left for another file system, as
// "PATH: REASON" with `shown` as the folder's path.
int GiveRootsFolderTo(const std::string& folder, uid_t uid, gid_t gid, std::vector<std::string>* left = nullptr);

// Lets every user pass through `folder` (search for others) when it is root's and does not yet let them; its
// listing stays as private as it was. 0, or the errno of the failure.
int LetEveryonePass(const std::string& folder);
// The same for the open folder `folder`.
int LetEveryonePassAt(int folder);

// Opens the folder at `path` (absolute) one name at a time from "/", never through a link: every folder on the way,
// the one opened included, must be root's, and one that its group or others may write must be
// sticky, so that no other user can put anything else in the place of a name in it. false with errno set (EPERM for
// a folder that another user could change, ELOOP for a link, ENOENT for a missing one) and `fd` closed; `refused`
// then names the folder and why ("the folder PATH may be changed by a user other than root (REASON)") for EPERM,
// and the path for any other error. `why`, when given, gets what the walk found wrong, for a caller that proposes
// the step that mends it.
bool OpenThroughRootsFolders(const std::string& path, FileDescriptor& fd, std::string& refused,
                             PathDistrust* why = nullptr);

// The words a folder is refused with above: "the folder PATH may be changed by a user other than root (REASON)", for
// a distrust of kind OtherOwner or OpenToOthers.
std::string NotRootsAloneText(const PathDistrust& distrust);

// What a take-back left as it was, each with its path as shown: links (never followed, never changed), files with a
// second name (the other name may be another user's file), folders it did not look into and entries on another file
// system.
struct TakeBackReport {
    std::vector<std::string> links;
    std::vector<std::string> secondNames;
    std::vector<std::string> notEntered;  // with the reason, "PATH: REASON"
    int error = 0;                        // the errno of the first step that failed; 0 when none did
};

// Takes back to root (0:0) what belongs to neither root nor `keep` in the entry `name` of the open folder `parent`,
// which no user but root may change, and at any depth below it on its file system. Everything is reached from opened
// folders and changed through descriptors, and each folder is taken before it is listed, so a user that still runs
// processes cannot turn a name into another user's file half-way. A folder that is not root's after that (one of
// `keep`'s) is not looked into. What is root's then gets the modes of root's own layout: no write for group or
// others, no setuid or setgid bit. `shown` is the entry's path for the report. `ownerOnly` takes only the top entry's
// owner and keeps its group unless it is its owner's own, and its group's write right, made sticky (a drop folder
// stays shared with the mail server's group); it is then not walked.
void TakeBackAt(int parent, const std::string& name, const std::string& shown, uid_t keep, bool ownerOnly,
                TakeBackReport& report);

// GiveRootsFolderTo for the entry `name` of the open folder `parent`, which no user but root may change; a link
// there is not followed (ELOOP).
int GiveRootsFolderAt(int parent, const std::string& name, uid_t uid, gid_t gid, const std::string& shown,
                      std::vector<std::string>& left);

}  // namespace platform
