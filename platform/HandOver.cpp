#include "platform/HandOver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

int GiveRootsFolderTo(const std::string& folder, uid_t uid, gid_t gid) {
    FileDescriptor fd;
    struct stat st {};
    if (!OpenFolder(folder, fd, st))
        return errno;
    if (!RootsAlone(st))
        return 0;
    int first = 0;
    GiveEntries(fd.Get(), uid, gid, 1, first);
    // The folder itself last: until then no one but root could have changed what is in it.
    if (::fchown(fd.Get(), uid, gid) != 0)
        Note(first, errno);
    return first;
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
