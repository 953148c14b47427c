#include "platform/HandOver.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/FileDescriptor.h"
#include "platform/FolderStream.h"
#include "platform/OwnedFolder.h"
#include "platform/PathText.h"
#include "platform/TrustedPath.h"

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper than anything the service keeps in its folders; a deeper tree is left as it is below this.
constexpr int kMaxDepth = 16;
constexpr const char* kOtherFileSystem = ": it is another file system (a mount point): left as it is";

// Root's, and no one else may add, remove or rename anything in it.
bool RootsAlone(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void Note(int& first, int error) {
    if (first == 0)
        first = error;
}

// The mount that the entry `name` of `fd` (or `fd` itself, for "") lies on: a bind mount of the same file system
// has a mount of its own, where the device number would not tell. false with errno set.
bool MountOf(int fd, const char* name, uint64_t& mount) {
    struct statx st {};
    const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(fd, name, flags, STATX_MNT_ID, &st) != 0)
        return false;
    if ((st.stx_mask & STATX_MNT_ID) == 0) {
        errno = ENOTSUP;
        return false;
    }
    mount = st.stx_mnt_id;
    return true;
}

// What a mode becomes in root's own layout: no writing for group or others, no setuid or setgid bit; for a folder
// shared with a group (the drop folder), its group's write right stays, sticky, and so does its setgid bit.
mode_t RootsMode(mode_t mode, bool shared) {
    mode &= 07777;
    if (!shared)
        return mode & ~(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID);
    mode &= ~(S_IWOTH | S_ISUID);
    return (mode & S_IWGRP) != 0 ? mode | S_ISVTX : mode;
}

// Gives every entry of root's in the open folder `fd` (root's alone, on the mount `mount`) and, below, in each
// folder of root's alone on that mount.
void GiveEntries(int fd, const std::string& shown, uint64_t mount, uid_t uid, gid_t gid, int depth, int& first,
                 std::vector<std::string>* left) {
    FileDescriptor listed(::dup(fd));
    FolderStream dir(listed);
    if (!dir)
        return Note(first, errno);
    while (const struct dirent* entry = dir.Next()) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != 0)
            continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            continue;
        // A file system mounted inside is not this folder's to give, whoever's it is.
        uint64_t at = 0;
        if (!MountOf(fd, name, at)) {
            Note(first, errno);
            continue;
        }
        if (at != mount) {
            if (left)
                left->push_back(shown + "/" + name + kOtherFileSystem);
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            // A file with another name elsewhere is not only this folder's to give: it stays root's.
            if (st.st_nlink != 1)
                continue;
            if (::fchownat(fd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
                Note(first, errno);
        } else {
            FileDescriptor below(::openat(fd, name, kFolderFlags));
            struct stat opened {};
            if (!below || ::fstat(below.Get(), &opened) != 0) {
                Note(first, errno);
                continue;
            }
            if (!RootsAlone(opened))
                continue;
            if (depth < kMaxDepth)
                GiveEntries(below.Get(), shown + "/" + name, mount, uid, gid, depth + 1, first, left);
            if (::fchown(below.Get(), uid, gid) != 0)
                Note(first, errno);
        }
    }
}

// Opens a folder by its path, never through a link at its end, and tells what it is; false with errno set.
bool OpenFolder(const std::string& folder, FileDescriptor& fd, struct stat& st) {
    fd.Reset(::open(WithoutSlash(folder).c_str(), kFolderFlags));
    return fd && ::fstat(fd.Get(), &st) == 0;
}

// The given folder's part of GiveRootsFolderTo, once it is open.
int GiveOpenedFolder(const FileDescriptor& fd, const struct stat& st, const std::string& shown, uid_t uid, gid_t gid,
                     std::vector<std::string>* left) {
    if (!RootsAlone(st))
        return 0;
    uint64_t mount = 0;
    if (!MountOf(fd.Get(), "", mount))
        return errno;
    int first = 0;
    GiveEntries(fd.Get(), WithoutSlash(shown), mount, uid, gid, 1, first, left);
    // The folder itself last: until then no one but root could have changed what is in it.
    if (::fchown(fd.Get(), uid, gid) != 0)
        Note(first, errno);
    return first;
}

bool Foreign(const struct stat& st, uid_t keep) {
    return st.st_uid != 0 && st.st_uid != keep;
}

// Gives the entry open as `fd` (a folder, or any other kind through O_PATH) root's mode for it, when it is root's.
void LayOutAsRoots(int fd, bool folder, const struct stat& st, bool shared, int& first) {
    const mode_t mode = RootsMode(st.st_mode, shared);
    if (st.st_uid != 0 || mode == (st.st_mode & 07777))
        return;
    // A descriptor that opens nothing behind it (O_PATH) cannot be given a mode itself: its name in /proc can.
    const int done = folder ? ::fchmod(fd, mode) : ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
    if (done != 0)
        Note(first, errno);
}

void TakeEntry(int parent, const std::string& name, const std::string& shown, uid_t keep, bool ownerOnly, int depth,
               uint64_t mount, TakeBackReport& report);

// Takes back what is in the open folder `fd`, which is root's now, on the mount `mount`.
void TakeEntries(int fd, const std::string& shown, uid_t keep, int depth, uint64_t mount, TakeBackReport& report) {
    FileDescriptor listed(::dup(fd));
    FolderStream dir(listed);
    if (!dir) {
        Note(report.error, errno);
        report.notEntered.push_back(shown + ": " + std::strerror(errno));
        return;
    }
    while (const struct dirent* entry = dir.Next()) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            TakeEntry(fd, name, shown + "/" + name, keep, false, depth + 1, mount, report);
    }
}

// `mount` is the mount of the place the walk began with; 0 for that place itself.
void TakeEntry(int parent, const std::string& name, const std::string& shown, uid_t keep, bool ownerOnly, int depth,
               uint64_t mount, TakeBackReport& report) {
    const gid_t group = ownerOnly ? static_cast<gid_t>(-1) : 0;
    FileDescriptor folder(::openat(parent, name.c_str(), kFolderFlags));
    if (folder) {
        struct stat st {};
        uint64_t at = 0;
        if (::fstat(folder.Get(), &st) != 0 || !MountOf(folder.Get(), "", at))
            return Note(report.error, errno);
        if (mount != 0 && at != mount)
            return report.notEntered.push_back(shown + kOtherFileSystem);
        // Taken before it is listed: from here on its owner cannot rename or replace anything in it.
        if (Foreign(st, keep)) {
            // A group kept is one that others may share (the mail server's); the former user's own goes with it.
            const struct passwd* owner = ownerOnly ? ::getpwuid(st.st_uid) : nullptr;
            const gid_t taken = owner && owner->pw_gid == st.st_gid ? 0 : group;
            if (::fchown(folder.Get(), 0, taken) != 0)
                return Note(report.error, errno);
            st.st_uid = 0;
        }
        LayOutAsRoots(folder.Get(), true, st, ownerOnly, report.error);
        if (ownerOnly || st.st_uid != 0)
            return;
        if (depth >= kMaxDepth)
            return report.notEntered.push_back(shown + ": it lies deeper than " + std::to_string(kMaxDepth) +
                                               " folders");
        return TakeEntries(folder.Get(), shown, keep, depth, at, report);
    }
    if (errno == ENOENT)
        return;
    if (errno != ENOTDIR && errno != ELOOP) {
        Note(report.error, errno);
        return report.notEntered.push_back(shown + ": " + std::strerror(errno));
    }
    // Not a folder: the entry itself, whatever it is, through a descriptor that opens nothing behind it.
    FileDescriptor entry(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    uint64_t at = 0;
    if (!entry || ::fstat(entry.Get(), &st) != 0 || !MountOf(entry.Get(), "", at)) {
        if (errno != ENOENT)
            Note(report.error, errno);
        return;
    }
    if (mount != 0 && at != mount)
        return report.notEntered.push_back(shown + kOtherFileSystem);
    if (S_ISLNK(st.st_mode)) {
        if (Foreign(st, keep))
            report.links.push_back(shown);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (Foreign(st, keep))
            report.notEntered.push_back(shown + ": it was put in place of another entry while it was looked at");
        return;
    }
    // A file with a second name is not only this place's: neither its owner nor its mode is changed here.
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
        if (Foreign(st, keep))
            report.secondNames.push_back(shown);
        return;
    }
    if (Foreign(st, keep)) {
        if (::fchownat(entry.Get(), "", 0, group, AT_EMPTY_PATH) != 0)
            return Note(report.error, errno);
        st.st_uid = 0;
        // The change of owner drops a regular file's setuid and setgid bits; the rest is as its maker left it.
        if (::fstat(entry.Get(), &st) != 0)
            return Note(report.error, errno);
    }
    LayOutAsRoots(entry.Get(), false, st, false, report.error);
}

}  // namespace

int GiveRootsFolderTo(const std::string& folder, uid_t uid, gid_t gid, std::vector<std::string>* left) {
    FileDescriptor fd;
    struct stat st {};
    if (!OpenFolder(folder, fd, st))
        return errno;
    return GiveOpenedFolder(fd, st, folder, uid, gid, left);
}

int GiveRootsFolderAt(int parent, const std::string& name, uid_t uid, gid_t gid, const std::string& shown,
                      std::vector<std::string>& left) {
    FileDescriptor fd(::openat(parent, name.c_str(), kFolderFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0)
        return errno;
    return GiveOpenedFolder(fd, st, shown, uid, gid, &left);
}

void TakeBackAt(int parent, const std::string& name, const std::string& shown, uid_t keep, bool ownerOnly,
                TakeBackReport& report) {
    TakeEntry(parent, name, shown, keep, ownerOnly, 1, 0, report);
}

std::string NotRootsAloneText(const PathDistrust& distrust) {
    const std::string why = distrust.kind == PathDistrust::Kind::OtherOwner
                                ? "it belongs to user " + UserName(distrust.owner)
                            : (distrust.mode & S_IWOTH) != 0 ? "others may write into it, and it is not sticky"
                                                             : "its group may write into it, and it is not sticky";
    return "the folder " + distrust.folder + " may be changed by a user other than root (" + why + ")";
}

bool OpenThroughRootsFolders(const std::string& path, FileDescriptor& fd, std::string& refused, PathDistrust* why) {
    // The walk of a trusted path, with the folder opened judged as every folder on the way (only root runs this, so
    // the folders of "this process's user" are root's).
    LastFolderRule rule;
    rule.privateFolder = false;
    TrustedFolder opened = OpenTrustedFolder(path, rule);
    const PathDistrust& distrust = opened.distrust;
    if (!distrust) {
        fd = std::move(opened.fd);
        refused.clear();
        return true;
    }
    fd.Reset();
    refused = distrust.folder;
    if (why)
        *why = distrust;
    switch (distrust.kind) {
        case PathDistrust::Kind::OtherOwner:
        case PathDistrust::Kind::OpenToOthers:
            // Another user could put a name of its own in the place of the next one, or of the place itself.
            refused = NotRootsAloneText(distrust);
            errno = EPERM;
            break;
        case PathDistrust::Kind::NotAbsolute:
        case PathDistrust::Kind::GoesUp:
            errno = EINVAL;
            break;
        case PathDistrust::Kind::Link:
            errno = ELOOP;
            break;
        case PathDistrust::Kind::NotFolder:
            errno = ENOTDIR;
            break;
        case PathDistrust::Kind::CannotOpen:
        case PathDistrust::Kind::None:
            errno = distrust.error;
            break;
    }
    return false;
}

int LetEveryonePass(const std::string& folder) {
    FileDescriptor fd;
    struct stat st {};
    if (!OpenFolder(folder, fd, st))
        return errno;
    return LetEveryonePassAt(fd.Get());
}

int LetEveryonePassAt(int folder) {
    struct stat st {};
    if (::fstat(folder, &st) != 0)
        return errno;
    if (st.st_uid != 0 || (st.st_mode & S_IXOTH) != 0)
        return 0;
    return ::fchmod(folder, (st.st_mode & 07777) | S_IXOTH) == 0 ? 0 : errno;
}

}  // namespace platform
