/*
 * Tests the message parser by handing it mail text and checking the part tree, header fields,
 * summary texts and written output. The MessageFile fixture writes each text into a temporary drop
 * folder and parses it with Open, as drop processing does. Other tests use OpenFromText, ParseText
 * or the free header helpers directly. Later tests push counts, line lengths and nesting past the
 * parser's limits to check that what is kept stays bounded.
 */
#include "mailstore/Message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "LogCapture.h"
#include "TestSupport.h"
#include "foundation/ServerConfig.h"

namespace {

// Parses a message given as text through a file, as the drop processing does.
class MessageFile : public ::testing::Test {
  protected:
    // Each call rewrites the same file, so one test can parse several texts in turn with a single
    // CMessage. It returns the code from Open, which is 0 on success and 1 on refusal.
    int Open(const std::string& text) {
        std::string path = m_Root / "drop/m.eml";
        testsupport::WriteFile(path, text);
        return m_Message.Open(path.c_str());
    }
    // Dereferences without a check, so use it only after an Open that returned 0; after a refused
    // open the root part is null.
    const CMimePart& Root() { return *m_Message.GetRootPart(); }

    testsupport::TempRoot m_Root;
    CMessage m_Message;
    // Holds the last text given to Open where a test needs it afterwards, as in the size check.
    std::string m_Text;
};

// Maps a missing field to "(none)" so that a missing field and an empty value compare differently.
std::string Value(const CMimePart& part, const char* name) {
    const char* v = part.GetHeaderValue(name);
    return v ? v : "(none)";
}

TEST_F(MessageFile, HeaderLinesAreUnfoldedCutAndTrimmed) {
    std::string longName(300, 'N'), longValue(3000, 'v');
    ASSERT_EQ(Open(m_Text = "Subject: a\r\n\tb\r\n"
                            "X-Two:  a\r\n  b\r\n"
                            "no colon here\r\n" +
                            longName +
                            ": x\r\n"
                            "X-Long: " +
                            longValue +
                            "\r\n"
                            "X-Blank:   \t padded \t \r\n"
                            "\r\n"
                            "body\r\n"),
              0);
    const auto& fields = Root().GetHeaderFields();
    // Five of the six lines count: the line with no colon is dropped rather than stored as a
    // field.
    ASSERT_EQ(fields.size(), 5u);
    // The CRLF and tab of the fold become one blank between a and b.
    EXPECT_EQ(Value(Root(), "Subject"), "a b");
    EXPECT_EQ(Value(Root(), "X-Two"), "a  b");  // one blank added, the second of the indent kept
    // Over-long names are cut, not dropped: of the 300 characters, the first 254 are kept.
    EXPECT_EQ(fields[2].name, std::string(254, 'N'));
    EXPECT_EQ(Value(Root(), "X-Long").size(), 2044u);
    // Blanks and tabs go from both ends of the value.
    EXPECT_EQ(Value(Root(), "X-Blank"), "padded");
    // The body starts at the CRLF of the empty line and keeps it.
    EXPECT_EQ(Root().GetBody(), "\r\nbody\r\n");
    // m_Size counts every byte of the file, header and body alike.
    EXPECT_EQ(m_Message.m_Size, m_Text.size());
}

TEST_F(MessageFile, HeaderWithoutEmptyLineOrFinalLineEnd) {
    // A last header line without a CRLF is not stored as a field.
    ASSERT_EQ(Open("Subject: s\r\nX-Last: not a field"), 0);
    ASSERT_EQ(Root().GetHeaderFields().size(), 1u);
    EXPECT_TRUE(Root().GetChildren().empty());

    ASSERT_EQ(Open("Subject: s\r\nX-Last: x\r\n"), 0);  // the header runs to the end: no body
    EXPECT_EQ(Root().GetHeaderFields().size(), 2u);
    EXPECT_TRUE(Root().GetBody().empty());

    const char withZero[] = "Subject: s\r\nX-A: a\r\n\0X-B: hidden\r\n\r\n";
    // sizeof counts the literal's terminating zero, so one is subtracted to keep the inner zero
    // byte but not the last.
    ASSERT_EQ(Open(std::string(withZero, sizeof withZero - 1)), 0);
    EXPECT_EQ(Value(Root(), "X-A"), "a");  // the text ends at a zero byte
    EXPECT_EQ(Value(Root(), "X-B"), "(none)");
}

TEST(MimeHeaderKind, CodesByNameInAnyCase) {
    struct Case {
        const char* name;
        uint16_t kind;
    } cases[] = {
        {"to", 0x02},
        {"TO", 0x02},
        {"To", 0x02},
        {"cc", 0x20},
        {"Bcc", 0x10},
        {"X-Lyris", 0x240},
        {"X-Lyris-Message-ID", 0x01},
        {"x-receiver", 0x246},
        {"X-SENDER", 0x244},
        {"Received", 0x210},
        {"X-Tarvik-RCPT", 0x25},
        {"x-tarvikantispam", 0x29},
        {"Content-Type", 0x08},
        {"Message-Id", 0x90},
        {"Reply-To", 0x170},
        {"Return-Path", 0x190},
        {"DomainKey-Signature", 0x30},
        {"X-Custom", 0x01},
        {"", 0x01},
    };
    // Lookup ignores case. A name not in the table, the empty name included, gets 0x01, and a
    // known name followed by more text does not match, as X-Lyris-Message-ID shows.
    for (const Case& c : cases)
        EXPECT_EQ(GetMimeHeaderKind(c.name), c.kind) << c.name;
}

TEST_F(MessageFile, HeaderListLeavesOutSomeKindsButTheBlockKeepsAll) {
    ASSERT_EQ(Open("Content-Type: text/plain\r\nX-TarvikAntispam: 0\r\nX-Other: o\r\n\r\nbody"), 0);
    // None of the three fields reaches m_HeaderList here. GetHeaderText still returns every field
    // in file order, each ending in CRLF, with no empty line after them.
    EXPECT_TRUE(m_Message.m_HeaderList.empty());
    EXPECT_EQ(m_Message.GetHeaderText(), "Content-Type: text/plain\r\nX-TarvikAntispam: 0\r\nX-Other: o\r\n");
}

TEST(MessageDestinations, FlagsFollowTheDestinationRules) {
    CServerConfig config;
    config.InitDefaultDestinationHeaders();
    // Registers X-RECEIVER as a destination header besides the defaults. The file writes it in
    // lower case, and it is still flagged.
    config.AddDestinationHeader(CustomPreparsed{1, "X-RECEIVER", 1});
    CMessage message(&config);
    ASSERT_EQ(message.OpenFromText("x"), 1);  // replaced by the next parse
    testsupport::TempRoot root;
    std::string path = root / "m.eml";
    testsupport::WriteFile(path,
                           "x-sender: s@example.org\r\nx-receiver: r@example.org\r\nReceived: from a by b\r\n"
                           "X-RCPT-TO: q@example.org\r\nTo: A <a@example.org>\r\nCC: c@example.org\r\n"
                           "X-Tarvik-RCPT: t@example.org\r\nSubject: s\r\n\r\n");
    ASSERT_EQ(message.Open(path.c_str()), 0);
    std::vector<std::pair<std::string, int>> flags;
    for (const MessageHeaderEntry& e : message.m_HeaderList)
        flags.emplace_back(e.Name, e.Destination);
    std::vector<std::pair<std::string, int>> expected = {{"x-sender", 0},      {"x-receiver", 1}, {"Received", 0},
                                                         {"X-RCPT-TO", 0},     {"To", 1},         {"CC", 1},
                                                         {"X-Tarvik-RCPT", 0}, {"Subject", 0}};
    // Every field is listed in file order, but only To, CC and the added x-receiver are flagged.
    // x-sender, Received, X-RCPT-TO and X-Tarvik-RCPT are not flagged.
    EXPECT_EQ(flags, expected);
    EXPECT_EQ(message.m_HeaderList[4].Kind, 0x02);
    EXPECT_EQ(message.m_HeaderList[4].Value, "A <a@example.org>");
    // The X-Tarvik-RCPT value is also kept in its own member.
    EXPECT_EQ(message.m_TarvikRCPT, "t@example.org");

    // A destination built from an address alone gets the kind "email".
    message.m_Destinations.push_back({"a@example.org"});
    EXPECT_EQ(message.m_Destinations[0].Kind, "email");
    // Clear empties the destination list.
    message.Clear();
    EXPECT_TRUE(message.m_Destinations.empty());
    EXPECT_EQ(message.m_Subject, "s");  // summary texts stay until the next parse
}

TEST_F(MessageFile, HeaderBlockFoldsLongValuesAtBlanks) {
    std::string words;
    // Builds about 150 characters of words, each followed by one blank, then removes the last
    // blank so the subject must be folded.
    while (words.size() < 150)
        words += "word" + std::to_string(words.size()) + " ";
    words.pop_back();
    std::string solid(100, 's');
    ASSERT_EQ(Open("Subject: " + words + "\r\nX-Solid: " + solid + "\r\n\r\n"), 0);
    std::string block = m_Message.GetHeaderText();
    std::string subject = block.substr(0, block.find("\r\nX-Solid"));
    size_t start = 0;
    std::string joined;
    // Splits the subject at each CRLF-tab fold. The first line may hold at most 79 characters, and
    // each later line at most 70 after its tab. Rejoining the pieces with blanks must give the
    // original subject.
    for (size_t at; (at = subject.find("\r\n\t", start)) != std::string::npos; start = at + 3) {
        EXPECT_LE(at - start, start == 0 ? 79u : 70u);
        joined += subject.substr(start, at - start) + " ";
    }
    joined += subject.substr(start);
    EXPECT_GT(start, 0u);
    EXPECT_EQ(joined, "Subject: " + words);  // nothing lost, nothing written twice
    // A 100-character value without a blank has no place to fold, so it is written on one line.
    EXPECT_NE(block.find("X-Solid: " + solid + "\r\n"), std::string::npos);
}

TEST_F(MessageFile, BoundaryFromContentType) {
    struct Case {
        const char* type;
        const char* boundary;
    } cases[] = {
        {"multipart/mixed; boundary=abc; charset=x", "abc"},
        {"multipart/mixed; boundary=\"abc\"", "abc"},
        {"multipart/alternative;\r\n\tboundary=\"=_x y\"", "=_x y"},
        {"Multipart/Mixed; boundary=abc", ""},  // the parser has always searched with case
        {"multipart/mixed; boundary=\"\"", ""},
        {"text/plain; boundary=abc", ""},
    };
    // The boundary comes only from the boundary parameter of a multipart type. Its quotes are
    // removed and an unquoted value ends at a semicolon. A quoted value may hold blanks and may
    // follow a fold.
    for (const Case& c : cases) {
        ASSERT_EQ(Open(std::string("Content-Type: ") + c.type + "\r\n\r\n"), 0);
        EXPECT_EQ(Root().GetBoundary(), c.boundary) << c.type;
    }
}

// Two multipart parts, an alternative and a related one, plus a base64 part sit under a mixed
// root. The preamble before the first delimiter becomes the root's own body.
const char* kTree =
    "From: a@example.org\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "plain text\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>html<br>text</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: multipart/related; boundary=second\r\n"
    "\r\n"
    "--second\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9\r\n"
    "--second--\r\n"
    "--outer\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

TEST_F(MessageFile, MultipartTree) {
    ASSERT_EQ(Open(kTree), 0);
    const CMimePart& root = Root();
    // A part's body runs from its header's empty line up to the CRLF before the next delimiter. So
    // the root keeps only the preamble, and each leaf loses its last line end.
    EXPECT_EQ(root.GetBody(), "\r\npreamble");
    ASSERT_EQ(root.GetChildren().size(), 3u);
    const CMimePart& alternative = *root.GetChildren()[0];
    ASSERT_EQ(alternative.GetChildren().size(), 2u);
    EXPECT_EQ(alternative.GetChildren()[0]->GetBody(), "\r\nplain text");
    EXPECT_EQ(alternative.GetChildren()[1]->GetBody(), "\r\n<p>html<br>text</p>");
    // A multipart part that is not a first child has its parts too.
    const CMimePart& related = *root.GetChildren()[1];
    ASSERT_EQ(related.GetChildren().size(), 1u);
    EXPECT_EQ(related.GetChildren()[0]->GetBody(), "\r\ncaf=C3=A9");
    EXPECT_EQ(root.GetChildren()[2]->GetBody(), "\r\nAAEC");
    // GetRoot leads from any part back to the top part.
    EXPECT_EQ(root.GetChildren()[2]->GetRoot(), &root);

    std::string text;
    // GetBodyText joins the text of the leaves and also keeps the result in m_BodyText. HTML tags
    // are dropped and br becomes CRLF, quoted-printable is decoded to UTF-8, and the octet-stream
    // part adds nothing.
    m_Message.GetBodyText(text, true);
    EXPECT_EQ(text, "plain texthtml\r\ntextcaf\xc3\xa9");
    EXPECT_EQ(m_Message.m_BodyText, text);

    std::string written;
    m_Message.Serialize(written);
    CMessage again;
    // The output of Serialize parses again to the same tree. OpenFromText returns 1 on success,
    // unlike the 0 from Open. WriteToFile writes exactly the bytes Serialize produced.
    ASSERT_EQ(again.OpenFromText(written.c_str()), 1);
    ASSERT_EQ(again.GetRootPart()->GetChildren().size(), 3u);
    EXPECT_EQ(again.GetRootPart()->GetChildren()[1]->GetChildren()[0]->GetBody(), "\r\ncaf=C3=A9");
    std::string path = m_Root / "out.eml";
    ASSERT_EQ(m_Message.WriteToFile(path.c_str()), 0);
    EXPECT_EQ(testsupport::ReadFile(path), written);
}

TEST_F(MessageFile, LinesThatEndInLfAloneReadAsCrLf) {
    std::string lf = kTree;
    // Erases the CR of each CRLF. The search resumes at the erased spot, which now holds the LF.
    for (size_t at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at))
        lf.erase(at, 1);
    ASSERT_EQ(Open(lf + "X-After: the end"), 0);
    const CMimePart& root = Root();
    EXPECT_EQ(Value(root, "Content-Type").substr(0, 15), "multipart/mixed");
    // Bodies then start with the bare LF, while the extracted text still uses CRLF for br.
    EXPECT_EQ(root.GetBody(), "\npreamble");
    ASSERT_EQ(root.GetChildren().size(), 3u);
    ASSERT_EQ(root.GetChildren()[0]->GetChildren().size(), 2u);
    EXPECT_EQ(root.GetChildren()[0]->GetChildren()[0]->GetBody(), "\nplain text");
    EXPECT_EQ(root.GetChildren()[1]->GetChildren()[0]->GetBody(), "\ncaf=C3=A9");
    std::string text;
    m_Message.GetBodyText(text, true);
    EXPECT_EQ(text, "plain texthtml\r\ntextcaf\xc3\xa9");

    // Both kinds of line end in one header; a CR alone ends no line.
    ASSERT_EQ(Open("To: a@example.com\nCc: b@example.com\r\nSubject: x\ry\n\nbody\n"), 0);
    EXPECT_EQ(Value(Root(), "To"), "a@example.com");
    EXPECT_EQ(Value(Root(), "Cc"), "b@example.com");
    // The lone CR stays inside the value.
    EXPECT_EQ(Value(Root(), "Subject"), "x\ry");
    EXPECT_EQ(Root().GetBody(), "\nbody\n");
}

TEST_F(MessageFile, DestinationFieldsKeepTheirWholeValue) {
    CServerConfig config;
    config.InitDefaultDestinationHeaders();
    CMessage message(&config);
    std::string to;
    // Builds a To value folded over 200 lines, far longer than one stored value may be.
    for (int i = 0; i < 200; ++i)
        to += "a" + std::to_string(i) + "@example.com,\r\n ";
    to += "last@example.com";
    std::string path = m_Root / "drop/long.eml";
    testsupport::WriteFile(path, "To: " + to + "\r\nX-Other: " + std::string(3000, 'o') + "\r\n\r\n");
    ASSERT_EQ(message.Open(path.c_str()), 0);
    const MimeHeaderField& field = message.GetRootPart()->GetHeaderFields()[0];
    // The stored value is cut to kMimeValueMax and marked cut. WholeValue rebuilds the full value
    // from the text with the fold line ends dropped, and m_HeaderList holds that whole value.
    EXPECT_TRUE(field.cut);
    EXPECT_EQ(field.value.size(), kMimeValueMax);
    const std::string whole = message.GetRootPart()->WholeValue(field);
    EXPECT_EQ(whole.substr(whole.size() - 34), "a199@example.com, last@example.com");
    ASSERT_FALSE(message.m_HeaderList.empty());
    EXPECT_EQ(message.m_HeaderList[0].Value, whole);
    // A cut value does not count as a lost field.
    EXPECT_FALSE(message.HeaderLostFields());
}

TEST_F(MessageFile, SummaryTextsAndDate) {
    ASSERT_EQ(Open("Subject: s\r\nTo: t\r\nFrom: f\r\nMessage-ID: <m>\r\nReply-To: r\r\nReturn-Path: <p>\r\n"
                   "DomainKey-Signature: d\r\nX-TarvikAntispam: 1\r\nDate: Mon, 15 Mar 2010 10:20:30 +0100\r\n\r\n"),
              0);
    // Each summary member takes the value of its header, and m_ContentType stays empty without a
    // Content-Type field. The date "Mon, 15 Mar 2010 10:20:30 +0100" is rewritten as
    // year-month-day and time with unpadded numbers, and its zone is dropped.
    EXPECT_EQ(m_Message.m_Subject, "s");
    EXPECT_EQ(m_Message.m_To, "t");
    EXPECT_EQ(m_Message.m_From, "f");
    EXPECT_EQ(m_Message.m_MessageID, "<m>");
    EXPECT_EQ(m_Message.m_ReplyTo, "r");
    EXPECT_EQ(m_Message.m_ReturnPath, "<p>");
    EXPECT_EQ(m_Message.m_DomainKeySignature, "d");
    EXPECT_EQ(m_Message.m_TarvikAntispam, "1");
    EXPECT_EQ(m_Message.m_ContentType, "");
    EXPECT_EQ(m_Message.m_DateText, "2010-3-15 10:20:30");

    struct Case {
        const char* date;
        const char* text;
    } cases[] = {
        {"15 Mar 2010 10:20:30", "2010-0-0 20:30:0"},  // no weekday: the third form, read part-way
        {"Sun Nov  6 08:49:37 1994", "1994-11-6 8:49:37"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-6 8:49:37"},
        {"Sat, 01-Jan-05 00:00:01 GMT", "0-0-1 1:0:0"},  // the fourth character chose the first form
        {"x", "0-0-0 0:0:0"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Open(std::string("Date: ") + c.date + "\r\n\r\n"), 0);
        EXPECT_EQ(m_Message.m_DateText, c.text) << c.date;
    }
    // ParseDateText returns false for the form without a weekday, yet leaves the fields it read in
    // place: here the year 2010 and a zero day.
    MimeDateTime date;
    EXPECT_FALSE(ParseDateText("15 Mar 2010 10:20:30", &date));
    EXPECT_EQ(date.wYear, 2010);
    EXPECT_EQ(date.wDay, 0);
}

TEST_F(MessageFile, OpenRefusesWhatIsNoRegularFile) {
    testsupport::LogCapture capture;
    // The capture's log records each refusal as one line.
    CMessage message(nullptr, capture.Log());
    std::string missing = m_Root / "none.eml";
    EXPECT_EQ(message.Open(missing.c_str()), 1);
    EXPECT_EQ(capture.Count("CMessage Open mail file " + missing + "  failed "), 1);

    std::string target = m_Root / "secret";
    testsupport::WriteFile(target, "To: x\r\n\r\n");
    std::string link = m_Root / "link.eml";
    // A symbolic link is refused even when it points to a readable message.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(message.Open(link.c_str()), 1);

    std::string fifo = m_Root / "fifo.eml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(message.Open(fifo.c_str()), 1);  // and does not wait for a writer
    // A directory is refused as well. After all four refusals there is no root part.
    EXPECT_EQ(message.Open(m_Root.Path().c_str()), 1);
    EXPECT_EQ(capture.Count("CMessage Open mail file "), 4);
    EXPECT_EQ(message.GetRootPart(), nullptr);
}

TEST(MessageText, OpenFromTextMarksEveryKnownFieldAsDestination) {
    CMessage message;
    // Without a config, OpenFromText lists only three of the four fields and flags each listed one
    // as a destination. It fills no summary member such as m_ReplyTo and leaves GetHeaderText
    // empty. A null text returns -1.
    ASSERT_EQ(message.OpenFromText("Content-Type: text/plain\r\nReply-To: r\r\nX-Other: o\r\nTo: t\r\n\r\nb"), 1);
    ASSERT_EQ(message.m_HeaderList.size(), 3u);
    for (const MessageHeaderEntry& e : message.m_HeaderList)
        EXPECT_EQ(e.Destination, 1);
    EXPECT_EQ(message.m_ReplyTo, "");
    EXPECT_EQ(message.GetHeaderText(), "");
    EXPECT_EQ(message.OpenFromText(nullptr), -1);

    // With this text, ParseText stores no field and keeps the whole text as the root part's body.
    message.ParseText("Subject: not a field\r\n\r\n--x\r\n");
    EXPECT_TRUE(message.GetRootPart()->GetHeaderFields().empty());
    EXPECT_EQ(message.GetRootPart()->GetBody(), "Subject: not a field\r\n\r\n--x\r\n");

    CMimePart part;
    part.AddHeader("Content-Type", "text/plain");
    part.AddHeader("X-A", "1");
    // SetHeaderValueByKind replaces the value of the field whose kind matches; the kind table
    // above gives Content-Type 0x08. Asking for a kind that no field has gives null.
    part.SetHeaderValueByKind(0x08, "text/html");
    EXPECT_STREQ(part.GetHeaderValueByKind(0x08), "text/html");
    EXPECT_EQ(part.GetHeaderValueByKind(0x40), nullptr);
}

// Each level opens a new multipart part inside the last. Past kMimeMaxDepth levels the rest is body text of the
// deepest part, and the parse neither recurses nor rescans.
TEST_F(MessageFile, DeepNestingStopsAtTheDepthLimit) {
    const int levels = 5000;
    std::string text;
    // Zero-padded six-character names keep every boundary the same length, so no name is a prefix
    // of another.
    auto name = [](int i) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "b%05d", i);
        return std::string(buffer);
    };
    for (int i = 0; i < levels; ++i)
        text += "Content-Type: multipart/mixed; boundary=" + name(i) + "\r\n\r\n--" + name(i) + "\r\n";
    text += "Content-Type: text/plain\r\n\r\ninnermost\r\n";
    for (int i = levels - 1; i >= 0; --i)
        text += "--" + name(i) + "--\r\n";
    ASSERT_EQ(Open(text), 0);
    const CMimePart* part = &Root();
    int depth = 0;
    while (!part->GetChildren().empty()) {
        ASSERT_EQ(part->GetChildren().size(), 1u);
        part = part->GetChildren()[0].get();
        ++depth;
    }
    // Only kMimeMaxDepth levels become parts. The deepest part has no boundary, and its body holds
    // the remaining raw nesting, from the delimiter of b00064 through the innermost text.
    EXPECT_EQ(depth, kMimeMaxDepth);
    EXPECT_TRUE(part->GetBoundary().empty());
    EXPECT_EQ(part->GetBody().substr(0, 10), "\r\n--b00064");
    EXPECT_NE(part->GetBody().find("innermost"), std::string_view::npos);
    EXPECT_EQ(part->GetBody().substr(part->GetBody().size() - 10), "--b00064--");  // cut at the closing of b00063
}

// Many parts, many delimiter-like lines and a long epilogue: quadratic rescans would take minutes here.
TEST_F(MessageFile, LargeMessageParsesInOnePass) {
    std::string text = "Content-Type: multipart/mixed; boundary=top\r\n\r\n";
    // The lines "--to" and "--tp" share a start with the boundary top but are not delimiters. The
    // 400,000 short "--" and "--t" lines of the epilogue also come close without matching.
    for (int i = 0; i < 20000; ++i) {
        text += "--top\r\nContent-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n";
        for (int k = 0; k < 10; ++k)
            text += "--to\r\n--tp and more text on the line\r\n";
    }
    for (int i = 0; i < 200000; ++i)
        text += "--\r\n--t\r\n";
    ASSERT_EQ(Open(text), 0);
    // The child count stops at kMimeMaxParts - 1, although 20,000 parts are written.
    EXPECT_EQ(Root().GetChildren().size(), kMimeMaxParts - 1);
    // Part 5's body begins with its own text and continues into the lines that only look like
    // delimiters.
    EXPECT_EQ(Root().GetChildren()[5]->GetBody().substr(0, 9), "\r\npart 5\r");
}

TEST_F(MessageFile, HugeHeadersKeepBoundedParts) {
    // One field folded over 200,000 lines.
    std::string text = "Subject: start\r\n";
    for (int i = 0; i < 200000; ++i)
        text += "\tcontinued line " + std::to_string(i) + "\r\n";
    // Then megabytes of small fields.
    for (int i = 0; i < 200000; ++i)
        text += "X-F" + std::to_string(i) + ": v\r\n";
    text += "\r\nbody\r\n";
    ASSERT_EQ(Open(text), 0);
    EXPECT_LE(Value(Root(), "Subject").size(), kMimeValueMax);  // the cut may leave a blank that is trimmed
    EXPECT_GE(Value(Root(), "Subject").size(), kMimeValueMax - 1);
    EXPECT_EQ(Value(Root(), "Subject").substr(0, 21), "start continued line ");
    // Fields past kMimeMaxFields are dropped and HeaderLostFields reports the loss, yet the body
    // is still found after the empty line.
    EXPECT_EQ(Root().GetHeaderFields().size(), kMimeMaxFields);
    EXPECT_TRUE(m_Message.HeaderLostFields());
    EXPECT_EQ(Root().GetBody(), "\r\nbody\r\n");

    // A single line of megabytes, and blanks without a line end after a field.
    ASSERT_EQ(Open("X-Big: " + std::string(8 << 20, 'x') + "\r\nTo: t\r\n" + std::string(1 << 20, ' ')), 0);
    EXPECT_EQ(Value(Root(), "X-Big").size(), kMimeValueMax);
    EXPECT_EQ(Value(Root(), "To"), "t");
}

}  // namespace

namespace {

TEST(HeaderText, CommentsAndControlCharacters) {
    struct Case {
        const char* in;
        bool drop;
        bool upper;
        const char* out;
    } cases[] = {
        {"John (the man) <j@x>", true, false, "John  <j@x>"},
        {"John (the man) <j@x>", false, false, "John the man <j@x>"},
        {"\"a (q)\" (c) x", true, false, "\"a (q)\"  x"},
        {"x (a (b) c) y", true, false, "x  y"},
        {"x \\( y (z\\) w) v", true, false, "x \\( y  v"},
        {"a (b) \"c\" [d]", true, true, "A  \"c\" [d]"},
        {"stray ) paren", true, false, "stray  paren"},
    };
    // StripHeaderComments works in place. With drop set, each parenthesized comment goes together
    // with any comments nested in it, but the blanks around it stay. Quoted text and escaped
    // parentheses are left alone, and a stray closing parenthesis goes. Without drop, only the
    // parentheses go. With upper set, letters are raised outside quotes and brackets.
    for (const Case& c : cases) {
        std::string text = c.in;
        StripHeaderComments(text.data(), c.drop, c.upper);
        EXPECT_STREQ(text.c_str(), c.out) << c.in;
    }
    // The literal is split after \x01 so that b is not read as a further hex digit of the escape.
    char controls[] =
        "a\x01"
        "b\r\nc\nd\te\r\x7f";
    // Each control byte becomes C, except tab and a CR directly followed by LF. A lone LF, a lone
    // CR and the 0x7f byte all turn into C.
    SanitizeHeaderControlChars(controls);
    EXPECT_STREQ(controls, "aCb\r\ncCd\teCC");
    // FormatSpamAlert wraps the text in braces after the SPAM ALERT label.
    EXPECT_EQ(FormatSpamAlert("x"), "SPAM ALERT { x }");
}

}  // namespace
