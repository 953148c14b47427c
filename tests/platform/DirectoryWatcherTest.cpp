/*
 * Tests a directory watcher and the inotify decoder behind it, both of which turn kernel records
 * into DirectoryEvent values. The fixture tests make real changes in a temporary folder. After
 * each change they drain the queue with zero-timeout waits and compare only kind, name and new
 * name through Seen. Other tests check that Stop ends a blocked wait for good, that WatchProgress
 * tells other threads when the watcher is caught up or sleeping, and that failures come back as
 * Win32-style numbers. The decoder tests feed hand-built byte buffers laid out like kernel reads,
 * covering rename pairing across reads, overflow, cut-short records and removal of the folder.
 */
#include "platform/DirectoryWatcher.h"

#include <limits.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "platform/ErrorText.h"

namespace {

using Kind = platform::DirectoryEvent::Kind;

// What a test compares: kind, name and new name.
struct Seen {
    Kind kind;
    std::string name;
    std::string newName;
    // The defaulted equality compares all three fields, so EXPECT_EQ can compare whole vectors of
    // Seen.
    bool operator==(const Seen&) const = default;
};

// gtest finds this overload by argument-dependent lookup and uses it to print failing values; the
// kind is printed as its integer value.
void PrintTo(const Seen& seen, std::ostream* os) {
    *os << "{" << static_cast<int>(seen.kind) << ", \"" << seen.name << "\", \"" << seen.newName << "\"}";
}

// Keeps the kind, name and newName of each event, in the order the watcher gave them.
std::vector<Seen> Summary(const std::vector<platform::DirectoryEvent>& events) {
    std::vector<Seen> out;
    for (const auto& e : events)
        out.push_back({e.kind, e.name, e.newName});
    return out;
}

// The kernel queues a change's events before the call that made it returns, so everything the test did is there
// to be read without waiting.
std::vector<Seen> Drain(platform::DirectoryWatcher& watcher) {
    std::vector<Seen> all;
    std::vector<platform::DirectoryEvent> events;
    uint32_t rc;
    // Each successful zero-timeout wait hands over one batch. The loop ends at the first other
    // result, which must be kWaitTimeout, meaning nothing more is queued; any other code fails the
    // check below.
    while ((rc = watcher.Wait(0, events)) == platform::win32::kSuccess) {
        auto part = Summary(events);
        all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(rc, platform::win32::kWaitTimeout);
    return all;
}

class DirectoryWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(m_Folder);
        std::filesystem::create_directories(m_Elsewhere);
    }
    // m_Root is declared first, so it is built before the folder paths below are formed from it.
    testsupport::TempRoot m_Root;
    std::string m_Folder = m_Root / "drop";
    std::string m_Elsewhere = m_Root / "elsewhere";
    // The watcher is left closed here; each test opens it itself, after any files it needs already
    // exist.
    platform::DirectoryWatcher m_Watcher;
};

TEST_F(DirectoryWatcherTest, ReportsTheChangesOfTheFolder) {
    // These files are made before Open, so their creation is never reported; only the steps below
    // produce events.
    testsupport::WriteFile(m_Folder + "/old.tmp", "x");
    testsupport::WriteFile(m_Folder + "/gone.eml", "x");
    testsupport::WriteFile(m_Elsewhere + "/in.eml", "x");
    testsupport::WriteFile(m_Folder + "/out.eml", "x");
    std::filesystem::create_directories(m_Folder + "/sub");
    ASSERT_EQ(m_Watcher.Open(m_Folder), platform::win32::kSuccess);
    // Folder reports the watched path with a trailing slash added.
    EXPECT_EQ(m_Watcher.Folder(), m_Folder + "/");

    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<Seen> expected;
    };
    // Steps run in order and each is drained before the next, so each expectation holds only that
    // step's events. One write gives three events, which the decoder test maps as IN_CREATE to
    // Created, IN_MODIFY to Written and IN_CLOSE_WRITE to Modified. A rename inside the folder
    // arrives as one Renamed event with both names. The watch is not recursive, so the subfolder
    // write gives nothing.
    const Step steps[] = {
        {"file written and closed",
         [&] { testsupport::WriteFile(m_Folder + "/new.eml", "body"); },
         {{Kind::Created, "new.eml", ""}, {Kind::Written, "new.eml", ""}, {Kind::Modified, "new.eml", ""}}},
        {"renamed inside the folder",
         [&] { std::filesystem::rename(m_Folder + "/old.tmp", m_Folder + "/old.EML"); },
         {{Kind::Renamed, "old.tmp", "old.EML"}}},
        {"moved in",
         [&] { std::filesystem::rename(m_Elsewhere + "/in.eml", m_Folder + "/in.eml"); },
         {{Kind::MovedIn, "in.eml", ""}}},
        {"moved out",
         [&] { std::filesystem::rename(m_Folder + "/out.eml", m_Elsewhere + "/out.eml"); },
         {{Kind::MovedOut, "out.eml", ""}}},
        {"deleted", [&] { std::filesystem::remove(m_Folder + "/gone.eml"); }, {{Kind::Deleted, "gone.eml", ""}}},
        {"changes in a subfolder are not reported",
         [&] { testsupport::WriteFile(m_Folder + "/sub/x.eml", "body"); },
         {}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(Drain(m_Watcher), step.expected) << step.what;
    }

    // Removing the watched folder first reports its remaining entries in an order the test does
    // not fix, so only the final FolderGone is checked.
    std::filesystem::remove_all(m_Folder);
    auto rest = Drain(m_Watcher);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), (Seen{Kind::FolderGone, "", ""}));
}

TEST_F(DirectoryWatcherTest, StopWakesAWaitingThread) {
    ASSERT_EQ(m_Watcher.Open(m_Folder), platform::win32::kSuccess);
    uint32_t result = 0;
    std::thread waiter([&] {
        std::vector<platform::DirectoryEvent> events;
        result = m_Watcher.Wait(-1, events);
    });
    // If Stop comes before the waiter reaches its wait, the wait returns aborted at once, so the
    // outcome is the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely inside poll by now; either way works
    m_Watcher.Stop();
    waiter.join();
    EXPECT_EQ(result, platform::win32::kOperationAborted);

    // Stopped for good, also with changes waiting.
    testsupport::WriteFile(m_Folder + "/late.eml", "body");
    std::vector<platform::DirectoryEvent> events;
    EXPECT_EQ(m_Watcher.Wait(-1, events), platform::win32::kOperationAborted);
    EXPECT_TRUE(events.empty());
}

TEST_F(DirectoryWatcherTest, TellsOtherThreadsHowFarItHasCome) {
    platform::WatchProgress progress;
    // The progress target is set before Open, so it is in place from the first wait on.
    m_Watcher.SetProgress(&progress);
    ASSERT_EQ(m_Watcher.Open(m_Folder), platform::win32::kSuccess);
    // A file written while nobody reads: a wait hands it on, and only the wait after that has come past it.
    testsupport::WriteFile(m_Folder + "/a.eml", "x");
    const int64_t written = platform::RealTimeNs();
    std::vector<platform::DirectoryEvent> events;
    // This wait returns the queued record, so the caught-up time it publishes still predates the
    // write. Only the following wait, which finds the queue empty, moves caughtUpNs past
    // `written`.
    ASSERT_EQ(m_Watcher.Wait(0, events), platform::win32::kSuccess);
    EXPECT_LT(progress.caughtUpNs.load(), written);
    EXPECT_EQ(m_Watcher.Wait(0, events), platform::win32::kWaitTimeout);
    EXPECT_GT(progress.caughtUpNs.load(), written);
    EXPECT_FALSE(progress.sleeping.load());

    // While the owner sleeps with nothing to read it is up to date; a change wakes it.
    std::thread waiter([&] {
        std::vector<platform::DirectoryEvent> seen;
        m_Watcher.Wait(-1, seen);
    });
    // Polls for up to 500 times 10 ms, which is 5 s, for the waiter to report that it is blocked
    // with nothing to read.
    for (int i = 0; i < 500 && !progress.sleeping.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(progress.sleeping.load());
    // The write wakes the waiter, which returns with the event and clears `sleeping` before join
    // returns.
    testsupport::WriteFile(m_Folder + "/b.eml", "x");
    waiter.join();
    EXPECT_FALSE(progress.sleeping.load());
}

TEST_F(DirectoryWatcherTest, OpenFailuresAreWin32Numbers) {
    std::vector<platform::DirectoryEvent> events;
    // A wait before any Open has no descriptor to read and returns kInvalidHandle.
    EXPECT_EQ(m_Watcher.Wait(0, events), platform::win32::kInvalidHandle);
    EXPECT_EQ(m_Watcher.Open(m_Root / "missing"), platform::win32::kFileNotFound);
    EXPECT_FALSE(m_Watcher.IsOpen());
    testsupport::WriteFile(m_Root / "plain", "x");
    // A regular file is not a folder and fails with kPathNotFound, not kFileNotFound; the same
    // number is also left as the last error.
    EXPECT_EQ(m_Watcher.Open(m_Root / "plain"), platform::win32::kPathNotFound);
    EXPECT_EQ(platform::GetLastError(), platform::win32::kPathNotFound);
}

// A buffer laid out as the kernel writes it: each record's name NUL-padded to a multiple of 16 bytes.
class FakeBuffer {
  public:
    // Appends one record and returns *this so calls can be chained. Overflow records get wd -1 and
    // other records wd 1. A nonempty name is padded with at least one NUL up to a multiple of 16
    // bytes: "a.eml" (5 bytes) gives (5+16)/16*16 = 16, and a 16-byte name gives 32. An empty name
    // gives len 0 and no name bytes. The header is copied as raw bytes in host layout, as the
    // kernel writes it.
    FakeBuffer& Add(uint32_t mask, uint32_t cookie = 0, const std::string& name = {}) {
        inotify_event header{};
        header.wd = (mask & IN_Q_OVERFLOW) ? -1 : 1;
        header.mask = mask;
        header.cookie = cookie;
        header.len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + 16) / 16 * 16);
        const char* raw = reinterpret_cast<const char*>(&header);
        m_Bytes.append(raw, sizeof header);
        std::string padded = name;
        padded.resize(header.len, '\0');
        m_Bytes += padded;
        return *this;
    }
    const std::string& Bytes() const { return m_Bytes; }

  private:
    std::string m_Bytes;
};

// The whole buffer goes in through a single Feed call, as one read would deliver it.
std::vector<Seen> Decode(platform::InotifyEventDecoder& decoder, const std::string& bytes) {
    std::vector<platform::DirectoryEvent> events;
    decoder.Feed(bytes.data(), bytes.size(), events);
    return Summary(events);
}

TEST(InotifyEventDecoder, DecodesManyRecordsAndPairsRenames) {
    // The longest name a record can carry; with padding its len is (255+16)/16*16 = 256 if
    // NAME_MAX is 255.
    const std::string longName(NAME_MAX, 'n');
    platform::InotifyEventDecoder decoder;
    FakeBuffer buffer;
    buffer.Add(IN_CREATE, 0, "a.eml")
        .Add(IN_MODIFY, 0, "a.eml")
        .Add(IN_CLOSE_WRITE, 0, "a.eml")
        .Add(IN_MOVED_FROM, 7, "a.eml")
        .Add(IN_MOVED_TO, 7, longName)
        .Add(IN_MOVED_FROM, 8, "b.eml")  // its pair never comes: moved out
        .Add(IN_MOVED_TO, 9, "c.eml")    // unpaired: moved in
        .Add(IN_DELETE, 0, "c.eml")
        .Add(IN_IGNORED)
        .Add(IN_MOVED_FROM, 10, "split.tmp");  // the read ends between a rename's halves
    // Cookie 7 joins its halves into one Renamed event. Cookies 8 and 9 differ, so they become a
    // MovedOut and a MovedIn. IN_IGNORED adds nothing. The final IN_MOVED_FROM is held back, not
    // reported, because its second half may come in the next read.
    EXPECT_EQ(Decode(decoder, buffer.Bytes()), (std::vector<Seen>{{Kind::Created, "a.eml", ""},
                                                                  {Kind::Written, "a.eml", ""},
                                                                  {Kind::Modified, "a.eml", ""},
                                                                  {Kind::Renamed, "a.eml", longName},
                                                                  {Kind::MovedOut, "b.eml", ""},
                                                                  {Kind::MovedIn, "c.eml", ""},
                                                                  {Kind::Deleted, "c.eml", ""}}));
    EXPECT_TRUE(decoder.HasPendingMove());
    // A later Feed with the matching cookie completes the held rename.
    EXPECT_EQ(Decode(decoder, FakeBuffer().Add(IN_MOVED_TO, 10, "split.eml").Bytes()),
              (std::vector<Seen>{{Kind::Renamed, "split.tmp", "split.eml"}}));
}

TEST(InotifyEventDecoder, OverflowAndDamagedBuffers) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Seen> expected;
    };
    std::string truncated = FakeBuffer().Add(IN_CREATE, 0, "a.eml").Add(IN_CREATE, 0, "b.eml").Bytes();
    // Cutting 5 bytes leaves the second record's 16-byte name incomplete.
    truncated.resize(truncated.size() - 5);
    // Seven zero bytes are fewer than one inotify_event header, so no record can be read from
    // them.
    std::string shortHeader = FakeBuffer().Add(IN_CREATE, 0, "a.eml").Bytes() + std::string(7, '\0');
    const Case cases[] = {
        {"queue overflow",
         FakeBuffer().Add(IN_CLOSE_WRITE, 0, "a.eml").Add(IN_Q_OVERFLOW).Bytes(),
         {{Kind::Modified, "a.eml", ""}, {Kind::Overflow, "", ""}}},
        {"overflow after a rename's first half",
         FakeBuffer().Add(IN_MOVED_FROM, 3, "a.eml").Add(IN_Q_OVERFLOW).Bytes(),
         {{Kind::MovedOut, "a.eml", ""}, {Kind::Overflow, "", ""}}},
        {"name cut short", truncated, {{Kind::Created, "a.eml", ""}, {Kind::Overflow, "", ""}}},
        {"header cut short", shortHeader, {{Kind::Created, "a.eml", ""}, {Kind::Overflow, "", ""}}},
        {"folder deleted", FakeBuffer().Add(IN_DELETE_SELF).Add(IN_IGNORED).Bytes(), {{Kind::FolderGone, "", ""}}},
    };
    // Each case gets a fresh decoder. In every case, including an overflow right after a first
    // half, nothing may be left pending: a held first half is reported as MovedOut before
    // Overflow.
    for (const Case& c : cases) {
        platform::InotifyEventDecoder decoder;
        EXPECT_EQ(Decode(decoder, c.bytes), c.expected) << c.what;
        EXPECT_FALSE(decoder.HasPendingMove()) << c.what;
    }

    // A held first half with no second half is a move out once the watcher gives up waiting for it.
    platform::InotifyEventDecoder decoder;
    EXPECT_TRUE(Decode(decoder, FakeBuffer().Add(IN_MOVED_FROM, 4, "a.eml").Bytes()).empty());
    std::vector<platform::DirectoryEvent> events;
    // Flush turns the held first half into a MovedOut, because no second half can pair with it any
    // more.
    decoder.Flush(events);
    EXPECT_EQ(Summary(events), (std::vector<Seen>{{Kind::MovedOut, "a.eml", ""}}));
}

}  // namespace
