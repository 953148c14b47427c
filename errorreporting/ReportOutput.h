#pragma once
// The report's line writer: printf-style formatting into a 4096-byte buffer, then the formatted length written
// with every line ended by CR LF (a '\n' of the text goes out as CR LF). It counts what it wrote, so that the
// report's sections can be found by their offsets. Safe in a fatal-signal handler; used on the crashing thread
// only.
#include <cstddef>
#include <cstdint>

namespace errorreporting {

class ReportOutput {
  public:
    // `position`: where in the file the output starts.
    explicit ReportOutput(int fd, uint64_t position = 0) : m_Fd(fd), m_Position(position) {}
    ReportOutput(const ReportOutput&) = delete;
    ReportOutput& operator=(const ReportOutput&) = delete;

    // Text longer than the buffer is cut.
    void ReportPrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Write(const char* text, size_t length);
    // The offset in the file that the next line goes to.
    uint64_t Position() const { return m_Position; }

  private:
    void Flush(const char* text, size_t length);

    int m_Fd;
    uint64_t m_Position;
    char m_Buffer[4096];
};

}  // namespace errorreporting
