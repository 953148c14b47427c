#include "mailstore/POP3MessageStream.h"

#include <cstring>

void CPOP3MessageStream::Put(char byte, std::string& out) {
    out.push_back(byte);
    m_Last[0] = m_Last[1];
    m_Last[1] = byte;
    m_Sent++;
}

void CPOP3MessageStream::PutRun(const char* data, size_t length, std::string& out) {
    if (length == 0)
        return;
    out.append(data, length);
    m_Last[0] = length >= 2 ? data[length - 2] : m_Last[1];
    m_Last[1] = data[length - 1];
    m_Sent += length;
}

bool CPOP3MessageStream::Add(const char* data, size_t length, std::string& out) {
    if (!m_Done && m_InBody && m_BodyLinesLeft == 0)
        m_Done = true;
    // A line at a time: the bytes up to and including its LF go out in one piece, so the cost per byte is a
    // scan and a copy, not a branch.
    size_t at = 0;
    while (at < length && !m_Done) {
        if (m_LineStart) {
            if (data[at] == '.')
                out.push_back('.');
            m_LineFirst = data[at];
            m_LineLength = 0;
        }
        const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
        size_t end = lf ? static_cast<size_t>(lf - data) + 1 : length;
        PutRun(data + at, end - at, out);
        if (!lf) {
            m_LineLength += end - at;
            m_LineStart = false;
            break;
        }
        m_LineLength += end - at - 1;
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
