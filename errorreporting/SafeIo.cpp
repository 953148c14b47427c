/*
 * Reads this process's own memory through a guarded call, writes and reads files with retries on
 * EINTR, and gives the thread id and a sleep. Two readers walk a descriptor without allocating:
 * LineReader hands out the lines of a file from its own buffer, and FolderReader hands out the
 * names in a directory from getdents64 records. Each reader keeps its place between calls to Next.
 * The text each call gives is only valid until the next call.
 */
#include "errorreporting/SafeIo.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace errorreporting {

size_t ReadOwnMemory(uintptr_t address, void* out, size_t size) {
    if (size == 0)
        return 0;
    struct iovec local {
        out, size
    };
    struct iovec remote {
        reinterpret_cast<void*>(address), size
    };
    // A read of one's own pid faults nothing: an unmapped address makes the call fail and 0 is
    // returned, and a range that runs into unreadable memory gives the count read before it.
    ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

bool ReadOwnMemoryWhole(uintptr_t address, void* out, size_t size) {
    return ReadOwnMemory(address, out, size) == size;
}

bool WriteAllAt(int fd, const void* data, size_t size, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A short write moves the pointer and the offset on; a zero count or any error other than
        // EINTR returns false, possibly after part was written.
        ssize_t done = ::pwrite(fd, p, size, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        p += done;
        offset += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

ssize_t ReadSmallFile(const char* path, char* out, size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t done = 0;
    // At most size - 1 bytes are read so that out can end with '\0'; a longer file is cut.
    while (done + 1 < size) {
        ssize_t got = ::read(fd, out + done, size - 1 - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    out[done] = '\0';
    return static_cast<ssize_t>(done);
}

pid_t CurrentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void SleepMilliseconds(unsigned milliseconds) {
    struct timespec wait {
        static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L
    };
    // nanosleep stores what is left in wait, so a sleep cut by a signal goes on only for the rest;
    // 1500 ms is {1, 500000000}.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

bool LineReader::Next(const char*& line, size_t& length) {
    for (;;) {
        char* newline = static_cast<char*>(memchr(m_Buffer + m_Start, '\n', m_End - m_Start));
        if (newline) {
            size_t begin = m_Start;
            m_Start = static_cast<size_t>(newline - m_Buffer) + 1;
            // The newline that ends an overlong line closes the skip; that tail is dropped, not
            // returned.
            if (m_Skipping) {
                m_Skipping = false;
                continue;
            }
            *newline = '\0';
            line = m_Buffer + begin;
            length = static_cast<size_t>(newline - line);
            return true;
        }
        // While skipping, buffered bytes belong to the long line and are dropped; otherwise the
        // unfinished line moves to the front to make room.
        if (m_Skipping) {
            m_Start = m_End = 0;
        } else if (m_Start > 0) {
            memmove(m_Buffer, m_Buffer + m_Start, m_End - m_Start);
            m_End -= m_Start;
            m_Start = 0;
        }
        if (m_AtEnd) {
            if (m_Start == m_End || m_Skipping)
                return false;
            // The last line has no '\n'.
            m_Buffer[m_End] = '\0';
            line = m_Buffer + m_Start;
            length = m_End - m_Start;
            m_Start = m_End;
            return true;
        }
        // A full buffer with no newline; one byte is kept for the '\0'.
        if (m_End + 1 >= sizeof m_Buffer) {
            // A line longer than the buffer: its start is given, the rest skipped.
            m_Buffer[m_End] = '\0';
            line = m_Buffer;
            length = m_End;
            m_Start = m_End;
            m_Skipping = true;
            return true;
        }
        ssize_t got = ::read(m_Fd, m_Buffer + m_End, sizeof m_Buffer - 1 - m_End);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            m_AtEnd = true;
        else
            m_End += static_cast<size_t>(got);
    }
}

const char* FolderReader::Next() {
    for (;;) {
        if (m_Position >= m_Size) {
            long got = ::syscall(SYS_getdents64, m_Fd, m_Buffer, sizeof m_Buffer);
            if (got <= 0)
                return nullptr;
            m_Size = static_cast<size_t>(got);
            m_Position = 0;
        }
        // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
        const char* record = m_Buffer + m_Position;
        unsigned short recordLength;
        // Copied because d_reclen may sit unaligned in the buffer.
        memcpy(&recordLength, record + 16, sizeof recordLength);
        // A zero length would never move the position on.
        if (recordLength == 0)
            return nullptr;
        m_Position += recordLength;
        const char* name = record + 19;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
            return name;
    }
}

}  // namespace errorreporting
