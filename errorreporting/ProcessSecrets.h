#pragma once
// Where this process's command line and environment strings keep their secrets in memory (the parts
// ArgumentSecretParts and EnvironmentSecretParts mask in the report), so that the minidump's copies of that memory
// are blanked the same way, and so are the copies of those secrets that stand elsewhere. Runs in the crash handler:
// plain reads of /proc/self/stat and guarded reads of this process's memory into the caller's stack, never into
// the library's data, which a completed minidump holds.
#include <cstddef>
#include <cstdint>

#include "errorreporting/ProcessModules.h"
#include "errorreporting/SecretMemory.h"
#include "errorreporting/SecretRuns.h"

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

// Adds to `runs` the runs of what `secrets` hold in this process's memory, so that copies of them are found. `map`
// (may be null) tells where a span that reaches over unreadable memory goes on.
void AddSecretRuns(const SecretMemory& secrets, SecretRuns& runs, const ProcessMap* map = nullptr);

// Blanks with `fill` the copies of masked values (`runs`, may be null) in `bytes`, a copy of this process's memory
// at `address`; the memory just around it is read so that a copy cut by the range's edges is found too.
void BlankOwnCopies(const SecretRuns* runs, uintptr_t address, uint8_t* bytes, size_t size, uint8_t fill);

// Whether a register's bytes hold a piece of what `secrets` hold in this process's memory (HoldsPieceOf), in every
// byte of every span; `map` (may be null) tells where a span that reaches over unreadable memory goes on.
bool HoldsSecretPiece(const SecretMemory& secrets, const uint8_t* bytes, size_t size, const ProcessMap* map = nullptr);

// HoldsSecretPiece for several registers at once (a thread's context), with one read of the secrets' memory for all:
// sets held[i] for registers[i]. At most kMaxHeldRegisters registers of at most 16 bytes each; the rest are taken
// as holding one (more is masked, never less).
struct RegisterBytes {
    const uint8_t* bytes;
    size_t size;
};
constexpr size_t kMaxHeldRegisters = 48;
void HeldSecretPieces(const SecretMemory& secrets, const RegisterBytes* registers, size_t count, bool* held,
                      const ProcessMap* map = nullptr);

}  // namespace errorreporting
