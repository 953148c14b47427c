// The store folder's change notification: which change reaches which slot, and how a wait ends.
#include "mailstore/FileSystemWatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "LogCapture.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Seen = std::tuple<int, std::string, std::string>;  // kind, name, new name

class FileSystemWatcherTest : public ::testing::Test {
  protected:
    FileSystemWatcherTest() {
        folder = root / "drop/";
        outside = root / "outside/";
        fs::create_directories(folder);
        fs::create_directories(outside);
    }

    // Lets the watcher deliver until `count` changes were seen or a generous deadline passes.
    void WaitFor(cFileSystemWatcher& watcher, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen.size() < count && std::chrono::steady_clock::now() < deadline)
            watcher.Wait(100);
    }

    void RecordAllSlots(cFileSystemWatcher& watcher) {
        for (int slot = 0; slot < cFileSystemWatcher::SlotCount; ++slot) {
            watcher.SetCallback(slot, [this, slot](const FileSystemEvent& event) {
                EXPECT_EQ(event.m_Kind, slot);
                EXPECT_EQ(event.m_Directory, folder);
                if (!event.m_IsDirectory)
                    seen.emplace_back(event.m_Kind, event.m_Name, event.m_NewName);
                if (event.m_Kind == FileSystemEvent::Renamed)
                    paths.push_back(event.GetNewFullPath());
            });
        }
    }

    testsupport::TempRoot root;
    testsupport::LogCapture log;
    std::string folder;
    std::string outside;
    std::vector<Seen> seen;
    std::vector<std::string> paths;
};

TEST_F(FileSystemWatcherTest, EachChangeReachesTheSlotOfItsKind) {
    cFileSystemWatcher watcher(folder.substr(0, folder.size() - 1), log.Log());  // the '/' is added
    ASSERT_TRUE(watcher.IsWatching());
    EXPECT_EQ(watcher.GetPath(), folder);
    RecordAllSlots(watcher);
    std::set<std::string> written;  // no slot of its own: the write handler is told
    watcher.SetWriteHandler([&written](const FileSystemEvent& event) {
        EXPECT_EQ(event.m_Kind, FileSystemEvent::Written);
        written.insert(event.m_Name);
    });

    testsupport::WriteFile(folder + "a.eml", "x");      // created, written, then closed after writing
    fs::rename(folder + "a.eml", folder + "b.EML");     // renamed inside the folder
    testsupport::WriteFile(outside + "c.eml", "x");     // written elsewhere...
    fs::rename(outside + "c.eml", folder + "c.eml");    // ...and moved in: a rename without old name
    fs::rename(folder + "b.EML", outside + "b.EML");    // moved away: removed from here
    fs::remove(folder + "c.eml");                       // deleted
    testsupport::WriteFile(folder + "sub/d.eml", "x");  // inside a subfolder: nothing for the file
    WaitFor(watcher, 6);

    const std::vector<Seen> expected = {
        {FileSystemEvent::Created, "a.eml", ""},      {FileSystemEvent::Modified, "a.eml", ""},
        {FileSystemEvent::Renamed, "a.eml", "b.EML"}, {FileSystemEvent::Renamed, "", "c.eml"},
        {FileSystemEvent::Deleted, "b.EML", ""},      {FileSystemEvent::Deleted, "c.eml", ""},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(paths, (std::vector<std::string>{folder + "b.EML", folder + "c.eml"}));
    EXPECT_EQ(written, std::set<std::string>{"a.eml"});
}

TEST_F(FileSystemWatcherTest, EmptySlotsAndStopFlag) {
    cFileSystemWatcher watcher(folder);
    watcher.SetCallback(cFileSystemWatcher::SlotModified,
                        [this](const FileSystemEvent& e) { seen.emplace_back(e.m_Kind, e.m_Name, e.m_NewName); });
    watcher.SetCallback(7, [](const FileSystemEvent&) { FAIL() << "slot 7 does not exist"; });
    // A non-zero stop flag lets one more batch through, then the watching ends.
    ASSERT_TRUE(watcher.Watch(1));
    testsupport::WriteFile(folder + "one.eml", "x");
    WaitFor(watcher, 1);
    EXPECT_FALSE(watcher.IsWatching());
    testsupport::WriteFile(folder + "two.eml", "x");
    watcher.Wait(200);
    EXPECT_EQ(seen, (std::vector<Seen>{{FileSystemEvent::Modified, "one.eml", ""}}));

    EXPECT_FALSE(watcher.Open(root / "missing"));
    EXPECT_FALSE(watcher.IsOpen());
    EXPECT_FALSE(watcher.Watch(0));
}

TEST_F(FileSystemWatcherTest, StopEndsAWaitWithoutEnd) {
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "watching" : "closed");
        cFileSystemWatcher watcher;
        if (open) {
            ASSERT_TRUE(watcher.Open(folder));
        }
        std::thread waiter([&watcher] { watcher.Wait(-1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        watcher.Stop();
        waiter.join();  // hangs here if Stop does not wake the wait
        EXPECT_TRUE(watcher.IsStopped());
        watcher.Wait(-1);  // and every later wait ends at once
    }
}

TEST_F(FileSystemWatcherTest, AFolderThatGoesEndsTheWatchAndCallsForASweep) {
    cFileSystemWatcher watcher(folder, log.Log());
    int overflows = 0;
    watcher.SetOverflowHandler([&overflows] { ++overflows; });
    fs::remove_all(folder);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (watcher.IsWatching() && std::chrono::steady_clock::now() < deadline)
        watcher.Wait(100);
    EXPECT_FALSE(watcher.IsWatching());
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(log.Count("FileSystemWatcherCallback error"), 1);
}

}  // namespace
