#include "errorreporting/helper/ReportCompletion.h"

#include <sys/ucontext.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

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
// but the last; a byte the handler masked reads "**".
constexpr size_t kRowBytes = 64;
constexpr size_t kFirstByte = 21;

size_t RowByteAt(size_t b) {
    return kFirstByte + 3 * b + 2 * (b / 8) + 1;
}

bool ParseRow(const std::string& line, uint64_t& address, uint8_t bytes[kRowBytes], bool handlerMasked[kRowBytes]) {
    if (line.size() != kFirstByte + kRowBytes * 3 + 7 * 2 || line.compare(0, 5, "   0x") != 0)
        return false;
    char* end = nullptr;
    const std::string digits = line.substr(5, 16);
    address = std::strtoull(digits.c_str(), &end, 16);
    if (end != digits.c_str() + 16)
        return false;
    for (size_t b = 0; b < kRowBytes; ++b) {
        const std::string two = line.substr(RowByteAt(b), 2);
        handlerMasked[b] = two == "**";
        // A masked byte counts as a zero, which ends a copy: it is masked already.
        bytes[b] = handlerMasked[b] ? 0 : static_cast<uint8_t>(std::strtoul(two.c_str(), nullptr, 16));
    }
    return true;
}

// Which bytes of the rows to mask, by the rows' addresses: those in masked memory, and those of copies of masked
// values, looked for across rows that meet.
std::map<uint64_t, std::vector<bool>> RowsToMask(const std::map<uint64_t, std::vector<uint8_t>>& rows,
                                                 const MaskedMemory& masked, const RemoteMemory* memory) {
    std::map<uint64_t, std::vector<bool>> marks;
    for (auto row = rows.begin(); row != rows.end();) {
        // A block of rows, each where the one before it ends.
        uint64_t start = row->first;
        std::vector<uint8_t> bytes;
        for (uint64_t next = start; row != rows.end() && row->first == next; ++row, next += kRowBytes)
            bytes.insert(bytes.end(), row->second.begin(), row->second.end());
        // Blanked with zeros, which a copy never holds, so that each of its bytes changes.
        std::vector<uint8_t> shown = bytes;
        masked.Blank(memory, start, shown.data(), shown.size(), 0);
        for (size_t at = 0; at < bytes.size(); at += kRowBytes) {
            std::vector<bool>& mark = marks[start + at];
            mark.resize(kRowBytes);
            for (size_t b = 0; b < kRowBytes; ++b)
                mark[b] = shown[at + b] != bytes[at + b] || masked.Contains(start + at + b);
        }
    }
    return marks;
}

// A register's line: " RAX    " and 16 digits, or the mask where the handler could not vouch for the value. With the
// crash's registers (`registers`, indexed as ucontext_t's gregs; may be null) each shows its value again unless it
// holds a piece of a masked value. The frame pointer is checked as every other: an optimised build keeps what it
// likes in RBP. The lines that place the frame (RIP, RSP) are left alone, as the minidump leaves those registers.
void MaskRegisterLine(std::string& line, const MaskedMemory& masked, const uint64_t* registers) {
    static const struct {
        const char* name;
        int index;
    } kGeneral[] = {{" RAX ", REG_RAX}, {" RBX ", REG_RBX}, {" RCX ", REG_RCX}, {" RDX ", REG_RDX}, {" RSI ", REG_RSI},
                    {" RDI ", REG_RDI}, {" RBP ", REG_RBP}, {" R8  ", REG_R8},  {" R9  ", REG_R9},  {" R10 ", REG_R10},
                    {" R11 ", REG_R11}, {" R12 ", REG_R12}, {" R13 ", REG_R13}, {" R14 ", REG_R14}, {" R15 ", REG_R15}};
    constexpr size_t kValueAt = 8;
    if (line.size() != kValueAt + 16)
        return;
    auto general = std::find_if(std::begin(kGeneral), std::end(kGeneral),
                                [&](const auto& named) { return line.compare(0, 5, named.name) == 0; });
    if (general == std::end(kGeneral))
        return;
    uint64_t value = 0;
    if (registers) {
        value = registers[general->index];
    } else {
        char* end = nullptr;
        const std::string digits = line.substr(kValueAt);
        value = std::strtoull(digits.c_str(), &end, 16);
        if (end != digits.c_str() + 16)
            return;
    }
    uint8_t bytes[sizeof value];
    memcpy(bytes, &value, sizeof bytes);
    char shown[17];
    std::snprintf(shown, sizeof shown, "%016llX", static_cast<unsigned long long>(value));
    line.replace(kValueAt, 16, masked.HoldsPiece(bytes, sizeof bytes) ? std::string(16, '*') : std::string(shown));
}

// A module's base line: " HMODULE: 0x" and 16 digits.
bool ModuleBase(const std::string& line, uint64_t& base) {
    constexpr size_t kDigitsAt = 12;
    if (line.size() != kDigitsAt + 16 || line.compare(0, kDigitsAt, " HMODULE: 0x") != 0)
        return false;
    char* end = nullptr;
    const std::string digits = line.substr(kDigitsAt);
    base = std::strtoull(digits.c_str(), &end, 16);
    return end == digits.c_str() + 16;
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
    const std::pair<uint64_t, uint64_t> sections[] = {{layout.modulesStart, layout.modulesEnd},
                                                      {layout.registersStart, layout.registersEnd},
                                                      {layout.callStackStart, layout.callStackEnd}};
    for (const auto& [start, end] : sections) {
        if (start > end || end > size)
            return false;
    }
    for (size_t i = 0; i < std::size(sections); ++i) {
        for (size_t k = i + 1; k < std::size(sections); ++k) {
            const auto& a = sections[i];
            const auto& b = sections[k];
            bool bothThere = a.second > a.first && b.second > b.first;
            if (bothThere && a.first < b.second && b.first < a.second)
                return false;
        }
    }
    return true;
}

std::vector<uint64_t> ReportedModules(const std::string& report, const ReportLayout& layout) {
    std::vector<uint64_t> bases;
    ForEachLine(report, layout.modulesStart, layout.modulesEnd, [&](const std::string& line, bool) {
        uint64_t base = 0;
        if (ModuleBase(line, base))
            bases.push_back(base);
    });
    return bases;
}

std::string CompleteReport(const std::string& report, const ReportLayout& layout,
                           const std::vector<FrameAddition>& frames,
                           const std::map<uint64_t, std::string>& moduleVariables, const MaskedMemory& masked,
                           const RemoteMemory* memory, const uint64_t* registers, bool frameUnplaced) {
    std::string out;
    out.reserve(report.size() + report.size() / 2);
    const uint64_t stackPointer = registers ? registers[REG_RSP] : 0;

    auto completeModules = [&](uint64_t start, uint64_t end) {
        uint64_t base = 0;
        bool haveBase = false;
        ForEachLine(report, start, end, [&](const std::string& line, bool ended) {
            if (line.compare(0, 7, " Name: ") == 0)
                haveBase = false;
            else if (ModuleBase(line, base))
                haveBase = true;
            auto found = haveBase ? moduleVariables.find(base) : moduleVariables.end();
            if (line == kModuleVariablesMissing && found != moduleVariables.end()) {
                out += std::string(" Variables for this Module") + kLineEnd + found->second;
                return;
            }
            out += line;
            if (ended)
                out += kLineEnd;
        });
    };
    auto completeRegisters = [&](uint64_t start, uint64_t end) {
        ForEachLine(report, start, end, [&](std::string line, bool ended) {
            MaskRegisterLine(line, masked, frameUnplaced ? nullptr : registers);
            out += line;
            if (ended)
                out += kLineEnd;
        });
    };
    auto completeCallStack = [&](uint64_t start, uint64_t end) {
        // The memory dumps' rows first, all of them: a copy may run from one row into the next. Each is read again
        // from the process where it can be: the handler left closed the stack bytes only this helper can vouch for.
        std::map<uint64_t, std::vector<uint8_t>> rows;
        std::map<uint64_t, bool> reread;
        ForEachLine(report, start, end, [&](const std::string& line, bool) {
            uint64_t address = 0;
            uint8_t bytes[kRowBytes];
            bool handlerMasked[kRowBytes];
            if (!ParseRow(line, address, bytes, handlerMasked))
                return;
            bool fresh = memory && memory->Read(address, bytes, kRowBytes);
            rows.emplace(address, std::vector<uint8_t>(bytes, bytes + kRowBytes));
            reread.emplace(address, fresh);
        });
        const std::map<uint64_t, std::vector<bool>> marks = RowsToMask(rows, masked, memory);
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
            uint64_t address = 0;
            uint8_t bytes[kRowBytes];
            bool handlerMasked[kRowBytes];
            if (ParseRow(line, address, bytes, handlerMasked)) {
                auto mark = marks.find(address);
                auto row = rows.find(address);
                const bool fresh = reread[address];
                for (size_t b = 0; mark != marks.end() && row != rows.end() && b < kRowBytes; ++b) {
                    if (mark->second[b]) {
                        line.replace(RowByteAt(b), 2, "**");
                    } else if (fresh && !KeptClosed(address + b, stackPointer, frameUnplaced)) {
                        char hex[3];
                        std::snprintf(hex, sizeof hex, "%02X", row->second[b]);
                        line.replace(RowByteAt(b), 2, hex);
                    }
                }
            }
            out += line;
            if (ended)
                out += kLineEnd;
        });
    };

    // The sections in the order they lie, and what lies around them as it is.
    enum class Kind { Modules, Registers, CallStack };
    struct Piece {
        uint64_t start, end;
        Kind kind;
    };
    std::vector<Piece> pieces;
    if (layout.modulesEnd > layout.modulesStart)
        pieces.push_back({layout.modulesStart, layout.modulesEnd, Kind::Modules});
    if (layout.registersEnd > layout.registersStart)
        pieces.push_back({layout.registersStart, layout.registersEnd, Kind::Registers});
    if (layout.callStackEnd > layout.callStackStart)
        pieces.push_back({layout.callStackStart, layout.callStackEnd, Kind::CallStack});
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
    uint64_t at = 0;
    for (const Piece& piece : pieces) {
        out.append(report, at, piece.start - at);
        switch (piece.kind) {
            case Kind::Modules:
                completeModules(piece.start, piece.end);
                break;
            case Kind::Registers:
                completeRegisters(piece.start, piece.end);
                break;
            case Kind::CallStack:
                completeCallStack(piece.start, piece.end);
                break;
        }
        at = piece.end;
    }
    out.append(report, at, std::string::npos);
    // A copy of a masked value anywhere else in the text: a line the handler wrote of the environment, the command
    // line, a name, or a value the helper added.
    return masked.MaskCopies(out);
}

}  // namespace errorreporting::helper
