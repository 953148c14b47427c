#pragma once
// Completes the report text the crash handler wrote with what the crash helper found: each call-stack frame's
// function as a reader knows it (demangled), its source line and, when asked, its variables; each module's
// variables in place of the line that says they are not available. Everything else stays as it was written.
// Pure text work, on the crash helper's thread.
#include <map>
#include <string>
#include <vector>

#include "errorreporting/CrashReport.h"

namespace errorreporting::helper {

// What one frame of the report's call stack gets, in the report's order.
struct FrameAddition {
    std::string function;  // "name+0x..." in place of the handler's symbol; empty keeps the handler's
    std::string source;    // " <file> line <n>" after the symbol; may be empty
    bool withVariables = false;
    std::string variables;  // the variable lines, each ending in '\n'
};

// The report with the additions: frames by their order in the "Call Stack:" section, module variables by the
// module's path (a module missing from the map keeps its line).
std::string CompleteReport(const std::string& report, const std::vector<FrameAddition>& frames,
                           const std::map<std::string, std::string>& moduleVariables);

}  // namespace errorreporting::helper
