/*
 * Exercises the INI reader and writer. Lookups follow the rules of the profile functions, and each
 * section is read through a buffer of fixed size that cuts it where the buffer ends. Text loaded
 * directly must match the same text loaded from a file. Edits are written back when the object
 * goes out of scope. Each test writes its file under a temporary root, then reads it through a
 * fresh object or after Reload.
 */
#include "foundation/IniFile.h"

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

// The sample mixes CRLF and LF line ends, blanks around names and values, comment lines, a line
// without '=', a bracketed name with blanks around it, and a second section named 1 after section
// 2.
const char* kUpdates =
    "\xEF\xBB\xBF; update list\r\n"
    "[UPDATES]\r\n"
    "num=2\r\n"
    "\r\n"
    "[1]\r\n"
    "Title = Mail service \r\n"
    "Version=1. 2\r\n"
    "Title=second Title\r\n"
    "  ; not an entry=really\r\n"
    "Description=a=b\r\n"
    "Size=\r\n"
    "bare line\r\n"
    "  [ 2 ]  \r\n"
    "Filename=bin/TarvikMailvane.exe\n"
    "# hash=not a comment for the profile functions\n"
    "[1]\n"
    "Title=a duplicate section is never reached\n";

}  // namespace

TEST(IniFile, LooksUpByTheProfileFunctionsRules) {
    testsupport::TempRoot root;
    std::string path = root / "updates/updates.txt";
    testsupport::WriteFile(path, kUpdates);
    CIniFile ini(path);

    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"updates", "NUM", "2"},         // names in any case
        {"1", "title", "Mail service"},  // blanks around key and value dropped; first occurrence wins
        {"1", "Version", "1. 2"},        // blanks inside are kept
        {"1", "Description", "a=b"},     // split at the first '='
        {"1", "Size", ""},               // present and empty
        {"1", "; not an entry", ""},     // comments are no entries
        {"1", "", "bare line"},          // a line without '=' is a value with an empty key
        {"2", "Filename", "bin/TarvikMailvane.exe"},
        {"2", "# hash", "not a comment for the profile functions"},
        {"3", "Title", ""},          // missing section
        {"UPDATES", "missing", ""},  // missing key
    };
    for (const Case& c : cases)
        EXPECT_EQ(ini.GetValue(c.section, c.key), c.value) << c.section << "/" << c.key;

    // Sections in file order, the duplicate included but holding what the first of its name holds.
    ASSERT_EQ(ini.Sections().size(), 4u);
    // The four sections are UPDATES, 1, 2 and the second 1; the blanks inside "[ 2 ]" are dropped
    // from its name.
    EXPECT_EQ(ini.GetSectionName(0), "UPDATES");
    EXPECT_EQ(ini.GetSectionName(2), "2");
    EXPECT_EQ(ini.Sections()[3].values, ini.Sections()[1].values);
    EXPECT_EQ(ini.FindSection("1"), 1);
    // Section 1 counts six keys: Title twice, Version, Description, Size and the empty key of the
    // bare line; the comment line is not counted.
    EXPECT_EQ(ini.GetKeyCount("1"), 6);
    // A section index past the end, here 7 of 4, finds no key.
    EXPECT_EQ(ini.FindKey(7, "num"), -1);
    // Reading alone leaves the object unmodified, so nothing is written back when it is destroyed.
    EXPECT_FALSE(ini.IsModified());
}

// A missing file, an empty file and a file without any section header all load with count 0 as one
// unnamed section without keys, so the "num=5" inside the markup is never seen.
TEST(IniFile, MissingEmptyAndNonIniFilesGiveOneEmptySection) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "empty.txt", "");
    testsupport::WriteFile(root / "html.txt", "<html>num=5</html>\n");
    for (const char* name : {"missing.txt", "empty.txt", "html.txt"}) {
        CIniFile ini;
        EXPECT_EQ(ini.Load(root / name), 0) << name;
        ASSERT_EQ(ini.Sections().size(), 1u) << name;
        EXPECT_EQ(ini.GetSectionName(0), "");
        EXPECT_TRUE(ini.Sections()[0].keys.empty()) << name;
        EXPECT_EQ(ini.GetValue("UPDATES", "num"), "") << name;
        EXPECT_EQ(ini.GetValue("", "num"), "") << name;
    }
}

TEST(IniFile, ASectionIsCutWhereTheProfileBufferEnds) {
    testsupport::TempRoot root;
    std::string path = root / "long.txt";
    // 9000 characters outrun the buffer, so the rest of section S, after=1 included, is lost,
    // while section T is read through its own buffer and is whole.
    std::string longValue(9000, 'x');
    testsupport::WriteFile(path, "[S]\nk=" + longValue + "\nafter=1\n[T]\nshort=2\n");
    CIniFile ini(path);
    // The entry "k=xxx..." is cut to the buffer less its two closing zeros; nothing after it is seen.
    EXPECT_EQ(ini.GetValue("S", "k"), std::string(CIniFile::kBufferSize - 2 - 2, 'x'));
    EXPECT_EQ(ini.GetValue("S", "after"), "");
    EXPECT_EQ(ini.GetValue("T", "short"), "2");

    // A section that fits exactly is whole: its entries and the closing zero fill the buffer.
    std::string fits(CIniFile::kBufferSize - 1 - 1 - 2, 'y');
    testsupport::WriteFile(path, "[S]\nk=" + fits + "\n");
    EXPECT_EQ(ini.Reload(), static_cast<int>(CIniFile::kBufferSize - 1));
    EXPECT_EQ(ini.GetValue("S", "k"), fits);

    // The list of section names is cut the same way: 1000 names of 12 characters do not fit.
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "[section-" + std::to_string(1000 + i).substr(1) + "]\nk=" + std::to_string(i) + "\n";
    testsupport::WriteFile(path, many);
    ini.Reload();
    EXPECT_EQ(ini.GetValue("section-000", "k"), "0");
    // Section 629 still lies inside the cut name list; section 999 lies past its end.
    EXPECT_EQ(ini.GetValue("section-629", "k"), "629");
    EXPECT_EQ(ini.FindSection("section-999"), -1);
    EXPECT_LT(ini.Sections().size(), 1000u);
}

TEST(IniFile, TextLoadsAsAFileOfThatTextLoads) {
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "[section-" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
    // Each text must give the same count, and the same names, keys and values section by section,
    // whether it is loaded from a file or by LoadText; two cases are cut at the buffer in the two
    // ways shown above.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"the sample list", kUpdates},
        {"empty", ""},
        {"not INI", "<html>num=5</html>\n"},
        {"lines before any section and an empty section name", "x=1\n[]\ny=2\n[A]\nz=3\n"},
        {"a section cut at the buffer", "[S]\nk=" + std::string(9000, 'x') + "\nafter=1\n[T]\nshort=2\n"},
        {"a name list cut at the buffer", many},
    };
    testsupport::TempRoot root;
    std::string path = root / "list.txt";
    for (const auto& [label, text] : texts) {
        testsupport::WriteFile(path, text);
        CIniFile file;
        int fileCount = file.Load(path);
        // The file now holds other text: LoadText reads only what it is given, and keeps the stored path.
        testsupport::WriteFile(path, "[UPDATES]\nnum=9\n");
        // Construction reads the replacement file, so a match below shows that LoadText replaced
        // that content rather than adding to it.
        CIniFile loaded(path);
        EXPECT_EQ(loaded.LoadText(text), fileCount) << label;
        EXPECT_EQ(loaded.GetPath(), path) << label;
        EXPECT_FALSE(loaded.IsModified()) << label;
        ASSERT_EQ(loaded.Sections().size(), file.Sections().size()) << label;
        for (size_t i = 0; i < file.Sections().size(); ++i) {
            EXPECT_EQ(loaded.Sections()[i].name, file.Sections()[i].name) << label << " " << i;
            EXPECT_EQ(loaded.Sections()[i].keys, file.Sections()[i].keys) << label << " " << i;
            EXPECT_EQ(loaded.Sections()[i].values, file.Sections()[i].values) << label << " " << i;
        }
    }
}

TEST(IniFile, ChangesAreWrittenBackAndReadAgain) {
    testsupport::TempRoot root;
    std::string path = root / "settings.ini";
    // The leading comment line must survive the write-back.
    testsupport::WriteFile(path, "; kept\n[Keep]\nx=1\n\n[Change]\na=1\nb=2\n[Gone]\nz=9\n");
    {
        CIniFile ini(path);
        // Names match in any case; SetValue returns 0 when the key exists and -1 when it does not,
        // and then adds nothing, as the section read below shows.
        EXPECT_EQ(ini.SetValue("change", "A", "10"), 0);
        EXPECT_EQ(ini.SetValue("change", "nothing", "10"), -1);
        // AddKey creates the missing section New; the value keeps its '=' because a line is split
        // at the first one only.
        ini.AddKey("New", "n", "v=w");
        // The returns 1 and 2 match the position b held in Change and the position Gone held among
        // the sections; deleting Gone again gives -1.
        EXPECT_EQ(ini.DeleteKey("Change", "b"), 1);
        EXPECT_EQ(ini.DeleteSection("Gone"), 2);
        EXPECT_EQ(ini.DeleteSection("Gone"), -1);
        EXPECT_TRUE(ini.IsModified());
    }  // written back here
    CIniFile again(path);
    EXPECT_EQ(again.GetValue("Keep", "x"), "1");
    EXPECT_EQ(again.GetValue("Change", "a"), "10");
    EXPECT_EQ(again.GetValue("Change", "b"), "");
    EXPECT_EQ(again.GetValue("New", "n"), "v=w");
    EXPECT_EQ(again.FindSection("Gone"), -1);
    EXPECT_NE(testsupport::ReadFile(path).find("; kept\n"), std::string::npos);

    std::vector<std::string> keys, values;
    // After the delete, Change holds only a, so the count is 1 and each vector holds one entry; a
    // missing section gives -1.
    EXPECT_EQ(again.GetSection(keys, values, "Change"), 1);
    EXPECT_EQ(keys, std::vector<std::string>{"a"});
    EXPECT_EQ(values, std::vector<std::string>{"10"});
    EXPECT_EQ(again.GetSection(keys, values, "Nothing"), -1);
    EXPECT_FALSE(again.IsModified());
}

TEST(IniFile, CreateFileEmptiesTheFileOrThrows) {
    testsupport::TempRoot root;
    std::string path = root / "made.ini";
    testsupport::WriteFile(path, "[a]\nb=c\n");
    CIniFile ini(path);
    // CreateFile truncates an existing file to nothing.
    ini.CreateFile();
    EXPECT_EQ(testsupport::ReadFile(path), "");

    CIniFile nowhere(root / "no/such/folder/x.ini");
    // A path whose folder does not exist makes CreateFile throw rather than fail silently.
    EXPECT_THROW(nowhere.CreateFile(), CIniFile::FileException);
}
