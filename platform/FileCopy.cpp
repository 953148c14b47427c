/*
 * Copies a byte range between two descriptors at explicit offsets, with or without turning bare
 * LFs into CR LF, can end the copy with a line end, and compares two files byte by byte. Every
 * read and write is positioned (pread, pwrite, copy_file_range with offsets), so the descriptors'
 * own offsets stay put. Each copier adds to the caller's `written` as each piece lands, so after a
 * failure it still says how far the output got.
 */
#include "platform/FileCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// The buffered copy's block. The CR LF copy reads half of it at a time, so its output, at most
// doubled, fits in this size.
constexpr size_t kBufferSize = 256 * 1024;
// The most handed to the kernel at once, so that a huge file is copied in steps that each end soon.
constexpr size_t kKernelStep = 64 * 1024 * 1024;

// pread until `size` bytes are in or the file ends; the number read, or -1 with errno set.
ssize_t ReadAt(int fd, char* data, size_t size, off_t at) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, data + done, size - done, at + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        // The file ended: what was read so far comes back as a short count, not as an error.
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Writes all `size` bytes at `at`, going on after interrupts and short writes; false with errno
// set.
bool WriteAt(int fd, const char* data, size_t size, off_t at) {
    while (size > 0) {
        ssize_t wrote = ::pwrite(fd, data, size, at);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            // A write that takes nothing is made an error, EIO, instead of being tried again.
            if (wrote == 0)
                errno = EIO;
            return false;
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
        at += wrote;
    }
    return true;
}

}  // namespace

bool CopyFileBytes(int from, uint64_t at, uint64_t length, int to, uint64_t& written) {
    uint64_t copied = 0;
    off_t in = static_cast<off_t>(at);
    // copy_file_range moves `in` and `out` on itself, so the buffered loop below goes on from
    // wherever the kernel stopped.
    off_t out = static_cast<off_t>(written);
    // The kernel's copy, as long as it serves: between file systems, or on one that cannot, it says so at once.
    while (copied < length) {
        ssize_t n = ::copy_file_range(from, &in, to, &out, std::min<uint64_t>(length - copied, kKernelStep), 0);
        if (n > 0) {
            copied += static_cast<uint64_t>(n);
            written += static_cast<uint64_t>(n);
            continue;
        }
        // The source ended before `length` bytes.
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        // Only these errors mean the kernel cannot copy between these two files. Any other is
        // returned as a failure with errno set.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM &&
            errno != ETXTBSY)
            return false;
        break;
    }
    if (copied >= length)
        return true;
    // Reached only when the kernel copy gave up part way. An end of file here also returns true,
    // with `written` short of `length`.
    std::vector<char> buffer(kBufferSize);
    while (copied < length) {
        ssize_t got = ReadAt(from, buffer.data(), std::min<uint64_t>(length - copied, buffer.size()), in);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!WriteAt(to, buffer.data(), static_cast<size_t>(got), out))
            return false;
        in += got;
        out += got;
        copied += static_cast<uint64_t>(got);
        written += static_cast<uint64_t>(got);
    }
    return true;
}

bool CopyFileBytesCrLf(int from, uint64_t at, uint64_t length, int to, uint64_t& written) {
    uint64_t copied = 0;
    // Half-size input: even a block of 131072 LFs becomes 262144 bytes, which the reserved output
    // holds.
    std::vector<char> in(kBufferSize / 2);
    std::vector<char> out;
    out.reserve(kBufferSize);
    bool lastWasCr = false;  // the last byte of the block before
    while (copied < length) {
        ssize_t got =
            ReadAt(from, in.data(), std::min<uint64_t>(length - copied, in.size()), static_cast<off_t>(at + copied));
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        out.clear();
        const char* run = in.data();
        const char* end = run + got;
        // A run up to and with each LF at a time; a CR goes before the LF unless one is there already.
        while (run < end) {
            const char* lf = static_cast<const char*>(std::memchr(run, '\n', static_cast<size_t>(end - run)));
            if (!lf) {
                out.insert(out.end(), run, end);
                break;
            }
            // For an LF at the block's very start, the byte before it was the last of the previous
            // block. A block ending in CR followed by one starting with LF thus gives CR LF, not
            // CR CR LF.
            const bool crBefore = lf > in.data() ? lf[-1] == '\r' : lastWasCr;
            out.insert(out.end(), run, lf);
            if (!crBefore)
                out.push_back('\r');
            out.push_back('\n');
            run = lf + 1;
        }
        lastWasCr = end[-1] == '\r';
        if (!WriteAt(to, out.data(), out.size(), static_cast<off_t>(written)))
            return false;
        written += out.size();
        copied += static_cast<uint64_t>(got);
    }
    return true;
}

bool EndWithLineEnd(int to, char last, uint64_t& written) {
    if (written == 0 || last == '\n')
        return true;
    // After a lone CR only the LF is missing; any other byte gets a whole CR LF.
    const char* end = last == '\r' ? "\n" : "\r\n";
    if (!WriteAt(to, end, std::strlen(end), static_cast<off_t>(written)))
        return false;
    written += std::strlen(end);
    return true;
}

bool SameFileBytes(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    std::vector<char> left(kBufferSize / 2);
    std::vector<char> right(kBufferSize / 2);
    for (off_t at = 0;;) {
        ssize_t got = ReadAt(a, left.data(), left.size(), at);
        // `b` must give exactly as many bytes as `a` did at the same offset, or the files differ
        // or a read failed.
        if (got < 0 || ReadAt(b, right.data(), static_cast<size_t>(got), at) != got)
            return false;
        if (got == 0)
            return ReadAt(b, right.data(), 1, at) == 0;
        if (std::memcmp(left.data(), right.data(), static_cast<size_t>(got)) != 0)
            return false;
        at += got;
    }
}

}  // namespace platform
