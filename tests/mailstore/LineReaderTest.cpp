/*
 * Tests how CLineReader cuts lines out of a CPOP3Connection, with the test writing raw bytes into
 * the far end of a socket pair. Each test sends bytes or closes its end, then checks the Result of
 * each ReadLine and the line it filled: Ready with a line, Timeout, Closed or Stopped. A reader of
 * 255 characters sets the length that longer lines are cut to.
 */
#include "mailstore/LineReader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/WorkerSignal.h"

namespace {

class LineReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // fds[0] goes to the connection; the test writes through fds[1] and only closes it itself.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        connection = CPOP3Connection(platform::FileDescriptor(fds[0]), &stop);
    }
    void TearDown() override {
        // A test that closed its end sets fds[1] to -1, so it is not closed twice.
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    void Send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE.
        ASSERT_EQ(::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    CPOP3Connection::Result Read(std::string& line, int timeoutMs = 10000) {
        return reader.ReadLine(connection, timeoutMs, line);
    }

    int fds[2] = {-1, -1};
    platform::WorkerSignal stop;
    CPOP3Connection connection{platform::FileDescriptor(), &stop};
    CLineReader reader{255};
};

}  // namespace

TEST_F(LineReaderTest, LinesEndAtLfWithOrWithoutCrAndPipelinedLinesWait) {
    // Only LF ends a line, so the bare CR in "A\rB" stays in it.
    Send("NOOP\r\nSTAT\nLIST 1\r\n\r\nA\rB\r\n");
    std::string line;
    const char* expected[] = {"NOOP", "STAT", "LIST 1", "", "A\rB"};
    for (const char* want : expected) {
        ASSERT_EQ(Read(line), CPOP3Connection::Result::Ready);
        EXPECT_EQ(line, want);
    }
}

TEST_F(LineReaderTest, ALineSplitAcrossSegmentsIsOneLine) {
    std::thread writer([this] {
        Send("NO");
        Send("OP\r");
        Send("\nQUIT\r\n");
    });
    std::string line;
    ASSERT_EQ(Read(line), CPOP3Connection::Result::Ready);
    EXPECT_EQ(line, "NOOP");
    ASSERT_EQ(Read(line), CPOP3Connection::Result::Ready);
    EXPECT_EQ(line, "QUIT");
    writer.join();
}

TEST_F(LineReaderTest, OverLongLinesKeepTheirFirst255Characters) {
    std::string longLine = "USER " + std::string(295, 'x');
    // Sent as 254 'y', "\r\r\n": the last CR and LF end the line, leaving 255 characters, which
    // fits exactly.
    std::string exact = std::string(254, 'y') + "\r";  // the CR is the line end, not a character
    Send(longLine + "\r\n" + exact + "\r\n" + std::string(10000, 'z') + "\nNOOP\r\n");
    std::string line;
    ASSERT_EQ(Read(line), CPOP3Connection::Result::Ready);
    EXPECT_EQ(line, longLine.substr(0, 255));
    ASSERT_EQ(Read(line), CPOP3Connection::Result::Ready);
    EXPECT_EQ(line, std::string(254, 'y') + "\r");
    ASSERT_EQ(Read(line), CPOP3Connection::Result::Ready);
    // All 10000 'z' make one line: the first 255 are kept and the rest is dropped up to the LF.
    EXPECT_EQ(line, std::string(255, 'z'));
    ASSERT_EQ(Read(line), CPOP3Connection::Result::Ready);
    EXPECT_EQ(line, "NOOP");
}

TEST_F(LineReaderTest, SilenceEndsAtTheTimeOutAndAHalfLineIsNoLine) {
    Send("NOO");
    std::string line;
    EXPECT_EQ(Read(line, 200), CPOP3Connection::Result::Timeout);
    // The "NOO" that timed out was kept, so "P\r\n" completes it; "QUI" never gets a line end.
    Send("P\r\nQUI");
    ASSERT_EQ(Read(line), CPOP3Connection::Result::Ready);
    EXPECT_EQ(line, "NOOP");
    ::close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(Read(line), CPOP3Connection::Result::Closed);
}

TEST_F(LineReaderTest, ALineTrickledByteByByteMustStillArriveWithinTheTimeOut) {
    // Each byte comes well within the time-out, the whole line does not.
    std::atomic<bool> done{false};
    std::thread writer([this, &done] {
        for (char c : std::string("NOOP\r\n")) {
            // Up to 150 ms per byte makes about 900 ms for six bytes, past the 500 ms time-out;
            // done cuts the waits short so the join returns soon.
            for (int wait = 0; wait < 15 && !done; wait++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::send(fds[1], &c, 1, MSG_NOSIGNAL);
        }
    });
    std::string line;
    EXPECT_EQ(Read(line, 500), CPOP3Connection::Result::Timeout);
    done = true;
    writer.join();
}

TEST_F(LineReaderTest, StopWakesAWaitingRead) {
    std::thread stopper([this] { stop.Stop(); });
    std::string line;
    // The long time-out means only the stop signal can end this read.
    EXPECT_EQ(Read(line, 600000), CPOP3Connection::Result::Stopped);
    stopper.join();
}
