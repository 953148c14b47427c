#include "errorreporting/helper/ReportCompletion.h"

#include <cctype>

namespace errorreporting::helper {

namespace {

enum class Section { Other, CallStack, Modules };

// A section starts with a title of its own: no leading blank, a colon at the end.
bool IsSectionTitle(const std::string& line) {
    return !line.empty() && line[0] != ' ' && line[0] != '\t' && line.back() == ':';
}

// A frame's line starts with its program counter: " 0x" and 16 hexadecimal digits.
bool IsFrameLine(const std::string& line) {
    if (line.size() < 19 || line.compare(0, 3, " 0x") != 0)
        return false;
    for (size_t i = 3; i < 19; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(line[i])))
            return false;
    }
    return line.size() == 19 || line[19] == ' ';
}

// The frame's line without the handler's symbol ("name+0x" and 16 digits at its end, a name without blanks).
std::string WithoutSymbol(const std::string& line) {
    size_t blank = line.rfind(' ');
    if (blank == std::string::npos || blank < 19)
        return line;
    std::string last = line.substr(blank + 1);
    size_t plus = last.rfind("+0x");
    if (plus == std::string::npos || plus == 0 || last.size() - plus != 19)
        return line;
    for (size_t i = plus + 3; i < last.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(last[i])))
            return line;
    }
    return line.substr(0, blank);
}

}  // namespace

std::string CompleteReport(const std::string& report, const std::vector<FrameAddition>& frames,
                           const std::map<std::string, std::string>& moduleVariables) {
    std::string out;
    out.reserve(report.size() + report.size() / 2);
    Section section = Section::Other;
    size_t frame = 0;
    std::string modulePath;
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        bool ended = end != std::string::npos;
        if (!ended)
            end = report.size();
        std::string line = report.substr(start, end - start);
        start = end + 1;

        if (IsSectionTitle(line))
            section = line == "Call Stack:" ? Section::CallStack
                      : line == "Modules:"  ? Section::Modules
                                            : Section::Other;

        if (section == Section::CallStack && IsFrameLine(line) && frame < frames.size()) {
            const FrameAddition& addition = frames[frame++];
            out += addition.function.empty() ? line : WithoutSymbol(line) + " " + addition.function;
            out += addition.source;
            out += "\n";
            if (addition.withVariables)
                out += "  Variables\n" + addition.variables + "\n";
            continue;
        }
        if (section == Section::Modules) {
            if (line.compare(0, 7, " Path: ") == 0)
                modulePath = line.substr(7);
            auto found = moduleVariables.find(modulePath);
            if (line == kModuleVariablesMissing && found != moduleVariables.end()) {
                out += " Variables for this Module\n" + found->second;
                continue;
            }
        }
        out += line;
        if (ended)
            out += "\n";
    }
    return out;
}

}  // namespace errorreporting::helper
