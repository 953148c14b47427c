#include "admin/core/ConfigLock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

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
    m_NameLost = false;
    m_LockPath = settingsFolder + kLockName;
    platform::FileDescriptor folder(platform::OpenFolder(settingsFolder));
    if (!folder) {
        m_Why = platform::ErrnoText(errno);
        return Result::Failed;
    }
    platform::FileDescriptor lock;
    const Result result = TakeNamed(folder.Get(), wait, lock, beforeWait);
    if (result == Result::Taken) {
        m_Folder = std::move(folder);
        m_Lock = std::move(lock);
    }
    return result;
}

CConfigLock::Result CConfigLock::TakeNamed(int folder, std::chrono::milliseconds wait, platform::FileDescriptor& taken,
                                           const std::function<void()>& beforeWait) const {
    // A lock file whose name was removed or replaced while this waited for it locks nothing that others open now:
    // the name is opened again, for what is left of the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Told once, before the first wait, so that a person learns at once why nothing seems to happen.
    bool told = !beforeWait;
    for (;;) {
        std::string why;
        platform::FileDescriptor lock(platform::OpenFolderLock(folder, kLockName, "the settings folder", why));
        if (!lock) {
            m_Why = "its lock " + m_LockPath + " cannot be used: " + why;
            return Result::Failed;
        }
        if (!told && platform::TakeFolderLock(lock.Get(), std::chrono::milliseconds(0), nullptr) !=
                         platform::FolderLockWait::Taken) {
            beforeWait();
            told = true;
        }
        const auto left =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds(0));
        if (platform::TakeFolderLock(lock.Get(), left, nullptr) != platform::FolderLockWait::Taken)
            return Result::Busy;
        if (platform::IsFolderLockNamed(folder, kLockName, lock.Get())) {
            taken = std::move(lock);
            return Result::Taken;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_Why =
                "its lock " + m_LockPath + " cannot be used: its name was removed or replaced each time it was taken";
            return Result::Failed;
        }
    }
}

CConfigLock::Result CConfigLock::Confirm(std::chrono::milliseconds wait) const {
    if (!Held())
        return Result::Failed;
    if (platform::IsFolderLockNamed(m_Folder.Get(), kLockName, m_Lock.Get()))
        return Result::Taken;
    // Somebody removed the name while this held the lock: whoever opens it now locks another file. The lock of the
    // name is taken anew, and the one held so far kept until then.
    m_NameLost = true;
    platform::FileDescriptor lock;
    const Result result = TakeNamed(m_Folder.Get(), wait, lock);
    if (result == Result::Taken)
        m_Lock = std::move(lock);
    return result;
}

bool CConfigLock::NameWasLost() const {
    return m_NameLost || (Held() && !platform::IsFolderLockNamed(m_Folder.Get(), kLockName, m_Lock.Get()));
}

void CConfigLock::Release() {
    EndSaveTurn();
    m_Lock.Reset();
    m_Folder.Reset();
}

CConfigLock::Result CConfigLock::TakeSaveTurn(std::chrono::milliseconds wait) const {
    if (m_SaveTurn.Owned())
        return Result::Taken;
    if (!m_SaveTurn.IsOpen() && (!m_SaveTurn.Create(kSaveTurnName) || m_SaveTurn.Owned()))
        return Result::Taken;
    // Held by another save, which lets go within moments: looked at again until the wait is over.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds pause{1};
    while (!m_SaveTurn.TryLock()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Result::Busy;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return Result::Taken;
}

void CConfigLock::EndSaveTurn() const {
    m_SaveTurn.Close();
}

int CConfigLock::RemoveLeftovers() const {
    if (!Held())
        return 0;
    const bool own = !m_SaveTurn.Owned();
    if (own && TakeSaveTurn(std::chrono::milliseconds(0)) != Result::Taken)
        return 0;
    const int removed = platform::RemoveTemporariesAt(m_Folder.Get(), kTemporaryPrefix);
    if (own)
        EndSaveTurn();
    return removed;
}

}  // namespace admin
