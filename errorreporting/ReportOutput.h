#pragma once
// The report's line writer: printf-style formatting into a 4096-byte buffer, then one write of the formatted
// length. Safe in a fatal-signal handler; used on the crashing thread only.
#include <cstddef>

namespace errorreporting {

class ReportOutput {
  public:
    explicit ReportOutput(int fd) : m_Fd(fd) {}
    ReportOutput(const ReportOutput&) = delete;
    ReportOutput& operator=(const ReportOutput&) = delete;

    // Text longer than the buffer is cut.
    void ReportPrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Write(const char* text, size_t length);

  private:
    int m_Fd;
    char m_Buffer[4096];
};

}  // namespace errorreporting
