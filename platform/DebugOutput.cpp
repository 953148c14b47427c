#include "platform/DebugOutput.h"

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
    if (!g_console && !fromEnvironment)
        return;
    std::string line(text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // One write per text, so lines of different threads do not interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace platform
