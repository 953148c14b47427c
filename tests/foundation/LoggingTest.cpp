/*
 * Tests the log writer against a fake host that supplies the settings folder, the log level and
 * the version texts, and captures every debug output line in the fixture. The writer makes a Logs
 * folder under the settings folder and one file for each kind and day, starts each file with a
 * header, and sends each written entry to the debugger too. The tests cover level filtering,
 * folder and file modes and owners, links and second names put in the log's place, a lock held by
 * another process, and threads and a forked process writing at once. They also cover files
 * removed, replaced or taken aside and put back, and SoleTakerTest repeats some of this with the
 * writers leaving the lock out.
 */
#include "foundation/Logging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "foundation/Format.h"
#include "foundation/LogFile.h"
#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"

namespace {

// Host with fixed answers; the writer prints the version "1, 2, 0, 7" as "1. 2. 0. 7" in the
// header, as kHeader expects.
class FakeHost : public CLogHost {
  public:
    std::string settings;
    // Level 3 lets Basic and Detail entries through; single tests change it.
    int level = 3;
    std::string GetLogSettingsFolder() const override { return settings; }
    int GetLogLevel() const override { return level; }
    std::string GetLogVersionText() const override { return "1, 2, 0, 7"; }
    std::string GetLogWindowsVersionText() const override { return "Debian GNU/Linux 12 (bookworm)"; }
};

class LoggingTest : public ::testing::Test {
  protected:
    // The settings path ends in '/', so LogFolder appends "Logs" directly. The hook gathers every
    // debug line under the mutex, because several threads write at once in the concurrency tests.
    void SetUp() override {
        host.settings = root / "settings/";
        std::filesystem::create_directories(host.settings);
        platform::SetDebugOutputHook([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(debugMutex);
            debug.emplace_back(text);
        });
    }
    // Removing the hook keeps later output from reaching this fixture's vector after the fixture
    // is gone.
    void TearDown() override { platform::SetDebugOutputHook(nullptr); }

    // With the settings folder cleared, this is the relative "Logs" in the working directory.
    std::string LogFolder() const { return host.settings + "Logs"; }
    void WriteTogetherWithAnotherProcess();
    // The names of the files in the log folder, sorted.
    std::vector<std::string> LogFiles() const {
        std::set<std::string> names;
        std::error_code ec;
        // The error_code form gives no names, instead of throwing, when the folder does not exist.
        for (auto& entry : std::filesystem::directory_iterator(LogFolder(), ec))
            names.insert(entry.path().filename().string());
        return {names.begin(), names.end()};
    }
    // The content of the one file in the log folder.
    std::string OnlyLog() const {
        auto files = LogFiles();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : testsupport::ReadFile(LogFolder() + "/" + files[0]);
    }

    testsupport::TempRoot root;
    FakeHost host;
    std::mutex debugMutex;
    std::vector<std::string> debug;
};

// A timestamp and one space. Entry lines add another space before the text, so "  before\n" with
// two blanks marks an entry, while transfer lines follow the timestamp directly.
const std::string kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
const std::string kHeader =
    "#Software: quorvel zer3Iredazi\n#Version: 1\\. 2\\. 0\\. 7\n#Windows Version: Debian GNU/Linux 12 \\(bookworm\\)\n"
    R"(#Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"
    "\n";

// Overlapping matches count too, since the search resumes one character after each hit: "aa"
// occurs twice in "aaa".
int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(LoggingTest, EntriesAboveTheLogLevelLeaveNoTrace) {
    struct Case {
        int logLevel, level;
        bool written;
    } cases[] = {{3, 4, false}, {3, 3, true}, {1, 2, false}, {1, 1, true}, {0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "LogLevel " << c.logLevel << " entry " << c.level);
        // Removing the folder first shows whether this very entry created it.
        std::filesystem::remove_all(LogFolder());
        debug.clear();
        host.level = c.logLevel;
        CLogging(host).WriteOldLogEntry(LOG_RECEIVE, "entry", static_cast<LogLevel>(c.level));
        EXPECT_EQ(std::filesystem::exists(LogFolder()), c.written);
        EXPECT_EQ(debug.size(), c.written ? 1u : 0u);
    }
}

TEST_F(LoggingTest, FirstEntryCreatesFolderAndFileWithTheHeader) {
    CLogging logging(host);
    logging.WriteOldLogEntry(LOG_RECEIVE, "Service started", LogLevel::Basic);
    logging.WriteOldLogEntry(LOG_RECEIVE, "second", LogLevel::Detail);

    auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(Tarvikzer3iredazi_receive_\d{4}-\d\d-\d\d\.log)")));
    std::string log = OnlyLog();
    // The header comes first, then each entry on its own line; the debugger receives the bare text
    // without a timestamp.
    EXPECT_TRUE(std::regex_match(log, std::regex(kHeader + kTime + " Service started\n" + kTime + " second\n"))) << log;
    EXPECT_EQ(debug, (std::vector<std::string>{"Service started", "second"}));

    struct stat st;
    ASSERT_EQ(::stat(LogFolder().c_str(), &st), 0);
    // The folder is made with mode 0750 and the file with 0640, compared without the file type
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((LogFolder() + "/" + files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Root's command line logs into the settings folder of the user the service runs as: the folder and the files it
// makes there are that user's, so the service can go on writing its log; in root's own folder they stay root's.
TEST_F(LoggingTest, WhatRootMakesInTheServiceUsersFolderIsThatUsers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root makes files for another user";
    // The first owner is a user other than root, the second root itself; the settings folder takes
    // each owner in turn, and everything the entry makes must carry that owner.
    for (uid_t owner : {uid_t(65534), uid_t(0)}) {
        std::filesystem::remove_all(LogFolder());
        ASSERT_EQ(::chown(host.settings.c_str(), owner, 0), 0);
        CLogging(host).WriteOldLogEntry(LOG_RECEIVE, "entry", LogLevel::Basic);
        auto files = LogFiles();
        ASSERT_EQ(files.size(), 1u);
        for (const std::string& made : {LogFolder(), LogFolder() + "/" + files[0]}) {
            struct stat st {};
            // lstat judges a link by its own owner, not its target's.
            ASSERT_EQ(::lstat(made.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, owner) << made;
        }
    }
}

TEST_F(LoggingTest, StripFlagJoinsTheLinesOfAnEntry) {
    CLogging logging(host);
    // The strip flag removes the '\n' inside the entry but keeps the '\r', so "a\nb\r" becomes
    // "ab\r"; without the flag, "c\nd" stays on two lines.
    logging.WriteOldLogEntry(LOG_RECEIVE, "a\nb\r", LogLevel::Basic, true);
    logging.WriteOldLogEntry(LOG_RECEIVE, "c\nd", LogLevel::Basic, false);
    EXPECT_TRUE(std::regex_match(OnlyLog(), std::regex(kHeader + kTime + " ab\r\n" + kTime + " c\nd\n")));
}

TEST_F(LoggingTest, EachKindHasItsFileAndAnUnknownKindNone) {
    CLogging logging(host);
    // Kind 5 has no file: the text still reaches the debugger, followed by the open error as a
    // second line.
    logging.WriteOldLogEntry(5, "lost", LogLevel::Basic);
    EXPECT_TRUE(LogFiles().empty());
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[1].rfind("WriteOldLogEntry open log error ", 0), 0u) << debug[1];

    logging.WriteOldLogEntry(LOG_RECEIVE, "general", LogLevel::Basic);
    logging.WriteOldLogEntry(LOG_POP3SEND, "pop3", LogLevel::Basic);
    // Sorted names put pop3send before receive, and each kind's entry goes only to its own file.
    auto files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].rfind("Tarvikzer3iredazi_pop3send_", 0), 0u);
    EXPECT_EQ(files[1].rfind("Tarvikzer3iredazi_receive_", 0), 0u);
    EXPECT_EQ(CountOf(testsupport::ReadFile(LogFolder() + "/" + files[0]), "pop3\n"), 1);
}

TEST_F(LoggingTest, WithoutSettingsFolderOnlyTheDebuggerHearsOfIt) {
    host.settings.clear();
    // Another test may leave a "Logs" folder in the working directory; this entry must not make one.
    const bool hadRelativeLogs = std::filesystem::exists(LogFolder());
    CLogging(host).WriteOldLogEntry(LOG_RECEIVE, "early", LogLevel::Basic);
    // The entry text reaches the debugger first, then the open error.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], "early");
    EXPECT_EQ(debug[1].rfind("WriteOldLogEntry open log error ", 0), 0u);
    EXPECT_EQ(std::filesystem::exists(LogFolder()), hadRelativeLogs);
}

TEST_F(LoggingTest, LogRemovedBetweenEntriesIsStartedAgain) {
    // The writer keeps its file open between entries; an entry must still land in the file the name shows.
    CLogging logging(host);
    logging.WriteOldLogEntry(LOG_RECEIVE, "first", LogLevel::Basic);
    std::filesystem::remove(LogFolder() + "/" + LogFiles()[0]);
    logging.WriteOldLogEntry(LOG_RECEIVE, "second", LogLevel::Basic);
    EXPECT_TRUE(std::regex_match(OnlyLog(), std::regex(kHeader + kTime + " second\n"))) << OnlyLog();

    // Removing the whole folder is followed as well: folder and file are made again.
    std::filesystem::remove_all(LogFolder());
    logging.WriteOldLogEntry(LOG_RECEIVE, "third", LogLevel::Basic);
    EXPECT_TRUE(std::regex_match(OnlyLog(), std::regex(kHeader + kTime + " third\n"))) << OnlyLog();
    // Three entries and three debug lines: neither restart reports an error.
    EXPECT_EQ(debug.size(), 3u);
}

TEST_F(LoggingTest, SymbolicLinkInPlaceOfTheLogIsNotFollowed) {
    CLogging logging(host);
    logging.WriteOldLogEntry(LOG_RECEIVE, "first", LogLevel::Basic);
    std::string path = LogFolder() + "/" + LogFiles()[0];
    std::string target = root / "elsewhere";
    testsupport::WriteFile(target, "kept");
    std::filesystem::remove(path);
    // The log's name now points elsewhere; the writer must refuse to write through the link, leave
    // the target as it was and report the open error.
    std::filesystem::create_symlink(target, path);
    logging.WriteOldLogEntry(LOG_RECEIVE, "second", LogLevel::Basic);
    EXPECT_EQ(testsupport::ReadFile(target), "kept");
    EXPECT_EQ(debug.back().rfind("WriteOldLogEntry open log error ", 0), 0u);
}

// Whoever owns the settings folder (the service's user) can put names into it; root's entries must reach no file but
// the log's own.
TEST_F(LoggingTest, ASecondNameOrALinkInPlaceOfTheFolderLeadsNoEntryElsewhere) {
    struct Case {
        const char* label;
        bool folderLink;  // else: the day's file is a second name of the target
        const char* said;
    };
    // The second name fails with the access-denied text; the folder link fails with an open error
    // whose reason is not checked.
    const Case cases[] = {
        {"a second name of another file", false, "WriteOldLogEntry open log error Access is denied."},
        {"a link in place of the log folder", true, "WriteOldLogEntry open log error "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(LogFolder());
        CLogging(host).WriteOldLogEntry(LOG_RECEIVE, "first", LogLevel::Basic);
        const std::string name = LogFiles()[0];
        // The target folder holds a file with the day's name, so an entry that followed either
        // link would land there.
        const std::string elsewhere = root / "elsewhere/";
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(elsewhere);
        testsupport::WriteFile(elsewhere + name, "kept");
        if (c.folderLink) {
            std::filesystem::remove_all(LogFolder());
            std::filesystem::create_symlink(elsewhere, LogFolder());
        } else {
            std::filesystem::remove(LogFolder() + "/" + name);
            std::filesystem::create_hard_link(elsewhere + name, LogFolder() + "/" + name);
        }
        // A fresh writer opens the file anew (the one above keeps nothing open).
        CLogging(host).WriteOldLogEntry(LOG_RECEIVE, "second", LogLevel::Basic);
        EXPECT_EQ(testsupport::ReadFile(elsewhere + name), "kept");
        EXPECT_EQ(debug.back().rfind(c.said, 0), 0u) << debug.back();
        if (c.folderLink)
            std::filesystem::remove(LogFolder());
    }
}

// Another process that may open the log can hold its lock for good: an entry waits a moment, then is lost with
// the reason, and the writer goes on; once the lock is free, entries land again.
TEST_F(LoggingTest, AnEntryWhoseFileAnotherProcessHoldsIsLostAndTheWriterGoesOn) {
    CLogging logging(host);
    logging.WriteOldLogEntry(LOG_RECEIVE, "before", LogLevel::Basic);
    const std::string path = LogFolder() + "/" + LogFiles()[0];
    // The pipe tells the parent when the child holds the lock, so no entry is written before the
    // file is taken.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = ::open(path.c_str(), O_RDONLY);
        // 'n' reports a failed open or lock and fails the check in the parent; on success the
        // child holds the lock until it is killed.
        char done = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        // _exit leaves the test framework's exit handlers to the parent.
        if (::write(ready[1], &done, 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(done, 'y');

    // Both entries are dropped after the wait; the second shows that the writer keeps working
    // after a lost entry.
    logging.WriteOldLogEntry(LOG_RECEIVE, "held", LogLevel::Basic);
    logging.WriteOldLogEntry(LOG_RECEIVE, "still held", LogLevel::Basic);
    EXPECT_EQ(debug.back(),
              "WriteOldLogEntry open log error The process cannot access the file because it is being used by another "
              "process.");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Killing the child released its lock, so this entry lands while the held ones stay absent.
    logging.WriteOldLogEntry(LOG_RECEIVE, "after", LogLevel::Basic);
    const std::string log = testsupport::ReadFile(path);
    EXPECT_NE(log.find("  before\n"), std::string::npos);
    EXPECT_EQ(log.find("held"), std::string::npos);
    EXPECT_NE(log.find("  after\n"), std::string::npos) << log;
}

TEST_F(LoggingTest, TransferLineShowsEveryFieldAsOneWord) {
    CLogging logging(host);
    // Worked example: type 3 prints RETR and type 1 SEND, and the status comes second. Blanks
    // around a field are dropped and blanks inside become '_', so " \tpop one\r\n" gives pop_one,
    // and a field that is empty after trimming gives '-'. Each line ends with a space, and this
    // file has no header.
    logging.WriteTransferLogEntry("mailhost", "example.org", 3, 12, "ver 1, 2 on Debian 12", "START", 200);
    logging.WriteTransferLogEntry(" \tpop one\r\n", "", 1, 0, "\n", "to", 550);
    EXPECT_TRUE(std::regex_match(
        OnlyLog(), std::regex(kTime + "RETR 200 mailhost example.org 12 ver_1,_2_on_Debian_12 START \n" + kTime +
                              "SEND 550 pop_one - 0 - to \n")))
        << OnlyLog();
    // Transfer lines go to the send kind's file.
    EXPECT_EQ(LogFiles()[0].rfind("Tarvikzer3iredazi_send_", 0), 0u);
}

TEST_F(LoggingTest, AdministrationBuildHasItsOwnWords) {
    // The admin build has a different set of kinds, and it names itself differently in the debug
    // text and in the header.
    CLogging logging(host, CLogging::Build::Admin);
    logging.WriteOldLogEntry(LOG_POP3SEND, "no such kind here", LogLevel::Basic);
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_EQ(debug.back().rfind("theApp.m_Logging.WriteOldLogEntry open log error ", 0), 0u);

    logging.WriteOldLogEntry(LOG_ADMIN, "settings saved", LogLevel::Basic);
    EXPECT_EQ(LogFiles()[0].rfind("Tarvikzer3iredazi_admin_", 0), 0u);
    EXPECT_EQ(OnlyLog().rfind("#Software: quorvel Fetchwell\n#Version: 1. 2. 0. 7\n", 0), 0u);
}

// Threads of this process and another process start the day's file together and write to it: one header, first,
// and every entry once.
void LoggingTest::WriteTogetherWithAnotherProcess() {
    constexpr int kThreads = 8, kEntries = 200, kChildEntries = 500;
    // The child is forked before any thread starts and leaves with _exit, so only the parent runs
    // the checks.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process is never the sole taker.
        logfile::SetSoleTaker(false);
        CLogging logging(host);
        for (int i = 0; i < kChildEntries; ++i)
            logging.WriteOldLogEntry(LOG_RECEIVE, Format("child %d", i), LogLevel::Basic);
        ::_exit(0);
    }
    CLogging logging(host);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i)
                logging.WriteOldLogEntry(LOG_RECEIVE, Format("thread %d %d", t, i), LogLevel::Basic);
        });
    for (auto& thread : threads)
        thread.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Exactly one header, at the very start, shows that only one writer began the file.
    std::string log = OnlyLog();
    EXPECT_EQ(CountOf(log, "#Software:"), 1);
    EXPECT_EQ(log.rfind("#Software:", 0), 0u);
    // Entry texts go into a set; a size equal to the total, with every expected text present,
    // shows that no entry was lost.
    std::set<std::string> lines;
    std::regex entry(kTime + " (.*)");
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, entry))
            lines.insert(m[1]);
    }
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries + kChildEntries));
    for (int i = 0; i < kChildEntries; ++i)
        EXPECT_TRUE(lines.count(Format("child %d", i))) << i;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEntries; ++i)
            EXPECT_TRUE(lines.count(Format("thread %d %d", t, i))) << t << " " << i;
}

TEST_F(LoggingTest, ConcurrentWritersLoseNothingAndWriteOneHeader) {
    WriteTogetherWithAnotherProcess();
}

}  // namespace

namespace {

// The writers that the running system does not call.
TEST_F(LoggingTest, W3CWritersOpenTheirFilesWithTheFieldsLine) {
    CLogging logging(host);
    // "one\ntwo" loses its line break and the level-4 entry is not written; the file opens with
    // the header and then the Fields line.
    logging.WriteW3CLogEntry("one\ntwo", LOG_SEND, LogLevel::Basic, 7);
    logging.WriteW3CLogEntry("too detailed", LOG_SEND, static_cast<LogLevel>(4));
    const std::string fields = "#Fields: Date Time sendreceive status pop account bytes from to\n";
    EXPECT_TRUE(std::regex_match(OnlyLog(), std::regex(kHeader + fields + kTime + " onetwo\n"))) << OnlyLog();

    // No path for a kind the default build lacks; for a known kind, the path of the day's file.
    EXPECT_EQ(logging.GetLogFilePath(LOG_POP3SEND), "");
    EXPECT_EQ(logging.GetLogFilePath(LOG_SEND), LogFolder() + "/" + LogFiles()[0]);

    CLogging admin(host, CLogging::Build::Admin);
    // The admin reporting path has no '_' between name and kind, and asking for it creates
    // nothing.
    std::string reporting = admin.GetLogFilePath(LOG_REPORTING);
    EXPECT_TRUE(
        std::regex_match(reporting, std::regex(".*/Logs/Tarvikzer3iredazireporting_\\d{4}-\\d\\d-\\d\\d\\.log")))
        << reporting;
    EXPECT_FALSE(std::filesystem::exists(reporting));
    admin.CreateW3CLogFile(LOG_REPORTING);
    // A second call leaves the file as the first made it: four header lines and the Fields line,
    // five line ends in all.
    admin.CreateW3CLogFile(LOG_REPORTING);
    std::string created = testsupport::ReadFile(reporting);
    EXPECT_EQ(created.rfind("#Software: quorvel fetchwellService\n", 0), 0u);
    EXPECT_EQ(CountOf(created, "\n"), 5);
    EXPECT_EQ(created.substr(created.size() - fields.size()), fields);
}

TEST_F(LoggingTest, TraceWritesBoundedEntriesAndKeepsTheLastError) {
    CLogging logging(host);
    // A last error is set before the calls to show that Trace leaves it unchanged.
    platform::SetLastError(1234);
    // Levels 0 and 4 fall outside the written range and return 0; written entries return 1.
    EXPECT_EQ(logging.Trace(LOG_RECEIVE, static_cast<LogLevel>(0), "tag", "never"), 0);
    EXPECT_EQ(logging.Trace(LOG_RECEIVE, static_cast<LogLevel>(4), "tag", "never"), 0);
    EXPECT_EQ(logging.Trace(LOG_RECEIVE, LogLevel::Detail, "pop3", "%d messages", 3), 1);
    EXPECT_EQ(logging.Trace(LOG_RECEIVE, LogLevel::Basic, "big", "%s", std::string(10000, 'x').c_str()), 1);
    EXPECT_EQ(platform::GetLastError(), 1234u);

    std::string log = OnlyLog();
    // Trace entries have no file header. Each starts with an empty line, then a bracketed time of
    // three two-digit fields and one three-digit field, the level word and the tag; Detail prints
    // WARNING and Basic prints ERROR.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(^\n\[[ \d]\d:[ \d]\d:[ \d]\d:[ \d]{2}\d\] WARNING \[pop3\] 3 messages\n)")))
        << log;
    size_t big = log.find("ERROR   [big] ");
    ASSERT_NE(big, std::string::npos);
    // The 10000-character message is cut, so from the first entry's closing line end the file
    // holds exactly 4351 more bytes.
    EXPECT_EQ(log.size() - log.find('\n', 1), 4351u);  // the second entry fills the buffer and no more
}

TEST_F(LoggingTest, ConvertOldLogRewritesTheFileOnlyWhenAllIsWritten) {
    std::string path = root / "old.log";
    // CRLF line ends become LF, the header and the Fields line go first, and the last line gets
    // its missing line end.
    testsupport::WriteFile(path, "first line\r\nsecond\r\nlast");
    CLogging(host).ConvertOldLog(path);
    std::string converted = testsupport::ReadFile(path);
    EXPECT_TRUE(std::regex_match(converted, std::regex("#Software: quorvel zer3Iredazi\n#Version: 1\\. 2\\. 0\\. 7\n"
                                                       R"(#Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"
                                                       "\n#Fields: Date Time sendreceive status pop account bytes "
                                                       "from to\nfirst line\nsecond\nlast\n")))
        << converted;

    // A new file that cannot be written leaves the old one as it was, and no temporary file behind.
    testsupport::WriteFile(path, "precious\r\n");
    struct rlimit saved;
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // A 16-byte file size limit makes writing the new file fail. SIGXFSZ is ignored so the write
    // returns an error instead of ending the process, and both are restored right after.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    CLogging(host).ConvertOldLog(path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(testsupport::ReadFile(path), "precious\r\n");
    size_t files = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(root.Path()))
        ++files;
    // Only settings/ and old.log remain, so the failed attempt left no temporary file.
    EXPECT_EQ(files, 2u);  // settings/ and old.log

    // A missing file is not created by converting it.
    CLogging(host).ConvertOldLog(root / "missing.log");
    EXPECT_FALSE(std::filesystem::exists(root / "missing.log"));
}

}  // namespace

TEST_F(LoggingTest, ALogTakenAsideLeavesItsWritersANewFileAndGoesBackBeforeIt) {
    CLogging log(host);
    log.WriteOldLogEntry(LOG_RECEIVE, "before", LogLevel::Basic);
    ASSERT_EQ(LogFiles().size(), 1u);
    const std::string path = LogFolder() + "/" + LogFiles()[0];
    const std::string aside = path + ".archiving";
    // TakeAside renames the log away, and the writer's open file goes with it.
    ASSERT_TRUE(logfile::TakeAside(path, aside));
    // The writer's open file is no longer the log: the next entry begins a new one, header and all.
    log.WriteOldLogEntry(LOG_RECEIVE, "after", LogLevel::Basic);
    const std::string taken = testsupport::ReadFile(aside);
    const std::string fresh = testsupport::ReadFile(path);
    EXPECT_NE(taken.find("  before\n"), std::string::npos);
    EXPECT_EQ(taken.find("after"), std::string::npos);
    EXPECT_EQ(fresh.rfind("#Software: quorvel zer3Iredazi\n", 0), 0u);
    EXPECT_NE(fresh.find("  after\n"), std::string::npos);
    // A second taking aside to the same name would overwrite what waits there: refused.
    EXPECT_FALSE(logfile::TakeAside(path, aside));

    // Back in place: the old lines first, the new file's entries after them without its header.
    ASSERT_TRUE(logfile::PutBack(aside, path));
    EXPECT_FALSE(std::filesystem::exists(aside));
    const std::string merged = testsupport::ReadFile(path);
    // The merged file is the text taken aside, followed by the new file from its first entry line:
    // find("\n2") skips the '#' header lines up to the first line starting with the date's leading
    // 2.
    EXPECT_EQ(merged, taken + fresh.substr(fresh.find("\n2") + 1));
    log.WriteOldLogEntry(LOG_RECEIVE, "last", LogLevel::Basic);
    EXPECT_NE(testsupport::ReadFile(path).find("  after\n"), std::string::npos);
    // "  last\n" is seven bytes long, so it must be the file's final line.
    EXPECT_EQ(testsupport::ReadFile(path).rfind("  last\n"), testsupport::ReadFile(path).size() - 7);

    // With no new file there, it simply takes its name again; nothing aside is nothing to do.
    ASSERT_TRUE(logfile::TakeAside(path, aside));
    ASSERT_TRUE(logfile::PutBack(aside, path));
    EXPECT_NE(testsupport::ReadFile(path).find("  last\n"), std::string::npos);
    // A second PutBack, with nothing left aside, still returns true.
    EXPECT_TRUE(logfile::PutBack(aside, path));
}

// The running service is the sole taker of its log files: its writers leave the lock out. What the lock gave must
// hold all the same.
class SoleTakerTest : public LoggingTest {
  protected:
    // The flag is set before each test and cleared after, so writers in other fixtures go on
    // taking the lock.
    void SetUp() override {
        LoggingTest::SetUp();
        logfile::SetSoleTaker(true);
    }
    void TearDown() override {
        logfile::SetSoleTaker(false);
        LoggingTest::TearDown();
    }
};

TEST_F(SoleTakerTest, ALogRemovedReplacedOrTakenAsideIsFollowedAtTheNextEntry) {
    CLogging logging(host);
    logging.WriteOldLogEntry(LOG_RECEIVE, "first", LogLevel::Basic);
    logging.WriteOldLogEntry(LOG_RECEIVE, "second", LogLevel::Basic);
    const std::string path = LogFolder() + "/" + LogFiles()[0];
    EXPECT_TRUE(std::regex_match(OnlyLog(), std::regex(kHeader + kTime + " first\n" + kTime + " second\n")));

    std::filesystem::remove(path);
    // Removed: a new file with its header.
    logging.WriteOldLogEntry(LOG_RECEIVE, "removed", LogLevel::Basic);
    EXPECT_TRUE(std::regex_match(OnlyLog(), std::regex(kHeader + kTime + " removed\n"))) << OnlyLog();

    testsupport::WriteFile(path + ".new", "#replaced\n");
    std::filesystem::rename(path + ".new", path);
    logging.WriteOldLogEntry(LOG_RECEIVE, "replaced", LogLevel::Basic);
    // A replacement that already has content gets no header; the entry follows "#replaced".
    EXPECT_TRUE(std::regex_match(OnlyLog(), std::regex("#replaced\n" + kTime + " replaced\n"))) << OnlyLog();

    const std::string aside = path + ".archiving";
    ASSERT_TRUE(logfile::TakeAside(path, aside));
    // Taken aside: the aside file keeps what it held, and the entry starts a new file under the
    // log's name.
    logging.WriteOldLogEntry(LOG_RECEIVE, "taken", LogLevel::Basic);
    EXPECT_TRUE(std::regex_match(testsupport::ReadFile(aside), std::regex("#replaced\n" + kTime + " replaced\n")));
    EXPECT_TRUE(std::regex_match(testsupport::ReadFile(path), std::regex(kHeader + kTime + " taken\n")));
    ASSERT_TRUE(logfile::PutBack(aside, path));
    logging.WriteOldLogEntry(LOG_RECEIVE, "back", LogLevel::Basic);
    // Put back: the new file's entry follows the old lines without its header, and the next entry
    // comes after it.
    EXPECT_TRUE(std::regex_match(testsupport::ReadFile(path), std::regex("#replaced\n" + kTime + " replaced\n" + kTime +
                                                                         " taken\n" + kTime + " back\n")))
        << testsupport::ReadFile(path);

    // Renamed away by hand, which no one in this process tells the writers of: followed once the name is looked
    // at again, a second later at most.
    std::filesystem::rename(path, path + ".moved");
    // Waiting 1.1 s passes the one-second interval within which the name is looked at again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    logging.WriteOldLogEntry(LOG_RECEIVE, "moved", LogLevel::Basic);
    EXPECT_TRUE(std::regex_match(testsupport::ReadFile(path), std::regex(kHeader + kTime + " moved\n")));
    EXPECT_EQ(testsupport::ReadFile(path + ".moved").find("moved"), std::string::npos);
}

TEST_F(SoleTakerTest, ConcurrentWritersLoseNothingAndWriteOneHeader) {
    WriteTogetherWithAnotherProcess();
}

TEST_F(SoleTakerTest, NoEntryReachesAFileOnceItIsTakenAsideAndNoneIsLost) {
    constexpr int kThreads = 6;
    CLogging logging(host);
    logging.WriteOldLogEntry(LOG_RECEIVE, "start", LogLevel::Basic);
    const std::string path = LogFolder() + "/" + LogFiles()[0];

    // Another program writes the same file all the while, under the lock, as every process but the sole taker.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        logfile::SetSoleTaker(false);
        // The child writes the same receive file through the admin build.
        CLogging other(host, CLogging::Build::Admin);
        for (int i = 0; i < 2000; ++i)
            other.WriteOldLogEntry(LOG_RECEIVE, Format("child %d", i), LogLevel::Basic);
        ::_exit(0);
    }
    std::atomic<bool> done{false};
    std::vector<int> written(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // written[t] rises only after each call returns, so it counts finished entries; it is
            // read only after the threads are joined.
            for (int i = 0; !done.load(); ++i, ++written[t])
                logging.WriteOldLogEntry(LOG_RECEIVE, Format("thread %d %d", t, i), LogLevel::Basic);
        });
    // Each file taken aside, as the archive does, is read at once: it must never change after. A take finds no
    // file when no writer has begun a new one since the last; on a busy machine that may happen often.
    std::vector<std::pair<std::string, std::string>> taken;
    // Up to 30 takes, 2 ms apart, with at most 5000 rounds; each aside gets its own name, so none
    // is overwritten.
    for (int round = 0; taken.size() < 30 && round < 5000; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::string aside = Format("%s.aside%d", path.c_str(), round);
        if (logfile::TakeAside(path, aside))
            taken.emplace_back(aside, testsupport::ReadFile(aside));
    }
    done = true;
    for (auto& thread : threads)
        thread.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // More than ten takes must have found a file for the checks below to say much.
    ASSERT_GT(taken.size(), 10u);

    std::vector<std::string> contents;
    for (const auto& [aside, content] : taken) {
        // Rereading each aside after every writer has stopped must give the snapshot taken at
        // once, so no entry reached a file once it was taken aside.
        EXPECT_EQ(testsupport::ReadFile(aside), content) << aside;
        contents.push_back(content);
    }
    // The file still under the log's name holds the entries written after the last take.
    contents.push_back(testsupport::ReadFile(path));
    std::multiset<std::string> lines;
    std::regex entry(kTime + " (.*)");
    for (const std::string& content : contents) {
        // A file is taken aside empty when it was taken between a writer's open and its entry; any other begins
        // with the one header.
        if (!content.empty()) {
            EXPECT_EQ(content.rfind("#Software:", 0), 0u) << content.substr(0, 200);
            EXPECT_EQ(CountOf(content, "#Software:"), 1);
        }
        std::istringstream in(content);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, entry))
                lines.insert(m[1]);
        }
    }
    // Expected total: the start entry, the child's 2000 entries and each thread's finished
    // entries. The multiset must hold each text exactly once, so no entry is lost or written
    // twice.
    size_t expected = 1 + 2000;
    EXPECT_EQ(lines.count("start"), 1u);
    for (int i = 0; i < 2000; ++i)
        EXPECT_EQ(lines.count(Format("child %d", i)), 1u) << i;
    for (int t = 0; t < kThreads; ++t) {
        expected += static_cast<size_t>(written[t]);
        for (int i = 0; i < written[t]; ++i)
            ASSERT_EQ(lines.count(Format("thread %d %d", t, i)), 1u) << t << " " << i;
    }
    EXPECT_EQ(lines.size(), expected);
}
