/*
 * Takes the log settings by value and moves them into constant members; the logger, declared last,
 * is built after them and reads only these copies.
 */
#include "admin/core/WorkerLog.h"

#include <utility>

CWorkerLog::CWorkerLog(std::string settingsFolder, std::string logFolder, int logLevel, std::string versionText,
                       std::string windowsVersionText)
    : m_SettingsFolder(std::move(settingsFolder)),
      m_LogFolder(std::move(logFolder)),
      m_LogLevel(logLevel),
      m_VersionText(std::move(versionText)),
      m_WindowsVersionText(std::move(windowsVersionText)),
      m_Logging(*this, CLogging::Build::Admin) {}
