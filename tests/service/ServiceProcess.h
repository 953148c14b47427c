#pragma once
// Helpers for the tests that run TarvikMailvane as a real process under a private machine root: a demo
// configuration on a free loopback port, running the program and reading what it leaves behind.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace serviceprocess {

inline const std::string kProgram = TARVIK_BINARY_DIR "/TarvikMailvane";

inline std::string Today() {
    char day[16];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(day, sizeof day, "%Y-%m-%d", &tmv);
    return day;
}

inline std::string SettingsFolder(const testsupport::TempRoot& root) {
    return root / "var/lib/quorvel/tarvikmailvane/";
}

// Today's log of the `kind` ("receive", "send", ...) below a settings folder that ends with '/'.
inline std::string LogFileIn(const std::string& settingsFolder, const std::string& kind) {
    return settingsFolder + "Logs/Tarvikzer3iredazi_" + kind + "_" + Today() + ".log";
}

inline std::string LogFile(const testsupport::TempRoot& root, const std::string& kind) {
    return LogFileIn(SettingsFolder(root), kind);
}

inline std::string DropFolder(const testsupport::TempRoot& root) {
    return root / "var/spool/tarvikmailvane/drop/";
}

inline std::string Events(const testsupport::TempRoot& root) {
    return testsupport::ReadFile(root / "var/log/tarvikmailvane/events.log");
}

inline size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++count;
    return count;
}

// The demo layout (account demo@example.com, password "demo") with the gateway on 127.0.0.1:`port`.
inline void LayOutDemoRoot(const testsupport::TempRoot& root, int port) {
    std::string drop = DropFolder(root);
    std::filesystem::create_directories(SettingsFolder(root));
    std::string config =
        "<?xml version=\"1.0\" "
        "encoding=\"UTF-8\"?>\n<TARVIK><MailvaneVersion>1.0.0.612</MailvaneVersion><AdminVersion>1.0.0.612</"
        "AdminVersion>"
        "<AutoUpdate UpdateCheck=\"false\" UpdateDwnld=\"false\" UpdateEmail=\"false\" UpdateInstall=\"false\"/>"
        "<POP3><Outbound UseOutboundPop3=\"true\" ServerIP=\"127.0.0.1\" ServerPort=\"" +
        std::to_string(port) + "\" UseSSL=\"false\" StoreFolder=\"" + drop +
        "\" QueueCheckTime=\"5\"/></POP3><accounts><mailbox destination=\"demo@example.com\" datadir=\"" + drop +
        "demo_example_com/\" password=\"ZGVtbw==\" isdomain=\"false\"/></accounts></TARVIK>\n";
    testsupport::WriteFile(SettingsFolder(root) + "TarvikMailvane.config", config);
    std::string setup = "bash " TARVIK_SOURCE_DIR "/scripts/demo-root " + root.Path();
    ASSERT_EQ(std::system(setup.c_str()), 0);
}

struct Result {
    int status = -1;  // the exit status, -1 when the program did not exit
    std::string output;
};

// Where the commands' error output goes: a file below the machine root, for a failing test to show.
inline std::string ErrorFile() {
    const char* root = std::getenv("TARVIK_SYSROOT");
    return std::string(root ? root : "/tmp") + "/stderr.txt";
}

// Runs a shell command line and collects its standard output.
inline Result RunCommand(const std::string& command) {
    Result result;
    FILE* pipe = ::popen((command + " 2>>" + ErrorFile()).c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline Result Mailvane(const std::string& arguments) {
    return RunCommand(kProgram + " " + arguments);
}

// Starts the program in the background; its output and error output go to `output` (by default nowhere).
inline pid_t Spawn(const std::vector<std::string>& arguments, const std::string& output = "/dev/null") {
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        std::vector<std::string> words = arguments;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        FILE* null = std::fopen(output.c_str(), "w");
        if (null) {
            ::dup2(fileno(null), 1);
            ::dup2(fileno(null), 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// Waits for the child and gives its exit status (-1 for a signal or a child that would not end).
inline int WaitExit(pid_t child) {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

// Polls until `done` holds or a generous bound passes; the result says which.
inline bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A process of user nobody (group nogroup), until the object goes: `ready` runs first as that user and says whether
// it could do its part; `then` (when given) runs after it is said. Only async-signal-safe calls in either.
class NobodysProcess {
  public:
    explicit NobodysProcess(const std::function<bool()>& ready, const std::function<void()>& then = {}) {
        int said[2];
        if (::pipe(said) != 0)
            return;
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::close(said[0]);
            gid_t nogroup = 65534;
            const bool done = ::setgroups(1, &nogroup) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 && ready();
            const char answer = done ? 'y' : 'n';
            if (::write(said[1], &answer, 1) != 1 || !done)
                ::_exit(1);
            if (then)
                then();
            for (;;)
                ::pause();
        }
        ::close(said[1]);
        char answer = 0;
        m_Ready = m_Pid > 0 && ::read(said[0], &answer, 1) == 1 && answer == 'y';
        ::close(said[0]);
    }
    ~NobodysProcess() {
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGKILL);
            ::waitpid(m_Pid, nullptr, 0);
        }
    }
    NobodysProcess(const NobodysProcess&) = delete;
    NobodysProcess& operator=(const NobodysProcess&) = delete;

    bool Ready() const { return m_Ready; }

  private:
    pid_t m_Pid = -1;
    bool m_Ready = false;
};

// A process of user nobody that holds a lock on a file it may open, until the object goes: what any user who may
// read the file can do to the processes of others that lock it.
class NobodysLock {
  public:
    enum Kind {
        SharedFlock,     // flock(LOCK_SH)
        ExclusiveFlock,  // flock(LOCK_EX)
        ReadRecordLock,  // a read lock of its open file description over the whole file
    };
    NobodysLock(const std::string& path, Kind kind)
        : m_Process([&] {
              int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
              struct flock record {};
              record.l_type = F_RDLCK;
              record.l_whence = SEEK_SET;
              return fd >= 0 && (kind == ReadRecordLock ? ::fcntl(fd, F_OFD_SETLK, &record)
                                                        : ::flock(fd, kind == SharedFlock ? LOCK_SH : LOCK_EX)) == 0;
          }) {}

    bool Held() const { return m_Process.Ready(); }

  private:
    NobodysProcess m_Process;
};

// Processes of user nobody (group nogroup) that each keep up to `each` connections open to a control socket and
// never send on them, making a new one for each that the other end closes, until the object goes: what the
// service's user can do to the socket root's controls go through.
class NobodysSilentCallers {
  public:
    NobodysSilentCallers(const std::string& socketPath, int processes, int each) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof address.sun_path || each > kMaxEach)
            return;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        m_Connected = true;
        for (int p = 0; p < processes; ++p) {
            int ready[2];
            if (::pipe(ready) != 0) {
                m_Connected = false;
                return;
            }
            pid_t pid = ::fork();
            if (pid == 0) {
                // Only async-signal-safe calls in the child.
                ::close(ready[0]);
                gid_t nogroup = 65534;
                if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(1);
                int fds[kMaxEach];
                for (int& fd : fds)
                    fd = -1;
                for (bool told = false;; told = true) {
                    // Reached: a connection was made, or the socket's queue was full.
                    bool reached = false;
                    for (int i = 0; i < each; ++i) {
                        if (fds[i] >= 0) {
                            pollfd pfd{fds[i], POLLIN, 0};
                            if (::poll(&pfd, 1, 0) == 0) {
                                reached = true;
                                continue;
                            }
                            ::close(fds[i]);
                            fds[i] = -1;
                        }
                        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                        if (fd >= 0 &&
                            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                            fds[i] = fd;
                            reached = true;
                        } else {
                            reached = reached || errno == EAGAIN;
                            if (fd >= 0)
                                ::close(fd);
                        }
                    }
                    if (!told) {
                        char said = reached ? 'y' : 'n';
                        if (::write(ready[1], &said, 1) != 1 || !reached)
                            ::_exit(1);
                    }
                    timespec pause{0, 50 * 1000 * 1000};
                    ::nanosleep(&pause, nullptr);
                }
            }
            ::close(ready[1]);
            char said = 0;
            if (pid > 0)
                m_Pids.push_back(pid);
            m_Connected = m_Connected && pid > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
            ::close(ready[0]);
        }
    }
    ~NobodysSilentCallers() {
        for (pid_t pid : m_Pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : m_Pids)
            ::waitpid(pid, nullptr, 0);
    }
    NobodysSilentCallers(const NobodysSilentCallers&) = delete;
    NobodysSilentCallers& operator=(const NobodysSilentCallers&) = delete;

    // Every process could become nobody and reach the socket.
    bool Connected() const { return m_Connected; }

  private:
    static constexpr int kMaxEach = 64;
    std::vector<pid_t> m_Pids;
    bool m_Connected = false;
};

inline size_t ThreadCount(pid_t pid) {
    size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

}  // namespace serviceprocess
