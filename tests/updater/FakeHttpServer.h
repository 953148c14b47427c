#pragma once
// A scripted HTTP server on a loopback port for the download client's unit tests: each connection gets one
// request read and one canned answer written, byte for byte as the test gives it, then the connection closes.
// The real-server cases (lighttpd, tinyproxy) live in tests/peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeHttpServer {
  public:
    // Gets the request's head (request line and headers) and gives the whole answer to send.
    using Handler = std::function<std::string(const std::string& request)>;

    explicit FakeHttpServer(Handler handler) : m_Handler(std::move(handler)) {
        m_Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_Listen < 0 || ::bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_Listen, 16) != 0 || ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("fake server: no listening socket");
        m_Port = ntohs(address.sin_port);
        m_Wake = ::eventfd(0, EFD_CLOEXEC);
        m_Thread = std::thread([this] { Run(); });
    }
    ~FakeHttpServer() {
        uint64_t one = 1;
        (void)!::write(m_Wake, &one, sizeof one);
        m_Thread.join();
        ::close(m_Listen);
        ::close(m_Wake);
    }

    uint16_t Port() const { return m_Port; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Requests;
    }

  private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{m_Listen, POLLIN, 0}, {m_Wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            int client = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd one[2] = {{client, POLLIN, 0}, {m_Wake, POLLIN, 0}};
                if (::poll(one, 2, 10000) <= 0 || one[1].revents)
                    break;
                ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Requests.push_back(request);
            }
            std::string answer = m_Handler(request);
            size_t done = 0;
            while (done < answer.size()) {
                ssize_t sent = ::send(client, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                done += static_cast<size_t>(sent);
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }

    Handler m_Handler;
    int m_Listen = -1;
    int m_Wake = -1;
    uint16_t m_Port = 0;
    std::thread m_Thread;
    std::mutex m_Mutex;
    std::vector<std::string> m_Requests;
};

// An answer with the given status line, extra headers and body; Content-Length unless asked not to.
inline std::string HttpAnswer(const std::string& status, const std::string& body, const std::string& headers = "",
                              bool contentLength = true) {
    std::string answer = "HTTP/1.1 " + status + "\r\nConnection: close\r\n" + headers;
    if (contentLength)
        answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return answer + "\r\n" + body;
}

}  // namespace testsupport
