#include "mailstore/MailBox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "foundation/FileDigest.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "mailstore/ListingRecord.h"
#include "mailstore/MailArrival.h"
#include "platform/ErrorText.h"
#include "platform/FolderStream.h"
#include "platform/OwnedFolder.h"
#include "platform/PathText.h"

bool IsMailFileName(const char* name) {
    size_t length = strlen(name);
    return length > 4 && strcasecmp(name + length - 4, ".eml") == 0;
}

bool IsSafeMailFileName(const std::string& name) {
    // A unique id goes on the wire as it is: a blank would split it, a CR or LF would end the reply.
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7F)
            return false;
    return IsMailFileName(name.c_str());
}

bool IsPOP3UniqueId(const std::string& name) {
    constexpr size_t kMaxUniqueIdLength = 70;
    if (name.size() > kMaxUniqueIdLength || !IsSafeMailFileName(name))
        return false;
    for (unsigned char c : name)
        if (c > 0x7E)
            return false;
    return true;
}

std::string UniqueIdOf(const std::string& name) {
    if (IsPOP3UniqueId(name))
        return name;
    // Hex digits alone, with no ".eml": no file name that fits can be the same.
    std::string id = DigestBytesHex("SHA256", name.data(), name.size());
    for (char& c : id)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

namespace {

// The file name of a listed entry: its path after the last '/'.
const char* NameOf(const CMailBoxMessage& entry) {
    const size_t slash = entry.m_Path.rfind('/');
    return entry.m_Path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

bool CMailBox::Candidate::operator<(const Candidate& other) const {
    if (arrived != other.arrived)
        return arrived < other.arrived;
    return name < other.name;
}

size_t CMailBox::ReadCandidates(platform::FolderStream& dir, ino_t folderInode, size_t window, const NameSet& shown,
                                const NameSet& gone, std::vector<Candidate>& files, bool& more) {
    m_FolderReads.fetch_add(1, std::memory_order_relaxed);
    files.clear();
    more = false;
    size_t entries = 0;
    // A max-heap: its front is the latest arrival kept, which each further file must beat.
    Candidate next;
    while (const dirent* item = dir.Next()) {
        ++entries;
        // Only a regular file is listed; where the file system does not tell the type, the look below does.
        if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN)
            continue;
        // Any mail file's name: one that cannot go on the wire as it is goes by its digest (UniqueIdOf). What the
        // last listing showed is listed before all of these.
        if (!IsMailFileName(item->d_name) || shown.count(item->d_name) != 0)
            continue;
        // When it arrived is known only from a look at the file itself.
        struct stat info;
        if (::fstatat(dir.Fd(), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        next.name = item->d_name;
        const MailArrival arrival = ArrivalOf(folderInode, next.name, info, gone.count(next.name) != 0);
        next.arrived = arrival.milliseconds;
        next.size = static_cast<uint64_t>(info.st_size);
        next.inode = info.st_ino;
        next.keep = !arrival.kept && MayKeepArrival(info);
        if (files.size() >= window) {
            more = true;
            if (files.empty() || !(next < files.front()))
                continue;
            std::pop_heap(files.begin(), files.end());
            std::swap(files.back(), next);
        } else {
            files.push_back(std::move(next));
        }
        std::push_heap(files.begin(), files.end());
    }
    std::sort_heap(files.begin(), files.end());
    return entries;
}

CMailBox::~CMailBox() {
    LetGo(m_Kept.fd);
}

std::string CMailBox::OpenedFolder::Why() const {
    return refusal.empty() ? std::string(std::strerror(error)) : refusal;
}

bool CMailBox::FolderBudget::Take() {
    int left = m_Left.load();
    while (left > 0)
        if (m_Left.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

void CMailBox::SetListingRecords(const std::string& records, const std::string& walkFrom) {
    m_Records = records;
    m_RecordsWalkFrom = walkFrom;
}

platform::FileDescriptor CMailBox::OpenRecords() const {
    if (m_Records.empty())
        return {};
    // By the rule for the service's own folders: the service user's alone, reached without following a link.
    platform::OwnedFolder opened = platform::OpenOwnedFolder(m_Records, false, m_RecordsWalkFrom);
    return opened.Ok() ? std::move(opened.fd) : platform::FileDescriptor();
}

void CMailBox::SetFolder(const std::string& folder, const std::string& walkFrom) {
    LetGo(m_Kept.fd);
    m_Folder = folder;
    m_WalkFrom = walkFrom;
}

CMailBox::OpenedFolder CMailBox::OpenFolder(bool create, const WalkStart& walkStart) {
    KeptFolder kept;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        kept = m_Kept;
    }
    if (kept.fd) {
        // The path must still name that very folder (without a link at its end), and it must still be trusted; else
        // it is opened anew, and a refusal is told then.
        struct stat st {};
        if (::lstat(platform::WithoutSlash(m_Folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_dev == kept.device && st.st_ino == kept.inode && platform::Distrust(st).empty())
            return {kept.fd, {}, 0};
        LetGo(kept.fd);
    }
    const int walkFromFd = walkStart && !m_WalkFrom.empty() ? walkStart() : -1;
    platform::OwnedFolder opened = platform::OpenOwnedFolder(m_Folder, create, m_WalkFrom, walkFromFd);
    if (!opened.Ok())
        return {nullptr, opened.refusal, opened.error};
    auto fd = std::make_shared<const platform::FileDescriptor>(std::move(opened.fd));
    Keep(fd);
    return {fd, {}, 0};
}

void CMailBox::Keep(const std::shared_ptr<const platform::FileDescriptor>& fd) {
    struct stat st {};
    if (::fstat(fd->Get(), &st) != 0)
        return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A folder kept already (another thread opened it meanwhile) gives its place in the budget to this one.
    if (!m_Kept.fd && m_pBudget && !m_pBudget->Take())
        return;
    m_Kept = {fd, st.st_dev, st.st_ino};
}

void CMailBox::LetGo(std::shared_ptr<const platform::FileDescriptor> stale) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!stale || m_Kept.fd != stale)
        return;
    m_Kept = {};
    if (m_pBudget)
        m_pBudget->Give();
}

bool CMailBox::FolderStamp::operator==(const FolderStamp& other) const {
    return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && size == other.size;
}

void CMailBox::SetListingSettings(const ListingSettings& settings) {
    m_Settings = settings;
    Remember(nullptr);
}

bool CMailBox::IsListingRemembered() const {
    return Remembered() != nullptr;
}

std::shared_ptr<const CMailBox::RememberedListing> CMailBox::Remembered() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Remembered;
}

void CMailBox::Remember(std::shared_ptr<const RememberedListing> listing) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Remembered = std::move(listing);
}

bool CMailBox::IsLocked() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lock != 0;
}

void CMailBox::SetLocked(bool locked) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lock = locked ? 1 : 0;
}

bool CMailBox::TryLock() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Lock != 0)
        return false;
    m_Lock = 1;
    return true;
}

void CMailBox::Unlock() {
    m_Listed.reset();
    SetLocked(false);
}

bool CMailBox::GetMailboxInfo(POP3SessionInfo& session, const StopTest& stop) {
    m_Entries.clear();
    m_Listed.reset();

    // Opening the folder is the existence test, so a folder removed in between cannot slip through. A folder put in
    // its place by someone else, or a link to another one, is never listed. It is read through an opening of its
    // own, whose position in the folder no other user of the folder shares.
    OpenedFolder folder = OpenFolder(false);
    platform::FileDescriptor reading;
    if (folder.Ok())
        reading.Reset(::openat(folder.fd->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::FolderStream dir(reading);
    if (!dir) {
        Remember(nullptr);
        if (m_pLogging) {
            std::string text =
                folder.Ok() || (folder.refusal.empty() && folder.error == ENOENT)
                    ? Format("[%s] Mailbox folder does not exist %s", session.m_SessionId.c_str(), m_Folder.c_str())
                    : Format("[%s] Mailbox folder %s is not listed: %s", session.m_SessionId.c_str(), m_Folder.c_str(),
                             folder.Why().c_str());
            m_pLogging->WriteOldLogEntry(LOG_POP3SEND, text, LogLevel::Basic);
        }
        return false;
    }
    if (m_pLogging)
        m_pLogging->WriteOldLogEntry(
            LOG_POP3SEND,
            Format("[%s]  Get Mailboxinfo Started for session on %s", session.m_SessionId.c_str(), m_Folder.c_str()),
            LogLevel::Basic);
    m_Listed = folder.fd;

    // What the last listing showed comes first, in its order, as far as it is still there; then what no listing has
    // shown, in the order it arrived.
    platform::FileDescriptor records = OpenRecords();
    ListingRecord record;
    if (records)
        ReadListingRecord(records.Get(), m_Folder, record);
    const NameSet shown(record.listed.begin(), record.listed.end());
    const NameSet gone(record.gone.begin(), record.gone.end());
    std::vector<std::string> missing;
    ListingEnd end = ListRecorded(dir.Fd(), record.listed, missing, session, stop);
    if (end == ListingEnd::OutOfNames)
        end = ListArrivals(dir, shown, gone, session, stop);
    // A listing cut short by a stop is no listing a client saw whole.
    if (records && end != ListingEnd::Stopped) {
        ListingRecord next;
        next.listed.reserve(m_Entries.size());
        for (const CMailBoxMessage& entry : m_Entries)
            next.listed.push_back(NameOf(entry));
        // A gone name stays gone until a listing shows its file again; what went since joins them, the latest last.
        const NameSet listed(next.listed.begin(), next.listed.end());
        NameSet kept;
        for (const std::vector<std::string>* names : {&record.gone, &missing})
            for (const std::string& name : *names)
                if (listed.count(name) == 0 && kept.insert(name).second)
                    next.gone.push_back(name);
        if (next.gone.size() > ListingRecord::kMaxGoneNames)
            next.gone.erase(
                next.gone.begin(),
                next.gone.begin() + static_cast<std::ptrdiff_t>(next.gone.size() - ListingRecord::kMaxGoneNames));
        if (!(next == record) && !WriteListingRecord(records.Get(), m_Folder, next) && m_pLogging)
            m_pLogging->WriteOldLogEntry(
                LOG_POP3SEND,
                Format("[%s] The record of the listing of %s cannot be written: %s", session.m_SessionId.c_str(),
                       m_Folder.c_str(), platform::ErrnoText(errno).c_str()),
                LogLevel::Basic);
    }
    return true;
}

CMailBox::ListingEnd CMailBox::ListRecorded(int folderFd, const std::vector<std::string>& recorded,
                                            std::vector<std::string>& missing, POP3SessionInfo& session,
                                            const StopTest& stop) {
    struct stat folder {};
    const ino_t folderInode = ::fstat(folderFd, &folder) == 0 ? folder.st_ino : 0;
    for (const std::string& name : recorded) {
        if (stop && stop())
            return ListingEnd::Stopped;
        if (session.m_CurrentCount >= kMaxListedMessages)
            return ListingEnd::Full;
        // Gone (deleted, or moved out: brought back, it comes after what is listed then), or no mail file now.
        struct stat info;
        if (!IsMailFileName(name.c_str()) || ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            missing.push_back(name);
            continue;
        }
        // Its arrival is kept on it as a listing that goes by arrivals keeps it, for a listing without the record.
        const MailArrival arrival = ArrivalOf(folderInode, name, info);
        if (!arrival.kept && MayKeepArrival(info) && folderInode != 0)
            KeepArrival(folderFd, folderInode, name, info.st_ino, arrival.milliseconds);
        session.m_CurrentCount++;
        session.m_TotalSize += static_cast<uint64_t>(info.st_size);
        m_Entries.push_back({platform::JoinPath(m_Folder, name), static_cast<uint64_t>(info.st_size), 0});
    }
    return session.m_CurrentCount >= kMaxListedMessages ? ListingEnd::Full : ListingEnd::OutOfNames;
}

CMailBox::ListingEnd CMailBox::ListArrivals(platform::FolderStream& dir, const NameSet& shown, const NameSet& gone,
                                            POP3SessionInfo& session, const StopTest& stop) {
    // The stamp is taken before the folder is read: a change from then on changes it. So is the clock: whatever
    // arrives from then on arrives no earlier than this (a copy's arrival is the change time of the rename that names
    // it, and a file brought in by other means arrives by its change time).
    struct stat info {};
    const bool stamped = ::fstat(dir.Fd(), &info) == 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec tick{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &tick);
    FolderStamp stamp;
    if (stamped)
        stamp = {info.st_dev, info.st_ino, info.st_ctim, info.st_mtim, info.st_size};

    const int startCount = session.m_CurrentCount;
    const uint64_t startSize = session.m_TotalSize;
    const size_t startEntries = m_Entries.size();
    std::shared_ptr<const RememberedListing> remembered = stamped ? Remembered() : nullptr;
    const bool unchanged = remembered && remembered->stamp == stamp;
    // A folder changed since keeps its window while it is the same folder and the window is sealed: what arrived
    // since comes after it, and what went is passed over.
    if (remembered && !unchanged &&
        !(remembered->sealed && remembered->stamp.device == stamp.device && remembered->stamp.inode == stamp.inode))
        remembered.reset();
    // The window holds the first arrivals of what the listing then had not shown: a name shown then and no longer (the
    // record lost it) that is still there would be missing from it.
    if (remembered)
        for (const std::string& name : remembered->shown) {
            struct stat st;
            if (shown.count(name) == 0 && ::fstatat(dir.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                remembered.reset();
                break;
            }
        }
    ListingEnd end;
    if (remembered) {
        end = ListCandidates(dir.Fd(), info.st_ino, remembered->files,
                             remembered->sealed ? Look::PassOverGone : Look::Strict, shown, gone, session, stop);
        if (end == ListingEnd::OutOfNames && unchanged && !remembered->more)
            return end;
    } else {
        auto read = std::make_shared<RememberedListing>();
        read->stamp = stamp;
        read->shown = shown;
        const size_t entries =
            ReadCandidates(dir, info.st_ino, m_Settings.window, shown, gone, read->files, read->more);
        end = ListCandidates(dir.Fd(), info.st_ino, read->files, Look::None, shown, gone, session, stop);
        // A folder changed a moment before it was read may change again in the same tick of the clock, unseen.
        const bool settled = now.tv_sec - info.st_ctim.tv_sec > m_Settings.settleSeconds;
        // Every file of the window arrived a while before the folder was read, and there were more than it holds.
        const int64_t latest =
            (static_cast<int64_t>(tick.tv_sec) - m_Settings.settleSeconds) * 1000 + tick.tv_nsec / 1000000;
        read->sealed = read->more && !read->files.empty() && read->files.back().arrived < latest;
        Remember(stamped && (settled || read->sealed) && entries >= m_Settings.rememberFrom ? read : nullptr);
        if (end == ListingEnd::OutOfNames && !read->more)
            return end;
    }
    if (end == ListingEnd::Full || end == ListingEnd::Stopped)
        return end;

    // The window ran out before the listing was full (a window smaller than a listing, or too many of a remembered
    // window's files gone or shown since), or the folder is not as remembered: the whole folder, as it is now.
    Remember(nullptr);
    m_Entries.resize(startEntries);
    session.m_CurrentCount = startCount;
    session.m_TotalSize = startSize;
    dir.Rewind();
    std::vector<Candidate> files;
    bool more = false;
    ReadCandidates(dir, info.st_ino, std::numeric_limits<size_t>::max(), shown, gone, files, more);
    return ListCandidates(dir.Fd(), info.st_ino, files, Look::None, shown, gone, session, stop);
}

CMailBox::ListingEnd CMailBox::ListCandidates(int folderFd, ino_t folderInode, const std::vector<Candidate>& files,
                                              Look look, const NameSet& shown, const NameSet& gone,
                                              POP3SessionInfo& session, const StopTest& stop) {
    for (const Candidate& file : files) {
        if (stop && stop())
            return ListingEnd::Stopped;
        if (session.m_CurrentCount >= kMaxListedMessages)
            return ListingEnd::Full;
        // A remembered window's file that a listing has shown since is listed already.
        if (shown.count(file.name) != 0)
            continue;
        uint64_t size = file.size;
        bool keep = file.keep;
        ino_t inode = file.inode;
        if (look != Look::None) {
            // Still there, still a regular file, and arrived when it did: else the window may hold the wrong files.
            struct stat info;
            if (::fstatat(folderFd, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
                if (look == Look::PassOverGone)
                    continue;
                return ListingEnd::Gone;
            }
            const MailArrival arrival = ArrivalOf(folderInode, file.name, info, gone.count(file.name) != 0);
            if (arrival.milliseconds != file.arrived)
                return ListingEnd::Gone;
            size = static_cast<uint64_t>(info.st_size);
            keep = !arrival.kept && MayKeepArrival(info);
            inode = info.st_ino;
        }
        // Listed by when it arrived, it keeps that place whatever later becomes of its owner or mode. Where the
        // arrival cannot be kept on it (another user's file), it stays its change time.
        if (keep && folderInode != 0)
            KeepArrival(folderFd, folderInode, file.name, inode, file.arrived);
        session.m_CurrentCount++;
        session.m_TotalSize += size;
        m_Entries.push_back({platform::JoinPath(m_Folder, file.name), size, 0});
    }
    return session.m_CurrentCount >= kMaxListedMessages ? ListingEnd::Full : ListingEnd::OutOfNames;
}

const CMailBoxMessage* CMailBox::GetMessage(const POP3SessionInfo& session, int index) const {
    // The login count bounds the numbers a client may use; the listing bounds what exists.
    if (index < 0 || index >= session.m_LoginCount || index >= static_cast<int>(m_Entries.size()))
        return nullptr;
    return &m_Entries[static_cast<size_t>(index)];
}

CMailBoxMessage* CMailBox::GetMessage(const POP3SessionInfo& session, int index) {
    return const_cast<CMailBoxMessage*>(static_cast<const CMailBox*>(this)->GetMessage(session, index));
}

int CMailBox::Find(const POP3SessionInfo& session, int number, const CMailBoxMessage*& entry) const {
    entry = number >= 1 ? GetMessage(session, number - 1) : nullptr;
    if (!entry || entry->m_Path.empty())
        return MAILBOX_NO_SUCH_MESSAGE;
    if (entry->IsDeleted())
        return MAILBOX_MESSAGE_DELETED;
    return MAILBOX_OK;
}

int CMailBox::GetMessageFileName(const POP3SessionInfo& session, int number, std::string& name) const {
    const CMailBoxMessage* entry;
    int result = Find(session, number, entry);
    if (result != MAILBOX_OK)
        return result;
    size_t slash = entry->m_Path.rfind('/');
    name = slash == std::string::npos ? entry->m_Path : entry->m_Path.substr(slash + 1);
    return MAILBOX_OK;
}

int CMailBox::GetMessageUniqueId(const POP3SessionInfo& session, int number, std::string& id) const {
    std::string name;
    int result = GetMessageFileName(session, number, name);
    if (result == MAILBOX_OK)
        id = UniqueIdOf(name);
    return result;
}

int CMailBox::GetMessageSize(const POP3SessionInfo& session, int number, uint64_t& size) const {
    const CMailBoxMessage* entry;
    int result = Find(session, number, entry);
    if (result == MAILBOX_OK)
        size = entry->m_Size;
    return result;
}

int CMailBox::DeleteMessage(POP3SessionInfo& session, int number) {
    const CMailBoxMessage* found;
    int result = Find(session, number, found);
    if (result != MAILBOX_OK)
        return result;
    CMailBoxMessage& entry = m_Entries[static_cast<size_t>(number - 1)];
    entry.m_Flags |= CMailBoxMessage::FLAG_DELETED;
    if (session.m_CurrentCount > 0)
        session.m_CurrentCount--;
    session.m_TotalSize -= std::min(session.m_TotalSize, entry.m_Size);
    session.m_LastMessage = number;
    return MAILBOX_OK;
}

int CMailBox::ResetDeleteMarks(POP3SessionInfo& session) {
    int unmarked = 0;
    for (CMailBoxMessage& entry : m_Entries) {
        if (!entry.IsDeleted())
            continue;
        entry.m_Flags &= ~CMailBoxMessage::FLAG_DELETED;
        session.m_CurrentCount++;
        session.m_TotalSize += entry.m_Size;
        unmarked++;
    }
    session.m_LastMessage = 0;
    return unmarked;
}

int CMailBox::NoteMessageSent(POP3SessionInfo& session, int number, int flag) {
    CMailBoxMessage* entry = number >= 1 ? GetMessage(session, number - 1) : nullptr;
    if (!entry)
        return MAILBOX_NO_SUCH_MESSAGE;
    entry->m_Flags |= flag;
    session.m_LastMessage = number;
    return MAILBOX_OK;
}

int CMailBox::CommitDeletes(POP3SessionInfo& /*session*/) {
    bool gone = false;
    bool failed = false;
    for (const CMailBoxMessage& entry : m_Entries) {
        if (!entry.IsDeleted() || entry.m_Path.empty())
            continue;
        // unlinkat never follows a link: at worst a link put in the file's place is what goes.
        if (!m_Listed || ::unlinkat(m_Listed->Get(), NameOf(entry), 0) != 0)
            (m_Listed && errno == ENOENT ? gone : failed) = true;
    }
    std::erase_if(m_Entries, [](const CMailBoxMessage& entry) { return entry.IsDeleted(); });
    SetLocked(false);
    if (failed)
        return MAILBOX_DELETE_FAILED;
    return gone ? MAILBOX_NO_SUCH_MESSAGE : MAILBOX_OK;
}

int CMailBox::OpenMessageFile(const POP3SessionInfo& session, int number, platform::FileDescriptor& file) const {
    file.Reset();
    const CMailBoxMessage* entry;
    int result = Find(session, number, entry);
    if (result != MAILBOX_OK)
        return result;
    if (!m_Listed)
        return MAILBOX_NO_SUCH_MESSAGE;
    platform::FileDescriptor opened(
        ::openat(m_Listed->Get(), NameOf(*entry), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened)
        return MAILBOX_NO_SUCH_MESSAGE;
    struct stat info;
    if (::fstat(opened.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return MAILBOX_NO_SUCH_MESSAGE;
    // Non-blocking only guarded the open against a FIFO put in the file's place: it does nothing to the reading of
    // a regular file, which may keep it.
    file = std::move(opened);
    return MAILBOX_OK;
}

void CopyMailBoxForSession(CMailBox& to, const CMailBox& from) {
    to.SetLocked(from.IsLocked());
    to.m_Folder = from.m_Folder;
    to.m_pLogging = from.m_pLogging;
    to.m_Listed = from.m_Listed;
    to.m_Entries.insert(to.m_Entries.end(), from.m_Entries.begin(), from.m_Entries.end());
}
