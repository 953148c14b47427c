#include "mailstore/MailArrival.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"
#include "platform/OwnedFolder.h"

namespace {

constexpr int64_t kNanosPerMilli = 1000000;

int64_t MillisecondsOf(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / kNanosPerMilli;
}

// The mark of an arrival kept on a file: the nanoseconds below the millisecond, from 1 to 999,999 and never a
// multiple of 1,000, so that no time taken to the second, millisecond or microsecond holds one. It depends on the
// folder, the name and the time, and the same inputs give the same mark in every build, since it is stored: FNV-1a.
long MarkOf(ino_t folderInode, const std::string& name, int64_t milliseconds) {
    uint64_t hash = 14695981039346656037ull;
    auto add = [&hash](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            hash ^= (value >> (8 * i)) & 0xFF;
            hash *= 1099511628211ull;
        }
    };
    add(static_cast<uint64_t>(folderInode), 8);
    add(static_cast<uint64_t>(milliseconds), 8);
    for (unsigned char c : name)
        add(c, 1);
    long mark = 1 + static_cast<long>(hash % 999999);
    if (mark % 1000 == 0)
        ++mark;
    return mark;
}

}  // namespace

MailArrival ArrivalOf(ino_t folderInode, const std::string& name, const struct stat& st, bool putBack) {
    const int64_t modified = MillisecondsOf(st.st_mtim);
    if (!putBack && st.st_mtim.tv_nsec % kNanosPerMilli == MarkOf(folderInode, name, modified))
        return {modified, true};
    return {MillisecondsOf(st.st_ctim), false};
}

bool MayKeepArrival(const struct stat& st) {
    const uid_t self = platform::ProcessUser();
    return self == 0 || st.st_uid == self;
}

bool KeepArrival(int folderFd, ino_t folderInode, const std::string& name, ino_t fileInode, int64_t milliseconds) {
    // Through an opening of the file, so the times set are those of the file that was looked at.
    platform::FileDescriptor file(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.Get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || st.st_ino != fileInode) {
        errno = ESTALE;
        return false;
    }
    const MailArrival now = ArrivalOf(folderInode, name, st);
    if (now.kept && now.milliseconds == milliseconds)
        return true;
    int64_t seconds = milliseconds / 1000;
    int64_t millis = milliseconds % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(seconds),
                                static_cast<long>(millis * kNanosPerMilli + MarkOf(folderInode, name, milliseconds))}};
    return ::futimens(file.Get(), times) == 0;
}

bool KeepArrivalOf(int folderFd, const std::string& name) {
    struct stat folder {};
    struct stat st {};
    if (::fstat(folderFd, &folder) != 0 || ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const MailArrival arrival = ArrivalOf(folder.st_ino, name, st);
    return arrival.kept || KeepArrival(folderFd, folder.st_ino, name, st.st_ino, arrival.milliseconds);
}
