#pragma once
// Helpers of the administration program's tests: message boxes that answer at once and keep what they were shown,
// running a program with its arguments (also as another user, with its input and output), running a piece of a test
// as an unprivileged user, and large files.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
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
        bool duringWait = false;  // a wait that was said had not ended yet
    };

    // The next scripted answer, else m_Answer.
    admin::MessageAnswer Show(const std::string& text, admin::MessageIcon icon,
                              admin::MessageButtons buttons) override {
        m_Shown.push_back({text, icon, buttons, m_bWaiting});
        if (m_Answers.empty())
            return m_Answer;
        const admin::MessageAnswer answer = m_Answers.front();
        m_Answers.pop_front();
        return answer;
    }

    // A wait said: its text kept, then m_OnWaiting run (the test's moment to end what is waited for).
    void ShowWaiting(const std::string& text) override {
        m_Waits.push_back(text);
        m_bWaiting = true;
        if (m_OnWaiting)
            m_OnWaiting();
    }
    void EndWaiting() override { m_bWaiting = false; }

    std::vector<Shown> m_Shown;
    std::vector<std::string> m_Waits;
    bool m_bWaiting = false;
    std::function<void()> m_OnWaiting;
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

// A program run as a process of its own: started with its arguments, a text on its standard input and further
// environment variables, optionally as the user "nobody" (root only); its standard output and error are kept in
// files until it ends.
class ProgramRun {
  public:
    struct Options {
        std::string input;             // written to its standard input, which then ends
        std::vector<std::string> env;  // "NAME=value", added to this process's environment
        bool asNobody = false;
        bool holdInput = false;  // standard input stays open after `input`, until EndInput
    };

    ProgramRun(const std::vector<std::string>& argv, const Options& options) {
        char folder[] = "/tmp/tarvik-run-XXXXXX";
        if (!::mkdtemp(folder))
            return;
        m_Folder = folder;
        const std::string outPath = m_Folder + "/out";
        const std::string errPath = m_Folder + "/err";
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in[2];
        if (out < 0 || err < 0 || ::pipe2(in, O_CLOEXEC) != 0)
            return;
        const struct passwd* nobody = options.asNobody ? ::getpwnam("nobody") : nullptr;
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (options.asNobody && (!nobody || ::setgroups(0, nullptr) != 0 ||
                                     ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
                                     ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0))
                ::_exit(126);
            for (const std::string& entry : options.env)
                ::putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out);
        ::close(err);
        m_Input = in[1];
        Input(options.input);
        if (!options.holdInput)
            EndInput();
    }
    // More of its standard input, while it is held open; then its end.
    void Input(const std::string& text) {
        size_t done = 0;
        while (m_Input >= 0 && done < text.size()) {
            const ssize_t n = ::write(m_Input, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    void EndInput() {
        if (m_Input >= 0)
            ::close(m_Input);
        m_Input = -1;
    }
    ~ProgramRun() {
        EndInput();
        Wait();
        if (!m_Folder.empty()) {
            ::unlink((m_Folder + "/out").c_str());
            ::unlink((m_Folder + "/err").c_str());
            ::rmdir(m_Folder.c_str());
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t Pid() const { return m_Pid; }
    // Whether it still runs (an ended one is reaped, and Wait gives its status).
    bool Running() {
        if (m_Pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(m_Pid, &status, WNOHANG) != m_Pid)
            return true;
        m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_Pid = -1;
        return false;
    }
    // Waits for the end; the exit status, -1 when it did not end normally (killed).
    int Wait() {
        if (m_Pid > 0) {
            int status = 0;
            if (::waitpid(m_Pid, &status, 0) == m_Pid)
                m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_Pid = -1;
        }
        return m_Status;
    }
    std::string Out() const { return ReadAll(m_Folder + "/out"); }
    std::string Err() const { return ReadAll(m_Folder + "/err"); }

  private:
    static std::string ReadAll(const std::string& path) {
        std::string text;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        if (fd >= 0)
            ::close(fd);
        return text;
    }

    std::string m_Folder;
    int m_Input = -1;
    pid_t m_Pid = -1;
    int m_Status = -1;
};

// Runs a program (absolute path) with its arguments and gives its exit status and standard output.
inline ToolResult RunTool(const std::vector<std::string>& argv) {
    ToolResult result;
    if (argv.empty())
        return result;
    ProgramRun run(argv, {});
    result.status = run.Wait();
    result.output = run.Out();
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
