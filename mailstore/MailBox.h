#pragma once
// CMailBox: one mailbox folder, the ".eml" files filed for an account, and its listing, numbered from 1 in listing
// order. The counters the POP3 commands report live in the session record, which every operation takes.
//
// The road of a mailbox, filing in and POP3 out. Filing in (MailFileProcessor.h): before the filing threads start,
// each mailbox folder in the drop folder is opened and made (OpenFolder); each copy of a drop file then takes the
// folder from OpenFolder, is written whole under a hidden name that the listing never shows, and once the filing
// record notes it, renamed to its mail name. POP3 out: a login takes the account's mailbox from the mail store
// (MailStore.h), sets its lock flag (TryLock), lists the folder through the same opening (GetMailboxInfo) and gives
// the session a copy of the listing (CopyMailBoxForSession) that keeps the folder it was listed from open. The
// session's commands then read (OpenMessageFile, openat), mark (DeleteMessage) and unmark (ResetDeleteMarks)
// messages of that copy, and QUIT removes the marked ones (CommitDeletes, unlinkat), so a message is always opened
// and removed in the folder it was listed from, whatever its path names meanwhile. The session's end clears the
// account's lock flag (Unlock).
//
// One rule says what a mailbox folder is, for filing and listing alike (OpenFolder): reached without following a
// link below where its walk starts, the service user's own, and writable by no one else.
//
// Threads: the lock flag, the folder kept open and the remembered listing are guarded by the mailbox's own lock,
// so filing threads and POP3 sessions use one mailbox at once. The entries (and the folder they were listed from)
// belong to whoever holds the lock flag (a session lists and copies the account's mailbox only while it holds it)
// or, in a session's copy, to the session's thread. The folder, the walk's start, the logging and the listing
// settings are set before the mailbox is shared (the mail store sets them when it makes it) and only read after.
//
// Results: the mailbox codes below, MAILBOX_OK (0) for success and a negative code for why not, as the system
// numbers them; the listing answers bool.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "mailstore/POP3SessionInfo.h"
#include "platform/FileDescriptor.h"

namespace platform {
class FolderStream;
}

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
// control characters. Filing gives a drop file of another name a name of this kind; the listing shows a file of
// another name by its digest (UniqueIdOf).
bool IsSafeMailFileName(const std::string& name);

// Whether a file name (no folder) can serve as a unique id on the POP3 wire as it is: a mail file's name of 1 to 70
// characters from '!' to '~' (RFC 1939). Filing gives every copy such a name; a file put into a mailbox folder by
// other means may have another.
bool IsPOP3UniqueId(const std::string& name);
// The unique id of a listed file: its name when that fits, else the 64 hex digits of the SHA-256 digest of its name,
// the same at every session and never a fitting name (those all end in ".eml").
std::string UniqueIdOf(const std::string& name);

// One listed file.
struct CMailBoxMessage {
    enum : int { FLAG_DELETED = 1, FLAG_RETRIEVED = 2, FLAG_TOP_SENT = 4 };

    std::string m_Path;   // full path, as the log shows it; the file is reached by its name in the listed folder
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
    virtual ~CMailBox();
    // A session's copy is made by CopyMailBoxForSession.
    CMailBox(const CMailBox&) = delete;
    CMailBox& operator=(const CMailBox&) = delete;

    void SetLogging(CLogging* log) { m_pLogging = log; }
    CLogging* GetLogging() const { return m_pLogging; }

    // The mailbox folder, open, or why it is not.
    struct OpenedFolder {
        std::shared_ptr<const platform::FileDescriptor> fd;  // null when the folder was not taken
        std::string refusal;  // why an existing folder was not taken; empty when it was, or when `error` says why not
        int error = 0;        // the errno of an open or mkdir that failed (ENOENT: the folder is not there)

        bool Ok() const { return fd != nullptr; }
        // What went wrong, for a log line: the refusal, else the error's text.
        std::string Why() const;
    };
    // Gives the walk's start (GetWalkFrom) opened already, or -1 (OpenFolder then opens it itself). It is asked only
    // when the folder has to be opened anew, so a caller that holds the walk's start opens it only then.
    using WalkStart = std::function<int()>;
    // Opens the mailbox folder, for filing and listing alike, by the one rule for a mailbox folder
    // (platform::OpenOwnedFolder): reached from the walk's start (SetFolder) without following a link, taken only when
    // it belongs to the service's user and no one else may write it; `create` makes a missing last folder. The folder
    // stays open for the next use, which takes it again while one look at its path shows that the path still names
    // that very folder and that it may still be trusted; otherwise it is opened anew. The descriptor stays open while
    // a holder uses it. Any thread.
    OpenedFolder OpenFolder(bool create, const WalkStart& walkStart = {});

    // How many mailbox folders may be kept open at once, shared by the mailboxes of one store; past it, a folder is
    // opened afresh at each use.
    class FolderBudget {
      public:
        explicit FolderBudget(int folders) : m_Left(folders) {}
        bool Take();
        void Give() { ++m_Left; }

      private:
        std::atomic<int> m_Left;
    };
    // Null (the default): no bound. The budget must outlive the mailbox. Before the mailbox is shared.
    void SetFolderBudget(FolderBudget* budget) { m_pBudget = budget; }

    // Lists the folder's regular ".eml" files (extension in any case; symbolic links and sub-folders left out; a name
    // that cannot go on the wire as it is goes by its digest, UniqueIdOf) into the entries, and adds them to the
    // session's current count and total size. The folder is opened by OpenFolder; one that is not there, cannot be
    // opened or is not to be trusted gives False and an empty listing, with a log entry that says why. The entries keep
    // the folder they were listed from open for OpenMessageFile and CommitDeletes.
    //
    // What the last listing showed comes first, in its order, as far as its files are still there (ListingRecord.h:
    // the record lies beside the folder, in the service's own record folder, when SetListingRecords named one); then
    // what no listing has shown yet, in the order it arrived; and the record is written anew when the listing differs
    // from it. So a message once listed stays listed, in its place, until it is deleted, whatever is moved, copied or
    // restored into the folder meanwhile and across a restart, and a file that comes into the folder by hand comes
    // after everything listed before it, even one that was listed once and went: a client that keeps mail on the
    // server never sees a listed message drop out and come back as new.
    //
    // A message arrived when it got its name in the folder (MailArrival.h): filing keeps that moment on each copy,
    // and a listed file that came in by other means has it kept when it is first listed, so a change of its owner or
    // mode (a hand-over of the folder to another user and back) leaves its place as it was. Files of one millisecond
    // go by name. So without a record too (a folder listed by an earlier build, or whose record folder cannot be
    // used), a message once listed stays among the first kMaxListedMessages until it is deleted, whatever names later
    // mail has and whoever owned the files meanwhile. A file moved or copied into the folder by hand arrives when it
    // is put there, whatever modification time it brings along; one no listing shows whose modification time is set
    // anew arrives anew.
    //
    // Only the first arrivals can make a listing, so a listing keeps a window of them rather than sorting them all.
    // For a big folder it also remembers that window with the folder's change stamp (device, inode, change and
    // modification times, size): a folder whose stamp has not changed since holds the same names, so the next listing
    // only looks at the files of the window, and a folder of 100,000 messages is not read at every login. Any change
    // of the folder's entries changes its stamp; a folder changed within the last moments before it was read is not
    // remembered that way, since a change in the same tick of the clock could leave the stamp as it was. Mail that
    // arrives later comes after every file that was there before, so a window whose files all arrived a while before
    // the folder was read also serves once the folder has changed: its files that are gone are passed over, and only
    // when too few are left is the folder read again. A file's arrival only moves later (a message put back under a
    // name the record knows as gone arrives when it is put back; without a record, one put back with the time it had
    // kept in this folder is found in its old place by a later whole read), so a file outside the window stays
    // outside it, and one of the window whose arrival moved makes the listing read the folder anew. A window is read
    // against what the record then held as shown; a name shown then that the record lost and whose file is there is
    // missing from it, and the folder is read anew.
    bool GetMailboxInfo(POP3SessionInfo& session, const StopTest& stop = {});

    // The record folder of the listing's record (ListingRecord.h), and the folder its walk starts from (the drop
    // folder); empty (the default): no record, and the listing goes by arrivals alone. Before the mailbox is shared.
    void SetListingRecords(const std::string& records, const std::string& walkFrom);

    // How a listing reads a folder. Tests make the window small and remember small folders at once.
    struct ListingSettings {
        size_t window = 128;         // the first arrivals a listing keeps; more than kMaxListedMessages
        size_t rememberFrom = 1000;  // a folder of this many entries or more is remembered
        int settleSeconds = 2;       // how long a folder, or else every file of its window, must have been unchanged
                                     // before it is remembered
    };
    void SetListingSettings(const ListingSettings& settings);
    // Whether the last listing was remembered for the next one (for tests).
    bool IsListingRemembered() const;
    // How often listings have read the whole folder (for tests).
    size_t GetFolderReads() const { return m_FolderReads.load(std::memory_order_relaxed); }

    // The entry at a 0-based index, or null when the index is outside the login count or the listing.
    CMailBoxMessage* GetMessage(const POP3SessionInfo& session, int index);
    const CMailBoxMessage* GetMessage(const POP3SessionInfo& session, int index) const;

    // By 1-based message number; MAILBOX_OK, MAILBOX_NO_SUCH_MESSAGE or MAILBOX_MESSAGE_DELETED.
    // The file name: the path after its last '/'.
    int GetMessageFileName(const POP3SessionInfo& session, int number, std::string& name) const;
    // The message's unique id (UniqueIdOf its file name).
    int GetMessageUniqueId(const POP3SessionInfo& session, int number, std::string& id) const;
    int GetMessageSize(const POP3SessionInfo& session, int number, uint64_t& size) const;
    // Marks the message deleted and takes it out of the current count and total size; the file stays until
    // CommitDeletes.
    int DeleteMessage(POP3SessionInfo& session, int number);
    // Unmarks every message marked deleted, puts them back into the counters and sets the last message to 0;
    // returns how many were unmarked.
    int ResetDeleteMarks(POP3SessionInfo& session);
    // Notes that the message was sent (CMailBoxMessage::FLAG_RETRIEVED or FLAG_TOP_SENT) and makes it the last
    // message; MAILBOX_NO_SUCH_MESSAGE when there is no such message.
    int NoteMessageSent(POP3SessionInfo& session, int number, int flag);
    // Removes the file of every marked message from the folder it was listed from and drops those entries; clears
    // the lock flag. MAILBOX_OK when
    // every file was removed, MAILBOX_NO_SUCH_MESSAGE when one was already gone, MAILBOX_DELETE_FAILED when one
    // could not be removed (that file is listed again at the next login).
    int CommitDeletes(POP3SessionInfo& session);
    // Opens the message's file in the folder it was listed from, for reading, without following a symbolic link; it
    // must still be a regular file.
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
    // it (the drop folder, for a mailbox inside it); empty: from the folder's parent. Before the mailbox is shared;
    // a folder kept open is let go.
    void SetFolder(const std::string& folder, const std::string& walkFrom = {});
    const std::string& GetWalkFrom() const { return m_WalkFrom; }
    int GetEntryCount() const { return static_cast<int>(m_Entries.size()); }

    // The maildrop lock flag: set while a POP3 session holds the account's mailbox.
    bool IsLocked() const;
    void SetLocked(bool locked);
    // Sets the flag unless it is set; true when this call set it.
    bool TryLock();
    // The holder's last act: clears the flag and lets go of the folder its listing was read from (a session's copy
    // keeps its own hold on it). The entries stay as the last listing.
    void Unlock();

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
    using NameSet = std::unordered_set<std::string>;
    // A file that may be listed, as the folder's reading found it.
    struct Candidate {
        int64_t arrived = 0;  // when it arrived (MailArrival.h), in milliseconds
        std::string name;
        uint64_t size = 0;
        ino_t inode = 0;
        bool keep = false;  // its arrival is not kept on it yet, and this process may keep it

        // Listing order: first arrived first, then by name.
        bool operator<(const Candidate& other) const;
    };
    // The window of a big folder's first arrivals, as of its stamp.
    struct RememberedListing {
        FolderStamp stamp;
        std::vector<Candidate> files;  // in listing order
        bool more = false;             // files were left out of the window
        NameSet shown;                 // what the last listing had shown when the folder was read: not in the window
        // More files than the window holds, and every file of it arrived at least the settle time before the folder
        // was read: whatever was not read, or arrived since, comes after the window, so the window serves after the
        // folder changed as long as enough of its files are still there.
        bool sealed = false;
    };
    enum class ListingEnd { Full, Stopped, OutOfNames, Gone };
    // How the candidates of a listing are looked at: not again (just read), or again, each, as a remembered
    // window's are, where one gone or no longer a regular file ends the listing (Strict) or is passed over.
    enum class Look { None, Strict, PassOverGone };

    // Lists the recorded names (what the last listing showed, in its order) whose files are still there; the others
    // go to `missing`.
    ListingEnd ListRecorded(int folderFd, const std::vector<std::string>& recorded, std::vector<std::string>& missing,
                            POP3SessionInfo& session, const StopTest& stop);
    // Lists what no listing has shown (`shown` are the names the last one showed), in the order it arrived, from a
    // remembered window or the folder read anew; a file of a `gone` name was put back by hand and arrived when it was
    // put there.
    ListingEnd ListArrivals(platform::FolderStream& dir, const NameSet& shown, const NameSet& gone,
                            POP3SessionInfo& session, const StopTest& stop);
    // Lists from the candidates, in listing order and passing over the `shown` names, into the entries and the
    // session's counters, and keeps on each listed file the arrival it was listed by where it does not hold it yet.
    // Gone: a file looked at again is not as it was remembered (its arrival moved, or, Strict, it is gone), so the
    // window may hold the wrong files.
    ListingEnd ListCandidates(int folderFd, ino_t folderInode, const std::vector<Candidate>& files, Look look,
                              const NameSet& shown, const NameSet& gone, POP3SessionInfo& session,
                              const StopTest& stop);
    // Reads the folder (of inode `folderInode`) and keeps the `window` first arrivals that may be listed and are not
    // among the `shown` names, in listing order. `more` tells whether a file that may be listed was left out for the
    // window; the result is the number of entries read.
    size_t ReadCandidates(platform::FolderStream& dir, ino_t folderInode, size_t window, const NameSet& shown,
                          const NameSet& gone, std::vector<Candidate>& files, bool& more);
    // The record folder opened, or closed when there is none (or it is not to be trusted).
    platform::FileDescriptor OpenRecords() const;

    // The entry of a 1-based number, or the result code that says why there is none.
    int Find(const POP3SessionInfo& session, int number, const CMailBoxMessage*& entry) const;

    // The remembered listing, under the mailbox's lock.
    std::shared_ptr<const RememberedListing> Remembered() const;
    void Remember(std::shared_ptr<const RememberedListing> listing);

    // The folder kept open between uses, with what identifies it.
    struct KeptFolder {
        std::shared_ptr<const platform::FileDescriptor> fd;
        dev_t device = 0;
        ino_t inode = 0;
    };
    // Keeps `fd` (just opened) for the next use, when the budget allows. Lets go of `stale` (a kept folder found
    // changed) when it is still the one kept. Each takes the mailbox's lock.
    void Keep(const std::shared_ptr<const platform::FileDescriptor>& fd);
    void LetGo(std::shared_ptr<const platform::FileDescriptor> stale);

    mutable std::mutex m_Mutex;  // guards m_Lock, m_Kept and m_Remembered
    int m_Lock = 0;
    std::string m_Folder;
    std::string m_WalkFrom;
    std::string m_Records;          // the listing record's folder; empty: none
    std::string m_RecordsWalkFrom;  // where the way to it is walked from
    std::vector<CMailBoxMessage> m_Entries;
    std::shared_ptr<const platform::FileDescriptor> m_Listed;  // the folder the entries were listed from
    CLogging* m_pLogging;
    FolderBudget* m_pBudget = nullptr;
    KeptFolder m_Kept;
    ListingSettings m_Settings;
    std::shared_ptr<const RememberedListing> m_Remembered;  // the last listing of a big folder, or null
    std::atomic<size_t> m_FolderReads{0};
};

// Gives a session its own copy of an account's mailbox: lock flag, folder, logging, the folder the entries were
// listed from, and the entries appended.
void CopyMailBoxForSession(CMailBox& to, const CMailBox& from);
