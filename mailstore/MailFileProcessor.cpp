#include "mailstore/MailFileProcessor.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "foundation/AccountsManager.h"
#include "foundation/FileDigest.h"
#include "foundation/Format.h"
#include "foundation/LogText.h"
#include "foundation/Logging.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utility.h"
#include "mailstore/Destinations.h"
#include "mailstore/ListingRecord.h"
#include "mailstore/MailArrival.h"
#include "mailstore/MailBox.h"
#include "mailstore/MailStore.h"
#include "mailstore/Message.h"
#include "mailstore/MimePart.h"
#include "mailstore/TestHold.h"
#include "platform/ErrorText.h"
#include "platform/FileCopy.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderStream.h"
#include "platform/FullIo.h"
#include "platform/HexDigit.h"
#include "platform/OwnedFolder.h"
#include "platform/PathText.h"
#include "platform/RegularFile.h"
#include "platform/ReplaceFile.h"
#include "platform/ShellWord.h"

namespace {

constexpr size_t kRecordDigits = 32;
// The start of the name a copy waits under (HiddenName).
constexpr char kHiddenPrefix[] = ".filing-";

// The filing record's name for a drop file, of the same length for any drop file name.
std::string RecordName(const std::string& dropName) {
    return DigestBytesHex("SHA256", dropName.data(), dropName.size()).substr(0, kRecordDigits);
}

// The name an account's copy waits under in its mailbox folder until the record notes it: a dot-name without the
// mail extension, which the listing never shows, the same at every offer of the drop file, and another for each
// account (two accounts may share a folder).
std::string HiddenName(const std::string& dropName, const std::string& address) {
    const std::string both = dropName + '\0' + address;
    return kHiddenPrefix + DigestBytesHex("SHA256", both.data(), both.size()).substr(0, kRecordDigits);
}

// Whether a name is of the form HiddenName gives.
bool IsHiddenName(const std::string& name) {
    return platform::IsPrefixedHexName(name, kHiddenPrefix, kRecordDigits);
}

// The starts of the private names (the header says what each holds). Each is followed by the name of the drop file's
// record, a taken name then by the inode of the file that was filed, and by a unique part.
constexpr char kHeldPrefix[] = ".held-";
constexpr char kTakenPrefix[] = ".taken-";
constexpr char kKeepPrefix[] = ".keep-";

std::string PrivateName(const char* prefix, const std::string& recordName) {
    return prefix + recordName + "-" + CUtility::GetUniqueIdText();
}

// The name a drop file is taken away under once every mailbox holds it. The inode of the file that was filed is in
// it, so that what was taken is known for that file or another even after a kill: the filing holds the file open
// until it is gone, so no other file can have that inode meanwhile.
std::string TakenName(const std::string& recordName, ino_t inode) {
    return kTakenPrefix + recordName + "-" + std::to_string(inode) + "-" + CUtility::GetUniqueIdText();
}

// The record name a private name of that prefix holds; empty when it is no such name.
std::string PrivateRecordName(const std::string& name, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (name.compare(0, length, prefix) != 0 || name.size() < length + kRecordDigits + 2 ||
        name[length + kRecordDigits] != '-' ||
        !platform::IsPrefixedHexName(name.substr(0, length + kRecordDigits), prefix, kRecordDigits))
        return {};
    return name.substr(length, kRecordDigits);
}

bool IsPrivateName(const std::string& name) {
    return !PrivateRecordName(name, kHeldPrefix).empty() || !PrivateRecordName(name, kTakenPrefix).empty() ||
           !PrivateRecordName(name, kKeepPrefix).empty();
}

// The inode a taken name holds; false when it holds none.
bool TakenInode(const std::string& name, ino_t& inode) {
    const size_t from = std::strlen(kTakenPrefix) + kRecordDigits + 1;
    const size_t end = name.find('-', from);
    if (end == std::string::npos || end == from || end - from > 20)
        return false;
    unsigned long long value = 0;
    for (size_t i = from; i < end; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned long long>(name[i] - '0');
    }
    inode = static_cast<ino_t>(value);
    return true;
}

// A new name of the drop writer's form, for a message that cannot have its own.
std::string NewDropName() {
    return CUtility::GetUniqueIdText() + ".eml";
}

// The first line of a filing record: the drop file it belongs to, by name (in hex digits, since a name may hold
// anything) and by a digest of all its bytes, so that the same message is known whatever its inode and times (a
// touch by its writer, a spool copied back) and a record left behind never speaks for another message of that name.
std::string RecordIdentity(const std::string& dropName, const std::string& digest) {
    std::string line;
    platform::AppendHex(line, dropName.data(), dropName.size(), false);
    return line + " sha256 " + digest + "\n";
}

// The first line of a record written before records named the message by its digest: the drop file's inode, size
// and modification time. Such a record still speaks for its drop file while these are as they were.
std::string LegacyRecordIdentity(const std::string& dropName, const struct stat& st) {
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

// The drop file name a record names, from the first line of the record open as `fd`: false when the record cannot be
// read; `name` is empty when its first line is no identity line. Only that line is read: the accounts after it may
// run to any length.
bool ReadRecordDropName(int fd, std::string& name) {
    name.clear();
    // A drop file's name is at most NAME_MAX bytes, twice that in hex digits, and the rest of the line is short.
    std::string text(4096, '\0');
    ssize_t got;
    do {
        got = ::pread(fd, text.data(), text.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    text.resize(static_cast<size_t>(got));
    if (!RecordDropName(text, name))
        name.clear();
    return true;
}

// Moves the entry `name` of the folder `from` out of the way into the folder `to`, under a hidden name of its own
// that `aside` receives; nothing of it is removed. False with errno set.
bool MoveAside(int from, const std::string& name, int to, std::string& aside) {
    aside = ".aside-" + CUtility::GetUniqueIdText();
    return ::renameat2(from, name.c_str(), to, aside.c_str(), RENAME_NOREPLACE) == 0;
}

// Whether a mailbox is walked to from the drop folder `store`, so that the drop folder's descriptor can start its
// walk.
bool WalksFrom(const CMailBox& mailbox, const std::string& store) {
    return !mailbox.GetWalkFrom().empty() && platform::WithSlash(mailbox.GetWalkFrom()) == platform::WithSlash(store);
}

std::string GroupName(gid_t gid) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name)
        return found->gr_name;
    return std::to_string(gid);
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

// What stands in a folder where a file is expected, for a log line.
const char* EntryKind(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "no regular file";
}

// Whether a line of the bytes that stream through ends in an LF that no CR precedes.
class BareLineFeedScan {
  public:
    void Feed(const char* data, size_t length) {
        if (length == 0)
            return;
        for (const char* at = data; !m_Found && at < data + length; ++at) {
            at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(data + length - at)));
            if (!at)
                break;
            m_Found = at > data ? at[-1] != '\r' : !m_LastWasCr;
        }
        m_LastWasCr = data[length - 1] == '\r';
    }
    bool Found() const { return m_Found; }

  private:
    bool m_Found = false;
    bool m_LastWasCr = false;
};

// The filing record of one drop file while it is being filed: the accounts (by address) that hold the message or
// have their copy waiting under its hidden name. It is only ever replaced whole (written under a name of its own,
// synced, renamed over the old one, its folder synced), so a write that a full disk or a crash cuts short leaves the
// record as it was: no account counts as noted whose note was not written whole.
class FilingRecord {
  public:
    FilingRecord(std::string name, std::string identity, std::string legacy)
        : m_Name(std::move(name)), m_Identity(std::move(identity)), m_Legacy(std::move(legacy)) {}

    // Reads the record, if any, from the record folder. A record of another message of that name is taken as empty
    // and replaced when an account is noted. False with errno set when the record cannot be read; then `odd` names
    // what stands at its name when that is no file (a folder, a FIFO), which is never opened.
    bool Open(int folder, std::string& odd) {
        m_Folder = folder;
        odd.clear();
        struct stat st {};
        if (::fstatat(folder, m_Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (!S_ISREG(st.st_mode)) {
            odd = EntryKind(st.st_mode);
            errno = EINVAL;
            return false;
        }
        platform::FileDescriptor fd(::openat(folder, m_Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::string text;
        try {
            if (!fd || !platform::ReadWholeFile(fd.Get(), text))
                return false;
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return false;
        }
        m_Exists = true;
        const size_t first = text.find('\n');
        const std::string line = text.substr(0, first == std::string::npos ? 0 : first + 1);
        m_Current = !line.empty() && (line == m_Identity || line == m_Legacy);
        // Only whole lines count: a record of the earlier form, appended to in place, may end in a line cut short.
        if (m_Current)
            for (size_t pos = line.size(), end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
                m_Held.insert(text.substr(pos, end - pos));
        return true;
    }

    bool Holds(const std::string& address) const { return m_Held.count(address) != 0; }
    // The accounts it notes for this message.
    const std::set<std::string>& Held() const { return m_Held; }

    // Notes the accounts, on disk (the record's name too) before it returns. False with errno set when the record
    // could not be written whole; it is then as it was, unless only the folder's sync failed after the rename.
    bool Add(const std::vector<std::string>& addresses) {
        std::set<std::string> held = m_Current ? m_Held : std::set<std::string>();
        held.insert(addresses.begin(), addresses.end());
        // Always in the current form: a record of the earlier form that is added to is written anew.
        std::string text = m_Identity;
        for (const std::string& address : held)
            text += address + "\n";
        const std::string temp = m_Name + "." + CUtility::GetUniqueIdText();
        platform::FileDescriptor fd(
            ::openat(m_Folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return false;
        bool ok = platform::WriteAll(fd.Get(), text) && ::fdatasync(fd.Get()) == 0;
        int err = errno;
        if (fd.Close() != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (ok && ::renameat(m_Folder, temp.c_str(), m_Folder, m_Name.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok) {
            ::unlinkat(m_Folder, temp.c_str(), 0);
            errno = err;
            return false;
        }
        m_Exists = true;
        if (::fsync(m_Folder) != 0 && errno != EINVAL)
            return false;
        m_Current = true;
        m_Held = std::move(held);
        return true;
    }

    // Goes with the drop file.
    void Remove() {
        if (m_Exists)
            ::unlinkat(m_Folder, m_Name.c_str(), 0);
        m_Exists = false;
    }

  private:
    std::string m_Name;
    std::string m_Identity;
    std::string m_Legacy;
    int m_Folder = -1;
    bool m_Exists = false;   // a record file is there
    bool m_Current = false;  // the record on disk is this message's
    std::set<std::string> m_Held;
};

}  // namespace

// The drop file being filed: opened once, its bytes copied from this descriptor.
struct CMailFileProcessor::DropFile {
    std::string path;
    std::string shown;  // the path as the log shows it
    std::string name;
    std::string recordName;
    int fd = -1;
    struct stat st {};                   // as it was when its header was read
    std::string digest;                  // SHA-256 of its bytes (Scan)
    bool bareLf = false;                 // a line of it ends in a bare LF: its copies are written with CR LF line ends
    char last = 0;                       // its last byte (Scan); 0 for an empty file
    std::vector<EnvelopeLine> envelope;  // the mail server's envelope lines at its top
    HeldName* held = nullptr;            // its held name, if any
    mutable std::string derived;

    // Reads it once through: its digest, and whether its copies need CR LF line ends. False with errno set.
    bool Scan() {
        BareLineFeedScan scan;
        errno = 0;
        last = 0;
        digest = DigestDescriptorHex("SHA256", fd, static_cast<uint64_t>(st.st_size),
                                     [this, &scan](const char* data, size_t length) {
                                         scan.Feed(data, length);
                                         if (length > 0)
                                             last = data[length - 1];
                                     });
        if (digest.empty()) {
            if (errno == 0)
                errno = EIO;
            return false;
        }
        bareLf = scan.Found();
        return true;
    }

    // Whether the file is as it was when its header was read: no writer has changed it since.
    bool Unchanged() const {
        struct stat now {};
        return ::fstat(fd, &now) == 0 && now.st_size == st.st_size && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
               now.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
    }

    // A name of the drop writer's form ("<32 hex digits>.eml") for a copy that cannot have the drop file's name. It
    // is the same at every offer of the same drop file, so an offer cut short and repeated finds its own copy again.
    const std::string& DerivedName() const {
        if (derived.empty()) {
            std::string both = DigestBytesHex("SHA256", name.data(), name.size()) + digest;
            const std::string mixed = DigestBytesHex("SHA256", both.data(), both.size());
            derived = (mixed.size() >= 32 ? mixed.substr(0, 32) : CUtility::GetUniqueIdText()) + ".eml";
        }
        return derived;
    }
};

// One account's copy of the message on its way into the account's folder: written whole and synced under its
// hidden name, noted, then named.
struct CMailFileProcessor::PreparedCopy {
    const CAccounts* account = nullptr;
    std::string folder;                                   // the account's folder, ending in '/'
    std::shared_ptr<const platform::FileDescriptor> dir;  // that folder, open
    std::string hidden;                                   // the name it waits under
    bool noted = false;                                   // the record names the account
    bool mayBeNoted = false;                              // the record's write failed: it may name the account
    bool written = false;                                 // this offer wrote it
    bool named = false;
    // The envelope lines it leaves out (as ranges of the drop file's bytes, in file order): the x-receiver lines of
    // other recipients.
    std::vector<std::pair<uint64_t, uint64_t>> leftOut;

    PreparedCopy() = default;
    PreparedCopy(const PreparedCopy&) = delete;
    PreparedCopy& operator=(const PreparedCopy&) = delete;
    // A copy this offer wrote goes again unless the record notes it (or may): then the next offer finishes it, or
    // writes it anew where the record does not note it.
    ~PreparedCopy() {
        if (written && !noted && !mayBeNoted && !named && dir)
            ::unlinkat(dir->Get(), hidden.c_str(), 0);
    }
};

CMailFileProcessor::CMailFileProcessor(const CServerConfig& config, const CMailStore& mailStore, CLogging* log)
    : m_Config(config), m_MailStore(mailStore), m_pLogging(log) {}

void CMailFileProcessor::Log(const std::string& text) {
    if (m_pLogging)
        m_pLogging->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
}

std::shared_ptr<const platform::FileDescriptor> CMailFileProcessor::RecordFolder(bool create, std::string* why) {
    std::lock_guard<std::mutex> lock(m_RecordFolderMutex);
    struct stat st {};
    // A folder removed since it was opened takes no more records; whoever still holds it keeps it open.
    if (m_RecordFolder && (::fstat(m_RecordFolder->Get(), &st) != 0 || st.st_nlink == 0))
        m_RecordFolder.reset();
    if (m_RecordFolder)
        return m_RecordFolder;
    const std::string folder = m_Config.m_StoreFolder + kRecordFolder;
    if (!create && ::fstatat(AT_FDCWD, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (why)
            *why = platform::ErrnoText(ENOENT);
        return nullptr;
    }
    platform::OwnedFolder opened = platform::OpenOwnedFolder(folder, create, m_Config.m_StoreFolder);
    if (!opened.Ok()) {
        if (why)
            *why = opened.refusal.empty() ? platform::ErrnoText(opened.error) : opened.refusal;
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

std::shared_ptr<const platform::FileDescriptor> CMailFileProcessor::OpenedRecordFolder() {
    std::lock_guard<std::mutex> lock(m_RecordFolderMutex);
    return m_RecordFolder;
}

void CMailFileProcessor::MakeFolders() {
    const std::string& store = m_Config.m_StoreFolder;
    platform::FileDescriptor dir(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return;
    // The names the service needs in the drop folder: its record folder, and the first folder on the way to each
    // mailbox inside it (below that, only the service's own folders lead on).
    std::vector<std::string> names{kRecordFolder};
    std::vector<CMailBox*> mailboxes;
    const CAccountsManager& accounts = m_MailStore.GetAccounts();
    for (int i = 0; i < accounts.GetCount(); ++i) {
        const CAccounts* account = accounts.GetAt(i);
        std::string relative;
        if (!account || !platform::IsBelowFolder(account->GetDataFolder(), store, &relative))
            continue;
        const std::string first = relative.substr(0, relative.find('/'));
        if (first.empty() || first == "." || first == "..")
            continue;
        if (std::find(names.begin(), names.end(), first) == names.end())
            names.push_back(first);
        if (CMailBox* mailbox = m_MailStore.GetMailBox(*account))
            mailboxes.push_back(mailbox);
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == platform::ProcessUser())
            continue;
        // Whoever may write drop files may have taken the name first; the service owns the sticky drop folder, so it
        // may move the entry away. Nothing of it is removed. A mailbox folder of the user of an earlier install holds
        // that user's mail, which no client sees from then on: the line says where it is and how it comes back.
        const std::string owner = platform::UserName(st.st_uid);
        const std::string self = platform::UserName(platform::ProcessUser());
        const bool mailbox = name != kRecordFolder;
        std::string aside;
        if (MoveAside(dir.Get(), name, dir.Get(), aside)) {
            std::string back;
            if (!mailbox) {
                // The listings' records of an earlier install keep each listed message in its place; without them
                // mail moved back by hand lists by the time of that move.
                back = Format(
                    ". If it holds the listing records of an earlier install as user %s, each mailbox keeps its "
                    "listing's order once they are back: stop the service, give the folder to user %s (chown -R %s %s) "
                    "and move its listed-* files into %s%s",
                    owner.c_str(), self.c_str(), platform::ShellWord(self + ":").c_str(),
                    platform::ShellWord(store + aside).c_str(), store.c_str(), name.c_str());
            } else {
                back = Format(
                    ". The mail in it is served no more: to bring it back, stop the service, give the folder "
                    "to user %s (chown -R %s %s) and move what it holds into %s%s",
                    self.c_str(), platform::ShellWord(self + ":").c_str(), platform::ShellWord(store + aside).c_str(),
                    store.c_str(), name.c_str());
                NoteSetAside(Format("%s%s of user %s, now %s%s", store.c_str(), name.c_str(), owner.c_str(),
                                    store.c_str(), aside.c_str()));
            }
            Log(Format(
                "%s%s in the drop folder belonged to user %s, not to the service's user %s: it was moved aside "
                "to %s%s and is made anew%s",
                store.c_str(), name.c_str(), owner.c_str(), self.c_str(), store.c_str(), aside.c_str(), back.c_str()));
        } else {
            const int error = errno;
            std::string back;
            if (mailbox) {
                back = Format(". The mail in it is not served until the folder is given to user %s (chown -R %s %s)",
                              self.c_str(), platform::ShellWord(self + ":").c_str(),
                              platform::ShellWord(store + name).c_str());
                NoteSetAside(Format("%s%s of user %s, left where it is", store.c_str(), name.c_str(), owner.c_str()));
            }
            Log(
                Format("%s%s in the drop folder belongs to user %s, not to the service's user %s, and cannot be moved "
                       "aside: %s%s",
                       store.c_str(), name.c_str(), owner.c_str(), self.c_str(), platform::ErrnoText(error).c_str(),
                       back.c_str()));
        }
    }
    // What a filing that a kill cut short set aside is finished before any mail is filed.
    const std::shared_ptr<const platform::FileDescriptor> records = RecordFolder(true);
    if (records)
        FinishPrivateNames(records->Get(), store + kRecordFolder + "/", records->Get(), true);
    FinishPrivateNames(dir.Get(), store, records ? records->Get() : -1, true);
    // Each mailbox keeps its folder open for the copies to come. A folder that cannot be used is told when mail
    // comes for it.
    for (CMailBox* mailbox : mailboxes)
        mailbox->OpenFolder(true, [&] { return WalksFrom(*mailbox, store) ? dir.Get() : -1; });
}

void CMailFileProcessor::NoteSetAside(const std::string& note) {
    std::lock_guard<std::mutex> lock(m_SetAsideMutex);
    m_SetAside.push_back(note);
}

std::vector<std::string> CMailFileProcessor::TakeSetAside() {
    std::lock_guard<std::mutex> lock(m_SetAsideMutex);
    return std::exchange(m_SetAside, {});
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
    if (pending) {
        m_Pending.insert(name);
    } else {
        m_Pending.erase(name);
        m_Looks.erase(name);
    }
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
    auto gone = [&there](const std::string& name) { return there.count(name) == 0; };
    std::erase_if(m_Pending, gone);
    std::erase_if(m_Unreadable, gone);
    std::erase_if(m_Looks, [&gone](const auto& look) { return gone(look.first); });
    std::erase_if(m_Kept, [&gone](const auto& kept) { return gone(kept.first); });
}

bool CMailFileProcessor::StillWaits(const std::string& path, const struct stat& st) const {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::lock_guard<std::mutex> lock(m_PendingMutex);
    auto at = m_Kept.find(name);
    if (at == m_Kept.end())
        return false;
    // The change time moves with every write and every change of its times, and nobody can set it back.
    const Kept& kept = at->second;
    return kept.device == st.st_dev && kept.inode == st.st_ino && kept.size == st.st_size &&
           kept.modified.tv_sec == st.st_mtim.tv_sec && kept.modified.tv_nsec == st.st_mtim.tv_nsec &&
           kept.changed.tv_sec == st.st_ctim.tv_sec && kept.changed.tv_nsec == st.st_ctim.tv_nsec;
}

bool CMailFileProcessor::HasSettled(const std::string& path, const struct stat& st) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto now = std::chrono::steady_clock::now();
    struct timespec wall {};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const auto sinceEpoch = [](const struct timespec& time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    };
    if (sinceEpoch(st.st_mtim) <= sinceEpoch(wall) - m_SettleTime)
        return true;
    // A time in the future, or a writer that sets it back, says nothing: only a file seen unchanged for the
    // settling time is taken.
    std::lock_guard<std::mutex> lock(m_PendingMutex);
    auto at = m_Looks.find(name);
    if (at != m_Looks.end()) {
        const Look& look = at->second;
        if (look.device == st.st_dev && look.inode == st.st_ino && look.size == st.st_size &&
            look.modified.tv_sec == st.st_mtim.tv_sec && look.modified.tv_nsec == st.st_mtim.tv_nsec)
            return now - look.at >= m_SettleTime;
    }
    m_Looks[name] = Look{st.st_dev, st.st_ino, st.st_size, st.st_mtim, now};
    return false;
}

void CMailFileProcessor::RemoveStaleRecords() {
    // Alone: a record being made or read by a filing thread is never taken for stale.
    std::unique_lock<std::shared_mutex> alone(m_RecordsInUse);
    const std::shared_ptr<const platform::FileDescriptor> held = RecordFolder(false);
    const int folder = held ? held->Get() : -1;
    platform::FileDescriptor copy(folder >= 0 ? ::dup(folder) : -1);
    // What a filing that a kill cut short set aside is finished first: a drop file taken away has no name in the drop
    // folder, and its record is no stale one meanwhile.
    if (folder >= 0)
        FinishPrivateNames(folder, m_Config.m_StoreFolder + kRecordFolder + "/", folder);
    if (FilingStoreFolder store(m_Config.m_StoreFolder); store.Fd() >= 0)
        FinishPrivateNames(store.Fd(), m_Config.m_StoreFolder, folder);
    platform::FolderStream dir(copy);
    if (!dir)
        return;
    // The copy shares its position with the folder's own descriptor, which an earlier walk left at the end.
    dir.Rewind();
    // The listing records of the accounts' mailbox folders stay; those of folders no account has any more go.
    std::set<std::string> listings;
    const CAccountsManager& table = m_MailStore.GetAccounts();
    for (int i = 0; i < table.GetCount(); ++i)
        if (const CAccounts* account = table.GetAt(i))
            listings.insert(ListingRecordName(account->GetDataFolder()));
    std::vector<std::string> stale;
    while (const dirent* entry = dir.Next()) {
        const std::string name = entry->d_name;
        // What is left under a private name is no record; FinishPrivateNames tries it again at the next sweep.
        if (name == "." || name == ".." || listings.count(name) != 0 || IsPrivateName(name))
            continue;
        platform::FileDescriptor record(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::string dropName;
        struct stat st {};
        const bool named =
            record && ReadRecordDropName(record.Get(), dropName) && !dropName.empty() && RecordName(dropName) == name;
        // Kept while its drop file is there; anything else in the folder is no record of a waiting drop file.
        if (!named || ::fstatat(AT_FDCWD, (m_Config.m_StoreFolder + dropName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            stale.push_back(name);
    }
    for (const std::string& name : stale)
        ::unlinkat(folder, name.c_str(), 0);
}

void CMailFileProcessor::RemoveLeftoverCopies() {
    // Only names of the form HiddenName gives, only regular files of the service's user, and only old ones.
    const time_t latest = ::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(kLeftoverAge).count();
    auto leftOver = [latest](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == platform::ProcessUser() && st.st_mtime <= latest;
    };
    struct Leftover {
        std::shared_ptr<const platform::FileDescriptor> dir;
        std::string path;  // as the log shows it
        std::string name;
    };
    std::vector<Leftover> leftovers;
    std::vector<std::string> addresses;
    std::set<std::pair<dev_t, ino_t>> listed;
    FilingStoreFolder store(m_Config.m_StoreFolder);
    const CAccountsManager& table = m_MailStore.GetAccounts();
    for (int i = 0; i < table.GetCount(); ++i) {
        const CAccounts* account = table.GetAt(i);
        CMailBox* mailbox = account ? m_MailStore.GetMailBox(*account) : nullptr;
        if (!mailbox)
            continue;
        addresses.push_back(account->m_Address);
        // Reached as filing reaches it; a folder that is not to be trusted is not looked into, and none is made.
        CMailBox::OpenedFolder dir =
            mailbox->OpenFolder(false, [&] { return WalksFrom(*mailbox, store.Path()) ? store.Fd() : -1; });
        struct stat folder {};
        if (!dir.Ok() || ::fstat(dir.fd->Get(), &folder) != 0 || !listed.insert({folder.st_dev, folder.st_ino}).second)
            continue;
        // A listing of its own: the folder's descriptor is shared with the filing threads and the POP3 sessions.
        platform::FileDescriptor reading(::openat(dir.fd->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        platform::FolderStream entries(reading);
        while (const dirent* entry = entries.Next()) {
            const std::string name = entry->d_name;
            struct stat st {};
            if (IsHiddenName(name) && ::fstatat(dir.fd->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                leftOver(st))
                leftovers.push_back({dir.fd, LogText(platform::WithSlash(account->GetDataFolder()) + name), name});
        }
    }
    if (leftovers.empty())
        return;

    // Alone: no drop file is being filed, so no filing in progress owns a copy, and no record changes meanwhile.
    std::unique_lock<std::shared_mutex> alone(m_RecordsInUse);
    // The hidden names the records of the drop files still waiting name: their copies are finished by the next offer.
    std::set<std::string> named;
    const std::shared_ptr<const platform::FileDescriptor> held = RecordFolder(false);
    if (!held && errno != ENOENT)
        return;  // the records cannot be read: no copy is known to be no one's
    if (held) {
        platform::FileDescriptor reading(::openat(held->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        platform::FolderStream records(reading);
        if (!records)
            return;
        while (const dirent* entry = records.Next()) {
            const std::string name = entry->d_name;
            platform::FileDescriptor record(
                ::openat(held->Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            if (name == "." || name == ".." || IsPrivateName(name) || !record || ::fstat(record.Get(), &st) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            std::string dropName;
            if (!ReadRecordDropName(record.Get(), dropName))
                return;  // a record that cannot be read may name any copy
            if (!dropName.empty())
                for (const std::string& address : addresses)
                    named.insert(HiddenName(dropName, address));
        }
    }
    for (const Leftover& leftover : leftovers) {
        struct stat st {};
        if (named.count(leftover.name) != 0 ||
            ::fstatat(leftover.dir->Get(), leftover.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !leftOver(st))
            continue;
        if (::unlinkat(leftover.dir->Get(), leftover.name.c_str(), 0) == 0)
            Log(Format("Removed %s: the copy of a filing cut short, which no drop file waits for any more",
                       leftover.path.c_str()));
    }
}

void CMailFileProcessor::NoteLeftOutLines(const DropFile& drop,
                                          const std::vector<std::unique_ptr<PreparedCopy>>& copies) const {
    if (drop.envelope.empty())
        return;
    // Accounts that share a folder share the copy in it, so theirs are the lines of all of them: the folder's.
    std::map<const CAccounts*, std::pair<dev_t, ino_t>> folderOf;
    for (const auto& copy : copies) {
        struct stat st {};
        if (::fstat(copy->dir->Get(), &st) == 0)
            folderOf[copy->account] = {st.st_dev, st.st_ino};
    }
    const CAccountsManager& table = m_MailStore.GetAccounts();
    for (const auto& copy : copies) {
        const auto own = folderOf.find(copy->account);
        for (const EnvelopeLine& line : drop.envelope) {
            // The sender's line goes into every copy; a recipient's line only into the copy of its mailbox.
            bool kept = !line.receiver;
            if (line.receiver && own != folderOf.end() && !line.addresses.empty()) {
                kept = true;
                for (const std::string& address : line.addresses) {
                    const auto theirs = folderOf.find(FindDestinationAccount(table, address));
                    kept = kept && theirs != folderOf.end() && theirs->second == own->second;
                }
            }
            if (!kept)
                copy->leftOut.emplace_back(line.start, line.end);
        }
    }
}

bool CMailFileProcessor::OpenMailbox(const DropFile& drop, const CAccounts& account, FilingStoreFolder& store,
                                     PreparedCopy& copy) {
    copy.account = &account;
    copy.folder = platform::WithSlash(account.GetDataFolder());
    copy.hidden = HiddenName(drop.name, account.m_Address);
    CMailBox* mailbox = m_MailStore.GetMailBox(account);
    if (!mailbox)
        return CopyFailed(drop, copy, ENOENT, drop.name);
    // A mailbox inside the drop folder is walked to from there; the drop folder is opened once for all of them, and
    // only when a folder has to be opened anew.
    CMailBox::OpenedFolder dir =
        mailbox->OpenFolder(true, [&] { return WalksFrom(*mailbox, store.Path()) ? store.Fd() : -1; });
    if (!dir.Ok()) {
        if (dir.refusal.empty())
            return CopyFailed(drop, copy, dir.error, drop.name);
        Log(Format("Mailbox folder %s of %s is not used: %s; the mail stays in the drop folder", copy.folder.c_str(),
                   account.m_MailboxName.c_str(), dir.refusal.c_str()));
        return false;
    }
    copy.dir = std::move(dir.fd);
    return true;
}

bool CMailFileProcessor::WriteHidden(const DropFile& drop, PreparedCopy& copy) {
    const int folder = copy.dir->Get();
    auto fill = [&drop, &copy](int file) {
        const uint64_t size = static_cast<uint64_t>(drop.st.st_size);
        uint64_t written = 0;
        // A drop file that grows or shrinks meanwhile is caught once all copies are written (DropFile::Unchanged).
        // Mail with CR LF line ends is copied by the kernel; other mail has its line ends made CR LF on the way, as
        // POP3 clients take them and count the sizes the listing gives. Each run starts at the start of a line.
        auto run = [&](uint64_t from, uint64_t to) {
            to = std::min(to, size);
            if (from >= to)
                return true;
            return drop.bareLf ? platform::CopyFileBytesCrLf(drop.fd, from, to - from, file, written)
                               : platform::CopyFileBytes(drop.fd, from, to - from, file, written);
        };
        uint64_t at = 0;
        for (const auto& [start, end] : copy.leftOut) {
            if (!run(at, start))
                return false;
            at = std::max(at, end);
        }
        // A last line without its line end gets one: RETR ends it so before the closing dot, and what LIST counts
        // must be what a client receives. The copy ends as the drop file does (its line ends made CR LF add no byte
        // after the last), or, where it leaves out the drop file's last line, in that line's LF before it.
        const char last = at < size ? drop.last : '\n';
        return run(at, size) && platform::EndWithLineEnd(file, last, written) && ::fsync(file) == 0;
    };
    // The rename that names the copy sets its change time, which NameCopy keeps on it as its arrival, by which the
    // listing orders mail (MailArrival.h); files of one millisecond go by name. A kernel that keeps fine-grained times
    // for a file whose times were looked at since its last change gives the copy a time of its own at that rename
    // after this look (the copy's last change before it), so that copies named in one tick of the clock still keep
    // the order they were named in.
    auto lookAtTimes = [](int file) {
        struct stat seen {};
        ::fstat(file, &seen);
    };
    // A copy that an earlier offer left there (cut short, or written and never noted) is no one's: it gives way.
    auto retry = [&](bool done) { return !done && errno == EEXIST && ::unlinkat(folder, copy.hidden.c_str(), 0) == 0; };
    // The copy gets even its hidden name only once it is whole and on disk: a crash leaves nothing half-way.
    if (m_NamelessCopies) {
        platform::FileDescriptor file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640));
        if (file) {
            if (!fill(file.Get()))
                return CopyFailed(drop, copy, errno, copy.hidden);
            auto link = [&] {
                const int error = platform::NameNamelessFileAt(file.Get(), folder, copy.hidden);
                errno = error;
                return error == 0;
            };
            bool linked = link();
            if (retry(linked))
                linked = link();
            if (linked) {
                copy.written = true;
                lookAtTimes(file.Get());
                return true;
            }
            if (errno == EEXIST)
                return CopyFailed(drop, copy, errno, copy.hidden);
            // The system does not let this process name such a file: written under the hidden name instead.
        }
    }
    auto create = [&] {
        return ::openat(folder, copy.hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    };
    platform::FileDescriptor file(create());
    if (retry(file.IsOpen()))
        file.Reset(create());
    if (!file)
        return CopyFailed(drop, copy, errno, copy.hidden);
    copy.written = true;
    bool ok = fill(file.Get());
    int err = errno;
    if (ok)
        lookAtTimes(file.Get());
    if (file.Close() != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlinkat(folder, copy.hidden.c_str(), 0);
        copy.written = false;
        return CopyFailed(drop, copy, err, copy.hidden);
    }
    return true;
}

bool CMailFileProcessor::CopyFailed(const DropFile& drop, const PreparedCopy& copy, int err,
                                    const std::string& target) {
    Log(Format(" Error %s on copy pop3 file %s to %s ", platform::ErrnoText(err).c_str(), drop.shown.c_str(),
               LogText(copy.folder + target).c_str()));
    return false;
}

CMailFileProcessor::CopyResult CMailFileProcessor::NameCopy(const DropFile& drop, PreparedCopy& copy) {
    // The names to try, in turn: the drop file's own (when a mailbox can show it), then one of the drop writer's
    // form that is the same at every offer, then fresh ones.
    auto nameAt = [&](int attempt) -> std::string {
        if (attempt == 0)
            return drop.name;
        if (attempt == 1)
            return drop.DerivedName();
        return CUtility::GetUniqueIdText() + ".eml";
    };
    const int folder = copy.dir->Get();
    // A drop file's name is its copy's name when a POP3 client takes it as a unique id as it is.
    const bool fits = IsPOP3UniqueId(drop.name);
    platform::FileDescriptor own;  // the hidden copy, opened when a name is taken
    for (int attempt = fits ? 0 : 1; attempt < 6; ++attempt) {
        const std::string target = nameAt(attempt);
        // An existing file is never replaced.
        const int err = platform::RenameNoReplace(folder, copy.hidden, target);
        if (err == 0) {
            copy.named = true;
            // Its arrival, kept on it, so that a later change of its owner or mode leaves its place in the listing.
            // Where that fails, the listing keeps it when it first lists the copy.
            KeepArrivalOf(folder, target);
            if (target != drop.name)
                Log(Format(
                    "Mail file %s is filed for %s as %s: %s", drop.shown.c_str(), copy.account->m_MailboxName.c_str(),
                    target.c_str(),
                    fits ? "the mailbox holds another message of its name" : "its name is not fit for a mailbox"));
            return CopyResult::Copied;
        }
        if (err != EEXIST) {
            CopyFailed(drop, copy, err, target);
            return CopyResult::Failed;
        }
        // A file of that name is there already: this very message (an earlier offer ended before the drop file
        // was removed) or another message, which is never replaced. It is compared with the hidden copy, which
        // holds the bytes a copy of this message has (its line ends made CR LF where the drop file's are not).
        platform::FileDescriptor existing(
            ::openat(folder, target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!own)
            own.Reset(::openat(folder, copy.hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (existing && own && ::fstat(existing.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
            platform::SameFileBytes(existing.Get(), own.Get())) {
            ::unlinkat(folder, copy.hidden.c_str(), 0);
            copy.named = true;
            // Named by an earlier offer, which may have ended before it kept the copy's arrival.
            KeepArrivalOf(folder, target);
            return CopyResult::AlreadyThere;
        }
    }
    CopyFailed(drop, copy, EEXIST, drop.name);
    return CopyResult::Failed;
}

int CMailFileProcessor::ProcessFile(const std::string& path) {
    return ProcessFile(path, -1);
}

int CMailFileProcessor::ProcessFile(const std::string& path, int fd) {
    const Outcome outcome = FileDropFile(path, fd);
    return outcome == Outcome::NotHandled || outcome == Outcome::Unreadable ? PROCESS_NOT_HANDLED : PROCESS_HANDLED;
}

void CMailFileProcessor::NoteFiled(const struct stat& st) {
    std::lock_guard<std::mutex> lock(m_FiledMutex);
    m_Filed.push_back({st.st_dev, st.st_ino, st.st_size, st.st_mtim});
    if (m_Filed.size() > kFiledRemembered)
        m_Filed.pop_front();
}

bool CMailFileProcessor::FiledHere(const struct stat& st) const {
    std::lock_guard<std::mutex> lock(m_FiledMutex);
    // A file held open keeps its inode, so no later file can have taken the number of one filed while it was held;
    // the size and time tell one filed before it was opened from a later file of a number used again.
    return std::any_of(m_Filed.begin(), m_Filed.end(), [&st](const Filed& filed) {
        return filed.device == st.st_dev && filed.inode == st.st_ino && filed.size == st.st_size &&
               filed.modified.tv_sec == st.st_mtim.tv_sec && filed.modified.tv_nsec == st.st_mtim.tv_nsec;
    });
}

void CMailFileProcessor::UsePrivateName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_PrivateMutex);
    m_PrivateInUse.insert(name);
}

void CMailFileProcessor::LeavePrivateName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_PrivateMutex);
    m_PrivateInUse.erase(name);
}

namespace {

// Notes a private name as in use for as long as it lives.
class PrivateNameInUse {
  public:
    PrivateNameInUse(std::function<void(const std::string&, bool)> note, std::string name)
        : m_Note(std::move(note)), m_Name(std::move(name)) {
        m_Note(m_Name, true);
    }
    ~PrivateNameInUse() { m_Note(m_Name, false); }
    PrivateNameInUse(const PrivateNameInUse&) = delete;
    PrivateNameInUse& operator=(const PrivateNameInUse&) = delete;
    const std::string& Name() const { return m_Name; }

  private:
    std::function<void(const std::string&, bool)> m_Note;
    std::string m_Name;
};

}  // namespace

void CMailFileProcessor::MakeHeldName(const std::string& dropName, int fd, HeldName& held) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0)
        return;
    std::shared_ptr<const platform::FileDescriptor> folder = OpenedRecordFolder();
    if (!folder)
        return;
    const std::string name = PrivateName(kHeldPrefix, RecordName(dropName));
    UsePrivateName(name);
    // Through the open file itself, never through its name, which may name another file by now. The system refuses
    // it for another user's file that the service may only read (protected hard links): then the open file is all.
    if (platform::NameNamelessFileAt(fd, folder->Get(), name) != 0) {
        LeavePrivateName(name);
        return;
    }
    held.folder = std::move(folder);
    held.name = name;
}

void CMailFileProcessor::DropHeldName(HeldName& held, bool keep) {
    if (held.name.empty())
        return;
    if (!keep)
        ::unlinkat(held.folder->Get(), held.name.c_str(), 0);
    LeavePrivateName(held.name);
    held.name.clear();
}

bool CMailFileProcessor::LostItsName(const struct stat& st, const HeldName& held) {
    return st.st_nlink == static_cast<nlink_t>(held.name.empty() ? 0 : 1);
}

int CMailFileProcessor::GiveBack(int fromDir, const std::string& from, const std::string& name, std::string& given) {
    given.clear();
    FilingStoreFolder store(m_Config.m_StoreFolder);
    const int folder = store.Fd();
    if (folder < 0)
        return errno;
    int err = name.empty() ? EEXIST : platform::RenameNoReplace(fromDir, from, folder, name);
    for (int attempt = 0; err == EEXIST && attempt < 4; ++attempt) {
        given = NewDropName();
        err = platform::RenameNoReplace(fromDir, from, folder, given);
    }
    if (err != 0) {
        given.clear();
        return err;
    }
    ::fsync(folder);
    // Offered whatever its age.
    SetPending(given.empty() ? name : given, true);
    return 0;
}

void CMailFileProcessor::FinishPrivateNames(int folder, const std::string& where, int records, bool atStart) {
    platform::FileDescriptor reading(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::FolderStream entries(reading);
    struct stat dir {};
    if (!entries || ::fstat(folder, &dir) != 0)
        return;
    // Copies cut short first, then what was taken away, then held names: a held name whose copy was cut between
    // its two names (where the file system renames by a link and a removal) is the file's only name by then.
    std::vector<std::string> names;
    while (const dirent* entry = entries.Next())
        if (IsPrivateName(entry->d_name))
            names.push_back(entry->d_name);
    auto rank = [](const std::string& name) {
        return !PrivateRecordName(name, kKeepPrefix).empty()    ? 0
               : !PrivateRecordName(name, kTakenPrefix).empty() ? 1
                                                                : 2;
    };
    std::stable_sort(names.begin(), names.end(),
                     [&rank](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    // The drop file name a record names, when there is one for that record name.
    auto dropNameOf = [records](const std::string& recordName) {
        std::string dropName;
        platform::FileDescriptor record(
            records < 0 ? -1 : ::openat(records, recordName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!record || !ReadRecordDropName(record.Get(), dropName) || dropName.empty() ||
            RecordName(dropName) != recordName)
            dropName.clear();
        return dropName;
    };
    for (const std::string& name : names) {
        {
            std::lock_guard<std::mutex> lock(m_PrivateMutex);
            if (m_PrivateInUse.count(name) != 0)
                continue;
        }
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string shown = LogText(where + name);
        ino_t inode = 0;
        const int kind = rank(name);
        if (kind == 0 || (kind == 1 && TakenInode(name, inode) && st.st_dev == dir.st_dev && st.st_ino == inode) ||
            (kind == 2 && st.st_nlink > 1)) {
            // A copy cut short; the drop file that was filed; the second name of a drop file that still has its own.
            if (::unlinkat(folder, name.c_str(), 0) == 0 && kind != 2)
                Log(Format("Removed %s: %s, which a filing cut short left", shown.c_str(),
                           kind == 0 ? "a copy of a drop file begun" : "a drop file filed and taken away"));
            continue;
        }
        // Another file taken away, or a held drop file that lost its name: given back, under its name where the
        // record still tells it and it is free, and filed in its turn.
        std::string dropName =
            dropNameOf(kind == 1 ? PrivateRecordName(name, kTakenPrefix) : PrivateRecordName(name, kHeldPrefix));
        if (kind == 2) {
            // A held drop file whose name is gone: nobody has filed anything since the kill. Another file at its name
            // took it by a rename, and the held one is given back under a name of its own; but where that file holds
            // the same bytes (the message delivered again, a spool put back), the message waits under its name, and
            // where no file has the name, its writer took the message back.
            if (dropName.empty())
                dropName = DropNameFor(PrivateRecordName(name, kHeldPrefix));
            struct stat other {};
            const bool taken = !dropName.empty() && ::fstatat(AT_FDCWD, (m_Config.m_StoreFolder + dropName).c_str(),
                                                              &other, AT_SYMLINK_NOFOLLOW) == 0;
            platform::FileDescriptor there(taken && S_ISREG(other.st_mode)
                                               ? ::open((m_Config.m_StoreFolder + dropName).c_str(),
                                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                               : -1);
            platform::FileDescriptor mine(
                ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!taken || (there && mine && platform::SameFileBytes(there.Get(), mine.Get()))) {
                ::unlinkat(folder, name.c_str(), 0);
                Log(Format("Removed %s, which a filing cut short left: %s", shown.c_str(),
                           taken ? "the message waits under its name" : "its writer took the message back"));
                continue;
            }
            // Its filing may have gone on after the other file took its name, up to copies named in mailboxes: the
            // new name takes over what its record notes of them, so that no mailbox gets the message twice. Only at
            // the start, before anything is filed: by a sweep the other file's filing may have
            // replaced the copies its record notes as waiting, and a message given twice is better than none.
            const std::string newName = NewDropName();
            if (atStart && mine && records >= 0)
                CarryFiling(records, dropName, mine.Get(), newName);
            dropName = newName;
        }
        std::string given;
        if (const int err = GiveBack(folder, name, dropName, given); err != 0)
            Log(
                Format("%s, which a filing cut short set aside, cannot be given back to the drop folder (%s); it is "
                       "tried again at the next sweep",
                       shown.c_str(), platform::ErrnoText(err).c_str()));
        else
            Log(Format("%s, which a filing cut short set aside, is given back as %s and filed in its turn",
                       shown.c_str(), LogText(m_Config.m_StoreFolder + (given.empty() ? dropName : given)).c_str()));
    }
}

void CMailFileProcessor::CarryFiling(int records, const std::string& oldName, int fd, const std::string& newName) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const std::string digest = DigestDescriptorHex("SHA256", fd, static_cast<uint64_t>(st.st_size), nullptr);
    if (digest.empty())
        return;
    FilingRecord before(RecordName(oldName), RecordIdentity(oldName, digest), LegacyRecordIdentity(oldName, st));
    std::string odd;
    if (!before.Open(records, odd) || before.Held().empty())
        return;
    // An account noted whose copy still waits under its hidden name has not been given the message: its copy is
    // written anew under the new name (the one left behind goes as any copy no record names), and so is one whose
    // folder cannot be looked into now: a message given twice is better than none. One whose copy is named holds it.
    std::vector<std::string> holding;
    FilingStoreFolder store(m_Config.m_StoreFolder);
    const CAccountsManager& table = m_MailStore.GetAccounts();
    for (int i = 0; i < table.GetCount(); ++i) {
        const CAccounts* account = table.GetAt(i);
        CMailBox* mailbox = account ? m_MailStore.GetMailBox(*account) : nullptr;
        if (!mailbox || !before.Holds(account->m_Address))
            continue;
        CMailBox::OpenedFolder dir =
            mailbox->OpenFolder(false, [&] { return WalksFrom(*mailbox, store.Path()) ? store.Fd() : -1; });
        struct stat hidden {};
        const std::string waiting = HiddenName(oldName, account->m_Address);
        if (dir.Ok() && ::fstatat(dir.fd->Get(), waiting.c_str(), &hidden, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            holding.push_back(account->m_Address);
    }
    FilingRecord after(RecordName(newName), RecordIdentity(newName, digest), LegacyRecordIdentity(newName, st));
    if (!holding.empty() && (!after.Open(records, odd) || !after.Add(holding)))
        Log(Format("The filing record of mail file %s cannot note the mailboxes that hold it already (%s)",
                   LogText(m_Config.m_StoreFolder + newName).c_str(), platform::ErrnoText(errno).c_str()));
}

std::string CMailFileProcessor::DropNameFor(const std::string& recordName) {
    platform::FileDescriptor reading(::open(m_Config.m_StoreFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::FolderStream entries(reading);
    if (!entries)
        return {};
    while (const dirent* entry = entries.Next()) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && RecordName(name) == recordName)
            return name;
    }
    return {};
}

bool CMailFileProcessor::KeepNameless(const std::string& path, int fd, const struct stat& st, HeldName& held,
                                      std::string& kept, bool tell) {
    kept.clear();
    const std::string dropName = path.substr(path.rfind('/') + 1);
    auto failed = [&](int err) {
        if (!tell)
            return false;
        Log(
            Format("Mail file %s lost its name to another file while it was being filed, and cannot be kept under a "
                   "name of its own (%s); it is filed as it is",
                   LogText(path).c_str(), platform::ErrnoText(err).c_str()));
        return false;
    };
    auto keptAs = [&](const std::string& name) {
        kept = m_Config.m_StoreFolder + name;
        Log(Format(
            "Mail file %s lost its name to another file while it was being filed; it is kept as %s and filed under "
            "that name, and the other file is filed in its turn",
            LogText(path).c_str(), LogText(kept).c_str()));
        return true;
    };
    HoldForTests("keeping", dropName);
    // By its held name, where it has one: a rename, and nothing to copy.
    if (!held.name.empty()) {
        std::string given;
        const int err = GiveBack(held.folder->Get(), held.name, "", given);
        if (err != 0)
            return failed(err);
        DropHeldName(held, true);
        return keptAs(given);
    }
    // Else copied whole and synced as a file of no name, then named: a kill leaves either nothing new or the whole
    // file. (Until then the open file holds the only copy of the message: a kill meanwhile loses it.)
    FilingStoreFolder store(m_Config.m_StoreFolder);
    const int folder = store.Fd();
    if (folder < 0)
        return failed(errno);
    auto fill = [&](int file) {
        uint64_t written = 0;
        if (!platform::CopyFileBytes(fd, 0, static_cast<uint64_t>(st.st_size), file, written))
            return false;
        if (written != static_cast<uint64_t>(st.st_size)) {
            errno = EIO;
            return false;
        }
        return ::fsync(file) == 0;
    };
    platform::FileDescriptor file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640));
    if (file) {
        if (!fill(file.Get()))
            return failed(errno);
        const std::string name = NewDropName();
        const int error = platform::NameNamelessFileAt(file.Get(), folder, name);
        if (error == 0) {
            ::fsync(folder);
            return keptAs(name);
        }
        if (error == EEXIST)
            return failed(error);
    }
    // Where the file system makes no file of no name, the copy is written under a private name, takes a held name
    // once whole and synced, and then its new one: a kill while it is written leaves a copy begun, and one after that
    // a held name, which the next start or sweep removes or gives back (FinishPrivateNames).
    const std::shared_ptr<const platform::FileDescriptor> records = OpenedRecordFolder();
    const int into = records ? records->Get() : folder;
    auto note = [this](const std::string& name, bool use) {
        if (use)
            UsePrivateName(name);
        else
            LeavePrivateName(name);
    };
    const PrivateNameInUse writing(note, PrivateName(kKeepPrefix, RecordName(dropName)));
    const PrivateNameInUse whole(note, PrivateName(kHeldPrefix, RecordName(dropName)));
    file.Reset(::openat(into, writing.Name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!file)
        return failed(errno);
    const int err = fill(file.Get()) ? platform::RenameNoReplace(into, writing.Name(), whole.Name()) : errno;
    if (err != 0) {
        ::unlinkat(into, writing.Name().c_str(), 0);
        return failed(err);
    }
    ::fsync(into);
    // Where it cannot have its name now, the copy goes: the open file is held for a later try.
    std::string given;
    if (const int error = GiveBack(into, whole.Name(), "", given); error != 0) {
        ::unlinkat(into, whole.Name().c_str(), 0);
        return failed(error);
    }
    return keptAs(given);
}

void CMailFileProcessor::HoldNameless(const std::string& path, int fd) {
    platform::FileDescriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    int err = errno;
    bool held = false;
    if (copy) {
        std::lock_guard<std::mutex> lock(m_NamelessMutex);
        if (m_Nameless.size() < kHeldNameless) {
            m_Nameless.push_back(Nameless{path, std::move(copy)});
            held = true;
        } else {
            err = EMFILE;
        }
    }
    if (held)
        Log(
            Format("Mail file %s lost its name to another file and could not be filed; the service holds it open and "
                   "keeps it under a name of its own at the next sweep that can",
                   LogText(path).c_str()));
    else
        Log(
            Format("Mail file %s lost its name to another file and could not be filed; it cannot be held for a later "
                   "try (%s), so its message is lost",
                   LogText(path).c_str(), platform::ErrnoText(err).c_str()));
}

void CMailFileProcessor::KeepHeldAgain() {
    std::vector<Nameless> held;
    {
        std::lock_guard<std::mutex> lock(m_NamelessMutex);
        held.swap(m_Nameless);
    }
    for (Nameless& entry : held) {
        struct stat st {};
        // Another offer that held the same file may have kept it meanwhile.
        if (::fstat(entry.fd.Get(), &st) != 0 || FiledHere(st))
            continue;
        std::string kept;
        HeldName none;
        if (KeepNameless(entry.path, entry.fd.Get(), st, none, kept, false)) {
            NoteFiled(st);
            FileDropFile(kept);
            continue;
        }
        std::lock_guard<std::mutex> lock(m_NamelessMutex);
        m_Nameless.push_back(std::move(entry));
    }
}

CMailFileProcessor::Outcome CMailFileProcessor::CannotRead(const std::string& path, const std::string& name) {
    SetPending(name, true);
    {
        std::lock_guard<std::mutex> lock(m_PendingMutex);
        if (!m_Unreadable.insert(name).second)
            return Outcome::Unreadable;
    }
    // Said once: the file waits, and every sweep offers it again, until someone mends its group or the layout.
    struct stat st {};
    struct stat folder {};
    std::string whose = "an unknown user and group";
    if (::lstat(path.c_str(), &st) == 0)
        whose = Format("user %s and group %s (mode %04o)", platform::UserName(st.st_uid).c_str(),
                       GroupName(st.st_gid).c_str(), static_cast<unsigned>(st.st_mode & 07777));
    const std::string group =
        ::stat(m_Config.m_StoreFolder.c_str(), &folder) == 0 ? GroupName(folder.st_gid) : std::string("?");
    Log(
        Format("Mail file %s cannot be read by the service's user %s: it belongs to %s. It stays in the drop folder "
               "and is offered again at every sweep. Drop files must be readable through the drop folder's group %s: "
               "make the drop folder setgid and put %s into that group",
               LogText(path).c_str(), platform::UserName(platform::ProcessUser()).c_str(), whose.c_str(), group.c_str(),
               platform::UserName(platform::ProcessUser()).c_str()));
    return Outcome::Unreadable;
}

CMailFileProcessor::Outcome CMailFileProcessor::FileDropFile(const std::string& path, int fd) {
    platform::FileDescriptor opened;
    HeldName held;
    struct HeldNameGoes {
        CMailFileProcessor& self;
        HeldName& held;
        ~HeldNameGoes() { self.DropHeldName(held); }
    } goes{*this, held};
    const Outcome outcome = FileOffered(path, fd, opened, held);
    // A drop file that lost its name to another file while it was filed, and that is not filed, has nothing but its
    // held name, or else the descriptor, left to hold its bytes: the held name becomes a name of the drop writer's
    // form at once (a rename; the new name is offered in its turn); where it has none, or that fails, the descriptor
    // is held for the next sweep. Never let go.
    const int file = fd >= 0 ? fd : opened.Get();
    struct stat st {};
    if (file >= 0 && outcome != Outcome::NotHandled && outcome != Outcome::Filed && outcome != Outcome::Replaced &&
        ::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && LostItsName(st, held) && !FiledHere(st)) {
        std::string kept;
        if (!held.name.empty() && KeepNameless(path, file, st, held, kept)) {
            NoteFiled(st);
        } else {
            DropHeldName(held);
            HoldNameless(path, file);
        }
    }
    return outcome;
}

CMailFileProcessor::Outcome CMailFileProcessor::FileOffered(const std::string& path, int fd,
                                                            platform::FileDescriptor& own, HeldName& holding) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    Log(Format(" tarvik pop3 svr %s ProcessFile %s ", LogText(folder).c_str(), LogText(path).c_str()));
    if (path.empty() || slash == std::string::npos ||
        platform::WithSlash(folder) != platform::WithSlash(m_Config.m_StoreFolder))
        return Outcome::NotHandled;
    DropFile drop;
    drop.path = path;
    drop.shown = LogText(path);
    drop.name = path.substr(slash + 1);
    drop.recordName = RecordName(drop.name);
    const std::string& name = drop.name;
    // One thread at a time per drop file: the watch and the sweep may offer the same file at once. A second offer
    // waits for the first to end and then finds the file filed, or still there to be filed again.
    Claim(name);
    struct ClaimHeld {
        CMailFileProcessor& self;
        const std::string& name;
        ~ClaimHeld() { self.Release(name); }
    } claim{*this, name};

    if (fd < 0) {
        // Never through a symbolic link; O_NONBLOCK keeps a FIFO from holding the open.
        own.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        fd = own.Get();
        MakeHeldName(name, fd, holding);
    } else {
        MakeHeldName(name, fd, holding);
        HoldForTests("held", name);
        if (!platform::IsStillNamed(fd, path)) {
            // Its name leads elsewhere now, or nowhere. A file of no name (but its held one) that this service did not
            // file had its name taken by another file (a writer renamed one onto it) while it was held here: nothing
            // else holds its bytes, so it is kept under a name of its own and filed. One that this service filed, or
            // that still has a name (moved elsewhere), is no longer the drop folder's.
            struct stat held {};
            if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && LostItsName(held, holding) && !FiledHere(held)) {
                std::string keptAs;
                if (KeepNameless(path, fd, held, holding, keptAs)) {
                    // Its message is the kept file's from now on: another offer that holds it open files nothing.
                    NoteFiled(held);
                    HoldForTests("kept", name);
                    return FileDropFile(keptAs);
                }
                // It could not be kept: it is filed from the open file, under the name it had.
            } else {
                fd = -1;
                errno = ENOENT;
            }
        }
    }
    drop.fd = fd;
    // Only the header is read here; every byte is copied (the parser stops at a zero byte, a copy never
    // does).
    std::string header;
    bool whole = false;
    bool read = fd >= 0 && ::fstat(fd, &drop.st) == 0;
    if (read && !S_ISREG(drop.st.st_mode)) {
        read = false;
        errno = EACCES;
    } else if (read) {
        try {
            read = ReadMailFileHeader(fd, header, whole);
        } catch (const std::bad_alloc&) {
            read = false;
            errno = ENOMEM;
        }
    }
    if (!read) {
        const int err = errno;
        // The service's user may not read it: a layout to mend, not a file to forget.
        if (fd < 0 && err == EACCES)
            return CannotRead(path, name);
        Log(Format(" Error %s on open pop3 file %s ", platform::ErrnoText(err).c_str(), drop.shown.c_str()));
        // Gone (filed meanwhile) or no file to file at all; anything else may pass.
        const bool passing = err != ENOENT && err != ELOOP && err != EACCES;
        SetPending(name, passing);
        return passing ? Outcome::Unreadable : Outcome::NotHandled;
    }
    {
        std::lock_guard<std::mutex> lock(m_PendingMutex);
        m_Unreadable.erase(name);
    }
    CMessage message(&m_Config, m_pLogging);
    message.OpenFileText(std::move(header));
    message.m_Size = static_cast<uint64_t>(drop.st.st_size);
    if (!whole || message.HeaderLostFields()) {
        // Some of its recipients may be in what is passed over: filing it for the others would lose it for them
        // when the drop file goes.
        Log(whole ? Format("Mail file %s is kept: its header holds more than the %d fields that are read, so its "
                           "recipients cannot all be known",
                           drop.shown.c_str(), static_cast<int>(kMimeMaxFields))
                  : Format("Mail file %s is kept: its header is longer than the %d bytes that are read, so its "
                           "recipients cannot all be known",
                           drop.shown.c_str(), static_cast<int>(kMimeMaxHeaderBytes)));
        SetPending(name, false);
        return Outcome::Capped;
    }
    const CAccountsManager& table = m_MailStore.GetAccounts();
    size_t named = 0;
    CollectDestinations(table, &message, &named);
    Log(Format("found %d destination addresses", static_cast<int>(message.m_Destinations.size())));

    std::vector<const CAccounts*> accounts;
    for (const auto& destination : message.m_Destinations) {
        const CAccounts* account = FindDestinationAccount(table, destination.Address);
        // An account named twice gets one copy.
        if (account && std::find(accounts.begin(), accounts.end(), account) == accounts.end())
            accounts.push_back(account);
    }
    if (accounts.empty()) {
        // One line that names the file and why it stays: the filing threads' lines of several files come mixed.
        if (drop.st.st_size == 0)
            Log(Format("Mail file %s stays in the drop folder: it is empty, so it names no recipient",
                       drop.shown.c_str()));
        else if (named == 0)
            Log(
                Format("Mail file %s stays in the drop folder: it names no recipient (no address in an x-receiver, "
                       "To, Cc or Bcc line)",
                       drop.shown.c_str()));
        else
            Log(
                Format("Mail file %s stays in the drop folder: no account found for any of the destinations. It names "
                       "%zu recipient%s, none of them an account's address",
                       drop.shown.c_str(), named, named == 1 ? "" : "s"));
        SetPending(name, false);
        // Not filed, so it needs no held name. The link and the removal of that name change the file's change time:
        // it waits with the time they left, but only where nothing else changed the file since it was read.
        struct stat waits = drop.st;
        if (!holding.name.empty()) {
            struct stat before {};
            const bool same = ::fstat(fd, &before) == 0 && before.st_ctim.tv_sec == drop.st.st_ctim.tv_sec &&
                              before.st_ctim.tv_nsec == drop.st.st_ctim.tv_nsec;
            DropHeldName(holding);
            if (!same || ::fstat(fd, &waits) != 0)
                waits = drop.st;
        }
        // Said once: until the file changes, it is kept again without being read (StillWaits).
        std::lock_guard<std::mutex> lock(m_PendingMutex);
        m_Kept[name] = Kept{waits.st_dev, waits.st_ino, waits.st_size, waits.st_mtim, waits.st_ctim};
        return Outcome::Unaddressed;
    }
    drop.envelope = EnvelopeLinesOf(message);
    drop.held = &holding;
    const Outcome outcome = Deliver(drop, accounts);
    SetPending(name, outcome != Outcome::Filed);
    return outcome;
}

CMailFileProcessor::Outcome CMailFileProcessor::Deliver(DropFile& drop, const std::vector<const CAccounts*>& accounts) {
    std::shared_lock<std::shared_mutex> inUse(m_RecordsInUse);
    FilingStoreFolder store(m_Config.m_StoreFolder);
    if (!drop.Scan()) {
        Log(Format(" Error %s on open pop3 file %s ", platform::ErrnoText(errno).c_str(), drop.shown.c_str()));
        return Outcome::Unreadable;
    }
    FilingRecord record(drop.recordName, RecordIdentity(drop.name, drop.digest),
                        LegacyRecordIdentity(drop.name, drop.st));
    std::string why;
    const std::shared_ptr<const platform::FileDescriptor> recordFolder = RecordFolder(true, &why);
    if (!recordFolder) {
        Log(Format("Mail file %s has no filing record (%s): it is filed only when every mailbox takes it at once",
                   drop.shown.c_str(), why.c_str()));
    } else if (std::string odd; !record.Open(recordFolder->Get(), odd)) {
        if (odd.empty()) {
            Log(Format("Mail file %s stays in the drop folder: its filing record cannot be read (%s)",
                       drop.shown.c_str(), platform::ErrnoText(errno).c_str()));
            return Outcome::Incomplete;
        }
        // Nothing the service writes stands there: it is kept out of the way (in the drop folder, which holds the
        // record folder), and the message gets a record anew.
        const std::string place = m_Config.m_StoreFolder + kRecordFolder + "/" + drop.recordName;
        std::string aside;
        if (store.Fd() < 0 || !MoveAside(recordFolder->Get(), drop.recordName, store.Fd(), aside)) {
            Log(
                Format("Mail file %s stays in the drop folder: %s, the place of its filing record, is %s and cannot be "
                       "moved aside (%s)",
                       drop.shown.c_str(), place.c_str(), odd.c_str(), platform::ErrnoText(errno).c_str()));
            return Outcome::Incomplete;
        }
        Log(Format("%s, the place of the filing record of mail file %s, was %s: it was moved aside to %s%s",
                   place.c_str(), drop.shown.c_str(), odd.c_str(), m_Config.m_StoreFolder.c_str(), aside.c_str()));
        if (!record.Open(recordFolder->Get(), odd)) {
            Log(Format("Mail file %s stays in the drop folder: its filing record cannot be read (%s)",
                       drop.shown.c_str(), odd.empty() ? platform::ErrnoText(errno).c_str() : odd.c_str()));
            return Outcome::Incomplete;
        }
    }

    // Every copy is written whole and synced under its hidden name first, each by itself; a noted account's copy
    // that an earlier offer left hidden is only named, and one whose copy is gone has it already.
    bool allHeld = true;
    std::vector<std::unique_ptr<PreparedCopy>> opened;
    for (const CAccounts* account : accounts) {
        auto copy = std::make_unique<PreparedCopy>();
        copy->noted = record.Holds(account->m_Address);
        if (!OpenMailbox(drop, *account, store, *copy)) {
            allHeld = false;
            continue;
        }
        opened.push_back(std::move(copy));
    }
    NoteLeftOutLines(drop, opened);
    std::vector<std::unique_ptr<PreparedCopy>> copies;
    for (auto& copy : opened) {
        if (copy->noted) {
            struct stat st {};
            if (::fstatat(copy->dir->Get(), copy->hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                Log(Format("Found mail for %s : %s (filed before)", copy->account->m_MailboxName.c_str(),
                           drop.shown.c_str()));
                continue;
            }
        } else if (!WriteHidden(drop, *copy)) {
            allHeld = false;
            continue;
        }
        copies.push_back(std::move(copy));
    }
    std::set<int> written;
    for (const auto& copy : copies)
        if (copy->written && written.insert(copy->dir->Get()).second)
            ::fsync(copy->dir->Get());
    if (!drop.Unchanged()) {
        Log(
            Format("Mail file %s changed while it was copied; it stays in the drop folder and is filed once its writer "
                   "is done",
                   drop.shown.c_str()));
        return Outcome::Unreadable;
    }
    // Without a record nothing may be given that the next offer would give again.
    if (!recordFolder && !allHeld) {
        Log(Format("Mail file %s stays in the drop folder until every mailbox holds it", drop.shown.c_str()));
        return Outcome::Incomplete;
    }

    // The accounts are noted before any copy gets its mail name: from then on no offer writes them a copy again.
    std::vector<std::string> toNote;
    for (const auto& copy : copies)
        if (!copy->noted)
            toNote.push_back(copy->account->m_Address);
    if (recordFolder && !toNote.empty()) {
        if (!record.Add(toNote)) {
            Log(Format("Mail file %s stays in the drop folder: its filing record cannot note its mailboxes (%s)",
                       drop.shown.c_str(), platform::ErrnoText(errno).c_str()));
            // Whatever the record may name keeps its copy, for the next offer to name.
            for (const auto& copy : copies)
                copy->mayBeNoted = true;
            return Outcome::Incomplete;
        }
        for (const auto& copy : copies)
            copy->noted = true;
    }

    for (const auto& copy : copies) {
        switch (NameCopy(drop, *copy)) {
            case CopyResult::Copied:
                ::fsync(copy->dir->Get());
                Log(Format("Found mail for %s : %s ", copy->account->m_MailboxName.c_str(), drop.shown.c_str()));
                break;
            case CopyResult::AlreadyThere:
                Log(Format("Found mail for %s : %s (already delivered)", copy->account->m_MailboxName.c_str(),
                           drop.shown.c_str()));
                break;
            case CopyResult::Failed:
                allHeld = false;
                break;
        }
    }

    if (!allHeld) {
        Log(Format("Mail file %s stays in the drop folder until every mailbox holds it", drop.shown.c_str()));
        return Outcome::Incomplete;
    }
    // The drop file goes first: a record that outlives it in a crash names that very message, never a later one.
    // Only the file that was filed goes: a writer may have put another under its name meanwhile (a retried delivery
    // that reuses a name), which is filed in its turn; the record stays for it, as it still names this message. The
    // name is taken from the drop folder in one step, into the record folder (where no writer may reach it) or, where
    // there is none, under a private dot-name of the drop folder, and only then is what was taken looked at: a file
    // renamed onto the name at any moment is either not taken or given back, never removed unfiled. After a kill, the
    // inode in the taken name tells the next start or sweep which it was (FinishPrivateNames).
    const int folder = store.Fd();
    if (folder < 0) {
        Log(Format(" Error %s on delete pop3 file %s ", platform::ErrnoText(errno).c_str(), drop.shown.c_str()));
        return Outcome::Incomplete;
    }
    // Every mailbox holds the message: it needs no held name any more.
    if (drop.held)
        DropHeldName(*drop.held);
    HoldForTests("taking", drop.name);
    auto note = [this](const std::string& name, bool use) {
        if (use)
            UsePrivateName(name);
        else
            LeavePrivateName(name);
    };
    const PrivateNameInUse taken(note, TakenName(drop.recordName, drop.st.st_ino));
    int into = recordFolder ? recordFolder->Get() : folder;
    auto take = [&] {
        if (::renameat2(folder, drop.name.c_str(), into, taken.Name().c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        // A file system without that flag: the taken name is a new one nobody else makes.
        if ((errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) &&
            ::renameat(folder, drop.name.c_str(), into, taken.Name().c_str()) == 0)
            return 0;
        return errno;
    };
    int err = take();
    // A record folder on a file system of its own, or removed meanwhile: a dot-name of the drop folder instead.
    if ((err == EXDEV || err == ENOENT) && into != folder) {
        into = folder;
        err = take();
    }
    // Whatever becomes of its name now, this file was filed here.
    NoteFiled(drop.st);
    if (err == ENOENT) {
        record.Remove();
        return Outcome::Filed;
    }
    if (err != 0) {
        struct stat now {};
        if (::fstatat(folder, drop.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            (now.st_dev != drop.st.st_dev || now.st_ino != drop.st.st_ino)) {
            Log(Format("Mail file %s is filed; another file has taken its name meanwhile and is filed in its turn",
                       drop.shown.c_str()));
            return Outcome::Replaced;
        }
        Log(Format(" Error %s on delete pop3 file %s ", platform::ErrnoText(err).c_str(), drop.shown.c_str()));
        return Outcome::Incomplete;
    }
    HoldForTests("taken", drop.name);
    struct stat got {};
    // Gone from the drop folder's dot-name already (only a writer could move it): nothing to give back.
    if (::fstatat(into, taken.Name().c_str(), &got, AT_SYMLINK_NOFOLLOW) != 0 ||
        (got.st_dev == drop.st.st_dev && got.st_ino == drop.st.st_ino)) {
        // Where the removal fails, the next sweep removes it: its inode is the one its name tells.
        ::unlinkat(into, taken.Name().c_str(), 0);
        record.Remove();
        return Outcome::Filed;
    }
    std::string given;
    if (const int back = GiveBack(into, taken.Name(), drop.name, given); back != 0)
        Log(Format("Mail file %s: the file that took its name cannot be put back (%s); the next sweep tries again",
                   drop.shown.c_str(), platform::ErrnoText(back).c_str()));
    else if (!given.empty())
        Log(Format("Mail file %s: the file that took its name has lost it to a third one meanwhile; it is kept as %s",
                   drop.shown.c_str(), LogText(m_Config.m_StoreFolder + given).c_str()));
    Log(Format("Mail file %s is filed; another file has taken its name meanwhile and is filed in its turn",
               drop.shown.c_str()));
    return Outcome::Replaced;
}
