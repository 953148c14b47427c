// The monitor and sweep threads over the store folder: files are filed once they are complete, whatever the
// kernel drops, and never twice.
#include "mailstore/StoreWatch.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "TestSupport.h"
#include "foundation/AccountsManager.h"
#include "foundation/ServerConfig.h"
#include "mailstore/FilingQueue.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/MailStore.h"
#include "mailstore/StoreSweep.h"
#include "platform/FullIo.h"
#include "platform/OwnedFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder for many small files: in memory where the machine has a tmpfs, since every filed copy is synced and
// thousands of syncs on a disk would take minutes.
class ScratchFolder {
  public:
    ScratchFolder() {
        struct statfs info {};
        std::string parent = ::statfs("/dev/shm", &info) == 0 && info.f_type == 0x01021994 /* TMPFS_MAGIC */ &&
                                     ::access("/dev/shm", W_OK) == 0
                                 ? "/dev/shm"
                                 : "/tmp";
        std::string pattern = parent + "/tarvik-watch-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_Path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(m_Path, ec);
    }
    const std::string& Path() const { return m_Path; }

  private:
    std::string m_Path;
};

// The user the watch runs as in the tests of another user's drop files: one without CAP_LEASE or a way past file
// modes, as the service's user is. Null when the tests cannot take it (only root can).
const struct passwd* Nobody() {
    const struct passwd* nobody = ::getpwnam("nobody");
    return nobody && ::geteuid() == 0 ? nobody : nullptr;
}

// The exit status of a child that cannot run as the user: the process had asked for its own user before (an
// earlier test in the same process), and the answer is kept. ctest runs each test in a process of its own.
constexpr int kUserKnownBefore = 125;

// Forks a child that runs as `user` (0 in the child, its id in the parent). The child must be forked before any
// thread of the test exists, and ends with _exit.
pid_t ForkAs(const struct passwd* user) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user->pw_gid, user->pw_gid, user->pw_gid) != 0 ||
        ::setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0)
        ::_exit(126);
    if (platform::ProcessUser() != user->pw_uid)
        ::_exit(kUserKnownBefore);
    return 0;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string Message(int n) {
    return "To: a@example.com, b@example.com\r\nSubject: message " + std::to_string(n) + "\r\n\r\nbody " +
           std::to_string(n) + "\r\n";
}

class StoreWatchTest : public ::testing::Test {
  protected:
    StoreWatchTest() {
        drop = scratch.Path() + "/drop/";
        staging = scratch.Path() + "/staging/";
        fs::create_directories(drop);
        fs::create_directories(staging);
        config.m_StoreFolder = drop;
        config.InitDefaultDestinationHeaders();
        config.AddDestinationHeader(CustomPreparsed{1, "x-receiver", 1});
        for (const char* address : {"a@example.com", "b@example.com"}) {
            auto account = std::make_unique<CAccounts>(address);
            account->m_Address = address;
            // The default place of a mailbox: inside the store folder, which the watch must leave alone.
            account->SetDataFolder(drop + account->m_MailboxName + "/");
            accounts.Add(std::move(account));
        }
        // The accounts' mailboxes, as the service makes them when its configuration loads.
        mailStore.Load(accounts, drop, log.Log());
    }

    std::unique_ptr<CStoreWatch> MakeWatch(std::chrono::milliseconds sweepInterval, int monitorWaitMs = 100) {
        auto watch = std::make_unique<CStoreWatch>(processor, accounts, drop, log.Log());
        watch->SetSweepInterval(sweepInterval);
        watch->SetMonitorWait(monitorWaitMs);
        return watch;
    }

    // The names in a folder, with a count of anything that is no .eml file (a copy left half-way).
    static std::set<std::string> EmlFiles(const std::string& folder, int* others = nullptr) {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            std::string name = entry.path().filename();
            if (entry.is_regular_file() && IsDropFileName(name))
                names.insert(name);
            else if (others && entry.is_regular_file())
                ++*others;
        }
        return names;
    }
    std::string Mailbox(const char* name) { return drop + name + "/"; }

    // Writes `count` messages into the staging folder; returns their names.
    std::set<std::string> Stage(int count) {
        std::set<std::string> names;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%08d.eml", i);
            testsupport::WriteFile(staging + name, Message(i));
            names.insert(name);
        }
        return names;
    }
    void MoveIn(const std::set<std::string>& names) {
        for (const std::string& name : names)
            ASSERT_EQ(::rename((staging + name).c_str(), (drop + name).c_str()), 0);
    }

    // Every message filed exactly once into each mailbox, nothing left in the drop folder or half-way.
    void ExpectFiledOnce(const std::set<std::string>& names) {
        int others = 0;
        EXPECT_TRUE(EmlFiles(drop).empty());
        EXPECT_EQ(EmlFiles(Mailbox("a_example_com"), &others), names);
        EXPECT_EQ(EmlFiles(Mailbox("b_example_com"), &others), names);
        EXPECT_EQ(others, 0);
        EXPECT_EQ(log.Count("Found mail for "), static_cast<int>(2 * names.size()));
        EXPECT_EQ(log.Count("(already delivered)"), 0);
    }
    bool DropEmpty() { return EmlFiles(drop).empty(); }

    testsupport::TempRoot root;
    ScratchFolder scratch;
    testsupport::LogCapture log;
    std::string drop;
    std::string staging;
    CServerConfig config;
    CAccountsManager accounts;
    CMailStore mailStore;
    CMailFileProcessor processor{config, mailStore, log.Log()};
    platform::WorkerSignal signal;  // the service's, for the tests that raise it
};

TEST_F(StoreWatchTest, MonitorFilesCompleteDropFilesOnly) {
    fs::create_directories(drop + "sub");
    auto watch = MakeWatch(1h);  // the sweep runs once, at the start, on the empty folder
    ASSERT_TRUE(watch->Start());
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Pop3MonitorThread Started") == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Process Folder finished.") == 1; }));

    testsupport::WriteFile(staging + "x.EML", Message(1));
    fs::rename(staging + "x.EML", drop + "x.EML");           // renamed in: filed once, by that event
    testsupport::WriteFile(drop + "y.txt", Message(2));      // not an .eml file
    testsupport::WriteFile(drop + "sub/z.eml", Message(3));  // in a subfolder
    testsupport::WriteFile(drop + "w.eml", Message(4));      // written in place: filed when closed
    ASSERT_TRUE(WaitUntil([&] { return DropEmpty(); }));
    watch->Stop();

    ExpectFiledOnce({"w.eml", "x.EML"});
    EXPECT_EQ(log.Count("ProcessFile " + drop + "x.EML"), 1);
    EXPECT_TRUE(fs::exists(drop + "y.txt"));
    EXPECT_TRUE(fs::exists(drop + "sub/z.eml"));
    EXPECT_EQ(log.Count("ProcessFile " + drop + "sub"), 0);
    EXPECT_EQ(log.Count("SMTP queue monitoring started on path " + drop), 1);
}

TEST_F(StoreWatchTest, AFileStillBeingWrittenIsFiledOnlyOnceClosed) {
    const std::string head = "To: a@example.com, b@example.com\r\nSubject: slow\r\n\r\n" + std::string(64 * 1024, 'h');
    const std::string tail = std::string(64 * 1024, 't') + "\r\n";
    const std::string path = drop + "slow.eml";

    // The writer is another process, forked before any thread of the watch exists. It writes the first half,
    // tells us, and writes the rest only when told.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        char byte = 0;
        bool ok = fd >= 0 && ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
                  ::write(ready[1], "r", 1) == 1 && ::read(go[0], &byte, 1) == 1 &&
                  ::write(fd, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size()) && ::close(fd) == 0;
        ::_exit(ok ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    auto watch = MakeWatch(20ms);  // sweeps one after another
    ASSERT_TRUE(watch->Start());
    const std::string heldOpen = "Mail file " + path + " is still open for writing";
    ASSERT_TRUE(WaitUntil([&] { return log.Count(heldOpen) >= 3; }));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(Mailbox("a_example_com") + "slow.eml"));
    EXPECT_FALSE(fs::exists(Mailbox("b_example_com") + "slow.eml"));

    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(go[1]);
    ASSERT_TRUE(WaitUntil([&] { return DropEmpty(); }));
    watch->Stop();

    EXPECT_EQ(testsupport::ReadFile(Mailbox("a_example_com") + "slow.eml"), head + tail);
    EXPECT_EQ(testsupport::ReadFile(Mailbox("b_example_com") + "slow.eml"), head + tail);
    ExpectFiledOnce({"slow.eml"});
}

TEST_F(StoreWatchTest, AnotherUsersFileIsTakenOnlyOnceItsWriterIsDone) {
    // The mail server's user writes the drop files; the service's user gets no read lease on them, so the lease
    // cannot tell whether a writer still has one open.
    const struct passwd* nobody = Nobody();
    if (!nobody)
        GTEST_SKIP() << "only root can run the watch as another user";
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(drop.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // A writer that writes in place and keeps its file open, and one that writes under a name of its own first.
    const std::string slow = drop + "slow.eml";
    int writer = ::open(slow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(writer, 0);
    std::string written = "To: a@example.com\r\nSubject: slow\r\n\r\n";
    ASSERT_TRUE(platform::WriteAll(writer, written));
    const std::string renamed = "To: b@example.com\r\nSubject: renamed\r\n\r\nwhole\r\n";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const int status = [&] {
        const pid_t pid = ForkAs(nobody);
        if (pid == 0) {
            ::close(writer);
            ::close(ready[0]);
            auto watch = MakeWatch(1h);
            if (!watch->Start() || !WaitUntil([&] { return log.Count("Process Folder finished.") == 1; }) ||
                !WaitUntil([&] { return watch->IsWatching(); }))
                ::_exit(2);
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(3);
            const bool filed = WaitUntil([&] { return DropEmpty(); }, 60s);
            watch->Stop();
            // The renamed file was known to be complete at once; only the open one waited.
            ::_exit(!filed ? 4 : log.Count(drop + "r.eml may still be written") != 0 ? 5 : 0);
        }
        ::close(ready[1]);
        char byte = 0;
        if (pid < 0)
            return -2;
        if (::read(ready[0], &byte, 1) != 1) {
            int exit = 0;
            return ::waitpid(pid, &exit, 0) == pid && WIFEXITED(exit) ? WEXITSTATUS(exit) : -2;
        }
        // The watch runs: the renamed file comes, while the open one goes on being written for a while.
        testsupport::WriteFile(drop + ".r.tmp", renamed);
        fs::rename(drop + ".r.tmp", drop + "r.eml");
        for (int i = 0; i < 15; ++i) {
            const std::string line = "line " + std::to_string(i) + "\r\n";
            if (!platform::WriteAll(writer, line))
                return -3;
            written += line;
            std::this_thread::sleep_for(100ms);
        }
        written += "end\r\n";
        const bool closed = platform::WriteAll(writer, "end\r\n") && ::close(writer) == 0;
        writer = -1;
        if (!closed)
            return -3;
        int exit = 0;
        if (::waitpid(pid, &exit, 0) != pid || !WIFEXITED(exit))
            return -1;
        return WEXITSTATUS(exit);
    }();
    ::close(ready[0]);
    if (writer >= 0)
        ::close(writer);
    if (status == kUserKnownBefore)
        GTEST_SKIP() << "this process asked for its user before; run the test in a process of its own";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testsupport::ReadFile(Mailbox("a_example_com") + "slow.eml"), written);
    EXPECT_EQ(testsupport::ReadFile(Mailbox("b_example_com") + "r.eml"), renamed);
}

TEST_F(StoreWatchTest, AFileSeenBeingWrittenWaitsForItsCloseHoweverLongItsWriterPauses) {
    // The mail server's user writes in place; no read lease tells the service's user whether it is done.
    const struct passwd* nobody = Nobody();
    if (!nobody)
        GTEST_SKIP() << "only root can run the watch as another user";
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(drop.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // Were the pausing writer not seen, a file left alone this long would be taken.
    processor.SetSettleTime(200ms);
    const std::string head = "To: a@example.com\r\nSubject: paused\r\n\r\nfirst half\r\n";
    const std::string tail = "second half\r\n";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ForkAs(nobody);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        auto watch = MakeWatch(50ms);  // sweeps one after another
        if (!watch->Start() || !WaitUntil([&] { return watch->IsWatching(); }))
            ::_exit(2);
        if (::write(ready[1], "r", 1) != 1)
            ::_exit(3);
        const bool filed = WaitUntil(
            [&] {
                return fs::exists(Mailbox("a_example_com") + "paused.eml") &&
                       fs::exists(Mailbox("b_example_com") + "killed.eml") && DropEmpty();
            },
            60s);
        watch->Stop();
        ::_exit(filed ? 0 : 4);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool watching = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    int status = 0;
    if (!watching) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kUserKnownBefore)
            GTEST_SKIP() << "this process asked for its user before; run the test in a process of its own";
        FAIL() << "the watch did not start: " << status;
    }

    // A writer that dies half-way, forked before the other writer opens its file.
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t doomed = ::fork();
    if (doomed == 0) {
        const int fd = ::open((drop + "killed.eml").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || !platform::WriteAll(fd, "To: b@example.com\r\n\r\nhalf") || ::write(started[1], "s", 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(started[1]);
    const bool begun = doomed > 0 && ::read(started[0], &byte, 1) == 1;
    ::close(started[0]);
    const int writer = ::open((drop + "paused.eml").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_TRUE(begun && writer >= 0 && platform::WriteAll(writer, head));

    // Both pause for fifteen settle times, sixty sweeps.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(Mailbox("a_example_com") + "paused.eml"));
    EXPECT_FALSE(fs::exists(Mailbox("b_example_com") + "killed.eml"));
    // The kernel closes a dead writer's file: what it left is taken, it does not wait for a close to come.
    if (doomed > 0) {
        ::kill(doomed, SIGKILL);
        ::waitpid(doomed, nullptr, 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(Mailbox("b_example_com") + "killed.eml"); }, 30s));
    EXPECT_FALSE(fs::exists(Mailbox("a_example_com") + "paused.eml"));
    // The other writer ends its message: filed whole.
    EXPECT_TRUE(writer >= 0 && platform::WriteAll(writer, tail) && ::close(writer) == 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testsupport::ReadFile(Mailbox("a_example_com") + "paused.eml"), head + tail);
}

TEST_F(StoreWatchTest, AFileTheServiceMayNotReadIsOfferedAtEverySweepAndToldOnce) {
    const struct passwd* nobody = Nobody();
    if (!nobody)
        GTEST_SKIP() << "only root can run the sweep as another user";
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(drop.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // The writer's file, in the writer's own group: the service's user is not in it. Written long ago.
    const std::string path = drop + "locked.eml";
    testsupport::WriteFile(path, Message(1));
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct timespec times[2] = {{::time(nullptr) - 3 * 3600, 0}, {::time(nullptr) - 3 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    int mended[2];
    ASSERT_EQ(::pipe(mended), 0);
    int swept[2];
    ASSERT_EQ(::pipe(swept), 0);
    const std::string told =
        "Mail file " + path + " cannot be read by the service's user nobody: it belongs to user root";

    const pid_t pid = ForkAs(nobody);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(mended[1]);
        ::close(swept[0]);
        CStoreWatch sweep(processor, accounts, drop, log.Log());
        // The start's sweep, then later ones that look at the last hour only: it stays, offered each time, told once.
        ProcessFolder(sweep, drop, ::time(nullptr), true);
        ProcessFolder(sweep, drop, ::time(nullptr));
        ProcessFolder(sweep, drop, ::time(nullptr));
        if (!fs::exists(path) || log.Count(told) != 1 ||
            log.Count("Process Folder finished. 1 files processed. 0 files older") != 3)
            ::_exit(2);
        char byte = 0;
        if (::write(swept[1], "s", 1) != 1 || ::read(mended[0], &byte, 1) != 1)
            ::_exit(3);
        // Its group mended: the next sweep files it.
        ProcessFolder(sweep, drop, ::time(nullptr));
        ::_exit(fs::exists(path) ? 4 : 0);
    }
    ::close(mended[0]);
    ::close(swept[1]);
    char byte = 0;
    // A child that failed early has said nothing and reads nothing more.
    if (::read(swept[0], &byte, 1) == 1) {
        EXPECT_EQ(::chown(path.c_str(), 0, nobody->pw_gid), 0);
        EXPECT_EQ(::write(mended[1], "m", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(mended[1]);
    ::close(swept[0]);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kUserKnownBefore)
        GTEST_SKIP() << "this process asked for its user before; run the test in a process of its own";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(EmlFiles(Mailbox("a_example_com")), std::set<std::string>{"locked.eml"});
}

TEST_F(StoreWatchTest, ABurstBeyondTheKernelQueueIsFiledCompletely) {
    int queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    const int count = std::max(25000, queued + 1000);
    std::set<std::string> names = Stage(count);
    // Written long ago elsewhere and moved in now: the sweep that lost changes bring takes them whatever their age.
    for (const std::string& name : names) {
        struct timespec times[2] = {{::time(nullptr) - 2 * 3600, 0}, {::time(nullptr) - 2 * 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (staging + name).c_str(), times, 0), 0);
    }

    // The sweep would not come round for an hour: only the monitor and the sweep that lost changes wake can
    // file everything in time.
    auto watch = MakeWatch(1h);
    ASSERT_TRUE(watch->Start());
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Process Folder finished.") == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return watch->IsWatching(); }));
    MoveIn(names);
    ASSERT_TRUE(WaitUntil([&] { return DropEmpty(); }, 600s));
    watch->Stop();

    ExpectFiledOnce(names);
    EXPECT_GE(log.Count("lost changes; the folder is swept now"), 1);
}

TEST_F(StoreWatchTest, MonitorAndSweepRacingFileEachMessageOnce) {
    std::set<std::string> names = Stage(1500);
    auto watch = MakeWatch(1ms);  // a sweep right after the other
    ASSERT_TRUE(watch->Start());
    // Both threads must be at work before the files come, or the sweep alone may file them all.
    ASSERT_TRUE(WaitUntil([&] { return watch->IsWatching(); }));
    MoveIn(names);
    ASSERT_TRUE(WaitUntil([&] { return DropEmpty(); }));
    watch->Stop();
    ExpectFiledOnce(names);
    // The monitor had its events for them too, so both threads offered the same files.
    EXPECT_GE(log.Count("tarvik pop3 svr monitor"), 1);
    EXPECT_GE(log.Count("Process Folder Started"), 1);
}

TEST_F(StoreWatchTest, SeveralFilingThreadsFileEachMessageOnceWhateverOffersItAtOnce) {
    std::set<std::string> names = Stage(3000);
    auto watch = MakeWatch(1ms);  // the sweep offers the folder again and again
    watch->SetFilingThreads(6);
    ASSERT_TRUE(watch->Start());
    ASSERT_TRUE(WaitUntil([&] { return watch->IsWatching(); }));
    // A third offerer beside the monitor's events and the sweeps: every name once more, each as it arrives.
    std::thread mover([&] {
        for (const std::string& name : names) {
            if (::rename((staging + name).c_str(), (drop + name).c_str()) == 0)
                watch->Offer(drop + name);
        }
    });
    mover.join();
    ASSERT_TRUE(WaitUntil([&] { return DropEmpty(); }));
    watch->Stop();

    ExpectFiledOnce(names);
    // Nothing was written twice or cut short: no copy failed, and every filing record went with its drop file.
    EXPECT_EQ(log.Count("on copy pop3 file"), 0);
    EXPECT_EQ(log.Count("stays in the drop folder"), 0);
    EXPECT_TRUE(!fs::exists(drop + ".filing") || fs::is_empty(drop + ".filing"));
    EXPECT_GE(log.Count("Process Folder Started"), 1);
}

TEST(FilingQueue, EachNameIsHeldByOneThreadAndAnOfferMeanwhileComesAgain) {
    platform::WorkerSignal signal;
    FilingQueue queue;
    auto tally = std::make_shared<FilingQueue::SweepTally>();
    queue.Add("/d/a.eml", nullptr, signal);
    queue.Add("/d/b.eml", tally, signal);
    queue.Add("/d/a.eml", tally, signal);  // waits already: keeps its place, now for the sweep too
    EXPECT_EQ(queue.Waiting(), 2u);
    EXPECT_EQ(tally->open.load(), 2);

    FilingQueue::Item first, second, third;
    ASSERT_TRUE(queue.Take(first, signal));
    EXPECT_EQ(first.path, "/d/a.eml");
    EXPECT_FALSE(first.again);
    queue.Add("/d/a.eml", nullptr, signal);  // offered while it is filed: waits until that is done
    ASSERT_TRUE(queue.Take(second, signal));
    EXPECT_EQ(second.path, "/d/b.eml");
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_FALSE(queue.Done(second));  // the sweep still waits for a.eml
    EXPECT_TRUE(queue.Done(first));    // its last offer
    EXPECT_EQ(tally->open.load(), 0);
    ASSERT_TRUE(queue.Take(third, signal));
    EXPECT_EQ(third.path, "/d/a.eml");
    EXPECT_TRUE(third.again);
    EXPECT_FALSE(queue.Done(third));

    // A full queue makes an offer wait; a raised signal ends that wait and every wait for an offer.
    FilingQueue small(1);
    small.Add("/d/x.eml", nullptr, signal);
    std::atomic<bool> added{true};
    std::thread offer([&] { added = small.Add("/d/y.eml", nullptr, signal); });
    std::this_thread::sleep_for(50ms);
    signal.Stop();
    small.Wake();
    offer.join();
    EXPECT_FALSE(added.load());
    FilingQueue::Item none;
    EXPECT_FALSE(small.Take(none, signal));

    // The filing threads end on the raised signal by themselves; an offer waiting for room ends with them.
    platform::WorkerSignal raised;
    FilingQueue full(1);
    full.Add("/d/x.eml", nullptr, raised);
    std::atomic<bool> ended{false};
    std::thread waiting([&] {
        full.Add("/d/y.eml", nullptr, raised);
        ended = true;
    });
    std::this_thread::sleep_for(50ms);
    raised.Stop();
    EXPECT_FALSE(full.Take(none, raised));
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 5s));
    full.Wake();
    waiting.join();
}

TEST_F(StoreWatchTest, FilesLookedAtAgainDoNotPutTheSweepOff) {
    // A file for nobody, looked at again and again (as one that keeps changing unseen would be): the sweeps of the
    // whole folder still come at their interval.
    const std::string path = drop + "nobody.eml";
    testsupport::WriteFile(path, "To: nobody@example.com\r\n\r\n");
    auto watch = MakeWatch(400ms);
    ASSERT_TRUE(watch->Start());
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end) {
        watch->LookAgainAfter(path, 20ms);
        std::this_thread::sleep_for(40ms);
    }
    watch->Stop();
    EXPECT_GE(log.Count("Process Folder Started"), 3);
    // Read and told once: the looks again and the later sweeps find it as it was.
    EXPECT_EQ(log.Count("ProcessFile " + path + " "), 1);
    EXPECT_EQ(log.Count("no account found for any of the destinations."), 1);
}

TEST_F(StoreWatchTest, AStoreFolderThatComesBackIsWatchedAgain) {
    auto watch = MakeWatch(1h);
    ASSERT_TRUE(watch->Start());
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Process Folder finished.") == 1; }));
    // Only a folder that was being watched is watched again once it comes back.
    ASSERT_TRUE(WaitUntil([&] { return watch->IsWatching(); }));
    fs::rename(drop, scratch.Path() + "/old-drop");
    ASSERT_TRUE(WaitUntil([&] { return log.Count("FileSystemWatcherCallback error") == 1; }));
    fs::create_directories(drop);
    ASSERT_TRUE(WaitUntil([&] { return log.Count("SMTP queue monitoring started on path") == 2; }));
    testsupport::WriteFile(drop + "back.eml", Message(1));
    ASSERT_TRUE(WaitUntil([&] { return DropEmpty(); }));
    watch->Stop();
    EXPECT_TRUE(fs::exists(Mailbox("a_example_com") + "back.eml"));
}

TEST_F(StoreWatchTest, AMissingStoreFolderEndsTheMonitorAtOnce) {
    fs::remove_all(drop);
    auto watch = MakeWatch(1h);
    ASSERT_TRUE(watch->Start());
    ASSERT_TRUE(WaitUntil([&] { return log.Count("invalid parameter or invalid queue path " + drop) == 1; }));
    watch->Stop();
    EXPECT_EQ(log.Count("Process Folder"), 0);
}

TEST_F(StoreWatchTest, SweepTakesTheLastHourMeasuredInRealTime) {
    // Europe/Berlin: summer time ended at 2024-10-27 01:00 UTC (03:00 CEST became 02:00 CET) and began at
    // 2024-03-31 01:00 UTC (02:00 CET became 03:00 CEST).
    const char* oldTz = ::getenv("TZ");
    std::string savedTz = oldTz ? oldTz : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    struct Case {
        const char* name;
        time_t reference;
        int minutesBefore;
        bool filed;
    };
    const time_t autumn = 1729991100;  // 2024-10-27 01:05 UTC = 02:05 CET, just after the clocks went back
    const time_t spring = 1711850700;  // 2024-03-31 02:05 UTC = 04:05 CEST
    const Case cases[] = {
        {"59 minutes", spring, 59, true},
        {"61 minutes", spring, 61, false},
        {"written after the reference", spring, -5, true},
        {"59 minutes across the autumn change", autumn, 59, true},
        // 02:04 CEST on the local clock: an hour by the clock face before 02:05 CET would take it in.
        {"61 minutes across the autumn change", autumn, 61, false},
        {"119 minutes across the autumn change", autumn, 119, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = drop + "m.eml";
        testsupport::WriteFile(path, Message(1));
        struct timespec times[2] = {{c.reference - c.minutesBefore * 60, 0}, {c.reference - c.minutesBefore * 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        const std::string finished = c.filed ? "Process Folder finished. 1 files processed. 0 files older"
                                             : "Process Folder finished. 0 files processed. 1 files older";
        const int before = log.Count(finished);
        CStoreWatch watch(processor, accounts, drop, log.Log());
        EXPECT_EQ(ProcessFolder(watch, drop, c.reference), 0);
        EXPECT_EQ(fs::exists(path), !c.filed);
        EXPECT_EQ(log.Count(finished), before + 1);
        fs::remove(path);
        fs::remove_all(Mailbox("a_example_com"));
        fs::remove_all(Mailbox("b_example_com"));
    }
    EXPECT_TRUE(oldTz ? ::setenv("TZ", savedTz.c_str(), 1) == 0 : ::unsetenv("TZ") == 0);
    ::tzset();
}

TEST_F(StoreWatchTest, MailOfAnyAgeIsTakenAtStartAndAPassingFailureIsOfferedUntilFiled) {
    auto makeOld = [](const std::string& path) {
        struct timespec times[2] = {{::time(nullptr) - 3 * 3600, 0}, {::time(nullptr) - 3 * 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // Mail that waited through an outage: the first sweep of a start files it, whatever its age.
    testsupport::WriteFile(drop + "old.eml", Message(1));
    makeOld(drop + "old.eml");
    auto watch = MakeWatch(std::chrono::hours(1));
    ASSERT_TRUE(watch->Start());
    EXPECT_TRUE(WaitUntil([&] { return DropEmpty(); }));
    watch->Stop();
    EXPECT_EQ(EmlFiles(Mailbox("a_example_com")), std::set<std::string>{"old.eml"});

    // A copy that fails for a passing reason keeps the file offered at every sweep, however old it gets; a file
    // for nobody is left alone after the hour.
    fs::create_directories(Mailbox("b_example_com"));
    ASSERT_EQ(::chmod(Mailbox("b_example_com").c_str(), 0777), 0);
    testsupport::WriteFile(drop + "waits.eml", Message(2));
    testsupport::WriteFile(drop + "nobody.eml", "To: nobody@example.com\r\n\r\n");
    makeOld(drop + "waits.eml");
    makeOld(drop + "nobody.eml");
    CStoreWatch sweep(processor, accounts, drop, log.Log());
    EXPECT_EQ(ProcessFolder(sweep, drop, ::time(nullptr), true), 0);
    EXPECT_EQ(log.Count("Process Folder finished. 2 files processed. 0 files older"), 1);
    EXPECT_EQ(ProcessFolder(sweep, drop, ::time(nullptr)), 0);
    EXPECT_EQ(log.Count("Process Folder finished. 1 files processed. 1 files older"), 1);
    EXPECT_TRUE(fs::exists(drop + "waits.eml"));
    ASSERT_EQ(::chmod(Mailbox("b_example_com").c_str(), 0700), 0);
    EXPECT_EQ(ProcessFolder(sweep, drop, ::time(nullptr)), 0);
    EXPECT_FALSE(fs::exists(drop + "waits.eml"));
    EXPECT_TRUE(EmlFiles(Mailbox("b_example_com")).count("waits.eml"));
    EXPECT_EQ(log.Count("Process Folder finished. 1 files processed. 1 files older"), 2);
    EXPECT_EQ(ProcessFolder(sweep, drop, ::time(nullptr)), 0);
    EXPECT_EQ(log.Count("Process Folder finished. 0 files processed. 1 files older"), 1);
    // The filing records went with their drop files.
    int others = 0;
    EmlFiles(drop, &others);
    EXPECT_EQ(others, 0);
}

TEST_F(StoreWatchTest, SweepOfAnEmptyOrMissingFolder) {
    CStoreWatch watch(processor, accounts, drop, log.Log(), signal);
    fs::create_directories(drop + "sub.eml");  // a folder with the extension is no mail file
    EXPECT_EQ(ProcessFolder(watch, drop, ::time(nullptr)), 0);
    EXPECT_EQ(log.Count("Process Folder finished. 0 files processed. 0 files older than 1 day were not processed"), 1);
    EXPECT_EQ(log.Count("Process Folder Started"), 0);

    EXPECT_EQ(ProcessFolder(watch, drop + "missing/", ::time(nullptr)), 1);
    EXPECT_EQ(log.Count("Process Folder"), 1);

    // A raised worker flag ends the sweep before it offers anything.
    testsupport::WriteFile(drop + "m.eml", Message(1));
    signal.Pause();
    EXPECT_EQ(ProcessFolder(watch, drop, ::time(nullptr)), 0);
    EXPECT_TRUE(fs::exists(drop + "m.eml"));
    EXPECT_EQ(log.Count("Process Folder Started " + drop), 1);
}

TEST_F(StoreWatchTest, ReferenceIsTheLatestMailboxWrite) {
    fs::create_directories(Mailbox("b_example_com"));
    struct timespec times[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Mailbox("b_example_com").c_str(), times, 0), 0);
    EXPECT_EQ(GetLastMailboxWriteTime(accounts, drop, 1700000000), 2000000000);
    fs::remove_all(Mailbox("b_example_com"));
    EXPECT_EQ(GetLastMailboxWriteTime(accounts, drop, 1700000000), 1700000000);
}

}  // namespace

TEST(DropFileName, OnlyNamesTheMailboxListingShows) {
    // A file the listing would never show must stay in the drop folder rather than vanish into a mailbox.
    const struct {
        const char* path;
        bool filed;
    } cases[] = {{"/drop/x.eml", true}, {"/drop/x.EML", true}, {"x.eml", true},        {"/drop/.eml", false},
                 {".eml", false},       {"eml", false},        {"/drop.eml/x", false}, {"/drop/x.eml.txt", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsDropFileName(c.path), c.filed) << c.path;
}
