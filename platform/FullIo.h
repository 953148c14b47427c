#pragma once
// Reading and writing whole buffers on descriptors, going on after interrupts and short transfers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Reads until `size` bytes are in or the file ends; returns how many were read.
inline size_t ReadFully(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// Reads the regular file behind `fd` from its start (the descriptor's offset stays), at most the size it has when
// called. False with errno set on a read error, with EACCES for anything but a regular file, and with EFBIG for a
// file larger than `maxSize` bytes. May throw std::bad_alloc for a file larger than memory allows. `info`, when
// given, receives the file's status as it was taken for the read.
inline bool ReadWholeFile(int fd, std::string& out, size_t maxSize = SIZE_MAX, struct stat* info = nullptr) {
    struct stat own {};
    struct stat& st = info ? *info : own;
    if (::fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EACCES;
        return false;
    }
    if (static_cast<uintmax_t>(st.st_size) > maxSize) {
        errno = EFBIG;
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    return true;
}

// Writes all of `data`; false with errno set when a write fails (EIO when the system takes nothing).
inline bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return false;
        if (wrote == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

}  // namespace platform
