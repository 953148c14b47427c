#include "platform/DebugOutput.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {
std::atomic<bool> g_console{false};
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
}

void DebugOutput(std::string_view text) {
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (Hook()) {
            Hook()(text);
            return;
        }
    }
    if (!g_console && !std::getenv("TARVIK_DEBUG_OUTPUT"))
        return;
    std::string line(text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // One write per text, so lines of different threads do not interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace platform
