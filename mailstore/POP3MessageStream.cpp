#include "mailstore/POP3MessageStream.h"

#include <cstring>

void CPOP3MessageStream::Put(char byte, std::string& out) {
    out.push_back(byte);
    m_Last[0] = m_Last[1];
    m_Last[1] = byte;
    m_Sent++;
}

namespace {

const char kStuffing[] = ".";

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
