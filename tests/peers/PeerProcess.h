#pragma once
// Helpers of the tests against real servers: a folder for the peers' files, a peer process started and stopped by
// its process id, quiet shell commands, and a test CA with server certificates made by the openssl command. Free
// ports come from testsupport::FreeLoopbackPort.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace peers {

inline bool Accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A folder of its own in /tmp named "<prefix>-XXXXXX", open to peers that run as another user; removed with
// everything in it afterwards unless a case failed, so that the peers' files stay to be read.
class PeerFolder {
  public:
    explicit PeerFolder(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp " + name);
        m_Dir = name;
        ::chmod(m_Dir.c_str(), 0755);
    }
    PeerFolder(const PeerFolder&) = delete;
    PeerFolder& operator=(const PeerFolder&) = delete;
    ~PeerFolder() {
        if (!::testing::UnitTest::GetInstance()->Failed()) {
            std::error_code ec;
            std::filesystem::remove_all(m_Dir, ec);
        }
    }

    const std::string& Path() const { return m_Dir; }
    std::string operator/(const std::string& name) const { return m_Dir + "/" + name; }

  private:
    std::string m_Dir;
};

// One peer process, its output in a log file; stopped by its process id.
class Peer {
  public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Stop(); }

    // Starts the program and waits until it accepts connections on every port given (or has ended).
    bool Start(const std::vector<std::string>& args, const std::string& log, const std::vector<uint16_t>& ports) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            m_Pid = -1;
            return false;
        }
        // A readiness wait, bounded; it decides nothing about speed.
        for (int i = 0; i < 200; ++i) {
            int status;
            if (::waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
                m_Pid = -1;
                return false;
            }
            bool all = true;
            for (uint16_t port : ports)
                all = all && Accepts(port);
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Stop() {
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGTERM);
            ::waitpid(m_Pid, nullptr, 0);
            m_Pid = -1;
        }
    }

  private:
    pid_t m_Pid = -1;
};

inline void Run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Makes the Ed25519 key "<name>.pem" in `dir` and, unless `publicToo` is false, its public half
// "<name>-public.pem": the keys an update publisher signs with and the updater checks with.
inline void MakeSigningKey(const std::string& dir, const std::string& name, bool publicToo = true) {
    const std::string key = "'" + dir + "/" + name + ".pem'";
    Run("openssl genpkey -algorithm ed25519 -out " + key);
    if (publicToo)
        Run("openssl pkey -in " + key + " -pubout -out '" + dir + "/" + name + "-public.pem'");
}

// Signs the file at `path` with the Ed25519 key at `keyPath` as a publisher does: the raw signature in
// "<path>.sig".
inline void SignFile(const std::string& keyPath, const std::string& path) {
    Run("openssl pkeyutl -sign -rawin -inkey '" + keyPath + "' -in '" + path + "' -out '" + path + ".sig'");
}

// Makes "ca.pem" (with "ca.key") in `dir` and, for each certificate asked for, "<name>.pem" holding the
// certificate signed by that CA and its key, for the subject `commonName` and the subjectAltName `altNames`.
struct TestCertificate {
    std::string name;
    std::string commonName;
    std::string altNames;
};

inline void MakeTestCertificates(const std::string& dir, const std::vector<TestCertificate>& certificates) {
    auto Q = [&dir](const std::string& name) { return "'" + dir + "/" + name + "'"; };
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Tarvik Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
        Q("ca.key") + " -out " + Q("ca.pem"));
    for (const TestCertificate& c : certificates) {
        testsupport::WriteFile(dir + "/" + c.name + ".ext", "subjectAltName=" + c.altNames +
                                                                "\nbasicConstraints=CA:FALSE\n"
                                                                "keyUsage=digitalSignature\n"
                                                                "extendedKeyUsage=serverAuth\n");
        Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + c.commonName +
            "' -keyout " + Q(c.name + ".key") + " -out " + Q(c.name + ".csr"));
        Run("openssl x509 -req -days 2 -in " + Q(c.name + ".csr") + " -CA " + Q("ca.pem") + " -CAkey " + Q("ca.key") +
            " -CAcreateserial -extfile " + Q(c.name + ".ext") + " -out " + Q(c.name + ".crt"));
        testsupport::WriteFile(dir + "/" + c.name + ".pem", testsupport::ReadFile(dir + "/" + c.name + ".crt") +
                                                                testsupport::ReadFile(dir + "/" + c.name + ".key"));
    }
}

}  // namespace peers
