#pragma once
// Shared test helpers: a private machine root per test, and small file helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Creates a fresh temporary folder, points TARVIK_SYSROOT at it for the test's life and removes it afterwards.
class TempRoot {
  public:
    TempRoot() {
        char tmpl[] = "/tmp/tarvik-test-XXXXXX";
        char* made = ::mkdtemp(tmpl);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        m_Path = made;
        ::chmod(made, 0755);
        const char* old = ::getenv("TARVIK_SYSROOT");
        m_HadOld = old != nullptr;
        if (old)
            m_Old = old;
        ::setenv("TARVIK_SYSROOT", made, 1);
    }
    ~TempRoot() {
        if (m_HadOld)
            ::setenv("TARVIK_SYSROOT", m_Old.c_str(), 1);
        else
            ::unsetenv("TARVIK_SYSROOT");
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // The root, without a trailing '/'.
    const std::string& Path() const { return m_Path; }
    // A path below the root.
    std::string operator/(const std::string& relative) const { return m_Path + "/" + relative; }

  private:
    std::string m_Path;
    std::string m_Old;
    bool m_HadOld = false;
};

// Whether 127.0.0.1:`port` can be bound now: nobody listens there, and no connection, not even one closing, uses it.
inline bool LoopbackPortIsFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A port on 127.0.0.1 that nobody uses at the moment; 0 when none can be had. It is drawn from below the range the
// kernel gives connecting sockets their ports from: a port from that range can be taken by any client's connection in
// a suite run in parallel (the POP3 flood tests make thousands) between this choice and the listen of the program
// that is handed it, which then cannot start.
inline int FreeLoopbackPort() {
    int ephemeral = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> ephemeral;
    const int low = 10000;
    if (ephemeral > low + 1000) {
        static std::mt19937 draw(std::random_device{}());
        std::uniform_int_distribution<int> ports(low, ephemeral - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = ports(draw);
            if (LoopbackPortIsFree(port))
                return port;
        }
    }
    // The kernel's choice, from its own range.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Bytes that look random and are the same for the same seed: test data without a pattern a coder could favour.
inline std::string RandomBytes(size_t size, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Owner, mode and kind of a path, a link at its end not followed (all zero when there is nothing).
inline struct stat Attributes(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The text between `from` and the next `to` after it in `text`; empty when it is not there.
inline std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    const size_t begin = text.find(from);
    if (begin == std::string::npos)
        return {};
    const size_t end = text.find(to, begin + from.size());
    return end == std::string::npos ? std::string() : text.substr(begin + from.size(), end - begin - from.size());
}

// Settings folders that another user could change, as the registry may name them, laid out under `root`: one below
// a folder `userdir` of user nobody, one through a link `link` to the folder `real`. Each case says what the registry
// names, where it leads and why it is refused.
struct UntrustedSettingsFolder {
    std::string folder;
    std::string seen;
    std::string why;
};
inline std::vector<UntrustedSettingsFolder> LayOutUntrustedSettingsFolders(const TempRoot& root, uid_t nobody,
                                                                           gid_t group) {
    const std::string userdir = root / "userdir";
    std::filesystem::create_directories(userdir + "/settings");
    EXPECT_EQ(::chown(userdir.c_str(), nobody, group), 0);
    std::filesystem::create_directories(root / "real");
    EXPECT_EQ(::symlink((root / "real").c_str(), (root / "link").c_str()), 0);
    const std::string owned = "the folder " + userdir + " belongs to user nobody";
    return {
        {userdir + "/settings/", userdir + "/settings/", owned},
        {userdir + "/new/", userdir + "/new/", owned},
        {root / "link/", root / "real/", "the folder " + root / "link is a symbolic link"},
    };
}

}  // namespace testsupport
