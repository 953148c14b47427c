#pragma once
// The road of one mail: a file in the store (drop) folder is parsed, its destinations are collected, and it is
// copied under its own name into the data folder of every account it is addressed to. The drop file goes only
// when every one of those accounts holds the message.
//
// Nothing in the drop folder is trusted but the drop files themselves, since the mail server writes there: a
// mailbox folder is reached through the account's mailbox in the mail store (CMailBox::OpenFolder, the one rule for
// what a mailbox folder is, which the POP3 listing follows too): without following a link on the way and only when
// it is the service user's own. MakeFolders makes the record folder and the mailbox folders in the drop folder before
// filing starts, so that nobody else can have taken their names first.
//
// Exactly once: each account's copy is written whole under a hidden name in its folder (one the mailbox listing
// never shows) and synced; then the drop file's filing record (in the service's own folder ".filing" of the drop
// folder, which the sweep and the watch pass over) notes durably that the account holds the message; only then is
// the copy renamed to its mail name, and the moment of that rename kept on it as its arrival (MailArrival.h), by which
// the listing orders mail whoever owns the file later. An offer after a crash finishes the hidden copy of a noted
// account and never files again for a noted account whose copy is gone (its reader deleted it), so a message reaches
// each account once, whatever the moment of a kill and however often it is offered while another account cannot take it
// yet. The record is replaced whole or not at all, and knows the message by its name and a digest of its bytes, so the
// same message is known again whatever its inode and times. The record goes with the drop file, and the drop file
// goes only while its name still names the file that was filed (a writer may reuse the name meanwhile): its name is
// taken away from the drop folder in one step (a rename into the record folder, under a private name that tells the
// filed file's inode), and only then is what was taken looked at: the filed file is removed, any other is given back
// (under its name where that is free, else under a new name of the drop writer's form) and filed in its turn. Where the
// record folder cannot be used, a message is still filed when every account takes its copy in that one offer
// (nothing has to be remembered then); otherwise it waits.
//
// Envelope: the mail server writes a block of x-sender and x-receiver lines at the top of a drop file, one
// x-receiver line for each recipient it accepted, blind copies included. Each account's copy keeps the x-sender lines
// and only the x-receiver lines of recipients whose mailbox is the copy's, so that no account learns who else the
// message went to; the drop file itself, and the digest by which its filing record knows it, stay as they are.
//
// Line ends: every copy ends its lines in CR LF, as POP3 sends them and as the listing's sizes count them, and ends
// in a line end (RETR sends one before the closing dot, so what LIST counts is what a client receives). Mail with a
// bare LF line end anywhere (written by hand or by a mail server that writes LF) has its line ends made CR LF as it
// is copied; all other mail is copied byte for byte, but for the envelope lines of other recipients and a last line
// end where it lacks one.
//
// Memory: only the message's header is read into memory (at most kMimeMaxHeaderBytes); the message is read through
// once in blocks for its digest and its line ends, and each copy streams from the drop file through the kernel (or,
// where line ends are made CR LF, through a small buffer), so filing needs memory of a header's size, never of a
// message's.
//
// A drop file the service holds open is filed unless the service itself filed it: when a writer renames another file
// onto its name meanwhile, it has lost its name, so it is kept under a new name in the drop folder and filed under
// that one (the other file is filed in its turn). While it is filed, a second name in the record folder (a held name)
// holds it where the system lets the service link the file (its own file, or one it may write to): a kill at any
// moment then leaves the message a name, which the next start or sweep gives back (FinishPrivateNames), and it is kept
// by a rename of that name, without a copy. Elsewhere the open file is the message's only hold until it is copied
// whole and synced; a kill before that loses it. Where it can be neither kept nor filed then (a full disk), the
// service holds it open and tries again at every sweep (KeepHeldAgain).
//
// Private names: what the filing puts in the record folder (or, where there is none, in the drop folder as a dot-name
// the sweep and the watch pass over) besides the records: ".held-" (a held name), ".taken-" (a drop file taken away at
// the end of its filing) and ".keep-" (a copy of a held drop file being written where no file of no name can be made;
// once whole and synced it takes a held name), each followed by the name of the drop file's record, so that what a
// kill leaves under them is finished or removed at the next start or sweep.
//
// Threads: the store watch's filing threads call in (and its monitor and sweep thread where it has none), and
// different drop files are filed at once. A drop file's name is claimed while it is filed, so no two threads ever
// file one file; a second offer of a claimed name waits until the first is done. The records' folder is cleaned
// (RemoveStaleRecords) only while no drop file is being filed. MakeFolders runs before the threads start.
//
// Results: FileDropFile tells the outcome (Outcome); ProcessFile gives the system's code for it, named below.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

class CAccounts;
class CServerConfig;
class FilingStoreFolder;
class CLogging;
class CMailStore;

class CMailFileProcessor {
  public:
    // What became of an offered drop file.
    enum class Outcome {
        NotHandled,   // no file of the store folder (wrong folder, empty path, gone)
        Unreadable,   // there, but it cannot be read now (or it changed while it was copied); it stays and is
                      // offered again
        Filed,        // every account it is addressed to holds it; the drop file is gone
        Unaddressed,  // it names no account; it stays
        Capped,       // its header is longer than what is read, so not all its recipients are known; it stays
        Incomplete,   // an account could not take its copy yet; it stays and is offered again
        Replaced,     // every account it is addressed to holds it, but another file has taken its name meanwhile;
                      // that one stays and is offered in its turn
    };

    // The service's own folder in the drop folder: the filing records, and the listing records (ListingRecord.h); a
    // dot-name the sweep and the watch pass over, whose changes the watch is not even told of.
    static constexpr char kRecordFolder[] = ".filing";
    // How long a drop file whose writer cannot be seen must be left alone before it is taken (HasSettled): only
    // where the store monitor lost track of the file's writer (DropWriters.h), so long that a live writer that
    // pauses is not cut.
    static constexpr std::chrono::seconds kSettleTime{60};
    // How long a hidden copy that nothing owns must have lain before RemoveLeftoverCopies removes it: longer than
    // any filing takes.
    static constexpr std::chrono::hours kLeftoverAge{1};

    // The store folder is the configuration's (ends in '/'); `mailStore` holds the accounts and their mailboxes,
    // loaded already. All three objects must outlive the processor.
    CMailFileProcessor(const CServerConfig& config, const CMailStore& mailStore, CLogging* log);

    // Results of ProcessFile, as the system numbers them.
    enum : int { PROCESS_HANDLED = 0, PROCESS_NOT_HANDLED = 1 };

    // Handles the file at the full path. PROCESS_NOT_HANDLED when the file was not handled at all (wrong folder,
    // empty path, unreadable file), else PROCESS_HANDLED whatever the delivery's outcome (FileDropFile tells it).
    int ProcessFile(const std::string& path);
    // The same for a drop file the caller holds open for reading (`fd`); -1 opens the path.
    int ProcessFile(const std::string& path, int fd);
    // The same with the outcome told.
    Outcome FileDropFile(const std::string& path, int fd = -1);

    // Makes the filing record folder and every account's mailbox folder that lies in the drop folder, as the
    // service user's own. An entry of such a name that belongs to another user (whoever may write drop files may
    // have made it) is first moved aside to a hidden name, with a log line that, for a mailbox folder, says where its
    // mail went and how it comes back. Before the filing threads start.
    void MakeFolders();
    // The mailbox folders of another user that the last MakeFolders found, with their mail no client sees from
    // there (each "<folder> of user <name>, now <where it went>" or ", left where it is"), for the service to say
    // once; taking them empties the list. Any thread.
    std::vector<std::string> TakeSetAside();

    // Drop files to offer again whatever their age, by name: those a passing failure kept (Unreadable, Incomplete)
    // and those whose writer still had them open (NoteStillWritten). Any thread.
    void NoteStillWritten(const std::string& path);
    bool IsPending(const std::string& name) const;
    // Forgets the waiting names that are not among `present` (the drop folder's names now).
    void KeepPendingOnly(const std::vector<std::string>& present);
    // For a drop file whose writer cannot be seen (the kernel grants no read lease on another user's file): true
    // when its last write lies the settle time back, or its size and time have stayed as an earlier look found them
    // for that long. Notes this look. Any thread.
    bool HasSettled(const std::string& path, const struct stat& st);
    // The settle time: kSettleTime unless set (tests shorten it). Before the filing starts.
    std::chrono::milliseconds GetSettleTime() const { return m_SettleTime; }
    void SetSettleTime(std::chrono::milliseconds time) { m_SettleTime = time; }
    // True for a drop file that was kept before because it names no account and that is as it was then (the same
    // file, size and times; `st` its status now): it would be kept again, so it is neither read nor logged again
    // until it changes or the service starts anew. Any thread.
    bool StillWaits(const std::string& path, const struct stat& st) const;

    // Removes the filing records whose drop file is gone (they outlived it in a crash, or someone removed the drop
    // file by hand), and anything in their folder that is no record: the listing records (ListingRecord.h) of the
    // accounts' mailbox folders stay.
    // First finishes what a filing cut short by a kill left under private names (FinishPrivateNames).
    void RemoveStaleRecords();
    // Removes the hidden copies (of the service's user, in the accounts' mailbox folders) that no filing record
    // names, once they have lain kLeftoverAge: what a filing cut short by a crash left behind, the drop file then
    // taken back or its record gone. Only while no drop file is being filed, so no filing in progress owns one.
    void RemoveLeftoverCopies();
    // Keeps and files the drop files held open since they lost their name to another file and could then be
    // neither kept under a name of their own nor filed (a full disk, say): each is tried again, and one kept is
    // filed under its new name. The sweep calls it at its end.
    void KeepHeldAgain();

    // Copies are written as files of no name and given their hidden name once whole; where the file system cannot
    // do that, they are written under the hidden name itself, as they are when this is false.
    bool m_NamelessCopies = true;

  private:
    enum class CopyResult { Copied, AlreadyThere, Failed };
    struct DropFile;
    struct PreparedCopy;
    // A held name of the drop file being filed (none where the system lets the service make none).
    struct HeldName {
        std::shared_ptr<const platform::FileDescriptor> folder;  // the record folder
        std::string name;                                        // empty: none
    };
    // Gives the file being filed on `fd` (the drop file `dropName`) a held name, where the system lets it.
    void MakeHeldName(const std::string& dropName, int fd, HeldName& held);
    // Removes the held name; with `keep`, leaves it where it is for FinishPrivateNames.
    void DropHeldName(HeldName& held, bool keep = false);
    // Whether the file of that status (with its held name, if any) has no name left but the held one.
    static bool LostItsName(const struct stat& st, const HeldName& held);
    // Notes a private name as in use by a filing thread, so that FinishPrivateNames leaves it alone; and forgets it.
    void UsePrivateName(const std::string& name);
    void LeavePrivateName(const std::string& name);
    // Finishes what a filing cut short left under the private names in `folder` (the record folder, or the drop
    // folder; `where` its path, ending in '/'; `records` the record folder or -1): a filed drop file taken away goes;
    // any other file taken away, and a held file that has no other name left, is given back (GiveBack), under its
    // drop name where its record tells it; a held name of a file that still has another goes; a copy begun goes.
    // Only while no drop file is delivered (MakeFolders, RemoveStaleRecords); the private names that a filing thread
    // uses meanwhile are left alone. `atStart` for MakeFolders, before anything is filed: a held file
    // given back under a new name keeps what its record notes of the mailboxes that hold it (CarryFiling).
    void FinishPrivateNames(int folder, const std::string& where, int records, bool atStart = false);
    // For a held drop file (open as `fd`) that lost its name `oldName` to another file and is given back as
    // `newName`: notes in the new name's record (in `records`) the mailboxes that its record under the old name notes
    // for these bytes and that hold their copy already, so that they are not given it again.
    void CarryFiling(int records, const std::string& oldName, int fd, const std::string& newName);
    // The name in the drop folder whose record name is `recordName`; empty where none has it.
    std::string DropNameFor(const std::string& recordName);
    // Puts a file that the filing set aside (`from` in the folder `fromDir`) back in the drop folder under `name`
    // where that is free, else (or with `name` empty) under a new name of the drop writer's form, so that it is filed
    // in its turn; the drop folder is synced. The new name goes to `given` (empty: its own). 0 or the errno; it then
    // stays where it is.
    int GiveBack(int fromDir, const std::string& from, const std::string& name, std::string& given);
    // Adds one mailbox folder of another user to what TakeSetAside gives.
    void NoteSetAside(const std::string& note);
    // Opens the account's folder (made when missing) for the copy, through its mailbox. False (logged) when it cannot
    // be used.
    bool OpenMailbox(const DropFile& drop, const CAccounts& account, FilingStoreFolder& store, PreparedCopy& copy);
    // Notes in each copy the envelope lines of the drop file it leaves out: every x-receiver line that names a
    // recipient whose mailbox is not the copy's, so that no account learns who else the message went to.
    void NoteLeftOutLines(const DropFile& drop, const std::vector<std::unique_ptr<PreparedCopy>>& copies) const;
    // Writes the drop file's bytes whole and synced under the copy's hidden name, without the envelope lines it
    // leaves out, and ending in a line end. False (logged) when it cannot.
    bool WriteHidden(const DropFile& drop, PreparedCopy& copy);
    // Logs that the copy to `target` in the copy's folder failed with `err`; false.
    bool CopyFailed(const DropFile& drop, const PreparedCopy& copy, int err, const std::string& target);
    // Renames a hidden copy after the drop file, never replacing an existing file. An existing file with the same
    // bytes counts as the message already delivered; another message of that name, or a name unfit for a mailbox,
    // makes the copy take a name of the drop writer's form instead. Its folder is not synced here.
    CopyResult NameCopy(const DropFile& drop, PreparedCopy& copy);
    Outcome Deliver(DropFile& drop, const std::vector<const CAccounts*>& accounts);
    // Keeps the message of a drop file held open as `fd` (status `st`) whose name another file's rename took while
    // it was held (it has no name left but `held`, and this service did not file it) under a new name of the drop
    // writer's form in the drop folder, whose full path `kept` receives: its held name is renamed to it where it has
    // one, else it is copied whole and synced. False (logged) when it cannot be kept. `tell` false leaves a failure
    // unlogged.
    bool KeepNameless(const std::string& path, int fd, const struct stat& st, HeldName& held, std::string& kept,
                      bool tell = true);
    // The body of FileDropFile; `used` receives the descriptor it filed from, when it opened one itself.
    Outcome FileOffered(const std::string& path, int fd, platform::FileDescriptor& used, HeldName& held);
    // Holds a duplicate of `fd`, a drop file of no name whose filing failed, for KeepHeldAgain. Logged.
    void HoldNameless(const std::string& path, int fd);
    // Notes a drop file as filed by this service (FiledHere), once it is gone from the drop folder or another file
    // has its name.
    void NoteFiled(const struct stat& st);
    // Whether this service filed the drop file of that status: a file held open whose name is gone was filed by
    // another offer, not taken by another file's rename.
    bool FiledHere(const struct stat& st) const;
    // Keeps a drop file the service's user may not read offered at every sweep, and says so once.
    Outcome CannotRead(const std::string& path, const std::string& name);
    // Claims a drop file's name for the calling thread, waiting while another thread holds it (for the length of
    // one filing).
    void Claim(const std::string& name);
    void Release(const std::string& name);
    void SetPending(const std::string& name, bool pending);
    // The folder of the filing records (in the drop folder, the service user's own), made when `create` says so;
    // null with errno set (ENOENT: there is none yet), and `why` (when given) saying why. The descriptor stays open
    // while a holder uses it.
    std::shared_ptr<const platform::FileDescriptor> RecordFolder(bool create, std::string* why = nullptr);
    // The record folder as RecordFolder opened it last, without a look or a log line: null where it was not.
    std::shared_ptr<const platform::FileDescriptor> OpenedRecordFolder();
    void Log(const std::string& text);

    const CServerConfig& m_Config;
    const CMailStore& m_MailStore;
    CLogging* m_pLogging;
    std::mutex m_ClaimMutex;
    std::condition_variable m_Released;  // a claimed name was released
    std::set<std::string> m_Claimed;     // names being filed; guarded by m_ClaimMutex
    std::shared_mutex m_RecordsInUse;    // shared while a drop file is filed; alone while stale records are removed
    std::mutex m_SetAsideMutex;
    std::vector<std::string> m_SetAside;  // guarded by m_SetAsideMutex
    std::mutex m_RecordFolderMutex;
    std::shared_ptr<const platform::FileDescriptor> m_RecordFolder;  // guarded by m_RecordFolderMutex
    // A look at a drop file whose writer cannot be seen: what it was, and when.
    struct Look {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
        std::chrono::steady_clock::time_point at;
    };
    // A drop file as it was when it was kept for naming no account.
    struct Kept {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
        struct timespec changed {};
    };
    mutable std::mutex m_PendingMutex;
    std::set<std::string> m_Pending;      // guarded by m_PendingMutex
    std::set<std::string> m_Unreadable;   // told in the log already; guarded by m_PendingMutex
    std::map<std::string, Look> m_Looks;  // guarded by m_PendingMutex
    std::map<std::string, Kept> m_Kept;   // told in the log already; guarded by m_PendingMutex
    std::chrono::milliseconds m_SettleTime{kSettleTime};
    // The drop files this service filed last, by what identifies a file held open.
    struct Filed {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
    };
    static constexpr size_t kFiledRemembered = 4096;
    mutable std::mutex m_FiledMutex;
    std::deque<Filed> m_Filed;  // guarded by m_FiledMutex; oldest first
    // The drop files of no name that are held for KeepHeldAgain, each with the path it had; at most kHeldNameless.
    struct Nameless {
        std::string path;
        platform::FileDescriptor fd;
    };
    static constexpr size_t kHeldNameless = 256;
    std::mutex m_NamelessMutex;
    std::vector<Nameless> m_Nameless;  // guarded by m_NamelessMutex
    std::mutex m_PrivateMutex;
    std::set<std::string> m_PrivateInUse;  // private names a filing thread uses now; guarded by m_PrivateMutex
};
