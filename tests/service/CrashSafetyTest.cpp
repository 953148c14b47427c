// A service killed outright in the middle of filing a burst loses nothing: after a restart every message is in
// the mailbox exactly once, whole, and the drop folder is empty. What an account held before the kill is not filed
// for it again, even when its reader has deleted it meanwhile, whatever the moment of the kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "ServiceProcess.h"

namespace {

using namespace serviceprocess;
namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& done, int seconds = 120) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

size_t FilesIn(const std::string& folder, bool messagesOnly) {
    size_t count = 0;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename();
        if (!messagesOnly || (entry.is_regular_file() && name.size() > 4 && name.substr(name.size() - 4) == ".eml"))
            ++count;
    }
    return count;
}

// The entries of the record folder but the listings' records, which stay with their mailboxes.
size_t FilingRecordsIn(const std::string& folder) {
    size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        count += it->path().filename().string().rfind("listed-", 0) != 0;
    return count;
}

void Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(CrashSafety, KilledInTheMiddleOfABurstLosesNothing) {
    testsupport::TempRoot root;
    LayOutDemoRoot(root, testsupport::FreeLoopbackPort());
    const std::string drop = DropFolder(root);
    const std::string mailbox = drop + "demo_example_com/";
    const std::string staging = root / "staging/";
    fs::create_directories(staging);

    std::map<std::string, std::string> messages;
    for (int i = 0; i < 3000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%032X.eml", i + 1);
        std::string text = "x-receiver: demo@example.com\r\nSubject: burst " + std::to_string(i) + "\r\n\r\n" +
                           std::string(2000 + i % 700, 'a' + i % 26) + "\r\n";
        testsupport::WriteFile(staging + name, text);
        messages[name] = text;
    }

    pid_t service = Spawn({kProgram, "-console"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitFor([&] {
        return testsupport::ReadFile(LogFile(root, "receive")).find("Pop3MonitorThread Started") != std::string::npos;
    }));
    for (const auto& [name, text] : messages)
        fs::rename(staging + name, drop + name);
    // Kill it outright once filing is under way, and before it is done.
    ASSERT_TRUE(WaitFor([&] { return FilesIn(mailbox, true) >= 200; }));
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    size_t filedBeforeCrash = FilesIn(mailbox, true);
    EXPECT_LT(filedBeforeCrash, messages.size()) << "the burst was filed before the kill; nothing was tested";

    // Whatever the kill left: a message is in the drop folder or in the mailbox, never in neither, and whatever
    // the mailbox shows is whole.
    for (const auto& [name, text] : messages) {
        bool inDrop = fs::exists(drop + name);
        bool inBox = fs::exists(mailbox + name);
        EXPECT_TRUE(inDrop || inBox) << name << " was lost";
        if (inBox) {
            EXPECT_EQ(testsupport::ReadFile(mailbox + name), text) << name;
        }
    }

    // The restart's sweep files the rest. A record whose drop file the kill had just removed goes at the end of that
    // sweep, which may come a moment after the drop folder is empty.
    const std::string swept = "Process Folder finished.";
    const size_t sweeps = Count(testsupport::ReadFile(LogFile(root, "receive")), swept);
    service = Spawn({kProgram, "-console"});
    ASSERT_GT(service, 0);
    bool drained = WaitFor([&] {
        return FilesIn(drop, true) == 0 && Count(testsupport::ReadFile(LogFile(root, "receive")), swept) > sweeps;
    });
    Stop(service);
    ASSERT_TRUE(drained) << FilesIn(drop, true) << " drop files left";
    EXPECT_EQ(FilesIn(mailbox, true), messages.size());
    for (const auto& [name, text] : messages)
        EXPECT_EQ(testsupport::ReadFile(mailbox + name), text) << name;
    EXPECT_EQ(FilesIn(drop, false), 2u) << "the mailbox folder and the folder of the filing records";
    EXPECT_EQ(FilingRecordsIn(drop + ".filing/"), 0u) << "no filing record is left";
    EXPECT_EQ(FilesIn(mailbox, false), messages.size()) << "no copy is left under its hidden name";
}

std::set<std::string> MessagesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".eml")
            names.insert(entry.path().filename());
    return names;
}

// Writes `count` messages for the receivers into a staging folder of the root, to be moved into the drop folder
// at once; their names.
std::set<std::string> StageBurst(const testsupport::TempRoot& root, int count, const std::string& receivers,
                                 char fill) {
    const std::string staging = root / "staging/";
    fs::create_directories(staging);
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%032X.eml", i + 1);
        testsupport::WriteFile(staging + name, receivers + "Subject: burst " + std::to_string(i) + "\r\n\r\n" +
                                                   std::string(1000, fill) + "\r\n");
        names.insert(name);
    }
    return names;
}

// Starts the service in the console on the root, again and again, each time until its monitor watches the drop
// folder.
struct ConsoleStarts {
    const testsupport::TempRoot& root;
    size_t starts = 0;
    pid_t operator()() {
        pid_t pid = Spawn({kProgram, "-console"});
        ++starts;
        EXPECT_TRUE(WaitFor([&] {
            return Count(testsupport::ReadFile(LogFile(root, "receive")), "Pop3MonitorThread Started") >= starts;
        }));
        return pid;
    }
};

// Adds accounts (mailbox elements) to the service's configuration.
void AddAccounts(const testsupport::TempRoot& root, const std::string& mailboxes) {
    const std::string config = SettingsFolder(root) + "TarvikMailvane.config";
    std::string text = testsupport::ReadFile(config);
    text.insert(text.find("</accounts>"), mailboxes);
    testsupport::WriteFile(config, text);
}

// A demo root with a second account, bob, whose folder cannot be made (a file stands in its way), so that every
// message for both waits in the drop folder for bob; and a burst of `count` messages for both, staged.
struct BlockedBurst {
    const testsupport::TempRoot& root;
    const std::string drop = DropFolder(root);
    const std::string mailbox = drop + "demo_example_com/";  // demo's
    const std::string blocked = drop + "bob_example_com";
    const std::string staging = root / "staging/";
    std::set<std::string> all;

    BlockedBurst(const testsupport::TempRoot& at, int count, char fill) : root(at) {
        LayOutDemoRoot(root, testsupport::FreeLoopbackPort());
        AddAccounts(root, "<mailbox destination=\"bob@example.com\" password=\"Ym9i\"/>");
        testsupport::WriteFile(blocked, "in the way");
        all = StageBurst(root, count, "x-receiver: demo@example.com\r\nx-receiver: bob@example.com\r\n", fill);
    }

    // Starts the service, moves the burst into the drop folder and kills the service outright once demo holds
    // `filed` of it; `before` receives what demo holds then.
    void FileUntilKilled(ConsoleStarts& start, size_t filed, std::set<std::string>& before) const {
        const pid_t service = start();
        for (const std::string& name : all)
            fs::rename(staging + name, drop + name);
        const bool reached = WaitFor([&] { return FilesIn(mailbox, true) >= filed; });
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        ASSERT_TRUE(reached);
        before = MessagesIn(mailbox);
        ASSERT_LT(before.size(), all.size()) << "the burst was filed before the kill; nothing was tested";
    }

    // Starts the service again and stops it once its sweep has offered every message of the burst once more (bob's
    // way still blocked, each stays in the drop folder); `after` receives what demo holds then, and `again` how many
    // of them demo already held in `before`.
    void OfferAgain(ConsoleStarts& start, const std::set<std::string>& before, std::set<std::string>& after,
                    size_t& again) const {
        const std::string waits = "stays in the drop folder until every mailbox holds it";
        const size_t offered = Count(testsupport::ReadFile(LogFile(root, "receive")), waits);
        const pid_t service = start();
        EXPECT_TRUE(WaitFor(
            [&] { return Count(testsupport::ReadFile(LogFile(root, "receive")), waits) >= offered + all.size(); }));
        Stop(service);
        after = MessagesIn(mailbox);
        again = 0;
        for (const std::string& name : after)
            again += before.count(name);
    }

    // Once the way is clear, bob gets every message, demo keeps what it holds (`after`) and the drop folder empties.
    void ClearTheWay(ConsoleStarts& start, const std::set<std::string>& after) const {
        fs::remove(blocked);
        const pid_t service = start();
        bool drained = WaitFor([&] { return FilesIn(drop, true) == 0; });
        Stop(service);
        ASSERT_TRUE(drained) << FilesIn(drop, true) << " drop files left";
        EXPECT_EQ(MessagesIn(blocked).size(), all.size());
        EXPECT_EQ(MessagesIn(mailbox), after);
        EXPECT_EQ(FilingRecordsIn(drop + ".filing/"), 0u) << "no filing record is left";
    }
};

TEST(CrashSafety, WhatAnAccountHeldBeforeAKillIsNotFiledForItAgain) {
    testsupport::TempRoot root;
    const BlockedBurst burst(root, 2000, 'b');
    const std::string& drop = burst.drop;
    const std::string& mailbox = burst.mailbox;
    const std::set<std::string>& all = burst.all;
    ConsoleStarts start{root};
    std::set<std::string> before;
    ASSERT_NO_FATAL_FAILURE(burst.FileUntilKilled(start, 200, before));
    EXPECT_EQ(FilesIn(drop, true), all.size());

    // The account's reader fetches and deletes all it has; the restart's first sweep offers every message again.
    for (const std::string& name : before)
        fs::remove(mailbox + name);
    std::set<std::string> after;
    size_t again = 0;
    burst.OfferAgain(start, before, after, again);
    // None comes a second time: every copy was noted before it got its mail name.
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(after.size() + before.size() - again, all.size());

    ASSERT_NO_FATAL_FAILURE(burst.ClearTheWay(start, after));
    EXPECT_EQ(FilesIn(drop, false), 3u) << "the mailbox folders and the folder of the filing records";
}

TEST(CrashSafety, AKillWhileAMessageIsFiledForSeveralAccountsRefilesItForNone) {
    testsupport::TempRoot root;
    LayOutDemoRoot(root, testsupport::FreeLoopbackPort());
    const std::string drop = DropFolder(root);
    AddAccounts(root,
                "<mailbox destination=\"bob@example.com\" password=\"Ym9i\"/>"
                "<mailbox destination=\"eve@example.com\" password=\"ZXZl\"/>");
    const std::vector<std::string> mailboxes = {drop + "demo_example_com/", drop + "bob_example_com/",
                                                drop + "eve_example_com/"};
    const std::string staging = root / "staging/";
    const std::set<std::string> all = StageBurst(
        root, 2000, "x-receiver: demo@example.com\r\nx-receiver: bob@example.com\r\nx-receiver: eve@example.com\r\n",
        'c');

    pid_t service = Spawn({kProgram, "-console"});
    ASSERT_TRUE(WaitFor([&] {
        return testsupport::ReadFile(LogFile(root, "receive")).find("Pop3MonitorThread Started") != std::string::npos;
    }));
    for (const std::string& name : all)
        fs::rename(staging + name, drop + name);
    ASSERT_TRUE(WaitFor([&] { return FilesIn(mailboxes[0], true) >= 200; }));
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);

    // Every reader fetches and deletes what its account holds; the restart files the rest.
    std::vector<std::set<std::string>> before;
    for (const std::string& mailbox : mailboxes) {
        before.push_back(MessagesIn(mailbox));
        for (const std::string& name : before.back())
            fs::remove(mailbox + name);
    }
    ASSERT_LT(before[0].size(), all.size()) << "the burst was filed before the kill; nothing was tested";
    service = Spawn({kProgram, "-console"});
    bool drained = WaitFor([&] { return FilesIn(drop, true) == 0; });
    Stop(service);
    ASSERT_TRUE(drained) << FilesIn(drop, true) << " drop files left";

    // Each account has each message once, also those whose copies were being named at the kill.
    std::map<std::string, int> twice;
    for (size_t i = 0; i < mailboxes.size(); ++i) {
        const std::set<std::string> after = MessagesIn(mailboxes[i]);
        for (const std::string& name : all) {
            const bool held = before[i].count(name) != 0;
            const bool filed = after.count(name) != 0;
            EXPECT_TRUE(held || filed) << name << " was lost for " << mailboxes[i];
            if (held && filed)
                ++twice[name];
        }
    }
    for (const auto& [name, accounts] : twice)
        ADD_FAILURE() << name << " came again to " << accounts << " accounts";
}

TEST(CrashSafety, AMessageIsKnownAgainAfterAKillWhateverBecameOfItsFile) {
    testsupport::TempRoot root;
    const BlockedBurst burst(root, 600, 'i');
    const std::string& drop = burst.drop;
    const std::string& mailbox = burst.mailbox;
    const std::string& staging = burst.staging;
    const std::set<std::string>& all = burst.all;
    ConsoleStarts start{root};
    std::set<std::string> before;
    ASSERT_NO_FATAL_FAILURE(burst.FileUntilKilled(start, 100, before));

    // demo's reader fetches and deletes all it has. The writer touches every other waiting drop file, and puts the
    // rest back as copies (new files, as when a spool is restored), while the service is down.
    for (const std::string& name : before)
        fs::remove(mailbox + name);
    int n = 0;
    for (const std::string& name : all) {
        const std::string path = drop + name;
        if (n++ % 2 == 0) {
            struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), now, 0), 0);
        } else {
            testsupport::WriteFile(staging + name, testsupport::ReadFile(path));
            fs::rename(staging + name, path);
        }
    }
    std::set<std::string> after;
    size_t again = 0;
    burst.OfferAgain(start, before, after, again);
    EXPECT_EQ(again, 0u) << "messages demo had before the kill came again";
    EXPECT_EQ(after.size() + before.size(), all.size());

    ASSERT_NO_FATAL_FAILURE(burst.ClearTheWay(start, after));
}

// A reader that fetches and deletes whatever its account holds, session after session, until the stop file is
// there; it keeps going while the service is down. It writes "deleted" and the numbers of the messages whose
// deletion a session made. When a kill leaves a QUIT unanswered, whether its deletes were made is found at the next
// login (when that session has surely ended): a message's file is gone, or is another file, once it was deleted.
const char kDeletingReader[] = R"(import os, poplib, re, sys, time
port, user, password, folder, out, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
log = open(out, 'a', buffering=1)
subject = re.compile(rb'^Subject: burst ([0-9]+)$')
unanswered = []
def inode(name):
    try:
        return os.stat(os.path.join(folder, name)).st_ino
    except OSError:
        return None
def settle():
    gone = [number for number, name, ino in unanswered if inode(name) != ino]
    if unanswered:
        log.write('unanswered %d\n' % len(unanswered))
    if gone:
        log.write('deleted ' + ' '.join(gone) + '\n')
    unanswered.clear()
def session():
    c = poplib.POP3('127.0.0.1', port, timeout=10)
    c.user(user)
    c.pass_(password)
    settle()
    names = dict(line.decode().split(' ', 1) for line in c.uidl()[1])
    taken = []
    for i in sorted(int(n) for n in names):
        numbers = [m.group(1).decode() for m in map(subject.match, c.retr(i)[1]) if m]
        taken += [(number, names[str(i)], inode(names[str(i)])) for number in numbers]
        c.dele(i)
    try:
        c.quit()
    except Exception:
        unanswered.extend(taken)
        return 0
    if taken:
        log.write('deleted ' + ' '.join(number for number, _, _ in taken) + '\n')
    return len(taken)
while not os.path.exists(stop):
    try:
        if session() == 0:
            time.sleep(0.05)
    except Exception:
        time.sleep(0.05)
settle()
)";

TEST(CrashSafety, ReadersWhoDeleteWhileTheServiceIsKilledGetEachMessageOnce) {
    testsupport::TempRoot root;
    const int port = testsupport::FreeLoopbackPort();
    LayOutDemoRoot(root, port);
    const std::string drop = DropFolder(root);
    AddAccounts(root, "<mailbox destination=\"bob@example.com\" password=\"Ym9i\"/>");
    const std::vector<std::pair<std::string, std::string>> readers = {{"demo@example.com", "demo"},
                                                                      {"bob@example.com", "bob"}};
    const std::vector<std::string> mailboxes = {drop + "demo_example_com/", drop + "bob_example_com/"};
    const int count = 3000;
    const std::set<std::string> all =
        StageBurst(root, count, "x-receiver: demo@example.com\r\nx-receiver: bob@example.com\r\n", 'r');
    const std::string staging = root / "staging/";
    testsupport::WriteFile(root / "reader.py", kDeletingReader);
    const std::string stop = root / "stop-readers";

    ConsoleStarts start{root};
    pid_t service = start();
    std::vector<pid_t> readerPids;
    for (size_t i = 0; i < readers.size(); ++i)
        readerPids.push_back(
            Spawn({"/usr/bin/python3", root / "reader.py", std::to_string(port), readers[i].first, readers[i].second,
                   mailboxes[i], root / ("reader" + std::to_string(i) + ".txt"), stop}));
    for (const std::string& name : all)
        fs::rename(staging + name, drop + name);

    // Six kills while the burst is filed and read, each once an eighth more of it has left the drop folder.
    for (int kill = 1; kill <= 6; ++kill) {
        EXPECT_TRUE(WaitFor([&] { return FilesIn(drop, true) <= all.size() - all.size() * kill / 8; }));
        EXPECT_GT(FilesIn(drop, true), 0u) << "the burst was filed before kill " << kill;
        ::kill(service, SIGKILL);
        ::waitpid(service, nullptr, 0);
        service = start();
    }
    // The readers take the rest as it is filed.
    const bool drained = WaitFor(
        [&] {
            return FilesIn(drop, true) == 0 && FilesIn(mailboxes[0], true) == 0 && FilesIn(mailboxes[1], true) == 0;
        },
        300);
    testsupport::WriteFile(stop, "");
    for (pid_t reader : readerPids)
        EXPECT_EQ(WaitExit(reader), 0);
    Stop(service);
    EXPECT_TRUE(drained) << FilesIn(drop, true) << " drop files left";

    size_t unanswered = 0;
    for (size_t i = 0; i < readers.size(); ++i) {
        // How often each message came: deleted by the reader, or still in the mailbox.
        std::map<int, int> came;
        std::istringstream lines(testsupport::ReadFile(root / ("reader" + std::to_string(i) + ".txt")));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            for (int number; words >> number;) {
                if (kind == "deleted")
                    ++came[number];
                else
                    unanswered += static_cast<size_t>(number);
            }
        }
        for (const std::string& name : MessagesIn(mailboxes[i])) {
            const std::string text = testsupport::ReadFile(mailboxes[i] + name);
            const size_t at = text.find("Subject: burst ");
            ++came[at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 15)];
        }
        int twice = 0;
        int lost = 0;
        for (int n = 0; n < count; ++n) {
            twice += came[n] > 1;
            lost += came[n] == 0;
        }
        EXPECT_EQ(twice, 0) << readers[i].first << ": messages that came twice";
        EXPECT_EQ(lost, 0) << readers[i].first << ": messages that never came";
        EXPECT_EQ(came.count(-1), 0u);
        // Nothing is left under a hidden name.
        EXPECT_EQ(FilesIn(mailboxes[i], false), 0u);
    }
    EXPECT_EQ(FilingRecordsIn(drop + ".filing/"), 0u) << "no filing record is left";
    std::printf("messages of sessions whose QUIT a kill left unanswered: %zu\n", unanswered);
}

}  // namespace
