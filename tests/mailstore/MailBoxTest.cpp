#include "mailstore/MailBox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "mailstore/ListingRecord.h"
#include "mailstore/MailArrival.h"
#include "platform/DebugOutput.h"

namespace fs = std::filesystem;

namespace {

class MailBoxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder);
        box.SetFolder(folder);
    }

    // A mail file of `size` bytes in the mailbox folder.
    std::string Put(const std::string& name, size_t size) {
        std::string path = folder + "/" + name;
        testsupport::WriteFile(path, std::string(size, 'x'));
        return path;
    }
    // Lists the folder as a login does: the login count is what the listing counted.
    bool List() {
        bool listed = box.GetMailboxInfo(session);
        session.m_LoginCount = session.m_CurrentCount;
        return listed;
    }
    // Waits until mail brought in from now on arrives after the file at `path`: arrivals are kept to the
    // millisecond and files of one millisecond go by name, so the clock must pass the millisecond of its change time
    // (change times are taken from a clock that moves in ticks, or finer, never behind it).
    static void WaitPastArrivalOf(const std::string& path) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        const int64_t arrived = MillisecondsOf(info.st_ctim);
        for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && MillisecondsOf(now) <= arrived;)
            ::usleep(500);
    }
    static int64_t MillisecondsOf(const timespec& time) {
        return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
    }
    // The listing's record in a record folder beside the mailbox folder, as the mail store gives every mailbox.
    void UseRecords(CMailBox& mailbox) {
        fs::create_directories(records);
        ::chmod(records.c_str(), 0700);
        mailbox.SetListingRecords(records, root.Path());
    }
    // A restart: the mailbox made anew, as the service makes it.
    void Restart() {
        box.~CMailBox();
        new (&box) CMailBox();
        box.SetFolder(folder);
        UseRecords(box);
    }
    // A later login: its session's counters start afresh.
    bool ListAgain() {
        session.m_CurrentCount = 0;
        session.m_TotalSize = 0;
        return List();
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (int n = 1; n <= session.m_LoginCount; n++) {
            std::string name;
            if (box.GetMessageFileName(session, n, name) == MAILBOX_OK)
                names.push_back(name);
        }
        return names;
    }

    testsupport::TempRoot root;
    std::string folder = root / "mail/jo_example_com";
    std::string records = root / "mail/.filing";
    CMailBox box;
    POP3SessionInfo session;
};

}  // namespace

TEST_F(MailBoxTest, ListsEveryRegularEmlFileAndNothingElse) {
    Put("A.EML", 5);
    Put("b.eml", 3);
    Put("c.Eml", 7);
    Put("note.txt", 11);
    Put("eml", 11);
    Put("x.eml.bak", 11);
    Put(".eml", 11);
    fs::create_directories(folder + "/sub.eml");
    fs::create_symlink(folder + "/b.eml", folder + "/link.eml");
    testsupport::WriteFile(root / "outside.txt", "secret");
    fs::create_symlink(root / "outside.txt", folder + "/out.eml");
    fs::create_symlink(root / "nowhere", folder + "/dangling.eml");
    ASSERT_EQ(::mkfifo((folder + "/pipe.eml").c_str(), 0600), 0);
    // Mail files put in by hand whose names cannot go on the wire as they are (a blank or a control character would
    // split or end the reply a unique id goes into): listed all the same, by their names' digests.
    WaitPastArrivalOf(folder + "/c.Eml");
    const std::vector<std::string> unfit = {"Re hello.eml", "a\r\n.\r\n+OK injected.eml", "cr\r.eml", "del\x7f.eml",
                                            "tab\t.eml"};
    for (const std::string& name : unfit)
        Put(name, 11);

    ASSERT_TRUE(List());
    std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"A.EML", "b.eml", "c.Eml"}));
    std::vector<std::string> later(names.begin() + 3, names.end());
    std::sort(later.begin(), later.end());
    EXPECT_EQ(later, unfit);
    EXPECT_EQ(CMailBox::GetMessageCount(session), 8);
    EXPECT_EQ(CMailBox::GetTotalSize(session), 15u + 5 * 11u);
    uint64_t size = 0;
    EXPECT_EQ(box.GetMessageSize(session, 3, size), MAILBOX_OK);
    EXPECT_EQ(size, 7u);
    ASSERT_NE(box.GetMessage(session, 0), nullptr);
    EXPECT_EQ(box.GetMessage(session, 0)->m_Path, folder + "/A.EML");
    for (int n = 4; n <= 8; ++n) {
        std::string id;
        ASSERT_EQ(box.GetMessageUniqueId(session, n, id), MAILBOX_OK);
        EXPECT_EQ(id, UniqueIdOf(names[static_cast<size_t>(n - 1)]));
        EXPECT_EQ(id.size(), 64u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
}

TEST_F(MailBoxTest, ListsAtMost51) {
    for (int i = 0; i < 60; i++)
        Put(Format("m%02d.eml", i), 10);
    ASSERT_TRUE(List());
    EXPECT_EQ(CMailBox::GetLoginMessageCount(session), CMailBox::kMaxListedMessages);
    EXPECT_EQ(CMailBox::GetTotalSize(session), 510u);
    std::string name;
    EXPECT_EQ(box.GetMessageFileName(session, 51, name), MAILBOX_OK);
    EXPECT_EQ(name, "m50.eml");
    EXPECT_EQ(box.GetMessageFileName(session, 52, name), MAILBOX_NO_SUCH_MESSAGE);
}

TEST_F(MailBoxTest, AListedMessageStaysListedUntilItIsDeleted) {
    // A client that keeps its mail on the server knows the listed messages by their ids: later mail, whatever its
    // name, must not push one of them out (it would come back as new when room is made).
    for (int i = 10; i < 65; i++)
        Put(Format("m%02d.eml", i), 10);
    ASSERT_TRUE(List());
    const std::vector<std::string> first = Names();
    ASSERT_EQ(first.size(), 51u);
    EXPECT_EQ(first.back(), "m60.eml");

    // Mail of smaller names: one filed, one brought in by hand with a modification time long past.
    WaitPastArrivalOf(folder + "/m64.eml");
    Put("a.eml", 10);
    WaitPastArrivalOf(folder + "/a.eml");
    testsupport::WriteFile(root / "old.eml", "old");
    struct timespec past[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.eml").c_str(), past, 0), 0);
    fs::rename(root / "old.eml", folder + "/0old.eml");
    ASSERT_TRUE(ListAgain());
    EXPECT_EQ(Names(), first);

    // Deleting a listed message makes room for the next to arrive, then for the later mail in the order it came.
    box.DeleteMessage(session, 1);
    box.CommitDeletes(session);
    for (const char* next : {"m61.eml", "m62.eml", "m63.eml", "m64.eml", "a.eml", "0old.eml"}) {
        ASSERT_TRUE(ListAgain());
        std::vector<std::string> listed = Names();
        ASSERT_EQ(listed.size(), 51u);
        EXPECT_EQ(listed.back(), next);
        box.DeleteMessage(session, 1);
        box.CommitDeletes(session);
    }
}

TEST_F(MailBoxTest, AListedMessageKeepsItsPlaceWhateverBecomesOfItsOwnerOrMode) {
    // Mail that arrived in the reverse order of its names, one more than a listing holds.
    for (int i = 99; i > 47; i--)
        WaitPastArrivalOf(Put(Format("m%02d.eml", i), 10));
    ASSERT_TRUE(List());
    const std::vector<std::string> first = Names();
    ASSERT_EQ(first.size(), 51u);
    ASSERT_EQ(first.front(), "m99.eml");

    // A hand-over of the folder to another user and back changes every file (root gives them to nobody and takes
    // them back; anyone else gives them to itself, which changes them as well), and then one listed message's mode
    // changes.
    const bool root = ::geteuid() == 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (root) {
            ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chown(entry.path().c_str(), ::getuid(), ::getgid()), 0);
    }
    ASSERT_EQ(::chmod((folder + "/" + first[20]).c_str(), 0600), 0);
    ASSERT_TRUE(ListAgain());
    EXPECT_EQ(Names(), first);
}

TEST_F(MailBoxTest, AFileBroughtInByHandArrivesWhenItIsPutThere) {
    // Another mailbox folder, whose messages' arrivals are kept by its own listing.
    const std::string other = root / "mail/bo_example_com";
    fs::create_directories(other);
    testsupport::WriteFile(other + "/0other.eml", "from another mailbox");
    CMailBox otherBox;
    otherBox.SetFolder(other);
    POP3SessionInfo otherSession;
    ASSERT_TRUE(otherBox.GetMailboxInfo(otherSession));

    for (const char* name : {"m1.eml", "m2.eml", "m3.eml"})
        WaitPastArrivalOf(Put(name, 10));
    ASSERT_TRUE(List());
    // Each is brought in with a modification time from before the listed mail; it comes after it all the same.
    auto withTimesOf = [](const std::string& from, const std::string& to) {
        struct stat st {};
        ASSERT_EQ(::stat(from.c_str(), &st), 0);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
    };
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const std::string&)> bringIn;
    };
    const Case cases[] = {
        {"moved in with a time long past", "0moved.eml",
         [&](const std::string& to) {
             testsupport::WriteFile(root / "old.eml", "old");
             const timespec past[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.eml").c_str(), past, 0), 0);
             fs::rename(root / "old.eml", to);
         }},
        {"a listed message copied with its times", "0copied.eml",
         [&](const std::string& to) {
             fs::copy_file(folder + "/m1.eml", to);
             withTimesOf(folder + "/m1.eml", to);
         }},
        {"another mailbox's message copied with its times and name", "0other.eml",
         [&](const std::string& to) {
             fs::copy_file(other + "/0other.eml", to);
             withTimesOf(other + "/0other.eml", to);
         }},
        {"another mailbox's message moved in", "0other2.eml",
         [&](const std::string& to) {
             testsupport::WriteFile(other + "/0other2.eml", "moved");
             ASSERT_TRUE(otherBox.GetMailboxInfo(otherSession));
             fs::rename(other + "/0other2.eml", to);
         }},
    };
    std::vector<std::string> expected = Names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.bringIn(folder + "/" + c.name);
        WaitPastArrivalOf(folder + "/" + c.name);
        expected.push_back(c.name);
        ASSERT_TRUE(ListAgain());
        EXPECT_EQ(Names(), expected);
    }
}

TEST_F(MailBoxTest, AListedMessageKeepsItsPlaceWhateverIsMovedCopiedOrRestoredIntoTheFolder) {
    // A client that keeps its mail on the server knows the listed messages by their ids: none may drop out while it
    // is there, and nothing put back by hand may take a listed one's place.
    UseRecords(box);
    for (int i = 10; i < 70; i++)
        Put(Format("m%02d.eml", i), 10);
    ASSERT_TRUE(List());
    const std::vector<std::string> first = Names();
    ASSERT_EQ(first.size(), 51u);
    ASSERT_EQ(first.front(), "m10.eml");
    auto after = [](std::vector<std::string> names, size_t drop, std::vector<std::string> more) {
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(drop));
        names.insert(names.end(), more.begin(), more.end());
        return names;
    };

    // The first moved out makes room for the next to arrive; moved back (mv keeps its times), it comes after all that.
    fs::rename(folder + "/m10.eml", root / "m10.eml");
    ASSERT_TRUE(ListAgain());
    const std::vector<std::string> second = after(first, 1, {"m61.eml"});
    ASSERT_EQ(Names(), second);
    WaitPastArrivalOf(folder + "/m69.eml");
    fs::rename(root / "m10.eml", folder + "/m10.eml");
    ASSERT_TRUE(ListAgain());
    EXPECT_EQ(Names(), second);
    // So across a restart.
    Restart();
    ASSERT_TRUE(ListAgain());
    EXPECT_EQ(Names(), second);

    // A listed message deleted, and restored from a backup taken with its times (cp -p).
    fs::copy_file(folder + "/m11.eml", root / "m11.eml");
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/m11.eml").c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "m11.eml").c_str(), times, 0), 0);
    ASSERT_EQ(box.DeleteMessage(session, 1), MAILBOX_OK);
    ASSERT_EQ(box.CommitDeletes(session), MAILBOX_OK);
    ASSERT_TRUE(ListAgain());
    const std::vector<std::string> third = after(second, 1, {"m62.eml"});
    ASSERT_EQ(Names(), third);
    WaitPastArrivalOf(folder + "/m10.eml");
    fs::copy_file(root / "m11.eml", folder + "/m11.eml");
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/m11.eml").c_str(), times, 0), 0);
    ASSERT_TRUE(ListAgain());
    EXPECT_EQ(Names(), third);

    // Room made: the mail no listing showed yet comes in the order it arrived, what was put back last, as it was put.
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(box.DeleteMessage(session, i + 1), MAILBOX_OK);
    ASSERT_EQ(box.CommitDeletes(session), MAILBOX_OK);
    ASSERT_TRUE(ListAgain());
    EXPECT_EQ(Names(), after(third, 9,
                             {"m63.eml", "m64.eml", "m65.eml", "m66.eml", "m67.eml", "m68.eml", "m69.eml", "m10.eml",
                              "m11.eml"}));
}

TEST_F(MailBoxTest, AListedMessageKeepsItsPlaceWhenItsFolderIsMovedAsideAndTheMailMovedBack) {
    // Mail that arrived in the reverse order of its names, one more than a listing holds.
    UseRecords(box);
    for (int i = 99; i > 47; i--)
        WaitPastArrivalOf(Put(Format("m%02d.eml", i), 10));
    ASSERT_TRUE(List());
    const std::vector<std::string> first = Names();
    ASSERT_EQ(first.front(), "m99.eml");

    // A start that finds the folder another user's moves it aside and makes it anew; the mail is moved back by hand
    // (mv, in the order of the names), and the service starts again.
    fs::rename(folder, root / "mail/.aside-1");
    fs::create_directories(folder);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "mail/.aside-1"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        fs::rename(root / ("mail/.aside-1/" + name), folder + "/" + name);
    Restart();
    ASSERT_TRUE(ListAgain());
    EXPECT_EQ(Names(), first);
}

TEST_F(MailBoxTest, ARecordThatCannotBeReadOrWrittenLeavesTheListingByArrival) {
    for (int i = 10; i < 15; i++)
        WaitPastArrivalOf(Put(Format("m%02d.eml", i), 10));
    const std::vector<std::string> byArrival = {"m10.eml", "m11.eml", "m12.eml", "m13.eml", "m14.eml"};
    UseRecords(box);
    const std::string record = records + "/" + ListingRecordName(folder);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"no record folder", [&] { fs::remove_all(records); }},
        {"a record folder others may write", [&] { ::chmod(records.c_str(), 0777); }},
        {"a record cut short", [&] { testsupport::WriteFile(record, "listing 61\n6d31342e656d6c"); }},
        {"another folder's record", [&] { testsupport::WriteFile(record, "listing 2f78\n6d31342e656d6c\n"); }},
        {"a name that leads into another folder",
         [&] {
             fs::create_directories(folder + "/sub");
             testsupport::WriteFile(folder + "/sub/m14.eml", "elsewhere");
             std::string identity = "listing ";
             for (unsigned char c : folder)
                 identity += Format("%02x", c);
             testsupport::WriteFile(record, identity + "\n7375622f6d31342e656d6c\n");  // sub/m14.eml
         }},
        {"a folder in the record's place", [&] { fs::create_directories(record); }},
        {"a link in the record's place", [&] { fs::create_symlink(root / "elsewhere", record); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(records);
        UseRecords(box);
        c.make();
        ASSERT_TRUE(ListAgain());
        EXPECT_EQ(Names(), byArrival);
    }
}

TEST_F(MailBoxTest, StopTestEndsTheListing) {
    for (int i = 0; i < 5; i++)
        Put(Format("m%d.eml", i), 1);
    int asked = 0;
    ASSERT_TRUE(box.GetMailboxInfo(session, [&] { return ++asked > 2; }));
    EXPECT_EQ(box.GetEntryCount(), 2);
    EXPECT_EQ(CMailBox::GetMessageCount(session), 2);
}

TEST_F(MailBoxTest, MissingFolderListsNothingAndSaysSo) {
    struct Host : CLogHost {
        std::string GetLogSettingsFolder() const override { return {}; }
        int GetLogLevel() const override { return 3; }
        std::string GetLogVersionText() const override { return "1"; }
        std::string GetLogWindowsVersionText() const override { return "Linux"; }
    } host;
    CLogging log(host);
    std::vector<std::string> lines;
    platform::SetDebugOutputHook([&](std::string_view text) { lines.emplace_back(text); });

    box.SetLogging(&log);
    session.m_SessionId = "0123456789abcdef0123456789abcdef";
    Put("a.eml", 1);
    ASSERT_TRUE(List());
    box.SetFolder(folder + "/gone");
    EXPECT_FALSE(List());
    platform::SetDebugOutputHook(nullptr);

    EXPECT_EQ(box.GetEntryCount(), 0);
    auto logged = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    EXPECT_TRUE(logged("[0123456789abcdef0123456789abcdef]  Get Mailboxinfo Started for session on " + folder));
    EXPECT_TRUE(logged("[0123456789abcdef0123456789abcdef] Mailbox folder does not exist " + folder + "/gone"));
}

TEST_F(MailBoxTest, AFolderThatIsNotTheServiceUsersOwnIsNeverListed) {
    Put("a.eml", 1);
    // Put in the mailbox's place by someone who may write the folder above it: a link to another folder ...
    const std::string other = root / "other";
    fs::create_directories(other);
    testsupport::WriteFile(other + "/secret.eml", "secret");
    const std::string linked = root / "mail/linked";
    fs::create_symlink(other, linked);
    box.SetFolder(linked);
    EXPECT_FALSE(List());
    EXPECT_EQ(box.GetEntryCount(), 0);
    // ... a folder of another user's, or one others may write into.
    box.SetFolder(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(List());
    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
    EXPECT_FALSE(List());
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_TRUE(List());
    EXPECT_EQ(Names(), std::vector<std::string>{"a.eml"});

    // Walked from the drop folder, no folder on the way may be a link either.
    fs::create_directories(root / "drop");
    fs::create_symlink(root / "mail", root / "drop/boxes");
    box.SetFolder(root / "drop/boxes/jo_example_com", root / "drop");
    EXPECT_FALSE(List());
    box.SetFolder(root / "drop/boxes/jo_example_com");
    EXPECT_TRUE(List()) << "the folder above is the configuration's, taken as its path says";
}

TEST_F(MailBoxTest, AFolderChangedSinceItWasOpenedIsLookedAtAgain) {
    // The folder stays open between listings, as between copies that filing names in it: what was learnt of it must
    // not outlive a change.
    Put("a.eml", 1);
    ASSERT_TRUE(List());
    // Moved away and replaced by a link to a folder elsewhere: neither is listed.
    fs::rename(folder, root / "moved");
    fs::create_directories(root / "elsewhere");
    testsupport::WriteFile(root / "elsewhere/secret.eml", "secret");
    fs::create_directory_symlink(root / "elsewhere", folder);
    EXPECT_FALSE(List());
    EXPECT_EQ(box.GetEntryCount(), 0);
    // A folder of the service user's own in its place is listed; once others may write into it, no longer.
    fs::remove(folder);
    fs::create_directories(folder);
    Put("b.eml", 1);
    ASSERT_TRUE(List());
    EXPECT_EQ(Names(), std::vector<std::string>{"b.eml"});
    ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
    EXPECT_FALSE(List());
}

TEST_F(MailBoxTest, TheMailboxesOfAStoreKeepOnlySoManyFoldersOpen) {
    // Past the bound a folder is opened afresh at each use; a place given back is taken by the next folder opened.
    CMailBox::FolderBudget budget(1);
    auto first = std::make_unique<CMailBox>();
    first->SetFolder(folder);
    first->SetFolderBudget(&budget);
    CMailBox second;
    fs::create_directories(folder + ".second");
    second.SetFolder(folder + ".second");
    second.SetFolderBudget(&budget);
    auto kept = [](CMailBox& mailbox) {
        CMailBox::OpenedFolder opened = mailbox.OpenFolder(false);
        return opened.Ok() && mailbox.OpenFolder(false).fd == opened.fd;
    };
    EXPECT_TRUE(kept(*first));
    EXPECT_FALSE(kept(second));
    EXPECT_TRUE(kept(*first));
    first.reset();
    EXPECT_TRUE(kept(second));
}

TEST_F(MailBoxTest, MessagesAreOpenedAndRemovedInTheFolderTheyWereListedFrom) {
    Put("m1.eml", 4);
    Put("m2.eml", 4);
    ASSERT_TRUE(List());
    CMailBox copy;
    CopyMailBoxForSession(copy, box);
    // After the login the path comes to name another folder, which holds files of the same names.
    fs::rename(folder, folder + ".listed");
    fs::create_directories(folder);
    testsupport::WriteFile(folder + "/m1.eml", "other");
    testsupport::WriteFile(folder + "/m2.eml", "other");

    platform::FileDescriptor fd;
    ASSERT_EQ(copy.OpenMessageFile(session, 1, fd), MAILBOX_OK);
    char bytes[16];
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(std::max<ssize_t>(::read(fd.Get(), bytes, sizeof bytes), 0))),
              "xxxx");
    EXPECT_EQ(copy.DeleteMessage(session, 2), MAILBOX_OK);
    EXPECT_EQ(copy.CommitDeletes(session), MAILBOX_OK);
    EXPECT_FALSE(fs::exists(folder + ".listed/m2.eml"));
    EXPECT_TRUE(fs::exists(folder + ".listed/m1.eml"));
    EXPECT_EQ(testsupport::ReadFile(folder + "/m2.eml"), "other");
}

TEST_F(MailBoxTest, ResultCodesForNumbersAndMarks) {
    for (int i = 1; i <= 5; i++)
        Put(Format("m%d.eml", i), static_cast<size_t>(i));
    ASSERT_TRUE(List());
    EXPECT_EQ(box.DeleteMessage(session, 3), MAILBOX_OK);

    uint64_t size;
    std::string name;
    struct Case {
        int number, expected;
    } cases[] = {{0, MAILBOX_NO_SUCH_MESSAGE},
                 {-1, MAILBOX_NO_SUCH_MESSAGE},
                 {6, MAILBOX_NO_SUCH_MESSAGE},
                 {3, MAILBOX_MESSAGE_DELETED},
                 {1, MAILBOX_OK},
                 {5, MAILBOX_OK}};
    for (const Case& c : cases) {
        EXPECT_EQ(box.GetMessageSize(session, c.number, size), c.expected) << c.number;
        EXPECT_EQ(box.GetMessageFileName(session, c.number, name), c.expected) << c.number;
        platform::FileDescriptor fd;
        EXPECT_EQ(box.OpenMessageFile(session, c.number, fd), c.expected) << c.number;
    }
    // Deleting goes through the same checks; a second delete finds the mark.
    EXPECT_EQ(box.DeleteMessage(session, 3), MAILBOX_MESSAGE_DELETED);
    EXPECT_EQ(box.DeleteMessage(session, 6), MAILBOX_NO_SUCH_MESSAGE);
}

TEST_F(MailBoxTest, NumbersStayWithinLoginCountAndListing) {
    for (int i = 1; i <= 3; i++)
        Put(Format("m%d.eml", i), 1);
    ASSERT_TRUE(box.GetMailboxInfo(session));
    uint64_t size;
    // Before the login count is set no number is valid.
    EXPECT_EQ(box.GetMessageSize(session, 1, size), MAILBOX_NO_SUCH_MESSAGE);
    // A login count above the listing never reaches past it.
    session.m_LoginCount = 10;
    EXPECT_EQ(box.GetMessageSize(session, 3, size), MAILBOX_OK);
    EXPECT_EQ(box.GetMessageSize(session, 4, size), MAILBOX_NO_SUCH_MESSAGE);
    EXPECT_EQ(box.GetMessage(session, 3), nullptr);
}

TEST_F(MailBoxTest, DeleteMarksAndResetRestoreCounters) {
    for (int i = 1; i <= 5; i++)
        Put(Format("m%d.eml", i), static_cast<size_t>(10 * i));
    ASSERT_TRUE(List());
    ASSERT_EQ(CMailBox::GetTotalSize(session), 150u);

    EXPECT_EQ(box.DeleteMessage(session, 2), MAILBOX_OK);
    EXPECT_EQ(box.DeleteMessage(session, 5), MAILBOX_OK);
    EXPECT_EQ(CMailBox::GetMessageCount(session), 3);
    EXPECT_EQ(CMailBox::GetLoginMessageCount(session), 5);
    EXPECT_EQ(CMailBox::GetTotalSize(session), 80u);
    EXPECT_EQ(CMailBox::GetLastMessage(session), 5);

    EXPECT_EQ(box.ResetDeleteMarks(session), 2);
    EXPECT_EQ(CMailBox::GetMessageCount(session), 5);
    EXPECT_EQ(CMailBox::GetTotalSize(session), 150u);
    EXPECT_EQ(CMailBox::GetLastMessage(session), 0);
    EXPECT_EQ(box.DeleteMessage(session, 2), MAILBOX_OK) << "an unmarked message can be deleted again";
}

TEST_F(MailBoxTest, CommitDeletesRemovesOnlyMarkedFiles) {
    std::vector<std::string> paths;
    for (int i = 1; i <= 4; i++)
        paths.push_back(Put(Format("m%d.eml", i), 1));
    ASSERT_TRUE(List());
    box.SetLocked(true);
    box.DeleteMessage(session, 1);
    box.DeleteMessage(session, 3);

    EXPECT_EQ(box.CommitDeletes(session), MAILBOX_OK);
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_TRUE(fs::exists(paths[1]));
    EXPECT_FALSE(fs::exists(paths[2]));
    EXPECT_TRUE(fs::exists(paths[3]));
    EXPECT_EQ(box.GetEntryCount(), 2);
    EXPECT_FALSE(box.IsLocked());
}

TEST_F(MailBoxTest, CommitDeletesSurvivesAFileAlreadyGone) {
    std::string gone = Put("m1.eml", 1);
    std::string kept = Put("m2.eml", 1);
    std::string other = Put("m3.eml", 1);
    ASSERT_TRUE(List());
    box.DeleteMessage(session, 1);
    box.DeleteMessage(session, 3);
    fs::remove(gone);

    EXPECT_EQ(box.CommitDeletes(session), MAILBOX_NO_SUCH_MESSAGE);
    EXPECT_FALSE(fs::exists(other)) << "the other marked file still goes";
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(box.GetEntryCount(), 1);
}

TEST_F(MailBoxTest, OpenRefusesAFileSwappedForALink) {
    std::string path = Put("m1.eml", 4);
    ASSERT_TRUE(List());
    testsupport::WriteFile(root / "outside.txt", "secret");
    fs::remove(path);
    fs::create_symlink(root / "outside.txt", path);

    platform::FileDescriptor fd;
    EXPECT_EQ(box.OpenMessageFile(session, 1, fd), MAILBOX_NO_SUCH_MESSAGE);
    EXPECT_EQ(fd.Get(), -1);
    // Removing the link at commit leaves its target alone.
    box.DeleteMessage(session, 1);
    EXPECT_EQ(box.CommitDeletes(session), MAILBOX_OK);
    EXPECT_EQ(testsupport::ReadFile(root / "outside.txt"), "secret");
}

TEST_F(MailBoxTest, SessionCopyIsIndependent) {
    Put("m1.eml", 1);
    Put("m2.eml", 1);
    box.SetLocked(true);
    ASSERT_TRUE(List());

    CMailBox copy;
    CopyMailBoxForSession(copy, box);
    EXPECT_EQ(copy.GetFolder(), folder);
    EXPECT_TRUE(copy.IsLocked());
    ASSERT_EQ(copy.GetEntryCount(), 2);
    copy.DeleteMessage(session, 1);
    EXPECT_TRUE(copy.GetMessage(session, 0)->IsDeleted());
    EXPECT_FALSE(box.GetMessage(session, 0)->IsDeleted());
}

TEST_F(MailBoxTest, CommitDeletesReportsAFileItCannotRemove) {
    std::string path = Put("m1.eml", 1);
    ASSERT_TRUE(List());
    box.DeleteMessage(session, 1);
    fs::remove(path);
    fs::create_directories(path);  // something unremovable in its place

    EXPECT_EQ(box.CommitDeletes(session), MAILBOX_DELETE_FAILED);
    EXPECT_EQ(box.GetEntryCount(), 0);
    EXPECT_TRUE(fs::is_directory(path));
}

namespace {

using Listing = std::vector<std::pair<std::string, uint64_t>>;

// The listing rule written out plainly: every regular file that may be listed, all sorted by when it arrived, then
// by name, up to the limit.
Listing ListedBySortingEveryFile(const std::string& folder) {
    struct File {
        int64_t arrived;
        std::string name;
        uint64_t size;
    };
    std::vector<File> files;
    struct stat dir {};
    EXPECT_EQ(::stat(folder.c_str(), &dir), 0);
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        struct stat info;
        if (IsMailFileName(name.c_str()) && ::lstat((folder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            files.push_back(
                {ArrivalOf(dir.st_ino, name, info).milliseconds, name, static_cast<uint64_t>(info.st_size)});
    }
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return std::tie(a.arrived, a.name) < std::tie(b.arrived, b.name); });
    Listing listed;
    for (const File& file : files)
        if (listed.size() < static_cast<size_t>(CMailBox::kMaxListedMessages))
            listed.emplace_back(file.name, file.size);
    return listed;
}

}  // namespace

// The listing keeps only a window of the first arrivals, and remembers it for a big folder; whatever it keeps, it
// lists the same messages in the same order as sorting every file would, also after the folder or its files change.
TEST_F(MailBoxTest, ListingMatchesSortingEveryFileThroughChanges) {
    std::mt19937 random(7);
    auto hex = [&](int digits, bool upper) {
        std::string text;
        for (int i = 0; i < digits; i++)
            text += (upper ? "0123456789ABCDEF" : "0123456789abcdef")[random() % 16];
        return text;
    };
    // A few hundred messages of every kind of name, and entries that must never be listed between them.
    size_t size = 1;
    for (int i = 0; i < 300; i++) {
        static const char* const kExtensions[] = {".eml", ".EML", ".Eml"};
        std::string name = i % 7 == 0 ? Format("%d", i) : hex(i % 5 == 0 ? 8 : 32, i % 2 == 0);
        Put(name + kExtensions[i % 3], size++);
    }
    for (const char* name : {"a.eml.eml", "a.eml", "\xc3\xa9t\xc3\xa9.eml", "\xff.eml", "~.eml", "_x.eml", "0.eml"})
        Put(name, size++);
    for (const char* name : {".eml", "note.txt", "x.eml.tmp", "with blank.eml", "tab\t.eml", "0\r\n.eml"})
        Put(name, 1);
    for (int i = 0; i < 20; i++) {
        fs::create_directories(folder + Format("/0%02d.eml", i));
        fs::create_symlink(folder + "/a.eml", folder + Format("/00%02d.eml", i));
        ASSERT_EQ(::mkfifo((folder + Format("/000%02d.eml", i)).c_str(), 0600), 0);
    }

    auto expectSameListing = [&](const char* step) {
        session.m_CurrentCount = 0;
        session.m_TotalSize = 0;
        ASSERT_TRUE(List()) << step;
        Listing listed;
        for (int n = 0; n < box.GetEntryCount(); n++) {
            const CMailBoxMessage* message = box.GetMessage(session, n);
            listed.emplace_back(fs::path(message->m_Path).filename().string(), message->m_Size);
        }
        const Listing expected = ListedBySortingEveryFile(folder);
        EXPECT_EQ(listed, expected) << step;
        uint64_t total = 0;
        for (const auto& [name, bytes] : expected)
            total += bytes;
        EXPECT_EQ(CMailBox::GetMessageCount(session), static_cast<int>(expected.size())) << step;
        EXPECT_EQ(CMailBox::GetTotalSize(session), total) << step;
    };

    struct Case {
        const char* what;
        CMailBox::ListingSettings settings;
        bool remembers;
    };
    const Case cases[] = {
        {"as the service lists", {}, false},
        {"remembered at once", {128, 0, -1}, true},
        // Fewer names kept than the listing needs once the links, folders and pipes are passed over: every listing
        // falls back to the whole folder.
        {"window just above the listing", {52, 0, -1}, true},
        // Fewer names kept than the listing needs: every listing falls back to the whole folder.
        {"window of one", {1, 0, -1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        box.SetListingSettings(c.settings);
        // The folder is read once all it holds arrived a tick of the clock or more before: later mail comes after it.
        for (const auto& entry : fs::directory_iterator(folder))
            WaitPastArrivalOf(entry.path());
        expectSameListing("first listing");
        EXPECT_EQ(box.IsListingRemembered(), c.remembers);
        const size_t reads = box.GetFolderReads();
        expectSameListing("unchanged folder");

        // New mail of the smallest names, then a listed message gone, a listed message put aside for a link and a
        // folder. A remembered window serves while the new mail comes after it.
        Put("!first.eml", 999);
        Put("!!.EML", 1000);
        expectSameListing("new names");
        if (c.remembers) {
            EXPECT_EQ(box.GetFolderReads(), reads) << "the folder was read again";
        }
        const std::vector<std::string> listed = Names();
        ASSERT_GE(listed.size(), 4u);
        fs::remove(folder + "/" + listed[1]);
        fs::remove(folder + "/" + listed[2]);
        fs::create_symlink(folder + "/a.eml", folder + "/" + listed[2]);
        fs::remove(folder + "/" + listed[3]);
        fs::create_directories(folder + "/" + listed[3]);
        expectSameListing("listed names gone or replaced");
        expectSameListing("unchanged again");
        // A listed message whose mode changes keeps its place; one that is written to arrives anew, though the
        // folder's own stamp stays as it was.
        ASSERT_EQ(::chmod((folder + "/" + listed[0]).c_str(), 0640), 0);
        ASSERT_EQ(::chmod((folder + "/" + listed[0]).c_str(), 0644), 0);
        expectSameListing("a listed message's mode changed");
        EXPECT_EQ(Names().front(), listed[0]);
        testsupport::WriteFile(folder + "/" + listed[0], "rewritten");
        expectSameListing("a listed message written to");
        EXPECT_NE(Names().front(), listed[0]);
    }
}

TEST(MailBoxUniqueIdTest, ANameThatCannotBeAnIdGoesByTheDigestOfIt) {
    struct Case {
        std::string name;
        bool fits;
    } cases[] = {
        {"a.eml", true},
        {std::string(66, 'm') + ".eml", true},  // 70 characters
        {std::string(67, 'm') + ".eml", false},
        {"!~{}.EML", true},
        {"caf\xc3\xa9.eml", false},
        {"with blank.eml", false},
        {"note.txt", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPOP3UniqueId(c.name), c.fits) << c.name;
        const std::string id = UniqueIdOf(c.name);
        EXPECT_EQ(id, UniqueIdOf(c.name));
        if (c.fits) {
            EXPECT_EQ(id, c.name);
            continue;
        }
        EXPECT_EQ(id.size(), 64u) << c.name;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // An id made up never fits as a name: no file of the listing can have it.
        EXPECT_FALSE(IsPOP3UniqueId(id));
        EXPECT_NE(id, UniqueIdOf(c.name + "x"));
    }
}
