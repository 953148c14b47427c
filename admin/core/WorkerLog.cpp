#include "admin/core/WorkerLog.h"

#include <utility>

CWorkerLog::CWorkerLog(std::string settingsFolder, int logLevel, std::string versionText,
                       std::string windowsVersionText)
    : m_SettingsFolder(std::move(settingsFolder)),
      m_LogLevel(logLevel),
      m_VersionText(std::move(versionText)),
      m_WindowsVersionText(std::move(windowsVersionText)),
      m_Logging(*this, CLogging::Build::Admin) {}
