#include "errorreporting/helper/ReportCompletion.h"

#include <cctype>
#include <cstdlib>

namespace errorreporting::helper {

namespace {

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

// A row of a memory dump: "   0x", 16 digits of its address, then 64 bytes as " XX" with " -" after each eighth
// but the last. Its bytes that lie in `masked` become "**".
void BlankDumpRow(std::string& line, const SecretMemory& masked) {
    constexpr size_t kFirstByte = 21;
    if (line.size() != kFirstByte + 64 * 3 + 7 * 2 || line.compare(0, 5, "   0x") != 0)
        return;
    char* end = nullptr;
    const std::string digits = line.substr(5, 16);
    uint64_t address = std::strtoull(digits.c_str(), &end, 16);
    if (end != digits.c_str() + 16 || !masked.Overlaps(address, address + 64))
        return;
    for (size_t b = 0; b < 64; ++b) {
        if (masked.Contains(address + b))
            line.replace(kFirstByte + 3 * b + 2 * (b / 8) + 1, 2, "**");
    }
}

// The lines of [start, end) of the report, each without its line end; `ended` says whether each had one.
template <typename Each>
void ForEachLine(const std::string& report, uint64_t start, uint64_t end, Each&& each) {
    for (size_t at = start; at < end;) {
        size_t next = report.find(kLineEnd, at);
        bool ended = next != std::string::npos && next < end;
        if (!ended)
            next = end;
        each(report.substr(at, next - at), ended);
        at = ended ? next + 2 : next;
    }
}

}  // namespace

bool LayoutFits(const ReportLayout& layout, size_t size) {
    auto fits = [&](uint64_t start, uint64_t end) { return start <= end && end <= size; };
    if (!fits(layout.modulesStart, layout.modulesEnd) || !fits(layout.callStackStart, layout.callStackEnd))
        return false;
    bool bothThere = layout.modulesEnd > layout.modulesStart && layout.callStackEnd > layout.callStackStart;
    return !bothThere || layout.modulesEnd <= layout.callStackStart || layout.callStackEnd <= layout.modulesStart;
}

std::vector<std::string> ReportedModules(const std::string& report, const ReportLayout& layout) {
    std::vector<std::string> paths;
    ForEachLine(report, layout.modulesStart, layout.modulesEnd, [&](const std::string& line, bool) {
        if (line.compare(0, 7, " Path: ") == 0)
            paths.push_back(line.substr(7));
    });
    return paths;
}

std::string CompleteReport(const std::string& report, const ReportLayout& layout,
                           const std::vector<FrameAddition>& frames,
                           const std::map<std::string, std::string>& moduleVariables, const SecretMemory& masked) {
    std::string out;
    out.reserve(report.size() + report.size() / 2);

    auto completeModules = [&](uint64_t start, uint64_t end) {
        std::string modulePath;
        ForEachLine(report, start, end, [&](const std::string& line, bool ended) {
            if (line.compare(0, 7, " Path: ") == 0)
                modulePath = line.substr(7);
            auto found = moduleVariables.find(modulePath);
            if (line == kModuleVariablesMissing && found != moduleVariables.end()) {
                out += std::string(" Variables for this Module") + kLineEnd + found->second;
                return;
            }
            out += line;
            if (ended)
                out += kLineEnd;
        });
    };
    auto completeCallStack = [&](uint64_t start, uint64_t end) {
        size_t frame = 0;
        ForEachLine(report, start, end, [&](std::string line, bool ended) {
            if (IsFrameLine(line) && frame < frames.size()) {
                const FrameAddition& addition = frames[frame++];
                out += addition.function.empty() ? line : WithoutSymbol(line) + " " + addition.function;
                out += addition.source;
                out += kLineEnd;
                if (addition.withVariables)
                    out += std::string("  Variables") + kLineEnd + addition.variables + kLineEnd;
                return;
            }
            BlankDumpRow(line, masked);
            out += line;
            if (ended)
                out += kLineEnd;
        });
    };

    // The sections in the order they lie, and what lies around them as it is.
    struct Piece {
        uint64_t start, end;
        bool modules;
    };
    std::vector<Piece> pieces;
    if (layout.modulesEnd > layout.modulesStart)
        pieces.push_back({layout.modulesStart, layout.modulesEnd, true});
    if (layout.callStackEnd > layout.callStackStart)
        pieces.push_back({layout.callStackStart, layout.callStackEnd, false});
    if (pieces.size() == 2 && pieces[1].start < pieces[0].start)
        std::swap(pieces[0], pieces[1]);
    uint64_t at = 0;
    for (const Piece& piece : pieces) {
        out.append(report, at, piece.start - at);
        if (piece.modules)
            completeModules(piece.start, piece.end);
        else
            completeCallStack(piece.start, piece.end);
        at = piece.end;
    }
    out.append(report, at, std::string::npos);
    return out;
}

}  // namespace errorreporting::helper
