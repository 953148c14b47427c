#pragma once
// CLineReader: reads the command lines of one POP3 connection. A line ends at LF, with or without a CR before it;
// the whole line must arrive within the time-out, however slowly its bytes come. Bytes that arrive after a line
// (a pipelining client sends several commands at once) wait for the next call.
#include <cstddef>
#include <string>

#include "mailstore/POP3Connection.h"

class CLineReader {
  public:
    // A line longer than `maxLength` keeps its first `maxLength` characters; the rest up to its end is dropped.
    explicit CLineReader(size_t maxLength = 255) : m_MaxLength(maxLength) {}

    // Ready with the line (without its line end), or why no line came: Closed, Timeout, Stopped or Failed. A
    // line cut off by the peer closing is not a line.
    CPOP3Connection::Result ReadLine(CPOP3Connection& connection, int timeoutMs, std::string& line);

  private:
    // Moves bytes from the pending buffer into the line; true when the line end was reached.
    bool TakePending();

    size_t m_MaxLength;
    std::string m_Pending;    // received, not yet taken
    std::string m_Line;       // the line so far, at most m_MaxLength + 1 characters
    size_t m_LineLength = 0;  // every byte of the line so far, also those dropped
};
