#include "mailstore/MailFileProcessor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <set>
#include <vector>

#include "foundation/AccountsManager.h"
#include "foundation/FileDigest.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utility.h"
#include "mailstore/Destinations.h"
#include "mailstore/MailBox.h"
#include "mailstore/Message.h"
#include "mailstore/MimePart.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderStream.h"
#include "platform/FullIo.h"
#include "platform/HexDigit.h"
#include "platform/OwnedFolder.h"
#include "platform/PathText.h"
#include "platform/RegularFile.h"

namespace {

// Whether the file holds exactly `content`.
bool HoldsContent(int fd, const std::string& content) {
    std::string held;
    try {
        return platform::ReadWholeFile(fd, held) && held == content;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Writes `content` into a new file of the folder that has no name yet and syncs it. False with errno set;
// `unsupported` tells that the file system or the system cannot make such files at all, so a named temporary file
// must serve.
bool WriteNameless(int folder, const std::string& content, platform::FileDescriptor& out, bool& unsupported) {
    unsupported = false;
    out.Reset(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640));
    if (!out) {
        unsupported = true;
        return false;
    }
    return platform::WriteAll(out.Get(), content) && ::fsync(out.Get()) == 0;
}

// Gives the written file of no name `name` in the folder. False with errno set (EEXIST: the name is taken);
// `unsupported` tells that the system does not let this process name such a file.
bool LinkNameless(int file, int folder, const std::string& name, bool& unsupported) {
    unsupported = false;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", file);
    if (::linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // Without /proc a file of no name can still be named by its descriptor where the process may do so.
    if (::linkat(file, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
    if (errno != EEXIST)
        unsupported = true;
    return false;
}

// The same through a temporary name the mailbox listing never shows: `temp` gets the name of the written and
// synced file. False with errno set, and nothing left behind.
bool WriteTemp(int folder, const std::string& content, std::string& temp) {
    temp = ".tmp-" + CUtility::GetUniqueIdText();
    platform::FileDescriptor out(
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!out) {
        temp.clear();
        return false;
    }
    bool written = platform::WriteAll(out.Get(), content) && ::fsync(out.Get()) == 0;
    int err = errno;
    if (out.Close() != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        ::unlinkat(folder, temp.c_str(), 0);
        temp.clear();
        errno = err;
    }
    return written;
}

// The folder of the filing records, in the drop folder: a dot-name the sweep and the watch pass over, whose
// changes the watch is not even told of.
constexpr char kRecordFolder[] = ".filing";
// The most mailbox folders kept open between copies.
constexpr size_t kMaxKeptFolders = 256;
constexpr size_t kRecordDigits = 32;

// The filing record's name for a drop file, of the same length for any drop file name.
std::string RecordName(const std::string& dropName) {
    return DigestBytesHex("SHA256", dropName.data(), dropName.size()).substr(0, kRecordDigits);
}

// The first line of a filing record: the drop file it belongs to, by name (in hex digits, since a name may hold
// anything) and by the file itself, so that a record left behind never speaks for a later file of the same name.
std::string RecordIdentity(const std::string& dropName, const struct stat& st) {
    std::string line;
    platform::AppendHex(line, dropName.data(), dropName.size(), false);
    line +=
        Format(" %llu %lld %lld %ld\n", static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
               static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
    return line;
}

// The drop file name a record's first line names; false when the line is no identity line.
bool RecordDropName(const std::string& text, std::string& name) {
    const size_t blank = text.find(' ');
    if (blank == std::string::npos || blank == 0 || blank % 2 != 0 || text.find('\n') == std::string::npos)
        return false;
    name.clear();
    for (size_t i = 0; i < blank; i += 2) {
        const int high = platform::HexDigitValue(static_cast<unsigned char>(text[i]));
        const int low = platform::HexDigitValue(static_cast<unsigned char>(text[i + 1]));
        if (high < 0 || low < 0)
            return false;
        name += static_cast<char>(high * 16 + low);
    }
    return true;
}

}  // namespace

// The store folder while one drop file is filed, opened only when something needs it open.
class FilingStoreFolder {
  public:
    explicit FilingStoreFolder(const std::string& path) : m_Path(path) {}
    const std::string& Path() const { return m_Path; }
    // -1 with errno set when it cannot be opened.
    int Fd() {
        if (!m_Fd)
            m_Fd.Reset(::open(m_Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return m_Fd.Get();
    }

  private:
    const std::string& m_Path;  // ends in '/'
    platform::FileDescriptor m_Fd;
};

namespace {

// The filing record of one drop file while it is being filed: the accounts (by address) that hold the message. It
// is made only when a copy is noted, so a drop file filed in one go costs no more than a look for it.
class FilingRecord {
  public:
    FilingRecord(std::string name, std::string identity) : m_Name(std::move(name)), m_Identity(std::move(identity)) {}

    // Reads the record, if any, from the record folder (-1: there is none yet). A record of another drop file of
    // that name is taken as empty and started afresh when a copy is noted. False with errno set when the record
    // cannot be read.
    bool Open(int folder) {
        m_Folder = folder;
        if (folder < 0)
            return true;
        m_Fd.Reset(::openat(folder, m_Name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!m_Fd)
            return errno == ENOENT;
        std::string text;
        try {
            if (!platform::ReadWholeFile(m_Fd.Get(), text))
                return false;
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return false;
        }
        m_Current = text.compare(0, m_Identity.size(), m_Identity) == 0;
        // Only whole lines count: a line cut short by a crash names nobody.
        if (m_Current)
            for (size_t pos = m_Identity.size(), end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
                m_Held.insert(text.substr(pos, end - pos));
        return true;
    }

    bool Holds(const std::string& address) const { return m_Held.count(address) != 0; }

    // Notes that the account holds the message, on disk (the record's name too) before it returns. `folder` is the
    // record folder, made when it was missing.
    bool Add(int folder, const std::string& address) {
        const bool made = !m_Fd;
        if (made) {
            m_Folder = folder;
            m_Fd.Reset(
                ::openat(folder, m_Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        } else if (!m_Current && ::ftruncate(m_Fd.Get(), 0) != 0) {
            return false;
        }
        if (!m_Fd || !platform::WriteAll(m_Fd.Get(), (m_Current ? std::string() : m_Identity) + address + "\n") ||
            ::fdatasync(m_Fd.Get()) != 0)
            return false;
        m_Current = true;
        if (made && ::fsync(folder) != 0 && errno != EINVAL)
            return false;
        m_Held.insert(address);
        return true;
    }

    // Goes with the drop file.
    void Remove() {
        if (!m_Fd)
            return;
        m_Fd.Reset();
        ::unlinkat(m_Folder, m_Name.c_str(), 0);
    }

  private:
    std::string m_Name;
    std::string m_Identity;
    int m_Folder = -1;
    platform::FileDescriptor m_Fd;
    bool m_Current = false;  // the record on disk is this drop file's
    std::set<std::string> m_Held;
};

// A name of the drop writer's form ("<32 hex digits>.eml") for a copy that cannot have the drop file's name. It
// is the same at every offer of the same drop file, so an offer cut short and repeated finds its own copy again.
std::string DerivedName(const std::string& name, const std::string& content) {
    std::string both =
        DigestBytesHex("SHA256", name.data(), name.size()) + DigestBytesHex("SHA256", content.data(), content.size());
    std::string digest = DigestBytesHex("SHA256", both.data(), both.size());
    return (digest.size() >= 32 ? digest.substr(0, 32) : CUtility::GetUniqueIdText()) + ".eml";
}

}  // namespace

CMailFileProcessor::CMailFileProcessor(const CServerConfig& config, const CAccountsManager& accounts, CLogging* log)
    : m_Config(config), m_Accounts(accounts), m_pLogging(log) {}

void CMailFileProcessor::Log(const std::string& text) {
    if (m_pLogging)
        m_pLogging->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
}

std::shared_ptr<const platform::FileDescriptor> CMailFileProcessor::RecordFolder(bool create) {
    std::lock_guard<std::mutex> lock(m_RecordFolderMutex);
    struct stat st {};
    // A folder removed since it was opened takes no more records; whoever still holds it keeps it open.
    if (m_RecordFolder && (::fstat(m_RecordFolder->Get(), &st) != 0 || st.st_nlink == 0))
        m_RecordFolder.reset();
    if (m_RecordFolder)
        return m_RecordFolder;
    const std::string folder = m_Config.m_StoreFolder + kRecordFolder;
    // Most drop files are filed in one go and no record folder is ever made: one look tells there is none.
    if (!create && ::fstatat(AT_FDCWD, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return nullptr;
    platform::OwnedFolder opened = platform::OpenOwnedFolder(folder, create, m_Config.m_StoreFolder);
    if (!opened.Ok()) {
        if (!opened.refusal.empty()) {
            Log(Format("The filing record folder %s is not used: %s", folder.c_str(), opened.refusal.c_str()));
            errno = EPERM;
        } else {
            errno = opened.error;
        }
        return nullptr;
    }
    m_RecordFolder = std::make_shared<const platform::FileDescriptor>(std::move(opened.fd));
    return m_RecordFolder;
}

std::shared_ptr<const platform::FileDescriptor> CMailFileProcessor::KeptFolder(const std::string& folder) {
    OpenFolder kept;
    {
        std::lock_guard<std::mutex> lock(m_FoldersMutex);
        auto at = m_Folders.find(folder);
        if (at == m_Folders.end())
            return nullptr;
        kept = at->second;
    }
    // The path must still name that very folder (without a link at its end), and it must still be trusted; else it
    // is opened anew, and a refusal is told then.
    struct stat st {};
    const std::string path = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == kept.device && st.st_ino == kept.inode &&
        platform::Distrust(st).empty())
        return kept.fd;
    std::lock_guard<std::mutex> lock(m_FoldersMutex);
    m_Folders.erase(folder);
    return nullptr;
}

std::shared_ptr<const platform::FileDescriptor> CMailFileProcessor::KeepFolder(const std::string& folder,
                                                                               platform::FileDescriptor fd) {
    OpenFolder kept;
    struct stat st {};
    const bool known = ::fstat(fd.Get(), &st) == 0;
    kept.fd = std::make_shared<const platform::FileDescriptor>(std::move(fd));
    if (!known)
        return kept.fd;
    kept.device = st.st_dev;
    kept.inode = st.st_ino;
    std::lock_guard<std::mutex> lock(m_FoldersMutex);
    // A bounded number of descriptors: past it, the folders are opened afresh as they come.
    if (m_Folders.size() >= kMaxKeptFolders)
        m_Folders.clear();
    m_Folders[folder] = kept;
    return kept.fd;
}

void CMailFileProcessor::Claim(const std::string& name) {
    std::unique_lock<std::mutex> lock(m_ClaimMutex);
    m_Released.wait(lock, [&] { return m_Claimed.count(name) == 0; });
    m_Claimed.insert(name);
}

void CMailFileProcessor::Release(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(m_ClaimMutex);
        m_Claimed.erase(name);
    }
    m_Released.notify_all();
}

void CMailFileProcessor::SetPending(const std::string& name, bool pending) {
    std::lock_guard<std::mutex> lock(m_PendingMutex);
    if (pending)
        m_Pending.insert(name);
    else
        m_Pending.erase(name);
}

void CMailFileProcessor::NoteStillWritten(const std::string& path) {
    const size_t slash = path.rfind('/');
    SetPending(slash == std::string::npos ? path : path.substr(slash + 1), true);
}

bool CMailFileProcessor::IsPending(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_PendingMutex);
    return m_Pending.count(name) != 0;
}

void CMailFileProcessor::KeepPendingOnly(const std::vector<std::string>& present) {
    const std::set<std::string> there(present.begin(), present.end());
    std::lock_guard<std::mutex> lock(m_PendingMutex);
    std::erase_if(m_Pending, [&there](const std::string& name) { return there.count(name) == 0; });
}

void CMailFileProcessor::RemoveStaleRecords() {
    // Alone: a record being made or read by a filing thread is never taken for stale.
    std::unique_lock<std::shared_mutex> alone(m_RecordsInUse);
    const std::shared_ptr<const platform::FileDescriptor> held = RecordFolder(false);
    const int folder = held ? held->Get() : -1;
    platform::FileDescriptor copy(folder >= 0 ? ::dup(folder) : -1);
    platform::FolderStream dir(copy);
    if (!dir)
        return;
    // The copy shares its position with the folder's own descriptor, which an earlier walk left at the end.
    dir.Rewind();
    std::vector<std::string> stale;
    while (const dirent* entry = dir.Next()) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        platform::FileDescriptor record(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::string text;
        std::string dropName;
        struct stat st {};
        bool named = false;
        try {
            named = record && platform::ReadWholeFile(record.Get(), text, 64 * 1024) &&
                    RecordDropName(text, dropName) && RecordName(dropName) == name;
        } catch (const std::bad_alloc&) {
            continue;
        }
        // Kept while its drop file is there; anything else in the folder is no record of a waiting drop file.
        if (!named || ::fstatat(AT_FDCWD, (m_Config.m_StoreFolder + dropName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            stale.push_back(name);
    }
    for (const std::string& name : stale)
        ::unlinkat(folder, name.c_str(), 0);
}

// One account's copy of the message on its way into the account's folder: written whole and synced, then named.
struct CMailFileProcessor::PreparedCopy {
    const CAccounts* account = nullptr;
    std::string folder;                                   // the account's folder, ending in '/'
    std::shared_ptr<const platform::FileDescriptor> dir;  // that folder, open
    platform::FileDescriptor file;                        // the written copy while it has no name, or
    std::string temp;  // the temporary name it was written under, where it cannot be nameless

    PreparedCopy() = default;
    PreparedCopy(const PreparedCopy&) = delete;
    PreparedCopy& operator=(const PreparedCopy&) = delete;
    ~PreparedCopy() {
        if (!temp.empty())
            ::unlinkat(dir->Get(), temp.c_str(), 0);
    }
};

bool CMailFileProcessor::PrepareCopy(const std::string& content, const std::string& path, const CAccounts& account,
                                     FilingStoreFolder& store, const std::string& name, PreparedCopy& copy) {
    copy.account = &account;
    copy.folder = platform::WithSlash(account.GetDataFolder());
    copy.dir = KeptFolder(copy.folder);
    if (!copy.dir) {
        // A mailbox inside the drop folder is walked to from there; the drop folder is opened once for all of them.
        const bool inside = platform::IsBelowFolder(copy.folder, store.Path());
        platform::OwnedFolder dir =
            platform::OpenOwnedFolder(copy.folder, true, store.Path(), inside ? store.Fd() : -1);
        if (!dir.Ok()) {
            if (dir.refusal.empty())
                return CopyFailed(path, copy, dir.error, name);
            Log(Format("Mailbox folder %s of %s is not used: %s; the mail stays in the drop folder",
                       copy.folder.c_str(), account.m_MailboxName.c_str(), dir.refusal.c_str()));
            return false;
        }
        copy.dir = KeepFolder(copy.folder, std::move(dir.fd));
    }
    // The copy gets its name only once it is whole and on disk: a POP3 client never sees half a message.
    bool unsupported = !m_NamelessCopies;
    if (m_NamelessCopies && WriteNameless(copy.dir->Get(), content, copy.file, unsupported))
        return true;
    copy.file.Reset();
    if (unsupported && WriteTemp(copy.dir->Get(), content, copy.temp))
        return true;
    return CopyFailed(path, copy, errno, name);
}

bool CMailFileProcessor::CopyFailed(const std::string& path, const PreparedCopy& copy, int err,
                                    const std::string& target) {
    Log(Format(" Error %s on copy pop3 file %s to %s ", platform::ErrnoText(err).c_str(), path.c_str(),
               (copy.folder + target).c_str()));
    return false;
}

CMailFileProcessor::CopyResult CMailFileProcessor::NameCopy(const std::string& content, const std::string& path,
                                                            const std::string& name, PreparedCopy& copy) {
    // The names to try, in turn: the drop file's own (when a mailbox can show it), then one of the drop writer's
    // form that is the same at every offer, then fresh ones.
    std::string derived;
    auto nameAt = [&](int attempt) -> std::string {
        if (attempt == 0)
            return name;
        if (attempt <= 1) {
            if (derived.empty())
                derived = DerivedName(name, content);
            return derived;
        }
        return CUtility::GetUniqueIdText() + ".eml";
    };
    const int folder = copy.dir->Get();
    for (int attempt = IsSafeMailFileName(name) ? 0 : 1; attempt < 6; ++attempt) {
        const std::string target = nameAt(attempt);
        // An existing file is never replaced.
        bool linked = false;
        bool unsupported = false;
        if (copy.file) {
            linked = LinkNameless(copy.file.Get(), folder, target, unsupported);
            // The system does not let this process name it after all: through a temporary name instead.
            if (!linked && unsupported) {
                copy.file.Reset();
                if (!WriteTemp(folder, content, copy.temp)) {
                    CopyFailed(path, copy, errno, target);
                    return CopyResult::Failed;
                }
            }
        }
        if (!copy.file && !copy.temp.empty()) {
            linked = ::linkat(folder, copy.temp.c_str(), folder, target.c_str(), 0) == 0;
            const int err = errno;
            if (linked) {
                ::unlinkat(folder, copy.temp.c_str(), 0);
                copy.temp.clear();
            }
            errno = err;
        }
        if (linked) {
            if (target != name)
                Log(Format("Mail file %s is filed for %s as %s: %s", path.c_str(), copy.account->m_MailboxName.c_str(),
                           target.c_str(),
                           IsSafeMailFileName(name) ? "the mailbox holds another message of its name"
                                                    : "its name is not fit for a mailbox"));
            return CopyResult::Copied;
        }
        if (errno != EEXIST) {
            CopyFailed(path, copy, errno, target);
            return CopyResult::Failed;
        }
        // A file of that name is there already: this very message (an earlier offer ended before the drop file
        // was removed) or another message, which is never replaced.
        platform::FileDescriptor existing(
            ::openat(folder, target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (existing && HoldsContent(existing.Get(), content))
            return CopyResult::AlreadyThere;
    }
    CopyFailed(path, copy, EEXIST, name);
    return CopyResult::Failed;
}

int CMailFileProcessor::ProcessFile(const std::string& path) {
    return ProcessFile(path, -1);
}

int CMailFileProcessor::ProcessFile(const std::string& path, int fd) {
    const Outcome outcome = FileDropFile(path, fd);
    return outcome == Outcome::NotHandled || outcome == Outcome::Unreadable ? PROCESS_NOT_HANDLED : PROCESS_HANDLED;
}

CMailFileProcessor::Outcome CMailFileProcessor::FileDropFile(const std::string& path, int fd) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    Log(Format(" tarvik pop3 svr %s ProcessFile %s ", folder.c_str(), path.c_str()));
    if (path.empty() || slash == std::string::npos ||
        platform::WithSlash(folder) != platform::WithSlash(m_Config.m_StoreFolder))
        return Outcome::NotHandled;
    const std::string name = path.substr(slash + 1);
    // One thread at a time per drop file: the watch and the sweep may offer the same file at once. A second offer
    // waits for the first to end and then finds the file filed, or still there to be filed again.
    Claim(name);
    struct ClaimHeld {
        CMailFileProcessor& self;
        const std::string& name;
        ~ClaimHeld() { self.Release(name); }
    } claim{*this, name};

    // The file is read once; its bytes are parsed and copied as they are (the parser stops at a zero byte, a
    // copy never does).
    platform::FileDescriptor own;
    if (fd < 0) {
        // Never through a symbolic link; O_NONBLOCK keeps a FIFO from holding the open.
        own.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        fd = own.Get();
    } else if (!platform::IsStillNamed(fd, path)) {
        // Opened before another pass filed it: the message is no longer the drop folder's.
        fd = -1;
        errno = ENOENT;
    }
    std::string content;
    struct stat st {};
    bool read = false;
    try {
        read = fd >= 0 && platform::ReadWholeFile(fd, content, SIZE_MAX, &st);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    if (!read) {
        const int err = errno;
        Log(Format(" Error %s on open pop3 file %s ", platform::ErrnoText(err).c_str(), path.c_str()));
        // Gone (filed meanwhile) or no file to file at all; anything else may pass.
        const bool passing = err != ENOENT && err != ELOOP && err != EACCES;
        SetPending(name, passing);
        return passing ? Outcome::Unreadable : Outcome::NotHandled;
    }
    CMessage message(&m_Config, m_pLogging);
    message.OpenFileText(content);
    if (message.HeaderLostFields()) {
        // Some of its recipients may be among the fields passed over: filing it for the others would lose it for
        // them when the drop file goes.
        Log(
            Format("Mail file %s is kept: its header holds more than the %d fields that are read, so its recipients "
                   "cannot all be known",
                   path.c_str(), static_cast<int>(kMimeMaxFields)));
        SetPending(name, false);
        return Outcome::Capped;
    }
    CollectDestinations(m_Accounts, &message);
    Log(Format("found %d destination addresses", static_cast<int>(message.m_Destinations.size())));

    std::vector<const CAccounts*> accounts;
    for (const auto& destination : message.m_Destinations) {
        const CAccounts* account = FindDestinationAccount(m_Accounts, destination.Address);
        // An account named twice gets one copy.
        if (account && std::find(accounts.begin(), accounts.end(), account) == accounts.end())
            accounts.push_back(account);
    }
    if (accounts.empty()) {
        Log("no account found for any of the destinations.");
        SetPending(name, false);
        return Outcome::Unaddressed;
    }
    const Outcome outcome = Deliver(path, name, content, RecordIdentity(name, st), accounts);
    SetPending(name, outcome != Outcome::Filed);
    return outcome;
}

CMailFileProcessor::Outcome CMailFileProcessor::Deliver(const std::string& path, const std::string& name,
                                                        const std::string& content, const std::string& identity,
                                                        const std::vector<const CAccounts*>& accounts) {
    std::shared_lock<std::shared_mutex> inUse(m_RecordsInUse);
    FilingStoreFolder store(m_Config.m_StoreFolder);
    FilingRecord record(RecordName(name), identity);
    std::shared_ptr<const platform::FileDescriptor> recordFolder = RecordFolder(false);
    if ((!recordFolder && errno != ENOENT) || !record.Open(recordFolder ? recordFolder->Get() : -1)) {
        Log(Format("Mail file %s stays in the drop folder: its filing record cannot be read (%s)", path.c_str(),
                   platform::ErrnoText(errno).c_str()));
        return Outcome::Incomplete;
    }

    std::vector<const CAccounts*> missing;
    for (const CAccounts* account : accounts) {
        if (record.Holds(account->m_Address))
            Log(Format("Found mail for %s : %s (filed before)", account->m_MailboxName.c_str(), path.c_str()));
        else
            missing.push_back(account);
    }

    // Every copy is written whole and synced first, each by itself; this is the work that runs beside other
    // threads' filing.
    bool allHeld = true;
    std::vector<std::unique_ptr<PreparedCopy>> copies;
    for (const CAccounts* account : missing) {
        auto copy = std::make_unique<PreparedCopy>();
        if (PrepareCopy(content, path, *account, store, name, *copy))
            copies.push_back(std::move(copy));
        else
            allHeld = false;
    }

    // Then, one after the other, each copy gets its name, its folder is synced, and it is noted in the drop file's
    // record, but for the last of an offer that made all the others: the drop file goes right after it, and an
    // offer cut short before that finds the copy itself again. So a kill leaves at most one copy of a message named
    // but not noted, which the next offer would give again to an account whose reader deleted it meanwhile. A
    // message that has to stay (an account could not take its copy) goes through this under the noting lock, so
    // at most one such message is in that state at any moment, however many are filed at once.
    std::unique_lock<std::mutex> noting(m_NotingMutex, std::defer_lock);
    if (!allHeld)
        noting.lock();
    auto note = [&](const PreparedCopy& copy) {
        const std::shared_ptr<const platform::FileDescriptor> folder = RecordFolder(true);
        if (folder && record.Add(folder->Get(), copy.account->m_Address))
            return true;
        Log(Format("Mail file %s: the filing record cannot note %s (%s)", path.c_str(),
                   copy.account->m_MailboxName.c_str(), platform::ErrnoText(errno).c_str()));
        return false;
    };
    const PreparedCopy* unnoted = nullptr;
    for (size_t i = 0; i < copies.size(); ++i) {
        const PreparedCopy& copy = *copies[i];
        switch (NameCopy(content, path, name, *copies[i])) {
            case CopyResult::Copied:
                ::fsync(copy.dir->Get());
                Log(Format("Found mail for %s : %s ", copy.account->m_MailboxName.c_str(), path.c_str()));
                break;
            case CopyResult::AlreadyThere:
                Log(Format("Found mail for %s : %s (already delivered)", copy.account->m_MailboxName.c_str(),
                           path.c_str()));
                break;
            case CopyResult::Failed:
                allHeld = false;
                continue;
        }
        if (allHeld && i + 1 == copies.size())
            unnoted = &copy;
        else if (!note(copy))
            allHeld = false;
    }

    if (!allHeld) {
        Log(Format("Mail file %s stays in the drop folder until every mailbox holds it", path.c_str()));
        return Outcome::Incomplete;
    }
    // The drop file goes first: a record that outlives it in a crash names that very file, never a later one.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        Log(Format(" Error %s on delete pop3 file %s ", platform::ErrnoText(errno).c_str(), path.c_str()));
        if (unnoted)
            note(*unnoted);
        return Outcome::Incomplete;
    }
    record.Remove();
    return Outcome::Filed;
}
