/*
 * Exercises CSMTPBodyPart alone and as a child in a part tree: boundary creation, line-ending
 * normalisation, the header a child takes from its parent's boundary, base64 and quoted-printable
 * bodies, dot-stuffing, deep copies, and attachments whose file is missing or gone. A child's
 * header is read back through the parent's GetChildBodyPart, because the boundary inside it
 * belongs to the parent. Attachment cases write real files under a TempRoot, so the part reads
 * from disk only when its body is asked for.
 */
#include "mailclient/SMTPBodyPart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "MailClientTestSupport.h"
#include "TestSupport.h"
#include "mailclient/SMTPException.h"
#include "mailclient/SMTPMessage.h"

namespace {

using namespace qvEmailFramework;

TEST(SMTPBodyPart, BoundariesAreFreshUuidsAndCopiesKeepThem) {
    CSMTPBodyPart a, b;
    // A boundary is expected to be 36 characters, the length of a UUID in its hyphenated text
    // form, and two parts made one after another must not share one.
    EXPECT_EQ(a.GetBoundary().size(), 36u);
    EXPECT_NE(a.GetBoundary(), b.GetBoundary());
    // Copy construction keeps the source's boundary instead of drawing a new one.
    CSMTPBodyPart copy(a);
    EXPECT_EQ(copy.GetBoundary(), a.GetBoundary());
}

TEST(SMTPBodyPart, SetTextMakesEveryLineEndCrLfAndTheTypePlainText) {
    CSMTPBodyPart part;
    part.SetContentType("text/html");
    // The input has a bare CR, a bare LF and a CRLF, and each becomes CRLF; SetText also replaces
    // the text/html type set just before.
    part.SetText("a\rb\nc\r\nd");
    EXPECT_EQ(part.GetText(), "a\r\nb\r\nc\r\nd");
    EXPECT_EQ(part.GetContentType(), "text/plain");
}

TEST(SMTPBodyPart, ContentIdAndLocationExcludeEachOther) {
    CSMTPBodyPart root;
    CSMTPBodyPart child;
    child.SetContentLocation("here");
    // The later of the two setters wins: here that is the ID, so the header has Content-ID and no
    // Content-Location, and setting the location afterwards flips it back.
    child.SetContentID("<id@x>");
    root.AddChildBodyPart(child);
    std::string header = root.GetChildBodyPart(0)->GetHeader();
    EXPECT_NE(header.find("Content-ID: <id@x>\r\n"), std::string::npos);
    EXPECT_EQ(header.find("Content-Location:"), std::string::npos);
    root.GetChildBodyPart(0)->SetContentLocation("there");
    header = root.GetChildBodyPart(0)->GetHeader();
    EXPECT_EQ(header.find("Content-ID:"), std::string::npos);
    EXPECT_NE(header.find("Content-Location: there\r\n"), std::string::npos);
}

TEST(SMTPBodyPart, HeadersOfTextPartsAndAttachments) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "empty.bin", "");
    CSMTPBodyPart parent;
    CSMTPBodyPart text;
    text.SetText("hi");
    CSMTPBodyPart attachment;
    // SetFilename on an existing zero-byte file succeeds and turns the part into an attachment
    // with octet-stream type and base64 encoding.
    ASSERT_TRUE(attachment.SetFilename(root / "empty.bin"));
    parent.AddChildBodyPart(text);
    parent.AddChildBodyPart(attachment);
    const std::string& b = parent.GetBoundary();
    EXPECT_EQ(parent.GetChildBodyPart(0)->GetHeader(), "\r\n--" + b +
                                                           "\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                                                           "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
    // The second child's header starts with one more CRLF than the first's before the parent's
    // boundary.
    EXPECT_EQ(parent.GetChildBodyPart(1)->GetHeader(),
              "\r\n\r\n--" + b +
                  "\r\nContent-Type: application/octet-stream; name=\"empty.bin\"\r\nContent-Transfer-Encoding: "
                  "base64\r\nContent-Disposition: attachment; filename=\"empty.bin\"\r\n\r\n");
    // A 0-byte file: an empty body under a complete header.
    EXPECT_EQ(parent.GetChildBodyPart(1)->GetBody(true), "");
    // The parent's footer closes the multipart with its boundary followed by two dashes.
    EXPECT_EQ(parent.GetFooter(), "\r\n--" + b + "--");
}

TEST(SMTPBodyPart, AttachmentNamesCannotBreakTheHeader) {
    testsupport::TempRoot root;
    // The file name holds a double quote, then a CRLF, then text shaped like a header line.
    const std::string path = root / "a\"b\r\nX-Evil: 1.txt";
    testsupport::WriteFile(path, "x");
    CSMTPBodyPart parent;
    CSMTPBodyPart attachment;
    ASSERT_TRUE(attachment.SetFilename(path));
    parent.AddChildBodyPart(attachment);
    std::string header = parent.GetChildBodyPart(0)->GetHeader();
    // In the header the quote comes out backslash-escaped and the CR and LF are dropped, so the
    // trailing text stays inside the quoted name and no new header line starts.
    EXPECT_NE(header.find("name=\"a\\\"bX-Evil: 1.txt\""), std::string::npos) << header;
    EXPECT_EQ(header.find("\nX-Evil"), std::string::npos);
}

TEST(SMTPBodyPart, BodiesInTheirTransferEncodings) {
    CSMTPBodyPart part;
    std::string line;
    // Each "YWFh" encodes three 'a' bytes, so 19 of them are the 76 characters of one full base64
    // line, made from 57 bytes.
    for (int i = 0; i < 19; ++i)
        line += "YWFh";
    part.m_bBase64 = 1;
    part.SetText(std::string(57, 'a'));
    // 57 bytes fill exactly one line, ended by CRLF; 58 bytes spill one byte, "YQ==", onto a
    // second line with no CRLF after it.
    EXPECT_EQ(part.GetBody(true), line + "\r\n");
    part.SetText(std::string(58, 'a'));
    EXPECT_EQ(part.GetBody(true), line + "\r\nYQ==");
    // With base64 off the part uses quoted-printable, which writes each CRLF as =0D=0A; the text
    // then has only one line start, so only the first dot is doubled.
    part.m_bBase64 = 0;
    part.SetText(".start\n.\nend");
    EXPECT_EQ(part.GetBody(true), "..start=0D=0A.=0D=0Aend");
    // With quoted-printable also off the CRLFs stay, both dots begin lines and both are doubled;
    // GetBody(false) returns the same text without dot-stuffing.
    part.m_bQuotedPrintable = 0;
    EXPECT_EQ(part.GetBody(true), "..start\r\n..\r\nend");
    EXPECT_EQ(part.GetBody(false), ".start\r\n.\r\nend");
}

TEST(SMTPBodyPart, DotStuffing) {
    // Each pair is input and expected output: a dot at the start of the text or after a CRLF is
    // doubled, while a dot inside a line, as in "a.b", is left alone.
    const std::pair<std::string, std::string> cases[] = {
        {".", ".."},       {".\r\nx", "..\r\nx"},    {"a\r\n.b\r\n.", "a\r\n..b\r\n.."},
        {".abc", "..abc"}, {"a.b\r\nc", "a.b\r\nc"},
    };
    for (const auto& [text, stuffed] : cases) {
        std::string out = text;
        DotStuffText(out);
        EXPECT_EQ(out, stuffed);
    }
}

TEST(SMTPBodyPart, DeepCopiesOwnTheirChildren) {
    auto source = std::make_unique<CSMTPBodyPart>();
    CSMTPBodyPart child;
    child.SetText("one");
    source->AddChildBodyPart(child);
    // Changing the local child after adding it must not change the first stored child, whose text
    // stays "one".
    child.SetText("two");
    source->AddChildBodyPart(child);
    CSMTPBodyPart copy(*source);
    ASSERT_EQ(copy.GetNumberOfChildBodyParts(), 2);
    // The copy's children point back to the copy as their parent and are new objects, not the
    // source's.
    EXPECT_EQ(copy.GetChildBodyPart(0)->GetParentBodyPart(), &copy);
    EXPECT_NE(copy.GetChildBodyPart(1), source->GetChildBodyPart(1));
    // Destroying the source shows that the copy's children do not depend on it.
    source.reset();
    EXPECT_EQ(copy.GetChildBodyPart(1)->GetText(), "two");
    // Indexing past the last child throws std::out_of_range instead of returning null.
    EXPECT_THROW(copy.GetChildBodyPart(2), std::out_of_range);
    // The content-type search ignores case: "TEXT/PLAIN" finds the first text child.
    EXPECT_EQ(copy.FindFirstBodyPart("TEXT/PLAIN"), copy.GetChildBodyPart(0));
}

// A part copied out of a message outlives it; a part assigned to in a tree stays under its own parent.
TEST(SMTPBodyPart, ACopyHasNoParentAndAnAssignedPartStaysInItsTree) {
    CSMTPBodyPart copy;
    {
        CSMTPMessage message;
        CSMTPBodyPart text;
        text.SetText("hi");
        message.AddBodyPart(text);
        // Copy assignment from a part inside a message leaves the target without a parent, just as
        // copy construction does below.
        copy = *message.GetBodyPart(0);
        CSMTPBodyPart constructed(*message.GetBodyPart(0));
        EXPECT_EQ(constructed.GetParentBodyPart(), nullptr);
    }
    EXPECT_EQ(copy.GetParentBodyPart(), nullptr);
    // With no parent there is no boundary between the leading "--" and the CRLF.
    EXPECT_EQ(copy.GetHeader().rfind("\r\n--\r\nContent-Type: text/plain", 0), 0u);

    CSMTPBodyPart root;
    root.AddChildBodyPart(CSMTPBodyPart());
    *root.GetChildBodyPart(0) = copy;
    EXPECT_EQ(root.GetChildBodyPart(0)->GetParentBodyPart(), &root);
    EXPECT_EQ(root.GetChildBodyPart(0)->GetHeader().rfind("\r\n--" + root.GetBoundary() + "\r\n", 0), 0u);
}

TEST(SMTPBodyPart, MissingOrUnreadableAttachments) {
    mailtest::FrameworkScope scope;
    testsupport::TempRoot root;
    CSMTPBodyPart part;
    // A missing file makes SetFilename fail and leaves the part as plain text.
    EXPECT_FALSE(part.SetFilename(root / "missing.bin"));
    EXPECT_EQ(part.GetContentType(), "text/plain");

    testsupport::WriteFile(root / "gone.bin", "x");
    ASSERT_TRUE(part.SetFilename(root / "gone.bin"));
    ::unlink((root / "gone.bin").c_str());
    try {
        part.GetBody(true);
        FAIL() << "an attachment that cannot be read must not give an empty body";
    } catch (const CSMTPException& e) {
        // The exception's code is checked as two fields: its low 16 bits and the 13 bits above
        // them.
        EXPECT_EQ(e.m_hr & 0xFFFF, 2u);
        EXPECT_EQ((e.m_hr >> 16) & 0x1FFF, 7u);
    }
}

}  // namespace
