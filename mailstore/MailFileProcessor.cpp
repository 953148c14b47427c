#include "mailstore/MailFileProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

std::string ErrnoText(int err) {
    return CUtility::GetSystemErrorText(platform::Win32FromErrno(err));
}

// A descriptor that closes itself.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_Fd(fd) {}
    ~Fd() {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_Fd; }
    int release() {
        int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }

  private:
    int m_Fd;
};

// Opens a mail file for reading: never through a symbolic link, never a FIFO or device.
int OpenRegularFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t ReadSome(int fd, char* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Copies the whole of `from` (from its start) into `to`; errno tells why on failure.
bool CopyContent(int from, int to) {
    if (::lseek(from, 0, SEEK_SET) < 0)
        return false;
    // On the stack and not cleared: a burst of thousands of drop files must not pay for a fresh buffer each.
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ReadSome(from, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!WriteAll(to, buffer, static_cast<size_t>(n)))
            return false;
    }
}

// Whether two files hold the same bytes.
bool SameContent(int a, int b) {
    struct stat sa {
    }, sb{};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    if (::lseek(a, 0, SEEK_SET) < 0 || ::lseek(b, 0, SEEK_SET) < 0)
        return false;
    std::vector<char> ba(64 * 1024), bb(64 * 1024);
    for (;;) {
        ssize_t na = ReadSome(a, ba.data(), ba.size());
        if (na < 0)
            return false;
        size_t got = 0;
        while (got < static_cast<size_t>(na)) {
            ssize_t nb = ReadSome(b, bb.data() + got, static_cast<size_t>(na) - got);
            if (nb <= 0)
                return false;
            got += static_cast<size_t>(nb);
        }
        if (na == 0)
            return ReadSome(b, bb.data(), 1) == 0;
        if (std::char_traits<char>::compare(ba.data(), bb.data(), static_cast<size_t>(na)) != 0)
            return false;
    }
}

void SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

CMailFileProcessor::CMailFileProcessor(const CServerConfig& config, const CAccountsManager& accounts, CLogging* log)
    : m_Config(config), m_Accounts(accounts), m_pLogging(log) {}

void CMailFileProcessor::Log(const std::string& text) {
    if (m_pLogging)
        m_pLogging->WriteOldLogEntry(LOG_RECEIVE, text, 1);
}

CMailFileProcessor::CopyResult CMailFileProcessor::CopyIntoFolder(int sourceFd, const std::string& path,
                                                                  const std::string& folder,
                                                                  const std::string& target) {
    auto failed = [&](int err) {
        Log(Format(" Error %s on copy pop3 file %s to %s ", ErrnoText(err).c_str(), path.c_str(), target.c_str()));
        return CopyResult::Failed;
    };
    // The copy is written under a name the mailbox listing never shows, then linked to its own name: a POP3
    // client never sees half a message, and an existing file is never replaced.
    std::string temp = folder + ".tmp-" + CUtility::GetUniqueIdText();
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (out.get() < 0)
        return failed(errno);
    bool written = CopyContent(sourceFd, out.get()) && ::fsync(out.get()) == 0;
    int err = errno;
    if (::close(out.release()) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        ::unlink(temp.c_str());
        return failed(err);
    }
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        SyncFolder(folder);
        return CopyResult::Copied;
    }
    err = errno;
    ::unlink(temp.c_str());
    if (err != EEXIST)
        return failed(err);

    // A file of that name is there already: the message itself (an earlier run ended before the drop file was
    // removed, or the account was named twice) or another message, which is never replaced.
    Fd existing(OpenRegularFile(target));
    if (existing.get() >= 0 && SameContent(sourceFd, existing.get()))
        return CopyResult::AlreadyThere;
    failed(EEXIST);
    Log(Format("Mail file %s is kept: %s holds another message of that name", path.c_str(), target.c_str()));
    return CopyResult::Failed;
}

int CMailFileProcessor::ProcessFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_Mutex);

    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    Log(Format(" tarvik pop3 svr %s ProcessFile %s ", folder.c_str(), path.c_str()));
    if (path.empty() || slash == std::string::npos || WithSlash(folder) != WithSlash(m_Config.m_StoreFolder))
        return 1;

    CMessage message(&m_Config, m_pLogging);
    if (message.Open(path.c_str()) != 0)
        return 1;
    CollectDestinations(m_Accounts, &message);
    Log(Format("found %d destination addresses", static_cast<int>(message.m_Destinations.size())));

    Fd source(OpenRegularFile(path));
    if (source.get() < 0) {
        Log(Format(" Error %s on open pop3 file %s ", ErrnoText(errno).c_str(), path.c_str()));
        return 1;
    }

    const std::string name = path.substr(slash + 1);
    std::set<const CAccounts*> handled;
    bool allHeld = true;
    for (const auto& destination : message.m_Destinations) {
        const CAccounts* account = m_Accounts.FindAccount(destination.Address);
        // An account named twice gets one copy.
        if (!account || !handled.insert(account).second)
            continue;
        std::string dataFolder = WithSlash(account->GetDataFolder());
        if (!CUtility::DirectoryExists(dataFolder))
            ::mkdir(dataFolder.c_str(), 0700);
        std::string target = dataFolder + name;
        switch (CopyIntoFolder(source.get(), path, dataFolder, target)) {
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
        Log(Format(" Error %s on delete pop3 file %s ", ErrnoText(errno).c_str(), path.c_str()));
    }
    return 0;
}
