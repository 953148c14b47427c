#pragma once
// CLogging: the one log writer of a program. Each entry is appended to the day's file of its kind in the host's log
// folder ("Logs" of the settings folder, CLogHost::GetLogFolder); a new file begins with four header lines.
#include <cstdint>
#include <string>

#include "foundation/LogHost.h"

// Log kinds and their files.
enum : int {
    LOG_RECEIVE = 0,    // Tarvikzer3iredazi_receive_<day>.log
    LOG_SEND = 1,       // Tarvikzer3iredazi_send_<day>.log
    LOG_RSS = 2,        // Tarvikzer3iredazi_rss_<day>.log
    LOG_ADMIN = 6,      // Tarvikzer3iredazi_admin_<day>.log
    LOG_REPORTING = 8,  // Tarvikzer3iredazi_reporting_<day>.log
    LOG_POP3SEND = 9,   // Tarvikzer3iredazi_pop3send_<day>.log (service only)
};

// The level of one entry: it is written when the level is not above the configured LogLevel (an int, default 3;
// 0 or below silences the log). The values are the system's.
enum class LogLevel : int {
    Basic = 1,   // most entries
    Detail = 2,  // more detailed ones, such as each POP3 command line
    Trace = 3,   // the most detailed, such as each POP3 reply
};

class CLogging {
  public:
    // The administration program's build has its own header words and no pop3send kind.
    enum class Build { Service, Admin };

    explicit CLogging(const CLogHost& host, Build build = Build::Service);
    virtual ~CLogging();

    // Appends one entry unless `level` is above the configured LogLevel; `strip` removes every '\n' first.
    // Never throws; failures reach only the debugger output.
    void WriteOldLogEntry(int kind, std::string text, LogLevel level, bool strip = false);

    // Whether an entry of `level` is written at the configured LogLevel.
    bool Writes(LogLevel level) const { return !Skips(level); }

    // Appends one transfer line to the day's send file: no level test, no header.
    void WriteTransferLogEntry(std::string pop, std::string account, int direction, int bytes, std::string from,
                               std::string to, int status);

    // Writers that the running system does not call.
    void WriteW3CLogEntry(std::string text, int kind, LogLevel level);
    void WriteW3CLogEntry(std::string text, int kind, LogLevel level, uint16_t unused);
    void CreateW3CLogFile(int kind);
    std::string GetLogFilePath(int kind);
    int Trace(int kind, LogLevel level, const char* tag, const char* format, ...) __attribute__((format(printf, 5, 6)));
    void ConvertOldLog(const std::string& path);

  private:
    // Whether an entry of `level` is left out at the configured LogLevel.
    bool Skips(LogLevel level) const { return static_cast<int>(level) > m_Host.GetLogLevel(); }

    const CLogHost& m_Host;
    Build m_Build;
};
