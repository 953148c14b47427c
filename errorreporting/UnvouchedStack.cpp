/*
 * Decides which 8-byte stack words the crash handler leaves readable, and overwrites every other
 * byte of a copied stack with a fill byte, going through ForEachClosedStackByte.
 */
#include "errorreporting/UnvouchedStack.h"

namespace errorreporting {

bool StackWordStaysOpen(const ProcessMap& map, const MemoryRegion* stack, uint64_t word) {
    if (word == 0)
        return true;
    if (word >> 47)
        return false;  // above user space: text or a number, no pointer
    if (stack && word >= stack->start && word < stack->end)
        return true;
    // Any other word below 2^47 stays open only if it points into a module in the map.
    return FindModule(map, static_cast<uintptr_t>(word)) != nullptr;
}

void CloseStackBytes(const ProcessMap* map, uintptr_t address, uint8_t* bytes, size_t size, uint8_t fill) {
    ForEachClosedStackByte(map, address, bytes, size, [&](size_t at) { bytes[at] = fill; });
}

}  // namespace errorreporting
