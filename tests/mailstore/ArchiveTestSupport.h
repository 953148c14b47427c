#pragma once
// Helpers of the archive tests: a log writer whose entries are captured, file times, and the real archive tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/LogHost.h"
#include "foundation/Logging.h"
#include "platform/DebugOutput.h"

namespace archivetest {

class CapturedLog : public CLogHost {
  public:
    explicit CapturedLog(std::string settings) : m_Settings(std::move(settings)), m_Logging(*this) {
        platform::SetDebugOutputHook([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Entries.emplace_back(text);
        });
    }
    ~CapturedLog() override { platform::SetDebugOutputHook({}); }

    std::string GetLogSettingsFolder() const override { return m_Settings; }
    int GetLogLevel() const override { return 3; }
    std::string GetLogVersionText() const override { return "1, 0, 0, 1"; }
    std::string GetLogWindowsVersionText() const override { return "Linux"; }

    CLogging* Logging() { return &m_Logging; }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Entries;
    }
    bool Has(const std::string& text) {
        for (const std::string& entry : Entries())
            if (entry == text)
                return true;
        return false;
    }
    bool HasPrefix(const std::string& text) {
        for (const std::string& entry : Entries())
            if (entry.rfind(text, 0) == 0)
                return true;
        return false;
    }

  private:
    std::string m_Settings;
    CLogging m_Logging;
    std::mutex m_Mutex;
    std::vector<std::string> m_Entries;
};

// Sets a file's modification time (the age the archive code reads).
inline void SetFileTime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

struct ToolResult {
    int status = -1;
    std::string output;
};

// Runs a command line and gives its exit status and standard output.
inline ToolResult RunTool(const std::string& command) {
    ToolResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The entry names of an archive, as zipinfo lists them.
inline std::vector<std::string> EntryNames(const std::string& archive) {
    std::vector<std::string> names;
    std::string line;
    for (char c : RunTool("zipinfo -1 " + Quote(archive)).output) {
        if (c == '\n') {
            names.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return names;
}

// The archive test of unzip: true when every entry's data checks out.
inline bool UnzipTestPasses(const std::string& archive) {
    return RunTool("unzip -tqq " + Quote(archive) + " >/dev/null 2>&1; echo $?").output == "0\n";
}

// Python's zipfile over the archive: every entry's name, method (0 stored, 8 deflated) and bytes, one line each.
inline std::string PythonListing(const std::string& archive) {
    const char* script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    print(i.filename, i.compress_type, z.read(i).decode())\n";
    return RunTool("/usr/bin/python3 -c " + Quote(script) + " " + Quote(archive) + " 2>&1").output;
}

// The entry name of an absolute path: the path without its leading '/'.
inline std::string Entry(const std::string& path) {
    return path.substr(path.find_first_not_of('/'));
}

}  // namespace archivetest
