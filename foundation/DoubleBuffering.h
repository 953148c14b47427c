#pragma once
// CDoubleBuffering: a reader over an open input stream that keeps its buffer in two halves and refills a half
// from the stream when reading crosses into it. The second file digest (CMD5New) reads files through it.
#include <istream>

class CDoubleBuffering {
  public:
    // `size` must be even, the stream open and good, and `block` (the default read length) between 1 and
    // size / 2; each violation throws std::runtime_error. Reads the first half at once.
    CDoubleBuffering(std::istream& stream, char* buffer, int size, int block);

    // Copies up to `length` bytes (-1: the block size) and returns how many: fewer at the end of the stream, 0
    // after it. A length outside 1 to size / 2 throws std::runtime_error.
    int GetData(void* destination, int length = -1);

  private:
    // Fills the half that starts at `start` from the stream; returns the bytes it got.
    int Fill(int start);

    std::istream& m_rin;
    char* m_pBuffer;
    int m_iSize2;
    int m_iBlock;
    int m_iHalf = 0;        // the half being read
    int m_iOffset = 0;      // read position in it
    int m_iFilled[2] = {};  // bytes in each half
};
