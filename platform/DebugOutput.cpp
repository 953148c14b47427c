#include "platform/DebugOutput.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {
std::atomic<bool> g_console{false};
// Set while a hook is installed: every log entry passes here, and without a hook it must not take the lock.
std::atomic<bool> g_hooked{false};
std::mutex g_hookMutex;
std::function<void(std::string_view)>& Hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}
// Set once stderr is found closed (a pipe whose reader is gone): nothing more is written to it.
std::atomic<bool> g_closed{false};

// Writes to stderr without the SIGPIPE a pipe whose reader is gone raises, which would end the whole process: the
// signal is held on this thread for the write, and one the write raised is taken back before the thread lets it
// through. The write's errno tells the caller.
ssize_t WriteToStderr(const std::string& line) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t old;
    if (::pthread_sigmask(SIG_BLOCK, &pipe, &old) != 0)
        return -1;
    // A SIGPIPE pending before the write is someone else's; only one the write raised is taken.
    sigset_t pending;
    sigemptyset(&pending);
    const bool pendingBefore = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && error == EPIPE && !pendingBefore) {
        const timespec none{};
        while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}
}  // namespace

void SetDebugOutputToConsole(bool on) {
    g_console = on;
}

void SetDebugOutputHook(std::function<void(std::string_view)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    Hook() = std::move(hook);
    g_hooked = static_cast<bool>(Hook());
}

void DebugOutput(std::string_view text) {
    if (g_hooked) {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (Hook()) {
            Hook()(text);
            return;
        }
    }
    // The environment is the process's start-up setting; it is looked at once.
    static const bool fromEnvironment = std::getenv("TARVIK_DEBUG_OUTPUT") != nullptr;
    if ((!g_console && !fromEnvironment) || g_closed)
        return;
    std::string line(text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // One write per text, so lines of different threads do not interleave. A closed output (the terminal's reader,
    // a `| head` or a `| tee` that a Ctrl+C ended first) ends this output, not the program: the service goes on, and
    // stops as it is asked to.
    if (WriteToStderr(line) < 0 && errno == EPIPE)
        g_closed = true;
}

}  // namespace platform
