#pragma once
// The debugger output channel. In console mode it goes to stderr; otherwise it is dropped unless a capture hook
// is installed (tests) or TARVIK_DEBUG_OUTPUT is set in the environment. A stderr whose reader has gone (a closed
// pipe) ends the channel's writing to it; it never ends the process. Any thread.
#include <functional>
#include <string_view>

namespace platform {

void DebugOutput(std::string_view text);

// Console mode sends every debugger text to stderr.
void SetDebugOutputToConsole(bool on);

// Installs a hook that receives every debugger text (in place of stderr); an empty function removes it.
void SetDebugOutputHook(std::function<void(std::string_view)> hook);

}  // namespace platform
