#pragma once
// The crashed process through elfutils' libdwfl: its modules as /proc/<pid>/maps shows them, its threads' frames
// unwound from their registers (the crashing thread's at the crash, the others' where they stopped), and for an
// address the demangled function, the source line and the frame's variables; for a module its global and static
// variables.
//
// Runs on the crash helper's thread. Owns the Dwfl session and ends it when it goes.
#include <elfutils/libdwfl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "errorreporting/CrashHelperProtocol.h"
#include "errorreporting/helper/TracedProcess.h"
#include "errorreporting/helper/VariableWriter.h"

namespace errorreporting::helper {

struct UnwoundFrame {
    uint64_t pc = 0;
    bool exact = false;  // the instruction itself (the first frame, or one a signal interrupted)
    FrameState state;
};

// One thread's machine state to unwind from: its general registers by their DWARF numbers and its FXSAVE area
// (may be null).
struct ThreadRegisters {
    pid_t thread = 0;
    uint64_t registers[kDwarfGeneralRegisters] = {};
    const uint8_t* floatState = nullptr;
};

// From a machine context's registers (ucontext_t's gregs order), and from a thread stopped under ptrace.
ThreadRegisters ContextRegisters(pid_t thread, const uint64_t registers[23], const uint8_t* floatState);
ThreadRegisters StoppedRegisters(const StoppedThread& thread);

// What the report adds to one frame's line.
struct FrameText {
    std::string function;  // "name+0x<16 hex digits>", empty when no symbol holds the address
    std::string source;    // " <file> line <n>", empty when the line table has none
};

class DwarfSession {
  public:
    // `masked` (may be null) receives where the values that variables' names mask lie, and blanks what the
    // variables show.
    explicit DwarfSession(pid_t process, MaskedMemory* masked = nullptr);
    ~DwarfSession();
    DwarfSession(const DwarfSession&) = delete;
    DwarfSession& operator=(const DwarfSession&) = delete;

    // Reports the process's modules; false with the reason when that fails.
    bool Open(std::string& error);

    // The frames of each thread from its registers, at most `max` of each, in the order given. Once per session:
    // the process's threads are attached to the session once.
    std::vector<std::vector<UnwoundFrame>> Unwind(const std::vector<ThreadRegisters>& threads, size_t max);
    // For a thread unwound from its caller's registers (a crash in data, unwound from the return address): puts
    // the crashed frame, with the crash's own registers, before the caller's frames, whose first is then a return
    // address.
    void PutCrashedFrameFirst(const ThreadRegisters& crashed, std::vector<UnwoundFrame>& frames);

    // Only looks for the values that variables' names mask (FrameVariables, ModuleVariables and
    // FindModuleVariables), without showing them.
    void SetFindOnly(bool findOnly) { m_Writer.SetFindOnly(findOnly); }

    // The process's mappings (kept by the caller), by which frame bases are checked to lie in their stacks.
    void SetMaps(const std::vector<MapEntry>* maps) { m_Writer.SetMaps(maps); }
    // Whether a frame looked at since the last call placed its variables by a frame base outside its thread's
    // stack (VariableWriter::TakeFrameUnplaced).
    bool TakeFrameUnplaced() { return m_Writer.TakeFrameUnplaced(); }

    FrameText Describe(uint64_t pc, bool exact);
    // The "  Variables" lines of the frame at `pc`, each ending in '\n'.
    std::string FrameVariables(uint64_t pc, bool exact, const FrameState& state);
    // The variables of the module whose first byte is mapped at `base`; false when no module starts there.
    bool ModuleVariables(uint64_t base, std::string& text);
    // Goes over the variables of every module, for the values their names mask.
    void FindModuleVariables();

    // The canonical frame address of the frame at `pc` from the module's call frame information.
    bool FrameAddress(uint64_t pc, bool exact, FrameState& state);
    // What the report's own call stack (`frames`, `count` of them) gives of frame `index`'s state where the unwinding
    // here did not reach it: its stack pointer (the frame address the report shows, which is the canonical frame
    // address of the frame it called) and its own canonical frame address, the next frame's address or else what its
    // rule makes of its stack pointer.
    FrameState ReportedFrameState(const HelperFrame* frames, uint32_t count, uint32_t index);

  private:
    pid_t m_Process;
    Dwfl* m_Dwfl = nullptr;
    RemoteMemory m_Memory;
    VariableWriter m_Writer;
};

}  // namespace errorreporting::helper
