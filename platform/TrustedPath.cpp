/*
 * Walks an absolute path from "/" one name at a time. Each name is looked up through the
 * descriptor of the folder just opened, never through the path text, and with O_NOFOLLOW. The last
 * folder is handed back open only when every folder on the way has passed Judge. OpenStep opens
 * each step and sorts its failures; Judge checks owner and write bits, and the LastFolderRule
 * changes the check for the final folder only. A failure becomes a PathDistrust, which
 * PathDistrustText turns into a sentence.
 */
#include "platform/TrustedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/ErrorText.h"
#include "platform/OwnedFolder.h"

namespace platform {

namespace {

// The owner may do all, the group may list and enter, and others nothing, so a folder made here
// passes Judge's write check.
constexpr mode_t kMadeFolderMode = 0750;

bool OthersMayWrite(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Opens `name` of the open folder `at` as a folder, never through a link: to list it where that is allowed, else
// only to reach what is in it. On failure `distrust` says why, unless the name is missing (ENOENT in errno).
FileDescriptor OpenStep(int at, const std::string& name, const std::string& path, PathDistrust& distrust) {
    FileDescriptor fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // EACCES comes from a folder this user may enter but not list. O_PATH still gives a descriptor
    // to look names up from and to fstat, which is all the walk needs.
    if (!fd && errno == EACCES)
        fd.Reset(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || errno == ENOENT)
        return fd;
    const int error = errno;
    distrust.folder = path;
    struct stat st {};
    // With O_NOFOLLOW a link fails with ELOOP and a non-folder with ENOTDIR. fstatat on the name
    // itself tells the two apart; any other failure keeps its errno.
    if ((error == ELOOP || error == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        distrust.kind = S_ISLNK(st.st_mode) ? PathDistrust::Kind::Link : PathDistrust::Kind::NotFolder;
    } else {
        distrust.kind = PathDistrust::Kind::CannotOpen;
        distrust.error = error;
    }
    return fd;
}

// Why the open folder `fd` at `path` may not be passed or taken; None when it may. `openParent`: others may write into
// the folder above it (sticky), so any user could have made it there.
PathDistrust Judge(int fd, const std::string& path, bool last, const LastFolderRule& rule, bool openParent,
                   bool* othersMayWrite = nullptr) {
    PathDistrust distrust;
    distrust.folder = path;
    distrust.last = last;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        distrust.kind = PathDistrust::Kind::CannotOpen;
        distrust.error = errno;
        return distrust;
    }
    if (othersMayWrite)
        *othersMayWrite = OthersMayWrite(st);
    // Root and the effective user pass at every step. The rule's owners count only for the last
    // folder, and only when its parent does not let others write.
    const uid_t self = ::geteuid();
    // The folder of another user (the service's) is taken only where nobody but root could have put it.
    const bool ownerOk =
        st.st_uid == 0 || st.st_uid == self ||
        (last && !openParent &&
         (rule.anyOwner || std::find(rule.owners.begin(), rule.owners.end(), st.st_uid) != rule.owners.end()));
    if (!ownerOk) {
        distrust.kind = PathDistrust::Kind::OtherOwner;
        distrust.owner = st.st_uid;
        return distrust;
    }
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    // For the last folder under a group-shared rule, only others' write bit counts. For example,
    // mode 0770 passes and 0772 fails.
    const bool sharedWithGroup = last && rule.groupMayWrite && !rule.privateFolder;
    const bool writable = sharedWithGroup ? (st.st_mode & S_IWOTH) != 0 : OthersMayWrite(st);
    // The sticky bit lets a writable folder pass, as /tmp at 1777 does on the way. The exception
    // is the last folder of a private rule, which fails on any write by group or others.
    if (writable && (!sticky || (last && rule.privateFolder))) {
        distrust.kind = PathDistrust::Kind::OpenToOthers;
        distrust.mode = st.st_mode & 07777;
        return distrust;
    }
    return distrust;
}

}  // namespace

TrustedFolder OpenTrustedFolder(const std::string& path, const LastFolderRule& rule) {
    TrustedFolder result;
    PathDistrust& distrust = result.distrust;
    if (path.empty() || path.front() != '/') {
        distrust.kind = PathDistrust::Kind::NotAbsolute;
        distrust.folder = path;
        distrust.last = true;
        return result;
    }
    std::vector<std::string> names;
    // Splits on "/" and drops empty names and ".". For example, "/srv/./app/" gives "srv" and
    // "app". A ".." is refused, not followed.
    for (size_t at = 0; at < path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            distrust.kind = PathDistrust::Kind::GoesUp;
            distrust.folder = path;
            distrust.last = true;
            return result;
        }
        names.push_back(name);
    }

    FileDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        distrust.kind = PathDistrust::Kind::CannotOpen;
        distrust.folder = "/";
        distrust.error = errno;
        return result;
    }
    std::string walked = "/";
    bool openParent = false;
    // openParent records whether the folder judged last lets others write. The final Judge uses it
    // for the last folder's owner rule.
    for (size_t i = 0; i < names.size(); ++i) {
        // The folder the next name is looked up in must be one that nobody else can change.
        if ((distrust = Judge(current.Get(), walked, false, rule, false, &openParent)))
            return result;
        const bool last = i + 1 == names.size();
        const std::string next = walked + (walked == "/" ? "" : "/") + names[i];
        FileDescriptor fd = OpenStep(current.Get(), names[i], next, distrust);
        // Only a missing last folder is made, and only under rule.create. An EEXIST from another
        // maker is accepted, and the reopen still goes through OpenStep's checks.
        if (!fd && !distrust && last && rule.create) {
            if (::mkdirat(current.Get(), names[i].c_str(), kMadeFolderMode) != 0 && errno != EEXIST) {
                distrust.kind = PathDistrust::Kind::CannotOpen;
                distrust.folder = next;
                distrust.error = errno;
                distrust.last = true;
                return result;
            }
            fd = OpenStep(current.Get(), names[i], next, distrust);
        }
        if (!fd) {
            if (!distrust) {
                if (rule.missingIsFine) {
                    result.missing = true;
                    return result;
                }
                distrust.kind = PathDistrust::Kind::CannotOpen;
                distrust.folder = next;
                distrust.error = ENOENT;
            }
            distrust.last = last;
            return result;
        }
        current = std::move(fd);
        walked = next;
    }
    // Judges the final folder, which is "/" itself for a path with no names.
    if ((distrust = Judge(current.Get(), walked, true, rule, openParent)))
        return result;
    result.fd = std::move(current);
    return result;
}

// Any owner may hold the last folder, it need not be private, and a missing folder is not an
// error.
LastFolderRule SettingsFolderRule() {
    LastFolderRule rule;
    rule.anyOwner = true;
    rule.privateFolder = false;
    rule.missingIsFine = true;
    return rule;
}

PathDistrust CheckSettingsFolderWay(const std::string& folder) {
    return OpenTrustedFolder(folder, SettingsFolderRule()).distrust;
}

std::string PathDistrustText(const PathDistrust& distrust) {
    const std::string& folder = distrust.folder;
    switch (distrust.kind) {
        case PathDistrust::Kind::None:
            return {};
        case PathDistrust::Kind::NotAbsolute:
            return folder + " is not an absolute path";
        case PathDistrust::Kind::GoesUp:
            return folder + " goes through \"..\"";
        case PathDistrust::Kind::Link:
            return "the folder " + folder + " is a symbolic link";
        case PathDistrust::Kind::NotFolder:
            return folder + " is not a folder";
        case PathDistrust::Kind::OtherOwner:
            return "the folder " + folder + " belongs to user " + UserName(distrust.owner) +
                   (distrust.last ? "" : ", who could put a folder of its own in the place of what lies below it");
        case PathDistrust::Kind::OpenToOthers: {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(distrust.mode));
            return std::string("group or others may write into the folder ") + folder + " (mode " + mode + ")" +
                   (distrust.last ? "" : " and it is not sticky, so they could replace what lies below it");
        }
        case PathDistrust::Kind::CannotOpen:
            return "the folder " + folder + " cannot be opened: " + ErrnoText(distrust.error);
    }
    return {};
}

}  // namespace platform
