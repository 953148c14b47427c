#pragma once
// CMailBox: the listing of one mailbox folder, the ".eml" files filed for an account, numbered from 1 in listing
// order. The counters the POP3 commands report live in the session record, which every operation takes.
//
// Threads: a CMailBox has no lock of its own and belongs to one thread at a time. An account's lock flag is set
// and cleared only under the POP3 server's maildrop lock; the session that set it is the only one to list and
// copy the account's own mailbox until it clears it, and then works on its own copy.
// GetFolder (and so CAccounts::GetDataFolder) may be called from any thread at any time, since the folder is set
// once while the configuration loads and never changes afterwards.
//
// Results: the mailbox codes below, MAILBOX_OK (0) for success and a negative code for why not, as the system
// numbers them; the listing answers bool.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/POP3SessionInfo.h"
#include "platform/FileDescriptor.h"

class CLogging;

// Results of the mailbox operations.
enum : int {
    MAILBOX_OK = 0,
    MAILBOX_NO_SUCH_MESSAGE = -22,
    MAILBOX_MESSAGE_DELETED = -23,
    MAILBOX_DELETE_FAILED = -24,  // CommitDeletes: a marked file could not be removed and stays in the folder
};

// Whether a file name (no folder) is a mail file's: something before the ".eml" extension, in any case. The mailbox
// listing shows only such files, so the drop folder files only such files.
bool IsMailFileName(const char* name);
// Whether a mail file's name can serve as its unique id on the POP3 wire: a mail file's name without blanks or
// control characters. The listing shows no other file; filing gives a drop file of another name a name of this
// kind.
bool IsSafeMailFileName(const std::string& name);

// One listed file.
struct CMailBoxMessage {
    enum : int { FLAG_DELETED = 1, FLAG_RETRIEVED = 2, FLAG_TOP_SENT = 4 };

    std::string m_Path;   // full path
    uint64_t m_Size = 0;  // bytes, as found at listing time
    int m_Flags = 0;

    bool IsDeleted() const { return (m_Flags & FLAG_DELETED) != 0; }
};

class CMailBox {
  public:
    // At most this many messages are listed at one login; the rest wait for a later one.
    static constexpr int kMaxListedMessages = 51;

    // Asked before each file of a listing; true ends the listing early (the service's stop or pause).
    using StopTest = std::function<bool()>;

    // `log` receives the listing's entries in the pop3send log; null: no logging.
    explicit CMailBox(CLogging* log = nullptr) : m_pLogging(log) {}
    virtual ~CMailBox() = default;
    CMailBox(const CMailBox&) = default;
    CMailBox& operator=(const CMailBox&) = default;

    void SetLogging(CLogging* log) { m_pLogging = log; }
    CLogging* GetLogging() const { return m_pLogging; }

    // Lists the folder's regular ".eml" files (extension in any case, symbolic links, sub-folders and names that
    // IsSafeMailFileName refuses left out), sorted by name, into the entries and adds them to the session's current
    // count and total size. The folder is opened as OpenOwnedFolder does (see SetFolder); one that is not there,
    // cannot be opened or is not to be trusted gives False and an empty listing, with a log entry that says why.
    //
    // Only the smallest names can make a listing, so a listing keeps a window of them rather than sorting them all.
    // For a big folder it also remembers that window with the folder's change stamp (device, inode, change and
    // modification times, size): a folder whose stamp has not changed since holds the same names, so the next listing
    // only looks at the files of the window, and a folder of 100,000 messages is not read at every login. Any
    // change of the folder's entries changes its stamp; a folder changed within the last moments before it was read
    // is not remembered, since a change in the same tick of the clock could leave the stamp as it was.
    bool GetMailboxInfo(POP3SessionInfo& session, const StopTest& stop = {});

    // How a listing reads a folder. Tests make the window small and remember small folders at once.
    struct ListingSettings {
        size_t window = 128;         // the smallest names a listing keeps; more than kMaxListedMessages
        size_t rememberFrom = 1000;  // a folder of this many entries or more is remembered
        int settleSeconds = 2;       // how long a folder must have been unchanged before it is remembered
    };
    void SetListingSettings(const ListingSettings& settings) {
        m_Settings = settings;
        m_Remembered.reset();
    }
    // Whether the last listing was remembered for the next one (for tests).
    bool IsListingRemembered() const { return m_Remembered != nullptr; }

    // The entry at a 0-based index, or null when the index is outside the login count or the listing.
    CMailBoxMessage* GetMessage(const POP3SessionInfo& session, int index);
    const CMailBoxMessage* GetMessage(const POP3SessionInfo& session, int index) const;

    // By 1-based message number; MAILBOX_OK, MAILBOX_NO_SUCH_MESSAGE or MAILBOX_MESSAGE_DELETED.
    // The file name (the path after its last '/') is the message's unique id.
    int GetMessageFileName(const POP3SessionInfo& session, int number, std::string& name) const;
    int GetMessageSize(const POP3SessionInfo& session, int number, uint64_t& size) const;
    // Marks the message deleted and takes it out of the current count and total size; the file stays until
    // CommitDeletes.
    int DeleteMessage(POP3SessionInfo& session, int number);
    // Unmarks every message marked deleted, puts them back into the counters and sets the last message to 0;
    // returns how many were unmarked.
    int ResetDeleteMarks(POP3SessionInfo& session);
    // Removes the file of every marked message and drops those entries; clears the lock flag. MAILBOX_OK when
    // every file was removed, MAILBOX_NO_SUCH_MESSAGE when one was already gone, MAILBOX_DELETE_FAILED when one
    // could not be removed (that file is listed again at the next login).
    int CommitDeletes(POP3SessionInfo& session);
    // Opens the message's file for reading without following a symbolic link; it must still be a regular file.
    // On MAILBOX_OK `file` holds the open descriptor, now the caller's; a file that is gone or no longer a regular
    // file gives MAILBOX_NO_SUCH_MESSAGE and leaves `file` closed.
    int OpenMessageFile(const POP3SessionInfo& session, int number, platform::FileDescriptor& file) const;

    // The session counters.
    static int GetMessageCount(const POP3SessionInfo& session) { return session.m_CurrentCount; }
    static int GetLoginMessageCount(const POP3SessionInfo& session) { return session.m_LoginCount; }
    static uint64_t GetTotalSize(const POP3SessionInfo& session) { return session.m_TotalSize; }
    static int GetLastMessage(const POP3SessionInfo& session) { return session.m_LastMessage; }

    const std::string& GetFolder() const { return m_Folder; }
    // `walkFrom`: the folder from which the way to this one is walked without following links when it lies below
    // it (the drop folder, for a mailbox inside it); empty: from the folder's parent.
    void SetFolder(const std::string& folder, const std::string& walkFrom = {}) {
        m_Folder = folder;
        m_WalkFrom = walkFrom;
    }
    const std::string& GetWalkFrom() const { return m_WalkFrom; }
    int GetEntryCount() const { return static_cast<int>(m_Entries.size()); }

    // The maildrop lock flag; guarded by the POP3 server's maildrop lock, not by this object.
    bool IsLocked() const { return m_Lock != 0; }
    void SetLocked(bool locked) { m_Lock = locked ? 1 : 0; }

  private:
    friend void CopyMailBoxForSession(CMailBox& to, const CMailBox& from);

    // What identifies a folder's entries as they were: any change of an entry changes it.
    struct FolderStamp {
        dev_t device = 0;
        ino_t inode = 0;
        timespec changed{};
        timespec modified{};
        off_t size = 0;

        bool operator==(const FolderStamp& other) const;
    };
    // The window of a big folder's smallest names, as of its stamp.
    struct RememberedListing {
        FolderStamp stamp;
        std::vector<std::string> names;  // sorted
        bool more = false;               // names were left out of the window
    };
    enum class ListingEnd { Full, Stopped, OutOfNames, Gone };

    // Lists from the sorted candidate names into the entries and the session's counters. Gone: a remembered name
    // (`remembered`) is no longer there, so the folder is not as it was remembered.
    ListingEnd ListNames(int folderFd, const std::vector<std::string>& names, bool remembered, POP3SessionInfo& session,
                         const StopTest& stop);

    // The entry of a 1-based number, or the result code that says why there is none.
    int Find(const POP3SessionInfo& session, int number, const CMailBoxMessage*& entry) const;

    int m_Lock = 0;
    std::string m_Folder;
    std::string m_WalkFrom;
    std::vector<CMailBoxMessage> m_Entries;
    CLogging* m_pLogging;
    ListingSettings m_Settings;
    std::shared_ptr<const RememberedListing> m_Remembered;  // the last listing of a big folder, or null
};

// Gives a session its own copy of an account's mailbox: lock flag, folder, logging, and the entries appended.
void CopyMailBoxForSession(CMailBox& to, const CMailBox& from);
