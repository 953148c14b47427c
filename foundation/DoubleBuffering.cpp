/*
 * Reads a stream through a caller-owned buffer split into two halves of size / 2 bytes each. The
 * constructor checks its arguments and fills the first half. GetData copies from the current half,
 * and when that half is used up and was filled whole, it switches to the other half and refills
 * it. A half that came back short marks the end of the stream, after which GetData returns 0.
 */
#include "foundation/DoubleBuffering.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

CDoubleBuffering::CDoubleBuffering(std::istream& stream, char* buffer, int size, int block)
    : m_rin(stream), m_pBuffer(buffer), m_iSize2(size / 2), m_iBlock(block) {
    if (size % 2 != 0)
        throw std::runtime_error("CDoubleBuffering: m_iSize should be Even Number!");
    // Only a file stream can be asked whether it is open; any other stream is judged by good()
    // alone.
    auto* file = dynamic_cast<std::ifstream*>(&stream);
    if (!stream.good() || (file && !file->is_open()))
        throw std::runtime_error("CDoubleBuffering: Referenced File not Opened or in Bad State!");
    if (!buffer || size <= 0 || block < 1 || block > m_iSize2)
        throw std::runtime_error("CDoubleBuffering: Illegal Construction Data!");
    m_iFilled[0] = Fill(0);
}

int CDoubleBuffering::Fill(int start) {
    if (!m_rin.good())
        return 0;
    // A short read sets the stream's fail state, so the next Fill returns 0 at once.
    m_rin.read(m_pBuffer + start, m_iSize2);
    return static_cast<int>(m_rin.gcount());
}

int CDoubleBuffering::GetData(void* destination, int length) {
    if (length == -1)
        length = m_iBlock;
    if (length < 1 || length > m_iSize2)
        throw std::runtime_error("CDoubleBuffering::GetData(): Illegal iDataLen!");
    char* out = static_cast<char*>(destination);
    int copied = 0;
    while (copied < length) {
        int available = m_iFilled[m_iHalf] - m_iOffset;
        if (available <= 0) {
            // A half that was not filled whole ends the stream; a whole one hands over to the other half.
            if (m_iFilled[m_iHalf] < m_iSize2)
                break;
            // Example with size 8 and a 6-byte file: half 0 gets 4 bytes and GetData(4) returns
            // them. The next GetData(4) switches to half 1, which gets 2 bytes, and returns those
            // 2. A further call finds half 1 short and returns 0.
            m_iHalf = 1 - m_iHalf;
            m_iOffset = 0;
            m_iFilled[m_iHalf] = Fill(m_iHalf * m_iSize2);
            continue;
        }
        // take is bounded by both the half and the request, so one call can continue from the end
        // of one half into the other.
        int take = std::min(available, length - copied);
        std::memcpy(out + copied, m_pBuffer + m_iHalf * m_iSize2 + m_iOffset, static_cast<size_t>(take));
        copied += take;
        m_iOffset += take;
    }
    return copied;
}
