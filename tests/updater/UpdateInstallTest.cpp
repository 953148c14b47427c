// Downloading the chosen updates and installing them: where each file is fetched from and kept, how the new
// file takes the old one's place with the old one kept as the backup, and what is refused.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "foundation/Logging.h"
#include "foundation/SHA256Digest.h"
#include "platform/FileDescriptor.h"
#include "platform/WorkerSignal.h"
#include "updater/InstallLock.h"
#include "updater/InstallRecord.h"
#include "updater/Updater.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives the digest of a file on disk. Entry uses it so that an entry's m_SHA256 matches whatever
// lies in the update folder at that moment.
std::string Sha256(const std::string& path) {
    CSHA256Digest digest;
    return digest.GetFileSHA256(path.c_str());
}

// Gives the digest of a string. It is used both for the digest of a server body and for a digest
// that the downloaded content will not match.
std::string Sha256Text(const std::string& text) {
    CSHA256Digest digest;
    return digest.GetStringSHA256(text.c_str());
}

// An update archive made with Python's zipfile from a JSON list of entries (see make_update_zip.py).
void MakeZip(const std::string& path, const std::string& entries) {
    // The JSON layout is written next to the archive, passed to the script, then removed, so only
    // the archive stays in the update folder.
    std::string layout = path + ".json";
    testsupport::WriteFile(layout, entries);
    // Both paths are single-quoted so the shell passes each one as a single argument.
    std::string command = std::string("/usr/bin/python3 '") + TARVIK_SOURCE_DIR +
                          "/tests/peers/updates/make_update_zip.py' '" + path + "' '" + layout + "'";
    // A failing ASSERT inside a void helper returns only from MakeZip. The calling test goes on
    // and fails at its own checks.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove(layout);
}

// lstat reports a symbolic link itself rather than its target. If the call fails, the zero-filled
// struct makes this return 0.
ino_t Inode(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. For example, a
// regular file with st_mode 0100640 gives 0640.
mode_t Mode(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Files whose names show they were staged and left behind.
int StagedLeftovers(const std::string& folder) {
    // Walks the whole tree at every depth. Files and folders count alike, one for each name that
    // contains ".new-".
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        count += entry.path().filename().string().find(".new-") != std::string::npos;
    return count;
}

// Hidden names an installation leaves behind while it runs: staged new files, kept old files and its record.
int InstallLeftovers(const std::string& folder) {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // rfind(name, 0) == 0 is a prefix test, so every name that begins with kInstallRecordName
        // counts, not only the exact name.
        count += name.find(".new-") != std::string::npos || name.find(".old-") != std::string::npos ||
                 name.rfind(kInstallRecordName, 0) == 0;
    }
    return count;
}

// Gives every test a fresh temporary root holding opt/tarvik/updates, and a context whose log goes
// to m_Capture.
class UpdateInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        // The trailing slash lets Program and Updates just append a name, for example m_Program +
        // "updates/a.xml".
        m_Program = m_Root / "opt/tarvik/";
        fs::create_directories(m_Program + "updates");
        m_Context.ProgramFolder = m_Program;
        // Every message the updater logs lands in m_Capture. The tests count its lines, so
        // m_Capture.Clear matters when a loop repeats a check.
        m_Context.Log = m_Capture.Log();
    }

    // An entry whose download lies in the local update folder, with the digest of what lies there.
    tagINFOVERSION Entry(const std::string& fileName, const std::string& downloaded) {
        tagINFOVERSION entry;
        entry.m_FileName = fileName;
        // The packing flag follows the downloaded name. For example, "tool.zip" gives 1 and
        // "a.xml" gives 0.
        entry.m_ZipPacked = downloaded.ends_with(".zip") ? 1 : 0;
        entry.m_State = kUpdateStateDownloaded;
        entry.m_ToDownload = 1;
        // The digest is taken from the file in the update folder now, so the download must be
        // written before Entry is called.
        entry.m_SHA256 = Sha256(Updates(downloaded));
        return entry;
    }
    std::string Updates(const std::string& name) const { return m_Program + "updates/" + name; }
    std::string Program(const std::string& name) const { return m_Program + name; }

    testsupport::TempRoot m_Root;
    testsupport::LogCapture m_Capture;
    std::string m_Program;
    UpdaterContext m_Context;
};

}  // namespace

// The old a.xml gets mode 0640 so the check at 132 can show that the new file takes over the old
// file's mode.
TEST_F(UpdateInstall, APlainFileTakesThePlaceOfTheOldOneWhichStaysAsAHardLinkedBackup) {
    testsupport::WriteFile(Program("a.xml"), "old");
    ::chmod(Program("a.xml").c_str(), 0640);
    testsupport::WriteFile(Program("a.old"), "older");
    ino_t oldInode = Inode(Program("a.xml"));
    testsupport::WriteFile(Updates("a.xml"), "new");
    testsupport::WriteFile(Updates("b.xml"), "brand new");

    CUpdater updater(m_Context);
    updater.m_UpdateList = {Entry("a.xml", "a.xml"), Entry("b.xml", "b.xml")};
    // InstallUpdates returns 1 when the run succeeds. The captured log is printed only if the
    // check fails.
    EXPECT_EQ(updater.InstallUpdates(), 1) << m_Capture.Text();
    EXPECT_EQ(updater.m_InstalledCount, 2);

    EXPECT_EQ(testsupport::ReadFile(Program("a.xml")), "new");
    EXPECT_EQ(Mode(Program("a.xml")), 0640u);
    EXPECT_EQ(testsupport::ReadFile(Program("a.old")), "old");
    EXPECT_EQ(Inode(Program("a.old")), oldInode);
    EXPECT_EQ(testsupport::ReadFile(Program("b.xml")), "brand new");
    // b.xml had no installed file to take a mode from, and the test expects 0644 for it.
    EXPECT_EQ(Mode(Program("b.xml")), 0644u);
    EXPECT_FALSE(fs::exists(Program("b.old")));
    EXPECT_FALSE(fs::exists(Updates("a.xml")));
    EXPECT_EQ(StagedLeftovers(m_Program), 0);
    // The removal of the earlier a.old is logged once, with two spaces before the path exactly as
    // written here.
    EXPECT_EQ(m_Capture.Count(" tarvikmailvane delete  " + Program("a.old")), 1) << m_Capture.Text();
    EXPECT_EQ(m_Capture.Count("About pop3server Server Installed a.xml " + Program("a.xml") + " " + Program("a.old")),
              1);
}

TEST_F(UpdateInstall, ArchivesAreExtractedWholeFoldersIncludedIntoTheirSubfolder) {
    testsupport::WriteFile(Program("TarvikMailvane"), "version 1");
    MakeZip(Updates("TarvikMailvane.zip"),
            R"([["file", "TarvikMailvane", "version 2", 493], ["dir", "lib/"], ["file", "lib/helper.so", "helper", 420],
                ["dir", "share/doc/"], ["file", "share/doc/README", "read me", 384]])");
    MakeZip(Updates("tool.zip"), R"([["file", "tool.exe", "tool 2", 493]])");
    testsupport::WriteFile(Program("sub/tool.exe"), "tool 1");

    CUpdater updater(m_Context);
    // The backslash in "sub\\tool.exe" marks a subfolder. The log check at 169 expects tool.zip to
    // be extracted into Program("sub/").
    updater.m_UpdateList = {Entry("TarvikMailvane", "TarvikMailvane.zip"), Entry("sub\\tool.exe", "tool.zip")};
    EXPECT_EQ(updater.InstallUpdates(), 1) << m_Capture.Text();

    EXPECT_EQ(testsupport::ReadFile(Program("TarvikMailvane")), "version 2");
    EXPECT_EQ(Mode(Program("TarvikMailvane")), 0755u);
    // A name without an extension gets ".old" appended, while at 165 tool.exe's backup is
    // tool.old.
    EXPECT_EQ(testsupport::ReadFile(Program("TarvikMailvane.old")), "version 1");
    EXPECT_EQ(testsupport::ReadFile(Program("lib/helper.so")), "helper");
    EXPECT_EQ(Mode(Program("lib/helper.so")), 0644u);
    EXPECT_EQ(testsupport::ReadFile(Program("share/doc/README")), "read me");
    EXPECT_EQ(Mode(Program("share/doc/README")), 0600u);
    EXPECT_EQ(testsupport::ReadFile(Program("sub/tool.exe")), "tool 2");
    EXPECT_EQ(testsupport::ReadFile(Program("sub/tool.old")), "tool 1");
    EXPECT_FALSE(fs::exists(Updates("TarvikMailvane.zip")));
    EXPECT_FALSE(fs::exists(Updates("tool.zip")));
    EXPECT_EQ(StagedLeftovers(m_Program), 0);
    EXPECT_EQ(m_Capture.Count("tarvikmailvane Install extract " + Updates("tool.zip") + " to " + Program("sub/")), 1)
        << m_Capture.Text();
}

TEST_F(UpdateInstall, AnInstallationKilledPartWayIsRolledBackOrFinishedAtTheNextStart) {
    struct Case {
        const char* label;
        InstallStep killedAt;  // the first time this step comes
        // True when recovery is expected to complete the installation, false when it is expected
        // to roll it back.
        bool finished;
    };
    const Case cases[] = {
        {"while the new files are written", InstallStep::FileStaged, false},
        {"between two renames", InstallStep::FilePlaced, false},
        {"with every file in place", InstallStep::Placed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty program folder, because the previous case's recovery left
        // files in it.
        fs::remove_all(m_Program);
        fs::create_directories(m_Program + "updates");
        testsupport::WriteFile(Program("TarvikMailvane"), "version 1");
        // A backup that is already there lets the rollback cases check that the earlier backup
        // comes back too.
        testsupport::WriteFile(Program("TarvikMailvane.old"), "version 0");
        MakeZip(Updates("TarvikMailvane.zip"),
                R"([["file", "TarvikMailvane", "version 2", 493], ["dir", "lib/"],
                    ["file", "lib/helper.so", "helper", 420], ["file", "share/doc/README", "read me", 384]])");
        // The entry, with its digest of the archive, is built in the parent before the fork, so
        // the child gets a copy of it.
        const tagINFOVERSION entry = Entry("TarvikMailvane", "TarvikMailvane.zip");

        // The child runs the installation and is killed with SIGKILL, which cannot be caught. No
        // cleanup or destructor runs, so its files are left exactly as they were at that step.
        const pid_t child = ::fork();
        if (child == 0) {
            UpdaterContext context = m_Context;
            // The hook fires on the first occurrence of the chosen step and kills the child on the
            // spot.
            context.OnInstallStep = [&c](InstallStep step) {
                if (step == c.killedAt)
                    ::kill(::getpid(), SIGKILL);
            };
            CUpdater updater(context);
            updater.m_UpdateList = {entry};
            // _exit is reached only if the hook never fired. The status check at 209 then fails,
            // and no atexit handler or static destructor runs in the child.
            updater.InstallUpdates();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The kill must leave staged names, kept old names or the record behind, or recovery would
        // have nothing to settle.
        EXPECT_GT(InstallLeftovers(m_Program), 0);
        // At the first FilePlaced, the main program is already new and lib/helper.so is not there
        // yet. The test thus expects TarvikMailvane to be placed before the helper.
        if (c.killedAt == InstallStep::FilePlaced) {
            // Half old, half new.
            EXPECT_EQ(testsupport::ReadFile(Program("TarvikMailvane")), "version 2");
            EXPECT_FALSE(fs::exists(Program("lib/helper.so")));
        }

        // RecoverInterruptedInstallation returns true when it found an interrupted installation
        // and settled it.
        EXPECT_TRUE(RecoverInterruptedInstallation(m_Program, m_Context.Log, LOG_SEND));
        EXPECT_EQ(InstallLeftovers(m_Program), 0);
        if (c.finished) {
            EXPECT_EQ(testsupport::ReadFile(Program("TarvikMailvane")), "version 2");
            EXPECT_EQ(testsupport::ReadFile(Program("TarvikMailvane.old")), "version 1");
            EXPECT_EQ(testsupport::ReadFile(Program("lib/helper.so")), "helper");
            EXPECT_EQ(testsupport::ReadFile(Program("share/doc/README")), "read me");
            EXPECT_EQ(m_Capture.Count("The interrupted installation of update TarvikMailvane was finished"), 1);
        } else {
            EXPECT_EQ(testsupport::ReadFile(Program("TarvikMailvane")), "version 1");
            EXPECT_EQ(testsupport::ReadFile(Program("TarvikMailvane.old")), "version 0");
            // A rollback also removes the folders the installation created.
            EXPECT_FALSE(fs::exists(Program("lib")));
            EXPECT_FALSE(fs::exists(Program("share")));
            EXPECT_GE(m_Capture.Count("The interrupted installation of update TarvikMailvane was rolled back"), 1);
        }
        // Settled once: the next start finds nothing.
        EXPECT_FALSE(RecoverInterruptedInstallation(m_Program, m_Context.Log, LOG_SEND));
    }
}

TEST_F(UpdateInstall, TheServicesLibraryKeepsItsFirstBackup) {
    struct Case {
        const char* name;
        const char* backupAfter;
    } cases[] = {
        {"tarvikmailvane.dll", "first"},  // the search is case-sensitive
        {"TarvikMailvane.dll", "installed"},
    };
    for (const Case& c : cases) {
        // The stem names both the backup and the archive for each case.
        std::string stem = UpdateFileStem(c.name);
        testsupport::WriteFile(Program(c.name), "installed");
        testsupport::WriteFile(Program(stem + ".old"), "first");
        // 420 is 0644 in decimal. The archive holds the file under the case's own name, so both
        // spellings go through the same extraction.
        MakeZip(Updates(stem + ".zip"), std::string(R"([["file", ")") + c.name + R"(", "new", 420]])");
        CUpdater updater(m_Context);
        updater.m_UpdateList = {Entry(c.name, stem + ".zip")};
        EXPECT_EQ(updater.InstallUpdates(), 1) << c.name << m_Capture.Text();
        EXPECT_EQ(testsupport::ReadFile(Program(c.name)), "new") << c.name;
        // For "tarvikmailvane.dll", the earlier "first" backup stays. For "TarvikMailvane.dll", it
        // is replaced by the file that was installed.
        EXPECT_EQ(testsupport::ReadFile(Program(stem + ".old")), c.backupAfter) << c.name;
        // Both files are removed so the next case starts only with its own.
        fs::remove(Program(c.name));
        fs::remove(Program(stem + ".old"));
    }
}

TEST_F(UpdateInstall, RefusedEntriesLeaveTheInstalledFileAsItWas) {
    std::string outside = m_Root / "outside/";
    fs::create_directories(outside);
    fs::create_symlink(outside, m_Root / "opt/tarvik/linked");
    testsupport::WriteFile(Program("a.xml"), "installed");

    struct Case {
        const char* label;
        const char* fileName;
        const char* downloaded;
        bool wrongDigest;
        const char* logged;
    } cases[] = {
        {"a digest that is not the list's", "a.xml", "a.xml", true, "its SHA256 digest"},
        {"a subfolder that is a symbolic link", "linked\\a.xml", "a.xml", false, "cannot be made"},
        {"a damaged archive", "a.exe", "a.zip", false, "not installed"},
    };
    for (const Case& c : cases) {
        if (std::string(c.downloaded).ends_with(".zip"))
            testsupport::WriteFile(Updates(c.downloaded), "PK\x03\x04 no archive at all");
        else
            testsupport::WriteFile(Updates(c.downloaded), "intruder");
        CUpdater updater(m_Context);
        tagINFOVERSION entry = Entry(c.fileName, c.downloaded);
        if (c.wrongDigest)
            entry.m_SHA256 = Sha256Text("what the publisher signed");
        updater.m_UpdateList = {entry};
        // 0 here means the run failed: the one entry was refused.
        EXPECT_EQ(updater.InstallUpdates(), 0) << c.label;
        EXPECT_EQ(testsupport::ReadFile(Program("a.xml")), "installed") << c.label;
        EXPECT_FALSE(fs::exists(Program("a.old"))) << c.label;
        EXPECT_TRUE(fs::is_empty(outside)) << c.label;
        // In every case the refused download is removed from the update folder, and no staged file
        // is left.
        EXPECT_FALSE(fs::exists(Updates(c.downloaded))) << c.label;
        EXPECT_EQ(StagedLeftovers(m_Program), 0) << c.label;
        EXPECT_GE(m_Capture.Count(c.logged), 1) << c.label << "\n" << m_Capture.Text();
    }
}

TEST_F(UpdateInstall, OnlyDownloadedEntriesAreTakenUpAndAStopEndsTheRun) {
    testsupport::WriteFile(Updates("a.xml"), "new");
    {
        CUpdater updater(m_Context);
        tagINFOVERSION added = Entry("a.xml", "a.xml");
        // The Added state means the file was not yet downloaded, so this entry is skipped even
        // though a file with its name lies in the update folder.
        added.m_State = kUpdateStateAdded;
        tagINFOVERSION missing = Entry("a.xml", "a.xml");
        // Renamed so its download, Updates("b.xml"), does not exist. Its digest is still a.xml's.
        missing.m_FileName = "b.xml";
        updater.m_UpdateList = {added, missing};
        // The run returns 1 although nothing was installed, so skipped entries do not count as a
        // failure.
        EXPECT_EQ(updater.InstallUpdates(), 1);
        EXPECT_EQ(updater.m_InstalledCount, 0);
        EXPECT_FALSE(fs::exists(Program("a.xml")));
    }
    platform::WorkerSignal stop;
    // The stop is set before the run, so the installer meets it at once.
    stop.Stop();
    m_Context.Signal = &stop;
    CUpdater updater(m_Context);
    updater.m_UpdateList = {Entry("a.xml", "a.xml")};
    EXPECT_EQ(updater.InstallUpdates(), 0);
    EXPECT_FALSE(fs::exists(Program("a.xml")));
    // A stopped run leaves the download in place for the next run.
    EXPECT_TRUE(fs::exists(Updates("a.xml")));
}

// Runs InstallUpdates on a thread of its own; true when it ended within `bound` (a guard against a wait without
// end, not a measure of time). `whenLate` runs when it did not, so that the test can set it free.
bool InstallEndsWithin(CUpdater& updater, int& result, std::chrono::seconds bound,
                       const std::function<void()>& whenLate) {
    // std::launch::async starts a new thread. The lambda holds updater by reference, and get()
    // below ends the thread's use of it before this function returns.
    auto run = std::async(std::launch::async, [&updater] { return updater.InstallUpdates(); });
    const bool ended = run.wait_for(bound) == std::future_status::ready;
    // whenLate must free whatever holds the installer, because run.get() then waits without bound.
    if (!ended)
        whenLate();
    // get() returns InstallUpdates' result, or rethrows what it threw.
    result = run.get();
    return ended;
}

TEST_F(UpdateInstall, AnotherUserWhoLocksTheProgramFolderNoLongerHoldsTheInstallerUp) {
    const struct passwd* nobody = ::getpwnam("nobody");
    // Only root can switch the child to user nobody.
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can lock the program folder as another user";
    testsupport::WriteFile(Program("a.xml"), "old");
    testsupport::WriteFile(Updates("a.xml"), "new");

    // What any user of the machine can do: take a flock on the program folder, which every user may open.
    int ready[2];
    // The pipe makes the parent wait until the child reports whether it holds the lock.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        // Supplementary groups and the group ids are dropped while the child is still root. After
        // setresuid to nobody, the group calls would no longer be allowed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            ::_exit(126);
        // The folder is opened as nobody, so this works only if other users may open it.
        const int folder = ::open(m_Program.c_str(), O_RDONLY | O_DIRECTORY);
        // Sends 'y' only when both the open and the blocking flock succeed.
        const char locked = folder >= 0 && ::flock(folder, LOCK_EX) == 0 ? 'y' : 'n';
        if (::write(ready[1], &locked, 1) != 1)
            ::_exit(125);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char locked = 0;
    // If the child ends before writing, read returns 0 and told stays false.
    const bool told = ::read(ready[0], &locked, 1) == 1;
    ::close(ready[0]);
    bool holding = true;
    // std::exchange lets only the first call kill and reap the holder. The same lambda runs as
    // whenLate and again at 375.
    auto endHolder = [holder, &holding] {
        if (!std::exchange(holding, false))
            return;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    };
    if (!told || locked != 'y') {
        endHolder();
        GTEST_SKIP() << "the child could not lock the program folder as nobody";
    }

    CUpdater updater(m_Context);
    updater.m_UpdateList = {Entry("a.xml", "a.xml")};
    int result = -1;
    // If the installer waits on nobody's flock, endHolder frees it at 60 seconds, so the test
    // fails instead of hanging.
    EXPECT_TRUE(InstallEndsWithin(updater, result, 60s, endHolder)) << "the installer waited for nobody's lock";
    endHolder();
    EXPECT_EQ(result, 1) << m_Capture.Text();
    EXPECT_EQ(testsupport::ReadFile(Program("a.xml")), "new");
    // The lock the installer took is a file no other user may open.
    struct stat lock {};
    // lstat is used so that a symbolic link at the lock's name would show as one and fail S_ISREG.
    ASSERT_EQ(::lstat(Program(kInstallLockName).c_str(), &lock), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    // The lock file must belong to the installer's own effective user, with mode 0600.
    EXPECT_EQ(lock.st_uid, ::geteuid());
}

// The program folder may be the service user's: a second name of another file, put where the record is first
// written, must not have root write through it.
TEST_F(UpdateInstall, TheRecordIsWrittenAsANewFileNotThroughANameFoundInItsPlace) {
    const std::string other = m_Root / "other";
    testsupport::WriteFile(other, "root's");
    // A second name for a file outside the program folder is placed at the record's temporary
    // name.
    fs::create_hard_link(other, Program(kInstallRecordTemporary));
    platform::FileDescriptor program(::open(m_Program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    InstallRecord record;
    record.entry = "a.xml";
    // WriteInstallRecord works relative to the open program folder and returns 0 on success.
    ASSERT_EQ(WriteInstallRecord(program.Get(), record), 0);
    // The outside file keeps its content, the temporary name is gone and the record name is there,
    // as 397 and 398 expect.
    EXPECT_EQ(testsupport::ReadFile(other), "root's");
    EXPECT_TRUE(fs::exists(Program(kInstallRecordName)));
    EXPECT_FALSE(fs::exists(Program(kInstallRecordTemporary)));
}

TEST_F(UpdateInstall, AnUpdateLockThatCannotBeHadLeavesTheUpdatesForTheNextRun) {
    const std::string outside = m_Root / "outside";
    testsupport::WriteFile(outside, "not a lock");
    ::chmod(outside.c_str(), 0644);
    // The "another user's file" case needs root and a user named nobody.
    const bool root = ::geteuid() == 0 && ::getpwnam("nobody");
    struct Case {
        const char* label;
        std::function<platform::FileDescriptor()> make;  // what stands at the lock's name; may hold the lock
        std::string logged;                              // after "Updates not installed now: "
    };
    const std::vector<Case> cases = {
        {"held by another installation",
         [this] {
             // A real lock is taken with a non-blocking flock. The returned descriptor keeps
             // holding it for as long as `held` lives at 454.
             platform::FileDescriptor program(::open(m_Program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             std::string why;
             platform::FileDescriptor held(OpenInstallLock(program.Get(), why));
             EXPECT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0) << why;
             return held;
         },
         "another installation held the update lock " + Program(kInstallLockName) + " for 200 ms"},
        {"a symbolic link",
         [&] {
             // A symbolic link at the lock's name points to the outside file.
             fs::create_symlink(outside, Program(kInstallLockName));
             return platform::FileDescriptor();
         },
         "the update lock " + Program(kInstallLockName) + " cannot be had: it is a symbolic link"},
        {"a hard link",
         [&] {
             // A hard link makes the lock's name a second name of the outside file.
             fs::create_hard_link(outside, Program(kInstallLockName));
             return platform::FileDescriptor();
         },
         "the update lock " + Program(kInstallLockName) + " cannot be had: it has other names as well"},
        {"another user's file",
         [&] {
             testsupport::WriteFile(Program(kInstallLockName), "");
             if (root) {
                 // The file goes to user nobody with group 0, so its owner differs from the
                 // installer's.
                 EXPECT_EQ(::chown(Program(kInstallLockName).c_str(), ::getpwnam("nobody")->pw_uid, 0), 0);
             }
             return platform::FileDescriptor();
         },
         "the update lock " + Program(kInstallLockName) + " cannot be had: it belongs to user nobody"},
    };
    for (const Case& c : cases) {
        // Without root the file would stay the test user's own, so the logged refusal could not
        // appear.
        if (std::string(c.label) == "another user's file" && !root)
            continue;  // only root can give a file away
        SCOPED_TRACE(c.label);
        // Removes what the previous case left at the lock's name.
        fs::remove(Program(kInstallLockName));  // the last run's
        testsupport::WriteFile(Program("a.xml"), "old");
        testsupport::WriteFile(Updates("a.xml"), "new");
        // A record of an installation cut short waits for whoever may take the lock.
        testsupport::WriteFile(Program(kInstallRecordName), "not yet settled");
        // Only the held case waits, and the wait is 200 ms, as its logged message expects.
        m_Context.InstallLockWait = 200ms;
        {
            // `held` stays open through both the recovery check and the install, and is closed at
            // the closing brace.
            platform::FileDescriptor held = c.make();
            EXPECT_FALSE(RecoverInterruptedInstallation(m_Program, m_Context.Log, LOG_SEND));
            EXPECT_EQ(
                m_Capture.Count("The check for an interrupted update installation in " + m_Program + " is skipped: "),
                1)
                << m_Capture.Text();
            EXPECT_TRUE(fs::exists(Program(kInstallRecordName)));

            CUpdater updater(m_Context);
            updater.m_UpdateList = {Entry("a.xml", "a.xml")};
            int result = -1;
            // The install's wait is bounded by InstallLockWait, so no late action is needed.
            EXPECT_TRUE(InstallEndsWithin(updater, result, 60s, [] {}));
            EXPECT_EQ(result, 0);
            EXPECT_EQ(m_Capture.Count("Updates not installed now: " + c.logged), 1) << m_Capture.Text();
            EXPECT_EQ(testsupport::ReadFile(Program("a.xml")), "old");
            EXPECT_TRUE(fs::exists(Updates("a.xml")));  // left for the next run
            EXPECT_EQ(testsupport::ReadFile(outside), "not a lock");
            EXPECT_EQ(Mode(outside), 0644u);
        }
        // Once the lock can be had, the next run settles the record and installs.
        fs::remove(Program(kInstallLockName));  // what stood in its place
        CUpdater updater(m_Context);
        updater.m_UpdateList = {Entry("a.xml", "a.xml")};
        EXPECT_EQ(updater.InstallUpdates(), 1) << m_Capture.Text();
        EXPECT_EQ(testsupport::ReadFile(Program("a.xml")), "new");
        // The next run removes the record that was waiting, and installs.
        EXPECT_FALSE(fs::exists(Program(kInstallRecordName)));
        // Cleared so that the exact counts at 456 and 467 see only the next case's lines.
        m_Capture.Clear();
        // Removing the backup lets the next case start with the same files.
        fs::remove(Program("a.old"));
    }
}

TEST_F(UpdateInstall, TheStopSignalEndsTheWaitForTheUpdateLock) {
    testsupport::WriteFile(Program("a.xml"), "old");
    testsupport::WriteFile(Updates("a.xml"), "new");
    platform::FileDescriptor program(::open(m_Program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string why;
    platform::FileDescriptor held(OpenInstallLock(program.Get(), why));
    // A flock on a separate open file description conflicts even within this process, so the
    // installer has to wait.
    ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0) << why;

    platform::WorkerSignal signal;
    m_Context.Signal = &signal;
    // The wait is long enough that only the stop can end it within the 60-second bound.
    m_Context.InstallLockWait = std::chrono::minutes(10);
    CUpdater updater(m_Context);
    updater.m_UpdateList = {Entry("a.xml", "a.xml")};
    std::thread stopper([&signal] {
        std::this_thread::sleep_for(200ms);
        signal.Stop();
    });
    int result = -1;
    // If the installer is still waiting, resetting `held` releases the lock so that get() can
    // return.
    EXPECT_TRUE(InstallEndsWithin(updater, result, 60s, [&held] { held.Reset(); }));
    stopper.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_Capture.Count("Updater InstallUpdates stopped: the service is stopping."), 1) << m_Capture.Text();
    EXPECT_EQ(testsupport::ReadFile(Program("a.xml")), "old");
    EXPECT_TRUE(fs::exists(Updates("a.xml")));
}

TEST_F(UpdateInstall, DownloadsComeFromTheirServerFoldersAndMustMatchTheirDigests) {
    // Each body names the path that was asked for, so a digest made from Body(object) matches only
    // a request for that object.
    auto Body = [](const std::string& path) { return "content of " + path; };
    testsupport::FakeHttpServer server([&Body](const std::string& request) {
        // Takes the path from the request line. For example, "GET /bin/a.xml HTTP/1.1" gives
        // "/bin/a.xml".
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        // Any path containing "missing" is answered with 404.
        if (path.find("missing") != std::string::npos)
            return testsupport::HttpAnswer("404 Not Found", "no");
        return testsupport::HttpAnswer("200 OK", Body(path));
    });
    const std::string folder = CUpdater::kServerFolder;
    // Zipped entries ask for the name's stem plus ".zip". The server link is used as the folder if
    // set, with a missing slash added ("/links" gives "/links/x.zip"). Otherwise the server path
    // is used with a leading slash, and with neither the object lies under the folder shown in the
    // first case. Unzipped entries use the server path even when a link is given.
    struct Case {
        const char* fileName;
        int zipPacked;
        const char* serverPath;
        const char* serverLink;
        const char* object;  // what is asked of the server
        const char* local;   // where it lands in the local update folder
        // 0 means nothing is to be downloaded. No request is made and the result is still 1.
        int toDownload;
        // Whether the file must land with the server's body and the state must become Downloaded.
        bool downloaded;
    } cases[] = {
        {"TarvikMailvane.exe", 1, "", "", "/dwnld/updates/mailvane/x64/freehold/TarvikMailvane.zip",
         "TarvikMailvane.zip", 1, true},
        {"tool.exe", 1, "bin", "/links/", "/links/tool.zip", "tool.zip", 1, true},
        {"x.dll", 1, "", "/links", "/links/x.zip", "x.zip", 1, true},
        {"y.exe", 1, "bin/", "", "/bin/y.zip", "y.zip", 1, true},
        {"sub\\TarvikMailvane", 1, "", "", "/dwnld/updates/mailvane/x64/freehold/TarvikMailvane.zip",
         "TarvikMailvane.zip", 1, true},
        {"a.xml", 0, "bin", "/links/", "/bin/a.xml", "a.xml", 1, true},
        {"b.xml", 0, "", "", "/dwnld/updates/mailvane/x64/freehold/b.xml", "b.xml", 1, true},
        {"current.xml", 0, "", "", nullptr, "current.xml", 0, false},
        {"missing.xml", 0, "", "", "/dwnld/updates/mailvane/x64/freehold/missing.xml", "missing.xml", 1, false},
        {"forged.xml", 0, "", "", "/dwnld/updates/mailvane/x64/freehold/forged.xml", "forged.xml", 1, false},
    };
    for (const Case& c : cases) {
        CUpdater updater(m_Context);
        // The updater's CInternet is pointed directly at the fake server on the local address.
        CInternet& internet = updater.Internet();
        internet.SetAccessType(CInternet::AccessDirect);
        internet.SetPort(server.Port());
        ASSERT_EQ(internet.Open("TarvikMvane"), 1);
        ASSERT_EQ(internet.Connect("127.0.0.1"), 1);
        // The request count is taken first, so each case can check for exactly one new request, or
        // none.
        size_t before = server.Requests().size();

        tagINFOVERSION entry;
        entry.m_FileName = c.fileName;
        entry.m_ZipPacked = c.zipPacked;
        entry.m_ServerPath = c.serverPath;
        entry.m_ServerLink = c.serverLink;
        entry.m_ToDownload = c.toDownload;
        entry.m_State = kUpdateStateAdded;
        // The listed digest is that of the body for the expected object, so a request for any
        // other path fails the digest too.
        entry.m_SHA256 = Sha256Text(c.object ? Body(c.object) : "");
        if (std::string(c.fileName) == "forged.xml")
            entry.m_SHA256 = Sha256Text("what the publisher signed");
        updater.m_UpdateList = {entry};
        // A stale file at the local name must be overwritten by a successful download and removed
        // by a failed one, as 577 and 579 check.
        testsupport::WriteFile(Updates(c.local), "left from an earlier run");

        EXPECT_EQ(updater.DownloadUpdates(folder.c_str(), 0), c.downloaded || !c.toDownload ? 1 : 0) << c.fileName;
        std::vector<std::string> requests = server.Requests();
        if (c.object) {
            ASSERT_EQ(requests.size(), before + 1) << c.fileName;
            EXPECT_TRUE(requests.back().starts_with("GET " + std::string(c.object) + " HTTP/1.1\r\n"))
                << c.fileName << ": " << requests.back();
        } else {
            EXPECT_EQ(requests.size(), before) << c.fileName;
        }
        EXPECT_EQ(updater.m_UpdateList[0].m_State, c.downloaded ? kUpdateStateDownloaded : kUpdateStateAdded)
            << c.fileName;
        if (c.downloaded) {
            EXPECT_EQ(testsupport::ReadFile(Updates(c.local)), Body(c.object)) << c.fileName;
        } else if (c.toDownload) {
            EXPECT_FALSE(fs::exists(Updates(c.local))) << c.fileName;
        }
        fs::remove(Updates(c.local));
    }
    EXPECT_EQ(m_Capture.Count("download bin/a.xml from /links/"), 1) << m_Capture.Text();
    EXPECT_EQ(m_Capture.Count("Update download error Failed to retrieve a HTTP OK or partial content status"), 1);
    EXPECT_EQ(m_Capture.Count("Update download error /dwnld/updates/mailvane/x64/freehold/forged.xml: its SHA256"), 1);
    // 10 is the number of cases, so every DownloadUpdates call logs completion, including the
    // failed ones.
    EXPECT_EQ(m_Capture.Count("Tarvik pop3server Updater download complete."), 10);
}
