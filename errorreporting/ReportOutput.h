#pragma once
// The report's line writer: printf-style formatting into a 4096-byte buffer, then the formatted length written
// with every line ended by CR LF (a '\n' of the text goes out as CR LF). A copy of a masked value in a line (a
// run of the table it is given, errorreporting/SecretRuns.h) goes out as "********", whatever name or text it
// stands in. It counts what it wrote, so that the report's sections can be found by their offsets. Safe in a
// fatal-signal handler; used on the crashing thread only.
#include <cstddef>
#include <cstdint>

#include "errorreporting/SecretRuns.h"

namespace errorreporting {

class ReportOutput {
  public:
    // `position`: where in the file the output starts; `runs` (may be null): the masked values' runs.
    explicit ReportOutput(int fd, uint64_t position = 0, const SecretRuns* runs = nullptr)
        : m_Fd(fd), m_Position(position), m_Runs(runs) {}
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
    const SecretRuns* m_Runs;
    char m_Buffer[4096];
};

}  // namespace errorreporting
