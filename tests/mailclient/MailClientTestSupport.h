#pragma once
// Helpers of the e-mail client tests: a scripted peer on a free loopback port (one connection, run by a test's
// function on its own thread, joined when the server goes), a fake SMTP server built on it that records every
// command line and message, and the framework settings a test runs with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "mailclient/EmailFramework.h"

namespace mailtest {

// One accepted connection, seen from the peer's side. Reads wait at most 10 seconds, so a test that goes wrong
// fails instead of hanging.
class PeerConnection {
  public:
    explicit PeerConnection(int fd) : m_Fd(fd) {}
    ~PeerConnection() { Close(); }
    void Close() {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }
    int Fd() const { return m_Fd; }

    // Reads up to and including `end`; false when the client closed or went quiet first.
    bool ReadUntil(const std::string& end, std::string& out) {
        out.clear();
        while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
            char c;
            if (!ReadByte(c))
                return false;
            out.push_back(c);
        }
        return true;
    }
    std::string ReadLine() {
        std::string line;
        ReadUntil("\r\n", line);
        return line;
    }
    bool ReadExactly(size_t size, std::string& out) {
        out.clear();
        char c;
        while (out.size() < size && ReadByte(c))
            out.push_back(c);
        return out.size() == size;
    }
    void Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t sent = ::send(m_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            done += static_cast<size_t>(sent);
        }
    }
    // True when the client closed the connection (within 10 seconds).
    bool ClientClosed() {
        char c;
        return !ReadByte(c);
    }
    // Sends `bytes` one at a time, `gapMs` apart, as a peer that holds its client with a trickle; stops once the
    // client has closed. True when the client closed before the last byte went out.
    bool Drip(const std::string& bytes, int gapMs) {
        for (char c : bytes) {
            if (ClosedNow())
                return true;
            Send(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
        return false;
    }

  private:
    // Whether the client has closed, without waiting; what it sent meanwhile is read and dropped.
    bool ClosedNow() {
        char buffer[256];
        for (;;) {
            ssize_t got = ::recv(m_Fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0)
                continue;
            return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    bool ReadByte(char& c) {
        pollfd entry{m_Fd, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0)
            return false;
        return ::recv(m_Fd, &c, 1, 0) == 1;
    }
    int m_Fd;
};

// Listens on a free loopback port and runs `script` for each connection, one after the other, on its own thread.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::function<void(PeerConnection&)> script, int connections = 1)
        : m_Script(std::move(script)) {
        m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_Listener, 8);
        ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        m_Thread = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                pollfd entry{m_Listener, POLLIN, 0};
                if (::poll(&entry, 1, 15000) <= 0)
                    return;
                int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                PeerConnection connection(fd);
                m_Script(connection);
            }
        });
    }
    ~ScriptedPeer() {
        if (m_Thread.joinable())
            m_Thread.join();
        ::close(m_Listener);
    }
    uint16_t Port() const { return m_Port; }
    void Join() {
        if (m_Thread.joinable())
            m_Thread.join();
    }

  private:
    std::function<void(PeerConnection&)> m_Script;
    int m_Listener = -1;
    uint16_t m_Port = 0;
    std::thread m_Thread;
};

// A fake SMTP server: greets, answers each command line through `reply` (the default answers a plain session),
// takes DATA up to the end mark and records everything. `reply` gets the line without CR LF and returns the whole
// reply text with its CR LF; an empty text closes the connection.
class FakeSmtpServer {
  public:
    using Reply = std::function<std::string(const std::string& line)>;

    explicit FakeSmtpServer(Reply reply = nullptr, std::string greeting = "220 fake.test ESMTP\r\n",
                            std::string ehlo = "250-fake.test\r\n250-AUTH LOGIN PLAIN\r\n250 HELP\r\n")
        : m_Reply(std::move(reply)),
          m_Greeting(std::move(greeting)),
          m_Ehlo(std::move(ehlo)),
          m_Peer([this](PeerConnection& c) { Run(c); }) {}

    uint16_t Port() const { return m_Peer.Port(); }
    void Join() { m_Peer.Join(); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Messages;
    }

    static std::string DefaultReply(const std::string& line, const std::string& ehlo) {
        std::string word = line.substr(0, line.find(' '));
        for (char& c : word)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (word == "EHLO")
            return ehlo;
        if (word == "QUIT")
            return "221 bye\r\n";
        if (word == "DATA")
            return "354 go ahead\r\n";
        return "250 ok\r\n";
    }

  private:
    void Run(PeerConnection& c) {
        if (!m_Greeting.empty())
            c.Send(m_Greeting);
        for (;;) {
            std::string line;
            if (!c.ReadUntil("\r\n", line))
                return;
            line.resize(line.size() - 2);
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Lines.push_back(line);
            }
            std::string answer = m_Reply ? m_Reply(line) : std::string("default");
            if (answer == "default")
                answer = DefaultReply(line, m_Ehlo);
            if (answer.empty())
                return;
            c.Send(answer);
            if (line == "QUIT")
                return;
            if (answer.compare(0, 3, "354") == 0) {
                std::string data;
                if (!c.ReadUntil("\r\n.\r\n", data))
                    return;
                {
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    m_Messages.push_back(data);
                }
                std::string end = m_Reply ? m_Reply(".") : std::string("default");
                c.Send(end == "default" ? "250 queued\r\n" : end);
            }
        }
    }

    Reply m_Reply;
    std::string m_Greeting;
    std::string m_Ehlo;
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
    std::vector<std::string> m_Messages;
    ScriptedPeer m_Peer;  // last: its thread starts once everything above is ready
};

// The framework settings of a test: its own log capture, a fixed host name and domain; restored afterwards.
class FrameworkScope {
  public:
    explicit FrameworkScope(qvEmailFramework::FrameworkBuild build = qvEmailFramework::FrameworkBuild::Service) {
        m_Saved = qvEmailFramework::GetFrameworkSettings();
        qvEmailFramework::FrameworkSettings settings;
        settings.build = build;
        settings.logging = m_Log.Log();
        settings.hostName = "testhost";
        settings.dnsDomain = "example.test";
        settings.versionText = "1, 0, 0, 1";
        qvEmailFramework::SetFrameworkSettings(settings);
    }
    ~FrameworkScope() { qvEmailFramework::SetFrameworkSettings(m_Saved); }
    testsupport::LogCapture& Log() { return m_Log; }
    void Update(const std::function<void(qvEmailFramework::FrameworkSettings&)>& change) {
        qvEmailFramework::FrameworkSettings settings = qvEmailFramework::GetFrameworkSettings();
        change(settings);
        qvEmailFramework::SetFrameworkSettings(settings);
    }

  private:
    testsupport::LogCapture m_Log;
    qvEmailFramework::FrameworkSettings m_Saved;
};

}  // namespace mailtest
