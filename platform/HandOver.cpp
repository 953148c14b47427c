#include "platform/HandOver.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/FileDescriptor.h"
#include "platform/FolderStream.h"
#include "platform/PathText.h"

namespace platform {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper than anything the service keeps in its folders; a deeper tree is left as it is below this.
constexpr int kMaxDepth = 16;

// Root's, and no one else may add, remove or rename anything in it.
bool RootsAlone(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void Note(int& first, int error) {
    if (first == 0)
        first = error;
}

// Gives every entry of root's in the open folder `fd` (root's alone) and, below, in each folder of root's alone.
void GiveEntries(int fd, uid_t uid, gid_t gid, int depth, int& first) {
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
        if (S_ISREG(st.st_mode)) {
            // A file with another name elsewhere is not only this folder's to give: it stays root's.
            if (st.st_nlink != 1)
                continue;
            if (::fchownat(fd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
                Note(first, errno);
        } else if (S_ISDIR(st.st_mode)) {
            FileDescriptor below(::openat(fd, name, kFolderFlags));
            struct stat opened {};
            if (!below || ::fstat(below.Get(), &opened) != 0) {
                Note(first, errno);
                continue;
            }
            if (!RootsAlone(opened))
                continue;
            if (depth < kMaxDepth)
                GiveEntries(below.Get(), uid, gid, depth + 1, first);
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
int GiveOpenedFolder(const FileDescriptor& fd, const struct stat& st, uid_t uid, gid_t gid) {
    if (!RootsAlone(st))
        return 0;
    int first = 0;
    GiveEntries(fd.Get(), uid, gid, 1, first);
    // The folder itself last: until then no one but root could have changed what is in it.
    if (::fchown(fd.Get(), uid, gid) != 0)
        Note(first, errno);
    return first;
}

bool Foreign(const struct stat& st, uid_t keep) {
    return st.st_uid != 0 && st.st_uid != keep;
}

void TakeEntry(int parent, const std::string& name, const std::string& shown, uid_t keep, bool ownerOnly, int depth,
               TakeBackReport& report);

// Takes back what is in the open folder `fd`, which is root's now.
void TakeEntries(int fd, const std::string& shown, uid_t keep, int depth, TakeBackReport& report) {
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
            TakeEntry(fd, name, shown + "/" + name, keep, false, depth + 1, report);
    }
}

void TakeEntry(int parent, const std::string& name, const std::string& shown, uid_t keep, bool ownerOnly, int depth,
               TakeBackReport& report) {
    const gid_t group = ownerOnly ? static_cast<gid_t>(-1) : 0;
    FileDescriptor folder(::openat(parent, name.c_str(), kFolderFlags));
    if (folder) {
        struct stat st {};
        if (::fstat(folder.Get(), &st) != 0)
            return Note(report.error, errno);
        // Taken before it is listed: from here on its owner cannot rename or replace anything in it.
        if (Foreign(st, keep)) {
            // A group kept is one that others may share (the mail server's); the former user's own goes with it.
            const struct passwd* owner = ownerOnly ? ::getpwuid(st.st_uid) : nullptr;
            const gid_t taken = owner && owner->pw_gid == st.st_gid ? 0 : group;
            if (::fchown(folder.Get(), 0, taken) != 0)
                return Note(report.error, errno);
            st.st_uid = 0;
        }
        if (ownerOnly || st.st_uid != 0)
            return;
        if (depth >= kMaxDepth)
            return report.notEntered.push_back(shown + ": it lies deeper than " + std::to_string(kMaxDepth) +
                                               " folders");
        return TakeEntries(folder.Get(), shown, keep, depth, report);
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
    if (!entry || ::fstat(entry.Get(), &st) != 0) {
        if (errno != ENOENT)
            Note(report.error, errno);
        return;
    }
    if (!Foreign(st, keep))
        return;
    if (S_ISLNK(st.st_mode))
        return report.links.push_back(shown);
    if (S_ISDIR(st.st_mode))
        return report.notEntered.push_back(shown + ": it was put in place of another entry while it was looked at");
    if (S_ISREG(st.st_mode) && st.st_nlink != 1)
        return report.secondNames.push_back(shown);
    if (::fchownat(entry.Get(), "", 0, group, AT_EMPTY_PATH) != 0)
        Note(report.error, errno);
}

}  // namespace

int GiveRootsFolderTo(const std::string& folder, uid_t uid, gid_t gid) {
    FileDescriptor fd;
    struct stat st {};
    if (!OpenFolder(folder, fd, st))
        return errno;
    return GiveOpenedFolder(fd, st, uid, gid);
}

int GiveRootsFolderAt(int parent, const std::string& name, uid_t uid, gid_t gid) {
    FileDescriptor fd(::openat(parent, name.c_str(), kFolderFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0)
        return errno;
    return GiveOpenedFolder(fd, st, uid, gid);
}

void TakeBackAt(int parent, const std::string& name, const std::string& shown, uid_t keep, bool ownerOnly,
                TakeBackReport& report) {
    TakeEntry(parent, name, shown, keep, ownerOnly, 1, report);
}

bool OpenThroughRootsFolders(const std::string& path, FileDescriptor& fd) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return false;
    }
    fd.Reset(::open("/", kFolderFlags));
    size_t at = 1;
    while (fd) {
        while (at < path.size() && path[at] == '/')
            ++at;
        if (at >= path.size())
            return true;
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        at = end;
        if (name == ".")
            continue;
        struct stat st {};
        if (name == ".." || ::fstat(fd.Get(), &st) != 0) {
            errno = name == ".." ? EINVAL : errno;
            return false;
        }
        // Another user could put a name of its own in the place of the next one.
        if (st.st_uid != 0 || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
            errno = EPERM;
            return false;
        }
        fd.Reset(::openat(fd.Get(), name.c_str(), kFolderFlags));
    }
    return false;
}

int LetEveryonePass(const std::string& folder) {
    FileDescriptor fd;
    struct stat st {};
    if (!OpenFolder(folder, fd, st))
        return errno;
    if (st.st_uid != 0 || (st.st_mode & S_IXOTH) != 0)
        return 0;
    return ::fchmod(fd.Get(), (st.st_mode & 07777) | S_IXOTH) == 0 ? 0 : errno;
}

}  // namespace platform
