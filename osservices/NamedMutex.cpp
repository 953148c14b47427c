#include "osservices/NamedMutex.h"
#include "platform/RegularFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ErrorText.h"
#include "platform/LockFile.h"
#include "platform/MachineRoot.h"

namespace platform {

namespace {

constexpr const char* kLocalPrefix = "Local\\";
constexpr const char* kGlobalPrefix = "Global\\";

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string LocksFolder() {
    return places::RunFolder() + "locks/";
}

// Like /run/lock: every user may create lock files, nobody may remove another's.
bool EnsureLocksFolder() {
    std::string folder = LocksFolder();
    std::string run = places::RunFolder();
    for (size_t pos = 1; pos < run.size(); ++pos) {
        if (run[pos] != '/')
            continue;
        if (::mkdir(run.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    if (::mkdir(folder.c_str(), 01777) == 0) {
        ::chmod(folder.c_str(), 01777);  // the umask took bits from mkdir's mode
        return true;
    }
    return errno == EEXIST;
}

}  // namespace

NamedMutex::~NamedMutex() {
    Close();
}

std::string NamedMutex::LockPath(const std::string& name) {
    bool local = StartsWith(name, kLocalPrefix);
    std::string bare = name;
    if (local)
        bare.erase(0, std::char_traits<char>::length(kLocalPrefix));
    else if (StartsWith(name, kGlobalPrefix))
        bare.erase(0, std::char_traits<char>::length(kGlobalPrefix));
    std::string file;
    for (char c : bare)
        file += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    if (local)
        file += "." + std::to_string(::geteuid());
    return LocksFolder() + file + ".lock";
}

bool NamedMutex::Create(const std::string& name) {
    Close();
    if (name.empty() || name == kLocalPrefix || name == kGlobalPrefix || name.size() > 200) {
        SetLastError(win32::kInvalidName);
        return false;
    }
    if (!EnsureLocksFolder()) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    std::string path = LockPath(name);
    // A per-user mutex is this user's alone: anyone who may open its file could hold it, and this user's program
    // would think another instance of it runs. Its file is made 0600, and one that others could open, or that
    // somebody else made in the folder everybody writes to, is not used. A global one is everybody's to take.
    const bool local = StartsWith(name, kLocalPrefix);
    for (int attempt = 0; attempt < 5; ++attempt) {
        FileDescriptor fd(local ? OpenPrivateLockFile(path)
                                : OpenRegularFile(path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0644));
        // Something else than a regular file at a per-user mutex's name (a link, a FIFO) that its maker put in the
        // folder everybody writes to before this user's first use: it goes, where this user may remove it, so that
        // nobody can keep this user's programs from ever holding their mutex.
        if (!fd && local && (errno == ELOOP || errno == EINVAL || errno == EACCES)) {
            const int error = errno;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
                ::unlink(path.c_str()) == 0)
                continue;
            errno = error;
        }
        if (!fd) {
            if (errno == EINVAL || errno == EPERM)
                SetLastError(win32::kAccessDenied);
            else
                SetLastErrorFromErrno(errno);
            return false;
        }
        m_Fd = std::move(fd);
        m_Path = path;
        TryLock();
        // A lock file that another instance replaced meanwhile (one that others could open) locks nothing.
        if (!m_Owned || !local || IsStillNamed(m_Fd.Get(), path))
            break;
        Close();
    }
    if (!m_Fd) {
        SetLastError(win32::kAccessDenied);
        return false;
    }
    SetLastError(m_Owned ? 0 : win32::kAlreadyExists);
    return true;
}

bool NamedMutex::TryLock() {
    if (!m_Fd) {
        SetLastError(win32::kInvalidHandle);
        return false;
    }
    if (m_Owned)
        return true;
    m_Owned = ::flock(m_Fd.Get(), LOCK_EX | LOCK_NB) == 0;
    SetLastError(m_Owned ? 0 : win32::kAlreadyExists);
    return m_Owned;
}

bool NamedMutex::Release() {
    if (!m_Fd || !m_Owned) {
        SetLastError(win32::kNotOwner);
        return false;
    }
    ::flock(m_Fd.Get(), LOCK_UN);
    m_Owned = false;
    return true;
}

void NamedMutex::Close() {
    m_Fd.Reset();
    m_Owned = false;
    m_Path.clear();
}

}  // namespace platform
