#include "admin/core/ConfigLock.h"

#include <algorithm>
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

CConfigLock::Result CConfigLock::Take(const std::string& settingsFolder, std::chrono::milliseconds wait) {
    Release();
    m_Why.clear();
    m_LockPath = settingsFolder + kLockName;
    platform::FileDescriptor folder(platform::OpenFolder(settingsFolder));
    if (!folder) {
        m_Why = platform::ErrnoText(errno);
        return Result::Failed;
    }
    // A lock file whose name was removed or replaced while this waited for it locks nothing that others open now:
    // the name is opened again, for what is left of the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::string why;
        platform::FileDescriptor lock(platform::OpenFolderLock(folder.Get(), kLockName, "the settings folder", why));
        if (!lock) {
            m_Why = "its lock " + m_LockPath + " cannot be used: " + why;
            return Result::Failed;
        }
        const auto left =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds(0));
        if (platform::TakeFolderLock(lock.Get(), left, nullptr) != platform::FolderLockWait::Taken)
            return Result::Busy;
        if (platform::IsFolderLockNamed(folder.Get(), kLockName, lock.Get())) {
            m_Folder = std::move(folder);
            m_Lock = std::move(lock);
            return Result::Taken;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_Why =
                "its lock " + m_LockPath + " cannot be used: its name was removed or replaced each time it was taken";
            return Result::Failed;
        }
    }
}

void CConfigLock::Release() {
    m_Lock.Reset();
    m_Folder.Reset();
}

int CConfigLock::RemoveLeftovers() const {
    return Held() ? platform::RemoveTemporariesAt(m_Folder.Get(), kTemporaryPrefix) : 0;
}

}  // namespace admin
