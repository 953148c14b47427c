#pragma once
// CWorkerLog: the log writer of one worker thread of the administration program (the service monitor, a support
// report, an update run). The program's own log writer reads the settings folder and the log level of the
// application object at every entry, and the user-interface thread may change the folder meanwhile; a worker's
// writer holds its own copies, taken on the user-interface thread when the worker is handed it, so the worker
// logs at the configured level into the log folder the program used when the work started (the folder as the
// program opened it, so a link put in its place later leads nowhere), and never reads what the user-interface
// thread may change.
//
// Made by CTarvikMvaneApp::MakeWorkerLog on the user-interface thread; whoever starts the worker keeps it alive
// (shared) until the worker has ended. Any one thread at a time writes through it.
#include <string>

#include "foundation/LogHost.h"
#include "foundation/Logging.h"

class CWorkerLog final : public CLogHost {
  public:
    // `logFolder`: the folder the program's own entries go to (CTarvikMvaneApp::GetLogFolder), "" for none.
    CWorkerLog(std::string settingsFolder, std::string logFolder, int logLevel, std::string versionText,
               std::string windowsVersionText);
    CWorkerLog(const CWorkerLog&) = delete;
    CWorkerLog& operator=(const CWorkerLog&) = delete;

    CLogging& Log() { return m_Logging; }

    std::string GetLogSettingsFolder() const override { return m_SettingsFolder; }
    std::string GetLogFolder() const override { return m_LogFolder; }
    int GetLogLevel() const override { return m_LogLevel; }
    std::string GetLogVersionText() const override { return m_VersionText; }
    std::string GetLogWindowsVersionText() const override { return m_WindowsVersionText; }

  private:
    const std::string m_SettingsFolder;
    const std::string m_LogFolder;
    const int m_LogLevel;
    const std::string m_VersionText;
    const std::string m_WindowsVersionText;
    CLogging m_Logging;  // reads the copies above
};
