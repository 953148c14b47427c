#include "mailstore/POP3MessageStream.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void CPOP3MessageStream::Put(char byte, std::string& out) {
    out.push_back(byte);
    m_Last[0] = m_Last[1];
    m_Last[1] = byte;
    m_Sent++;
}

namespace {

const char kStuffing[] = ".";

constexpr size_t kNone = static_cast<size_t>(-1);

// The first i below length - 1 with an LF at i and a '.' after it (kNone when there is none), many bytes at a
// time: a line that starts with '.' is rare, and looking at every line end cost more than sending the message.
size_t FindLineDot(const char* data, size_t length) {
    size_t at = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i dot = _mm_set1_epi8('.');
    // Each round compares 32 bytes and the 32 after them by one: a bit of the mask for each LF with a '.' next.
    for (; at + 33 <= length; at += 32) {
        const char* p = data + at;
        const __m128i low =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf),
                          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), dot));
        const __m128i high =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), lf),
                          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 17)), dot));
        const uint32_t mask =
            static_cast<uint32_t>(_mm_movemask_epi8(low)) | (static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16);
        if (mask != 0)
            return at + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; at + 1 < length; ++at)
        if (data[at] == '\n' && data[at + 1] == '.')
            return at;
    return kNone;
}

// Where Add puts the wire form: one text.
struct TextSink {
    std::string& out;
    void Dot() { out.push_back('.'); }
    void Run(const char* data, size_t length) { out.append(data, length); }
};

// Where AddPieces puts it: pieces of the caller's data, a run that goes on where the last one ended made one.
struct PieceSink {
    std::vector<iovec>& pieces;
    void Dot() { pieces.push_back({const_cast<char*>(kStuffing), 1}); }
    void Run(const char* data, size_t length) {
        if (!pieces.empty() && static_cast<const char*>(pieces.back().iov_base) + pieces.back().iov_len == data)
            pieces.back().iov_len += length;
        else
            pieces.push_back({const_cast<char*>(data), length});
    }
};

}  // namespace

bool CPOP3MessageStream::Add(const char* data, size_t length, std::string& out) {
    TextSink sink{out};
    return AddTo(data, length, sink);
}

bool CPOP3MessageStream::AddPieces(const char* data, size_t length, std::vector<iovec>& pieces) {
    PieceSink sink{pieces};
    return AddTo(data, length, sink);
}

template <typename Sink>
bool CPOP3MessageStream::AddTo(const char* data, size_t length, Sink& sink) {
    if (m_BodyLinesLeft == kWholeMessage) {
        AddWhole(data, length, sink);
        return true;
    }
    if (!m_Done && m_InBody && m_BodyLinesLeft == 0)
        m_Done = true;
    // A line at a time: the bytes up to and including its LF go out in one piece, so the cost per byte is a
    // scan and a copy (or none), not a branch.
    size_t at = 0;
    while (at < length && !m_Done) {
        if (m_LineStart) {
            if (data[at] == '.')
                sink.Dot();
            m_LineFirst = data[at];
            m_LineLength = 0;
        }
        const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
        const size_t end = lf ? static_cast<size_t>(lf - data) + 1 : length;
        const size_t run = end - at;
        sink.Run(data + at, run);
        m_Last[0] = run >= 2 ? data[end - 2] : m_Last[1];
        m_Last[1] = data[end - 1];
        m_Sent += run;
        if (!lf) {
            m_LineLength += run;
            m_LineStart = false;
            break;
        }
        m_LineLength += run - 1;
        m_LineStart = true;
        at = end;
        if (!m_InBody) {
            // The header block ends with the first empty line ("" or a lone CR before the LF).
            if (m_LineLength == 0 || (m_LineLength == 1 && m_LineFirst == '\r'))
                m_InBody = true;
        } else if (m_BodyLinesLeft != kWholeMessage) {
            m_BodyLinesLeft--;
        }
        if (m_InBody && m_BodyLinesLeft == 0)
            m_Done = true;
    }
    return !m_Done;
}

template <typename Sink>
void CPOP3MessageStream::AddWhole(const char* data, size_t length, Sink& sink) {
    if (length == 0)
        return;
    // No line needs counting: only a '.' at a line start needs anything, the first byte when a line starts there
    // and every '.' after an LF.
    if (m_LineStart && data[0] == '.')
        sink.Dot();
    size_t from = 0;  // the first byte not yet given to the sink
    for (size_t at = 0;;) {
        const size_t found = FindLineDot(data + at, length - at);
        if (found == kNone)
            break;
        const size_t lineStart = at + found + 1;
        sink.Run(data + from, lineStart - from);
        sink.Dot();
        from = at = lineStart;
    }
    if (from < length)
        sink.Run(data + from, length - from);
    m_Last[0] = length >= 2 ? data[length - 2] : m_Last[1];
    m_Last[1] = data[length - 1];
    m_Sent += length;
    m_LineStart = data[length - 1] == '\n';
}

void CPOP3MessageStream::Finish(std::string& out) {
    if (m_BodyLinesLeft != kWholeMessage && !m_InBody) {
        // TOP of a file that is all header: end its last line and add the blank line that ends a header block.
        if (m_Sent > 0 && !m_LineStart) {
            Put('\r', out);
            Put('\n', out);
        }
        Put('\r', out);
        Put('\n', out);
        m_InBody = true;
    }
    m_Done = true;
    if (m_Sent == 0 || (m_Last[0] == '\r' && m_Last[1] == '\n'))
        out += ".\r\n";
    else
        out += "\r\n.\r\n";
}
