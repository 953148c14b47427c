#pragma once
// A link opener for tests: a script that records its arguments, one a line, set as the desktop opener for the
// object's life.
#include <sys/stat.h>

#include <string>

#include "TestSupport.h"
#include "platform/LinkOpener.h"

namespace testsupport {

class RecordingOpener {
  public:
    explicit RecordingOpener(const TempRoot& root, int exitCode = 0)
        : m_Script(root / "opener"), m_Record(root / "args") {
        WriteFile(m_Script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + m_Record + "'; done\nexit " +
                                std::to_string(exitCode) + "\n");
        ::chmod(m_Script.c_str(), 0755);
        platform::SetLinkOpener(m_Script);
    }
    ~RecordingOpener() { platform::SetLinkOpener(""); }
    RecordingOpener(const RecordingOpener&) = delete;
    RecordingOpener& operator=(const RecordingOpener&) = delete;

    std::string Arguments() const { return ReadFile(m_Record); }

  private:
    std::string m_Script;
    std::string m_Record;
};

}  // namespace testsupport
