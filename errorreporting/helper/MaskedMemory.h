#pragma once
// What the crash helper masks in the crashed process: the memory that names and places mark (the command line's
// and the environment's secrets that the handler found, the variables whose names mark them as secrets, the text a
// masked character pointer points to), and what that memory holds, whose copies are blanked wherever they stand
// (errorreporting/SecretRuns.h): in the variables' shown values, the report's memory dumps and text, and the
// minidump's memory and registers.
//
// The spans are gathered first, while the variables of every frame and module are looked at; Prepare then reads
// what they hold, before anything is written.
//
// Runs on the crash helper's thread.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "errorreporting/SecretMemory.h"
#include "errorreporting/SecretRuns.h"
#include "errorreporting/helper/RegisterPieces.h"
#include "errorreporting/helper/TracedProcess.h"

namespace errorreporting::helper {

// The bytes just below a crashed thread's stack pointer (its red zone, and what frames that have returned left there)
// belong to no frame the helper can find, so nothing there is vouched for: what the handler left closed there stays
// closed. True for an address within this reach below `rsp` (0: not known).
constexpr uint64_t kBelowStackPointer = 64 * 1024;
inline bool BelowStackPointer(uint64_t address, uint64_t rsp) {
    return rsp != 0 && address < rsp && rsp - address <= kBelowStackPointer;
}
// The same for a crashed thread whose frame could not be placed (`frameUnplaced`: a frame base, or the RBP it is
// made from, outside the thread's stack): none of its variables is found where it lies, so nothing of its stack is
// vouched for, and all of it stays as the handler left it.
inline bool KeptClosed(uint64_t address, uint64_t rsp, bool frameUnplaced) {
    return frameUnplaced || BelowStackPointer(address, rsp);
}

class MaskedMemory {
  public:
    // Starts with the spans the handler found.
    explicit MaskedMemory(const SecretMemory& found);
    MaskedMemory(const MaskedMemory&) = delete;
    MaskedMemory& operator=(const MaskedMemory&) = delete;

    void Add(uint64_t start, uint64_t end);
    // Memory that is blanked where it stands but whose bytes are not looked for elsewhere: the pointers, counts and
    // unused buffers of a structure a masked value leads to, which hold whatever the memory held before (a freed
    // path, say) besides the value's own text, which is added on its own.
    void AddBlankOnly(uint64_t start, uint64_t end);
    bool Overlaps(uint64_t start, uint64_t end) const;
    // True the first time the structure of type `type` (a DIE's offset) at `address` is searched for members named
    // as secrets: many variables lead to the same structures, whose search finds the same each time.
    bool FirstSearch(uint64_t address, uint64_t type) { return m_Searched.insert({address, type}).second; }
    bool Contains(uint64_t address) const { return Overlaps(address, address + 1); }

    // Reads what the spans hold, whole, and takes their runs; again after spans were added. A span that reaches
    // over memory that cannot be read (spans the handler joined when its table was full) is read on beyond it.
    void Prepare(const RemoteMemory& memory);

    // Overwrites with `fill` the bytes of `bytes`, a copy of the process's memory at `address`, that lie in a span
    // or in a copy of a masked value; the bytes around the range are read from `memory` (may be null). True when it
    // overwrote one.
    bool Blank(const RemoteMemory* memory, uint64_t address, uint8_t* bytes, size_t size, uint8_t fill) const;
    // The same for bytes that are not the process's memory (a constant's): copies only.
    bool BlankCopies(uint8_t* bytes, size_t size, uint8_t fill) const;
    // Whether a register's bytes hold a piece of a masked value in any of its forms (RegisterPieces), looked up among
    // the pieces Prepare took.
    bool HoldsPiece(const uint8_t* bytes, size_t size) const;
    // The text with each copy of a masked value in it replaced by "********".
    std::string MaskCopies(const std::string& text) const;

    // What is read of a span at a time.
    static constexpr size_t kSpanChunk = 64 * 1024;

  private:
    static void AddTo(std::map<uint64_t, uint64_t>& spans, uint64_t start, uint64_t end);
    static bool OverlapsIn(const std::map<uint64_t, uint64_t>& spans, uint64_t start, uint64_t end);
    static bool BlankIn(const std::map<uint64_t, uint64_t>& spans, uint64_t address, uint8_t* bytes, size_t size,
                        uint8_t fill);

    std::map<uint64_t, uint64_t> m_Spans;                // start to end, apart
    std::map<uint64_t, uint64_t> m_BlankOnly;            // the same, for AddBlankOnly
    std::set<std::pair<uint64_t, uint64_t>> m_Searched;  // FirstSearch's structures
    std::map<uint64_t, uint64_t> m_Prepared;             // the spans the last Prepare took
    // What a register may not show of the spans' contents.
    RegisterPieces m_Pieces;
    // The table's slots, mapped on their own: a table for megabytes of secrets takes tens of megabytes, which the
    // system hands out zeroed. In small pages: asking for large ones makes the system gather them first, which
    // costs several times what the look-ups lose to small ones.
    class Slots {
      public:
        Slots() = default;
        Slots(const Slots&) = delete;
        Slots& operator=(const Slots&) = delete;
        ~Slots() { Release(); }
        // `count` zeroed slots; false (and none) when they cannot be mapped.
        bool Map(size_t count);
        uint64_t* Data() { return m_Data; }
        size_t Count() const { return m_Count; }

      private:
        void Release();
        uint64_t* m_Data = nullptr;
        size_t m_Count = 0;
    };
    uint64_t m_NoSlots[2] = {0, 0};
    Slots m_Slots;
    std::vector<uint64_t> m_Overflow;
    std::unique_ptr<SecretRuns> m_Runs;
};

}  // namespace errorreporting::helper
