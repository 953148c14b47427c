#include "mailstore/POP3MessageStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The wire form of `file`, fed in pieces of `piece` bytes.
std::string Stream(const std::string& file, uint64_t bodyLines, size_t piece) {
    CPOP3MessageStream stream(bodyLines);
    std::string out;
    for (size_t at = 0; at < file.size(); at += piece)
        if (!stream.Add(file.data() + at, std::min(piece, file.size() - at), out))
            break;
    stream.Finish(out);
    return out;
}

// The same through AddPieces, the pieces of each cut joined before the next cut is fed (as the session sends them
// before it reads the next block).
std::string StreamPieces(const std::string& file, uint64_t bodyLines, size_t piece) {
    CPOP3MessageStream stream(bodyLines);
    std::string out;
    std::vector<iovec> pieces;
    for (size_t at = 0; at < file.size(); at += piece) {
        std::string cut = file.substr(at, piece);
        pieces.clear();
        bool more = stream.AddPieces(cut.data(), cut.size(), pieces);
        for (const iovec& p : pieces)
            out.append(static_cast<const char*>(p.iov_base), p.iov_len);
        if (!more)
            break;
    }
    stream.Finish(out);
    return out;
}

constexpr uint64_t kAll = CPOP3MessageStream::kWholeMessage;

}  // namespace

TEST(POP3MessageStream, StuffsLinesAndEndsWithTheRightMarkerWhereverBlocksAreCut) {
    struct Case {
        std::string file;
        uint64_t lines;
        std::string wire;
    } cases[] = {
        // RETR: every line that starts with '.' gets one more; a line starts after every LF.
        {"A: b\r\n\r\n.\r\nx.y\r\n..z\r\n", kAll, "A: b\r\n\r\n..\r\nx.y\r\n...z\r\n.\r\n"},
        {".first\r\n", kAll, "..first\r\n.\r\n"},
        {"a\n.\nb", kAll, "a\n..\nb\r\n.\r\n"},
        {"no line end", kAll, "no line end\r\n.\r\n"},
        {"bare lf end\n", kAll, "bare lf end\n\r\n.\r\n"},
        {"", kAll, ".\r\n"},
        // TOP: the header block as stored, its blank line, then at most that many body lines.
        {"A: b\r\nC: d\r\n\r\nl1\r\nl2\r\nl3\r\n", 0, "A: b\r\nC: d\r\n\r\n.\r\n"},
        {"A: b\r\nC: d\r\n\r\nl1\r\nl2\r\nl3\r\n", 2, "A: b\r\nC: d\r\n\r\nl1\r\nl2\r\n.\r\n"},
        {"A: b\r\n\r\nl1\r\n.l2\r\n", 99999999, "A: b\r\n\r\nl1\r\n..l2\r\n.\r\n"},
        {"A: b\r\n\r\nl1\r\nlast", 5, "A: b\r\n\r\nl1\r\nlast\r\n.\r\n"},
        {"A: b\n\nbody\n", 0, "A: b\n\n\r\n.\r\n"},  // a bare LF is no CR LF: the marker needs its own
        {"A: b\r\n\r\n\r\n\r\nl\r\n", 1, "A: b\r\n\r\n\r\n.\r\n"},
        // A file that is all header still gets the blank line that ends a header block.
        {"A: b\r\nC: d\r\n", 0, "A: b\r\nC: d\r\n\r\n.\r\n"},
        {"A: b", 3, "A: b\r\n\r\n.\r\n"},
        {"", 0, "\r\n.\r\n"},
    };
    for (const Case& c : cases)
        for (size_t piece = 1; piece <= c.file.size() + 1; piece++) {
            EXPECT_EQ(Stream(c.file, c.lines, piece), c.wire) << "file " << c.file << " piece " << piece;
            EXPECT_EQ(StreamPieces(c.file, c.lines, piece), c.wire) << "file " << c.file << " piece " << piece;
        }
}

TEST(POP3MessageStream, ALongMessageIsStuffedAtEveryLineThatStartsWithADot) {
    // Lines of every length up to 40 with a dot line after each, dots inside lines and at their ends, runs of dot
    // lines and bare LFs: each line that starts with '.' lands at another offset of the file, the message as sent
    // is the file with one '.' more before each of them.
    std::string file, wire;
    auto line = [&](const std::string& text, const char* end) {
        file += text + end;
        wire += (text.rfind('.', 0) == 0 ? "." : "") + text + end;
    };
    for (size_t length = 0; length <= 40; ++length) {
        line(std::string(length, 'x'), "\r\n");
        line(".", "\r\n");
        line(length % 3 == 0 ? "..dots" : "a.b.", length % 2 ? "\n" : "\r\n");
        line(".x" + std::string(length, '.'), "\n");
    }
    line("end", "\r\n");
    wire += ".\r\n";
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{17}, size_t{64}, size_t{1000}, file.size()}) {
        EXPECT_EQ(Stream(file, kAll, piece), wire) << "piece " << piece;
        EXPECT_EQ(StreamPieces(file, kAll, piece), wire) << "piece " << piece;
    }
}

TEST(POP3MessageStream, TopStopsAskingForMoreOnceItHasItsLines) {
    CPOP3MessageStream stream(1);
    std::string out;
    EXPECT_TRUE(stream.Add("H: v\r\n\r\n", 8, out));
    EXPECT_FALSE(stream.Add("one\r\ntwo\r\n", 10, out));
    EXPECT_TRUE(stream.IsDone());
    EXPECT_EQ(out, "H: v\r\n\r\none\r\n");
}
