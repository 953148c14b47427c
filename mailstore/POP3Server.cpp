#include "mailstore/POP3Server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "mailstore/POP3PeerHost.h"
#include "mailstore/POP3Session.h"
#include "platform/ErrorText.h"
#include "platform/HostInfo.h"
#include "platform/ThreadName.h"

namespace {

// The listen backlog: clients beyond the session limit wait there.
constexpr int kBacklog = 10;
// The longest the listener's poll goes without asking the signal itself (for a signal without a descriptor), and
// its pause when the system runs out of descriptors.
constexpr int kFlagTestMs = 1000;
// Keepalive probes find a peer that vanished without a word while a session waits for it.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 6;

std::string AddressText(uint32_t networkOrder) {
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

pid_t ThreadId() {
    return ::gettid();
}

void SetIntOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

CPOP3Server::CPOP3Server(const POP3ServerSettings& settings, CMailStore& mailStore, CLogging* log,
                         platform::WorkerSignal& signal)
    : m_Settings(settings),
      m_MailStore(mailStore),
      m_pLogging(log),
      m_Signal(signal),
      m_ComputerName(settings.m_ComputerName.empty() ? CUtility::GetComputerNameText() : settings.m_ComputerName),
      m_SlotFreed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_LoginDelays(settings.m_MaxLoginDelayMs, std::chrono::milliseconds(settings.m_LoginDelayForgetMs),
                    static_cast<size_t>(std::max(settings.m_LoginDelayAddresses, 1))),
      m_HostPace(settings.m_PreLoginPace, static_cast<size_t>(std::max(settings.m_LoginDelayAddresses, 1))),
      m_SessionEnvironment{m_Settings, m_MailStore, m_pLogging, m_Signal, m_ComputerName, m_LoginDelays, &m_HostPace} {}

CPOP3Server::CPOP3Server(const POP3ServerSettings& settings, CMailStore& mailStore, CLogging* log)
    : m_Settings(settings),
      m_MailStore(mailStore),
      m_pLogging(log),
      m_pOwnSignal(std::make_unique<platform::WorkerSignal>()),
      m_Signal(*m_pOwnSignal),
      m_ComputerName(settings.m_ComputerName.empty() ? CUtility::GetComputerNameText() : settings.m_ComputerName),
      m_SlotFreed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_LoginDelays(settings.m_MaxLoginDelayMs, std::chrono::milliseconds(settings.m_LoginDelayForgetMs),
                    static_cast<size_t>(std::max(settings.m_LoginDelayAddresses, 1))),
      m_HostPace(settings.m_PreLoginPace, static_cast<size_t>(std::max(settings.m_LoginDelayAddresses, 1))),
      m_SessionEnvironment{m_Settings, m_MailStore, m_pLogging, m_Signal, m_ComputerName, m_LoginDelays, &m_HostPace} {}

CPOP3Server::~CPOP3Server() {
    Stop();
}

void CPOP3Server::LogPOP3(const std::string& text, LogLevel level) const {
    if (m_pLogging)
        m_pLogging->WriteOldLogEntry(LOG_POP3SEND, text, level);
}

int CPOP3Server::Start(const std::string& address, int port) {
    if (m_ListenThread.joinable())
        return START_ALREADY_RUNNING;
    if (address.empty())
        return START_NO_ADDRESS;
    // A server started again after a stop: the threads of the last run were all joined by Stop. A signal of its own
    // is lowered again; the service's is the service's to lower.
    if (m_pOwnSignal)
        m_pOwnSignal->Resume();
    m_Accept = POP3AcceptInfo{};
    m_Accept.m_BindAddress = address.substr(0, 16);
    m_Accept.m_Port = port;
    m_ListenResult = -1;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_ListenState = 0;
        m_ListenAddressText.clear();
        m_ListenError.clear();
    }
    m_ListenThread = std::thread(&CPOP3Server::ListenThreadProc, this);
    return START_OK;
}

void CPOP3Server::ListenThreadProc() {
    platform::NameThisThread("pop3-listener");
    m_ListenResult = ListenLoop();
    SetListenState(-1);
}

int CPOP3Server::Stop() {
    if (!m_ListenThread.joinable())
        return STOP_NOT_RUNNING;
    m_Signal.Pause();
    m_ListenThread.join();
    JoinSessions(true);
    return STOP_OK;
}

void CPOP3Server::SetListenState(int state) {
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (m_ListenState == 0 || state < 0)
            m_ListenState = state;
    }
    m_StateChanged.notify_all();
}

bool CPOP3Server::WaitListening(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_StateMutex);
    m_StateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ListenState != 0; });
    return m_ListenState == 1;
}

std::string CPOP3Server::GetListenAddress() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_ListenAddressText;
}

std::string CPOP3Server::GetListenError() const {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_ListenError;
}

void CPOP3Server::ListenFailed(const std::string& logText, const std::string& reason) {
    LogPOP3(logText, LogLevel::Basic);
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_ListenError = reason;
}

bool CPOP3Server::ResolveListenAddress(std::string& host, uint32_t& address, std::string& error) const {
    in_addr dotted{};
    if (m_Settings.m_UseConfiguredAddress && ::inet_aton(m_Accept.m_BindAddress.c_str(), &dotted)) {
        host = m_Accept.m_BindAddress;
        address = dotted.s_addr;
        return true;
    }
    // Otherwise the computer's own address. Linux resolves its host name to a loopback address on most machines,
    // where Windows gives the first address of an active interface; take that one then.
    host.clear();
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    int code = name[0] ? ::getaddrinfo(name, nullptr, &hints, &results) : EAI_NONAME;
    bool resolved = code == 0 && results && results->ai_addr;
    uint32_t first = resolved ? reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr.s_addr : 0;
    if (results)
        ::freeaddrinfo(results);
    if (resolved && !platform::IsLoopbackIPv4(first)) {
        address = first;
        return true;
    }
    // The first IPv4 address of an interface that is up and not a loopback, as the Windows interface list gives it.
    std::vector<uint32_t> active = platform::ActiveIPv4Addresses();
    if (!active.empty()) {
        address = active.front();
        return true;
    }
    if (resolved) {
        address = first;
        return true;
    }
    error = platform::ErrorText(platform::Win32FromGaiError(code));
    return false;
}

int CPOP3Server::ListenLoop() {
    std::string host;
    uint32_t address = 0;
    std::string error;
    if (!ResolveListenAddress(host, address, error)) {
        ListenFailed(Format("Pop3Socket Client socket create failed %s", error.c_str()), error);
        return LISTEN_NO_SOCKET;
    }
    int port = m_Accept.m_Port;
    if (port <= 0 || port > 65535) {
        // Port 0 would listen on a port nobody knows; the configuration meant something else.
        ListenFailed(Format("Pop3Socket Client socket create failed on Bind %s",
                            platform::ErrorText(platform::win32::kWsaEinval).c_str()),
                     "the port is not a number from 1 to 65535");
        return LISTEN_BIND_FAILED;
    }

    platform::FileDescriptor listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!listening) {
        std::string reason = platform::ErrnoText(errno);
        ListenFailed(Format("Pop3Socket Client socket create failed %s", reason.c_str()), reason);
        return LISTEN_NO_SOCKET;
    }
    const int fd = listening.Get();
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        LogPOP3(Format("Pop3Socket Client socket create failed on SO_REUSEADDR %s", platform::ErrnoText(errno).c_str()),
                LogLevel::Basic);
    sockaddr_in bindAddress{};
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(static_cast<uint16_t>(port));
    bindAddress.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
        std::string reason = platform::ErrnoText(errno);
        ListenFailed(Format("Pop3Socket Client socket create failed on Bind %s", reason.c_str()), reason);
        return LISTEN_BIND_FAILED;
    }
    if (::listen(fd, kBacklog) != 0) {
        std::string reason = platform::ErrnoText(errno);
        ListenFailed(Format("Pop3Socket Client socket create failed on Listen %s", reason.c_str()), reason);
        return LISTEN_LISTEN_FAILED;
    }
    m_ListenSocket = std::move(listening);
    std::string listenText = AddressText(address);
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_ListenAddressText = listenText;
    }
    SetListenState(1);

    std::string domain = m_Settings.m_DnsDomain;
    if (domain.empty()) {
        CUtility utility;
        domain = utility.GetDNSDomain();
    }
    LogPOP3(Format("starting POP3 gateway on %s:%d, domain %s", listenText.c_str(), port, domain.c_str()),
            LogLevel::Basic);
    LogPOP3(Format("POP3 gateway Accept %d clients simultaneous.", m_Settings.m_ClientLimit), LogLevel::Basic);

    int lastSocket = -1;
    int lastType = 0;
    bool denied = false;
    while (m_ListenSocket) {
        if (IsStopping())
            break;
        JoinSessions(false);

        if (m_ActiveSessions.load() >= m_Settings.m_ClientLimit) {
            // Waiting clients stay in the backlog, in the order they came.
            if (!denied)
                LogPOP3(Format("\n\n [%d] POP3 Accept connection denied %s (clients %d) on type [%d].", ThreadId(), "",
                               m_Settings.m_ClientLimit, lastType),
                        LogLevel::Basic);
            denied = true;
            WaitForSlot();
            continue;
        }
        denied = false;

        // Only a client or the signal wakes the listener; ended sessions are joined at its next turn or at the stop.
        pollfd items[2] = {{fd, POLLIN, 0}, {m_Signal.GetFd(), POLLIN, 0}};
        int ready = ::poll(items, 2, m_Signal.GetFd() >= 0 ? -1 : kFlagTestMs);
        if (ready < 0 && errno != EINTR) {
            LogPOP3(Format("\n\n [%d] POP3 Accept exit (service stop/pause) or error %s .", ThreadId(),
                           platform::ErrnoText(errno).c_str()),
                    LogLevel::Basic);
            break;
        }
        if (IsStopping()) {
            LogPOP3(Format("\n\n [%d] POP3 Accept exit (service stop/pause) or error %s .", ThreadId(), ""),
                    LogLevel::Basic);
            break;
        }
        if (ready <= 0 || !(items[0].revents & POLLIN))
            continue;

        // Non-blocking: a session's reads and sends wait in poll, where a stop can wake them.
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        platform::FileDescriptor accepted(
            ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) {
            int err = errno;
            // A client that gave up in the backlog, or a signal: nothing to do with the gateway.
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO)
                continue;
            LogPOP3(Format("\n\n [%d] POP3 Accept exit (service stop/pause) or error %s .", ThreadId(),
                           platform::ErrnoText(err).c_str()),
                    LogLevel::Basic);
            // Running out of descriptors or memory passes; the gateway must not stay down for it.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                if (m_Signal.WaitFor(std::chrono::milliseconds(kFlagTestMs)))
                    break;
                continue;
            }
            break;
        }
        const int client = accepted.Get();
        lastSocket = client;
        std::string peerText = AddressText(peer.sin_addr.s_addr);
        std::string peerHost = POP3PeerHost(peerText, m_Settings.m_LoopbackApart);
        int peerPort = ntohs(peer.sin_port);
        lastType = 0;
        // Not logged in yet: the entry is within its host's pace, and given back when the session logs in.
        const bool acceptLogged =
            m_HostPace.WriteLogEntry(m_pLogging, peerHost,
                                     Format("\n\n [%d] POP3 Accept connection (%d) from %s on port %d type [%d].",
                                            ThreadId(), m_ActiveSessions.load(), peerText.c_str(), peerPort, lastType),
                                     LogLevel::Basic);
        if (IsStopping())
            break;
        // One address cannot keep the places with sessions that never log in: past a few that have had their time
        // to log in, its newcomer ends the oldest of them. Sessions on their way to a login, which takes a client a
        // few round trips, do not count, so that many clients behind one address are served side by side, and a
        // client that logs in promptly is never ended nor turned away for those that do not.
        EndStaleFrom(peerHost, std::max(m_Settings.m_PendingPerAddress, 1) - 1);
        if (::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            LogPOP3(Format("POP3 Socket: client socket into set nodelay %s", platform::ErrnoText(errno).c_str()),
                    LogLevel::Basic);
            continue;
        }
        SetIntOption(client, SOL_SOCKET, SO_KEEPALIVE, 1);
        SetIntOption(client, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
        SetIntOption(client, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
        SetIntOption(client, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
        timeval sendTimeout{};
        sendTimeout.tv_sec = m_Settings.m_TimeoutMs / 1000;
        sendTimeout.tv_usec = (m_Settings.m_TimeoutMs % 1000) * 1000;
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

        int count = ++m_ActiveSessions;
        auto info = std::make_unique<POP3AcceptInfo>();
        info->m_BindAddress = m_Accept.m_BindAddress;
        info->m_Inbound = m_Accept.m_Inbound;
        info->m_PeerClass = m_Accept.m_PeerClass;
        info->m_Socket = std::move(accepted);
        info->m_PeerAddress = peerText;
        info->m_PeerHost = peerHost;
        info->m_LogTokens = acceptLogged ? 1 : 0;
        info->m_Port = peerPort;
        info->m_ActiveCount = count;
        info->m_ClientThreadId = ThreadId();
        ClientThreadProc(std::move(info));
    }

    m_ListenSocket.Reset();
    LogPOP3(Format("POP3 gateway stop listen %d %d %d %d", lastSocket, m_Signal.IsRaised() ? 0 : 1,
                   m_Signal.IsStopped() ? 1 : 0, m_Signal.IsPaused() ? 1 : 0),
            LogLevel::Basic);
    return LISTEN_OK;
}

void CPOP3Server::ClientThreadProc(std::unique_ptr<POP3AcceptInfo> info) {
    auto context = std::make_unique<POP3ClientContext>();
    const int socket = info->m_Socket.Get();
    context->m_Socket = std::move(info->m_Socket);
    context->m_Inbound = info->m_Inbound;
    context->m_PeerClass = info->m_PeerClass;
    context->m_ClientThreadId = info->m_ClientThreadId;
    context->m_PeerAddress = info->m_PeerAddress;
    context->m_PeerHost = info->m_PeerHost;
    context->m_PeerPort = info->m_Port;
    context->m_LogTokens = info->m_LogTokens;
    context->m_MailBox.SetLogging(m_pLogging);

    auto slot = std::make_unique<SessionThread>(socket, CPOP3SessionControl::Clock::now(), info->m_PeerAddress,
                                                info->m_PeerHost, info->m_Port);
    context->m_pControl = &slot->m_Control;
    SessionThread* slotPointer = slot.get();
    POP3ClientContext* contextPointer = context.get();
    try {
        slot->m_Thread = std::thread([this, slotPointer, contextPointer] {
            SessionThreadProc(std::unique_ptr<POP3ClientContext>(contextPointer), slotPointer);
        });
        context.release();
    } catch (const std::exception& e) {
        // No thread, no session: the slot goes back and the client is let go.
        LogPOP3(Format("[%d] POP3 session thread could not be started: %s", socket, e.what()), LogLevel::Basic);
        SessionEnded();  // the context, and the client's socket with it, goes here
        return;
    }
    std::lock_guard<std::mutex> lock(m_SessionsMutex);
    m_Sessions.push_back(std::move(slot));
}

void CPOP3Server::SessionThreadProc(std::unique_ptr<POP3ClientContext> context, SessionThread* slot) {
    platform::NameThisThread("pop3-session");
    context->m_SessionThreadId = ThreadId();
    pid_t clientThread = context->m_ClientThreadId;
    pid_t sessionThread = context->m_SessionThreadId;
    {
        CPOP3Session session(m_SessionEnvironment, *context);
        session.Run();
    }
    context.reset();
    slot->m_Released = true;
    SessionEnded();
    const std::string closed = Format("SMPTSrv Close threads client:%d data:%d", clientThread, sessionThread);
    if (slot->m_Control.IsLoggedIn() || slot->m_Control.HasHadPasswordAnswered())
        LogPOP3(closed, LogLevel::Basic);
    else
        LogBeforeLogin(slot->m_PeerHost, closed);
    slot->m_Finished = true;
}

void CPOP3Server::SessionEnded() {
    --m_ActiveSessions;
    // Only a listener waiting for a free slot needs to hear of it.
    if (m_WaitingForSlot.load() && m_SlotFreed) {
        uint64_t one = 1;
        ssize_t written = ::write(m_SlotFreed.Get(), &one, sizeof one);
        (void)written;
    }
}

namespace {

// The order in which idle sessions not logged in are ended: those that have sent no USER or PASS before those that
// have, each oldest first.
enum class IdleTier { NoLoginCommand = 0, LoginCommand = 1 };

}  // namespace

void CPOP3Server::LogBeforeLogin(const std::string& peerHost, const std::string& text) {
    m_HostPace.WriteLogEntry(m_pLogging, peerHost, text, LogLevel::Basic);
}

void CPOP3Server::WaitForSlot() {
    using Clock = CPOP3SessionControl::Clock;
    const auto grace = std::chrono::milliseconds(std::max(m_Settings.m_LoginGraceMs, 0));
    m_WaitingForSlot = true;
    bool clientWaiting = false;  // a client is in the backlog; the session to end for it is chosen again first
    while (!IsStopping() && m_ActiveSessions.load() >= m_Settings.m_ClientLimit) {
        // Of the host that holds the most idle sessions not logged in (of two that hold as many, the one whose oldest
        // came first), so that one host cannot end another's sessions by crowding in: its oldest that has sent no
        // USER or PASS, else its oldest; unless one that was ended is still on its way out: one waiting client ends
        // one session at a time. Only this thread removes sessions from the list, so the one found stays there.
        SessionThread* oldest = nullptr;
        bool leaving = false;
        {
            std::lock_guard<std::mutex> lock(m_SessionsMutex);
            struct Pending {
                int count = 0;
                SessionThread* first[2] = {nullptr, nullptr};  // by IdleTier
            };
            std::unordered_map<std::string, Pending> byHost;
            for (const auto& session : m_Sessions) {
                if (session->m_Released.load())
                    continue;
                if (session->m_Control.IsLeaving()) {
                    leaving = true;
                    break;
                }
                if (session->m_Control.IsLoggedIn() || session->m_Control.IsPassPending())
                    continue;
                const IdleTier tier =
                    session->m_Control.HasSentLoginCommand() ? IdleTier::LoginCommand : IdleTier::NoLoginCommand;
                Pending& pending = byHost[session->m_PeerHost];
                SessionThread*& first = pending.first[static_cast<int>(tier)];
                if (!first)
                    first = session.get();
                ++pending.count;
            }
            int most = 0;
            for (const auto& session : m_Sessions) {
                auto found = byHost.find(session->m_PeerHost);
                if (found == byHost.end() || found->second.count <= most)
                    continue;
                const Pending& pending = found->second;
                if (pending.first[0] != session.get() && pending.first[1] != session.get())
                    continue;
                most = pending.count;
                oldest = pending.first[0] ? pending.first[0] : pending.first[1];
            }
        }
        // A session's end and the signal always wake the wait; a client in the backlog only once the session to end
        // has had its time to log in (until then the backlog would wake it at once, again and again).
        long long timeoutMs = -1;
        bool watchBacklog = false;
        if (oldest && !leaving) {
            const Clock::time_point now = Clock::now();
            const Clock::time_point due = oldest->m_Control.GetAccepted() + grace;
            if (now >= due && clientWaiting) {
                // Chosen just now, so that a session that has sent its USER or PASS while the listener waited is
                // not ended on what it was before.
                clientWaiting = false;
                const long long age =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest->m_Control.GetAccepted())
                        .count();
                if (oldest->m_Control.EndIfNotLoggedIn())
                    LogBeforeLogin(oldest->m_PeerHost,
                                   Format("[%d] POP3 session from %s on port %d ended: not logged in after %lld ms, "
                                          "and a client is waiting for its place",
                                          oldest->m_Socket, oldest->m_PeerAddress.c_str(), oldest->m_PeerPort, age));
                continue;
            }
            if (now >= due)
                watchBacklog = true;
            else
                timeoutMs = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        }
        // Sessions busy with a login are not watched: look again in a while, when one of them may have become idle.
        if (m_Signal.GetFd() < 0 || !m_SlotFreed || !oldest)
            timeoutMs = timeoutMs < 0 ? kFlagTestMs : std::min<long long>(timeoutMs, kFlagTestMs);
        pollfd items[3] = {{m_Signal.GetFd(), POLLIN, 0},
                           {m_SlotFreed.Get(), POLLIN, 0},
                           {watchBacklog ? m_ListenSocket.Get() : -1, POLLIN, 0}};
        int ready = ::poll(items, 3, static_cast<int>(timeoutMs));
        if (ready < 0) {
            if (errno != EINTR && m_Signal.WaitFor(std::chrono::milliseconds(kFlagTestMs)))
                break;
            continue;
        }
        if (items[1].revents & POLLIN) {
            uint64_t count = 0;
            ssize_t got = ::read(m_SlotFreed.Get(), &count, sizeof count);
            (void)got;
        }
        if (items[2].revents & POLLIN)
            clientWaiting = true;
    }
    m_WaitingForSlot = false;
}

void CPOP3Server::EndStaleFrom(const std::string& peerHost, int keep) {
    using Clock = CPOP3SessionControl::Clock;
    const auto grace = std::chrono::milliseconds(std::max(m_Settings.m_LoginGraceMs, 0));
    const Clock::time_point now = Clock::now();
    std::vector<SessionThread*> stale[2];
    {
        std::lock_guard<std::mutex> lock(m_SessionsMutex);
        for (const auto& session : m_Sessions) {
            const CPOP3SessionControl& control = session->m_Control;
            if (session->m_PeerHost == peerHost && control.GetAccepted() <= now - grace &&
                !session->m_Released.load() && !control.IsLeaving() && !control.IsLoggedIn() &&
                !control.IsPassPending())
                stale[static_cast<int>(control.HasSentLoginCommand() ? IdleTier::LoginCommand
                                                                     : IdleTier::NoLoginCommand)]
                    .push_back(session.get());
        }
    }
    // Oldest first within each tier (the list is in the order they were accepted). Only this thread removes
    // sessions from the list, so the ones found stay there; one that has logged in or sent its PASS meanwhile is not
    // ended, and the next one is.
    int left = static_cast<int>(stale[0].size() + stale[1].size());
    for (const auto& tier : stale) {
        for (SessionThread* session : tier) {
            if (left <= keep)
                return;
            const long long age =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - session->m_Control.GetAccepted()).count();
            if (!session->m_Control.EndIfNotLoggedIn())
                continue;
            --left;
            LogBeforeLogin(session->m_PeerHost,
                           Format("[%d] POP3 session from %s on port %d ended: not logged in after %lld ms, and a "
                                  "newer connection came from its address",
                                  session->m_Socket, session->m_PeerAddress.c_str(), session->m_PeerPort, age));
        }
    }
}

void CPOP3Server::JoinSessions(bool all) {
    std::list<std::unique_ptr<SessionThread>> ended;
    {
        std::lock_guard<std::mutex> lock(m_SessionsMutex);
        for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
            if (all || (*it)->m_Finished.load())
                ended.splice(ended.end(), m_Sessions, it++);
            else
                ++it;
        }
    }
    for (auto& session : ended)
        if (session->m_Thread.joinable())
            session->m_Thread.join();
}
