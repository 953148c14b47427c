// The load client of the POP3 benchmark: runs the same sessions against any POP3 server, from N client threads
// at once, each on its own accounts, so that no two sessions ever share a maildrop.
//
//   pop3load --port P --workload login|retr|top|dele --clients N [--accounts 20] [--user FORMAT]
//            [--password TEXT] [--seconds S | --once] [--latencies FILE] [--verify]
//
// login: USER, PASS, STAT, QUIT.  retr: login, UIDL, RETR of every message, QUIT.  top: login, STAT, TOP n 0 of
// every message, QUIT.  dele: login, STAT, RETR n and DELE n of every message, QUIT.
// With --seconds each client starts sessions until the time is up; with --once each client runs every one of its
// accounts once. Prints one JSON line; --latencies writes every session's time in seconds, one a line; --verify
// adds a hash of every account's RETR payloads (as sent, dot-stuffed) so that two servers can be compared.
//
// Built by bench/pop3/run.py with g++ -O2; no other dependency.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    std::string workload;
    int clients = 1;
    int accounts = 20;
    std::string userFormat = "bench%02d@bench.example";
    std::string password = "benchpass";
    double seconds = 5;
    bool once = false;
    bool verify = false;
    std::string latencies;
};

struct Failure {
    std::string what;
};

// FNV-1a, 64 bits: enough to tell two byte streams apart.
void HashBytes(uint64_t& hash, const char* data, size_t length) {
    for (size_t i = 0; i < length; i++) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
}

class Connection {
  public:
    explicit Connection(int port) : m_Buffer(1 << 20) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Fd < 0)
            throw Failure{"socket"};
        int one = 1;
        ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_Fd);
            throw Failure{std::string("connect: ") + strerror(errno)};
        }
    }
    ~Connection() {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }

    uint64_t Received() const { return m_Received; }

    void Send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(m_Fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                throw Failure{"send"};
            }
            done += static_cast<size_t>(n);
        }
    }

    // One reply line, without its CR LF; throws unless it starts with "+OK".
    std::string ReadOk(const char* context) {
        size_t end = LineEnd();
        std::string line(m_Buffer.data() + m_Start, end - 2 - m_Start);
        m_Start = end;
        if (line.compare(0, 3, "+OK") != 0)
            throw Failure{std::string(context) + ": " + line};
        return line;
    }

    std::string Command(const std::string& text, const char* context) {
        Send(text);
        return ReadOk(context);
    }

    // A multi-line reply: the "+OK" line, then everything up to the end marker. Returns the payload's line
    // count when `countLines`; `hash` (may be null) takes the payload bytes.
    size_t ReadMulti(const char* context, uint64_t* hash, bool countLines = false) {
        size_t lineEnd = LineEnd();
        if (memcmp(m_Buffer.data() + m_Start, "+OK", 3) != 0)
            throw Failure{std::string(context) + ": " + std::string(m_Buffer.data() + m_Start, lineEnd - m_Start)};
        // The marker is "\r\n.\r\n" counting the CR LF of the line before: for an empty payload, the status line's.
        size_t scan = lineEnd - 2;
        size_t payload = lineEnd;
        size_t lines = 0;
        for (;;) {
            const char* base = m_Buffer.data();
            const void* found = memmem(base + scan, m_End - scan, "\r\n.\r\n", 5);
            if (found) {
                size_t at = static_cast<size_t>(static_cast<const char*>(found) - base);
                size_t payloadEnd = std::max(at + 2, payload);
                Take(base + payload, payloadEnd - payload, hash, countLines ? &lines : nullptr);
                m_Start = at + 5;
                return lines;
            }
            // The last four bytes may begin the marker: they are scanned again with what comes next.
            size_t keep = m_End - scan >= 5 ? m_End - 4 : scan;
            if (keep > payload) {
                Take(base + payload, keep - payload, hash, countLines ? &lines : nullptr);
                payload = keep;
            }
            size_t from = std::min(keep, payload);
            Compact(from);
            scan = keep - from;
            payload -= from;
            Fill();
        }
    }

    // The server closes after QUIT; waiting for it leaves the closing state on the server's side.
    void WaitClosed() {
        char block[256];
        for (;;) {
            ssize_t n = ::recv(m_Fd, block, sizeof block, 0);
            if (n == 0)
                return;
            if (n < 0 && errno != EINTR)
                return;
        }
    }

  private:
    static void Take(const char* data, size_t length, uint64_t* hash, size_t* lines) {
        if (hash)
            HashBytes(*hash, data, length);
        if (lines)
            *lines += static_cast<size_t>(std::count(data, data + length, '\n'));
    }

    void Compact(size_t from) {
        // `from` is relative to m_Start's buffer: everything before it has been taken.
        memmove(m_Buffer.data(), m_Buffer.data() + from, m_End - from);
        m_End -= from;
        m_Start = 0;
    }

    void Fill() {
        if (m_End == m_Buffer.size())
            throw Failure{"reply line too long"};
        for (;;) {
            ssize_t n = ::recv(m_Fd, m_Buffer.data() + m_End, m_Buffer.size() - m_End, 0);
            if (n > 0) {
                m_End += static_cast<size_t>(n);
                m_Received += static_cast<uint64_t>(n);
                return;
            }
            if (n < 0 && errno == EINTR)
                continue;
            throw Failure{n == 0 ? "closed by the server" : "recv"};
        }
    }

    // The index just past the LF of the next line, receiving as needed.
    size_t LineEnd() {
        size_t scanned = m_Start;
        for (;;) {
            const void* lf = memchr(m_Buffer.data() + scanned, '\n', m_End - scanned);
            if (lf) {
                size_t end = static_cast<size_t>(static_cast<const char*>(lf) - m_Buffer.data()) + 1;
                if (end - m_Start < 2 || m_Buffer[end - 2] != '\r')
                    throw Failure{"line without CR LF"};
                return end;
            }
            scanned = m_End;
            if (m_Start > 0 && m_End == m_Buffer.size()) {
                scanned -= m_Start;
                Compact(m_Start);
            }
            Fill();
        }
    }

    int m_Fd = -1;
    std::vector<char> m_Buffer;
    size_t m_Start = 0;
    size_t m_End = 0;
    uint64_t m_Received = 0;
};

int MessageCount(const std::string& statLine) {
    // "+OK count size"
    return atoi(statLine.c_str() + 3);
}

// One whole session; returns the bytes received.
uint64_t RunSession(const Options& options, int account, uint64_t* hash) {
    char user[256];
    snprintf(user, sizeof user, options.userFormat.c_str(), account + 1);
    Connection connection(options.port);
    connection.ReadOk("greeting");
    connection.Command(std::string("USER ") + user + "\r\n", "USER");
    connection.Command("PASS " + options.password + "\r\n", "PASS");
    const std::string& workload = options.workload;
    if (workload == "login") {
        connection.Command("STAT\r\n", "STAT");
    } else if (workload == "retr") {
        connection.Send("UIDL\r\n");
        size_t count = connection.ReadMulti("UIDL", nullptr, true);
        for (size_t n = 1; n <= count; n++) {
            connection.Send("RETR " + std::to_string(n) + "\r\n");
            connection.ReadMulti("RETR", hash);
        }
    } else if (workload == "top") {
        int count = MessageCount(connection.Command("STAT\r\n", "STAT"));
        for (int n = 1; n <= count; n++) {
            connection.Send("TOP " + std::to_string(n) + " 0\r\n");
            connection.ReadMulti("TOP", nullptr);
        }
    } else if (workload == "dele") {
        int count = MessageCount(connection.Command("STAT\r\n", "STAT"));
        for (int n = 1; n <= count; n++) {
            connection.Send("RETR " + std::to_string(n) + "\r\n");
            connection.ReadMulti("RETR", hash);
            connection.Command("DELE " + std::to_string(n) + "\r\n", "DELE");
        }
    }
    connection.Command("QUIT\r\n", "QUIT");
    connection.WaitClosed();
    return connection.Received();
}

int Usage() {
    fprintf(stderr,
            "usage: pop3load --port P --workload login|retr|top|dele --clients N [--accounts 20] [--user FORMAT]\n"
            "                [--password TEXT] [--seconds S | --once] [--latencies FILE] [--verify]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool value = i + 1 < argc;
        if (arg == "--port" && value)
            options.port = atoi(argv[++i]);
        else if (arg == "--workload" && value)
            options.workload = argv[++i];
        else if (arg == "--clients" && value)
            options.clients = atoi(argv[++i]);
        else if (arg == "--accounts" && value)
            options.accounts = atoi(argv[++i]);
        else if (arg == "--user" && value)
            options.userFormat = argv[++i];
        else if (arg == "--password" && value)
            options.password = argv[++i];
        else if (arg == "--seconds" && value)
            options.seconds = atof(argv[++i]);
        else if (arg == "--latencies" && value)
            options.latencies = argv[++i];
        else if (arg == "--once")
            options.once = true;
        else if (arg == "--verify")
            options.verify = true;
        else
            return Usage();
    }
    const std::string& w = options.workload;
    if (options.port <= 0 || options.clients < 1 || options.accounts < options.clients ||
        (w != "login" && w != "retr" && w != "top" && w != "dele"))
        return Usage();

    std::atomic<uint64_t> sessions{0}, errors{0}, bytes{0};
    std::mutex resultsMutex;
    std::vector<double> latencies;
    std::map<int, uint64_t> hashes;
    std::string firstError;

    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    for (int client = 0; client < options.clients; client++) {
        threads.emplace_back([&, client] {
            // Client k takes accounts k, k+N, k+2N, ...: the sets are disjoint, so no maildrop is ever shared.
            std::vector<int> mine;
            for (int a = client; a < options.accounts; a += options.clients)
                mine.push_back(a);
            std::vector<double> own;
            size_t next = 0;
            for (;;) {
                if (options.once ? next >= mine.size() : Clock::now() >= deadline)
                    break;
                int account = mine[next++ % mine.size()];
                uint64_t hash = 1469598103934665603ULL;
                auto began = Clock::now();
                try {
                    bytes += RunSession(options, account, options.verify ? &hash : nullptr);
                    own.push_back(std::chrono::duration<double>(Clock::now() - began).count());
                    sessions++;
                    if (options.verify) {
                        std::lock_guard<std::mutex> lock(resultsMutex);
                        hashes[account] = hash;
                    }
                } catch (const Failure& failure) {
                    errors++;
                    std::lock_guard<std::mutex> lock(resultsMutex);
                    if (firstError.empty())
                        firstError = failure.what;
                }
            }
            std::lock_guard<std::mutex> lock(resultsMutex);
            latencies.insert(latencies.end(), own.begin(), own.end());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        if (latencies.empty())
            return 0.0;
        size_t index = static_cast<size_t>(p * static_cast<double>(latencies.size() - 1) + 0.5);
        return latencies[index];
    };
    if (!options.latencies.empty()) {
        if (FILE* out = fopen(options.latencies.c_str(), "w")) {
            for (double latency : latencies)
                fprintf(out, "%.6f\n", latency);
            fclose(out);
        }
    }
    std::string hashText;
    for (const auto& [account, hash] : hashes)
        hashText += (hashText.empty() ? "" : ",") + std::to_string(account) + ":" + std::to_string(hash);
    std::string errorText;
    for (char c : firstError)
        errorText += (c == '"' || c == '\\') ? '\'' : (static_cast<unsigned char>(c) < 32 ? ' ' : c);
    printf(
        "{\"sessions\": %llu, \"errors\": %llu, \"bytes\": %llu, \"seconds\": %.6f, \"p50\": %.6f, \"p99\": %.6f, "
        "\"hashes\": \"%s\", \"first_error\": \"%s\"}\n",
        static_cast<unsigned long long>(sessions.load()), static_cast<unsigned long long>(errors.load()),
        static_cast<unsigned long long>(bytes.load()), seconds, percentile(0.5), percentile(0.99), hashText.c_str(),
        errorText.c_str());
    return errors.load() == 0 ? 0 : 1;
}
