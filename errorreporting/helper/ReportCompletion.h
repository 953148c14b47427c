#pragma once
// Completes the report text the crash handler wrote with what the crash helper found: each call-stack frame's
// function as a reader knows it (demangled), its source line and, when asked, its variables; each module's
// variables in place of the line that says they are not available; in the memory dumps of the call stack, each
// row read again from the process (the handler leaves closed the stack bytes only the helper can vouch for), with
// "**" for each byte of a variable that is masked by its name and of every copy of a masked value; in the registers,
// the mask for a register that holds a piece of one; and anywhere in the text, "********" for a copy of one.
// Everything else stays as it was written. The sections are found where the handler says they lie, never by their
// titles, which a name from outside could imitate; within them every name is escaped, so each line is the
// handler's own. Lines end in CR LF, as the handler's do. Text work, on the crash helper's thread; the crashed
// process's memory is read only for the memory dumps' rows and around them, for copies that their edges cut.
#include <map>
#include <string>
#include <vector>

#include "errorreporting/CrashReport.h"
#include "errorreporting/helper/MaskedMemory.h"
#include "errorreporting/helper/TracedProcess.h"

namespace errorreporting::helper {

inline constexpr char kLineEnd[] = "\r\n";

// What one frame of the report's call stack gets, in the report's order.
struct FrameAddition {
    std::string function;  // "name+0x..." in place of the handler's symbol; empty keeps the handler's
    std::string source;    // " <file> line <n>" after the symbol; may be empty
    bool withVariables = false;
    std::string variables;  // the variable lines, each ending in CR LF
};

// Whether the layout's sections lie within a report of `size` bytes, in order and apart.
bool LayoutFits(const ReportLayout& layout, size_t size);

// The bases of the modules the report lists (" HMODULE: " lines of its modules section). A module is known by its
// base, never by its path, which the report may show masked.
std::vector<uint64_t> ReportedModules(const std::string& report, const ReportLayout& layout);

// The report with the additions: frames by their order in the call stack section, module variables by the
// module's base (a module missing from the map keeps its line). `memory` (may be null) gives the bytes of the memory
// dumps, `registers` (may be null; indexed as ucontext_t's gregs) the crash's registers. With `frameUnplaced` (the
// crashed thread's frame could not be placed: KeptClosed) the memory dumps' rows and the registers stay as the
// handler wrote them, masked further only. The layout must fit.
std::string CompleteReport(const std::string& report, const ReportLayout& layout,
                           const std::vector<FrameAddition>& frames,
                           const std::map<uint64_t, std::string>& moduleVariables, const MaskedMemory& masked,
                           const RemoteMemory* memory, const uint64_t* registers = nullptr, bool frameUnplaced = false);

}  // namespace errorreporting::helper
