#include "mailstore/POP3MessageStream.h"

void CPOP3MessageStream::Put(char byte, std::string& out) {
    out.push_back(byte);
    m_Last[0] = m_Last[1];
    m_Last[1] = byte;
    m_Sent++;
}

bool CPOP3MessageStream::Add(const char* data, size_t length, std::string& out) {
    if (!m_Done && m_InBody && m_BodyLinesLeft == 0)
        m_Done = true;
    for (size_t i = 0; i < length && !m_Done; i++) {
        char byte = data[i];
        if (m_LineStart && byte == '.')
            out.push_back('.');
        if (m_LineStart) {
            m_LineFirst = byte;
            m_LineLength = 0;
        }
        Put(byte, out);
        m_LineStart = byte == '\n';
        if (!m_LineStart) {
            m_LineLength++;
            continue;
        }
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
