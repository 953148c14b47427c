#include "errorreporting/ProcessSecrets.h"

#include <cstring>

#include "errorreporting/CrashReport.h"
#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"

extern char** environ;

namespace errorreporting {
namespace {

// True when [start, end) lies in one readable region of the map.
bool Readable(const ProcessMap* map, uint64_t start, uint64_t end) {
    if (!map || start == 0 || end <= start)
        return false;
    const MemoryRegion* region = FindRegion(*map, start);
    return region && region->readable && end <= region->end;
}

void AddParts(SecretMemory& secrets, uint64_t base, const SecretParts& parts) {
    for (size_t i = 0; i < parts.count; ++i)
        secrets.Add(base + parts.spans[i].begin, base + parts.spans[i].end);
}

}  // namespace

bool ReadStringBlocks(StringBlocks& blocks) {
    ProcStat stat;
    blocks = ReadProcStat("/proc/self/stat", stat) ? stat.blocks : StringBlocks{};
    return blocks.environmentEnd != 0;
}

void FindProcessSecrets(const ProcessMap* map, const StringBlocks& blocks, SecretMemory& secrets) {
    if (Readable(map, blocks.argumentsStart, blocks.argumentsEnd)) {
        SecretParts parts;
        ArgumentSecretParts(reinterpret_cast<const char*>(blocks.argumentsStart),
                            blocks.argumentsEnd - blocks.argumentsStart, parts);
        AddParts(secrets, blocks.argumentsStart, parts);
    }
    if (Readable(map, blocks.environmentStart, blocks.environmentEnd)) {
        const char* text = reinterpret_cast<const char*>(blocks.environmentStart);
        size_t size = blocks.environmentEnd - blocks.environmentStart;
        for (size_t start = 0; start < size;) {
            const char* zero = static_cast<const char*>(memchr(text + start, '\0', size - start));
            size_t end = zero ? static_cast<size_t>(zero - text) : size;
            SecretParts parts;
            EnvironmentSecretParts(text + start, end - start, parts);
            AddParts(secrets, blocks.environmentStart + start, parts);
            start = end + 1;
        }
    }
    // Strings the environment names now: set after the start, they lie elsewhere (a global's, the heap's).
    for (char** entry = environ; entry && *entry; ++entry) {
        uint64_t at = reinterpret_cast<uint64_t>(*entry);
        if (at >= blocks.environmentStart && at < blocks.environmentEnd)
            continue;
        const MemoryRegion* region = map ? FindRegion(*map, at) : nullptr;
        if (!region || !region->readable)
            continue;
        size_t length = strnlen(*entry, region->end - at);
        SecretParts parts;
        EnvironmentSecretParts(*entry, length, parts);
        AddParts(secrets, at, parts);
    }
}

namespace {

// The first readable address at or after `address` and before `end`, by the map; `end` when there is none. Without
// a map, the next page.
uint64_t NextReadable(const ProcessMap* map, uint64_t address, uint64_t end) {
    if (!map)
        return (address | 4095) + 1;
    uint64_t next = end;
    for (size_t i = 0; i < map->regionCount; ++i) {
        const MemoryRegion& region = map->regions[i];
        if (region.readable && region.end > address && region.start < next)
            next = region.start > address ? region.start : address;
    }
    return next;
}

}  // namespace

void AddSecretRuns(const SecretMemory& secrets, SecretRuns& runs, const ProcessMap* map) {
    uint8_t chunk[4096];
    for (uint32_t i = 0; i < secrets.count && i < kMaxSecretSpans; ++i) {
        const MemorySpan& span = secrets.spans[i];
        // Chunks that overlap by a run's widest form less one byte, so that no run is cut. A span that took in others
        // when the table was full may reach over memory that cannot be read: what lies beyond is read all the same.
        for (uint64_t at = span.start; at < span.end;) {
            size_t want = span.end - at < sizeof chunk ? static_cast<size_t>(span.end - at) : sizeof chunk;
            size_t got = ReadOwnMemory(at, chunk, want);
            runs.Add(chunk, got);
            if (got == want && at + got >= span.end)
                break;
            if (got < want) {
                uint64_t next = NextReadable(map, at + got + 1, span.end);
                if (next <= at + got)
                    next = at + got + 1;
                at = next;
            } else {
                at += got - (kWideRunBytes - 1);
            }
        }
    }
    memset(chunk, 0, sizeof chunk);
}

void BlankOwnCopies(const SecretRuns* runs, uintptr_t address, uint8_t* bytes, size_t size, uint8_t fill) {
    if (!runs || runs->Empty() || size == 0)
        return;
    uint8_t before[kWideRunBytes - 1];
    uint8_t after[kWideRunBytes - 1];
    RunMargins margins;
    // Only bytes right before the range count: a read that stops short of it gave bytes that do not touch it.
    if (address >= sizeof before && ReadOwnMemoryWhole(address - sizeof before, before, sizeof before)) {
        margins.before = before;
        margins.beforeSize = sizeof before;
    }
    margins.after = after;
    margins.afterSize = ReadOwnMemory(address + size, after, sizeof after);
    runs->Blank(bytes, size, fill, margins);
}

bool HoldsSecretPiece(const SecretMemory& secrets, const uint8_t* bytes, size_t size) {
    uint8_t content[4096];
    bool holds = false;
    for (uint32_t i = 0; i < secrets.count && i < kMaxSecretSpans && !holds; ++i) {
        const MemorySpan& span = secrets.spans[i];
        size_t want =
            span.end - span.start < sizeof content ? static_cast<size_t>(span.end - span.start) : sizeof content;
        holds = HoldsPieceOf(content, ReadOwnMemory(span.start, content, want), bytes, size);
    }
    memset(content, 0, sizeof content);
    return holds;
}

}  // namespace errorreporting
