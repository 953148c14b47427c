/*
 * Drives ArchiveFiles end to end against a temporary folder tree, a captured log and a registry
 * key that stores when archiving last ran and whether a first archive was made. The fixture wires
 * an ArchiveJobContext to its own config, accounts and manager, and to a clock that returns the
 * member now. Each test moves time by changing now and ages files by setting their modification
 * time relative to it. The tests cover when a run is due, how archives are named, which files go
 * in and which are removed afterwards, and how existing or unusable archive paths are handled.
 * They also cover the mail archive thread's loop and log writers racing a run.
 */
#include "mailstore/ArchiveJob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "ArchiveTestSupport.h"
#include "foundation/AccountsManager.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/ServerConfig.h"
#include "mailstore/ArchiveManager.h"
#include "osservices/Registry.h"

using namespace archivetest;
using platform::Registry;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Registry key under the local machine root that holds the FirstArchive and LastArchiveTime values
// ArchiveFiles reads and writes.
constexpr const char* kV1 = "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1";
// Monday, 8 January 2024, 12:00 UTC: week 02 counted from Mondays ("%W"), week 01 from Sundays.
constexpr time_t kNow = 1704715200;

class ArchiveJobTest : public ::testing::Test {
  protected:
    testsupport::TempRoot root;
    // Captured log lines are written under logsettings/, outside the settings/Logs folder that log
    // runs archive.
    CapturedLog log{root / "logsettings/"};
    CServerConfig config;
    CAccountsManager accounts;
    qvArchive::CArchiveManager manager{log.Logging()};
    ArchiveJobContext job;
    // Every clock reading of the job comes from here, so tests advance time by assigning to it
    // instead of sleeping.
    time_t now = kNow;
    std::string archives = root / "archive";
    std::string logs = root / "settings/Logs";

    // UTC fixes the dates in archive names and the day boundaries whatever the host zone, so kNow
    // is always 12:00 on 8 January.
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        // Archiving is on, the period is daily, nothing is kept by day and nothing is deleted;
        // tests change these fields before calling ArchiveFiles.
        config.m_UseArchiving = true;
        config.m_ArchivingPeriod = 0;
        config.m_ArchiveKeepDaily = false;
        config.m_ArchiveDelete = false;
        config.m_ArchiveFolder = archives + "/";
        job.Config = &config;
        job.Accounts = &accounts;
        job.Manager = &manager;
        job.Log = log.Logging();
        job.SettingsFolder = root / "settings/";
        job.ProgramFolder = root / "program/";
        // The clock captures this, so the job reads now at call time and sees any change a test
        // made before the call.
        job.Clock = [this] { return now; };
        Registry::Key key;
        // The key must exist for Key() to open it; its values stay unset, so until LastRun is
        // called the run finds nothing to read.
        ASSERT_EQ(Registry::CreateKey(Registry::Root::LocalMachine, kV1, Registry::kAllAccess, key), 0u);
        fs::create_directories(logs);
    }

    Registry::Key Key() {
        Registry::Key key;
        Registry::OpenKey(Registry::Root::LocalMachine, kV1, Registry::kAllAccess, key);
        return key;
    }
    // A registry that has seen a first archive and a run `age` seconds ago.
    void LastRun(time_t age) {
        Registry::Key key = Key();
        key.SetString("FirstArchive", "TRUE");
        key.SetDword("LastArchiveTime", static_cast<uint32_t>(now - age));
    }
    uint32_t LastArchiveTime() {
        uint32_t value = 0;
        Key().QueryDword("LastArchiveTime", value);
        return value;
    }
    // A file last written `age` seconds before now.
    std::string Put(const std::string& path, time_t age = 0, const std::string& content = "data") {
        WriteFile(path, content);
        SetFileTime(path, now - age);
        return path;
    }
    // Adds an account whose mail folder is root/mail/<mailbox name>. Only when archived is true
    // does it carry the archive service entry the mail run looks for; keep goes into
    // m_ArchiveKeep.
    CAccounts* Account(const std::string& address, bool archived, int keep = 0) {
        CAccounts* account = accounts.Add(std::make_unique<CAccounts>(address));
        account->m_Address = address;
        account->SetDataFolder(root / ("mail/" + account->m_MailboxName));
        fs::create_directories(account->GetDataFolder());
        if (archived)
            account->m_Services.push_back({"archive", 5, 0, "", 1});
        account->m_ArchiveKeep = keep;
        return account;
    }
    bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
};

// Period 0 is due after more than a day, period 1 after more than a week and period 2 after more
// than 30 days, with each boundary age itself not due; period 7 is never due. A due run returns 0,
// stamps LastArchiveTime with now and moves the log into the period's archive. A run that is not
// due returns -1 and leaves the registry, the log and the archive folder as they were.
TEST_F(ArchiveJobTest, DueTableAndPeriodicNames) {
    // Names follow the period: year, month and day for daily, year and Monday-based week for
    // weekly (02 at kNow), and year and month for monthly.
    const struct {
        int period;
        time_t age;
        bool due;
        const char* name;
    } cases[] = {
        {0, 86400, false, "TMVANEArchive_2024_01_08.zip"},
        {0, 86401, true, "TMVANEArchive_2024_01_08.zip"},
        {1, 604800, false, "TMVANEArchive_2024_02.zip"},
        {1, 604801, true, "TMVANEArchive_2024_02.zip"},
        {2, 2592000, false, "TMVANEArchive_2024_01.zip"},
        {2, 2592001, true, "TMVANEArchive_2024_01.zip"},
        {7, 2000000000, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.period) + " " + std::to_string(c.age));
        // Each case starts from an empty archive folder, so a case that is not due can check that
        // nothing was written.
        fs::remove_all(archives);
        const std::string file = Put(logs + "/a.log");
        config.m_ArchivingPeriod = c.period;
        LastRun(c.age);
        EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), c.due ? 0 : -1);
        EXPECT_EQ(LastArchiveTime(), static_cast<uint32_t>(c.due ? now : now - c.age));
        if (c.due) {
            EXPECT_EQ(EntryNames(archives + "/" + c.name), std::vector<std::string>{Entry(file)});
            EXPECT_FALSE(Exists(file));
        } else {
            EXPECT_TRUE(Exists(file));
            EXPECT_TRUE(fs::is_empty(archives));
        }
    }
}

// Without FirstArchive set to TRUE the run is a first archive: it takes every log whatever its age
// and puts _All_ in the archive's name.
TEST_F(ArchiveJobTest, TheFirstArchiveHoldsEverythingAndIsNamedSo) {
    // No registry values yet: both reads fail, the run is due and the first.
    const std::string old = Put(logs + "/old.log", 400 * 86400, "old");
    const std::string recent = Put(logs + "/recent.log", 60, "recent");
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
    const std::string all = archives + "/TMVANEArchive_All_2024_01_08.zip";
    EXPECT_TRUE(UnzipTestPasses(all));
    EXPECT_EQ(EntryNames(all), (std::vector<std::string>{Entry(old), Entry(recent)}));
    EXPECT_TRUE(log.HasPrefix("LastArchiveTime read error "));
    EXPECT_TRUE(log.HasPrefix("FirstArchive read error "));
    // The two files hold 3 and 6 bytes, and 9/1024 ≈ 0.0088 shows as 0.01.
    EXPECT_TRUE(log.HasPrefix("Archiving Complete of 2 files (0.01 Kb) in "));
    std::string first;
    EXPECT_EQ(Key().QueryString("FirstArchive", first), 0u);
    EXPECT_EQ(first, "TRUE");
    EXPECT_EQ(LastArchiveTime(), static_cast<uint32_t>(now));

    // The next due run uses the periodic name and the period's age limit.
    now += 86401;
    const std::string fresh = Put(logs + "/fresh.log", 10);
    Put(logs + "/stale.log", 2 * 86400);
    // Period 0's one-day age limit now applies: fresh.log, 10 s old, goes in, while stale.log, two
    // days old, stays.
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
    EXPECT_EQ(EntryNames(archives + "/TMVANEArchive_2024_01_09.zip"), std::vector<std::string>{Entry(fresh)});
    EXPECT_TRUE(Exists(logs + "/stale.log"));

    // Any text but "TRUE" (in any case) makes the run a first archive again.
    const struct {
        const char* stored;
        const char* after;
        const char* archive;
    } texts[] = {{"yes", "TRUE", "TMVANEArchive_All_2024_01_10.zip"},
                 {"", "TRUE", "TMVANEArchive_All_2024_01_11.zip"},
                 {"true", "true", "TMVANEArchive_2024_01_12.zip"}};
    // Each pass moves a day and a second on, so the dates in the names step from 10 to 12 January.
    // A first archive rewrites the flag as TRUE, while lower-case true is accepted and left as
    // stored.
    for (const auto& t : texts) {
        SCOPED_TRACE(t.stored);
        now += 86401;
        Put(logs + "/next.log");
        Key().SetString("FirstArchive", t.stored);
        EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
        std::string stored;
        Key().QueryString("FirstArchive", stored);
        EXPECT_EQ(stored, t.after);
        EXPECT_TRUE(Exists(archives + "/" + t.archive));
    }
}

// Mail and log runs share one LastArchiveTime, so whichever runs first on a due day makes the
// other not due.
TEST_F(ArchiveJobTest, ADueMailRunMakesTheLogRunNotDue) {
    LastRun(2 * 86400);
    Account("plain@x.org", false);
    const std::string mail = Put(root / "mail/plain_x_org/1.eml");
    const std::string logFile = Put(logs + "/a.log");
    // No account of this system carries the archive service entry: the mail run adds nothing and leaves no
    // archive behind, but it is due and takes the day.
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_MAIL), 0);
    EXPECT_EQ(LastArchiveTime(), static_cast<uint32_t>(now));
    EXPECT_TRUE(fs::is_empty(archives));
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), -1);
    EXPECT_TRUE(Exists(mail));
    EXPECT_TRUE(Exists(logFile));
}

// At kNow (12:00), 13 hours back is 23:00 on 7 January and one hour back is 11:00 on 8 January.
// With keep-daily on, only today's file survives in gone_x_org. keep_x_org's file is archived but
// stays because its account keeps, and off_x_org is never read.
TEST_F(ArchiveJobTest, DeleteRulesApplyOnlyAfterTheArchiveIsWritten) {
    LastRun(2 * 86400);
    config.m_ArchiveDelete = true;
    config.m_ArchiveKeepDaily = true;  // period 0: files of today's date stay
    Account("gone@x.org", true);
    Account("keep@x.org", true, 1);
    Account("off@x.org", false);
    const std::string box = root / "mail/gone_x_org";
    const std::string yesterday = Put(box + "/y.eml", 13 * 3600);  // 23:00 the day before
    const std::string today = Put(box + "/t.eml", 3600);
    const std::string kept = Put(root / "mail/keep_x_org/k.eml", 3600);
    const std::string ignored = Put(root / "mail/off_x_org/o.eml", 3600);
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_MAIL), 0);

    const std::string zip = archives + "/TMVANEArchive_2024_01_08.zip";
    EXPECT_TRUE(UnzipTestPasses(zip));
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{Entry(today), Entry(yesterday), Entry(kept)}));
    // The listing's second field is the zip method; 8 is deflate.
    EXPECT_EQ(PythonListing(zip).find(Entry(today) + " 8 data\n"), 0u);
    EXPECT_FALSE(Exists(yesterday));
    EXPECT_TRUE(Exists(today));
    EXPECT_TRUE(Exists(kept));
    EXPECT_TRUE(Exists(ignored));
    EXPECT_TRUE(log.Has("Archiving 2 files of account gone_x_org in file " + zip + " "));
    EXPECT_TRUE(log.Has("Archiving 1 files of account keep_x_org in file " + zip + " "));

    // Nothing goes when the day's archive path cannot be opened as an archive.
    now += 86401;
    const std::string more = Put(box + "/m.eml", 86000);
    // A folder at the archive's name cannot be opened as a zip, so the run fails before deleting
    // anything. more.log is 86000 s old, inside the day's limit, so a working run would have taken
    // it.
    ASSERT_EQ(::mkdir((archives + "/TMVANEArchive_2024_01_09.zip").c_str(), 0700), 0);
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_MAIL), -1);
    EXPECT_TRUE(log.HasPrefix("Archive Open file failed on :" + archives + "/TMVANEArchive_2024_01_09.zip"));
    EXPECT_TRUE(Exists(more));
}

TEST_F(ArchiveJobTest, AnExistingArchiveIsAddedToOrKeptAsItWas) {
    const std::string zip = archives + "/TMVANEArchive_2024_01_08.zip";
    const std::string first = Put(logs + "/first.log");
    LastRun(2 * 86400);
    ASSERT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
    const std::string before = ReadFile(zip);
    ::utimensat(AT_FDCWD, zip.c_str(), nullptr, 0);
    // The mtime is recorded after touching the archive, so a rewrite by the next run would show as
    // a changed timestamp.
    struct stat was;
    ASSERT_EQ(::stat(zip.c_str(), &was), 0);

    // A run that adds nothing leaves the archive as it was.
    LastRun(2 * 86400);
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
    struct stat is;
    ASSERT_EQ(::stat(zip.c_str(), &is), 0);
    EXPECT_EQ(ReadFile(zip), before);
    EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);

    // A run with files adds them to it.
    const std::string second = Put(logs + "/second.log");
    LastRun(2 * 86400);
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
    EXPECT_EQ(EntryNames(zip), (std::vector<std::string>{Entry(first), Entry(second)}));

    // One that cannot be opened is logged and kept; the run is skipped and the files stay.
    WriteFile(zip, "damaged");
    const std::string third = Put(logs + "/third.log");
    LastRun(2 * 86400);
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), -1);
    EXPECT_EQ(ReadFile(zip), "damaged");
    EXPECT_TRUE(Exists(third));
    EXPECT_TRUE(log.HasPrefix("Archive Open file failed on :" + zip));
}

TEST_F(ArchiveJobTest, ALinkAtTheArchivesNameIsNeitherFollowedNorReplaced) {
    // An archive outside the archive folder, and a link to it at the name today's run adds to.
    const std::string zip = archives + "/TMVANEArchive_2024_01_08.zip";
    const std::string outside = root / "outside.zip";
    const std::string foreign = Put(logs + "/foreign.log");
    LastRun(2 * 86400);
    ASSERT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
    fs::rename(zip, outside);
    const std::string before = ReadFile(outside);
    fs::create_symlink(outside, zip);

    const std::string mine = Put(logs + "/mine.log");
    LastRun(2 * 86400);
    // The run refuses the link rather than writing through it or replacing it, and logs that the
    // name is not a regular file.
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), -1);
    EXPECT_TRUE(fs::is_symlink(zip));
    EXPECT_EQ(ReadFile(outside), before);
    EXPECT_TRUE(Exists(mine));
    EXPECT_TRUE(log.Has("Archive Open file failed on :" + zip + " it is not a regular file"));
}

// With m_ArchiveFolder empty, the job falls back to program/Archive/ when the program folder
// exists and to settings/Archive/ otherwise, and it writes the choice back into the config.
TEST_F(ArchiveJobTest, AnEmptyFolderSettingTakesTheDefault) {
    const struct {
        bool programFolderThere;
        std::string base;
    } cases[] = {{true, root / "program/"}, {false, root / "settings/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // The program folder is removed on each pass so the second case sees none.
        fs::remove_all(root / "program");
        if (c.programFolderThere)
            fs::create_directories(root / "program");
        config.m_ArchiveFolder.clear();
        Put(logs + "/a.log");
        LastRun(2 * 86400);
        EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
        EXPECT_EQ(config.m_ArchiveFolder, c.base + "Archive/");
        EXPECT_TRUE(Exists(c.base + "Archive/TMVANEArchive_2024_01_08.zip"));
        EXPECT_TRUE(log.Has("Archiving folder  does not exist. Set default to " + c.base + "Archives"));
    }
}

// The run returns -1 before writing LastArchiveTime or creating the archive folder.
TEST_F(ArchiveJobTest, NothingHappensWhenArchivingIsOff) {
    config.m_UseArchiving = false;
    Put(logs + "/a.log");
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), -1);
    uint32_t value;
    EXPECT_NE(Key().QueryDword("LastArchiveTime", value), 0u);
    EXPECT_FALSE(Exists(archives));
}

// SetArchiveFiles replaces the work done on each wake. With a 1 ms interval the callback sees type
// 1 and then type 2 on every wake, and the busy flag reads 1 while the callback runs.
TEST(MailArchiveThread, RunsMailThenLogsEachIntervalAndStopWakesIt) {
    CMailArchiveThread thread;
    std::mutex mutex;
    std::condition_variable ran;
    std::vector<int> types;
    thread.SetInterval(std::chrono::milliseconds(1));
    thread.SetArchiveFiles([&](int type) {
        EXPECT_EQ(thread.GetBusyFlag(), 1);
        std::lock_guard<std::mutex> lock(mutex);
        types.push_back(type);
        ran.notify_all();
        return 0;
    });
    platform::WorkerSignal signal;
    ASSERT_TRUE(thread.Start({}, signal));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ran.wait(lock, [&] { return types.size() >= 4; });
    }
    EXPECT_EQ(thread.GetRunFlag(), 1);
    // The signal is stopped before thread.Stop, after which both the run flag and the busy flag
    // read 0.
    signal.Stop();
    thread.Stop();
    EXPECT_EQ(thread.GetRunFlag(), 0);
    EXPECT_EQ(thread.GetBusyFlag(), 0);
    EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 4), (std::vector<int>{1, 2, 1, 2}));
}

// With the default interval the thread keeps waiting: SetEvent wakes it without archiving
// anything, and a paused signal followed by Stop still ends it.
TEST(MailArchiveThread, ASignalNeitherRunsNorEndsItAndStopEndsTheDayLongWait) {
    CMailArchiveThread thread;
    std::atomic<int> calls{0};
    thread.SetArchiveFiles([&](int) { return ++calls, 0; });
    platform::WorkerSignal signal;
    ASSERT_TRUE(thread.Start({}, signal));
    for (int i = 0; i < 100; ++i)
        thread.SetEvent();
    // Gives the thread time to react to the hundred events; no call may happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A pause ends the thread as a stop does; the 24-hour wait does not hold it.
    signal.Pause();
    thread.Stop();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(thread.HasThread());
    EXPECT_EQ(thread.GetRunFlag(), 0);

    // It starts again after a continue.
    signal.Resume();
    // Interval 0 lets each pass start at once, so the two calls come quickly.
    thread.SetInterval(std::chrono::milliseconds(0));
    ASSERT_TRUE(thread.Start({}, signal));
    while (calls.load() < 2)
        std::this_thread::yield();
    signal.Stop();
    thread.Stop();
}

}  // namespace

namespace {

// The service's log writer, writing into the folder the job archives.
class SettingsLog : public CLogHost {
  public:
    explicit SettingsLog(std::string settings) : m_Settings(std::move(settings)) {}
    std::string GetLogSettingsFolder() const override { return m_Settings; }
    int GetLogLevel() const override { return 3; }
    std::string GetLogVersionText() const override { return "1, 0, 0, 1"; }
    std::string GetLogWindowsVersionText() const override { return "Linux"; }

  private:
    std::string m_Settings;
};

}  // namespace

// A real log writer appends numbered entries to today's log from another thread while the log run
// archives that file. Each entry must end up exactly once, either in the archive or in the log
// file written afterwards.
TEST_F(ArchiveJobTest, NoLineLoggedWhileTheLogsAreArchivedIsLost) {
    SettingsLog host(root / "settings/");
    CLogging writer(host);
    writer.WriteOldLogEntry(LOG_RECEIVE, "first", LogLevel::Basic);
    std::string today;
    // The first entry creates the only file in the logs folder, and the loop keeps its path.
    for (const auto& entry : fs::directory_iterator(logs))
        today = entry.path().string();
    ASSERT_FALSE(today.empty());
    // A large day's log, so that packing it takes a while, written to all the while the job runs.
    std::mt19937 random(3);
    std::string filler;
    while (filler.size() < 4 * 1024 * 1024)
        filler += Format("2024-01-08 12:00:00  filler %08x %08x\n", static_cast<unsigned>(random()),
                         static_cast<unsigned>(random()));
    {
        std::ofstream out(today, std::ios::app);
        out << filler;
    }

    std::atomic<int> written{0};
    std::atomic<bool> stop{false};
    std::thread logging([&] {
        while (!stop.load()) {
            writer.WriteOldLogEntry(LOG_RECEIVE, Format("entry %d", written.load()), LogLevel::Basic);
            ++written;
        }
    });
    // Waits for 100 entries before the run and 100 after it, so writes overlap the run on both
    // sides.
    while (written.load() < 100)
        std::this_thread::yield();
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
    const int during = written.load();
    while (written.load() < during + 100)
        std::this_thread::yield();
    stop = true;
    logging.join();

    // Every entry is in the archive or in the log file that took its writers' place, once.
    std::string text;
    for (const auto& entry : fs::directory_iterator(archives))
        text += RunTool("unzip -p " + Quote(entry.path().string())).output;
    ASSERT_NE(text.find("  first\n"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(logs))
        text += ReadFile(entry.path().string());
    // seen counts how often each entry number was found; numbers outside the written range are
    // ignored.
    std::vector<int> seen(static_cast<size_t>(written.load()), 0);
    const std::string mark = "  entry ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        const int number = std::atoi(text.c_str() + at + mark.size());
        if (number >= 0 && number < written.load())
            ++seen[static_cast<size_t>(number)];
    }
    const long missing = std::count(seen.begin(), seen.end(), 0);
    const long twice = std::count_if(seen.begin(), seen.end(), [](int n) { return n > 1; });
    EXPECT_EQ(missing, 0) << "of " << written.load();
    EXPECT_EQ(twice, 0);
    // No registry values were set, so this is a first archive with the _All_ name, and it holds
    // only today's log.
    EXPECT_EQ(EntryNames(archives + "/" + "TMVANEArchive_All_2024_01_08.zip"), std::vector<std::string>{Entry(today)});
}

// A .archiving file left by an interrupted run is merged ahead of the current log, and the current
// file's # header lines are dropped. The single entry therefore reads the old line and then the
// new one, under the name without .archiving, and both files are removed.
TEST_F(ArchiveJobTest, ALogLeftAsideByARunThatNeverEndedIsArchivedByTheNext) {
    const std::string file = logs + "/Tarvikzer3iredazi_receive_2024-01-07.log";
    Put(file + ".archiving", 3600, "#Software: x\nold line\n");
    Put(file, 60, "#Software: x\n#Date: y\nnew line\n");
    LastRun(86401);
    EXPECT_EQ(ArchiveFiles(job, ARCHIVE_LOGS), 0);
    const std::string archive = archives + "/TMVANEArchive_2024_01_08.zip";
    EXPECT_EQ(EntryNames(archive), std::vector<std::string>{Entry(file)});
    EXPECT_EQ(RunTool("unzip -p " + Quote(archive)).output, "#Software: x\nold line\nnew line\n");
    EXPECT_FALSE(Exists(file));
    EXPECT_FALSE(Exists(file + ".archiving"));
}
