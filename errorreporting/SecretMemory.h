#pragma once
// Where the crashed process keeps secrets in its memory: the secret parts of its command line and environment
// strings, which the crash handler finds (errorreporting/ProcessSecrets.h), and the variables that the crash
// helper masks by their names. Whatever copies that memory into the report or the minidump blanks these bytes
// first. A plain table, safe in a fatal-signal handler; the handler hands it on to the helper.
#include <cstddef>
#include <cstdint>

namespace errorreporting {

struct MemorySpan {
    uint64_t start;
    uint64_t end;  // one past the last byte
};

constexpr size_t kMaxSecretSpans = 256;

struct SecretMemory {
    MemorySpan spans[kMaxSecretSpans];
    uint32_t count;  // plain data: a table starts out zeroed (a static, or value-initialised)

    // A full table takes a further span into the span nearest to it, which then covers both and what lies between:
    // more is blanked, never less.
    void Add(uint64_t start, uint64_t end);
    bool Overlaps(uint64_t start, uint64_t end) const;
    bool Contains(uint64_t address) const;
    // Overwrites with `fill` the bytes of [address, address + size), a copy at `bytes`, that lie in a span.
    void Blank(uint64_t address, uint8_t* bytes, size_t size, uint8_t fill) const;
};

// What of a span is read for the runs of its content (errorreporting/SecretRuns.h): all of it, or for a span
// longer than twice kSpanEndRead only its first and last kSpanEndRead bytes. A span that long is one a full table
// joined over the memory between two far secrets (the heap's and the stack's, say): the secrets lie at its ends,
// and what lies between is blanked where it stands anyway. Fills `parts` and returns how many there are.
constexpr uint64_t kSpanEndRead = uint64_t{4} << 20;
size_t SpanReadParts(const MemorySpan& span, MemorySpan parts[2]);

}  // namespace errorreporting
