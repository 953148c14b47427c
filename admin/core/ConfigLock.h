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

#include "osservices/NamedMutex.h"
#include "platform/FileDescriptor.h"

namespace admin {

class CConfigLock {
  public:
    static constexpr const char* kLockName = "TarvikMailvane.config.lock";
    // The save's turn: a named mutex of this user, a file of the run folder's locks only this user can open.
    static constexpr const char* kSaveTurnName = "Local\\TarvikMailvane.config.save";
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

    // Whether the held lock still stands for its name. When somebody removed or replaced the lock file meanwhile (a
    // clean-up of what looked like a stale lock), whoever opens the name now locks another file: the name's lock is
    // then taken anew, waiting up to `wait`. Taken when the lock is held for the name; the writer then checks that
    // the file is still the one it read, as another change may have come in between.
    Result Confirm(std::chrono::milliseconds wait) const;
    // Whether the lock file's name was removed or replaced since the last Take: a Confirm found it so, or it no
    // longer leads to the lock held now. Another change may then have held a lock of its own at the same time, and a
    // file that changed meanwhile is its doing.
    bool NameWasLost() const;

    // The save's turn, held from its look at the file to its swap (until Release or EndSaveTurn): this user's own lock
    // file among the run folder's locks (kSaveTurnName), which no other user can open, remove or replace.
    // The lock above stands for its name only while nobody removes that name, and two changes then hold a lock each;
    // their saves still take turns, so no save swaps files while another is between its look and its swap. Busy when
    // another save held the turn for the whole wait. A user who cannot have such a lock (not root, or no run folder)
    // goes without: Taken.
    Result TakeSaveTurn(std::chrono::milliseconds wait) const;
    void EndSaveTurn() const;
    static std::string SaveTurnPath() { return platform::NamedMutex::LockPath(kSaveTurnName); }

    // Removes the temporary files of writers that were killed before their rename; only while the lock is held, as
    // every writer holds it, and in the save's turn (taken here without waiting when it is not held), so that no
    // save's new file is taken for one. The number removed.
    int RemoveLeftovers() const;

  private:
    // Opens the lock file of the open folder and takes its lock, again until the lock taken stands for the name.
    Result TakeNamed(int folder, std::chrono::milliseconds wait, platform::FileDescriptor& taken,
                     const std::function<void()>& beforeWait = {}) const;

    platform::FileDescriptor m_Folder;
    // Taken anew by Confirm, which a writer given the lock calls.
    mutable platform::FileDescriptor m_Lock;
    std::string m_LockPath;
    mutable std::string m_Why;
    mutable bool m_NameLost = false;
    mutable platform::NamedMutex m_SaveTurn;
};

}  // namespace admin
