// What the store monitor knows of the drop files' writers, and what a filing thread makes of it.
#include "mailstore/DropWriters.h"

#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace {

using Verdict = DropWriters::Verdict;
using namespace std::chrono_literals;

struct timespec Now(std::chrono::nanoseconds offset = {}) {
    const int64_t ns = platform::RealTimeNs() + offset.count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// A file's status as Judge looks at it: its last write and its last change.
struct stat Status(const struct timespec& modified, const struct timespec& changed) {
    struct stat st {};
    st.st_mode = S_IFREG | 0640;
    st.st_mtim = modified;
    st.st_ctim = changed;
    return st;
}
struct stat WrittenAt(std::chrono::nanoseconds offset) {
    return Status(Now(offset), Now(offset));
}

TEST(DropWriters, AFileIsTakenOnlyWhenTheMonitorSawItsWriterDone) {
    DropWriters writers;
    writers.SetSeenMargin(50ms);
    EXPECT_EQ(writers.Judge("a.eml", WrittenAt(-10s)), Verdict::Unknown) << "nothing is watched";

    // Written before the watch began: its writer may be pausing unseen.
    const struct stat before = WrittenAt(-1s);
    writers.StartOver();
    EXPECT_EQ(writers.Judge("a.eml", before), Verdict::Unknown);

    // Written while watched: being written until its close, however old its last write.
    std::this_thread::sleep_for(5ms);
    writers.Written("a.eml");
    const struct stat during = WrittenAt(0s);
    EXPECT_EQ(writers.Judge("a.eml", during), Verdict::Writing);
    EXPECT_EQ(writers.Judge("a.eml", before), Verdict::Writing);
    writers.Closed("a.eml");
    // Closed: complete once the monitor has surely come past its last change (it sleeps with nothing left to read,
    // or has looked at the kernel's queue since).
    EXPECT_EQ(writers.Judge("a.eml", during), Verdict::NotSeenYet);
    writers.Progress().sleeping = true;
    EXPECT_EQ(writers.Judge("a.eml", during), Verdict::NotSeenYet) << "it may not have woken to the change yet";
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(writers.Judge("a.eml", during), Verdict::Complete);
    writers.Progress().sleeping = false;
    EXPECT_EQ(writers.Judge("a.eml", during), Verdict::NotSeenYet);
    writers.Progress().caughtUpNs = static_cast<int64_t>(Now(5s).tv_sec) * 1000000000;
    EXPECT_EQ(writers.Judge("a.eml", during), Verdict::Complete);
    // A time ahead of the clock (the clock was set back) tells nothing.
    EXPECT_EQ(writers.Judge("a.eml", WrittenAt(1h)), Verdict::Unknown);
    EXPECT_EQ(writers.Judge("a.eml", Status(Now(), Now(1h))), Verdict::Unknown);

    // A writer that renames its open file goes on under the new name; a file moved in or renamed onto a name is
    // another file, whatever was written under that name before.
    writers.Written("t.tmp");
    writers.Renamed("t.tmp", "b.eml");
    EXPECT_EQ(writers.Judge("t.tmp", during), Verdict::Complete);
    EXPECT_EQ(writers.Judge("b.eml", during), Verdict::Writing);
    writers.Written("c.eml");
    writers.Renamed("", "c.eml");
    EXPECT_EQ(writers.Judge("c.eml", during), Verdict::Complete);
    writers.Written("d.eml");
    writers.Renamed("other.eml", "d.eml");
    EXPECT_EQ(writers.Judge("d.eml", during), Verdict::Complete);
    writers.Gone("b.eml");
    EXPECT_EQ(writers.Judge("b.eml", during), Verdict::Complete);

    // Changes lost: what was known is forgotten, and what was written before is unknown.
    writers.Written("e.eml");
    std::this_thread::sleep_for(5ms);
    writers.StartOver();
    EXPECT_EQ(writers.Judge("e.eml", during), Verdict::Unknown);
    EXPECT_EQ(writers.WrittenCount(), 0u);
    writers.Written("e.eml");
    writers.Ended();
    EXPECT_EQ(writers.Judge("e.eml", during), Verdict::Unknown);
}

TEST(DropWriters, AWriterOfThousandsOfFilesIsRememberedOnlyUpToTheBound) {
    DropWriters writers;
    writers.StartOver();
    writers.Progress().sleeping = true;
    std::this_thread::sleep_for(5ms);
    const struct stat earlier = WrittenAt(0s);
    std::this_thread::sleep_for(5ms);
    for (size_t i = 0; i < 3 * DropWriters::kMaxWritten; ++i)
        writers.Written("hostile" + std::to_string(i) + ".eml");
    EXPECT_EQ(writers.WrittenCount(), DropWriters::kMaxWritten);
    // One beyond the bound is not taken for complete: its writer is as good as unseen.
    EXPECT_EQ(writers.Judge("hostile" + std::to_string(2 * DropWriters::kMaxWritten) + ".eml", earlier),
              Verdict::Unknown);
    EXPECT_EQ(writers.Judge("hostile0.eml", earlier), Verdict::Writing);
    // As the writers close, names are remembered again.
    writers.Closed("hostile0.eml");
    writers.Written("late.eml");
    EXPECT_EQ(writers.Judge("late.eml", earlier), Verdict::Writing);
}

}  // namespace
