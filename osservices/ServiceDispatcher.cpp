/*
 * Connects a service process to its supervisor and runs it: the channel socket named in the
 * environment gets a Hello with the table's names, the Start reply picks the ServiceMain to run on
 * its own thread, and the calling thread then hands Control messages and SIGTERM/SIGINT (read from
 * a signalfd) to the registered handler until ServiceMain returns. One process-wide Dispatcher
 * record, guarded by its mutex, is shared by that loop, the handler registration and the status
 * reports. Registration and reports fail unless the dispatcher is running, so ServiceMain's calls
 * come after StartServiceCtrlDispatcher has connected.
 */
#include "osservices/ServiceDispatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "osservices/ServiceWire.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/ThreadName.h"

namespace platform {

namespace {

// The one handle RegisterHandler gives out and SetServiceStatus accepts; 0 stays free to mean
// failure.
constexpr ServiceStatusHandle kTheService = 1;

// The process's one dispatcher, as Windows keeps it per process.
struct Dispatcher {
    std::mutex mutex;
    bool running = false;
    // -1 while no dispatcher runs or once the supervisor has closed the channel; SetServiceStatus
    // checks it before sending.
    int channel = -1;
    int wake = -1;  // eventfd: ServiceMain returned, or a handler was registered
    HandlerProc handler = nullptr;
    HandlerExProc handlerEx = nullptr;
    void* context = nullptr;
};

// A function-local static, built on first use and shared by every call in the process.
Dispatcher& TheDispatcher() {
    static Dispatcher dispatcher;
    return dispatcher;
}

// Sets the last error and returns false in one step, so callers can write return Fail(code).
bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

// Adds 1 to the eventfd counter; the dispatcher's poll sees it readable until the counter is read
// back to zero.
void Wake(int fd) {
    uint64_t one = 1;
    if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
        // The counter cannot overflow here; a failed write leaves a wake pending anyway.
    }
}

bool HandlerRegistered() {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.handler || d.handlerEx;
}

// HandlerEx wins when set; a plain handler returns nothing, so 0 is replied; with neither, the
// supervisor gets kServiceCannotAcceptCtrl.
uint32_t CallHandler(uint32_t control, uint32_t eventType) {
    Dispatcher& d = TheDispatcher();
    HandlerProc handler;
    HandlerExProc handlerEx;
    void* context;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        handler = d.handler;
        handlerEx = d.handlerEx;
        context = d.context;
    }
    // Called without the lock: a handler reports its status, which takes it.
    if (handlerEx)
        return handlerEx(control, eventType, nullptr, context);
    if (handler) {
        handler(control);
        return 0;
    }
    return win32::kServiceCannotAcceptCtrl;
}

// The channel descriptor named by the environment, when it is one of ours.
int InheritedChannel() {
    const char* text = std::getenv(servicewire::kChannelVariable);
    if (!text || !*text)
        return -1;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    // Only a whole decimal number from 0 to 65535 that is an open descriptor of a SOCK_SEQPACKET
    // socket passes: "3" with such a socket at 3 gives 3, "3x" or a pipe at 3 gives -1.
    if (*end != '\0' || fd < 0 || fd > 65535)
        return -1;
    int type = 0;
    socklen_t length = sizeof type;
    if (::fcntl(static_cast<int>(fd), F_GETFD) < 0 ||
        ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
        return -1;
    return static_cast<int>(fd);
}

}  // namespace

bool StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table) {
    if (table.empty())
        return Fail(win32::kInvalidParameter);
    for (const auto& entry : table)
        if (!entry.serviceProc)
            return Fail(win32::kInvalidParameter);
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.running)
            return Fail(win32::kServiceAlreadyRunning);
    }
    // The owner closes the inherited channel on every failing return below.
    FileDescriptor channelOwner(InheritedChannel());
    if (!channelOwner)
        return Fail(win32::kFailedServiceControllerConnect);
    const int channel = channelOwner.Get();
    // Programs the service starts are no services of ours.
    ::unsetenv(servicewire::kChannelVariable);
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);

    // Blocked on this thread, the stop signals queue for the signalfd; the ServiceMain thread
    // created later inherits the mask, and cleanUp restores the old one.
    sigset_t stopSignals, oldMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &oldMask);
    FileDescriptor signalOwner(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    FileDescriptor wakeOwner(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int signalFd = signalOwner.Get();
    const int wake = wakeOwner.Get();
    // The shared record lets go of the descriptors before they are closed.
    auto cleanUp = [&] {
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            d.running = false;
            d.channel = -1;
            d.wake = -1;
            d.handler = nullptr;
            d.handlerEx = nullptr;
            d.context = nullptr;
        }
        channelOwner.Reset();
        signalOwner.Reset();
        wakeOwner.Reset();
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    };
    if (signalFd < 0 || wake < 0) {
        // errno is taken before cleanUp, whose closes and mask change could overwrite it.
        uint32_t err = Win32FromErrno(errno);
        cleanUp();
        return Fail(err);
    }
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // Set only once both descriptors exist, so a registration or report never sees a half-made
        // dispatcher.
        d.running = true;
        d.channel = channel;
        d.wake = wake;
    }

    std::vector<std::string> names;
    for (const auto& entry : table)
        names.push_back(entry.serviceName);
    servicewire::Message hello;
    hello.kind = servicewire::Kind::Hello;
    if (!servicewire::Send(channel, hello, servicewire::JoinArguments(names))) {
        cleanUp();
        return Fail(win32::kFailedServiceControllerConnect);
    }

    // Wait for the start order; a stop signal meanwhile is kept for the handler.
    bool pendingStop = false;
    std::vector<std::string> args;
    for (;;) {
        pollfd fds[2] = {{channel, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            cleanUp();
            return Fail(Win32FromErrno(errno));
        }
        signalfd_siginfo info;
        // The signalfd is non-blocking; the loop drains every queued signal, and any number of
        // them make one pending stop.
        while (::read(signalFd, &info, sizeof info) == sizeof info)
            pendingStop = true;
        if (!fds[0].revents)
            continue;
        servicewire::Message message;
        std::string payload;
        if (!servicewire::Receive(channel, message, &payload)) {
            cleanUp();
            return Fail(win32::kFailedServiceControllerConnect);
        }
        // Anything but Start before the start order is dropped.
        if (message.kind != servicewire::Kind::Start)
            continue;
        args = servicewire::SplitArguments(payload);
        break;
    }
    if (args.empty())
        args.push_back(table.front().serviceName);
    // The service named by the first argument runs, compared without case; with no match the first
    // entry runs, and with duplicates the last match wins. Example: table {"Alpha","beta"}, args
    // {"BETA","x"} runs beta's proc with argc 2.
    ServiceMainProc proc = table.front().serviceProc;
    for (const auto& entry : table)
        if (::strcasecmp(entry.serviceName.c_str(), args.front().c_str()) == 0)
            proc = entry.serviceProc;

    // argv points into args, which both outlive the thread because it is joined before returning.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::atomic<bool> mainReturned{false};
    std::thread serviceMain([&] {
        NameThisThread("service-main");
        proc(static_cast<uint32_t>(args.size()), argv.data());
        mainReturned = true;
        // Set before the wake, so the woken loop finds the flag and leaves.
        Wake(wake);
    });

    bool channelOpen = true;
    while (!mainReturned) {
        // A stop waits until ServiceMain has registered a handler; the registration's wake brings
        // the loop back here.
        if (pendingStop && HandlerRegistered()) {
            pendingStop = false;
            CallHandler(svc::kControlStop, 0);
        }
        // With the channel closed its entry is -1, which poll ignores.
        pollfd fds[3] = {{wake, POLLIN, 0}, {signalFd, POLLIN, 0}, {channelOpen ? channel : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        uint64_t count;
        if (fds[0].revents && ::read(wake, &count, sizeof count) < 0) {
            // Nothing to drain: another wake got there first.
        }
        if (fds[1].revents) {
            signalfd_siginfo info;
            while (::read(signalFd, &info, sizeof info) == sizeof info)
                pendingStop = true;
        }
        if (channelOpen && fds[2].revents) {
            servicewire::Message message;
            if (!servicewire::Receive(channel, message)) {
                // A receive that would block or was interrupted does not end the channel; the loop
                // polls again.
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                // The supervisor is gone; nobody will control the service again, so it is told to stop.
                channelOpen = false;
                // With the channel cleared, SetServiceStatus fails from now on and later control
                // replies are not sent.
                std::lock_guard<std::mutex> lock(d.mutex);
                d.channel = -1;
                pendingStop = true;
                continue;
            }
            if (message.kind != servicewire::Kind::Control)
                continue;
            servicewire::Message reply;
            reply.kind = servicewire::Kind::ControlReply;
            // The reply repeats the request's sequence number so the supervisor matches it to its
            // waiting caller.
            reply.seq = message.seq;
            reply.result = CallHandler(message.code, message.eventType);
            std::lock_guard<std::mutex> lock(d.mutex);
            // The channel is read again under the lock: it may have been cleared while the handler
            // ran.
            if (d.channel >= 0)
                servicewire::Send(d.channel, reply);
        }
    }
    // The join comes before cleanUp, which closes the eventfd the service thread wakes on its way
    // out.
    serviceMain.join();
    cleanUp();
    SetLastError(0);
    return true;
}

namespace {
// Both registrations: one service per process, so the name is not checked, as for an own-process service.
ServiceStatusHandle RegisterHandler(HandlerProc handler, HandlerExProc handlerEx, void* context) {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Registering works only while the dispatcher runs, so from ServiceMain.
    if (!d.running)
        return Fail(win32::kFailedServiceControllerConnect), 0;
    if (!handler && !handlerEx)
        return Fail(win32::kInvalidParameter), 0;
    // A new registration replaces the old one, including the handler kind not given.
    d.handler = handler;
    d.handlerEx = handlerEx;
    d.context = context;
    // Wakes the dispatcher so a stop signal already waiting reaches the new handler.
    Wake(d.wake);
    return kTheService;
}
}  // namespace

ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& /*serviceName*/, HandlerProc handler) {
    return RegisterHandler(handler, nullptr, nullptr);
}

ServiceStatusHandle RegisterServiceCtrlHandlerEx(const std::string& /*serviceName*/, HandlerExProc handler,
                                                 void* context) {
    return RegisterHandler(nullptr, handler, context);
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status, std::string_view exitText) {
    if (handle != kTheService)
        return Fail(win32::kInvalidHandle);
    // Only states from stopped to paused are sent on.
    if (status.currentState < svc::kStopped || status.currentState > svc::kPaused)
        return Fail(win32::kInvalidData);
    Dispatcher& d = TheDispatcher();
    // The lock is held through the send, so a report cannot interleave with a control reply or
    // meet a channel being cleared.
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.running || d.channel < 0)
        return Fail(win32::kInvalidHandle);
    servicewire::Message message;
    message.kind = servicewire::Kind::Status;
    message.status = status;
    // Exit text travels only with the stopped report; other states send an empty payload.
    if (!servicewire::Send(d.channel, message, status.currentState == svc::kStopped ? exitText : std::string_view()))
        return Fail(Win32FromErrno(errno));
    SetLastError(0);
    return true;
}

}  // namespace platform
