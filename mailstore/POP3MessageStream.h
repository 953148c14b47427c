#pragma once
// CPOP3MessageStream: turns a mail file into its POP3 multi-line form, block by block: a '.' at the start of a
// line gets a second '.' in front (a line starts after every LF, wherever the blocks are cut), and the end marker
// follows. For TOP it sends the header block as stored, the blank line that ends it, and at most so many body
// lines.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CPOP3MessageStream {
  public:
    static constexpr uint64_t kWholeMessage = UINT64_MAX;

    // `bodyLines`: kWholeMessage for RETR, the line count of TOP otherwise.
    explicit CPOP3MessageStream(uint64_t bodyLines = kWholeMessage) : m_BodyLinesLeft(bodyLines) {}

    // Appends the wire form of the next bytes of the file to `out`. False once TOP has all it sends: the rest of
    // the file is not needed.
    bool Add(const char* data, size_t length, std::string& out);
    // As Add, but the wire form is appended as pieces to send with one sendmsg: runs of `data` itself and the '.'s
    // that stuff lines, so that no byte of the message is copied. The pieces point into `data`: good while it is.
    bool AddPieces(const char* data, size_t length, std::vector<iovec>& pieces);
    // Appends what completes the message: for TOP the blank line a file without a body lacks, then the end
    // marker: ".\r\n" after a message that ends in CR LF (or is empty), else "\r\n.\r\n".
    void Finish(std::string& out);

    bool IsDone() const { return m_Done; }

  private:
    void Put(char byte, std::string& out);
    // Adds the next bytes to `sink` (its Dot() for a stuffing '.', its Run() for bytes of the message itself).
    template <typename Sink>
    bool AddTo(const char* data, size_t length, Sink& sink);
    // The same for a whole message (RETR), which counts no lines.
    template <typename Sink>
    void AddWhole(const char* data, size_t length, Sink& sink);

    uint64_t m_BodyLinesLeft;
    bool m_InBody = false;
    bool m_Done = false;
    bool m_LineStart = true;
    size_t m_LineLength = 0;  // bytes of the current line so far
    char m_LineFirst = 0;     // its first byte
    char m_Last[2] = {0, 0};  // the last two bytes sent of the message itself
    uint64_t m_Sent = 0;
};
