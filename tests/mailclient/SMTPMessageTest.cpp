/*
 * Builds CSMTPMessage objects and checks the text they produce: header lines and their order,
 * encoded and folded subjects, escaped display names, the zone in the Date line, multipart trees
 * for attachments and HTML bodies, deep copies, saving to a file, and reading To addresses out of
 * a message file within a size bound. Each test runs in a fixture holding a
 * mailtest::FrameworkScope, whose log is counted to check what errors were reported. Two helpers
 * split header text on CRLF and switch the process time zone for the length of a scope.
 */
#include "mailclient/SMTPMessage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "MailClientTestSupport.h"
#include "TestSupport.h"
#include "mailclient/SMTPException.h"

namespace {

using namespace qvEmailFramework;

// Splits on CRLF; text after the last CRLF becomes a final line, but a trailing CRLF adds no empty
// line, so "a\r\nb" and "a\r\nb\r\n" both give {"a", "b"}.
std::vector<std::string> Lines(const std::string& block) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = block.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(block.substr(start, end - start));
    if (start < block.size())
        lines.push_back(block.substr(start));
    return lines;
}

// Runs with the local time zone set by a POSIX TZ text; restored afterwards.
class TimeZone {
  public:
    // Records whether TZ was set at all, so that an unset variable is restored by unsetting it;
    // tzset makes the C library reread TZ for later local time conversions.
    explicit TimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        m_Had = old != nullptr;
        if (old)
            m_Old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (m_Had)
            ::setenv("TZ", m_Old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    bool m_Had = false;
    std::string m_Old;
};

class SMTPMessageTest : public ::testing::Test {
  protected:
    mailtest::FrameworkScope m_Scope;
};

TEST_F(SMTPMessageTest, HeaderOfASimpleMessage) {
    CSMTPMessage message;
    message.m_From = CSMTPAddress("Sender <from@example.test>");
    message.AddRecipient(CSMTPAddress("to@example.test"));
    message.m_sSubject = "Test";
    std::vector<std::string> lines = Lines(message.FormHeader());
    // Seven lines, because Content-Type is folded onto a second line that starts with a tab, and
    // Date comes last.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "From: \"Sender\" <from@example.test>");
    EXPECT_EQ(lines[1], "To: to@example.test");
    // The subject is encoded even when it is plain ASCII.
    EXPECT_EQ(lines[2], "Subject: =?iso-8859-1?Q?Test?=");
    EXPECT_EQ(lines[3], "X-Mailer: TarvikAntispam Gateway v.1, 0, 0, 1 on testhost");
    EXPECT_EQ(lines[4], "Content-Type: text/plain;");
    EXPECT_EQ(lines[5], "\tcharset=iso-8859-1");
    // Only the shape of the date is checked, since it holds the current time.
    EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(Date: \w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
        << lines[6];
}

TEST_F(SMTPMessageTest, OptionalHeaderLines) {
    CSMTPMessage message;
    for (const char* to : {"a@x.test", "b@x.test", "c@x.test"})
        message.AddRecipient(CSMTPAddress(to));
    message.AddRecipient(CSMTPAddress("cc@x.test"), CSMTPMessage::CC);
    message.AddRecipient(CSMTPAddress("hidden@x.test"), CSMTPMessage::BCC);
    message.m_ReplyTo = CSMTPAddress("reply@x.test");
    message.m_nPriority = 2;
    message.AddCustomHeader("X-Custom: yes\r\nX-Evil: 1");
    std::string header = message.FormHeader();
    // Three To recipients are joined by commas and folded one per line, each continuation starting
    // with a blank; the BCC recipient must appear nowhere in the header.
    EXPECT_NE(header.find("To: a@x.test,\r\n b@x.test,\r\n c@x.test\r\n"), std::string::npos);
    EXPECT_NE(header.find("Cc: cc@x.test\r\n"), std::string::npos);
    EXPECT_EQ(header.find("hidden"), std::string::npos);
    // A priority of 2 is written as X-Priority 3, while 0 and 4, tried below, give no X-Priority
    // line.
    EXPECT_NE(header.find("X-Priority: 3\r\n"), std::string::npos);
    // The CRLF inside the custom header is dropped, so it cannot start another header line, and no
    // blank line can end the header early.
    EXPECT_NE(header.find("X-Custom: yesX-Evil: 1\r\n"), std::string::npos);
    EXPECT_EQ(header.find("\r\n\r\n"), std::string::npos);
    size_t reply = header.find("Reply-To: reply@x.test\r\n");
    ASSERT_NE(reply, std::string::npos);
    EXPECT_LT(header.find("Content-Type:"), reply);
    EXPECT_LT(reply, header.find("Date:"));
    for (int priority : {0, 4}) {
        message.m_nPriority = priority;
        EXPECT_EQ(message.FormHeader().find("X-Priority"), std::string::npos);
    }
}

TEST_F(SMTPMessageTest, DisplayNamesCannotBreakTheHeader) {
    CSMTPAddress address("Eve \"the\\\r\nBcc: x@y", "eve@x.test");
    // The quote and the backslash are escaped with a backslash and the CR LF is dropped, so the
    // Bcc text stays inside the quoted name.
    EXPECT_EQ(address.FormatAddress(), "\"Eve \\\"the\\\\Bcc: x@y\" <eve@x.test>");
    // An address holding a line break and angle brackets is not accepted for the envelope.
    EXPECT_FALSE(CSMTPAddress("", "a@b>\r\nRCPT TO:<c@d").IsSafeForEnvelope());
    EXPECT_TRUE(CSMTPAddress("", "a@b.test").IsSafeForEnvelope());
}

TEST_F(SMTPMessageTest, SubjectIsAlwaysEncodedAndCutOnCharacterBoundaries) {
    // An empty subject still gives an encoded word with nothing between ?Q? and ?=.
    EXPECT_EQ(EncodeSubjectHeader("", "iso-8859-1"),
              "Subject: =?iso-8859-1?Q?"
              "?=");
    // 78 characters fit one encoded word; 79 are split as 52 on the Subject line and 27 on a
    // continuation line starting with a blank, so the first line is 24 + 52 + 2 = 78 characters.
    EXPECT_EQ(Lines(EncodeSubjectHeader(std::string(78, 's'), "iso-8859-1")).size(), 1u);
    std::vector<std::string> two = Lines(EncodeSubjectHeader(std::string(79, 's'), "iso-8859-1"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], "Subject: =?iso-8859-1?Q?" + std::string(52, 's') + "?=");
    EXPECT_EQ(two[1], " =?iso-8859-1?Q?" + std::string(27, 's') + "?=");

    // 57-byte pieces for UTF-8 would split the two-byte characters; each word must hold whole ones.
    std::string umlauts;
    for (int i = 0; i < 60; ++i)
        umlauts += "\xC3\xA4";
    // Each encoded word is taken from between ?Q? and ?=; its length being a multiple of six and
    // its leading =C3 show no character was split across two words.
    for (const std::string& line : Lines(EncodeSubjectHeader(umlauts, "UTF-8"))) {
        size_t start = line.find("?Q?") + 3;
        std::string word = line.substr(start, line.rfind("?=") - start);
        EXPECT_EQ(word.size() % 6, 0u) << line;  // "=C3=A4" per character
        EXPECT_EQ(word.substr(0, 3), "=C3") << line;
    }
}

TEST_F(SMTPMessageTest, LongLinesFoldBeforeABlankSoThatUnfoldingRestoresThem) {
    // A 152-character line whose only blanks are after the colon, between the two long words and
    // before the address.
    std::string from = "From: \"" + std::string(60, 'n') + " " + std::string(60, 'm') + "\" <someone@example.test>";
    std::string folded = FoldHeaderLine(from);
    for (const std::string& line : Lines(folded))
        EXPECT_LE(line.size(), 78u) << line;
    // Removing each CRLF must give back the original line, which holds only if every fold was
    // placed before an existing blank.
    std::string unfolded = folded;
    for (size_t at; (at = unfolded.find("\r\n")) != std::string::npos;)
        unfolded.erase(at, 2);
    EXPECT_EQ(unfolded, from);
    // A line with no blank cannot be folded and comes back as it is, even past 78 characters.
    EXPECT_EQ(FoldHeaderLine(std::string(100, 'x')), std::string(100, 'x'));
}

TEST_F(SMTPMessageTest, DateZoneTakesItsSignFromTheOffset) {
    const std::pair<const char*, const char*> zones[] = {
        {"IST-5:30", "+0530"}, {"NST3:30", "-0330"}, {"XST0:30", "-0030"}, {"UTC0", "+0000"}};
    for (const auto& [tz, text] : zones) {
        TimeZone zone(tz);
        CSMTPMessage message;
        std::string date = message.FormDateHeader();
        // The last seven characters are the signed four-digit zone followed by CRLF.
        EXPECT_EQ(date.substr(date.size() - 7), std::string(text) + "\r\n") << tz;
    }
}

TEST_F(SMTPMessageTest, AttachmentsMakeTheMessageMultipart) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "report.zip", "PK");
    CSMTPMessage message;
    message.SetPlainTextBody("body text");
    // The list is split at the semicolon with the blanks around it ignored; the missing file is
    // skipped, so the count is 1.
    EXPECT_EQ(message.AddMultipleAttachments(root / "report.zip" + " ; " + root / "missing.zip"), 1);
    EXPECT_TRUE(message.GetMultipart());
    // Adding the attachment makes the message multipart: the plain text becomes part 0 and the
    // file part 1, titled by its file name.
    ASSERT_EQ(message.GetNumberOfBodyParts(), 2);
    EXPECT_EQ(message.GetBodyPart(0)->GetText(), "body text");
    EXPECT_EQ(message.GetBodyPart(1)->GetTitle(), "report.zip");
    std::string header = message.FormHeader();
    // The header's boundary must be the one the root part uses.
    EXPECT_NE(header.find("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" +
                          message.GetRootPart().GetBoundary() + "\"\r\n"),
              std::string::npos);

    message.SetMultipart(false);
    message.SetMultipart(true);
    EXPECT_EQ(message.GetNumberOfBodyParts(), 1);  // the old children went; the preamble's text moved into a child
}

TEST_F(SMTPMessageTest, HtmlBodyAndPlainTextInOneContainer) {
    CSMTPMessage message;
    message.SetHtmlBody("<html><BODY class=x><p>Hi</p> there</body></html>", "http://base/");
    EXPECT_TRUE(message.GetMultipart());
    EXPECT_EQ(message.GetHtmlBody(), "<html><BODY class=x><p>Hi</p> there</body></html>");
    // HtmlToPlainText drops the tags, so the plain-text part reads "Hi there"; both bodies share
    // one container, with the base URL kept as Content-Base on part 0.
    message.SetPlainTextBody(HtmlToPlainText(message.GetHtmlBody()));
    ASSERT_EQ(message.GetNumberOfBodyParts(), 2);
    EXPECT_EQ(message.GetBodyPart(1)->GetText(), "Hi there");
    EXPECT_NE(message.GetBodyPart(0)->GetHeader().find("Content-Base: http://base/\r\n"), std::string::npos);
}

TEST_F(SMTPMessageTest, AddressLists) {
    std::vector<CSMTPAddress> list;
    // Entries are split at ; and , outside quotes; the empty entry is skipped and the entry with
    // an unclosed quote gives no address, leaving 2.
    EXPECT_EQ(CSMTPMessage::ParseAddressList("\"Doe, Jo\" <jo@x.test>; ann@y.test, , \"open <z@z.test>", list), 2);
    EXPECT_EQ(list[0].m_sFriendlyName, "Doe, Jo");
    EXPECT_EQ(list[0].m_sEmailAddress, "jo@x.test");
    EXPECT_EQ(list[1].m_sEmailAddress, "ann@y.test");
    // The domain is the part after the @.
    EXPECT_EQ(list[1].m_sDomain, "y.test");

    CSMTPMessage message;
    // Type 3 is refused with -1 and nothing is stored under it.
    EXPECT_EQ(message.AddRecipient(CSMTPAddress("a@x.test"), 3), -1);
    EXPECT_EQ(message.GetNumberOfRecipients(3), 0);
    EXPECT_TRUE(message.AddMultipleRecipients("a@x.test;b@x.test", CSMTPMessage::CC));
    EXPECT_EQ(message.GetNumberOfRecipients(CSMTPMessage::CC), 2);
    EXPECT_THROW(message.GetRecipient(2, CSMTPMessage::CC), std::out_of_range);
    message.RemoveRecipient(0, CSMTPMessage::CC);
    EXPECT_EQ(message.GetRecipient(0, CSMTPMessage::CC).m_sEmailAddress, "b@x.test");
}

TEST_F(SMTPMessageTest, CopiesAreDeep) {
    CSMTPMessage source;
    source.SetPlainTextBody("text");
    source.SetMultipart(true);
    CSMTPMessage copy(source);
    copy.GetBodyPart(0)->SetText("changed");
    EXPECT_EQ(source.GetBodyPart(0)->GetText(), "text");
    // The copy's parts are new objects whose parent pointer leads to the copy's own root, not the
    // source's.
    EXPECT_EQ(copy.GetBodyPart(0)->GetParentBodyPart(), &copy.GetRootPart());
}

TEST_F(SMTPMessageTest, SaveToFileWritesHeaderAndTreeWhole) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "a.txt", ".line\r\n");
    CSMTPMessage message;
    message.m_From = CSMTPAddress("f@x.test");
    message.SetPlainTextBody(".dot");
    message.AddMultipleAttachments(root / "a.txt");
    ASSERT_TRUE(message.SaveToFile(root / "out.eml"));
    std::string saved = testsupport::ReadFile(root / "out.eml");
    const std::string& b = message.GetRootPart().GetBoundary();
    // The saved file holds the header, a blank line, the MIME preamble text and then the first
    // boundary.
    EXPECT_NE(saved.find("\r\n\r\nThis is a multi-part message in MIME format\r\n--" + b), std::string::npos);
    EXPECT_NE(saved.find("\r\n\r\n.dot\r\n\r\n--" + b), std::string::npos);  // no dot-stuffing in a file
    EXPECT_NE(saved.find("LmxpbmUNCg=="), std::string::npos);
    // The file ends with the closing boundary, "--" + boundary + "--", four characters longer than
    // the boundary, with nothing after it.
    EXPECT_EQ(saved.substr(saved.size() - b.size() - 4), "--" + b + "--");

    // Nothing is left behind when the attachment cannot be read.
    ::unlink((root / "a.txt").c_str());
    // SaveToFile raises here instead of returning false, and the access check shows no partial
    // other.eml is left.
    EXPECT_THROW(message.SaveToFile(root / "other.eml"), CSMTPException);
    EXPECT_NE(::access((root / "other.eml").c_str(), F_OK), 0);
}

TEST_F(SMTPMessageTest, EnvelopeFromAMessageFile) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "m.eml",
                           "From: a@x.test\r\nTo: one@x.test,\r\n\ttwo@x.test\r\nSubject: s\r\nTo: three@x.test\r\n\r\n"
                           "To: body@x.test\r\n");
    // Only To lines in the header count: a folded value is joined with a blank in place of the
    // line break, separate To lines are joined with a semicolon, and the To line after the blank
    // line is ignored.
    EXPECT_EQ(CSMTPMessage::LoadEnvelopeFromFile(root / "m.eml"), "one@x.test, two@x.test;three@x.test");
    // A file that cannot be opened, like an empty one, yields a single blank; the missing file
    // also leaves one log line.
    EXPECT_EQ(CSMTPMessage::LoadEnvelopeFromFile(root / "missing.eml"), " ");
    EXPECT_EQ(m_Scope.Log().Count("could not open mail file:"), 1);
    testsupport::WriteFile(root / "empty.eml", "");
    EXPECT_EQ(CSMTPMessage::LoadEnvelopeFromFile(root / "empty.eml"), " ");
}

// A header line, a To value folded over many lines, or a header of short lines, of more than 1 MiB ends the
// reading with an error; the body is never read.
TEST_F(SMTPMessageTest, EnvelopeReadingIsBounded) {
    testsupport::TempRoot root;
    const std::string mib(1024 * 1024, 'a');
    std::string folded = "To: first@x.test";
    // The folded To value and the run of short lines each grow past 2 MiB, so only the total
    // header size, not any single line, can pass the bound.
    while (folded.size() <= 2 * mib.size())
        folded += ",\r\n more@x.test";
    std::string padded;
    while (padded.size() <= 2 * mib.size())
        padded += "X-Pad: short line\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"To: " + mib + "@x.test", "mail file header line longer than 1048576 bytes"},
        {"X-Other: " + mib + "\r\nTo: a@x.test\r\n\r\n", "mail file header line longer than 1048576 bytes"},
        {folded + "\r\n\r\n", "mail file header longer than 1048576 bytes"},
        {padded + "To: late@x.test\r\n\r\n", "mail file header longer than 1048576 bytes"},
    };
    for (const auto& [content, error] : cases) {
        testsupport::WriteFile(root / "big.eml", content);
        const std::string entry = error + ": \"" + root / "big.eml" + "\"";
        // All cases share one file name, so counting before and after isolates the one log line
        // each case adds.
        const int before = m_Scope.Log().Count(entry);
        EXPECT_EQ(CSMTPMessage::LoadEnvelopeFromFile(root / "big.eml"), " ");
        EXPECT_EQ(m_Scope.Log().Count(entry), before + 1) << error;
    }
    // A header within bounds followed by a 2 MiB body is read as usual.
    testsupport::WriteFile(root / "body.eml", "To: a@x.test\r\n\r\n" + mib + mib);
    EXPECT_EQ(CSMTPMessage::LoadEnvelopeFromFile(root / "body.eml"), "a@x.test");
}

}  // namespace
