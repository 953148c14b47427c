#include "foundation/Logging.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "foundation/Format.h"
#include "foundation/LogField.h"
#include "foundation/LogFile.h"
#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"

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

std::string ErrnoText(int err) {
    return platform::ErrorText(platform::Win32FromErrno(err));
}

}  // namespace

CLogging::CLogging(const CLogHost& host, Build build) : m_Host(host), m_Build(build) {}

CLogging::~CLogging() = default;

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

void CLogging::WriteOldLogEntry(int kind, std::string text, int level, bool strip) {
    try {
        if (level > m_Host.GetLogLevel())
            return;
        if (strip)
            text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());

        const struct tm local = LocalNow();
        const std::string timeText = TimeText(local, "%Y-%m-%d %H:%M:%S ");
        platform::DebugOutput(text);
        const std::string day = TimeText(local, "%Y-%m-%d");

        const bool admin = m_Build == Build::Admin;
        std::string path;
        const std::string settings = m_Host.GetLogSettingsFolder();
        if (!settings.empty()) {
            const std::string folder = settings + "Logs";
            if (!logfile::EnsureFolder(folder)) {
                platform::DebugOutput(Format("%sWriteOldLogEntry create dir error %s", admin ? "theApp.m_Logging." : "",
                                             ErrnoText(errno).c_str()));
            }
            path = KindFileName(m_Build, folder, kind, day, false);
        }

        auto header = [&] { return HeaderLines(m_Host, admin ? "Fetchwell" : "zer3Iredazi", local); };
        int err = logfile::Append(path, header, timeText + " " + text + "\n");
        if (err != 0) {
            platform::DebugOutput(Format("%sWriteOldLogEntry open log error %s", admin ? "theApp.m_Logging." : "",
                                         ErrnoText(err).c_str()));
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
        const std::string settings = m_Host.GetLogSettingsFolder();
        if (!settings.empty()) {
            const std::string folder = settings + "Logs";
            logfile::EnsureFolder(folder);
            path = KindFileName(m_Build, folder, LOG_SEND, TimeText(local, "%Y-%m-%d"), false);
        }
        // The fields in the order of "#Fields: Date Time sendreceive status pop account bytes from to".
        std::string line = TimeText(local, "%Y-%m-%d %H:%M:%S ") + (direction == 1 ? "SEND " : "RETR ") +
                           Format("%d ", status) + FormatLogFieldText(pop) + " " + FormatLogFieldText(account) +
                           Format(" %d ", bytes) + FormatLogFieldText(from) + " " + FormatLogFieldText(to) + " \n";
        int err = logfile::Append(path, nullptr, line);
        if (err != 0)
            platform::DebugOutput(ErrnoText(err));
    } catch (...) {
    }
}
