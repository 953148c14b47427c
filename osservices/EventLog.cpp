#include "osservices/EventLog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/HandOver.h"
#include "platform/HexDigit.h"
#include "platform/HostInfo.h"
#include "platform/LockFile.h"
#include "platform/MachineRoot.h"
#include "platform/PathText.h"
#include "platform/RegularFile.h"

namespace platform {

namespace {

std::mutex g_PathMutex;
std::string g_SyslogPath;

// The longest wait for the event log file's lock; whether the last one ran out.
constexpr std::chrono::milliseconds kFileLockWait{1000};
std::atomic<bool> g_FileLockMissed{false};

const char* TypeName(uint16_t type) {
    switch (type) {
        case eventlog::kError:
            return "Error";
        case eventlog::kWarning:
            return "Warning";
        case eventlog::kAuditSuccess:
            return "Audit Success";
        case eventlog::kAuditFailure:
            return "Audit Failure";
        default:
            return "Information";
    }
}

int Severity(uint16_t type) {
    switch (type) {
        case eventlog::kError:
        case eventlog::kAuditFailure:
            return LOG_ERR;
        case eventlog::kWarning:
            return LOG_WARNING;
        case eventlog::kAuditSuccess:
            return LOG_NOTICE;
        default:
            return LOG_INFO;
    }
}

// One event is one line: a line break or other control character in a string must not start a forged one.
std::string OneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return out;
}

// Syslog tags end at a blank or ':' for the readers, so those become '_'.
std::string SyslogTag(const std::string& source) {
    std::string tag;
    for (char c : source) {
        unsigned char u = static_cast<unsigned char>(c);
        bool plain = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' ||
                     c == '.' || c == '_';
        tag += plain ? c : '_';
    }
    return tag.substr(0, 48);
}

bool SendSyslog(const std::string& path, const std::string& datagram) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    ssize_t sent = ::sendto(fd.Get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&address), sizeof address);
    return sent == static_cast<ssize_t>(datagram.size());
}

// Makes the event log file's folder and those above it, as far as they are missing. False with the error set.
bool MakeFileFolder(const std::string& path) {
    std::string folder = path.substr(0, path.rfind('/') + 1);
    std::string partial;
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos == folder.size() || folder[pos] == '/') {
            partial = folder.substr(0, pos);
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                return SetLastErrorFromErrno(errno), false;
        }
    }
    return true;
}

bool AppendToFile(const std::string& line) {
    std::string path = places::EventLogFile();
    if (!MakeFileFolder(path))
        return false;
    FileDescriptor fd(OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0640));
    if (!fd) {
        if (errno == EINVAL)
            return SetLastError(win32::kAccessDenied), false;
        return SetLastErrorFromErrno(errno), false;
    }
    // Several processes report to the one file; each line goes in whole, under the lock, in one write. The file is
    // the service user's when the service runs as one, and that user can hold its lock for good: the wait is
    // bounded, and after one that ran out the next events only try, until the lock is had again.
    const int locked = LockWithin(fd.Get(), LOCK_EX, g_FileLockMissed ? std::chrono::milliseconds(0) : kFileLockWait);
    g_FileLockMissed = locked == EWOULDBLOCK;
    if (g_FileLockMissed)
        return SetLastError(win32::kSharingViolation), false;
    ssize_t written = ::write(fd.Get(), line.data(), line.size());
    int err = errno;
    fd.Reset();
    if (written != static_cast<ssize_t>(line.size())) {
        SetLastErrorFromErrno(written < 0 ? err : ENOSPC);
        return false;
    }
    return true;
}

}  // namespace

bool EventLog::PrepareFileFor(uid_t uid) {
    const std::string path = places::EventLogFile();
    if (!MakeFileFolder(path))
        return false;
    const std::string folder = WithoutSlash(ParentFolder(path));
    // Reached from "/" through folders only root may change, never through a link: on a way that another user may
    // change, the name could lead to any folder of root's.
    FileDescriptor dir;
    std::string refused;
    if (!OpenThroughRootsFolders(folder, dir, refused)) {
        if (errno == EPERM)
            return SetLastError(win32::kAccessDenied), false;
        return SetLastErrorFromErrno(errno), false;
    }
    if (int err = LetEveryonePassAt(dir.Get()))
        return SetLastErrorFromErrno(err), false;
    struct stat where {};
    if (::fstat(dir.Get(), &where) != 0)
        return SetLastErrorFromErrno(errno), false;
    // In a folder that someone else may change, the name could stand for any file by now: it is left alone.
    if (where.st_uid != ::geteuid() || (where.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return SetLastError(win32::kAccessDenied), false;
    const std::string name = path.substr(path.rfind('/') + 1);
    FileDescriptor fd(OpenRegularFileAt(dir.Get(), name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0640));
    if (!fd) {
        if (errno == EINVAL)
            return SetLastError(win32::kAccessDenied), false;
        return SetLastErrorFromErrno(errno), false;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return SetLastErrorFromErrno(errno), false;
    // Only the file this name alone stands for: a hard link would hand over some other file too.
    if (st.st_nlink != 1)
        return SetLastError(win32::kAccessDenied), false;
    if (st.st_uid != uid && ::fchown(fd.Get(), uid, static_cast<gid_t>(-1)) != 0)
        return SetLastErrorFromErrno(errno), false;
    SetLastError(0);
    return true;
}

void EventLog::SetSyslogSocketPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_PathMutex);
    g_SyslogPath = path;
}

std::string EventLog::SyslogSocketPath() {
    std::lock_guard<std::mutex> lock(g_PathMutex);
    return g_SyslogPath.empty() ? UnderRoot("dev/log") : g_SyslogPath;
}

bool EventLog::Register(const std::string& server, const std::string& source) {
    if (!IsThisMachineName(server)) {
        SetLastError(win32::kInvalidComputerName);
        return false;
    }
    if (source.empty()) {
        SetLastError(win32::kInvalidParameter);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Source = source;
    m_Registered = true;
    SetLastError(0);
    return true;
}

bool EventLog::Deregister() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Registered) {
        SetLastError(win32::kInvalidHandle);
        return false;
    }
    m_Registered = false;
    SetLastError(0);
    return true;
}

bool EventLog::IsRegistered() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Registered;
}

std::string EventLog::EventText(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings,
                                const void* data, size_t dataSize, std::string_view message) {
    char head[64];
    std::snprintf(head, sizeof head, "%s 0x%08X:", TypeName(type), eventId);
    std::string text = head;
    if (!message.empty()) {
        text += " ";
        text += OneLine(message);
    } else {
        for (size_t i = 0; i < strings.size(); ++i) {
            text += i == 0 ? " " : " | ";
            text += OneLine(strings[i]);
        }
    }
    if (data && dataSize) {
        text += " [data ";
        AppendHex(text, data, dataSize, true);
        text += "]";
    }
    return text;
}

bool EventLog::Report(uint16_t type, uint16_t category, uint32_t eventId, const std::vector<std::string>& strings,
                      const void* data, size_t dataSize, std::string_view message) {
    (void)category;  // no message file gives categories names here
    std::string source;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Registered) {
            SetLastError(win32::kInvalidHandle);
            return false;
        }
        source = m_Source;
    }
    std::string text = EventText(type, eventId, strings, data, dataSize, message);
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);

    std::string socketPath = SyslogSocketPath();
    struct stat st {};
    if (::stat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // The form the C library's syslog() sends to the local socket: priority, time stamp, tag[pid]: text.
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
        std::string datagram = "<" + std::to_string(LOG_DAEMON | Severity(type)) + ">" + stamp + " " +
                               SyslogTag(source) + "[" + std::to_string(::getpid()) + "]: " + text;
        if (SendSyslog(socketPath, datagram)) {
            SetLastError(0);
            return true;
        }
        // A socket nobody reads loses nothing: the file takes the event.
    }
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line =
        std::string(stamp) + " " + OneLine(source) + "[" + std::to_string(::getpid()) + "]: " + text + "\n";
    if (!AppendToFile(line))
        return false;
    SetLastError(0);
    return true;
}

}  // namespace platform
