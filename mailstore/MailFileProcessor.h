#pragma once
// The road of one mail: a file in the store (drop) folder is parsed, its destinations are collected, and it is
// copied under its own name into the data folder of every account it is addressed to. The drop file goes only
// when every one of those accounts holds the message.
//
// Nothing in the drop folder is trusted but the drop files themselves, since the mail server writes there: a
// mailbox folder is reached without following a link on the way and used only when it is the service user's own
// (platform/OwnedFolder.h). As each account's copy is named, a filing record beside the drop file (in the service's
// own folder ".filing" of the drop folder, which the sweep and the watch pass over) notes durably that the account
// holds the message; only the last copy of a message that every account takes goes unnoted, since the drop file
// goes right after it. Every offer consults the record, so a message reaches each account at most once, however
// often it is offered while another account cannot take it yet and whatever became of the copies meanwhile; the
// record goes with the drop file.
//
// Threads: the store watch's filing threads call in (and its monitor and sweep thread where it has none), and
// different drop files are filed at once. A drop file's name is claimed while it is filed, so no two threads ever
// file one file; a second offer of a claimed name waits until the first is done. Reading, parsing, writing each
// copy whole and syncing it, naming and noting the copies and removing the drop file run beside the other threads;
// a message that has to stay (an account cannot take its copy yet) is named and noted under one lock
// (m_NotingMutex), so at any moment at most one such message has a copy named but not yet noted. The records'
// folder is cleaned (RemoveStaleRecords) only while no drop file is being filed.
//
// Results: FileDropFile tells the outcome (Outcome); ProcessFile gives the system's code for it, named below.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/FileDescriptor.h"

class CAccounts;
class CServerConfig;
class FilingStoreFolder;
class CAccountsManager;
class CLogging;

class CMailFileProcessor {
  public:
    // What became of an offered drop file.
    enum class Outcome {
        NotHandled,   // no file of the store folder (wrong folder, empty path, gone)
        Unreadable,   // there, but it cannot be read now; it stays and is offered again
        Filed,        // every account it is addressed to holds it; the drop file is gone
        Unaddressed,  // it names no account; it stays
        Capped,       // its header holds more fields than are read, so not all its recipients are known; it stays
        Incomplete,   // an account could not take its copy yet; it stays and is offered again
    };

    // The store folder is the configuration's (ends in '/'). All three objects must outlive the processor.
    CMailFileProcessor(const CServerConfig& config, const CAccountsManager& accounts, CLogging* log);

    // Results of ProcessFile, as the system numbers them.
    enum : int { PROCESS_HANDLED = 0, PROCESS_NOT_HANDLED = 1 };

    // Handles the file at the full path. PROCESS_NOT_HANDLED when the file was not handled at all (wrong folder,
    // empty path, unreadable file), else PROCESS_HANDLED whatever the delivery's outcome (FileDropFile tells it).
    int ProcessFile(const std::string& path);
    // The same for a drop file the caller holds open for reading (`fd`, read from its start); -1 opens the path.
    int ProcessFile(const std::string& path, int fd);
    // The same with the outcome told.
    Outcome FileDropFile(const std::string& path, int fd = -1);

    // Drop files to offer again whatever their age, by name: those a passing failure kept (Unreadable, Incomplete)
    // and those whose writer still had them open (NoteStillWritten). Any thread.
    void NoteStillWritten(const std::string& path);
    bool IsPending(const std::string& name) const;
    // Forgets the waiting names that are not among `present` (the drop folder's names now).
    void KeepPendingOnly(const std::vector<std::string>& present);

    // Removes the filing records whose drop file is gone (they outlived it in a crash, or someone removed the drop
    // file by hand), and anything in their folder that is no record.
    void RemoveStaleRecords();

    // Copies are written as files of no name and named once whole; where the file system cannot do that, they go
    // through a temporary name instead, as they do when this is false.
    bool m_NamelessCopies = true;

  private:
    enum class CopyResult { Copied, AlreadyThere, Failed };
    struct PreparedCopy;
    // Writes the drop file's bytes whole and synced into the account's folder (made when missing) as a file that
    // has no name yet. False (logged) when the folder cannot be used or the copy cannot be written.
    bool PrepareCopy(const std::string& content, const std::string& path, const CAccounts& account,
                     FilingStoreFolder& store, const std::string& name, PreparedCopy& copy);
    // Logs that the copy to `target` in the copy's folder failed with `err`; false.
    bool CopyFailed(const std::string& path, const PreparedCopy& copy, int err, const std::string& target);
    // Names a prepared copy after the drop file, never replacing an existing file. An existing file with the same
    // bytes counts as the message already delivered; another message of that name, or a name unfit for a mailbox,
    // makes the copy take a name of the drop writer's form instead. Its folder is not synced here.
    CopyResult NameCopy(const std::string& content, const std::string& path, const std::string& name,
                        PreparedCopy& copy);
    Outcome Deliver(const std::string& path, const std::string& name, const std::string& content,
                    const std::string& identity, const std::vector<const CAccounts*>& accounts);
    // The mailbox folder opened before for `folder` (ending in '/'), while one look at its path shows that it is
    // still that folder and may still be trusted; else null.
    std::shared_ptr<const platform::FileDescriptor> KeptFolder(const std::string& folder);
    // Keeps a folder that OpenOwnedFolder took, for the next copies into it.
    std::shared_ptr<const platform::FileDescriptor> KeepFolder(const std::string& folder, platform::FileDescriptor fd);
    // Claims a drop file's name for the calling thread, waiting while another thread holds it (for the length of
    // one filing).
    void Claim(const std::string& name);
    void Release(const std::string& name);
    void SetPending(const std::string& name, bool pending);
    // The folder of the filing records (in the drop folder, the service user's own), made when `create` says so;
    // null with errno set (ENOENT: there is none yet). The descriptor stays open while a holder uses it.
    std::shared_ptr<const platform::FileDescriptor> RecordFolder(bool create);
    void Log(const std::string& text);

    const CServerConfig& m_Config;
    const CAccountsManager& m_Accounts;
    CLogging* m_pLogging;
    std::mutex m_ClaimMutex;
    std::condition_variable m_Released;  // a claimed name was released
    std::set<std::string> m_Claimed;     // names being filed; guarded by m_ClaimMutex
    std::mutex m_NotingMutex;            // while a message that has to stay is named and noted
    std::shared_mutex m_RecordsInUse;    // shared while a drop file is filed; alone while stale records are removed
    std::mutex m_RecordFolderMutex;
    std::shared_ptr<const platform::FileDescriptor> m_RecordFolder;  // guarded by m_RecordFolderMutex
    struct OpenFolder {
        std::shared_ptr<const platform::FileDescriptor> fd;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::mutex m_FoldersMutex;
    std::map<std::string, OpenFolder> m_Folders;  // mailbox folders by path; guarded by m_FoldersMutex
    mutable std::mutex m_PendingMutex;
    std::set<std::string> m_Pending;  // guarded by m_PendingMutex
};
