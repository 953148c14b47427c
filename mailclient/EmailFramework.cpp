/*
 * Keeps one program-wide FrameworkSettings in a function-local static behind a single mutex, so
 * that every setter and getter copies whole settings. The host name is filled on first use under
 * the same lock. A thread_local pointer lets FrameworkLog prefer a writer that a ThreadLogging
 * scope installed over the program's writer.
 */
#include "mailclient/EmailFramework.h"

#include <mutex>

#include "foundation/Logging.h"
#include "platform/HostInfo.h"

namespace qvEmailFramework {

namespace {

// Function-local statics are built on first use, so calls made while other statics are being
// constructed still find the lock and the settings ready.
std::mutex& SettingsLock() {
    static std::mutex lock;
    return lock;
}

FrameworkSettings& Settings() {
    static FrameworkSettings settings;
    return settings;
}

// The calling thread's own log writer, when it has one.
thread_local CLogging* t_ThreadLogging = nullptr;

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
    // The lock is held across the system call, so threads that race on an empty name ask the
    // system only once.
    if (name.empty())
        name = platform::HostName();
    return name;
}

void FrameworkLog(int kind, const std::string& text, LogLevel level) {
    // The thread-local pointer needs no lock, because only its own thread ever reads or writes it.
    CLogging* logging = t_ThreadLogging ? t_ThreadLogging : GetFrameworkLogging();
    if (logging)
        logging->WriteOldLogEntry(kind, text, level);
}

// The constructor saves the previous pointer even when logging is null, so nested scopes unwind in
// order and the destructor restores the value that was current on entry.
ThreadLogging::ThreadLogging(CLogging* logging) : m_Previous(t_ThreadLogging) {
    if (logging)
        t_ThreadLogging = logging;
}

ThreadLogging::~ThreadLogging() {
    t_ThreadLogging = m_Previous;
}

}  // namespace qvEmailFramework
