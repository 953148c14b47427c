#include "mailclient/EmailFramework.h"

#include <mutex>

#include "foundation/Logging.h"
#include "platform/HostInfo.h"

namespace qvEmailFramework {

namespace {

std::mutex& SettingsLock() {
    static std::mutex lock;
    return lock;
}

FrameworkSettings& Settings() {
    static FrameworkSettings settings;
    return settings;
}

}  // namespace

void SetFrameworkSettings(const FrameworkSettings& settings) {
    std::lock_guard<std::mutex> lock(SettingsLock());
    Settings() = settings;
}

FrameworkSettings GetFrameworkSettings() {
    std::lock_guard<std::mutex> lock(SettingsLock());
    return Settings();
}

CLogging* GetFrameworkLogging() {
    std::lock_guard<std::mutex> lock(SettingsLock());
    return Settings().logging;
}

std::string GetCachedHostName() {
    std::lock_guard<std::mutex> lock(SettingsLock());
    std::string& name = Settings().hostName;
    if (name.empty())
        name = platform::HostName();
    return name;
}

void FrameworkLog(int kind, const std::string& text, LogLevel level) {
    CLogging* logging = GetFrameworkLogging();
    if (logging)
        logging->WriteOldLogEntry(kind, text, level);
}

}  // namespace qvEmailFramework
