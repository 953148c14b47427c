// The update list: which entries are read, how they are taken apart, and which are chosen for download.
#include <algorithm>
#include <filesystem>

#include "LogCapture.h"
#include "TestSupport.h"
#include "foundation/IniFile.h"
#include "updater/Updater.h"

namespace {

// kSha is 64 hex characters, so it passes the SHA256 check. The two MD5 constants are 32
// upper-case hex digits that differ, which lets a case make an installed file either current or
// stale.
const std::string kSha = std::string(64, 'a');
const std::string kMd5 = "0123456789ABCDEF0123456789ABCDEF";
const std::string kOtherMd5 = "FEDCBA9876543210FEDCBA9876543210";

// One entry section with the required keys, then `extra` lines (which may repeat a key to override it: the first
// of a name counts, so overrides come first).
std::string Section(int number, const std::string& filename, const std::string& version = "1.0.0.1",
                    const std::string& extra = "", const std::string& md5 = kMd5) {
    return "[" + std::to_string(number) + "]\n" + extra + "Title=Mail service\nVersion=" + version +
           "\nFilename=" + filename + "\nDescription=fixes\nSize=1024\nMD5=" + md5 + "\nSHA256=" + kSha + "\n";
}

// The record carries only a name, digest, version and the Added state, the fields MarkUpdates
// compares against; the rest stay at their defaults.
tagINFOVERSION Installed(const std::string& name, const std::string& md5, const std::string& version) {
    tagINFOVERSION record;
    record.m_FileName = name;
    record.m_MD5 = md5;
    record.m_Version = version;
    record.m_State = kUpdateStateAdded;
    return record;
}

// These are the six fields compared for each entry that survives reading, in list order.
struct Want {
    std::string fileName;
    std::string serverPath;
    int zipPacked;
    int toDownload;
    int priority;
    std::string version;
};

// Each case holds the list text, the inventory handed to MarkUpdates, and the entries expected to
// remain after reading and marking.
struct ListCase {
    const char* label;
    std::string list;
    std::vector<tagINFOVERSION> inventory;
    std::vector<Want> want;
};

}  // namespace

TEST(UpdateList, EntriesAreReadTakenApartAndChosen) {
    const std::string head = "[UPDATES]\nnum=";
    const std::vector<tagINFOVERSION> exeInstalled = {Installed("TarvikMailvane.exe", kOtherMd5, "1.0.0.1")};
    // Zipped and plain entries are compared differently. For a zipped entry, any MD5 difference
    // selects it whatever the versions, and an equal MD5 in another case means current. A plain
    // .xml entry is compared by version text: "1.2" against "1.2.3" selects it, while equal
    // versions keep it even though the MD5 differs. In "only the first matching installed file
    // counts", the first record (version "1") decides against the list's "2", so the entry is
    // selected.
    const std::vector<ListCase> cases = {
        {"num 0", head + "0\n" + Section(1, "a.exe"), {}, {}},
        {"negative num", head + "-2\n" + Section(1, "a.exe"), {}, {}},
        {"num that is no number", head + "many\n" + Section(1, "a.exe"), {}, {}},
        {"no UPDATES section", Section(1, "a.exe"), {}, {}},
        {"num beyond the sections present",
         head + "2000000000\n" + Section(1, "a.exe"),
         {},
         {{"a.exe", "", 1, 1, 0, "1.0.0.1"}}},
        {"server path and plain names",
         head + "2\n" + Section(1, "bin/TarvikMailvane.exe") + Section(2, "tool.xml"),
         {},
         {{"TarvikMailvane.exe", "bin", 1, 1, 0, "1.0.0.1"}, {"tool.xml", "", 0, 1, 0, "1.0.0.1"}}},
        {"blanks inside and around Filename and Version",
         head + "1\n" + Section(1, " bin / Tarvik Mailvane.exe ", " 1. 2 "),
         {},
         {{"TarvikMailvane.exe", "bin", 1, 1, 0, "1.2"}}},
        {"a subfolder of the program folder",
         head + "1\n" + Section(1, "sub\\tool.exe"),
         {},
         {{"sub\\tool.exe", "", 1, 1, 0, "1.0.0.1"}}},
        {"versions 1.2 and 1.2.3 differ for a plain entry",
         head + "1\n" + Section(1, "a.xml", "1. 2"),
         {Installed("a.xml", kOtherMd5, "1.2.3")},
         {{"a.xml", "", 0, 1, 0, "1.2"}}},
        {"equal versions without dots keep a plain entry",
         head + "1\n" + Section(1, "a.xml", "1.2.3"),
         {Installed("a.xml", kOtherMd5, "1.2.3")},
         {{"a.xml", "", 0, 0, 0, "1.2.3"}}},
        {"an equal MD5 in lower case is current",
         head + "1\n" + Section(1, "TarvikMailvane.exe", "9.9", "", "0123456789abcdef0123456789abcdef"),
         {Installed("TarvikMailvane.exe", kMd5, "1")},
         {{"TarvikMailvane.exe", "", 1, 0, 0, "9.9"}}},
        {"a zipped entry with another MD5 is chosen though the versions are equal",
         head + "1\n" + Section(1, "TarvikMailvane.exe"),
         exeInstalled,
         {{"TarvikMailvane.exe", "", 1, 1, 0, "1.0.0.1"}}},
        {"file names are matched in any case",
         head + "1\n" + Section(1, "TARVIKMAILVANE.EXE"),
         {Installed("TarvikMailvane.exe", kMd5, "1")},
         {{"TARVIKMAILVANE.EXE", "", 1, 0, 0, "1.0.0.1"}}},
        {"only the first matching installed file counts",
         head + "1\n" + Section(1, "a.xml", "2"),
         {Installed("a.xml", kOtherMd5, "1"), Installed("A.XML", kMd5, "2")},
         {{"a.xml", "", 0, 1, 0, "2"}}},
        {"a file that is not installed is chosen",
         head + "1\n" + Section(1, "new.exe"),
         exeInstalled,
         {{"new.exe", "", 1, 1, 0, "1.0.0.1"}}},
        {"Priority absent and given",
         head + "2\n" + Section(1, "a.exe") + Section(2, "b.exe", "1", "Priority=3\n"),
         {},
         {{"a.exe", "", 1, 1, 0, "1.0.0.1"}, {"b.exe", "", 1, 1, 3, "1"}}},
        {".xml is searched case-sensitively",
         head + "2\n" + Section(1, "a.xml") + Section(2, "b.XML"),
         {},
         {{"a.xml", "", 0, 1, 0, "1.0.0.1"}, {"b.XML", "", 1, 1, 0, "1.0.0.1"}}},
        {"entries without a required key are left out",
         head + "5\n" + "[1]\nVersion=1\nFilename=a.exe\nMD5=" + kMd5 + "\nSHA256=" + kSha + "\n" +
             "[2]\nTitle=t\nFilename=b.exe\nMD5=" + kMd5 + "\nSHA256=" + kSha + "\n" +
             "[3]\nTitle=t\nVersion=1\nMD5=" + kMd5 + "\nSHA256=" + kSha + "\n" +
             "[4]\nTitle=t\nVersion=1\nFilename=d.exe\nSHA256=" + kSha + "\n" + Section(5, "e.exe"),
         {},
         {{"e.exe", "", 1, 1, 0, "1.0.0.1"}}},
        {"entries without a good SHA256 digest are left out",
         head + "3\n" + Section(1, "a.exe", "1", "SHA256=\n") + Section(2, "b.exe", "1", "SHA256=abc\n") +
             Section(3, "c.exe", "1", "SHA256=" + std::string(63, 'a') + "g\n"),
         {},
         {}},
        {"unsafe names are left out",
         head + "6\n" + Section(1, "..\\TarvikMailvane.exe") + Section(2, "bin/\\abs.exe") +
             Section(3, "sub\\..\\..\\x.exe") + Section(4, "a\x01.exe") +
             Section(5, "a.exe", "1", "ServerLink=../../x\n") + Section(6, "../../b.exe"),
         {},
         {}},
    };
    // Each case gets its own temporary folder and log capture, so no file or log line carries over
    // between cases.
    for (const ListCase& c : cases) {
        testsupport::TempRoot root;
        testsupport::LogCapture capture;
        testsupport::WriteFile(root / "updates.txt", c.list);
        CIniFile ini(root / "updates.txt");
        std::vector<tagINFOVERSION> list = ReadUpdateList(ini, capture.Log());
        // The inventory is copied because MarkUpdates takes it by non-const reference, and the
        // case table is const.
        std::vector<tagINFOVERSION> inventory = c.inventory;
        // any is expected to be 1 exactly when at least one surviving entry is marked for
        // download; the loop below derives that from want.
        int any = MarkUpdates(list, inventory);
        std::vector<Want> got;
        for (const tagINFOVERSION& e : list)
            got.push_back({e.m_FileName, e.m_ServerPath, e.m_ZipPacked, e.m_ToDownload, e.m_Priority, e.m_Version});
        ASSERT_EQ(got.size(), c.want.size()) << c.label;
        bool wantAny = false;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].fileName, c.want[i].fileName) << c.label;
            EXPECT_EQ(got[i].serverPath, c.want[i].serverPath) << c.label;
            EXPECT_EQ(got[i].zipPacked, c.want[i].zipPacked) << c.label;
            EXPECT_EQ(got[i].toDownload, c.want[i].toDownload) << c.label;
            EXPECT_EQ(got[i].priority, c.want[i].priority) << c.label;
            EXPECT_EQ(got[i].version, c.want[i].version) << c.label;
            // Neither reading nor marking moves an entry's state away from Added.
            EXPECT_EQ(list[i].m_State, kUpdateStateAdded) << c.label;
            wantAny = wantAny || c.want[i].toDownload == 1;
        }
        EXPECT_EQ(any, wantAny ? 1 : 0) << c.label;
    }
}

// Each rejected entry produces one log line naming its section number and the reason. An empty
// SHA256 line overrides the later good one, because the extra lines come first.
TEST(UpdateList, EntriesLeftOutForSafetyAreLogged) {
    testsupport::TempRoot root;
    testsupport::LogCapture capture;
    testsupport::WriteFile(root / "updates.txt",
                           "[UPDATES]\nnum=2\n" + Section(1, "a.exe", "1", "SHA256=\n") + Section(2, "..\\a.exe"));
    CIniFile ini(root / "updates.txt");
    EXPECT_TRUE(ReadUpdateList(ini, capture.Log()).empty());
    EXPECT_EQ(capture.Count("Update entry 1 skipped: it names no SHA256 digest"), 1) << capture.Text();
    EXPECT_EQ(capture.Count("Update entry 2 skipped: its file name or server folder is not a safe relative path"), 1);
}

// Section and key names are matched in any case ("[updates]", "NUM", "title"). The blanks in " 2
// 048.5" are dropped, giving 2048.5. A Filename without an extension still splits at its last '/',
// and a null log is accepted.
TEST(UpdateList, FieldsKeptFromTheList) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "updates.txt",
                           "[updates]\nNUM=1\n[1]\ntitle=Mail service\nVersion=2.0\nFilename=x64/TarvikMailvane\n"
                           "Description=Faster sweep\nSize= 2 048.5\nMD5=" +
                               kMd5 + "\nServerLink=/links/\nSHA256=" + kSha + "\n");
    CIniFile ini(root / "updates.txt");
    std::vector<tagINFOVERSION> list = ReadUpdateList(ini, nullptr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].m_Title, "Mail service");
    EXPECT_EQ(list[0].m_Description, "Faster sweep");
    EXPECT_EQ(list[0].m_Size, 2048.5);
    EXPECT_EQ(list[0].m_MD5, kMd5);
    EXPECT_EQ(list[0].m_SHA256, kSha);
    EXPECT_EQ(list[0].m_ServerLink, "/links/");
    EXPECT_EQ(list[0].m_FileName, "TarvikMailvane");
    EXPECT_EQ(list[0].m_ServerPath, "x64");
}

// Only one of the two files carries the version marker: the copy of the running test binary. Its
// version must equal TARVIK_FILE_VERSION_TEXT with commas turned into dots, while the text file
// gets an empty version.
TEST(UpdateList, InventoryOfTheServicesInstalledFiles) {
    testsupport::TempRoot root;
    std::string program = root / "opt/tarvik/";
    std::filesystem::create_directories(program);
    testsupport::WriteFile(program + "TarvikMailvane.exe", "hello\n");
    // A binary with the version marker, as the build makes them.
    std::filesystem::copy_file("/proc/self/exe", program + "TarvikMailvane");

    std::vector<tagINFOVERSION> inventory;
    // The call is expected to return 1 and to list the .exe before the extensionless binary.
    EXPECT_EQ(BuildInstalledFileInventory(program, inventory), 1);
    ASSERT_EQ(inventory.size(), 2u);
    EXPECT_EQ(inventory[0].m_FileName, "TarvikMailvane.exe");
    // This is the expected digest of the six bytes "hello\n" written above, in upper-case hex.
    EXPECT_EQ(inventory[0].m_MD5, "B1946AC92492D2347C6235B4D2611184");
    EXPECT_EQ(inventory[0].m_Version, "");
    EXPECT_EQ(inventory[0].m_State, kUpdateStateAdded);
    EXPECT_EQ(inventory[1].m_FileName, "TarvikMailvane");
    EXPECT_EQ(inventory[1].m_MD5.size(), 32u);
    std::string version = TARVIK_FILE_VERSION_TEXT;
    std::replace(version.begin(), version.end(), ',', '.');
    EXPECT_EQ(inventory[1].m_Version, version);
    EXPECT_TRUE(inventory[1].m_Title.empty() && inventory[1].m_ServerPath.empty());
}

// With '\' as the separator, a path is rejected when it is empty or absolute, when any component
// is "." or "..", when a component is empty (doubled or trailing separator), or when it holds 0x1f
// or DEL. "..a" passes because only whole components are compared.
TEST(UpdateList, SafeRelativePaths) {
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {
        {"a.exe", true},
        {"sub\\tool.exe", true},
        {"", false},
        {"\\abs.exe", false},
        {"..\\x", false},
        {"sub\\..", false},
        {".\\x", false},
        {"a\\\\b", false},
        {"a\x1f"
         "b",
         false},
        {"a\x7f", false},
        {"sub\\", false},
        {"..a", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSafeRelativePath(c.path, "\\"), c.safe) << c.path;
    // UpdateFileStem strips only the last extension, so "a.tar.gz" gives "a.tar". A name that is
    // only a leading dot plus text, such as ".profile", is kept whole.
    EXPECT_EQ(UpdateFileStem("TarvikMailvane.exe"), "TarvikMailvane");
    EXPECT_EQ(UpdateFileStem("TarvikMailvane"), "TarvikMailvane");
    EXPECT_EQ(UpdateFileStem(".profile"), ".profile");
    EXPECT_EQ(UpdateFileStem("a.tar.gz"), "a.tar");
}
