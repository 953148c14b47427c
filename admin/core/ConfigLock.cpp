#include "admin/core/ConfigLock.h"

#include <cerrno>
#include <cstdlib>

#include "platform/ErrorText.h"
#include "platform/FolderFile.h"
#include "platform/FolderLock.h"
#include "platform/ReplaceFile.h"

namespace admin {

std::chrono::milliseconds CConfigLock::Wait() {
    // For tests of a held lock, which need not wait the whole default.
    const char* text = std::getenv("TARVIK_CONFIG_LOCK_WAIT_MS");
    if (!text || !*text)
        return kDefaultWait;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > 600000)
        return kDefaultWait;
    return std::chrono::milliseconds(value);
}

CConfigLock::Result CConfigLock::Take(const std::string& settingsFolder, std::chrono::milliseconds wait,
                                      const std::function<void()>& beforeWait) {
    Release();
    m_Why.clear();
    m_LockPath = settingsFolder + kLockName;
    platform::FileDescriptor folder(platform::OpenFolder(settingsFolder));
    if (!folder) {
        m_Why = platform::ErrnoText(errno);
        return Result::Failed;
    }
    std::string why;
    platform::FileDescriptor lock(platform::OpenFolderLock(folder.Get(), kLockName, "the settings folder", why));
    if (!lock) {
        m_Why = "its lock " + m_LockPath + " cannot be used: " + why;
        return Result::Failed;
    }
    if (beforeWait &&
        platform::TakeFolderLock(lock.Get(), std::chrono::milliseconds(0), nullptr) != platform::FolderLockWait::Taken)
        beforeWait();
    if (platform::TakeFolderLock(lock.Get(), wait, nullptr) != platform::FolderLockWait::Taken)
        return Result::Busy;
    m_Folder = std::move(folder);
    m_Lock = std::move(lock);
    return Result::Taken;
}

void CConfigLock::Release() {
    m_Lock.Reset();
    m_Folder.Reset();
}

int CConfigLock::RemoveLeftovers() const {
    return Held() ? platform::RemoveTemporariesAt(m_Folder.Get(), kTemporaryPrefix) : 0;
}

}  // namespace admin
