#include "errorreporting/helper/MaskedMemory.h"

#include <algorithm>
#include <cstring>

namespace errorreporting::helper {

MaskedMemory::MaskedMemory(const SecretMemory& found)
    : m_Runs(std::make_unique<SecretRuns>(m_Slots.data(), m_Slots.size())) {
    for (uint32_t i = 0; i < found.count && i < kMaxSecretSpans; ++i)
        Add(found.spans[i].start, found.spans[i].end);
}

void MaskedMemory::Add(uint64_t start, uint64_t end) {
    if (end <= start)
        return;
    auto next = m_Spans.upper_bound(start);
    if (next != m_Spans.begin()) {
        auto before = std::prev(next);
        if (before->second >= start) {
            start = before->first;
            end = std::max(end, before->second);
            m_Spans.erase(before);
        }
    }
    while (next != m_Spans.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = m_Spans.erase(next);
    }
    m_Spans[start] = end;
}

bool MaskedMemory::Overlaps(uint64_t start, uint64_t end) const {
    if (end <= start)
        return false;
    auto next = m_Spans.upper_bound(start);
    if (next != m_Spans.begin() && std::prev(next)->second > start)
        return true;
    return next != m_Spans.end() && next->first < end;
}

void MaskedMemory::Prepare(const RemoteMemory& memory) {
    m_Contents.clear();
    size_t total = 0;
    for (const auto& [start, end] : m_Spans) {
        std::string content(static_cast<size_t>(std::min<uint64_t>(end - start, kMaxSpanContent)), '\0');
        content.resize(memory.ReadPartial(start, content.data(), content.size()));
        total += content.size();
        m_Contents.push_back(std::move(content));
    }
    // At most a quarter full: every run is taken, and a look-up of what is not there ends soon.
    size_t slots = 64;
    while (slots < 4 * total)
        slots *= 2;
    m_Slots.assign(slots, 0);
    m_Runs = std::make_unique<SecretRuns>(m_Slots.data(), m_Slots.size());
    for (const std::string& content : m_Contents)
        m_Runs->Add(reinterpret_cast<const uint8_t*>(content.data()), content.size());
}

bool MaskedMemory::Blank(const RemoteMemory* memory, uint64_t address, uint8_t* bytes, size_t size,
                         uint8_t fill) const {
    bool blanked = false;
    if (!m_Runs->Empty()) {
        uint8_t before[kSecretRun - 1];
        uint8_t after[kSecretRun - 1];
        RunMargins margins;
        if (memory && address >= sizeof before && memory->Read(address - sizeof before, before, sizeof before)) {
            margins.before = before;
            margins.beforeSize = sizeof before;
        }
        if (memory) {
            margins.after = after;
            margins.afterSize = memory->ReadPartial(address + size, after, sizeof after);
        }
        m_Runs->FindCopies(bytes, size, margins, [&](size_t begin, size_t end) {
            memset(bytes + begin, fill, end - begin);
            blanked = true;
        });
    }
    const uint64_t end = address + size;
    auto span = m_Spans.upper_bound(address);
    if (span != m_Spans.begin())
        --span;
    for (; span != m_Spans.end() && span->first < end; ++span) {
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
    m_Runs->FindCopies(bytes, size, RunMargins{}, [&](size_t begin, size_t end) {
        memset(bytes + begin, fill, end - begin);
        blanked = true;
    });
    return blanked;
}

bool MaskedMemory::HoldsPiece(const uint8_t* bytes, size_t size) const {
    for (const std::string& content : m_Contents) {
        if (HoldsPieceOf(reinterpret_cast<const uint8_t*>(content.data()), content.size(), bytes, size))
            return true;
    }
    return false;
}

std::string MaskedMemory::MaskCopies(const std::string& text) const {
    std::string masked;
    size_t at = 0;
    m_Runs->FindCopies(reinterpret_cast<const uint8_t*>(text.data()), text.size(), RunMargins{},
                       [&](size_t begin, size_t end) {
                           masked.append(text, at, begin - at);
                           masked += "********";
                           at = end;
                       });
    masked.append(text, at, std::string::npos);
    return masked;
}

}  // namespace errorreporting::helper
