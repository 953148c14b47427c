/*
 * Keeps each installed service as a "Key=Value" record file in the service database folder and its
 * run-time state as status and pid files in the run folder, all named by the lower-cased service
 * name. Records are created through link() so an existing name is never overwritten. Replacements
 * and status files go through WriteFileAtomically, and deletion uses unlink; creation and deletion
 * then sync the folder. Writers serialize on a lock file through DatabaseWriteLock. A pid file
 * under a write lock counts as a running host, which CurrentStatus combines with the status file
 * to report a state.
 */
#include "osservices/ServiceDatabase.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderStream.h"
#include "platform/FullIo.h"
#include "platform/LockFile.h"
#include "platform/MachineRoot.h"
#include "platform/PathText.h"
#include "platform/RegularFile.h"
#include "platform/ReplaceFile.h"

namespace platform::servicedb {

namespace {

// Longest name IsValidServiceName accepts, in bytes.
constexpr size_t kMaxNameLength = 256;
constexpr const char* kRecordSuffix = ".service";
// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxRecordSize = 1024 * 1024;

// Escapes backslash, line feed and carriage return so each value stays on one line; Unescape
// reverses exactly these three.
std::string Escape(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

bool Unescape(std::string_view value, std::string& out) {
    out.clear();
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A lone backslash at the end, or any other escape, makes the whole record unreadable.
        if (++i == value.size())
            return false;
        switch (value[i]) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

bool ParseNumber(std::string_view text, uint32_t& value) {
    // Decimal only; empty text, trailing characters, a sign or a value beyond 32 bits all fail.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Calls `each(key, value)` for every "Key=Value" line; false when a line has no '='.
template <typename Each>
bool ForEachLine(std::string_view text, Each each) {
    // Empty lines are skipped; only the first '=' splits, so later ones stay part of the value.
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return false;
        if (!each(line.substr(0, eq), line.substr(eq + 1)))
            return false;
    }
    return true;
}

// A record or status file of at most kMaxRecordSize bytes; anything but such a regular file is kInvalidData.
uint32_t ReadRecordFile(const std::string& path, std::string& text) {
    FileDescriptor fd(OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
    // EINVAL on opening maps to kInvalidData, as does an oversized or refused read below.
    if (fd.Get() < 0)
        return errno == EINVAL ? win32::kInvalidData : Win32FromErrno(errno);
    if (ReadWholeFile(fd.Get(), text, kMaxRecordSize))
        return 0;
    return errno == EACCES || errno == EFBIG ? win32::kInvalidData : Win32FromErrno(errno);
}

}  // namespace

bool IsValidServiceName(std::string_view name) {
    // A leading dot is refused, matching InstalledServices, which skips dot files. Slashes,
    // backslashes and control bytes cannot reach the file names built from the name.
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.')
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
}

// Names differing only in case share one record, status, pid and socket file; "MySvc" and "mysvc"
// both use mysvc.service.
std::string NameKey(std::string_view name) {
    std::string key(name);
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

std::string RecordPath(std::string_view name) {
    return places::ServiceDatabase() + NameKey(name) + kRecordSuffix;
}
std::string StatusPath(std::string_view name) {
    return places::RunFolder() + NameKey(name) + ".status";
}
std::string PidPath(std::string_view name) {
    return places::RunFolder() + NameKey(name) + ".pid";
}
std::string SocketPath(std::string_view name) {
    return places::RunFolder() + NameKey(name) + ".sock";
}
std::string DatabaseLockPath() {
    return places::ServiceDatabase() + ".lock";
}

// ParseRecord accepts the lines in any order; Dependency and FailureAction repeat once per entry,
// in list order.
std::string FormatRecord(const ServiceConfig& c) {
    std::string out;
    auto put = [&out](const char* key, std::string_view value) {
        out += key;
        out += '=';
        out += Escape(value);
        out += '\n';
    };
    put("Name", c.serviceName);
    put("DisplayName", c.displayName);
    put("Description", c.description);
    put("Type", std::to_string(c.serviceType));
    put("StartType", std::to_string(c.startType));
    put("ErrorControl", std::to_string(c.errorControl));
    put("BinaryPath", c.binaryPathName);
    put("LoadOrderGroup", c.loadOrderGroup);
    for (const auto& dependency : c.dependencies)
        put("Dependency", dependency);
    put("Account", c.serviceStartName);
    put("FailureResetPeriod", std::to_string(c.failureActions.resetPeriod));
    put("FailureRebootMessage", c.failureActions.rebootMessage);
    put("FailureCommand", c.failureActions.command);
    for (const auto& action : c.failureActions.actions)
        put("FailureAction", std::to_string(action.type) + " " + std::to_string(action.delay));
    put("ControlGroup", c.controlGroup);
    return out;
}

bool ParseRecord(std::string_view text, ServiceConfig& c) {
    // Reset so fields missing from the text keep their defaults.
    c = ServiceConfig();
    bool named = false;
    bool ok = ForEachLine(text, [&](std::string_view key, std::string_view raw) {
        std::string value;
        if (!Unescape(raw, value))
            return false;
        if (key == "Name") {
            c.serviceName = value;
            named = true;
        } else if (key == "DisplayName") {
            c.displayName = value;
        } else if (key == "Description") {
            c.description = value;
        } else if (key == "Type") {
            // Number keys return the parse result, so a bad number stops ForEachLine and fails the
            // record.
            return ParseNumber(value, c.serviceType);
        } else if (key == "StartType") {
            return ParseNumber(value, c.startType);
        } else if (key == "ErrorControl") {
            return ParseNumber(value, c.errorControl);
        } else if (key == "BinaryPath") {
            c.binaryPathName = value;
        } else if (key == "LoadOrderGroup") {
            c.loadOrderGroup = value;
        } else if (key == "Dependency") {
            c.dependencies.push_back(value);
        } else if (key == "Account") {
            c.serviceStartName = value;
        } else if (key == "FailureResetPeriod") {
            return ParseNumber(value, c.failureActions.resetPeriod);
        } else if (key == "FailureRebootMessage") {
            c.failureActions.rebootMessage = value;
        } else if (key == "FailureCommand") {
            c.failureActions.command = value;
        } else if (key == "FailureAction") {
            // Split at the first blank: "1 60000" gives type 1 and delay 60000, while a missing
            // blank or "1 2 3" fails.
            size_t blank = value.find(' ');
            ServiceAction action;
            if (blank == std::string::npos || !ParseNumber(std::string_view(value).substr(0, blank), action.type) ||
                !ParseNumber(std::string_view(value).substr(blank + 1), action.delay))
                return false;
            c.failureActions.actions.push_back(action);
        } else if (key == "ControlGroup") {
            c.controlGroup = value;
        }
        // Keys a later version adds are skipped, so an older manager can still read the record.
        return true;
    });
    // A record without a Name line, or whose name IsValidServiceName refuses, is invalid even if
    // every line parsed.
    return ok && named && IsValidServiceName(c.serviceName);
}

uint32_t ReadRecord(std::string_view name, ServiceConfig& config) {
    if (!IsValidServiceName(name))
        return win32::kInvalidName;
    std::string text;
    // The file is found by the lower-cased name, whatever case the caller used.
    uint32_t err = ReadRecordFile(RecordPath(name), text);
    // A missing file or folder means the service is not installed.
    if (err == win32::kFileNotFound || err == win32::kPathNotFound)
        return win32::kServiceDoesNotExist;
    if (err)
        return err;
    if (!ParseRecord(text, config))
        return win32::kInvalidData;
    return 0;
}

bool RecordExists(std::string_view name, uint32_t* error) {
    struct stat st {};
    // lstat, so a symbolic link at the record path does not count as a record.
    if (IsValidServiceName(name) && ::lstat(RecordPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return true;
    if (error)
        *error = IsValidServiceName(name) ? win32::kServiceDoesNotExist : win32::kInvalidName;
    return false;
}

uint32_t CreateRecord(const ServiceConfig& config) {
    if (!IsValidServiceName(config.serviceName))
        return win32::kInvalidName;
    if (uint32_t err = MakeFolders(places::ServiceDatabase(), 0755))
        return err;
    std::string path = RecordPath(config.serviceName);
    std::string temp;
    // The full record goes to a temporary file first, so the final name never shows a partial
    // record.
    if (int err = WriteTemporaryBeside(path, FormatRecord(config), 0600, temp))
        return Win32FromErrno(err);
    // link() fails when the name is taken, so two installers racing cannot both win.
    int rc = ::link(temp.c_str(), path.c_str());
    int err = errno;
    ::unlink(temp.c_str());
    if (rc != 0)
        return err == EEXIST ? win32::kServiceExists : Win32FromErrno(err);
    SyncFolder(places::ServiceDatabase());
    return 0;
}

uint32_t ReplaceRecord(const ServiceConfig& config) {
    if (!IsValidServiceName(config.serviceName))
        return win32::kInvalidName;
    // No existence check: this creates the record or overwrites the one there.
    return WriteFileAtomically(RecordPath(config.serviceName), FormatRecord(config), 0600);
}

uint32_t DeleteRecord(std::string_view name) {
    if (!IsValidServiceName(name))
        return win32::kInvalidName;
    if (::unlink(RecordPath(name).c_str()) != 0)
        return errno == ENOENT ? win32::kServiceDoesNotExist : Win32FromErrno(errno);
    SyncFolder(places::ServiceDatabase());
    return 0;
}

std::vector<std::string> InstalledServices() {
    std::vector<std::string> names;
    std::string folder = places::ServiceDatabase();
    FolderStream dir(folder);
    // A missing or unreadable folder lists no services.
    if (!dir)
        return names;
    const std::string suffix = kRecordSuffix;
    while (const dirent* entry = dir.Next()) {
        std::string file = entry->d_name;
        // Only visible files ending in .service with a non-empty stem count.
        if (file.empty() || file[0] == '.' || file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        ServiceConfig config;
        std::string key = file.substr(0, file.size() - suffix.size());
        // A record we may not read still names a service; its file name is the best spelling we have.
        names.push_back(ReadRecord(key, config) == 0 ? config.serviceName : key);
    }
    // Sorted without regard to case, by the same key the file names use.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return NameKey(a) < NameKey(b); });
    return names;
}

// Splits on blanks outside double quotes; quotes toggle quoting and are dropped, and "" alone
// still makes an empty word. Example: "/opt/a b/x" -v gives /opt/a b/x and -v.
std::vector<std::string> SplitBinaryPath(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

uint32_t MakeFolders(const std::string& path, mode_t mode) {
    std::string partial;
    size_t pos = 0;
    while (pos < path.size()) {
        // Creates each prefix ending at a '/', so "/a/b" tries "/a" then "/a/b". The empty prefix
        // before a leading slash is skipped, and folders that already exist are accepted.
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        partial = path.substr(0, slash);
        pos = slash + 1;
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return Win32FromErrno(errno);
    }
    struct stat st {};
    // Finally checks that the whole path is a folder, since EEXIST also covers a file; a file
    // there gives kDirectory.
    if (::stat(path.c_str(), &st) != 0)
        return Win32FromErrno(errno);
    return S_ISDIR(st.st_mode) ? 0 : win32::kDirectory;
}

uint32_t EnsureRunFolder() {
    return MakeFolders(places::RunFolder(), 0755);
}

uint32_t WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
    // Parent folders are made first.
    if (uint32_t err = MakeFolders(ParentFolder(path), 0755))
        return err;
    if (int err = ReplaceFile(path, content, mode))
        return Win32FromErrno(err);
    return 0;
}

std::string FormatStatus(const ServiceStatus& s, std::string_view exitText) {
    std::string out;
    auto put = [&out](const char* key, uint32_t value) {
        out += key;
        out += '=';
        out += std::to_string(value);
        out += '\n';
    };
    put("Type", s.serviceType);
    put("State", s.currentState);
    put("ControlsAccepted", s.controlsAccepted);
    put("Win32ExitCode", s.win32ExitCode);
    put("ServiceExitCode", s.serviceSpecificExitCode);
    put("CheckPoint", s.checkPoint);
    put("WaitHint", s.waitHint);
    put("ProcessId", s.processId);
    // ExitText is written only when non-empty, escaped like record values.
    if (!exitText.empty())
        out += "ExitText=" + Escape(exitText) + "\n";
    return out;
}

bool ParseStatus(std::string_view text, ServiceStatus& s, std::string* exitText) {
    s = ServiceStatus();
    if (exitText)
        exitText->clear();
    bool hasState = false;
    bool ok = ForEachLine(text, [&](std::string_view key, std::string_view value) {
        // Unescaped only when the caller wants the text; otherwise the line is accepted as is.
        if (key == "ExitText")
            return !exitText || Unescape(value, *exitText);
        uint32_t* field = nullptr;
        if (key == "Type")
            field = &s.serviceType;
        if (key == "State") {
            field = &s.currentState;
            hasState = true;
        }
        if (key == "ControlsAccepted")
            field = &s.controlsAccepted;
        if (key == "Win32ExitCode")
            field = &s.win32ExitCode;
        if (key == "ServiceExitCode")
            field = &s.serviceSpecificExitCode;
        if (key == "CheckPoint")
            field = &s.checkPoint;
        if (key == "WaitHint")
            field = &s.waitHint;
        if (key == "ProcessId")
            field = &s.processId;
        // Unknown keys leave field null and are accepted.
        return !field || ParseNumber(value, *field);
    });
    // State is required and must lie between kStopped and kPaused.
    return ok && hasState && s.currentState >= svc::kStopped && s.currentState <= svc::kPaused;
}

uint32_t WriteStatusFile(std::string_view name, const ServiceStatus& status, std::string_view exitText) {
    return WriteFileAtomically(StatusPath(name), FormatStatus(status, exitText), 0644);
}

bool ReadStatusFile(std::string_view name, ServiceStatus& status, std::string* exitText) {
    std::string text;
    // Any read or parse failure reads as no status.
    return ReadRecordFile(StatusPath(name), text) == 0 && ParseStatus(text, status, exitText);
}

int OpenDatabaseLockFile(uint32_t& error) {
    error = MakeFolders(places::ServiceDatabase(), 0755);
    if (error != 0)
        return -1;
    int fd = OpenPrivateLockFile(DatabaseLockPath());
    // EINVAL from OpenPrivateLockFile is reported as kAccessDenied.
    if (fd < 0)
        error = errno == EINVAL ? win32::kAccessDenied : Win32FromErrno(errno);
    return fd;
}

DatabaseWriteLock::DatabaseWriteLock() {
    // A lock file replaced while we waited (one that others could open) locks nothing: the new one is taken.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint32_t error = 0;
        // If opening fails, m_Fd stays empty and the constructor returns without a lock.
        m_Fd.Reset(OpenDatabaseLockFile(error));
        if (!m_Fd)
            return;
        // flock is retried while a signal interrupts it; any other failure goes on to the name
        // check.
        while (::flock(m_Fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        // Only a lock on the file still named by DatabaseLockPath counts; otherwise the loop
        // reopens, for at most five attempts.
        if (IsStillNamed(m_Fd.Get(), DatabaseLockPath()))
            return;
    }
}

uint32_t TryWriteLock(int fd, uint32_t heldError) {
    // A non-blocking write lock on the whole file, taken as an open-file-description lock so it
    // belongs to this descriptor; a lock held elsewhere returns heldError.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return 0;
    int err = errno;
    return err == EAGAIN || err == EACCES ? heldError : Win32FromErrno(err);
}

bool IsWriteLockHeld(int fd) {
    // Asked as a reader: only a write lock stands in its way, and a read lock, which anyone who may read the file
    // can take, does not count.
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool IsHostRunning(std::string_view name, pid_t* hostPid) {
    FileDescriptor fd(OpenRegularFile(PidPath(name), O_RDONLY | O_NOFOLLOW));
    if (!fd)
        return false;
    bool held = IsWriteLockHeld(fd.Get());
    if (held && hostPid) {
        char buf[32] = {};
        // Only when a lock is held is the pid read from the start of the file: up to 31 bytes,
        // zero-terminated. An empty read gives 0.
        ssize_t n = ::pread(fd.Get(), buf, sizeof buf - 1, 0);
        *hostPid = n > 0 ? static_cast<pid_t>(std::strtol(buf, nullptr, 10)) : 0;
    }
    return held;
}

ServiceStatus CurrentStatus(std::string_view name, std::string* exitText) {
    ServiceStatus status;
    std::string text;
    // The stored exit text goes to a local first so exitText is filled only where it applies.
    bool known = ReadStatusFile(name, status, &text);
    if (exitText)
        exitText->clear();
    // With a running host, the status file is reported as written, and the exit text only when
    // that status is stopped.
    if (IsHostRunning(name)) {
        if (!known)
            status.currentState = svc::kStartPending;  // the supervisor has not written it yet
        else if (exitText && status.currentState == svc::kStopped)
            *exitText = text;
        return status;
    }
    // Without a host the service counts as stopped. A stored state other than stopped means the
    // host ended without recording a stop, reported as kProcessAborted. Without a status file the
    // default-constructed status is returned.
    ServiceStatus stopped;
    if (known) {
        bool clean = status.currentState == svc::kStopped;
        stopped.win32ExitCode = clean ? status.win32ExitCode : win32::kProcessAborted;
        stopped.serviceSpecificExitCode = clean ? status.serviceSpecificExitCode : 0;
        if (clean && exitText)
            *exitText = text;
    }
    return stopped;
}

}  // namespace platform::servicedb
