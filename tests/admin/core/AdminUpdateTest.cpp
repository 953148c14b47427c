// The update page's work without an update server: the administration program's build of the updater (its stamp,
// its list reading, its log lines), the inventory of its installed files, the progress texts, and a search without
// a configured server. The runs against a real update server are in tests/peers/admin.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "LogCapture.h"
#include "TestSupport.h"
#include "UpdateTestSupport.h"
#include "admin/core/AdminUpdate.h"
#include "foundation/IniFile.h"

namespace fs = std::filesystem;

namespace {

// Records every status line and download figure the update code reports, so the tests can check
// what the page would show.
class RecordingProgress : public CUpdateProgress {
  public:
    void ShowStatusLine(const std::string& line) override { m_Lines.push_back(line); }
    void ShowDownload(const UpdateProgressTexts& texts) override { m_Downloads.push_back(texts); }
    std::vector<std::string> m_Lines;
    std::vector<UpdateProgressTexts> m_Downloads;
};

// The administration build keeps its stamp under section "V1", while the service's stamp is under
// "V4".
TEST(AdminUpdater, KeepsItsOwnStampAndWordsItsLinesItsOwnWay) {
    testsupport::TempRoot root;
    testsupport::LogCapture capture;
    UpdaterContext context;
    context.ProgramFolder = root / "program/";
    context.Build = UpdaterBuild::Admin;
    context.Log = capture.Log();
    fs::create_directories(context.ProgramFolder + "updates");
    // Before any update has finished there is no stamp, so the install time text is empty.
    CUpdater updater(context);
    EXPECT_EQ(updater.GetLastInstallTimeText(), "");
    // Finishing an update writes the "V1" stamp, leaves "V4" absent and removes the "updates"
    // folder below the program folder.
    EXPECT_EQ(updater.FinishUpdate(), 1);
    EXPECT_TRUE(testsupport::HasUpdateStamp("V1"));
    EXPECT_FALSE(testsupport::HasUpdateStamp("V4"));
    EXPECT_FALSE(fs::exists(context.ProgramFolder + "updates"));
    // Saving the check time also leaves the service's "V4" stamp unwritten.
    EXPECT_EQ(updater.SaveCheckTime(), 1);
    EXPECT_FALSE(testsupport::HasUpdateStamp("V4"));
    // The page shows the stamp as it is, without the service build's tabs.
    EXPECT_TRUE(std::regex_match(updater.GetLastInstallTimeText(), std::regex(R"(\d\d:\d\d:\d\d \d\d-\d\d-\d{4})")))
        << updater.GetLastInstallTimeText();

    // These calls are expected to succeed even though the test runs no update server.
    EXPECT_EQ(updater.DownloadUpdates(CUpdater::kServerFolder, 0), 1);
    EXPECT_EQ(updater.InstallUpdates(), 1);
    // Each log line must appear exactly once, in the administration build's own wording, and no
    // line may mention pop3.
    EXPECT_EQ(capture.Count("fetchwell Updater download complete."), 1);
    EXPECT_EQ(capture.Count("Tarvik Mailvane Updater InstallUpdates."), 1);
    EXPECT_EQ(capture.Count("pop3"), 0);
}

// The same three-entry list is read twice, once for each build, and the m_ZipPacked flags are
// compared in list order.
TEST(AdminUpdater, TakesDatabaseFilesUnpacked) {
    testsupport::TempRoot root;
    const std::string sha(64, 'a');
    testsupport::WriteFile(root / "updates.txt",
                           "[UPDATES]\nnum=3\n"
                           "[1]\nTitle=t\nVersion=1\nFilename=data/store.mdb\nMD5=m\nSHA256=" +
                               sha + "\n[2]\nTitle=t\nVersion=1\nFilename=rules.xml\nMD5=m\nSHA256=" + sha +
                               "\n[3]\nTitle=t\nVersion=1\nFilename=TarvikMailvane\nMD5=m\nSHA256=" + sha + "\n");
    CIniFile ini(root / "updates.txt");
    std::vector<int> admin, service;
    for (const tagINFOVERSION& entry : ReadUpdateList(ini, nullptr, UpdaterBuild::Admin))
        admin.push_back(entry.m_ZipPacked);
    for (const tagINFOVERSION& entry : ReadUpdateList(ini, nullptr))
        service.push_back(entry.m_ZipPacked);
    // The database file data/store.mdb is read as unpacked (0) for the administration build but as
    // packed (1) for the service build. rules.xml is 0 and TarvikMailvane is 1 in both builds.
    EXPECT_EQ(admin, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(service, (std::vector<int>{1, 0, 1}));
}

TEST(AdminUpdater, InventoryOfTheFilesThatArePresentInItsOrder) {
    testsupport::TempRoot root;
    const std::string program = root / "program/";
    testsupport::WriteFile(program + "MailvaneAdmin", "admin");
    testsupport::WriteFile(program + "TarvikMailvane", "service");
    testsupport::WriteFile(program + "tarvikmailvane.exe", "windows name");
    // Three records are allocated, one for each file written above.
    std::vector<tagINFOVERSION> inventory(3);
    CollectLocalFileVersions(program, inventory);
    std::vector<std::string> names;
    for (const tagINFOVERSION& record : inventory)
        names.push_back(record.m_FileName);
    // The files come back in the function's own fixed order, not the order they were written. The
    // middle record gets a 32-character MD5 and the added state.
    EXPECT_EQ(names, (std::vector<std::string>{"tarvikmailvane.exe", "TarvikMailvane", "MailvaneAdmin"}));
    EXPECT_EQ(inventory[1].m_MD5.size(), 32u);
    EXPECT_EQ(inventory[1].m_State, kUpdateStateAdded);
}

// The figures never divide by nothing: no time passed, no total, nothing received.
TEST(AdminUpdater, ProgressFiguresAreAlwaysNumbers) {
    // The start time is taken just before the figures, so the rate is computed after almost no
    // elapsed time.
    TakeDownloadStart();
    const struct {
        unsigned received, total;
        int percent;
    } cases[] = {{0, 0, 0}, {2048, 0, 100}, {0, 4096, 0}, {1024, 4096, 25}, {8192, 4096, 100}};
    for (const auto& c : cases) {
        UpdateProgressTexts texts = MakeUpdateProgressTexts(c.received, c.total, "/dwnld/x.zip");
        EXPECT_EQ(texts.Downloading, "Downloading /dwnld/x.zip");
        EXPECT_TRUE(std::regex_match(texts.Amounts, std::regex(R"(\d+\.\d kb of \d+\.\d kb \(\d+\.\d kb/s\))")))
            << texts.Amounts;
        EXPECT_EQ(texts.Percent, c.percent) << c.received << "/" << c.total;
    }
    RecordingProgress progress;
    // With the address of a progress object as its last argument, the callback forwards 10 of 20
    // as 50 percent. With 0 it shows nothing, so exactly one download is recorded.
    EXPECT_EQ(AdminUpdateProgressCallback(10, 20, "host", "/a", reinterpret_cast<uintptr_t>(&progress)), 0);
    EXPECT_EQ(AdminUpdateProgressCallback(10, 20, "host", "/a", 0), 0);
    ASSERT_EQ(progress.m_Downloads.size(), 1u);
    EXPECT_EQ(progress.m_Downloads[0].Percent, 50);
}

TEST(AdminUpdater, ASearchWithoutAnUpdateServerSaysSo) {
    testsupport::TempRoot root;
    testsupport::LogCapture capture;
    UpdaterContext context;
    context.ProgramFolder = root / "program/";
    context.Build = UpdaterBuild::Admin;
    CUpdater updater(context);
    std::vector<tagINFOVERSION> inventory;
    RecordingProgress progress;
    UpdateRunContext run{root / "program/", capture.Log(), nullptr};
    const UpdateSearchResult result = SearchForUpdates(updater, inventory, run, progress);
    // Without a configured server the search stops with one explanatory line, shows no status
    // lines and writes no stamp.
    EXPECT_EQ(result.Outcome, UpdateSearchOutcome::NoServer);
    EXPECT_EQ(result.Lines, (std::vector<std::string>{"No update server is configured."}));
    EXPECT_TRUE(progress.m_Lines.empty());
    EXPECT_FALSE(testsupport::HasUpdateStamp("V1"));
}

}  // namespace
