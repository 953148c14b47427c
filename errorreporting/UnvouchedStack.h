#pragma once
// Stack memory that the crash helper has not yet vouched for. Only the helper knows which variables' names mask their
// values (the handler cannot read debug information safely), so the handler writes a stack's bytes closed: each
// 8-byte word shows as blanked unless unwinding needs it (a return address or another pointer into a module, a saved
// frame pointer or another pointer into the same stack) or it is zero. The helper, once it knows what to mask, writes
// those bytes again from the process's memory; a report or a minidump it could not finish keeps them closed, and a
// debugger still unwinds its stacks. A kept word is a pointer, whose two top bytes are zero, so no run of a secret
// (errorreporting/SecretRuns.h) stands in what stays open.
//
// Runs in the crash handler: lookups in the process map, nothing allocated.
#include <cstddef>
#include <cstdint>

#include "errorreporting/ProcessModules.h"

namespace errorreporting {

// Whether a stack word, read from the stack region `stack` (may be null), stays open: zero, or a pointer into a
// module or into that stack.
bool StackWordStaysOpen(const ProcessMap& map, const MemoryRegion* stack, uint64_t word);

// Calls `closed(at)` for each offset of `bytes` (a copy of the stack memory at `address`, `size` bytes) that lies in a
// word that does not stay open; bytes of a word cut by the range's edges are closed. Without a map every byte is.
template <typename Closed>
void ForEachClosedStackByte(const ProcessMap* map, uintptr_t address, const uint8_t* bytes, size_t size,
                            Closed&& closed);

// Overwrites with `fill` the bytes of `bytes` that ForEachClosedStackByte names.
void CloseStackBytes(const ProcessMap* map, uintptr_t address, uint8_t* bytes, size_t size, uint8_t fill);

template <typename Closed>
void ForEachClosedStackByte(const ProcessMap* map, uintptr_t address, const uint8_t* bytes, size_t size,
                            Closed&& closed) {
    const MemoryRegion* stack = map ? FindRegion(*map, address) : nullptr;
    size_t at = 0;
    while (at < size) {
        const uintptr_t here = address + at;
        const size_t intoWord = here % sizeof(uint64_t);
        uint64_t word = 0;
        bool whole = intoWord == 0 && size - at >= sizeof word;
        if (whole)
            __builtin_memcpy(&word, bytes + at, sizeof word);
        const size_t length = whole ? sizeof word : (intoWord ? sizeof word - intoWord : size - at);
        const size_t end = at + length < size ? at + length : size;
        if (!whole || !map || !StackWordStaysOpen(*map, stack, word)) {
            for (size_t b = at; b < end; ++b)
                closed(b);
        }
        at = end;
    }
}

}  // namespace errorreporting
