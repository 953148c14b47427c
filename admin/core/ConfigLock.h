#pragma once
// The lock of the configuration file. Whoever changes "TarvikMailvane.config" (tarvik-config, the administration
// program when it saves) holds it from the read its change starts from to the save, so two changes never start from
// the same file and the later save never drops what the earlier one added. It is the file
// "TarvikMailvane.config.lock" of the settings folder, taken as platform/FolderLock.h takes a lock in a folder that
// another user may own: only root and the folder's owner (the service's user) can open it, and since that owner can
// always hold it, the wait for it is bounded and a lock that could not be had is said, never waited out.
//
// The holder also holds the open settings folder, through which the file is read and written (platform/FolderFile.h,
// platform/ReplaceFile.h), and removes what a writer killed before its rename left there.
//
// One thread: the holder's.
#include <chrono>
#include <functional>
#include <string>

#include "platform/FileDescriptor.h"

namespace admin {

class CConfigLock {
  public:
    static constexpr const char* kLockName = "TarvikMailvane.config.lock";
    // The names a new configuration file has for its rename into place: this prefix and six random characters.
    static constexpr const char* kTemporaryPrefix = ".TarvikMailvane.config-";
    static constexpr std::chrono::milliseconds kDefaultWait{10000};

    // How long a change waits for the lock: kDefaultWait, or the milliseconds that TARVIK_CONFIG_LOCK_WAIT_MS names
    // (1 to 600000).
    static std::chrono::milliseconds Wait();

    enum class Result {
        Taken,  // held until Release or the end of the object
        Busy,   // somebody held it for the whole wait
        Failed  // the settings folder or the lock file cannot be used; Why() says why
    };
    // Opens the settings folder (ending in '/') and takes its lock, waiting up to `wait`. When somebody else holds it
    // at the first try, `beforeWait` (may be empty) is called once before the wait, so that a caller with a person in
    // front of it can say that it waits.
    Result Take(const std::string& settingsFolder, std::chrono::milliseconds wait,
                const std::function<void()>& beforeWait = {});
    void Release();

    bool Held() const { return m_Lock.IsOpen(); }
    // The open settings folder while the lock is held.
    int Folder() const { return m_Folder.Get(); }
    const std::string& LockPath() const { return m_LockPath; }
    // Why the last Take failed (Failed only): the system's text when the folder cannot be opened, else what is wrong
    // with the lock file.
    const std::string& Why() const { return m_Why; }

    // Removes the temporary files of writers that were killed before their rename; only while the lock is held, as
    // every writer holds it. The number removed.
    int RemoveLeftovers() const;

  private:
    platform::FileDescriptor m_Folder;
    platform::FileDescriptor m_Lock;
    std::string m_LockPath;
    std::string m_Why;
};

}  // namespace admin
