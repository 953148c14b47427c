/*
 * Keeps two sets of disjoint address spans: one whose contents are read and searched for copies
 * elsewhere, and one that is only blanked where it stands. Add and AddBlankOnly merge spans into
 * these sets, and Overlaps and Contains query them. Prepare, run after spans are added, reads each
 * span's bytes from the process. It sizes a slot table to them and feeds every chunk to both
 * SecretRuns and RegisterPieces. Blank, BlankCopies, HoldsPiece and MaskCopies then use what
 * Prepare took.
 */
#include "errorreporting/helper/MaskedMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace errorreporting::helper {

bool MaskedMemory::Slots::Map(size_t count) {
    // Release first, so remapping never leaves the old area mapped; a failed mmap leaves no slots
    // at all.
    Release();
    void* area = ::mmap(nullptr, count * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return false;
    m_Data = static_cast<uint64_t*>(area);
    m_Count = count;
    return true;
}

void MaskedMemory::Slots::Release() {
    if (m_Data)
        ::munmap(m_Data, m_Count * sizeof(uint64_t));
    m_Data = nullptr;
    m_Count = 0;
}

MaskedMemory::MaskedMemory(const SecretMemory& found)
    : m_Runs(std::make_unique<SecretRuns>(m_NoSlots, sizeof m_NoSlots / sizeof m_NoSlots[0])) {
    // No more than kMaxSecretSpans spans are taken, whatever `found.count` says.
    for (uint32_t i = 0; i < found.count && i < kMaxSecretSpans; ++i)
        Add(found.spans[i].start, found.spans[i].end);
}

// Joins spans that overlap or touch into one. For example, {10:20, 30:40} plus [18, 32) becomes
// {10:40}.
void MaskedMemory::AddTo(std::map<uint64_t, uint64_t>& spans, uint64_t start, uint64_t end) {
    if (end <= start)
        return;
    auto next = spans.upper_bound(start);
    if (next != spans.begin()) {
        auto before = std::prev(next);
        if (before->second >= start) {
            start = before->first;
            end = std::max(end, before->second);
            spans.erase(before);
        }
    }
    while (next != spans.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = spans.erase(next);
    }
    spans[start] = end;
}

void MaskedMemory::Add(uint64_t start, uint64_t end) {
    AddTo(m_Spans, start, end);
}

void MaskedMemory::AddBlankOnly(uint64_t start, uint64_t end) {
    AddTo(m_BlankOnly, start, end);
}

// Spans are half-open, so touching is not overlapping. For example, span 10:20 and range [20, 25)
// do not overlap.
bool MaskedMemory::OverlapsIn(const std::map<uint64_t, uint64_t>& spans, uint64_t start, uint64_t end) {
    if (end <= start)
        return false;
    auto next = spans.upper_bound(start);
    if (next != spans.begin() && std::prev(next)->second > start)
        return true;
    return next != spans.end() && next->first < end;
}

bool MaskedMemory::Overlaps(uint64_t start, uint64_t end) const {
    return OverlapsIn(m_Spans, start, end) || OverlapsIn(m_BlankOnly, start, end);
}

void MaskedMemory::Prepare(const RemoteMemory& memory) {
    // Nothing was added since the last time: what the spans hold was taken then.
    if (m_Prepared == m_Spans)
        return;
    std::vector<std::string> contents;
    size_t total = 0;
    std::vector<MapEntry> maps;
    for (const auto& [spanStart, spanEnd] : m_Spans) {
        MemorySpan parts[2];
        for (size_t part = 0, partCount = SpanReadParts({spanStart, spanEnd}, parts); part < partCount; ++part) {
            const uint64_t start = parts[part].start;
            const uint64_t end = parts[part].end;
            // In chunks, each a run's widest form less one byte into the one before, so that no run is cut; over a
            // stretch that cannot be read, on to the next readable mapping.
            for (uint64_t at = start; at < end;) {
                std::string content(static_cast<size_t>(std::min<uint64_t>(end - at, kSpanChunk)), '\0');
                size_t got = memory.ReadPartial(at, content.data(), content.size());
                content.resize(got);
                total += got;
                if (got > 0)
                    contents.push_back(std::move(content));
                if (at + got >= end)
                    break;
                if (got == kSpanChunk) {
                    at += got - (kWideRunBytes - 1);
                    continue;
                }
                // Mappings are read once, and only when a stretch cannot be read.
                if (maps.empty())
                    maps = ReadMaps(memory.Process());
                // Past the byte that could not be read.
                const uint64_t from = at + got + 1;
                // This takes the lowest readable start past `from`, or `from` itself inside a
                // mapping. For example, with at 0x1000, got 0x200 and a readable mapping at
                // 0x3000, reading resumes at 0x3000. With no such mapping, `next` stays at `end`
                // and the loop ends.
                uint64_t next = end;
                for (const MapEntry& entry : maps) {
                    if (entry.readable && entry.end > from && entry.start < next)
                        next = std::max(entry.start, from);
                }
                at = next;
            }
        }
    }
    // Two slots a byte: the runs of ASCII text, one a byte at most, leave the table at most half full, so that a
    // look-up of what is not there ends soon. Text beyond ASCII gives more (its UTF-16 and UTF-32 forms): those
    // past the table go to the overflow filter.
    size_t slots = 64;
    // For example, 100 bytes read give 256 slots, and the overflow filter gets 1024 words, its
    // minimum.
    while (slots < 2 * total)
        slots *= 2;
    m_Overflow.assign(std::max<size_t>(slots / 64, 1024), 0);
    // Without room for the table, every run goes to the overflow filter: more is masked, never less.
    uint64_t* table = m_NoSlots;
    size_t tableSlots = sizeof m_NoSlots / sizeof m_NoSlots[0];
    // The old runs are dropped before Map unmaps the slots they may point into.
    m_Runs.reset();
    if (m_Slots.Map(slots)) {
        table = m_Slots.Data();
        tableSlots = m_Slots.Count();
    }
    m_Runs = std::make_unique<SecretRuns>(table, tableSlots, m_Overflow.data(), m_Overflow.size());
    // Pieces are rebuilt from every span, not only the ones added since the last Prepare.
    m_Pieces.Clear();
    for (const std::string& content : contents) {
        m_Runs->Add(reinterpret_cast<const uint8_t*>(content.data()), content.size());
        m_Pieces.Add(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    }
    m_Pieces.Finish();
    // This lets the next Prepare return at once unless spans changed.
    m_Prepared = m_Spans;
}

bool MaskedMemory::Blank(const RemoteMemory* memory, uint64_t address, uint8_t* bytes, size_t size,
                         uint8_t fill) const {
    bool blanked = false;
    if (!m_Runs->Empty()) {
        uint8_t before[kWideRunBytes - 1];
        uint8_t after[kWideRunBytes - 1];
        RunMargins margins;
        // The bytes before `address` are used only when all of them can be read and the
        // subtraction cannot wrap. The bytes after it take whatever part can be read. This way, a
        // copy crossing either edge of `bytes` is still found.
        if (memory && address >= sizeof before && memory->Read(address - sizeof before, before, sizeof before)) {
            margins.before = before;
            margins.beforeSize = sizeof before;
        }
        if (memory) {
            margins.after = after;
            margins.afterSize = memory->ReadPartial(address + size, after, sizeof after);
        }
        auto blank = [&](size_t begin, size_t end) {
            memset(bytes + begin, fill, end - begin);
            blanked = true;
        };
        m_Runs->FindCopies(bytes, size, margins, blank);
        m_Runs->FindWideCopies(bytes, size, margins, blank);
        m_Runs->FindBase64Copies(bytes, size, margins, blank);
    }
    // BlankIn is called first, so it always runs, even when the runs are empty or already blanked
    // something.
    blanked = BlankIn(m_Spans, address, bytes, size, fill) || blanked;
    return BlankIn(m_BlankOnly, address, bytes, size, fill) || blanked;
}

bool MaskedMemory::BlankIn(const std::map<uint64_t, uint64_t>& spans, uint64_t address, uint8_t* bytes, size_t size,
                           uint8_t fill) {
    bool blanked = false;
    const uint64_t end = address + size;
    // Stepping back one span catches a span that starts below `address` but reaches into the
    // range.
    auto span = spans.upper_bound(address);
    if (span != spans.begin())
        --span;
    for (; span != spans.end() && span->first < end; ++span) {
        uint64_t from = std::max(span->first, address);
        uint64_t to = std::min(span->second, end);
        if (from < to) {
            memset(bytes + (from - address), fill, to - from);
            blanked = true;
        }
    }
    return blanked;
}

bool MaskedMemory::BlankCopies(uint8_t* bytes, size_t size, uint8_t fill) const {
    bool blanked = false;
    auto blank = [&](size_t begin, size_t end) {
        memset(bytes + begin, fill, end - begin);
        blanked = true;
    };
    // Empty margins are used because a constant's bytes have no neighbouring memory to read.
    m_Runs->FindCopies(bytes, size, RunMargins{}, blank);
    m_Runs->FindWideCopies(bytes, size, RunMargins{}, blank);
    m_Runs->FindBase64Copies(bytes, size, RunMargins{}, blank);
    return blanked;
}

bool MaskedMemory::HoldsPiece(const uint8_t* bytes, size_t size) const {
    return m_Pieces.Held(bytes, size);
}

std::string MaskedMemory::MaskCopies(const std::string& text) const {
    std::string masked;
    size_t at = 0;
    // The text between copies is kept as it is. For example, "abSECRETcd" becomes "ab********cd"
    // when SECRET is a masked value.
    m_Runs->FindTextCopies(reinterpret_cast<const uint8_t*>(text.data()), text.size(), [&](size_t begin, size_t end) {
        masked.append(text, at, begin - at);
        masked += "********";
        at = end;
    });
    masked.append(text, at, std::string::npos);
    return masked;
}

}  // namespace errorreporting::helper
