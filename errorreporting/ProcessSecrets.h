#pragma once
// Where this process's command line and environment strings keep their secrets in memory (the parts
// ArgumentSecretParts and EnvironmentSecretParts mask in the report), so that the minidump's copies of that memory
// are blanked the same way. Runs in the crash handler: plain reads of /proc/self/stat and of memory the process
// map shows readable.
#include <cstddef>
#include <cstdint>

#include "errorreporting/ProcessModules.h"
#include "errorreporting/SecretMemory.h"

namespace errorreporting {

// The argument and environment blocks at the top of the main thread's stack, [start, end), as the kernel keeps
// them (/proc/self/stat); zeros when unknown.
struct StringBlocks {
    uint64_t argumentsStart, argumentsEnd;
    uint64_t environmentStart, environmentEnd;
};
bool ReadStringBlocks(StringBlocks& blocks);

// Adds to `secrets` the secret parts of every string in the argument block, of every string in the environment
// block (whether the environment still names it or not) and of every string the environment names now, wherever
// it lies. `map` (may be null) tells which memory can be read; a block it does not show readable is left out.
void FindProcessSecrets(const ProcessMap* map, const StringBlocks& blocks, SecretMemory& secrets);

}  // namespace errorreporting
