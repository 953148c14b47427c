#pragma once
// Helpers of the administration program's tests: message boxes that answer at once and keep what they were shown,
// running a program with its arguments, running a piece of a test as an unprivileged user, and large files.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "admin/core/MessageBoxes.h"

namespace admintest {

class FakeMessageBoxes : public admin::CMessageBoxes {
  public:
    struct Shown {
        std::string text;
        admin::MessageIcon icon;
        admin::MessageButtons buttons = admin::MessageButtons::Ok;
    };

    // The next scripted answer, else m_Answer.
    admin::MessageAnswer Show(const std::string& text, admin::MessageIcon icon,
                              admin::MessageButtons buttons) override {
        m_Shown.push_back({text, icon, buttons});
        if (m_Answers.empty())
            return m_Answer;
        const admin::MessageAnswer answer = m_Answers.front();
        m_Answers.pop_front();
        return answer;
    }

    std::vector<Shown> m_Shown;
    admin::MessageAnswer m_Answer = admin::MessageAnswer::Ok;
    std::deque<admin::MessageAnswer> m_Answers;
};

// Today's date as the log files' names have it.
inline std::string Today() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char day[32];
    strftime(day, sizeof day, "%Y-%m-%d", &local);
    return day;
}

struct ToolResult {
    int status = -1;  // exit status, -1 when it did not run or end normally
    std::string output;
};

// Runs a program (absolute path) with its arguments and gives its exit status and standard output.
inline ToolResult RunTool(const std::vector<std::string>& argv) {
    ToolResult result;
    int fds[2];
    if (argv.empty() || ::pipe(fds) != 0)
        return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

// Runs `body` in a child process as the user "nobody" and gives its exit status (-1 when it did not end normally,
// -2 when the user cannot be taken). Only root can do that; callers skip otherwise.
inline int RunAsNobody(const std::function<int()>& body) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        return -2;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Text that does not compress, in numbered lines: "<n> <random bytes>\n", at least `size` bytes.
inline std::string IncompressibleLines(size_t size) {
    std::string text;
    text.reserve(size + 256);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t line = 0; text.size() < size; ++line) {
        text += std::to_string(line) + " ";
        for (int i = 0; i < 120; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const char c = static_cast<char>(state >> 56);
            text += c == '\n' ? ' ' : c;
        }
        text += '\n';
    }
    return text;
}

}  // namespace admintest
