/*
 * Holds a thread only when TARVIK_TEST_HOLD has a line for this moment and drop file: the first
 * such line gives the note path, the set marks the moment as used, and the thread creates the
 * note, then polls for its removal.
 */
#include "mailstore/TestHold.h"

#ifdef TARVIK_TEST_HOLDS
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/FileDescriptor.h"

void HoldForTests(const char* moment, const std::string& dropName) {
    const char* setting = std::getenv("TARVIK_TEST_HOLD");
    if (!setting)
        return;
    // One moment a line.
    const std::string prefix = std::string(moment) + ":" + dropName + ":";
    std::string note;
    // The search stops at the first line with a non-empty note; a matching line with nothing after
    // the prefix is passed over.
    for (std::string_view text = setting; !text.empty() && note.empty();) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.substr(0, prefix.size()) == prefix)
            note = line.substr(prefix.size());
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    if (note.empty())
        return;
    // Each moment holds once in the process's life.
    static std::mutex mutex;
    static std::set<std::string> held;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!held.insert(prefix).second)
            return;
    }
    // With O_EXCL a note that already exists, or cannot be made, means no hold, and the moment
    // stays used.
    platform::FileDescriptor made(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!made)
        return;
    // Only the note's existence matters, so the descriptor is closed at once.
    made.Reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (::access(note.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
#else
void HoldForTests(const char*, const std::string&) {}
#endif
