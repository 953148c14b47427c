#pragma once
// A log writer for tests whose entries are captured from the debugger output (no settings folder: nothing is
// written to disk).
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Logging.h"
#include "platform/DebugOutput.h"

namespace testsupport {

class LogCapture : public CLogHost {
  public:
    LogCapture() : m_Logging(*this) {
        platform::SetDebugOutputHook([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Lines.emplace_back(text);
        });
    }
    ~LogCapture() override { platform::SetDebugOutputHook(nullptr); }

    std::string GetLogSettingsFolder() const override { return {}; }
    int GetLogLevel() const override { return 3; }
    std::string GetLogVersionText() const override { return "1, 0, 0, 1"; }
    std::string GetLogWindowsVersionText() const override { return "test"; }

    CLogging* Log() { return &m_Logging; }
    // Every captured text, one per line.
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::string all;
        for (const std::string& line : m_Lines)
            all += line + "\n";
        return all;
    }
    // Forgets what was captured so far.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.clear();
    }
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        int n = 0;
        for (const std::string& line : m_Lines)
            n += line.find(part) != std::string::npos;
        return n;
    }

  private:
    CLogging m_Logging;
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

}  // namespace testsupport
