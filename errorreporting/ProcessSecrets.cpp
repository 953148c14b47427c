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

// The first readable address at or after `address` and before `end`, by the map; `end` when there is none, or no
// map (a step page by page could take ages over the gap between two far spans).
uint64_t NextReadable(const ProcessMap* map, uint64_t address, uint64_t end) {
    if (!map)
        return end;
    uint64_t next = end;
    for (size_t i = 0; i < map->regionCount; ++i) {
        const MemoryRegion& region = map->regions[i];
        if (region.readable && region.end > address && region.start < next)
            next = region.start > address ? region.start : address;
    }
    return next;
}

// Where to read on in a span after a read at `at` gave only `got` bytes: the next readable memory, past the byte
// that could not be read.
uint64_t NextAfterShortRead(const ProcessMap* map, uint64_t at, size_t got, uint64_t end) {
    uint64_t next = NextReadable(map, at + got, end);
    return next > at + got ? next : at + got + 1;
}

}  // namespace

void AddSecretRuns(const SecretMemory& secrets, SecretRuns& runs, const ProcessMap* map) {
    uint8_t chunk[4096];
    MemorySpan parts[2];
    for (uint32_t i = 0; i < secrets.count && i < kMaxSecretSpans; ++i) {
        for (size_t part = 0, partCount = SpanReadParts(secrets.spans[i], parts); part < partCount; ++part) {
            const MemorySpan& span = parts[part];
            // Chunks that overlap by a run's widest form less one byte, so that no run is cut. A span that took in
            // others when the table was full may reach over memory that cannot be read: what lies beyond is read all
            // the same.
            for (uint64_t at = span.start; at < span.end;) {
                size_t want = span.end - at < sizeof chunk ? static_cast<size_t>(span.end - at) : sizeof chunk;
                size_t got = ReadOwnMemory(at, chunk, want);
                runs.Add(chunk, got);
                if (got == want && at + got >= span.end)
                    break;
                if (got < want) {
                    at = NextAfterShortRead(map, at, got, span.end);
                } else {
                    at += got - (kWideRunBytes - 1);
                }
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

bool HoldsSecretPiece(const SecretMemory& secrets, const uint8_t* bytes, size_t size, const ProcessMap* map) {
    const RegisterBytes registers[1] = {{bytes, size}};
    bool held[1] = {false};
    HeldSecretPieces(secrets, registers, 1, held, map);
    return held[0];
}

void HeldSecretPieces(const SecretMemory& secrets, const RegisterBytes* registers, size_t count, bool* held,
                      const ProcessMap* map) {
    // Every register's pieces, sorted, and a bit for each in a filter that stays in the cache, so that most of the
    // secrets' bytes are passed over with one look at it; every byte of every span is looked at, however long
    // (HoldsPieceOf's stretches), once for all the registers.
    constexpr size_t kMaxRegisterBytes = 16;
    struct Piece {
        uint32_t value;
        uint32_t owner;
    };
    Piece pieces[kMaxHeldRegisters * kMaxRegisterBytes];
    size_t pieceCount = 0;
    size_t open = 0;  // registers not yet known to hold one
    for (size_t r = 0; r < count; ++r) {
        held[r] = r >= kMaxHeldRegisters || registers[r].size > kMaxRegisterBytes;
        const size_t before = pieceCount;
        for (size_t at = 0; !held[r] && at + kRegisterPiece <= registers[r].size; ++at) {
            if (memchr(registers[r].bytes + at, 0, kRegisterPiece))
                continue;
            memcpy(&pieces[pieceCount].value, registers[r].bytes + at, sizeof pieces[0].value);
            pieces[pieceCount++].owner = static_cast<uint32_t>(r);
        }
        open += pieceCount > before ? 1 : 0;
    }
    if (open == 0)
        return;
    // Insertion sort: a few hundred pieces at most.
    for (size_t k = 1; k < pieceCount; ++k) {
        const Piece piece = pieces[k];
        size_t at = k;
        for (; at > 0 && pieces[at - 1].value > piece.value; --at)
            pieces[at] = pieces[at - 1];
        pieces[at] = piece;
    }
    constexpr unsigned kFilterBits = 4096;
    uint64_t filter[kFilterBits / 64] = {};
    auto bitOf = [](uint32_t piece) { return (piece * 0x9E3779B1u) >> 20; };
    for (size_t k = 0; k < pieceCount; ++k)
        filter[bitOf(pieces[k].value) / 64] |= uint64_t{1} << (bitOf(pieces[k].value) % 64);
    // Marks the registers that hold `value`; true once every register is known to hold one.
    auto mark = [&](uint32_t value) {
        size_t low = 0;
        size_t high = pieceCount;
        while (low < high) {
            const size_t middle = (low + high) / 2;
            if (pieces[middle].value < value)
                low = middle + 1;
            else
                high = middle;
        }
        for (; low < pieceCount && pieces[low].value == value; ++low) {
            if (!held[pieces[low].owner]) {
                held[pieces[low].owner] = true;
                --open;
            }
        }
        return open == 0;
    };
    uint8_t content[4096];
    bool done = false;
    MemorySpan parts[2];
    for (uint32_t i = 0; i < secrets.count && i < kMaxSecretSpans && !done; ++i) {
        for (size_t part = 0, partCount = SpanReadParts(secrets.spans[i], parts); part < partCount && !done; ++part) {
            const MemorySpan& span = parts[part];
            // Chunks that overlap by a run's widest form less one byte: a stretch cut by a chunk's end is long enough
            // in one of them.
            for (uint64_t at = span.start; at < span.end && !done;) {
                size_t want = span.end - at < sizeof content ? static_cast<size_t>(span.end - at) : sizeof content;
                size_t got = ReadOwnMemory(at, content, want);
                for (size_t start = 0; start < got && !done;) {
                    while (start < got && content[start] == 0)
                        ++start;
                    size_t end = start;
                    while (end < got && content[end] != 0)
                        ++end;
                    for (size_t p = start; end - start >= kSecretRun && p + kRegisterPiece <= end && !done; ++p) {
                        uint32_t piece;
                        memcpy(&piece, content + p, sizeof piece);
                        if ((filter[bitOf(piece) / 64] >> (bitOf(piece) % 64)) & 1)
                            done = mark(piece);
                    }
                    start = end;
                }
                if (got < want) {
                    at = NextAfterShortRead(map, at, got, span.end);
                } else if (at + got >= span.end) {
                    break;
                } else {
                    at += got - (kWideRunBytes - 1);
                }
            }
        }
    }
    memset(content, 0, sizeof content);
    memset(pieces, 0, sizeof pieces);
}

}  // namespace errorreporting
