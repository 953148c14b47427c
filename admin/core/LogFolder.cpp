#include "admin/core/LogFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/LogFile.h"
#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"
#include "platform/OwnedFolder.h"

namespace admin {

namespace {

constexpr const char* kLogFolderName = "Logs";

}  // namespace

platform::FileDescriptor OpenLogFolder(const std::string& settingsFolder, std::string& refusal, std::string& error) {
    refusal.clear();
    error.clear();
    const std::string folder = settingsFolder + kLogFolderName;
    if (settingsFolder.empty()) {
        error = "there is no settings folder";
        return {};
    }
    // The way to the settings folder is the configuration's; only its Logs may be another user's doing.
    platform::FileDescriptor settings(::open(settingsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!settings) {
        error = folder + " cannot be reached: " + platform::ErrnoText(errno);
        return {};
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    platform::FileDescriptor logs(::openat(settings.Get(), kLogFolderName, kFlags));
    if (!logs && errno == ENOENT) {
        if (::mkdirat(settings.Get(), kLogFolderName, logfile::kFolderMode) != 0 && errno != EEXIST) {
            error = folder + " cannot be made: " + platform::ErrnoText(errno);
            return {};
        }
        logs.Reset(::openat(settings.Get(), kLogFolderName, kFlags));
    }
    struct stat info {};
    if (!logs) {
        if (errno == ELOOP || errno == ENOTDIR)
            refusal = folder + " is a link or no folder";
        else
            error = folder + " cannot be opened: " + platform::ErrnoText(errno);
        return {};
    }
    if (::fstat(logs.Get(), &info) != 0) {
        error = folder + " cannot be looked at: " + platform::ErrnoText(errno);
        return {};
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        refusal = folder + " belongs to user " + platform::UserName(info.st_uid);
        return {};
    }
    return logs;
}

std::string CLogFolder::Use(const std::string& settingsFolder) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Opened && settingsFolder == m_SettingsFolder)
        return m_Path;
    m_Opened = true;
    m_SettingsFolder = settingsFolder;
    m_Path.clear();
    std::string error;
    platform::FileDescriptor folder = OpenLogFolder(settingsFolder, m_Refusal, error);
    if (!folder) {
        // Said once for the folder; its entries reach only the debugger output.
        if (!settingsFolder.empty())
            platform::DebugOutput("No log files are written: " + (m_Refusal.empty() ? error : m_Refusal));
        return m_Path;
    }
    m_Path = "/proc/self/fd/" + std::to_string(folder.Get());
    m_Folders.push_back(std::move(folder));
    return m_Path;
}

std::string CLogFolder::Path() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Path;
}

std::string CLogFolder::Refusal() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Refusal;
}

}  // namespace admin
