/*
 * Exercises CArchiveManager and its CZipArchive directly, writing real zip files under a temporary
 * root and checking them with unzip and Python's zipfile through the shared test helpers. The
 * tests cover entry naming, which paths may be added, and when queued deletions happen relative to
 * a successful close. They also cover age and mask filtering in CollectFiles, per-day adding with
 * account keep rules, and commits during large runs. The last group covers a link swapped in
 * between commits, password encryption and the stored form of COptions.
 */
#include "mailstore/ArchiveManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "ArchiveTestSupport.h"
#include "foundation/AccountsManager.h"
#include "mailstore/ZipException.h"

using namespace archivetest;
using qvArchive::CAddInfo;
using qvArchive::CArchiveManager;
using qvArchive::CZipArchive;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

class ArchiveManagerTest : public ::testing::Test {
  protected:
    testsupport::TempRoot root;
    CapturedLog log{root / "settings/"};
    CArchiveManager manager{log.Logging()};
    std::string data = root / "data";
    std::string zip = root / "out/test.zip";

    void SetUp() override { fs::create_directories(root / "out"); }
    bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
};

// AddNewFile's second argument is the compression level, and a folder path gets a trailing slash
// in its entry name. The comment set before the close is written into the archive, and
// m_CommentPending reads 0 after the close.
TEST_F(ArchiveManagerTest, WritesAnArchiveThatTheRealToolsRead) {
    WriteFile(data + "/a.txt", "alpha");
    WriteFile(data + "/sub/b.txt", "beta");
    ASSERT_TRUE(manager.CreateArchive(zip));
    EXPECT_TRUE(manager.m_Archive.AddNewFile(data + "/a.txt", 5, true, 7, 65536));
    EXPECT_TRUE(manager.m_Archive.AddNewFile(data + "/sub", 0, true, 7, 65536));
    EXPECT_TRUE(manager.m_Archive.AddNewFile(data + "/sub/b.txt", 0, true, 7, 65536));
    // A folder entry that is already there counts as added; a file entry does not.
    EXPECT_TRUE(manager.m_Archive.AddNewFile(data + "/sub/", 0, true, 7, 65536));
    EXPECT_FALSE(manager.m_Archive.AddNewFile(data + "/a.txt", 5, true, 7, 65536));
    manager.SetComment("Support report 42");
    EXPECT_EQ(manager.CloseArchive(), 0);

    EXPECT_TRUE(UnzipTestPasses(zip));
    EXPECT_EQ(EntryNames(zip),
              (std::vector<std::string>{Entry(data) + "/a.txt", Entry(data) + "/sub/", Entry(data) + "/sub/b.txt"}));
    EXPECT_NE(RunTool("unzip -z " + Quote(zip)).output.find("Support report 42"), std::string::npos);
    // The level decides the method: 5 deflates, 0 stores.
    EXPECT_EQ(PythonListing(zip),
              Entry(data) + "/a.txt 8 alpha\n" + Entry(data) + "/sub/ 0 \n" + Entry(data) + "/sub/b.txt 0 beta\n");
    EXPECT_EQ(manager.m_CommentPending, 0);
}

// EntryName makes absolute paths relative by dropping leading slashes and resolves . and .. parts.
// A .. that would climb above the root is dropped, and a folder keeps its trailing slash. /
// becomes an empty name, and a relative path is resolved against the current folder.
TEST_F(ArchiveManagerTest, EntryNamesAreRelativeWithoutDotParts) {
    const std::string cwd = fs::current_path().generic_string();
    const struct {
        std::string path;
        bool folder;
        std::string name;
    } cases[] = {
        {"/var/mail/a.eml", false, "var/mail/a.eml"},
        {"//var/./mail/../mail/a.eml", false, "var/mail/a.eml"},
        {"/../../etc/passwd", false, "etc/passwd"},
        {"/var/mail/", true, "var/mail/"},
        {"/", true, ""},
        {"x/../y.log", false, Entry(cwd) + "/y.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CZipArchive::EntryName(c.path, c.folder), c.name) << c.path;
}

// A link to a file, a link to a folder, a FIFO and a missing path are each refused; only the
// regular file is added.
TEST_F(ArchiveManagerTest, AddsOnlyRegularFilesAndFoldersNeverThroughSymlinks) {
    WriteFile(data + "/real.txt", "real");
    ASSERT_EQ(::symlink((data + "/real.txt").c_str(), (data + "/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(data.c_str(), (root / "linkdir").c_str()), 0);
    ASSERT_EQ(::mkfifo((data + "/fifo").c_str(), 0600), 0);
    ASSERT_TRUE(manager.CreateArchive(zip));
    for (const std::string& path : {data + "/link.txt", root / "linkdir", data + "/fifo", data + "/missing"})
        EXPECT_FALSE(manager.m_Archive.AddNewFile(path, -1, true, 7, 65536)) << path;
    EXPECT_TRUE(manager.m_Archive.AddNewFile(data + "/real.txt", -1, true, 7, 65536));
    EXPECT_EQ(manager.CloseArchive(), 0);
    EXPECT_EQ(EntryNames(zip), std::vector<std::string>{Entry(data) + "/real.txt"});
}

// AddNewFile with no archive open throws CZipException instead of returning false.
TEST_F(ArchiveManagerTest, AddingWithoutAnOpenArchiveThrows) {
    WriteFile(data + "/a.txt", "a");
    EXPECT_THROW(manager.m_Archive.AddNewFile(data + "/a.txt"), qvArchive::CZipException);
}

// Entries hold the content read at add time: a file removed after adding and a file replaced by
// longer text both archive their original bytes.
TEST_F(ArchiveManagerTest, AnEntryHoldsTheBytesTheFileHadWhenAdded) {
    WriteFile(data + "/gone.txt", "kept");
    WriteFile(data + "/swapped.txt", "first");
    ASSERT_TRUE(manager.CreateArchive(zip));
    ASSERT_TRUE(manager.m_Archive.AddNewFile(data + "/gone.txt"));
    ASSERT_TRUE(manager.m_Archive.AddNewFile(data + "/swapped.txt"));
    fs::remove(data + "/gone.txt");
    fs::remove(data + "/swapped.txt");
    WriteFile(data + "/swapped.txt", "second, longer");
    EXPECT_EQ(manager.CloseArchive(), 0);
    EXPECT_EQ(PythonListing(zip), Entry(data) + "/gone.txt 8 kept\n" + Entry(data) + "/swapped.txt 8 first\n");
}

// A create into a missing folder fails and is logged; it leaves no archive open and does not set
// m_ErrorFlag.
TEST_F(ArchiveManagerTest, CreateFailuresAreLoggedAndLeaveNoArchiveOpen) {
    const std::string missing = root / "nowhere/x.zip";
    EXPECT_FALSE(manager.CreateArchive(missing));
    EXPECT_TRUE(log.Has("Archive Create new file failed on :" + missing + " "));
    EXPECT_TRUE(manager.m_Archive.IsClosed());
    EXPECT_EQ(manager.m_ErrorFlag, 0);

    // libzip writes no spanned archives.
    for (int span : {1, 2}) {
        // Span modes 1 and 2 fail at create and leave no file behind.
        manager.m_Options.m_SpanMode = span;
        EXPECT_FALSE(manager.CreateArchive(zip));
        EXPECT_TRUE(manager.m_Archive.IsClosed());
    }
    EXPECT_TRUE(log.Has("Archive Create new file failed on :" + zip + " "));
    EXPECT_FALSE(Exists(zip));
    manager.m_Options.m_SpanMode = 0;
    EXPECT_TRUE(manager.CreateArchive(zip));
    // A second create while one is open fails and leaves the open one alone.
    EXPECT_FALSE(manager.CreateArchive(root / "out/other.zip"));
    EXPECT_FALSE(manager.m_Archive.IsClosed());
}

// Files queued for deletion go only when the archive holding them has been written.
TEST_F(ArchiveManagerTest, PackedFilesGoOnlyAfterAGoodClose) {
    struct {
        const char* name;
        bool breakClose;
        bool flagError;
        bool written;
    } cases[] = {
        {"good close", false, false, true},
        {"archive cannot be written", true, false, false},
        {"error flagged while adding", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = root / "logs";
        const std::string out = root / "out2";
        fs::create_directories(out);
        WriteFile(folder + "/a.log", "a");
        WriteFile(folder + "/sub/b.LOG", "b");
        WriteFile(folder + "/catalog", "c");
        WriteFile(folder + "/keep.txt", "k");
        ASSERT_TRUE(manager.CreateArchive(out + "/logs.zip"));
        // Passing true queues each match for deletion. The matches are a.log, sub/b.LOG (case
        // ignored, subfolder entered) and catalog, whose name ends in log with no dot; keep.txt
        // does not match.
        manager.AddFilesByExtension(folder, "log", true);
        // Nothing goes before the close.
        EXPECT_TRUE(Exists(folder + "/a.log") && Exists(folder + "/sub/b.LOG") && Exists(folder + "/catalog"));
        // Removing the output folder makes the close unable to write, and setting m_ErrorFlag
        // makes the close refuse to write. Either way the close returns -1, clears the flag and
        // deletes nothing.
        if (c.breakClose)
            fs::remove_all(out);
        if (c.flagError)
            manager.m_ErrorFlag = 1;
        EXPECT_EQ(manager.CloseArchive(), c.written ? 0 : -1);
        EXPECT_EQ(manager.m_ErrorFlag, 0);
        for (const char* name : {"/a.log", "/sub/b.LOG", "/catalog"})
            EXPECT_EQ(Exists(folder + name), !c.written) << name;
        EXPECT_TRUE(Exists(folder + "/keep.txt"));
        EXPECT_EQ(Exists(out + "/logs.zip"), c.written);
        if (c.written) {
            EXPECT_TRUE(UnzipTestPasses(out + "/logs.zip"));
            EXPECT_EQ(EntryNames(out + "/logs.zip"),
                      (std::vector<std::string>{Entry(folder) + "/a.log", Entry(folder) + "/catalog",
                                                Entry(folder) + "/sub/b.LOG"}));
        }
        // Cleared so the next case starts from the same files and an absent output folder.
        fs::remove_all(folder);
        fs::remove_all(out);
    }
    EXPECT_TRUE(log.HasPrefix("Archive Close failed on :" + root / "out2/logs.zip"));
    EXPECT_TRUE(log.Has("Archive " + root / "out2/logs.zip" + " not written after an error"));
}

// A file is taken when its age at the reference is at most the period's limit: 86400 for 0, 604800
// for 1, 2592000 for 2 and none for 3, while 4 and -1 take nothing. So b86400 is in for period 0
// and c86401 is out. The mask ignores case, and A.EML, 100000000 s old, is taken only by period 3
// and listed first.
TEST_F(ArchiveManagerTest, CollectFilesByAgeAndMask) {
    const time_t reference = 1700000000;
    // Each file's age at the reference is in its name; "A.EML" is years old and matches the mask in any case.
    const std::pair<const char*, int64_t> files[] = {{"A.EML", 100000000},
                                                     {"a0.eml", 0},
                                                     {"b86400.eml", 86400},
                                                     {"c86401.eml", 86401},
                                                     {"d604800.eml", 604800},
                                                     {"e604801.eml", 604801},
                                                     {"f2592000.eml", 2592000},
                                                     {"g2592001.eml", 2592001},
                                                     {"h.txt", 0}};
    for (const auto& [name, age] : files) {
        WriteFile(data + "/" + name, "x");
        SetFileTime(data + "/" + name, reference - age);
    }
    const struct {
        int period;
        std::vector<std::string> taken;
    } periods[] = {
        {0, {"a0.eml", "b86400.eml"}},
        {1, {"a0.eml", "b86400.eml", "c86401.eml", "d604800.eml"}},
        {2, {"a0.eml", "b86400.eml", "c86401.eml", "d604800.eml", "e604801.eml", "f2592000.eml"}},
        {3,
         {"A.EML", "a0.eml", "b86400.eml", "c86401.eml", "d604800.eml", "e604801.eml", "f2592000.eml", "g2592001.eml"}},
        {4, {}},
        {-1, {}},
    };
    for (const auto& p : periods) {
        std::vector<CAddInfo> list;
        // The folder is passed with a trailing slash, yet the returned paths hold a single slash.
        manager.CollectFiles(data + "/", list, reference, p.period, "*.eml");
        std::vector<std::string> names;
        for (const CAddInfo& add : list) {
            names.push_back(fs::path(add.m_Path).filename().string());
            EXPECT_EQ(add.m_Path, data + "/" + names.back());
            EXPECT_EQ(add.m_Folder, 0);
            EXPECT_EQ(add.m_Size, 1u);
        }
        EXPECT_EQ(names, p.taken) << "period " << p.period;
    }
}

// Only folders whose names match the mask are entered and listed, with m_Folder set to 1: archive/
// is skipped while box.eml and inner.eml are walked, and the link link.eml is left out.
TEST_F(ArchiveManagerTest, CollectFilesEntersOnlyFoldersMatchingTheMask) {
    for (const char* name : {"a.eml", "archive/b.eml", "box.eml/c.eml", "box.eml/inner.eml/d.eml", "e.txt"})
        WriteFile(data + "/" + name, "x");
    ASSERT_EQ(::symlink((data + "/a.eml").c_str(), (data + "/link.eml").c_str()), 0);
    std::vector<CAddInfo> list;
    manager.CollectFiles(data, list, time(nullptr), 3, "*.eml");
    std::vector<std::pair<std::string, int>> got;
    for (const CAddInfo& add : list)
        got.emplace_back(add.m_Path.substr(data.size()), add.m_Folder);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"/a.eml", 0},
                                                             {"/box.eml", 1},
                                                             {"/box.eml/c.eml", 0},
                                                             {"/box.eml/inner.eml", 1},
                                                             {"/box.eml/inner.eml/d.eml", 0}}));

    // Without the recurse option only the folder's own files.
    list.clear();
    // With m_Recurse 0 even matching folders are neither entered nor listed, leaving a.eml alone.
    manager.m_Options.m_Recurse = 0;
    manager.CollectFiles(data, list, time(nullptr), 3, "*.eml");
    ASSERT_EQ(list.size(), 1u);
}

// The admin build matches the full extension text, here exception and config, and entries come in
// call order. With false as the third argument the files stay after the close.
TEST_F(ArchiveManagerTest, AddFilesByExtensionComparesTheWholeEndingInTheAdminBuild) {
    WriteFile(data + "/x.exception", "e");
    WriteFile(data + "/TarvikMailvane.config", "c");
    WriteFile(data + "/x.log", "l");
    CArchiveManager admin(log.Logging(), CArchiveManager::Build::Admin);
    ASSERT_TRUE(admin.CreateArchive(zip));
    admin.AddFilesByExtension(data, "exception", false);
    admin.AddFilesByExtension(data, "config", false);
    EXPECT_EQ(admin.CloseArchive(), 0);
    EXPECT_EQ(EntryNames(zip),
              (std::vector<std::string>{Entry(data) + "/x.exception", Entry(data) + "/TarvikMailvane.config"}));
    EXPECT_TRUE(Exists(data + "/x.exception"));
}

// AddFilesOfDay takes files whose modification time falls on the given day, so 2.eml, three days
// earlier, is skipped. alice's account keeps, so 1.eml is archived but stays, while bob's 3.eml is
// archived and removed. The call returns false when nothing matches, as for .txt.
TEST_F(ArchiveManagerTest, AddFilesOfDayTakesTheDayAndKeepsWhatAnAccountKeeps) {
    const time_t day = 1700000000;
    for (const char* name : {"alice_x_org/1.eml", "alice_x_org/2.eml", "bob_x_org/3.eml"}) {
        WriteFile(data + "/" + name, "m");
        SetFileTime(data + "/" + name, day);
    }
    SetFileTime(data + "/alice_x_org/2.eml", day - 3 * 86400);
    CAccountsManager accounts;
    accounts.Add(std::make_unique<CAccounts>("alice@x.org"))->m_ArchiveKeep = 1;
    accounts.Add(std::make_unique<CAccounts>("bob@x.org"));
    ASSERT_TRUE(manager.CreateArchive(zip));
    EXPECT_TRUE(manager.AddFilesOfDay(data, ".eml", day, true, &accounts));
    EXPECT_FALSE(manager.AddFilesOfDay(data, ".txt", day, true, &accounts));
    EXPECT_EQ(manager.CloseArchive(), 0);
    EXPECT_EQ(EntryNames(zip),
              (std::vector<std::string>{Entry(data) + "/alice_x_org/1.eml", Entry(data) + "/bob_x_org/3.eml"}));
    EXPECT_TRUE(Exists(data + "/alice_x_org/1.eml"));
    EXPECT_FALSE(Exists(data + "/bob_x_org/3.eml"));
}

// With a commit limit of 2, the five files are written in two commits while adding, and the four
// files those commits hold are deleted then. f4.log waits for the close.
TEST_F(ArchiveManagerTest, LargeRunsAreWrittenInCommitsAndReopenedArchivesGrow) {
    for (int i = 0; i < 5; ++i)
        WriteFile(data + "/f" + std::to_string(i) + ".log", "file " + std::to_string(i));
    manager.m_Archive.SetCommitLimit(2);
    ASSERT_TRUE(manager.CreateArchive(zip));
    manager.AddFilesByExtension(data, "log", true);
    // Two commits wrote four files already; their deletions waited for those commits.
    EXPECT_FALSE(Exists(data + "/f0.log"));
    EXPECT_TRUE(Exists(data + "/f4.log"));
    EXPECT_EQ(manager.CloseArchive(), 0);
    EXPECT_FALSE(Exists(data + "/f4.log"));
    EXPECT_EQ(EntryNames(zip).size(), 5u);

    // Opening the existing archive adds to it.
    WriteFile(data + "/more.log", "more");
    // zipOpen reopens the closed archive for adding, so it grows to 6 entries.
    ASSERT_TRUE(manager.m_Archive.Open(zip, CZipArchive::zipOpen, manager.m_Options.m_OpenFlag));
    EXPECT_TRUE(manager.m_Archive.AddNewFile(data + "/more.log", 5, true, 7, 65536));
    EXPECT_EQ(manager.CloseArchive(), 0);
    EXPECT_TRUE(UnzipTestPasses(zip));
    EXPECT_EQ(EntryNames(zip).size(), 6u);

    // A file that is not an archive does not open.
    WriteFile(root / "out/bad.zip", "not a zip");
    // A file that is not a zip throws on open and is left unchanged.
    EXPECT_THROW(manager.m_Archive.Open(root / "out/bad.zip", CZipArchive::zipOpen, 0), qvArchive::CZipException);
    EXPECT_EQ(ReadFile(root / "out/bad.zip"), "not a zip");
}

// Another user of the archive's folder swaps its name for a link to another archive after a commit has written it
// and before it is reopened: the run goes on with the archive it wrote, the other file is neither read nor
// written, and the descriptor handed out at the end is the archive.
TEST_F(ArchiveManagerTest, ALinkSwappedInDuringACommitLeadsNowhere) {
    for (int i = 0; i < 5; ++i)
        WriteFile(data + "/f" + std::to_string(i) + ".log", "file " + std::to_string(i));
    const std::string other = root / "private/other.zip";
    fs::create_directories(root / "private");
    {
        CZipArchive archive;
        ASSERT_TRUE(archive.Open(other, CZipArchive::zipCreate));
        ASSERT_TRUE(archive.AddData("secret.txt", "root only", 0));
        archive.Close();
    }
    const std::string otherBytes = ReadFile(other);
    int commits = 0;
    manager.m_Archive.SetCommitLimit(2);
    // The hook runs after each commit; on the first one it replaces the archive's name with a link
    // to other.zip.
    manager.m_Archive.SetCommitHook([&] {
        if (commits++ == 0) {
            ASSERT_EQ(::unlink(zip.c_str()), 0);
            ASSERT_EQ(::symlink(other.c_str(), zip.c_str()), 0);
        }
    });
    ASSERT_TRUE(manager.CreateArchive(zip));
    manager.AddFilesByExtension(data, "log", false);
    EXPECT_EQ(manager.CloseArchive(), 0);
    EXPECT_EQ(commits, 2);

    // other.zip is unchanged, and the name is again a regular file holding the five logs and no
    // secret.txt. The descriptor from ArchiveDescriptor has the same inode as that file.
    EXPECT_EQ(ReadFile(other), otherBytes);
    struct stat named {
    }, held{};
    ASSERT_EQ(::lstat(zip.c_str(), &named), 0);
    EXPECT_TRUE(S_ISREG(named.st_mode));
    EXPECT_TRUE(UnzipTestPasses(zip));
    const std::vector<std::string> names = EntryNames(zip);
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "secret.txt"), 0);
    const platform::FileDescriptor descriptor = manager.m_Archive.ArchiveDescriptor();
    ASSERT_TRUE(descriptor);
    ASSERT_EQ(::fstat(descriptor.Get(), &held), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
}

TEST_F(ArchiveManagerTest, PasswordEncryptsWithAes) {
    WriteFile(data + "/secret.txt", "secret");
    manager.m_Options.m_Password = "pw";
    ASSERT_TRUE(manager.CreateArchive(zip));
    // SetArchivePassword is called after CreateArchive and before any file is added, taking the
    // password from m_Options.
    manager.SetArchivePassword();
    ASSERT_TRUE(manager.m_Archive.AddNewFile(data + "/secret.txt"));
    EXPECT_EQ(manager.CloseArchive(), 0);
    // AES entries carry method 99.
    const char* script = "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).infolist()[0].compress_type)\n";
    EXPECT_EQ(RunTool("/usr/bin/python3 -c " + Quote(script) + " " + Quote(zip)).output, "99\n");
}

// Serialize writes the password behind a length prefix of 1 byte below 255, 3 bytes below 0xFFFE
// and 7 bytes otherwise, plus 20 further bytes. For example, 300 p's take 3 + 300 + 20 = 323
// bytes. Reading the stream back restores the password, the volume size and the level.
TEST(ArchiveOptions, DefaultsAndStoredForm) {
    qvArchive::COptions options;
    EXPECT_EQ(options.m_CompressionLevel, 5);
    EXPECT_EQ(options.m_Recurse, 1);
    EXPECT_EQ(options.m_SpanMode, 0);
    EXPECT_EQ(options.m_OpenFlag, 0);
    EXPECT_EQ(options.m_VolumeSize, 1457500);
    for (size_t length : {size_t(3), size_t(300), size_t(70000)}) {
        options.m_Password.assign(length, 'p');
        options.m_VolumeSize = 12345;
        std::stringstream stored;
        options.Serialize(static_cast<std::ostream&>(stored));
        EXPECT_EQ(stored.str().size(), (length < 255 ? 1 : length < 0xFFFE ? 3 : 7) + length + 20);
        qvArchive::COptions back;
        ASSERT_TRUE(back.Serialize(static_cast<std::istream&>(stored)));
        EXPECT_EQ(back.m_Password, options.m_Password);
        EXPECT_EQ(back.m_VolumeSize, 12345);
        EXPECT_EQ(back.m_CompressionLevel, 5);
    }
    // The trailing backslash and slashes collapse into a single slash.
    EXPECT_EQ(qvArchive::AppendBackslash("/a/b\\//"), "/a/b/");
}

}  // namespace
