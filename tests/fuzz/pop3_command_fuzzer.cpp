// The POP3 command side below the session: the line reader on a socket that holds the input, then every line
// through the argument parser, and the input as a mail file through the transfer stream of RETR and TOP.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mailstore/LineReader.h"
#include "mailstore/POP3CommandArgs.h"
#include "mailstore/POP3Connection.h"
#include "mailstore/POP3MessageStream.h"

namespace {

void ParseLine(const std::string& line) {
    pop3args::SplitAtBlanks(line);
    pop3args::ReadNumbers(line, 2);
    std::string head, tail;
    pop3args::SplitAtFirstDelimiter(line, "@:%", head, tail, 255);
}

// RETR's wire form, the end marker taken off and the stuffing undone, must give back the bytes it was fed, cut
// into blocks anywhere; TOP's must at least end with the marker.
void CheckStream(const uint8_t* data, size_t size, uint64_t lines, size_t piece) {
    CPOP3MessageStream stream(lines);
    std::string out;
    for (size_t at = 0; at < size; at += piece)
        if (!stream.Add(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at), out))
            break;
    stream.Finish(out);
    // The pieces the session sends must join to the same text.
    CPOP3MessageStream piecewise(lines);
    std::string joined;
    std::vector<iovec> pieces;
    for (size_t at = 0; at < size; at += piece) {
        pieces.clear();
        bool more = piecewise.AddPieces(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at), pieces);
        for (const iovec& p : pieces)
            joined.append(static_cast<const char*>(p.iov_base), p.iov_len);
        if (!more)
            break;
    }
    piecewise.Finish(joined);
    if (joined != out)
        __builtin_trap();
    if (out.size() < 3 || out.compare(out.size() - 3, 3, ".\r\n") != 0)
        __builtin_trap();
    if (lines != CPOP3MessageStream::kWholeMessage)
        return;
    std::string file(reinterpret_cast<const char*>(data), size);
    bool endsInCrLf = size == 0 || (size >= 2 && file.compare(size - 2, 2, "\r\n") == 0);
    std::string body = out.substr(0, out.size() - (endsInCrLf ? 3 : 5));
    std::string back;
    bool lineStart = true;
    for (size_t i = 0; i < body.size(); i++) {
        if (lineStart && body[i] == '.' && ++i == body.size())
            __builtin_trap();  // a stuffed dot always has its original after it
        back.push_back(body[i]);
        lineStart = body[i] == '\n';
    }
    if (back != file)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    int bufferSize = 256 * 1024;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    while (written < size) {
        ssize_t n = ::send(pair[1], data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);

    CPOP3Connection connection(platform::FileDescriptor(pair[0]), nullptr);
    CLineReader reader(255);
    std::string line;
    while (reader.ReadLine(connection, 1000, line) == CPOP3Connection::Result::Ready) {
        if (line.size() > 255)
            __builtin_trap();
        ParseLine(line);
    }
    connection.Close();
    ::close(pair[1]);

    uint64_t lines = CPOP3MessageStream::kWholeMessage;
    if (size > 0 && data[0] < 8)
        lines = data[0];
    CheckStream(data, size, CPOP3MessageStream::kWholeMessage, size > 0 ? 1 + data[size - 1] % 64 : 1);
    CheckStream(data, size, lines, 4096);
    return 0;
}
