#include "errorreporting/ProcessSecrets.h"

#include <cstring>

#include "errorreporting/CrashReport.h"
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

}  // namespace errorreporting
