#pragma once
// Reads until `size` bytes are in or the file ends, going on after interrupts; returns how many were read.
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform {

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

}  // namespace platform
