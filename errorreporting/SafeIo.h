#pragma once
// Input and output that a fatal-signal handler may use: plain system calls on caller-owned buffers. Memory of
// this process is only ever read through process_vm_readv, so an address that is not mapped, or not readable,
// gives a failed read and never a second fault; page protections are never changed.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace errorreporting {

// Copies up to `size` bytes at `address` into `out` and returns how many could be read from the start (a read
// stops at the first page that cannot be read).
size_t ReadOwnMemory(uintptr_t address, void* out, size_t size);
// True when all `size` bytes could be read.
bool ReadOwnMemoryWhole(uintptr_t address, void* out, size_t size);

// Writes all of `data` at `offset`, going on after short writes and interrupts; false on an error.
bool WriteAllAt(int fd, const void* data, size_t size, off_t offset);

// Reads up to `size` - 1 bytes of a (small) file into `out`, ends them with a zero and returns the count; -1 when
// the file cannot be opened or read.
ssize_t ReadSmallFile(const char* path, char* out, size_t size);

// The thread id of the caller (gettid).
pid_t CurrentThreadId();

// Sleeps for `milliseconds`, going on after interrupts.
void SleepMilliseconds(unsigned milliseconds);

// Walks the lines of a file through a fixed buffer. Lines longer than the buffer are cut; the rest of such a line
// is skipped.
class LineReader {
  public:
    explicit LineReader(int fd = -1) : m_Fd(fd) {}
    // Starts over on another file.
    void Reset(int fd) {
        m_Fd = fd;
        m_Start = m_End = 0;
        m_AtEnd = m_Skipping = false;
    }
    // The next line without its '\n', ended with a zero; false at the end of the file.
    bool Next(const char*& line, size_t& length);

  private:
    int m_Fd;
    char m_Buffer[8192];
    size_t m_Start = 0;
    size_t m_End = 0;
    bool m_AtEnd = false;
    bool m_Skipping = false;
};

// Walks the entries of a folder with getdents64 (opendir allocates).
class FolderReader {
  public:
    explicit FolderReader(int fd) : m_Fd(fd) {}
    // The next entry's name, "." and ".." skipped; null at the end or on an error.
    const char* Next();

  private:
    int m_Fd;
    alignas(8) char m_Buffer[4096];
    size_t m_Position = 0;
    size_t m_Size = 0;
};

}  // namespace errorreporting
