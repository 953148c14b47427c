// An attachment is encoded as it is sent: the session never asks for a block of memory the size of the file, and
// what arrives is the same Base64 text the whole file would give. The suite's operator new notes the largest block
// a watching thread asks for.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "MailClientTestSupport.h"
#include "TestSupport.h"
#include "foundation/Codecs.h"
#include "mailclient/SMTPConnection.h"

namespace {

thread_local bool t_Watching = false;
std::atomic<size_t> g_Largest{0};

void Note(size_t size) {
    if (!t_Watching)
        return;
    size_t seen = g_Largest.load();
    while (size > seen && !g_Largest.compare_exchange_weak(seen, size)) {
    }
}

}  // namespace

// The replaced operators pair malloc with free on purpose; gcc, optimising, takes free in a replaced operator
// delete for a mismatch with the operator new it cannot see is ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    Note(size);
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, size_t) noexcept {
    std::free(block);
}

#pragma GCC diagnostic pop

namespace {

using namespace qvEmailFramework;

TEST(AttachmentStream, AnAttachmentIsEncodedAsItIsSentNeverHeldWhole) {
    mailtest::FrameworkScope scope;
    testsupport::TempRoot root;
    // Bytes of every value, in a length that leaves a short last line.
    std::string content(4 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) >> 3);
    const std::string path = root / "archive.zip";
    testsupport::WriteFile(path, content);

    // A server that takes the message in large reads.
    std::string data;
    mailtest::ScriptedPeer server([&data](mailtest::PeerConnection& c) {
        c.Send("220 fake.test ESMTP\r\n");
        for (std::string line = c.ReadLine(); !line.empty() && line != "QUIT\r\n"; line = c.ReadLine()) {
            if (line != "DATA\r\n") {
                c.Send(line.rfind("EHLO", 0) == 0 ? "250 fake.test\r\n" : "250 ok\r\n");
                continue;
            }
            c.Send("354 go ahead\r\n");
            char block[65536];
            while (data.size() < 5 || data.compare(data.size() - 5, 5, "\r\n.\r\n") != 0) {
                const ssize_t got = ::recv(c.Fd(), block, sizeof block, 0);
                if (got <= 0)
                    return;
                data.append(block, static_cast<size_t>(got));
            }
            c.Send("250 queued\r\n");
        }
        c.Send("221 bye\r\n");
    });
    CSMTPConnection session;
    ASSERT_TRUE(session.Connect("127.0.0.1", 0, nullptr, nullptr, server.Port()));
    CSMTPMessage message;
    message.m_From = CSMTPAddress("from@x.test");
    message.AddRecipient(CSMTPAddress("to@x.test"));
    message.SetPlainTextBody("the report");
    CSMTPBodyPart part;
    ASSERT_TRUE(part.SetFilename(path));
    message.AddBodyPart(part);

    g_Largest = 0;
    t_Watching = true;
    const bool sent = session.SendMessage(message);
    t_Watching = false;
    EXPECT_TRUE(sent) << scope.Log().Text();
    EXPECT_LT(g_Largest.load(), 128u * 1024) << "a block near the file's size was asked for";
    session.Disconnect(true);
    server.Join();

    CBase64Codec whole;
    whole.Encode(content.data(), content.size(), CBase64Codec::kLineBreaks);
    const std::string expected = "\r\n\r\n" + whole.GetString() + "\r\n--";
    const size_t at = data.find("Content-Disposition: attachment; filename=\"archive.zip\"\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(data.compare(data.find("\r\n\r\n", at), expected.size(), expected), 0);
}

}  // namespace
