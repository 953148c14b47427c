#pragma once
// The report's text for a variable, as the report prints a symbol: its kind ("   Parameter: ", "   Local:     ",
// or " " for a module's variable), its name, where it lives and its value by its basic type, or the members of a
// structure or class by their offsets, one line each, indented by tabs. The location is evaluated for the frame:
// in a register, relative to the frame base or to a register, at an address, or a value of its own; a location
// this writer does not evaluate says so, never a wrong value. Values are read from the crashed process; a read
// that fails prints "Error displaying symbol". Variables and members whose names mark them as secrets (password,
// key, token and the like) show "********" in place of their values, and where such a value lies in memory (and
// what it leads to through its pointers: the text of a string, the elements of a vector, what a smart pointer owns,
// the nodes of a map, the structures behind its members, within bounds of depth and size) goes into the table of
// masked memory, which the report's and the minidump's copies of that memory are blanked by. A member named as a
// secret is masked so wherever its structure is reached from, also through the pointers of a variable of a plain
// name. What a value shows has that memory, and every copy of
// what it holds, blanked too: characters as '*' each, other values as "********". Lines end in CR LF, as the
// report's do.
//
// Runs on the crash helper's thread; holds references to the process's memory and the table of masked memory.
#include <elfutils/libdw.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "errorreporting/helper/MaskedMemory.h"
#include "errorreporting/helper/TracedProcess.h"

namespace errorreporting::helper {

// DWARF's x86-64 register numbers: 0-15 the general registers, 16 the return address (RIP), 17-32 XMM0-15.
constexpr unsigned kDwarfGeneralRegisters = 17;
constexpr unsigned kDwarfRbp = 6;
constexpr unsigned kDwarfRsp = 7;

// What is known of one frame's machine state.
struct FrameState {
    uint64_t registers[kDwarfGeneralRegisters] = {};
    bool known[kDwarfGeneralRegisters] = {};
    const uint8_t* floatState = nullptr;  // FXSAVE area, only where the registers are the crash's own
    bool haveCfa = false;
    uint64_t cfa = 0;  // the canonical frame address
};

// Basic types by the numbers the report's value table uses, and Pointer for pointers and references.
enum class BasicType {
    None = 0,
    Void = 1,
    Char = 2,
    Int = 6,
    UInt = 7,
    Float = 8,
    Bool = 10,
    Long = 13,
    ULong = 14,
    Pointer = 100
};

// "int, len: 1, value(s): 42 " and its siblings, for `length` bytes of `bytes`.
std::string BasicTypeValue(BasicType type, const uint8_t* bytes, size_t length);

class VariableWriter {
  public:
    // `masked` (may be null) receives where masked values lie, and blanks what the values show.
    VariableWriter(const RemoteMemory& memory, MaskedMemory* masked) : m_Memory(memory), m_Masked(masked) {}

    // Only looks for the values that names mask, without reading the others: the lines it writes then hold no
    // values.
    void SetFindOnly(bool findOnly) { m_FindOnly = findOnly; }
    bool FindOnly() const { return m_FindOnly; }
    // The process's mappings, by which a frame base is found in its thread's stack or not (without them none is).
    void SetMaps(const std::vector<MapEntry>* maps) { m_Maps = maps; }
    // Whether a variable was placed, since the last call, by a frame base (or RBP) outside its thread's stack:
    // that frame cannot be placed, and nothing of the thread's stack is vouched for. Clears the mark.
    bool TakeFrameUnplaced() const {
        bool unplaced = m_FrameUnplaced;
        m_FrameUnplaced = false;
        return unplaced;
    }

    // Appends one variable (no line end). `pc` is the address in the module's own terms (for location lists),
    // `bias` what the module is moved by, `frameBase` the function whose frame base applies (null for module
    // variables) and `frame` the frame's state (null for module variables).
    void Write(std::string& out, Dwarf_Die* variable, const char* prefix, Dwarf_Addr pc, Dwarf_Addr bias,
               Dwarf_Die* frameBase, const FrameState* frame) const;

  private:
    // Whether `value` lies in the stack mapping of the frame's stack pointer, at or above it and not above the
    // frame's canonical frame address.
    bool FrameBaseInStack(const FrameState* frame, uint64_t value) const;

    const RemoteMemory& m_Memory;
    MaskedMemory* m_Masked;
    bool m_FindOnly = false;
    const std::vector<MapEntry>* m_Maps = nullptr;
    mutable bool m_FrameUnplaced = false;
};

// Every parameter and local of the scope at `pc` (module terms) of the compilation unit `cu`, one line each
// (ending in CR LF).
std::string FrameVariablesText(const VariableWriter& writer, Dwarf_Die* cu, Dwarf_Addr pc, Dwarf_Addr bias,
                               const FrameState& frame);

// Every variable with a fixed address in the compilation units of a module, one line each, each address once.
class ModuleVariableLister {
  public:
    explicit ModuleVariableLister(const VariableWriter& writer) : m_Writer(writer) {}
    void AddUnit(Dwarf_Die* cu, Dwarf_Addr bias);
    const std::string& Text() const { return m_Text; }

  private:
    void Walk(Dwarf_Die* parent, Dwarf_Addr bias, int depth);

    const VariableWriter& m_Writer;
    std::string m_Text;
    std::unordered_set<uint64_t> m_Seen;
};

}  // namespace errorreporting::helper
