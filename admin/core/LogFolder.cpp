/*
 * Opens the Logs folder inside the settings folder as a descriptor, never through a link, and
 * makes the folder when it is missing. It accepts the folder only when root, the effective user or
 * the settings folder's owner owns it. CLogFolder::Use keeps the outcome for each settings folder
 * under a mutex and turns an accepted descriptor into a /proc/self/fd path for the log writer.
 * Path and Refusal read that cached state.
 */
#include "admin/core/LogFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "admin/core/StringTable.h"
#include "foundation/LogFile.h"
#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"
#include "platform/OwnedFolder.h"
#include "platform/ShellWord.h"

namespace admin {

namespace {

constexpr const char* kLogFolderName = "Logs";

}  // namespace

LogFolderOpening OpenLogFolder(const std::string& settingsFolder) {
    LogFolderOpening opening;
    // Set before any check, so every return carries the path, e.g. "/srv/set/" gives
    // "/srv/set/Logs".
    opening.folder = settingsFolder + kLogFolderName;
    if (settingsFolder.empty()) {
        opening.error = "there is no settings folder";
        return opening;
    }
    // The way to the settings folder is the configuration's; only its Logs may be another user's doing.
    platform::FileDescriptor settings(::open(settingsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Its owner decides below who else may own Logs, and who gets a folder made here.
    struct stat settingsInfo {};
    if (!settings || ::fstat(settings.Get(), &settingsInfo) != 0) {
        opening.error = opening.folder + " cannot be reached: " + platform::ErrnoText(errno);
        return opening;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    platform::FileDescriptor logs(::openat(settings.Get(), kLogFolderName, kFlags));
    if (!logs && errno == ENOENT) {
        // EEXIST means the folder appeared between the open and mkdirat; it is then opened like
        // any existing folder, but not given away, because `made` is false.
        const bool made = ::mkdirat(settings.Get(), kLogFolderName, logfile::kFolderMode) == 0;
        if (!made && errno != EEXIST) {
            opening.error = opening.folder + " cannot be made: " + platform::ErrnoText(errno);
            return opening;
        }
        logs.Reset(::openat(settings.Get(), kLogFolderName, kFlags));
        // Made by root in the folder of the service's user, it is that user's, as root's command line makes it.
        if (made && logs)
            logfile::GiveToFolderOwner(logs.Get(), settingsInfo);
    }
    struct stat info {};
    if (!logs) {
        // O_NOFOLLOW fails with ELOOP on a link, and O_DIRECTORY with ENOTDIR on a non-folder;
        // both are refusals with no error text.
        if (errno == ELOOP || errno == ENOTDIR)
            opening.refusal = LogFolderOpening::Refusal::Link;
        else
            opening.error = opening.folder + " cannot be opened: " + platform::ErrnoText(errno);
        return opening;
    }
    if (::fstat(logs.Get(), &info) != 0) {
        opening.error = opening.folder + " cannot be looked at: " + platform::ErrnoText(errno);
        return opening;
    }
    // Root's, this user's, or (the service under a user of its own) the settings folder's owner's, whose own folder
    // the settings folder is anyway.
    if (info.st_uid != 0 && info.st_uid != ::geteuid() && info.st_uid != settingsInfo.st_uid) {
        // Example: running as root, with the settings folder owned by uid 1000, a Logs folder
        // owned by uid 1001 is refused and named by its owner.
        opening.refusal = LogFolderOpening::Refusal::OtherUser;
        opening.owner = platform::UserName(info.st_uid);
        return opening;
    }
    opening.fd = std::move(logs);
    return opening;
}

std::string CLogFolder::Use(const std::string& settingsFolder) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A repeated folder returns the cached result, including "" after a refusal, so it is not
    // tried again until the settings folder changes.
    if (m_Opened && settingsFolder == m_SettingsFolder)
        return m_Path;
    m_Opened = true;
    m_SettingsFolder = settingsFolder;
    m_Path.clear();
    LogFolderOpening opening = OpenLogFolder(settingsFolder);
    m_Refusal = opening.refusal;
    m_RefusedFolder = opening.folder;
    m_Owner = opening.owner;
    if (!opening.fd) {
        // Said once for the folder; its entries reach only the debugger output.
        if (!settingsFolder.empty())
            platform::DebugOutput("No log files are written: " +
                                  (opening.error.empty() ? opening.folder + " is refused" : opening.error));
        return m_Path;
    }
    // The number ties the path to this opened folder: a Logs renamed or replaced afterwards does
    // not redirect writes.
    m_Path = "/proc/self/fd/" + std::to_string(opening.fd.Get());
    // The descriptor is kept, not closed: a freed number could be reused, and an earlier path
    // would then name another file.
    m_Folders.push_back(std::move(opening.fd));
    return m_Path;
}

std::string CLogFolder::Path() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Path;
}

std::string CLogFolder::Refusal() const {
    using admintext::StringId;
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (m_Refusal) {
        case LogFolderOpening::Refusal::Link:
            return admintext::FillText(admintext::LoadText(StringId::LogFolderIsLink),
                                       {platform::PrintableName(m_RefusedFolder)});
        case LogFolderOpening::Refusal::OtherUser:
            return admintext::FillText(admintext::LoadText(StringId::LogFolderOfOtherUser),
                                       {platform::PrintableName(m_RefusedFolder), m_Owner});
        case LogFolderOpening::Refusal::None:
            break;
    }
    // None covers a taken folder as well as one that failed for an error, which reaches only the
    // debugger output.
    return {};
}

}  // namespace admin
