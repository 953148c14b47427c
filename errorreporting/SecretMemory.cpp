/*
 * Keeps a fixed table of secret memory spans. Add records spans until the table fills, then widens
 * the nearest span to take in the new one. Overlaps and Contains test a range against each
 * recorded span. Blank overwrites the bytes of a copied range that fall in any span, and
 * SpanReadParts splits a long span into its two ends.
 */
#include "errorreporting/SecretMemory.h"

namespace errorreporting {
namespace {

// Distance from the span to [start, end), or 0 when they overlap or touch; span [100,200) and
// range [250,260) give 50.
uint64_t Gap(const MemorySpan& span, uint64_t start, uint64_t end) {
    if (end < span.start)
        return span.start - end;
    if (start > span.end)
        return start - span.end;
    return 0;
}

}  // namespace

void SecretMemory::Add(uint64_t start, uint64_t end) {
    if (end <= start)
        return;
    if (count < kMaxSecretSpans) {
        spans[count++] = {start, end};
        return;
    }
    // Ties keep the earliest span, since only a strictly smaller gap replaces it.
    MemorySpan* nearest = &spans[0];
    for (uint32_t i = 1; i < count; ++i) {
        if (Gap(spans[i], start, end) < Gap(*nearest, start, end))
            nearest = &spans[i];
    }
    if (start < nearest->start)
        nearest->start = start;
    if (end > nearest->end)
        nearest->end = end;
}

bool SecretMemory::Overlaps(uint64_t start, uint64_t end) const {
    for (uint32_t i = 0; i < count; ++i) {
        if (start < spans[i].end && spans[i].start < end)
            return true;
    }
    return false;
}

bool SecretMemory::Contains(uint64_t address) const {
    return Overlaps(address, address + 1);
}

void SecretMemory::Blank(uint64_t address, uint8_t* bytes, size_t size, uint8_t fill) const {
    const uint64_t end = address + size;
    for (uint32_t i = 0; i < count; ++i) {
        const MemorySpan& span = spans[i];
        if (span.end <= address || end <= span.start)
            continue;
        // Clamps the span to the copied range, so at - address stays within 0 to size - 1.
        uint64_t from = span.start > address ? span.start : address;
        uint64_t to = span.end < end ? span.end : end;
        for (uint64_t at = from; at < to; ++at)
            bytes[at - address] = fill;
    }
}

size_t SpanReadParts(const MemorySpan& span, MemorySpan parts[2]) {
    if (span.end <= span.start)
        return 0;
    if (span.end - span.start <= 2 * kSpanEndRead) {
        parts[0] = span;
        return 1;
    }
    // A 10 MiB span gives its first and last 4 MiB; one of 8 MiB or less is read whole.
    parts[0] = {span.start, span.start + kSpanEndRead};
    parts[1] = {span.end - kSpanEndRead, span.end};
    return 2;
}

}  // namespace errorreporting
