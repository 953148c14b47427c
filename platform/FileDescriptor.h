#pragma once
// A descriptor that closes itself. It has one owner at a time: it moves, it is never copied. Any thread may own
// one; it is not meant to be shared between threads without the owner's own lock.
#include <unistd.h>

#include <utility>

namespace platform {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes the one held and holds `fd`.
    void Reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and returns what close returned (0, or -1 with errno): the close of a written file can be the
    // first to report that the write failed.
    int Close() { return m_fd < 0 ? 0 : ::close(std::exchange(m_fd, -1)); }
    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd = -1;
};

}  // namespace platform
