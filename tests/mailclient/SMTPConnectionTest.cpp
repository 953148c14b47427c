/*
 * Drives CSMTPConnection against local fake SMTP peers on loopback ports. ScriptedPeer runs a
 * hand-written server side of the exchange, while FakeSmtpServer answers each command line from a
 * handler and keeps the lines and message data it received. Each test runs Connect, SendMessage or
 * SendSingleMessage and then checks the return value, the last reply code and text, what the
 * server received, and what the FrameworkScope log recorded. Cases cover replies split or dripped
 * across reads, reply-code rules, the choice and encoding of authentication methods, DSN
 * parameters, refused recipients, line breaks in command fields, attachment files that change,
 * chunked sending with a progress hook, and FIFOs given as files.
 */
#include "mailclient/SMTPConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "MailClientTestSupport.h"
#include "TestSupport.h"
#include "foundation/Codecs.h"
#include "mailclient/SMTPException.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"

namespace {

using namespace qvEmailFramework;
using mailtest::FakeSmtpServer;
using mailtest::PeerConnection;
using mailtest::ScriptedPeer;

// Encodes without line breaks so the result can be compared with one command line as the server
// received it.
std::string Base64(const std::string& bytes) {
    CBase64Codec coder;
    coder.Encode(bytes.data(), bytes.size(), CBase64Codec::kNoLineBreaks);
    return coder.GetString();
}

// Exact match against whole received lines; FakeSmtpServer's lines are compared here without their
// CRLF.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A message with one recipient and a short text.
CSMTPMessage SimpleMessage(const std::string& to = "to@x.test") {
    CSMTPMessage message;
    message.m_From = CSMTPAddress("from@x.test");
    message.AddRecipient(CSMTPAddress(to));
    message.m_sSubject = "s";
    // The body has a line holding a lone dot, so every send of this message exercises dot-stuffing
    // on the wire.
    message.SetPlainTextBody("hello\n.\nbye");
    return message;
}

// A session that records the progress hook's calls and may stop a transfer.
class RecordingSession : public CSMTPConnection {
  public:
    // Returns true, so sending goes on, while stopAt is 0 or fewer than stopAt calls are recorded:
    // with stopAt 2 the first call returns true and the second false.
    bool OnSendProgress(uint64_t sent, uint64_t total) override {
        calls.emplace_back(sent, total);
        return stopAt == 0 || calls.size() < stopAt;
    }
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    size_t stopAt = 0;
};

// Each test gets a FrameworkScope, whose Log() is read to count logged lines.
class SMTPConnectionTest : public ::testing::Test {
  protected:
    mailtest::FrameworkScope m_Scope;
};

TEST_F(SMTPConnectionTest, MultiLineRepliesArrivingInPiecesAreReadWhole) {
    // The greeting is split mid-line and mid-word across three sends 50 ms apart, so the client
    // has to keep reading until it has a line with a space after the code.
    ScriptedPeer peer([](PeerConnection& c) {
        c.Send("220-first line\r\n220-sec");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.Send("ond line\r\n220 last");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.Send(" line\r\n");
        c.ReadLine();
        // The reply to the client's next command is 1000 bytes of text and must also be read
        // whole.
        c.Send("250 " + std::string(1000, 'x') + "\r\n");
        c.ReadLine();
        c.Send("221 bye\r\n");
    });
    CSMTPConnection session;
    ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, peer.Port()));
    // Connect ends on the 250 reply, whose stored text is "250 " plus the 1000 x's, 1004 bytes,
    // without its CRLF.
    EXPECT_EQ(session.GetLastCommandResponseCode(), 250);
    EXPECT_EQ(session.GetLastCommandResponse().size(), 1004u);
    // The greeting is logged once, reassembled, with its inner CRLFs kept and the final one
    // dropped.
    EXPECT_EQ(m_Scope.Log().Count("220-first line\r\n220-second line\r\n220 last line"), 1);
    EXPECT_TRUE(session.Disconnect(true));
}

TEST_F(SMTPConnectionTest, ABareCodeCompletesAReplyAndSilenceEndsTheRead) {
    // A greeting of just the code and CRLF counts as a complete reply.
    FakeSmtpServer bare(nullptr, "220\r\n");
    CSMTPConnection session;
    EXPECT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, bare.Port()));
    EXPECT_EQ(session.GetLastCommandResponseCode(), 250);
    session.Disconnect(true);

    // This peer sends a line without CRLF and closes, so the read ends on silence instead of a
    // full line, and Connect fails.
    ScriptedPeer quiet([](PeerConnection& c) {
        c.Send("220 partial");
        c.ClientClosed();
    });
    CSMTPConnection other;
    // m_nTimeout counts milliseconds; it is set low so that the failing read ends quickly.
    other.m_nTimeout = 300;
    EXPECT_FALSE(other.Connect("127.0.0.1", 0, nullptr, nullptr, quiet.Port()));
    EXPECT_EQ(m_Scope.Log().Count(" Connect, An unexpected SMTP login response was received :220 partial"), 1);
}

// The last line's code is the reply's, and a reply whose lines carry different codes fails its step.
TEST_F(SMTPConnectionTest, AReplyWhoseLinesDisagreeFailsItsStep) {
    struct Case {
        std::string greeting;
        std::string endOfData;
        int code;  // the reply code the failed step leaves
    };
    // In the first two cases the lines of the end-of-data reply carry different codes: the step
    // takes the last line's code, 554 or 250, and fails either way. In the third the greeting
    // disagrees, so Connect itself fails.
    const Case cases[] = {
        {"220 fake\r\n", "250-queued\r\n554 rejected after all\r\n", 554},
        {"220 fake\r\n", "554-rejected\r\n250 queued after all\r\n", 250},
        {"220-fake\r\n421 going away\r\n", "", 421},
    };
    for (const Case& test : cases) {
        FakeSmtpServer server(
            [&test](const std::string& line) -> std::string { return line == "." ? test.endOfData : "default"; },
            test.greeting);
        CSMTPConnection session;
        if (test.endOfData.empty()) {
            EXPECT_FALSE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
        } else {
            ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
            CSMTPMessage message = SimpleMessage();
            EXPECT_FALSE(session.SendMessage(message)) << test.endOfData;
            EXPECT_EQ(session.GetLastCommandResponseCode(), test.code);
            // The stored reply is the whole multi-line text with its inner CRLF; only the final
            // CRLF is stripped.
            EXPECT_EQ(session.GetLastCommandResponse(), test.endOfData.substr(0, test.endOfData.size() - 2));
            session.Disconnect(true);
        }
        server.Join();
    }
    // Each of the three cases logs the code mismatch once.
    EXPECT_EQ(m_Scope.Log().Count("CSMTPConnection::ReadResponse, the lines of the reply carry different codes"), 3);
    EXPECT_EQ(m_Scope.Log().Count("An unexpected end of message response was received: 250-queued"), 1);
    EXPECT_EQ(m_Scope.Log().Count(" Connect, An unexpected SMTP login response was received :220-fake"), 1);
}

// One deadline covers the whole reply: a server that sends its reply a byte at a time, each well within the
// time-out, is given up once the time-out is over, and the step fails with the time-out's code.
TEST_F(SMTPConnectionTest, AServerThatDripsItsReplyIsGivenUpInTime) {
    bool greetingLeftFirst = false;
    // After one complete continuation line, 40 more bytes are dripped 100 ms apart, about 4 s in
    // all, against a 400 ms time-out.
    ScriptedPeer greeting([&](PeerConnection& c) {
        c.Send("220-hi\r\n");
        greetingLeftFirst = c.Drip(std::string(40, 'x'), 100);
    });
    CSMTPConnection session;
    session.m_nTimeout = 400;
    EXPECT_FALSE(session.Connect("127.0.0.1", 0, nullptr, nullptr, greeting.Port()));
    greeting.Join();
    EXPECT_TRUE(greetingLeftFirst);
    // The logged reply holds what was read before the deadline, at least the first dripped byte.
    EXPECT_EQ(m_Scope.Log().Count(" Connect, An unexpected SMTP login response was received :220-hi\r\nx"), 1);

    bool endLeftFirst = false;
    ScriptedPeer server([&](PeerConnection& c) {
        c.Send("220 fake\r\n");
        // Answers every command with 250 until DATA, then reads the message up to the end-of-data
        // line and drips an unfinished reply to it.
        for (std::string line; !(line = c.ReadLine()).empty();) {
            if (line != "DATA\r\n") {
                c.Send("250 ok\r\n");
                continue;
            }
            c.Send("354 go ahead\r\n");
            std::string data;
            c.ReadUntil("\r\n.\r\n", data);
            c.Send("250-queued\r\n");
            endLeftFirst = c.Drip(std::string(40, 'x'), 100);
            return;
        }
    });
    CSMTPConnection sender;
    sender.m_nTimeout = 400;
    ASSERT_TRUE(sender.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
    CSMTPMessage message = SimpleMessage();
    EXPECT_FALSE(sender.SendMessage(message));
    // The failed step leaves the time-out as its last error.
    EXPECT_EQ(platform::GetLastError(), platform::win32::kWsaEtimedout);
    sender.Disconnect(false);
    server.Join();
    EXPECT_TRUE(endLeftFirst);
}

// A server that never greets gets its QUIT, but is not waited for a whole time-out more: the attempt ends soon
// after the greeting's time-out. The bounds are generous; a second full wait would pass the upper one.
TEST_F(SMTPConnectionTest, AGreetingThatTimesOutIsNotFollowedByASecondWholeWait) {
    bool quitSent = false;
    ScriptedPeer silent([&quitSent](PeerConnection& c) {
        // Records whether the first line the client sends, after it gives up on the greeting, is
        // QUIT.
        quitSent = c.ReadLine() == "QUIT\r\n";
        c.ClientClosed();
    });
    CSMTPConnection session;
    // With a 5000 ms time-out the attempt must last at least that long and end before 9000 ms,
    // well short of the 10000 ms a second full wait would take.
    session.m_nTimeout = 5000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.Connect("127.0.0.1", 0, nullptr, nullptr, silent.Port()));
    const auto took = std::chrono::steady_clock::now() - start;
    silent.Join();
    EXPECT_TRUE(quitSent);
    EXPECT_GE(took, std::chrono::milliseconds(5000));
    EXPECT_LT(took, std::chrono::milliseconds(9000));
    EXPECT_FALSE(session.IsConnected());
}

TEST_F(SMTPConnectionTest, NobodyListening) {
    // A free loopback port with no listener makes the connection itself fail.
    uint16_t port = static_cast<uint16_t>(testsupport::FreeLoopbackPort());
    CSMTPConnection session;
    EXPECT_FALSE(session.Connect("127.0.0.1", 0, nullptr, nullptr, port));
    EXPECT_FALSE(session.IsConnected());
    EXPECT_EQ(m_Scope.Log().Count("An unexpected SMTP login response was received"), 1);
    // Even the failed Connect logs one QUIT send; the later Disconnect on an unconnected session
    // returns false and logs none.
    EXPECT_EQ(m_Scope.Log().Count("Tarvik  SMTP Services send QUIT"), 1);
    EXPECT_FALSE(session.Disconnect(true));  // not connected: nothing sent
    EXPECT_EQ(m_Scope.Log().Count("Tarvik  SMTP Services send QUIT"), 1);
}

TEST_F(SMTPConnectionTest, AutomaticMethodFollowsTheEhloReplyInAnyCaseAndOnItsLastLine) {
    struct Case {
        std::string ehlo;
        std::string firstAuthLine;  // empty: no AUTH command
    };
    // Going by these cases, CRAM-MD5 is preferred over LOGIN and PLAIN, and LOGIN over PLAIN; the
    // AUTH line is matched in lower case too and also when it is the reply's final line; with no
    // AUTH line no AUTH command is sent.
    const Case cases[] = {
        {"250-fake\r\n250-AUTH LOGIN PLAIN CRAM-MD5\r\n250 HELP\r\n", "AUTH CRAM-MD5"},
        {"250-fake\r\n250-auth plain login\r\n250 HELP\r\n", "AUTH LOGIN"},
        {"250-fake\r\n250 AUTH PLAIN\r\n", "AUTH PLAIN"},
        {"250-fake\r\n250 HELP\r\n", ""},
    };
    for (const Case& test : cases) {
        FakeSmtpServer server(
            [](const std::string& line) -> std::string {
                // Every AUTH attempt is refused with 535, so Connect fails whenever one was sent,
                // and lines[1] is the first AUTH command after EHLO.
                if (line.rfind("AUTH", 0) == 0)
                    return "535 no\r\n";
                return "default";
            },
            "220 fake\r\n", test.ehlo);
        CSMTPConnection session;
        bool connected = session.Connect("127.0.0.1", CSMTPConnection::AUTH_AUTO, "u", "p", server.Port());
        session.Disconnect(true);
        server.Join();
        std::vector<std::string> lines = server.Lines();
        if (test.firstAuthLine.empty()) {
            EXPECT_TRUE(connected);
            EXPECT_EQ(lines.size(), 2u);  // EHLO and QUIT
        } else {
            EXPECT_FALSE(connected);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[1], test.firstAuthLine);
        }
    }
}

TEST_F(SMTPConnectionTest, NoSupportedMethodRaises547) {
    // The server offers only methods the client does not support.
    FakeSmtpServer server(nullptr, "220 fake\r\n", "250-fake\r\n250-AUTH XOAUTH2 GSSAPI\r\n250 HELP\r\n");
    CSMTPConnection session;
    try {
        session.Connect("127.0.0.1", CSMTPConnection::AUTH_AUTO, "u", "p", server.Port());
        FAIL();
    } catch (const CSMTPException& e) {
        // The low bits 0x223 are 547 in decimal, the code the test name gives.
        EXPECT_EQ(e.m_hr, 0x80040223u);
    }
    // The exception leaves the session connected, so Disconnect still succeeds afterwards.
    EXPECT_TRUE(session.IsConnected());
    EXPECT_TRUE(session.Disconnect(true));
}

TEST_F(SMTPConnectionTest, LoginAcceptsAnyPromptWordingAndNeverLogsCredentials) {
    // The handler matches the client's lines, not the prompt text, so the test shows that LOGIN
    // does not depend on how the server words its prompts.
    FakeSmtpServer server([](const std::string& line) -> std::string {
        if (line == "AUTH LOGIN")
            return "334 VXNlciBOYW1lAA==\r\n";  // "User Name\0"
        if (line == Base64("jo"))
            return "334 UGFzc3dvcmQA\r\n";  // "Password\0"
        if (line == Base64("s3cret"))
            return "235 ok\r\n";
        return "default";
    });
    CSMTPConnection session;
    EXPECT_TRUE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_LOGIN, "jo", "s3cret", server.Port()));
    session.Disconnect(true);
    // Neither encoded credential appears in the log, while the AUTH LOGIN command itself is logged
    // once.
    EXPECT_EQ(m_Scope.Log().Count(Base64("s3cret")), 0);
    EXPECT_EQ(m_Scope.Log().Count(Base64("jo")), 0);
    EXPECT_EQ(m_Scope.Log().Count("Tarvik  SMTP Services send AUTH LOGIN"), 1);
}

TEST_F(SMTPConnectionTest, PlainTakesTheEmptyChallengeAndSendsTheRfc4616Message) {
    std::string sent;
    FakeSmtpServer server([&](const std::string& line) -> std::string {
        // "334 " with nothing after it is the empty challenge; the next line that is neither EHLO
        // nor QUIT is taken as the client's answer.
        if (line == "AUTH PLAIN")
            return "334 \r\n";
        if (line.rfind("EHLO", 0) == 0 || line == "QUIT")
            return "default";
        sent = line;
        return "235 ok\r\n";
    });
    CSMTPConnection session;
    EXPECT_TRUE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_PLAIN, "user", "secret", server.Port()));
    session.Disconnect(true);
    CBase64Codec decoded;
    decoded.Decode(sent.c_str());
    // Decoded, the answer is a NUL, "user", a NUL and "secret": 1 + 4 + 1 + 6 = 12 bytes.
    EXPECT_EQ(decoded.GetLength(), 12u);
    EXPECT_EQ(std::string(decoded.GetBuffer(), decoded.GetLength()), std::string("\0user\0secret", 12));
    EXPECT_EQ(m_Scope.Log().Count(sent), 0);
}

TEST_F(SMTPConnectionTest, CramMd5AnswersTheRfc2195Example) {
    std::string answer;
    FakeSmtpServer server([&](const std::string& line) -> std::string {
        // The challenge is fixed, so the captured answer can be compared with one known value for
        // this user and password.
        if (line == "AUTH CRAM-MD5")
            return "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n";
        if (line.rfind("EHLO", 0) == 0 || line == "QUIT")
            return "default";
        answer = line;
        return "235 ok\r\n";
    });
    CSMTPConnection session;
    EXPECT_TRUE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_CRAM_MD5, "tim", "tanstaaftanstaaf", server.Port()));
    session.Disconnect(true);
    EXPECT_EQ(answer, "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

TEST_F(SMTPConnectionTest, DsnGoesOutOnlyWhenTheServerOffersIt) {
    for (bool offered : {true, false}) {
        // In one run the DSN keyword is offered in lower case, and in the other not at all.
        FakeSmtpServer server(nullptr, "220 fake\r\n",
                              offered ? "250-fake\r\n250-dsn\r\n250 HELP\r\n" : "250-fake\r\n250 HELP\r\n");
        CSMTPConnection session;
        ASSERT_TRUE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_AUTO, nullptr, nullptr, server.Port()));
        CSMTPMessage message = SimpleMessage();
        message.AddRecipient(CSMTPAddress("cc@x.test"), CSMTPMessage::CC);
        message.AddRecipient(CSMTPAddress("bcc@x.test"), CSMTPMessage::BCC);
        // Three sends vary the settings: return type 1 with notify 0, then notify 6, then notify 7
        // with return type 0.
        message.m_nDSNReturnType = 1;
        message.m_nDSNNotify = 0;
        EXPECT_TRUE(session.SendMessage(message));
        std::string id = message.m_sDSNEnvelopeID;
        message.m_nDSNNotify = 6;
        EXPECT_TRUE(session.SendMessage(message));
        message.m_nDSNNotify = 7;
        message.m_nDSNReturnType = 0;
        EXPECT_TRUE(session.SendMessage(message));
        // The envelope ID made on the first send is kept for the later ones.
        EXPECT_EQ(message.m_sDSNEnvelopeID, id);
        session.Disconnect(true);
        server.Join();
        std::vector<std::string> lines = server.Lines();
        if (offered) {
            EXPECT_EQ(id.size(), 32u);
            // Return type 1 gives RET=FULL and 0 gives RET=HDRS; notify 0 gives NEVER, 6 gives
            // FAILURE,DELAY, and 7 adds SUCCESS; the ID is 32 characters long.
            EXPECT_TRUE(Contains(lines, "MAIL FROM:<from@x.test> RET=FULL ENVID=" + id));
            EXPECT_TRUE(Contains(lines, "MAIL FROM:<from@x.test> RET=HDRS ENVID=" + id));
            EXPECT_TRUE(Contains(lines, "RCPT TO:<to@x.test> NOTIFY=NEVER"));
            EXPECT_TRUE(Contains(lines, "RCPT TO:<cc@x.test> NOTIFY=FAILURE,DELAY"));
            EXPECT_TRUE(Contains(lines, "RCPT TO:<bcc@x.test> NOTIFY=SUCCESS,FAILURE,DELAY"));
        } else {
            // Without the offer no ID is made, MAIL and RCPT carry no parameters on any of the
            // three sends, and each send logs that DSN is missing.
            EXPECT_TRUE(id.empty());
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "MAIL FROM:<from@x.test>"), 3);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "RCPT TO:<bcc@x.test>"), 3);
            EXPECT_EQ(m_Scope.Log().Count("the server offers no DSN"), 3);
        }
    }
}

TEST_F(SMTPConnectionTest, RefusedRecipientsAreSkippedUntilNoneIsLeft) {
    FakeSmtpServer server([](const std::string& line) -> std::string {
        // 251 counts as accepted; every other RCPT gets 550 and that recipient is skipped.
        if (line == "RCPT TO:<a@x.test>")
            return "251 will forward\r\n";
        if (line.rfind("RCPT", 0) == 0)
            return "550 no such user\r\n";
        return "default";
    });
    CSMTPConnection session;
    ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
    CSMTPMessage message = SimpleMessage("a@x.test");
    message.AddRecipient(CSMTPAddress("b@x.test"));
    message.AddRecipient(CSMTPAddress("c@x.test"));
    // With two of three recipients refused the message still goes out; a message whose only
    // recipient is refused fails, so the server stores just one message.
    EXPECT_TRUE(session.SendMessage(message));
    CSMTPMessage nobody = SimpleMessage("b@x.test");
    EXPECT_FALSE(session.SendMessage(nobody));
    EXPECT_EQ(m_Scope.Log().Count("SendRCPTForRecipient no recipients accepted."), 1);
    session.Disconnect(true);
    server.Join();
    ASSERT_EQ(server.Messages().size(), 1u);
    // The stored data shows the lone-dot line doubled and the end-of-data line appended.
    EXPECT_NE(server.Messages()[0].find("hello\r\n..\r\nbye\r\n.\r\n"), std::string::npos);
}

TEST_F(SMTPConnectionTest, ShortCommandsAreLoggedLongOnesAreNot) {
    FakeSmtpServer server;
    CSMTPConnection session;
    ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
    // "MAIL FROM:<" + address + ">\r\n" is 14 bytes plus the address.
    CSMTPMessage message = SimpleMessage();
    message.m_From = CSMTPAddress("abcdefghij@x.test");  // 17: the command is 31 bytes
    EXPECT_TRUE(session.SendMessage(message));
    message.m_From = CSMTPAddress("abcdefghijklmn@x.test");  // 21: 35 bytes
    EXPECT_TRUE(session.SendMessage(message));
    message.m_From = CSMTPAddress("abcdefghijklm@x.test");  // 20: 34 bytes
    EXPECT_TRUE(session.SendMessage(message));
    session.Disconnect(true);
    EXPECT_EQ(m_Scope.Log().Count("send MAIL FROM:<abcdefghij@x.test>\r\n : len 31"), 1);
    EXPECT_EQ(m_Scope.Log().Count("send MAIL FROM:<abcdefghijklm@x.test>\r\n : len 34"), 1);
    EXPECT_EQ(m_Scope.Log().Count("abcdefghijklmn@x.test>\r\n : len"), 0);
}

TEST_F(SMTPConnectionTest, NothingThatCouldChangeACommandGoesOut) {
    FakeSmtpServer server;
    CSMTPConnection session;
    // A CRLF in the HELO host name makes Connect fail without the text after it reaching the
    // server as a command.
    session.m_sHeloHostname = "evil\r\nRSET";
    EXPECT_FALSE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
    server.Join();
    EXPECT_FALSE(Contains(server.Lines(), "RSET"));

    FakeSmtpServer second;
    CSMTPConnection other;
    ASSERT_TRUE(other.Connect("127.0.0.1", 0, nullptr, nullptr, second.Port()));
    CSMTPMessage message = SimpleMessage();
    // The address carries a CRLF and a second RCPT command; SendMessage refuses it before any MAIL
    // line goes out.
    message.m_To[0].m_sEmailAddress = "a@x.test>\r\nRCPT TO:<b@x.test";
    EXPECT_FALSE(other.SendMessage(message));
    other.Disconnect(true);
    second.Join();
    for (const std::string& line : second.Lines())
        EXPECT_NE(line.rfind("MAIL", 0), 0u) << line;
}

TEST_F(SMTPConnectionTest, AnUnreadableAttachmentFailsBeforeMail) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "a.bin", "x");
    FakeSmtpServer server;
    CSMTPConnection session;
    ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
    CSMTPMessage message = SimpleMessage();
    ASSERT_EQ(message.AddMultipleAttachments(root / "a.bin"), 1);
    ::unlink((root / "a.bin").c_str());
    EXPECT_THROW(session.SendMessage(message), CSMTPException);
    EXPECT_TRUE(session.Disconnect(true));
    server.Join();
    // Only two lines reached the server, so the failure came before MAIL FROM.
    EXPECT_EQ(server.Lines().size(), 2u);  // HELO and QUIT
}

// An attachment goes out with the bytes its file had when the message was put on the wire: what is written to it
// after that is not sent, and a file that became shorter fails the message.
TEST_F(SMTPConnectionTest, AnAttachmentIsSentAtTheSizeItHadWhenItWasOpened) {
    testsupport::TempRoot root;
    const std::string path = root / "a.bin";
    const std::string original(5000, 'o');
    for (bool grows : {true, false}) {
        testsupport::WriteFile(path, original);
        // The file changes once the client has opened it, before the message's data goes out.
        FakeSmtpServer server([&](const std::string& line) -> std::string {
            // The handler changes the file when MAIL FROM arrives, either appending 8 bytes or
            // truncating it to 100.
            if (line.rfind("MAIL FROM:", 0) == 0) {
                platform::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                if (grows)
                    EXPECT_EQ(::pwrite(file.Get(), "appended", 8, static_cast<off_t>(original.size())), 8);
                else
                    EXPECT_EQ(::ftruncate(file.Get(), 100), 0);
            }
            return "default";
        });
        CSMTPConnection session;
        ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
        CSMTPMessage message = SimpleMessage();
        ASSERT_EQ(message.AddMultipleAttachments(path), 1);
        // A grown file still sends; a shortened one fails the message, and then the server stores
        // none.
        EXPECT_EQ(session.SendMessage(message), grows);
        session.Disconnect(grows);
        server.Join();
        if (!grows) {
            EXPECT_TRUE(server.Messages().empty());
            continue;
        }
        ASSERT_EQ(server.Messages().size(), 1u);
        const std::string data = server.Messages()[0];
        const std::string opening = "filename=\"a.bin\"\r\n\r\n";
        const size_t start = data.find(opening);
        ASSERT_NE(start, std::string::npos);
        const size_t body = start + opening.size();
        CBase64Codec decoded;
        // The base64 body runs from the end of the attachment header to the next boundary;
        // decoded, it must equal the original 5000 bytes without the appended ones.
        decoded.Decode(data.substr(body, data.find("\r\n--", body) - body).c_str());
        EXPECT_EQ(std::string(decoded.GetBuffer(), decoded.GetLength()), original);
    }
}

TEST_F(SMTPConnectionTest, BufferGoesOutInChunksWithTheProgressHook) {
    std::string buffer(10000, 'b');
    FakeSmtpServer server;
    RecordingSession session;
    ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
    std::vector<CSMTPAddress> to = {CSMTPAddress("to@x.test")};
    EXPECT_TRUE(session.SendMessage(buffer.data(), static_cast<int>(buffer.size()), to, CSMTPAddress("f@x.test")));
    // 10000 bytes go out in 4096-byte chunks, so the hook sees 4096, 8192 and finally 10000, each
    // time with the total.
    std::vector<std::pair<uint64_t, uint64_t>> expected = {{4096, 10000}, {8192, 10000}, {10000, 10000}};
    EXPECT_EQ(session.calls, expected);

    session.calls.clear();
    // The hook now returns false on its second call, which stops the transfer after two calls and
    // fails the send.
    session.stopAt = 2;
    EXPECT_FALSE(session.SendMessage(buffer.data(), static_cast<int>(buffer.size()), to, CSMTPAddress("f@x.test")));
    EXPECT_EQ(session.calls.size(), 2u);
    session.Disconnect(false);
    server.Join();
    // Only the first, complete transfer is stored: the buffer followed by CRLF, a dot and CRLF.
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(server.Messages()[0], buffer + "\r\n.\r\n");
}

TEST_F(SMTPConnectionTest, MessageFilesAreCheckedBeforeMailAndRefusalsKeptPerRecipient) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "empty.eml", "");
    testsupport::WriteFile(root / "m.eml", "To: a@x.test\r\n\r\nbody\r\n");
    FakeSmtpServer server([](const std::string& line) -> std::string {
        if (line == "RCPT TO:<later@x.test>")
            return "450 mailbox busy\r\n";
        if (line == "RCPT TO:<never@x.test>")
            return "550 no such user\r\n";
        return "default";
    });
    CSMTPConnection session;
    ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
    CSMTPAddress from("f@x.test");
    // An empty message file fails before MAIL and logs the zero-byte case; a missing file also
    // fails.
    EXPECT_FALSE(session.SendSingleMessage(root / "empty.eml", CSMTPAddress("a@x.test"), from));
    EXPECT_EQ(m_Scope.Log().Count(" SendSingleMessage,SEND_ZERO_BYTE_MESSAGE: 0"), 1);
    EXPECT_FALSE(session.SendMessage(root / "missing.eml", from));

    CSMTPMessage recipients;
    recipients.AddRecipient(CSMTPAddress("later@x.test"));
    recipients.AddRecipient(CSMTPAddress("never@x.test"));
    recipients.AddRecipient(CSMTPAddress("ok@x.test"));
    // The send succeeds although two recipients are refused, and each recipient keeps its own
    // outcome.
    EXPECT_TRUE(session.SendSingleMessage(root / "m.eml", recipients, from));
    // The temporary 450 refusal is stored as 800 with no text, the permanent 550 as its code and
    // reply text, and the accepted recipient keeps 0.
    EXPECT_EQ(recipients.m_To[0].m_nDeliveryStatus, 800);
    EXPECT_EQ(recipients.m_To[0].m_sDeliveryStatusText, "");
    EXPECT_EQ(recipients.m_To[1].m_nDeliveryStatus, 550);
    EXPECT_EQ(recipients.m_To[1].m_sDeliveryStatusText, "550 no such user");
    EXPECT_EQ(recipients.m_To[2].m_nDeliveryStatus, 0);

    // Without a recipient list the address comes from the file's To header.
    EXPECT_TRUE(session.SendMessage(root / "m.eml", from));  // to the file's To header
    session.Disconnect(true);
    server.Join();
    std::vector<std::string> lines = server.Lines();
    // Only the two sends that got past the file checks issued MAIL FROM.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MAIL FROM:<f@x.test>"), 2);
    EXPECT_TRUE(Contains(lines, "RCPT TO:<a@x.test>"));
    ASSERT_EQ(server.Messages().size(), 2u);
    // The file goes out unchanged, followed by CRLF, a dot and CRLF.
    EXPECT_EQ(server.Messages()[1], "To: a@x.test\r\n\r\nbody\r\n\r\n.\r\n");
}

TEST_F(SMTPConnectionTest, AFifoInPlaceOfAMessageFileOrAttachmentFailsAtOnce) {
    testsupport::TempRoot root;
    const std::string fifo = root / "fifo.eml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each call runs on a thread of its own; one still waiting for a writer after the grace time has failed, and
    // writers opened and closed then free each open that waits so that the test ends.
    auto returnsAtOnce = [&fifo](auto call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
            ADD_FAILURE() << "the call waited on the FIFO";
            while (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
                platform::FileDescriptor writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        return done.get();
    };
    CSMTPConnection session;
    const CSMTPAddress from("f@x.test");
    // Opening the FIFO must fail at once instead of waiting for a writer, and the failure is
    // logged with the path.
    EXPECT_FALSE(returnsAtOnce([&] { return session.SendMessage(fifo, from); }));
    EXPECT_EQ(m_Scope.Log().Count(" SendMessage, Could not open the file to send " + fifo), 1);
    uint32_t lastError = 0;  // kept per thread
    EXPECT_FALSE(returnsAtOnce([&] {
        bool sent = session.SendMessage(fifo, {CSMTPAddress("a@x.test")}, from);
        lastError = platform::GetLastError();
        return sent;
    }));
    // The overload with a recipient list also fails, leaving EACCES mapped to its Win32 code as
    // the last error.
    EXPECT_EQ(lastError, platform::Win32FromErrno(EACCES));

    CSMTPBodyPart part;
    // SetFilename accepts the FIFO; the refusal comes only when the body is read, as an exception
    // with the same mapped code in its low 16 bits.
    ASSERT_TRUE(part.SetFilename(fifo));
    uint32_t code = returnsAtOnce([&] {
        try {
            part.GetBody(true);
        } catch (const CSMTPException& e) {
            return e.m_hr & 0xFFFF;
        }
        return 0u;
    });
    EXPECT_EQ(code, platform::Win32FromErrno(EACCES));
}

}  // namespace
