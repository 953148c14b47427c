#include "mailstore/MailFileProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <set>
#include <vector>

#include "foundation/AccountsManager.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utility.h"
#include "mailstore/Destinations.h"
#include "mailstore/Message.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/PathText.h"

namespace {

// Whether the open file is still the one the path names.
bool StillNamed(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Whether the file holds exactly `content`.
bool HoldsContent(int fd, const std::string& content) {
    std::string held;
    try {
        return platform::ReadWholeFile(fd, held) && held == content;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Opens a mailbox folder, making it when it is not there.
int OpenFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST))
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// Writes `content` into a new file of the folder that has no name yet and gives it `name`; the file is on disk
// before it is named. False with errno set when that cannot be done (EEXIST: the name is taken); `unsupported`
// tells that the file system or the system cannot do it at all, so a named temporary file must serve.
bool LinkNewFile(int folder, const std::string& name, const std::string& content, bool& unsupported) {
    unsupported = false;
    platform::FileDescriptor out(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0640));
    if (out.Get() < 0) {
        unsupported = true;
        return false;
    }
    if (!platform::WriteAll(out.Get(), content) || ::fsync(out.Get()) != 0)
        return false;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", out.Get());
    if (::linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // Without /proc a file of no name can still be named by its descriptor where the process may do so.
    if (::linkat(out.Get(), "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
    if (errno != EEXIST)
        unsupported = true;
    return false;
}

// The same through a temporary name the mailbox listing never shows.
bool LinkNamedTemp(int folder, const std::string& name, const std::string& content) {
    const std::string temp = ".tmp-" + CUtility::GetUniqueIdText();
    platform::FileDescriptor out(
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (out.Get() < 0)
        return false;
    bool written = platform::WriteAll(out.Get(), content) && ::fsync(out.Get()) == 0;
    int err = errno;
    if (::close(out.Release()) != 0 && written) {
        written = false;
        err = errno;
    }
    bool linked = written && ::linkat(folder, temp.c_str(), folder, name.c_str(), 0) == 0;
    if (written && !linked)
        err = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    errno = err;
    return linked;
}

}  // namespace

CMailFileProcessor::CMailFileProcessor(const CServerConfig& config, const CAccountsManager& accounts, CLogging* log)
    : m_Config(config), m_Accounts(accounts), m_pLogging(log) {}

void CMailFileProcessor::Log(const std::string& text) {
    if (m_pLogging)
        m_pLogging->WriteOldLogEntry(LOG_RECEIVE, text, 1);
}

CMailFileProcessor::CopyResult CMailFileProcessor::CopyIntoFolder(const std::string& content, const std::string& path,
                                                                  const std::string& folder, const std::string& name) {
    const std::string target = folder + name;
    auto failed = [&](int err) {
        Log(Format(" Error %s on copy pop3 file %s to %s ", platform::ErrnoText(err).c_str(), path.c_str(),
                   target.c_str()));
        return CopyResult::Failed;
    };
    platform::FileDescriptor dir(OpenFolder(folder));
    if (dir.Get() < 0)
        return failed(errno);
    // The copy gets its name only once it is whole and on disk: a POP3 client never sees half a message, and an
    // existing file is never replaced.
    bool unsupported = !m_NamelessCopies;
    bool linked = m_NamelessCopies && LinkNewFile(dir.Get(), name, content, unsupported);
    if (!linked && unsupported)
        linked = LinkNamedTemp(dir.Get(), name, content);
    if (linked) {
        ::fsync(dir.Get());
        return CopyResult::Copied;
    }
    if (errno != EEXIST)
        return failed(errno);

    // A file of that name is there already: the message itself (an earlier run ended before the drop file was
    // removed, or the account was named twice) or another message, which is never replaced.
    platform::FileDescriptor existing(
        ::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (existing.Get() >= 0 && HoldsContent(existing.Get(), content))
        return CopyResult::AlreadyThere;
    failed(EEXIST);
    Log(Format("Mail file %s is kept: %s holds another message of that name", path.c_str(), target.c_str()));
    return CopyResult::Failed;
}

int CMailFileProcessor::ProcessFile(const std::string& path) {
    return ProcessFile(path, -1);
}

int CMailFileProcessor::ProcessFile(const std::string& path, int fd) {
    std::lock_guard<std::mutex> lock(m_Mutex);

    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    Log(Format(" tarvik pop3 svr %s ProcessFile %s ", folder.c_str(), path.c_str()));
    if (path.empty() || slash == std::string::npos ||
        platform::WithSlash(folder) != platform::WithSlash(m_Config.m_StoreFolder))
        return 1;

    // The file is read once; its bytes are parsed and copied as they are (the parser stops at a zero byte, a
    // copy never does).
    platform::FileDescriptor own;
    if (fd < 0) {
        // Never through a symbolic link; O_NONBLOCK keeps a FIFO from holding the open.
        own.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        fd = own.Get();
    } else if (!StillNamed(fd, path)) {
        // Opened before another pass filed it: the message is no longer the drop folder's.
        fd = -1;
        errno = ENOENT;
    }
    std::string content;
    bool read = false;
    try {
        read = fd >= 0 && platform::ReadWholeFile(fd, content);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    if (!read) {
        Log(Format(" Error %s on open pop3 file %s ", platform::ErrnoText(errno).c_str(), path.c_str()));
        return 1;
    }
    CMessage message(&m_Config, m_pLogging);
    message.OpenFileText(content);
    CollectDestinations(m_Accounts, &message);
    Log(Format("found %d destination addresses", static_cast<int>(message.m_Destinations.size())));

    const std::string name = path.substr(slash + 1);
    std::set<const CAccounts*> handled;
    bool allHeld = true;
    for (const auto& destination : message.m_Destinations) {
        const CAccounts* account = FindDestinationAccount(m_Accounts, destination.Address);
        // An account named twice gets one copy.
        if (!account || !handled.insert(account).second)
            continue;
        switch (CopyIntoFolder(content, path, platform::WithSlash(account->GetDataFolder()), name)) {
            case CopyResult::Copied:
                Log(Format("Found mail for %s : %s ", account->m_MailboxName.c_str(), path.c_str()));
                break;
            case CopyResult::AlreadyThere:
                Log(Format("Found mail for %s : %s (already delivered)", account->m_MailboxName.c_str(), path.c_str()));
                break;
            case CopyResult::Failed:
                allHeld = false;
                break;
        }
    }

    if (handled.empty()) {
        Log("no account found for any of the destinations.");
    } else if (!allHeld) {
        Log(Format("Mail file %s stays in the drop folder until every mailbox holds it", path.c_str()));
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        Log(Format(" Error %s on delete pop3 file %s ", platform::ErrnoText(errno).c_str(), path.c_str()));
    }
    return 0;
}
