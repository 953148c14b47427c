#include "foundation/Logging.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>

#include "foundation/Format.h"
#include "foundation/LogField.h"
#include "foundation/LogFile.h"
#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/RegularFile.h"
#include "platform/ReplaceFile.h"

namespace {

std::string TimeText(const struct tm& local, const char* format) {
    char buffer[64];
    size_t n = strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

struct tm LocalNow() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return local;
}

// The local time of this second and its texts, kept by each thread: a busy writer turns the clock into text once
// a second, not once an entry (localtime_r also takes the C library's time zone lock).
struct EntryClock {
    time_t second = -1;
    struct tm local {};
    std::string stamp;  // "%Y-%m-%d %H:%M:%S "
    std::string day;    // "%Y-%m-%d"
};

const EntryClock& ClockNow() {
    thread_local EntryClock clock;
    const time_t now = time(nullptr);
    if (now != clock.second) {
        localtime_r(&now, &clock.local);
        clock.stamp = TimeText(clock.local, "%Y-%m-%d %H:%M:%S ");
        clock.day = TimeText(clock.local, "%Y-%m-%d");
        clock.second = now;
    }
    return clock;
}

}  // namespace

// Why an entry did not reach its file, for the debugger output. A file whose lock another process holds is "in use
// by another process", as an exclusive open would find it.
static std::string OpenErrorText(int err) {
    return err == EWOULDBLOCK ? platform::ErrorText(platform::win32::kSharingViolation) : platform::ErrnoText(err);
}

CLogging::CLogging(const CLogHost& host, Build build) : m_Host(host), m_Build(build) {}

CLogging::~CLogging() = default;

// Appends to a log file, making the log folder when the file cannot be opened for its lack. Returns 0 or the errno
// of the open; `folderFailed` hears the errno when the folder cannot be made.
static int AppendEntry(const std::string& path, const std::function<std::string()>& header, const std::string& text,
                       const std::function<void(int)>& folderFailed = nullptr) {
    int err = logfile::Append(path, header, text);
    const size_t slash = path.rfind('/');
    if (err != ENOENT || slash == std::string::npos)
        return err;
    if (!logfile::EnsureFolder(path.substr(0, slash))) {
        if (folderFailed)
            folderFailed(errno);
        return err;
    }
    return logfile::Append(path, header, text);
}

// The day's file of a kind in the log folder; empty for a kind that has none. The W3C writers and the path
// builder of the administration program's build spell the reporting file without its '_'.
static std::string KindFileName(CLogging::Build build, const std::string& folder, int kind, const std::string& day,
                                bool w3cNames) {
    const char* word = nullptr;
    switch (kind) {
        case LOG_RECEIVE:
            word = "_receive";
            break;
        case LOG_SEND:
            word = "_send";
            break;
        case LOG_RSS:
            word = "_rss";
            break;
        case LOG_ADMIN:
            word = "_admin";
            break;
        case LOG_REPORTING:
            word = (w3cNames && build == CLogging::Build::Admin) ? "reporting" : "_reporting";
            break;
        case LOG_POP3SEND:
            if (build == CLogging::Build::Service)
                word = "_pop3send";
            break;
        default:
            break;
    }
    if (!word)
        return std::string();
    return Format("%s/Tarvikzer3iredazi%s_%s.log", folder.c_str(), word, day.c_str());
}

static std::string VersionLine(const CLogHost& host) {
    std::string version = host.GetLogVersionText();
    std::replace(version.begin(), version.end(), ',', '.');
    return Format("#Version: %s\n", version.c_str());
}

// The four lines that open every log file; `software` is the first one's product words.
static std::string HeaderLines(const CLogHost& host, const char* software, const struct tm& local) {
    return Format("#Software: quorvel %s\n", software) + VersionLine(host) +
           Format("#Windows Version: %s\n", host.GetLogWindowsVersionText().c_str()) +
           TimeText(local, "#Date: %Y-%m-%d %H:%M:%S\n");
}

// The day's file of a kind for an entry, kept by each thread: the name changes only with the day or the log
// folder.
static const std::string& EntryFileName(CLogging::Build build, const std::string& folder, int kind,
                                        const std::string& day) {
    struct Last {
        CLogging::Build build;
        int kind = -1;
        std::string folder, day, path;
    };
    thread_local Last last;
    if (kind != last.kind || build != last.build || day != last.day || folder != last.folder) {
        last.path = folder.empty() ? std::string() : KindFileName(build, folder, kind, day, false);
        last.build = build;
        last.kind = kind;
        last.folder = folder;
        last.day = day;
    }
    return last.path;
}

void CLogging::WriteOldLogEntry(int kind, std::string text, LogLevel level, bool strip) {
    try {
        if (Skips(level))
            return;
        if (strip)
            text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());

        const EntryClock& clock = ClockNow();
        platform::DebugOutput(text);

        const bool admin = m_Build == Build::Admin;
        const std::string& path = EntryFileName(m_Build, m_Host.GetLogFolder(), kind, clock.day);

        // The header is made only for a new file; the lambdas hold one pointer each, so no allocation either.
        const struct tm& local = clock.local;
        const std::pair<const CLogging*, const struct tm*> headerFor{this, &local};
        auto header = [&headerFor] {
            return HeaderLines(headerFor.first->m_Host,
                               headerFor.first->m_Build == Build::Admin ? "Fetchwell" : "zer3Iredazi",
                               *headerFor.second);
        };
        auto folderFailed = [admin](int err) {
            platform::DebugOutput(Format("%sWriteOldLogEntry create dir error %s", admin ? "theApp.m_Logging." : "",
                                         platform::ErrnoText(err).c_str()));
        };
        std::string entry;
        entry.reserve(clock.stamp.size() + text.size() + 2);
        entry.append(clock.stamp).append(" ").append(text).append("\n");
        int err = AppendEntry(path, header, entry, folderFailed);
        if (err != 0) {
            platform::DebugOutput(Format("%sWriteOldLogEntry open log error %s", admin ? "theApp.m_Logging." : "",
                                         OpenErrorText(err).c_str()));
        }
    } catch (...) {
        // A log entry never takes its caller down; without memory the entry is simply dropped.
    }
}

void CLogging::WriteTransferLogEntry(std::string pop, std::string account, int direction, int bytes, std::string from,
                                     std::string to, int status) {
    try {
        const struct tm local = LocalNow();
        std::string path;
        const std::string folder = m_Host.GetLogFolder();
        if (!folder.empty())
            path = KindFileName(m_Build, folder, LOG_SEND, TimeText(local, "%Y-%m-%d"), false);
        // The fields in the order of "#Fields: Date Time sendreceive status pop account bytes from to".
        std::string line = TimeText(local, "%Y-%m-%d %H:%M:%S ") + (direction == 1 ? "SEND " : "RETR ") +
                           Format("%d ", status) + FormatLogFieldText(pop) + " " + FormatLogFieldText(account) +
                           Format(" %d ", bytes) + FormatLogFieldText(from) + " " + FormatLogFieldText(to) + " \n";
        int err = AppendEntry(path, nullptr, line);
        if (err != 0)
            platform::DebugOutput(OpenErrorText(err));
    } catch (...) {
    }
}

// --- Writers that the running system does not call. ---

static const char kW3CFields[] = "#Fields: Date Time sendreceive status pop account bytes from to\n";

void CLogging::WriteW3CLogEntry(std::string text, int kind, LogLevel level) {
    try {
        if (Skips(level))
            return;
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        const struct tm local = LocalNow();
        const std::string path = GetLogFilePath(kind);
        auto header = [&] {
            return HeaderLines(m_Host, m_Build == Build::Admin ? "Fetchwell" : "zer3Iredazi", local) + kW3CFields;
        };
        AppendEntry(path, header, TimeText(local, "%Y-%m-%d %H:%M:%S ") + " " + text + "\n");
    } catch (...) {
    }
}

void CLogging::WriteW3CLogEntry(std::string text, int kind, LogLevel level, uint16_t /*unused*/) {
    WriteW3CLogEntry(std::move(text), kind, level);
}

void CLogging::CreateW3CLogFile(int kind) {
    try {
        const struct tm local = LocalNow();
        auto header = [&] {
            return HeaderLines(m_Host, m_Build == Build::Admin ? "fetchwellService" : "zer3Iredazi", local) +
                   kW3CFields;
        };
        AppendEntry(GetLogFilePath(kind), header, std::string());
    } catch (...) {
    }
}

std::string CLogging::GetLogFilePath(int kind) {
    const std::string folder = m_Host.GetLogFolder();
    if (folder.empty() || kind == LOG_POP3SEND)
        return std::string();
    return KindFileName(m_Build, folder, kind, TimeText(LocalNow(), "%Y-%m-%d"), true);
}

int CLogging::Trace(int kind, LogLevel level, const char* tag, const char* format, ...) {
    if (static_cast<int>(level) == 0 || Skips(level))
        return 0;
    const uint32_t lastError = platform::GetLastError();
    int result = 0;
    try {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        struct tm utc {};
        gmtime_r(&now.tv_sec, &utc);
        const char* word = level == LogLevel::Basic    ? "ERROR  "
                           : level == LogLevel::Detail ? "WARNING"
                           : level == LogLevel::Trace  ? "TRACE  "
                                                       : "";

        // Each trace entry begins with its line break, so the entries of a file run on from its header.
        char buffer[4352];
        int used = snprintf(buffer, sizeof buffer, "\n[%2d:%2d:%2d:%3d] %s [%s] ", utc.tm_hour, utc.tm_min, utc.tm_sec,
                            static_cast<int>(now.tv_nsec / 1000000), word, tag ? tag : "");
        if (used < 0)
            used = 0;
        if (static_cast<size_t>(used) < sizeof buffer - 1 && format) {
            va_list args;
            va_start(args, format);
            vsnprintf(buffer + used, sizeof buffer - used, format, args);
            va_end(args);
        }
        result = AppendEntry(GetLogFilePath(kind), nullptr, std::string(buffer)) == 0 ? 1 : 0;
    } catch (...) {
    }
    platform::SetLastError(lastError);
    return result;
}

void CLogging::ConvertOldLog(const std::string& path) {
    try {
        // Writers of this log wait while it is rewritten.
        logfile::NameChange change(path);
        platform::FileDescriptor in(platform::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW));
        if (in.Get() < 0)
            return;
        logfile::Lock lock(in.Get());
        std::string old;
        if (!platform::ReadWholeFile(in.Get(), old))
            return;
        std::string text =
            Format("#Software: quorvel %s\n", m_Build == Build::Admin ? "fetchwellConnectService" : "zer3Iredazi") +
            VersionLine(m_Host) + TimeText(LocalNow(), "#Date: %Y-%m-%d %H:%M:%S\n") + kW3CFields;
        // The old file was read as text: its CR LF line ends become LF, and its last line gets one.
        size_t start = 0;
        while (start < old.size()) {
            size_t end = old.find('\n', start);
            if (end == std::string::npos)
                end = old.size();
            size_t stop = end;
            if (stop > start && old[stop - 1] == '\r')
                --stop;
            text.append(old, start, stop - start).append("\n");
            start = end + 1;
        }

        // The new file replaces the old one only once it is wholly written.
        platform::ReplaceFile(path, text, logfile::kFileMode);
    } catch (...) {
        // Without memory the old log simply stays as it is.
    }
}
