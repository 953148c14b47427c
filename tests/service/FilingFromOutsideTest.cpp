// The running TarvikMailvane seen from outside, as its users and an attacker see it: mail comes in through the
// real tarvik-dropwriter or as files dropped by hand, and is fetched with Python's poplib. Each test lays out its own
// machine root and accounts, runs the program in the console and stops it by its process id.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "ServiceProcess.h"
#include "TestSupport.h"
#include "platform/FullIo.h"

namespace {

using namespace serviceprocess;
namespace fs = std::filesystem;

// Logs in, and prints the message count, each UIDL line and (with "fetch") each message as hex; with "delete" it
// deletes every message before QUIT.
const char kPop3Client[] = R"(import poplib, sys
port, user, password, action = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
c = poplib.POP3('127.0.0.1', port, timeout=30)
c.user(user)
c.pass_(password)
n, _ = c.stat()
print('count=%d' % n)
for line in c.uidl()[1]:
    print('uidl=' + line.hex())
if action in ('fetch', 'delete'):
    for i in range(1, n + 1):
        print('message=' + b''.join(l + b'\r\n' for l in c.retr(i)[1]).hex())
if action == 'delete':
    for i in range(1, n + 1):
        c.dele(i)
c.quit()
)";

// Spawn, as another user.
pid_t SpawnAs(const struct passwd* user, const std::vector<std::string>& arguments) {
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        std::vector<std::string> words = arguments;
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// A word for the shell, whatever it holds.
std::string Quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct Maildrop {
    int count = -1;  // -1: the login failed
    std::vector<std::string> uidl;
    std::vector<std::string> messages;
};

struct Account {
    std::string address;
    std::string password;  // as the configuration file holds it: Base64
};

// The name of an account's folder in the folder Configure's `dataFolders` names: its address with '_' for '@' and '.'.
std::string FolderNameOf(const std::string& address) {
    std::string folder;
    for (char c : address)
        folder += c == '@' || c == '.' ? '_' : c;
    return folder;
}

class FilingFromOutside : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Port = testsupport::FreeLoopbackPort();
        ASSERT_NE(m_Port, 0);
        LayOutDemoRoot(m_Root, m_Port);
        m_Drop = DropFolder(m_Root);
        testsupport::WriteFile(m_Root / "pop3.py", kPop3Client);
    }
    void TearDown() override {
        Stop();
        if (m_Mounted)
            ::umount2(m_Drop.c_str(), MNT_DETACH);
    }

    // Replaces the demo configuration by one with these accounts, each in its default folder in the drop folder or,
    // with `dataFolders`, in a folder of its mailbox name there.
    void Configure(const std::vector<Account>& accounts, const std::string& dataFolders = "") {
        std::string boxes;
        for (const Account& account : accounts) {
            std::string address;
            for (char c : account.address)
                address += c == '\'' ? std::string("&apos;") : std::string(1, c);
            boxes += "<mailbox destination=\"" + address + "\" password=\"" + account.password + "\"" +
                     (dataFolders.empty() ? "" : " datadir=\"" + dataFolders + FolderNameOf(account.address) + "/\"") +
                     "/>";
        }
        testsupport::WriteFile(
            SettingsFolder(m_Root) + "TarvikMailvane.config",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TARVIK><AdminVersion>1.0.0.612</AdminVersion>"
            "<AutoUpdate UpdateCheck=\"false\"/><POP3><Outbound UseOutboundPop3=\"true\" ServerIP=\"127.0.0.1\" "
            "ServerPort=\"" +
                std::to_string(m_Port) + "\" StoreFolder=\"" + m_Drop + "\"/></POP3><accounts>" + boxes +
                "</accounts></TARVIK>\n");
    }

    // Starts the program in the console, as `user` when given (the machine root must then be that user's).
    void Start(const struct passwd* user = nullptr) {
        const size_t started = Count(Log("pop3send"), "POP3 gateway Accept 10 clients simultaneous.");
        m_Service = user ? SpawnAs(user, {kProgram, "-console"}) : Spawn({kProgram, "-console"});
        ASSERT_GT(m_Service, 0);
        ASSERT_TRUE(WaitUntil([&] {
            return Count(Log("pop3send"), "POP3 gateway Accept 10 clients simultaneous.") > started &&
                   Count(Log("receive"), "Pop3MonitorThread Started") > m_Starts;
        })) << Log("receive");
        ++m_Starts;
    }
    // Stops the service as asked (SIGTERM) or, with SIGKILL, outright.
    void Stop(int signal = SIGTERM) {
        if (m_Service <= 0)
            return;
        ::kill(m_Service, signal);
        ::waitpid(m_Service, nullptr, 0);
        m_Service = 0;
    }

    std::string Log(const std::string& kind) { return testsupport::ReadFile(LogFile(m_Root, kind)); }

    // Starts the service holding the drop file `same` open at the moment "held" (the file `held` tells it, and goes
    // to let it on) and at the further moments `holds` names, drops a message for bob of `size` bytes there and,
    // once it is held, renames a message for carol onto its name.
    void RenameOntoAHeldDropFile(const std::string& same, off_t size, const std::string& held,
                                 const std::string& holds) {
        ::setenv("TARVIK_TEST_HOLD", ("held:same.eml:" + held + holds).c_str(), 1);
        Start();
        ::unsetenv("TARVIK_TEST_HOLD");
        testsupport::WriteFile(m_Root / "big.tmp", "To: bob@example.com\r\nSubject: big\r\n\r\n");
        ASSERT_EQ(::truncate((m_Root / "big.tmp").c_str(), size), 0);
        testsupport::WriteFile(m_Root / "small.tmp", "To: carol@example.com\r\nSubject: small\r\n\r\nhello\r\n");
        fs::rename(m_Root / "big.tmp", same);
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(held); })) << Log("receive");
        fs::rename(m_Root / "small.tmp", same);
        fs::remove(held);
    }

    Maildrop Pop3(const std::string& user, const std::string& password, const std::string& action = "list") {
        Result run = RunCommand("/usr/bin/python3 " + m_Root / "pop3.py" + " " + std::to_string(m_Port) + " " +
                                Quoted(user) + " " + Quoted(password) + " " + action);
        Maildrop drop;
        if (run.status != 0)
            return drop;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("count=", 0) == 0)
                drop.count = std::stoi(line.substr(6));
            else if (line.rfind("uidl=", 0) == 0)
                drop.uidl.push_back(FromHex(line.substr(5)));
            else if (line.rfind("message=", 0) == 0)
                drop.messages.push_back(FromHex(line.substr(8)));
        }
        return drop;
    }

    // The real drop writer, as a mail server's pipe transport runs it; gives its exit status.
    int DropWriter(const std::vector<std::string>& recipients, const std::string& message) {
        testsupport::WriteFile(m_Root / "message.txt", message);
        std::string command = TARVIK_BINARY_DIR "/tarvik-dropwriter --drop " + m_Drop + " -- sender@example.org";
        for (const std::string& recipient : recipients)
            command += " " + Quoted(recipient);
        return RunCommand(command + " < " + m_Root / "message.txt").status;
    }
    // A file dropped by hand: written under another name, then renamed.
    std::string DropByHand(const std::string& name, const std::string& content) {
        testsupport::WriteFile(m_Root / "handdrop.tmp", content);
        fs::rename(m_Root / "handdrop.tmp", m_Drop + name);
        return m_Drop + name;
    }

    // Waits until mail filed from now on arrives after the copy at `path`: a copy arrives when it is renamed to its
    // name (its change time, or later once its arrival is kept on it), arrivals are kept to the millisecond, and
    // copies of one millisecond go by name.
    static void WaitPastArrivalOf(const std::string& path) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        auto milliseconds = [](const timespec& time) {
            return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
        };
        for (timespec now{};
             ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && milliseconds(now) <= milliseconds(info.st_ctim);)
            ::usleep(500);
    }

    // The entries of the record folder but the listings' records, which stay with their mailboxes.
    static size_t FilingRecordsIn(const std::string& folder) {
        size_t count = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            count += it->path().filename().string().rfind("listed-", 0) != 0;
        return count;
    }
    size_t FilesIn(const std::string& folder) {
        size_t count = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            ++count;
        return count;
    }
    // The README's layout of two users: the service runs as its own user (nobody here) and reads the drop files
    // through the drop folder's group, which the setgid drop folder gives every file; the mail server (this test,
    // as root) writes them. The kernel grants the service no read lease on them. Null when only root could do this.
    const struct passwd* LayOutForItsOwnUser() {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::geteuid() != 0)
            return nullptr;
        if (std::system(("chown -R nobody:" + std::to_string(nobody->pw_gid) + " " + m_Root.Path()).c_str()) != 0 ||
            ::chmod(m_Drop.c_str(), 03770) != 0)
            return nullptr;
        return nobody;
    }
    // A drop file its writer writes in place and keeps open: the descriptor, or -1.
    int BeginInPlace(const std::string& name, const std::string& text) {
        const int fd = ::open((m_Drop + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd >= 0 && !platform::WriteAll(fd, text)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The names of what is not a folder in `folder`, each after a blank.
    static std::string FilesLeftIn(const std::string& folder) {
        std::string names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (!entry.is_directory())
                names += " " + entry.path().filename().string();
        return names;
    }

    size_t DropFiles() {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(m_Drop))
            if (entry.is_regular_file() && entry.path().extension() == ".eml")
                ++count;
        return count;
    }

    testsupport::TempRoot m_Root;
    int m_Port = 0;
    std::string m_Drop;
    pid_t m_Service = 0;
    size_t m_Starts = 0;
    bool m_Mounted = false;  // a file system of its own is mounted on the drop folder
};

const char kDemoPassword[] = "ZGVtbw==";  // "demo"
const char kBobPassword[] = "Ym9i";       // "bob"

// Each UIDL line a client may read: a number, one blank, a unique id of printable characters without blanks.
bool WellFormedUidl(const std::vector<std::string>& lines) {
    static const std::regex line("[0-9]+ [\x21-\x7e]{1,70}");
    for (const std::string& text : lines)
        if (!std::regex_match(text, line))
            return false;
    return true;
}

TEST_F(FilingFromOutside, TheEnvelopeRecipientAlwaysGetsTheMessage) {
    Configure({{"demo@example.com", kDemoPassword}, {"bob@example.com", kBobPassword}});
    Start();
    // The mail server accepted both messages for demo only; each brings an X-Receiver field of its own, further
    // down its header or as its very first field, and an "X-Tarvik-RCPT" field that names the same address.
    ASSERT_EQ(DropWriter({"demo@example.com"},
                         "From: sender@example.org\nX-Receiver: bob@example.com\n"
                         "X-Tarvik-RCPT: bob@example.com\nSubject: further down\n\nx\n"),
              0);
    ASSERT_EQ(DropWriter({"demo@example.com"},
                         "X-Receiver: eve@elsewhere.org\nX-Tarvik-RCPT: eve@elsewhere.org\n"
                         "Subject: first field\n\ny\n"),
              0);
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    Maildrop demo = Pop3("demo@example.com", "demo", "fetch");
    ASSERT_EQ(demo.count, 2);
    std::string both = demo.messages[0] + demo.messages[1];
    EXPECT_NE(both.find("Subject: further down"), std::string::npos);
    EXPECT_NE(both.find("Subject: first field"), std::string::npos);
}

TEST_F(FilingFromOutside, MailThatWaitedThroughALongOutageIsFiledAtStart) {
    // Written while the service was down, more than an hour before it starts again.
    const std::string waited = DropByHand("waited.eml", "To: demo@example.com\r\nSubject: waited\r\n\r\nx\r\n");
    const std::string nobody = DropByHand("nobody.eml", "To: nobody@example.com\r\nSubject: for nobody\r\n\r\n");
    for (const std::string& path : {waited, nobody}) {
        struct timespec times[2] = {{::time(nullptr) - 2 * 3600, 0}, {::time(nullptr) - 2 * 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(waited); })) << Log("receive");
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 1);
    EXPECT_TRUE(fs::exists(nobody)) << "a message for nobody stays where it is";
}

TEST_F(FilingFromOutside, EveryAddressAnAccountCanHaveReceivesMail) {
    const std::vector<std::string> addresses = {"info@company.technology", "bob@example.network",
                                                "ivan@xn--e1afmkfd.xn--p1ai", "o'neil@example.com"};
    std::vector<Account> accounts;
    for (const std::string& address : addresses)
        accounts.push_back({address, kBobPassword});
    Configure(accounts);
    Start();
    EXPECT_EQ(Count(Log("receive"), "never receives mail"), 0u) << Log("receive");
    ASSERT_EQ(DropWriter(addresses, "Subject: for all four\n\nhello\n"), 0);
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    for (const std::string& address : addresses)
        EXPECT_EQ(Pop3(address, "bob").count, 1) << address;
}

TEST_F(FilingFromOutside, NoRecipientIsDroppedAtTheCaps) {
    std::vector<Account> accounts{{"demo@example.com", kDemoPassword}};
    std::string to = "To: ";
    for (int i = 0; i < 200; ++i) {
        const std::string address = "user" + std::to_string(i) + "@example.com";
        accounts.push_back({address, kBobPassword});
        to += (i ? ", " : "") + std::string("User ") + std::to_string(i) + " <" + address + ">";
    }
    Configure(accounts);
    Start();
    // A To line naming 200 accounts: every one of them gets the message.
    ASSERT_EQ(DropWriter({"demo@example.com"}, to + "\nSubject: to everybody\n\nhello\n"), 0);
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(FilesIn(m_Drop + "user" + std::to_string(i) + "_example_com/"), 1u) << i;
    EXPECT_EQ(Pop3("user199@example.com", "bob").count, 1);

    // More recipients than one delivery may carry: the mail server is told to try again, nothing is dropped.
    std::vector<std::string> many;
    for (size_t i = 0; i < 1001; ++i)
        many.push_back("user" + std::to_string(i % 200) + "+" + std::to_string(i) + "@example.com");
    EXPECT_EQ(DropWriter(many, "Subject: too many\n\nx\n"), 75);
    EXPECT_EQ(DropFiles(), 0u);

    // A header with more fields than are read names recipients that cannot be known: it stays, and the log says
    // which limit it met.
    std::string header = "To: demo@example.com\r\n";
    for (int i = 0; i < 4100; ++i)
        header += "X-Filler: " + std::to_string(i) + "\r\n";
    const std::string capped = DropByHand("capped.eml", header + "Cc: user0@example.com\r\n\r\nbody\r\n");
    ASSERT_TRUE(WaitUntil([&] {
        return Count(Log("receive"), "Mail file " + capped +
                                         " is kept: its header holds more "
                                         "than the 4096 fields that are read") >= 1;
    }));
    EXPECT_TRUE(fs::exists(capped));
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 1);
}

TEST_F(FilingFromOutside, NoMessageIsLeftBehindOrMisreportedForItsName) {
    Start();
    // The same name twice, as a hand drop that reuses a name does.
    const std::string first = DropByHand("1.eml", "To: demo@example.com\r\nSubject: first\r\n\r\n1\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(first); }));
    const std::string second = DropByHand("1.eml", "To: demo@example.com\r\nSubject: second\r\n\r\n2\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(second); })) << Log("receive");
    // A name that would inject a reply into the UIDL listing.
    const std::string hostile = DropByHand("a\r\n.\r\n+OK injected.eml", "To: demo@example.com\r\n\r\n3\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(hostile); })) << Log("receive");
    // A file of such a name put into the mailbox folder some other way is listed by its name's digest.
    testsupport::WriteFile(m_Drop + "demo_example_com/with blank.eml", "To: demo@example.com\r\n\r\n4\r\n");

    Maildrop demo = Pop3("demo@example.com", "demo");
    EXPECT_EQ(demo.count, 4);
    ASSERT_EQ(demo.uidl.size(), 4u);
    EXPECT_TRUE(WellFormedUidl(demo.uidl)) << testing::PrintToString(demo.uidl);
    EXPECT_EQ(Count(demo.uidl[0] + demo.uidl[1] + demo.uidl[2] + demo.uidl[3], " 1.eml"), 1u);
}

TEST_F(FilingFromOutside, AMessageReachesEachAccountOnceWhateverItsReaderDoes) {
    Configure({{"demo@example.com", kDemoPassword}, {"bob@example.com", kBobPassword}});
    // A file stands where bob's folder should be: the message waits for bob in the drop folder.
    const std::string bob = m_Drop + "bob_example_com";
    testsupport::WriteFile(bob, "in the way");
    Start();
    ASSERT_EQ(DropWriter({"demo@example.com", "bob@example.com"}, "Subject: once\n\nonce\n"), 0);
    // The monitor and the start's first sweep may both offer it, the second finding demo's copy filed before.
    ASSERT_TRUE(WaitUntil([&] {
        return Count(Log("receive"), "stays in the drop folder until every mailbox holds it") >= 1;
    })) << Log("receive");
    EXPECT_EQ(FilesIn(m_Drop + "demo_example_com/"), 1u);
    EXPECT_EQ(DropFiles(), 1u);

    // Demo's reader fetches and deletes it; the next offers (a restart's first sweep) must not bring it again.
    Maildrop demo = Pop3("demo@example.com", "demo", "delete");
    ASSERT_EQ(demo.count, 1);
    EXPECT_NE(demo.messages[0].find("once"), std::string::npos);
    for (int restart = 0; restart < 2; ++restart) {
        Stop();
        const size_t offers = Count(Log("receive"), "stays in the drop folder until every mailbox holds it");
        Start();
        ASSERT_TRUE(WaitUntil(
            [&] { return Count(Log("receive"), "stays in the drop folder until every mailbox holds it") > offers; }));
    }
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 0) << "filed again after its reader deleted it";

    // Once the way is clear, bob gets it, and the drop folder holds nothing more of it.
    fs::remove(bob);
    Stop();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    EXPECT_EQ(Pop3("bob@example.com", "bob").count, 1);
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 0);
    EXPECT_EQ(FilesIn(m_Drop), 3u) << "the two mailbox folders and the folder of the filing records";
    EXPECT_EQ(FilingRecordsIn(m_Drop + ".filing/"), 0u) << "no filing record is left";
}

TEST_F(FilingFromOutside, ARedirectedMailboxIsNeitherFilledNorServed) {
    // Whoever may write the drop folder puts a link to a folder only root may read in demo's place.
    const std::string secret = m_Root / "root-only";
    fs::create_directories(secret);
    ::chmod(secret.c_str(), 0700);
    testsupport::WriteFile(secret + "/secret.eml", "Subject: root's own\r\n\r\nsecret\r\n");
    fs::remove_all(m_Drop + "demo_example_com");
    fs::create_directory_symlink(secret, m_Drop + "demo_example_com");
    // And the drop folder has lost its sticky bit.
    ASSERT_EQ(::chmod(m_Drop.c_str(), 0770), 0);
    Start();
    EXPECT_EQ(Count(Log("receive"), "The drop folder " + m_Drop + " holds mailbox folders but is not sticky"), 1u)
        << Log("receive");

    ASSERT_EQ(DropWriter({"demo@example.com"}, "Subject: for demo\n\nx\n"), 0);
    ASSERT_TRUE(WaitUntil([&] {
        return Count(Log("receive"),
                     "Mailbox folder " + m_Drop +
                         "demo_example_com/ of demo_example_com is not used: "
                         "\"demo_example_com\" is a symbolic link; the mail stays in the drop folder") >= 1;
    })) << Log("receive");
    EXPECT_EQ(DropFiles(), 1u);
    EXPECT_EQ(FilesIn(secret), 1u);
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 0) << "the root-only folder was served";
}

TEST_F(FilingFromOutside, LoadWarningsAndMailWithLfLineEnds) {
    std::string longPassword;
    for (int i = 0; i < 100; ++i)
        longPassword += "YWFh";  // "aaa"
    Configure({{"demo@example.com", kDemoPassword},
               {"blank@example.com", "dHdvIHdvcmRz"},  // "two words": PASS carries it
               {"lead@example.com", "IGxlYWQ="},       // " lead"
               {"umlaut@example.com", "cMOkc3M="},     // "päss"
               {"long@example.com", longPassword},     // 300 characters
               {"notbase64@example.com", "s3cret!!"}});
    struct stat st {};
    ASSERT_EQ(::stat(m_Drop.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 03770u) << "the demo layout's drop folder is sticky and setgid";
    Start();
    const std::string log = Log("receive");
    for (const char* address : {"lead@example.com", "umlaut@example.com", "long@example.com", "notbase64@example.com"})
        EXPECT_EQ(Count(log, std::string("Account ") + address + " can never log in over POP3"), 1u) << address;
    EXPECT_EQ(Count(log, "Account demo@example.com can never"), 0u);
    EXPECT_EQ(Count(log, "Account blank@example.com can never"), 0u);
    for (const char* secret : {"two words", "s3cret!!"})
        EXPECT_EQ(log.find(secret), std::string::npos);

    // Lines that end in LF alone, as many tools write them: filed, with the CR LF line ends POP3 sends.
    const std::string text = "To: demo@example.com\nSubject: lf only\n\nbody\n";
    const std::string path = DropByHand("lf.eml", text);
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(path); })) << Log("receive");
    EXPECT_EQ(testsupport::ReadFile(m_Drop + "demo_example_com/lf.eml"),
              "To: demo@example.com\r\nSubject: lf only\r\n\r\nbody\r\n");
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 1);
    EXPECT_EQ(Pop3("blank@example.com", "two words").count, 0);
}

TEST_F(FilingFromOutside, NoHeaderTakesAnEnvelopeRecipientAway) {
    Configure({{"demo@example.com", kDemoPassword}, {"bob@example.com", kBobPassword}});
    Start();
    // The mail server accepted the first for demo and bob (an alias the sender does not know), the second for demo
    // and an address of no account; the sender named only one of them in "X-Tarvik-RCPT".
    ASSERT_EQ(DropWriter({"demo@example.com", "bob@example.com"},
                         "X-Tarvik-RCPT: demo@example.com\nSubject: for the alias too\n\nx\n"),
              0);
    ASSERT_EQ(DropWriter({"demo@example.com", "bogus@example.com"},
                         "X-Tarvik-RCPT: bogus@example.com\nSubject: for no account\n\ny\n"),
              0);
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 2);
    Maildrop bob = Pop3("bob@example.com", "bob", "fetch");
    ASSERT_EQ(bob.count, 1);
    EXPECT_NE(bob.messages[0].find("Subject: for the alias too"), std::string::npos);
}

TEST_F(FilingFromOutside, NamesTakenInTheDropFolderBeforeTheStartAreMovedAside) {
    Configure({{"demo@example.com", kDemoPassword}, {"bob@example.com", kBobPassword}});
    // Whoever may write drop files makes the record folder and bob's folder before the service does.
    for (const std::string name : {".filing", "bob_example_com"}) {
        fs::create_directories(m_Drop + name);
        testsupport::WriteFile(m_Drop + name + "/theirs.eml", "To: bob@example.com\r\n\r\nplanted\r\n");
        ASSERT_EQ(::chown((m_Drop + name).c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod((m_Drop + name).c_str(), 0777), 0);
    }
    Start();
    for (const std::string name : {".filing", "bob_example_com"})
        EXPECT_EQ(Count(Log("receive"), m_Drop + name +
                                            " in the drop folder belonged to user nobody, not to the "
                                            "service's user root: it was moved aside to " +
                                            m_Drop + ".aside-"),
                  1u)
            << Log("receive");
    // The record folder's line says how the listings' records of an earlier install come back.
    EXPECT_NE(Log("receive").find(" and move its listed-* files into " + m_Drop + ".filing"), std::string::npos)
        << Log("receive");
    ASSERT_EQ(DropWriter({"demo@example.com"}, "Subject: for demo alone\n\nx\n"), 0);
    ASSERT_EQ(DropWriter({"demo@example.com", "bob@example.com"}, "Subject: for both\n\ny\n"), 0);
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 2);
    EXPECT_EQ(Pop3("bob@example.com", "bob").count, 1) << "the planted message is not served";
    // Nothing of what was moved aside is lost.
    size_t planted = 0;
    for (const auto& entry : fs::directory_iterator(m_Drop))
        planted += entry.path().filename().string().rfind(".aside-", 0) == 0 && fs::exists(entry.path() / "theirs.eml");
    EXPECT_EQ(planted, 2u);
}

TEST_F(FilingFromOutside, NamesReachTheWireAndTheLogOnlyInTheirSafeForm) {
    Start();
    // Bytes a unique id may not hold, a name longer than a unique id may be, and a line feed that would start a
    // log line of its own.
    const std::string names[] = {"\xff\xfe.eml", std::string(200, 'n') + ".eml", "x\nforged entry.eml"};
    for (const std::string& name : names) {
        const std::string path = DropByHand(name, "To: demo@example.com\r\n\r\n" + name + "\r\n");
        ASSERT_TRUE(WaitUntil([&] { return !fs::exists(path); })) << Log("receive");
    }
    Maildrop demo = Pop3("demo@example.com", "demo", "fetch");
    EXPECT_EQ(demo.count, 3);
    EXPECT_TRUE(WellFormedUidl(demo.uidl)) << testing::PrintToString(demo.uidl);
    const std::string log = Log("receive");
    EXPECT_EQ(log.find("\nforged entry"), std::string::npos) << log;
    EXPECT_NE(log.find("x\\x0Aforged entry.eml"), std::string::npos);
}

TEST_F(FilingFromOutside, AMessageOfAGibibyteIsFiledInLittleMemory) {
    Start();
    // Its header, then a gibibyte of body (a file with a hole: nothing but zero bytes to write here).
    const std::string header = "To: demo@example.com\r\nSubject: big\r\n\r\n";
    const off_t size = off_t(1) << 30;
    testsupport::WriteFile(m_Root / "big.tmp", header);
    ASSERT_EQ(::truncate((m_Root / "big.tmp").c_str(), size), 0);
    fs::rename(m_Root / "big.tmp", m_Drop + "big.eml");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(m_Drop + "big.eml"); })) << Log("receive");
    // Its last line (of zero bytes) gets its line end.
    EXPECT_EQ(fs::file_size(m_Drop + "demo_example_com/big.eml"), static_cast<uintmax_t>(size) + 2);
    // The most the service held in memory at once, however large the message.
    std::istringstream status(testsupport::ReadFile("/proc/" + std::to_string(m_Service) + "/status"));
    long peakKiB = -1;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            peakKiB = std::atol(line.c_str() + 6);
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, 200 * 1024) << "peak resident memory in KiB";
    fs::remove(m_Drop + "demo_example_com/big.eml");
}

// Logs in as demo and prints STAT, then for each message its LIST size, the octets poplib counted for RETR, and
// (as hex) the lines RETR and TOP n 1 gave, each ended in CR LF again.
const char kLineEndClient[] = R"(import poplib, sys
c = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=30)
c.user('demo@example.com')
c.pass_('demo')
count, total = c.stat()
print('stat %d %d' % (count, total))
for i in range(1, count + 1):
    size = int(c.list(i).split()[2])
    _, lines, octets = c.retr(i)
    _, top, _ = c.top(i, 1)
    print('message %d %d %s %s' % (size, octets, b''.join(l + b'\r\n' for l in lines).hex(),
                                   b''.join(l + b'\r\n' for l in top).hex()))
c.quit()
)";

// What kLineEndClient printed: STAT, then each message as the client took it.
struct LineEndMessage {
    uint64_t size = 0;    // as LIST gave it
    uint64_t octets = 0;  // as poplib counted them at RETR
    std::string retr, top;
};
struct LineEndRun {
    std::string word;  // "stat"
    int count = 0;
    uint64_t total = 0;
    std::vector<LineEndMessage> messages;
};

LineEndRun ReadLineEndRun(const std::string& output) {
    LineEndRun run;
    std::istringstream lines(output);
    lines >> run.word >> run.count >> run.total;
    for (int i = 0; i < run.count; ++i) {
        std::string word, retr, top;
        LineEndMessage message;
        if (!(lines >> word >> message.size >> message.octets >> retr >> top))
            break;
        message.retr = FromHex(retr);
        message.top = FromHex(top);
        run.messages.push_back(message);
    }
    return run;
}

TEST_F(FilingFromOutside, MailWithBareLfLineEndsReachesClientsInCrLfLines) {
    Start();
    // As a Linux mail server or a hand writes it: LF line ends throughout, lines that start with a dot among them;
    // and a header in CR LF lines over a body in LF lines. The second comes once the first is filed, so that the
    // listing, which goes by arrival, gives them in this order.
    DropByHand("1.eml", "To: demo@example.com\nSubject: lf\n\nlf line\n.dot lf\n.\nend\n");
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    DropByHand("2.eml", "To: demo@example.com\r\nSubject: mixed\r\n\r\nlf body\n.\nend\n");
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    const std::string wire[] = {"To: demo@example.com\r\nSubject: lf\r\n\r\nlf line\r\n.dot lf\r\n.\r\nend\r\n",
                                "To: demo@example.com\r\nSubject: mixed\r\n\r\nlf body\r\n.\r\nend\r\n"};
    const std::string top[] = {"To: demo@example.com\r\nSubject: lf\r\n\r\nlf line\r\n",
                               "To: demo@example.com\r\nSubject: mixed\r\n\r\nlf body\r\n"};

    // curl takes away only the dots that stuff a line after CR LF, and writes the message as it came.
    const std::string curl =
        "/usr/bin/curl -sS --max-time 30 --user demo@example.com:demo pop3://127.0.0.1:" + std::to_string(m_Port) + "/";
    EXPECT_EQ(RunCommand(curl + "1").output, wire[0]);
    EXPECT_EQ(RunCommand(curl + "2").output, wire[1]);
    EXPECT_EQ(RunCommand(curl + " -X 'TOP 1 0'").output, "To: demo@example.com\r\nSubject: lf\r\n\r\n");

    // poplib: the lines come as they were written, without a blank line more, and the sizes LIST and STAT give
    // are the octets RETR sends.
    testsupport::WriteFile(m_Root / "lineends.py", kLineEndClient);
    Result run = RunCommand("/usr/bin/python3 " + m_Root / "lineends.py" + " " + std::to_string(m_Port));
    ASSERT_EQ(run.status, 0) << testsupport::ReadFile(ErrorFile());
    const LineEndRun got = ReadLineEndRun(run.output);
    EXPECT_EQ(got.word, "stat");
    ASSERT_EQ(got.count, 2);
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(got.total, wire[0].size() + wire[1].size());
    for (size_t i = 0; i < got.messages.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(got.messages[i].size, wire[i].size());
        EXPECT_EQ(got.messages[i].octets, got.messages[i].size);
        EXPECT_EQ(got.messages[i].retr, wire[i]);
        EXPECT_EQ(got.messages[i].top, top[i]);
    }
}

TEST_F(FilingFromOutside, WhatListCountsIsWhatAClientReceives) {
    Start();
    // Messages whose last line has no line end: in CR LF lines (copied as they are) and in LF lines (made CR LF).
    DropByHand("1.eml", "To: demo@example.com\r\nSubject: crlf\r\n\r\nno line end");
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    DropByHand("2.eml", "To: demo@example.com\nSubject: lf\n\n.\nno line end either");
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    const std::string wire[] = {"To: demo@example.com\r\nSubject: crlf\r\n\r\nno line end\r\n",
                                "To: demo@example.com\r\nSubject: lf\r\n\r\n.\r\nno line end either\r\n"};
    testsupport::WriteFile(m_Root / "lineends.py", kLineEndClient);
    Result run = RunCommand("/usr/bin/python3 " + m_Root / "lineends.py" + " " + std::to_string(m_Port));
    ASSERT_EQ(run.status, 0) << testsupport::ReadFile(ErrorFile());
    const LineEndRun got = ReadLineEndRun(run.output);
    ASSERT_EQ(got.count, 2);
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(got.total, wire[0].size() + wire[1].size());
    for (size_t i = 0; i < got.messages.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const LineEndMessage& message = got.messages[i];
        EXPECT_EQ(message.octets, message.size) << "LIST said " << message.size << ", RETR sent " << message.octets;
        EXPECT_EQ(message.retr, wire[i]);
    }
}

TEST_F(FilingFromOutside, EachCopyNamesOnlyItsOwnEnvelopeRecipient) {
    Configure({{"demo@example.com", kDemoPassword}, {"bob@example.com", kBobPassword}});
    Start();
    // To demo, with bob on the envelope only: a blind copy.
    ASSERT_EQ(DropWriter({"demo@example.com", "bob@example.com"}, "To: demo@example.com\nSubject: blind\n\nx\n"), 0);
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    const Maildrop demo = Pop3("demo@example.com", "demo", "fetch");
    const Maildrop bob = Pop3("bob@example.com", "bob", "fetch");
    ASSERT_EQ(demo.count, 1);
    ASSERT_EQ(bob.count, 1);
    EXPECT_EQ(demo.messages[0].find("bob@example.com"), std::string::npos) << demo.messages[0];
    EXPECT_EQ(Count(demo.messages[0], "x-receiver: demo@example.com\r\n"), 1u) << demo.messages[0];
    EXPECT_EQ(bob.messages[0].find("x-receiver: demo@example.com"), std::string::npos) << bob.messages[0];
    EXPECT_EQ(Count(bob.messages[0], "x-receiver: bob@example.com\r\n"), 1u) << bob.messages[0];
    for (const Maildrop* drop : {&demo, &bob}) {
        EXPECT_EQ(drop->messages[0].rfind("x-sender: sender@example.org\r\n", 0), 0u) << drop->messages[0];
        EXPECT_NE(drop->messages[0].find("To: demo@example.com\r\nSubject: blind\r\n\r\nx\r\n"), std::string::npos);
    }
}

TEST_F(FilingFromOutside, AListedMessageStaysListedWhateverTheNameOfLaterMail) {
    Start();
    // More mail than a listing holds.
    for (int i = 100; i < 155; ++i)
        DropByHand(std::to_string(i) + ".eml",
                   "To: demo@example.com\r\nSubject: " + std::to_string(i) + "\r\n\r\nx\r\n");
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    const Maildrop first = Pop3("demo@example.com", "demo");
    ASSERT_EQ(first.count, 51);
    // Later mail whose name sorts first: a client that keeps its mail on the server must find the same listing.
    DropByHand("0.eml", "To: demo@example.com\r\nSubject: later\r\n\r\ny\r\n");
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    const Maildrop second = Pop3("demo@example.com", "demo");
    EXPECT_EQ(second.uidl, first.uidl);
    // Once a listed message is deleted, the next to arrive takes its place, not the later mail.
    const std::string firstId = first.uidl[0].substr(first.uidl[0].find(' ') + 1);
    fs::remove(m_Drop + "demo_example_com/" + firstId);
    const Maildrop third = Pop3("demo@example.com", "demo");
    ASSERT_EQ(third.count, 51);
    for (size_t i = 1; i < first.uidl.size(); ++i)
        EXPECT_EQ(third.uidl[i - 1].substr(third.uidl[i - 1].find(' ')), first.uidl[i].substr(first.uidl[i].find(' ')));
    EXPECT_EQ(Count(third.uidl.back(), " 0.eml"), 0u);
}

TEST_F(FilingFromOutside, AListedMessageKeepsItsPlaceAcrossAHandOverToAUserAndBack) {
    if (!::getpwnam("nobody") || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    Start();
    // More mail than a listing holds, arriving in the reverse order of its names, each filed before the next comes.
    std::vector<std::string> arrived;
    for (int i = 160; i > 100; --i) {
        const std::string name = std::to_string(i) + ".eml";
        DropByHand(name, "To: demo@example.com\r\nSubject: " + std::to_string(i) + "\r\n\r\nx\r\n");
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_Drop + "demo_example_com/" + name); })) << Log("receive");
        WaitPastArrivalOf(m_Drop + "demo_example_com/" + name);
        arrived.push_back(name);
    }
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    std::vector<std::string> expected;
    for (size_t i = 0; i < 51; ++i)
        expected.push_back(std::to_string(i + 1) + " " + arrived[i]);

    // The service's user changes to nobody, as the README has it: the service stops, its folders and files are given
    // to the new user, the service starts as that user. Nobody had listed the mail before.
    Stop();
    const struct passwd* nobody = LayOutForItsOwnUser();
    ASSERT_NE(nobody, nullptr);
    Start(nobody);
    EXPECT_EQ(Pop3("demo@example.com", "demo").uidl, expected);
    // A change of mode of a listed message, and new mail.
    ASSERT_EQ(::chmod((m_Drop + "demo_example_com/" + arrived[3]).c_str(), 0640), 0);
    ASSERT_EQ(DropWriter({"demo@example.com"}, "Subject: later\n\nx\n"), 0);
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0 && FilesIn(m_Drop + "demo_example_com/") == 61; }))
        << Log("receive");
    EXPECT_EQ(Pop3("demo@example.com", "demo").uidl, expected);

    // And back to root.
    Stop();
    ASSERT_EQ(std::system(("chown -R 0:0 " + m_Root.Path()).c_str()), 0);
    Start();
    EXPECT_EQ(Pop3("demo@example.com", "demo").uidl, expected);
}

TEST_F(FilingFromOutside, AListedMessageKeepsItsPlaceWhateverIsMovedCopiedOrRestoredIntoItsFolder) {
    if (!::getpwnam("nobody") || ::geteuid() != 0)
        GTEST_SKIP() << "only root can give a mailbox folder to another user";
    Start();
    const std::string mailbox = m_Drop + "demo_example_com/";
    for (int i = 100; i < 160; ++i)
        DropByHand(std::to_string(i) + ".eml",
                   "To: demo@example.com\r\nSubject: " + std::to_string(i) + "\r\n\r\nx\r\n");
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0 && FilesIn(mailbox) == 60; })) << Log("receive");
    // The unique ids a login lists, in order.
    auto ids = [&] {
        std::vector<std::string> listed;
        for (const std::string& line : Pop3("demo@example.com", "demo").uidl)
            listed.push_back(line.substr(line.find(' ') + 1));
        return listed;
    };
    auto shell = [&](const std::string& command) {
        ASSERT_EQ(RunCommand(command).status, 0) << command << "\n" << testsupport::ReadFile(ErrorFile());
    };
    const std::vector<std::string> first = ids();
    ASSERT_EQ(first.size(), 51u);

    // The first listed moved out: the next to arrive takes the room. Moved back, it comes after all that.
    shell("mv " + mailbox + first[0] + " " + m_Root.Path());
    const std::vector<std::string> second = ids();
    ASSERT_EQ(second.size(), 51u);
    EXPECT_EQ(std::vector<std::string>(second.begin(), second.end() - 1),
              std::vector<std::string>(first.begin() + 1, first.end()));
    shell("mv " + m_Root / first[0] + " " + mailbox);
    EXPECT_EQ(ids(), second);

    // A listed message deleted, then restored from a backup (cp -p).
    shell("cp -p " + mailbox + second[0] + " " + m_Root / "backup.eml");
    fs::remove(mailbox + second[0]);
    const std::vector<std::string> third = ids();
    ASSERT_EQ(third.size(), 51u);
    EXPECT_EQ(std::vector<std::string>(third.begin(), third.end() - 1),
              std::vector<std::string>(second.begin() + 1, second.end()));
    shell("cp -p " + m_Root / "backup.eml" + " " + mailbox + second[0]);
    EXPECT_EQ(ids(), third);

    // Across a restart, and the road of a folder given to another user: the start moves it aside and makes it
    // anew, and the mail is moved back by hand.
    Stop();
    Start();
    EXPECT_EQ(ids(), third);
    Stop();
    shell("chown -R nobody " + mailbox);
    Start();
    std::string aside;
    for (const auto& entry : fs::directory_iterator(m_Drop))
        if (entry.path().filename().string().rfind(".aside-", 0) == 0)
            aside = entry.path().string();
    ASSERT_FALSE(aside.empty()) << Log("receive");
    Stop();
    shell("chown -R 0:0 " + aside + " && mv " + aside + "/* " + mailbox);
    Start();
    EXPECT_EQ(ids(), third);

    // Files put in by hand whose names cannot go on the wire as they are: listed, by their names' digests, once
    // there is room.
    for (const char* name : {"Re hello.eml", "tab\t.eml", "cr\r.eml"})
        testsupport::WriteFile(mailbox + name, "Subject: by hand\r\n\r\nx\r\n");
    Pop3("demo@example.com", "demo", "delete");
    const Maildrop rest = Pop3("demo@example.com", "demo");
    EXPECT_EQ(rest.count, 60 - 51 + 3);
    EXPECT_TRUE(WellFormedUidl(rest.uidl));
    size_t digests = 0;
    for (const std::string& line : rest.uidl)
        digests += line.size() - line.find(' ') - 1 == 64 && line.find(".eml") == std::string::npos;
    EXPECT_EQ(digests, 3u);
}

TEST_F(FilingFromOutside, WhatStandsInTheWayOfAFilingRecordIsMovedAsideAndTheMailFiled) {
    Start();
    const std::string records = m_Drop + ".filing/";
    // A record's name: the first 32 hex digits of the SHA-256 of its drop file's name.
    auto recordPlace = [&](const std::string& name) {
        std::string hex = RunCommand("printf %s " + Quoted(name) + " | sha256sum").output.substr(0, 32);
        for (char& c : hex)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return records + hex;
    };
    // In the places of the records of the drop files to come: a folder (with something in it), a FIFO, a link.
    struct Case {
        std::string name;
        std::string what;
    };
    const Case cases[] = {{"folder.eml", "a folder"}, {"fifo.eml", "a FIFO"}, {"link.eml", "a symbolic link"}};
    fs::create_directory(recordPlace("folder.eml"));
    testsupport::WriteFile(recordPlace("folder.eml") + "/inside", "x");
    ASSERT_EQ(::mkfifo(recordPlace("fifo.eml").c_str(), 0600), 0);
    fs::create_symlink(m_Root / "nowhere", recordPlace("link.eml"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = DropByHand(c.name, "To: demo@example.com\r\nSubject: " + c.name + "\r\n\r\nx\r\n");
        EXPECT_TRUE(WaitUntil([&] { return !fs::exists(path); })) << Log("receive");
        EXPECT_EQ(Count(Log("receive"), recordPlace(c.name) + ", the place of the filing record of mail file " + path +
                                            ", was " + c.what + ": it was moved aside to " + m_Drop + ".aside-"),
                  1u)
            << Log("receive");
    }
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 3);
    EXPECT_EQ(FilingRecordsIn(records), 0u);

    // A file of the service's own where its record folder belongs: the mail is filed all the same, since its one
    // mailbox takes it at once, and the log says what stands there.
    Stop();
    fs::remove_all(records);
    testsupport::WriteFile(m_Drop + ".filing", "no folder");
    Start();
    const std::string path = DropByHand("nofolder.eml", "To: demo@example.com\r\nSubject: no folder\r\n\r\nx\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(path); })) << Log("receive");
    EXPECT_EQ(Count(Log("receive"), "Mail file " + path + " has no filing record (\".filing\" is no folder)"), 1u)
        << Log("receive");
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 4);
    const std::string log = Log("receive");
    EXPECT_EQ(log.find("Access is denied"), std::string::npos) << log;
    EXPECT_EQ(log.find("directory name is invalid"), std::string::npos) << log;
}

// The name of a copy the folder holds under its hidden name, or "" when it holds none.
std::string HiddenCopyIn(const std::string& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().rfind(".filing-", 0) == 0)
            return it->path().filename();
    return {};
}

TEST_F(FilingFromOutside, AFileRenamedOntoTheNameOfOneBeingFiledIsFiledInItsTurn) {
    Configure({{"demo@example.com", kDemoPassword}, {"bob@example.com", kBobPassword}, {"eve@example.com", "ZXZl"}});
    Start();
    // A large message (its body a hole) for demo and eve, so that filing it takes a while...
    const off_t size = off_t(256) << 20;
    testsupport::WriteFile(m_Root / "big.tmp", "To: demo@example.com, eve@example.com\r\nSubject: big\r\n\r\n");
    ASSERT_EQ(::truncate((m_Root / "big.tmp").c_str(), size), 0);
    testsupport::WriteFile(m_Root / "retry.tmp", "To: bob@example.com\r\nSubject: for bob\r\n\r\nretried\r\n");
    const std::string same = m_Drop + "same.eml";
    fs::rename(m_Root / "big.tmp", same);
    // ... and once demo's copy is written, while eve's is, the writer renames a message for bob onto its name, as a
    // retried delivery that reuses a name does.
    bool copied = false;
    for (int i = 0; i < 60000 && !(copied = !HiddenCopyIn(m_Drop + "demo_example_com/").empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(copied) << Log("receive");
    fs::rename(m_Root / "retry.tmp", same);
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    EXPECT_EQ(Count(Log("receive"), "Mail file " + same + " is filed; another file has taken its name meanwhile"), 1u)
        << "the rename came after the filing: nothing was tested\n"
        << Log("receive");
    Maildrop bob = Pop3("bob@example.com", "bob", "fetch");
    ASSERT_EQ(bob.count, 1) << Log("receive");
    EXPECT_NE(bob.messages[0].find("retried"), std::string::npos);
    for (const char* mailbox : {"demo_example_com/", "eve_example_com/"}) {
        std::error_code ec;
        EXPECT_EQ(fs::file_size(m_Drop + mailbox + "same.eml", ec), static_cast<uintmax_t>(size) + 2) << mailbox;
        fs::remove(m_Drop + mailbox + "same.eml", ec);
    }
}

TEST_F(FilingFromOutside, AMessageWhoseNameIsTakenWhileTheServiceHoldsItIsFiledAllTheSame) {
    // The service holds a large drop file for bob open when the writer renames a small message for carol onto its
    // name: the held file then has no name left, and nothing but the service holds its bytes. It is filed all the
    // same, and carol's in its turn; also when the service is killed once it has kept bob's message aside.
    const off_t size = off_t(512) << 20;
    const std::string same = m_Drop + "same.eml";
    const std::string held = m_Root / "held";
    const std::string kept = m_Root / "kept";
    Configure({{"bob@example.com", kBobPassword}, {"carol@example.com", "Y2Fyb2w="}});
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed once it kept the message" : "not killed");
        // Held open, before it looks at the name; and once it has kept the message under a name of its own.
        ASSERT_NO_FATAL_FAILURE(RenameOntoAHeldDropFile(same, size, held, "\nkept:same.eml:" + kept));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(kept); })) << Log("receive");
        if (kill) {
            Stop(SIGKILL);
        }
        fs::remove(kept);
        if (kill)
            Start();
        ASSERT_TRUE(WaitUntil([&] {
            return DropFiles() == 0 && FilesIn(m_Drop + "bob_example_com/") == 1 &&
                   FilesIn(m_Drop + "carol_example_com/") == 1;
        })) << Log("receive");
        for (const auto& entry : fs::directory_iterator(m_Drop + "bob_example_com/"))
            EXPECT_EQ(entry.file_size(), static_cast<uintmax_t>(size) + 2) << entry.path();
        const Maildrop carol = Pop3("carol@example.com", "carol", "fetch");
        ASSERT_EQ(carol.count, 1) << Log("receive");
        EXPECT_NE(carol.messages[0].find("hello"), std::string::npos);
        Stop();
        fs::remove_all(m_Drop + "bob_example_com/");
        fs::remove_all(m_Drop + "carol_example_com/");
    }
    EXPECT_EQ(Count(Log("receive"), "Mail file " + same + " lost its name to another file while it was being filed"),
              2u)
        << Log("receive");
}

TEST_F(FilingFromOutside, AFileRenamedOntoTheNameAsTheFiledOneGoesIsFiledInItsTurn) {
    // Every mailbox holds bob's message and the service is about to take its drop file away when the writer renames
    // a message for carol onto its name; also when the service is killed once it has taken the name from the drop
    // folder, and when it is killed there with nothing renamed. Each message reaches its mailbox exactly once, and
    // nothing is left in the drop folder or the record folder.
    const std::string same = m_Drop + "same.eml";
    const std::string taking = m_Root / "taking";
    const std::string taken = m_Root / "taken";
    Configure({{"bob@example.com", kBobPassword}, {"carol@example.com", "Y2Fyb2w="}});
    struct Case {
        bool renamed;
        bool kill;
    };
    for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.renamed ? "renamed onto it" : "nothing renamed") + (c.kill ? ", killed" : ""));
        // Before the name is taken away; and, to be killed there, once it is.
        ::setenv("TARVIK_TEST_HOLD",
                 ("taking:same.eml:" + taking + (c.kill ? "\ntaken:same.eml:" + taken : std::string())).c_str(), 1);
        Start();
        ::unsetenv("TARVIK_TEST_HOLD");
        testsupport::WriteFile(m_Root / "bob.tmp", "To: bob@example.com\r\nSubject: for bob\r\n\r\nbob's\r\n");
        testsupport::WriteFile(m_Root / "carol.tmp", "To: carol@example.com\r\nSubject: for carol\r\n\r\ncarol's\r\n");
        fs::rename(m_Root / "bob.tmp", same);
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(taking); })) << Log("receive");
        if (c.renamed)
            fs::rename(m_Root / "carol.tmp", same);
        fs::remove(taking);
        if (c.kill) {
            ASSERT_TRUE(WaitUntil([&] { return fs::exists(taken); })) << Log("receive");
            Stop(SIGKILL);
            fs::remove(taken);
            Start();
        }
        ASSERT_TRUE(WaitUntil([&] {
            return DropFiles() == 0 && FilesIn(m_Drop + "bob_example_com/") == 1 &&
                   FilesIn(m_Drop + "carol_example_com/") == (c.renamed ? 1u : 0u) &&
                   FilingRecordsIn(m_Drop + ".filing/") == 0;
        })) << Log("receive");
        const Maildrop bob = Pop3("bob@example.com", "bob", "fetch");
        ASSERT_EQ(bob.count, 1) << Log("receive");
        EXPECT_NE(bob.messages[0].find("bob's"), std::string::npos);
        if (c.renamed) {
            const Maildrop carol = Pop3("carol@example.com", "carol", "fetch");
            ASSERT_EQ(carol.count, 1) << Log("receive");
            EXPECT_NE(carol.messages[0].find("carol's"), std::string::npos);
        }
        EXPECT_EQ(FilesLeftIn(m_Drop), "");
        // The restart finished what the kill cut short: the filed file removed, or the other one given back.
        if (c.kill) {
            const std::string finished = c.renamed ? " is given back as " + same : "a drop file filed and taken away";
            EXPECT_EQ(Count(Log("receive"), finished), 1u) << Log("receive");
        }
        Stop();
        fs::remove_all(m_Drop + "bob_example_com/");
        fs::remove_all(m_Drop + "carol_example_com/");
        fs::remove(m_Root / "carol.tmp");
    }
}

TEST_F(FilingFromOutside, AMessageWhoseNameIsTakenWhileHeldSurvivesAKillWhileItIsKept) {
    // The service holds bob's drop file open when the writer renames a message for carol onto its name, and is killed
    // as it keeps bob's message under a name of its own: after the restart both are filed.
    const off_t size = off_t(64) << 20;
    const std::string same = m_Drop + "same.eml";
    const std::string held = m_Root / "held";
    const std::string keeping = m_Root / "keeping";
    Configure({{"bob@example.com", kBobPassword}, {"carol@example.com", "Y2Fyb2w="}});
    ASSERT_NO_FATAL_FAILURE(RenameOntoAHeldDropFile(same, size, held, "\nkeeping:same.eml:" + keeping));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(keeping); })) << Log("receive");
    Stop(SIGKILL);
    fs::remove(keeping);
    Start();
    ASSERT_TRUE(WaitUntil([&] {
        return DropFiles() == 0 && FilesIn(m_Drop + "bob_example_com/") == 1 &&
               FilesIn(m_Drop + "carol_example_com/") == 1 && FilingRecordsIn(m_Drop + ".filing/") == 0;
    })) << Log("receive");
    for (const auto& entry : fs::directory_iterator(m_Drop + "bob_example_com/"))
        EXPECT_EQ(entry.file_size(), static_cast<uintmax_t>(size) + 2) << entry.path();
    const Maildrop carol = Pop3("carol@example.com", "carol", "fetch");
    ASSERT_EQ(carol.count, 1) << Log("receive");
    EXPECT_NE(carol.messages[0].find("hello"), std::string::npos);
    EXPECT_EQ(FilesLeftIn(m_Drop), "");
    EXPECT_EQ(Count(Log("receive"), "which a filing cut short set aside, is given back as "), 1u) << Log("receive");
}

TEST_F(FilingFromOutside, AFilingRecordCutShortByAFullDiskTakesNoMailboxForFiled) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can mount the small file system that the drop folder needs here";
    // One message for 80 accounts of long addresses, whose mailbox folders lie outside the drop folder, and the
    // drop folder on a small file system of its own.
    std::vector<Account> accounts;
    std::string envelope;
    for (int i = 0; i < 80; ++i) {
        const std::string address =
            "a-recipient-with-a-rather-long-local-part-" + std::to_string(i) + "@mail.example.com";
        accounts.push_back({address, kBobPassword});
        envelope += "x-receiver: " + address + "\r\n";
    }
    const std::string boxes = m_Root / "boxes/";
    fs::create_directories(boxes);
    Configure(accounts, boxes);
    if (::mount("tmpfs", m_Drop.c_str(), "tmpfs", 0, "size=256k,mode=3770") != 0)
        GTEST_SKIP() << "a file system cannot be mounted here: " << std::strerror(errno);
    m_Mounted = true;
    Start();
    // The message waits under a name the service passes over while the file system is filled up to one page...
    testsupport::WriteFile(m_Drop + "full.tmp", envelope + "Subject: to all\r\n\r\nbody\r\n");
    {
        const int filler = ::open((m_Drop + "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        const std::string page(4096, 'f');
        while (::write(filler, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
        }
        const off_t full = ::lseek(filler, 0, SEEK_END);
        EXPECT_EQ(::ftruncate(filler, full - 4096), 0);
        ::close(filler);
    }
    // ... where the record of its 80 mailboxes does not fit.
    fs::rename(m_Drop + "full.tmp", m_Drop + "full.eml");
    ASSERT_TRUE(WaitUntil([&] {
        return Count(Log("receive"),
                     "its filing record cannot note its mailboxes (There is not enough space on "
                     "the disk.)") >= 1;
    })) << Log("receive");

    // Once there is room again, the restart's first sweep files it for every account, once.
    fs::remove(m_Drop + "filler");
    Stop();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    size_t holding = 0;
    for (const Account& account : accounts) {
        const std::string folder = boxes + FolderNameOf(account.address);
        const size_t files = FilesIn(folder + "/");
        EXPECT_LE(files, 1u) << folder << ": a copy left under its hidden name";
        holding += fs::exists(folder + "/full.eml");
    }
    EXPECT_EQ(holding, accounts.size());
    EXPECT_EQ(Count(Log("receive"), "(filed before)"), 0u);
    EXPECT_TRUE(fs::is_empty(m_Drop + ".filing"));
}

TEST_F(FilingFromOutside, AServiceUserOutsideTheWritersGroupGetsItsMailOrIsToldWhy) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::geteuid() != 0)
        GTEST_SKIP() << "only root can run the service as another user";
    // The service runs as its own user, in the group of a drop folder that is not setgid; the mail server writes
    // with a primary group of its own (here root's), which the service's user is not in.
    ASSERT_EQ(std::system(("chown -R nobody:" + std::to_string(nobody->pw_gid) + " " + m_Root.Path()).c_str()), 0);
    ASSERT_EQ(::chmod(m_Drop.c_str(), 01770), 0);
    Start(nobody);
    // The drop writer gives its file the drop folder's group: filed.
    ASSERT_EQ(DropWriter({"demo@example.com"}, "Subject: through the group\n\nx\n"), 0);
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(m_Drop + "demo_example_com/") == 1; })) << Log("receive");
    // A file of the writer's own group stays, and the log says why, once, however often it is offered.
    const std::string locked = m_Root / "locked.eml";
    testsupport::WriteFile(locked, "To: demo@example.com\r\n\r\nlocked\r\n");
    ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0640), 0);
    fs::rename(locked, m_Drop + "locked.eml");
    const std::string told = "Mail file " + m_Drop +
                             "locked.eml cannot be read by the service's user nobody: it belongs to user root and "
                             "group root (mode 0640)";
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("receive"), told) == 1; })) << Log("receive");
    Stop();
    Start(nobody);
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("receive"), "Process Folder finished.") >= 2; }));
    EXPECT_TRUE(fs::exists(m_Drop + "locked.eml"));
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 1);
}

TEST_F(FilingFromOutside, AWriterThatPausesHalfWayIsWaitedForHoweverLong) {
    const struct passwd* nobody = LayOutForItsOwnUser();
    if (!nobody)
        GTEST_SKIP() << "only root can run the service as another user";
    const std::string head = "To: demo@example.com\r\nSubject: paused\r\n\r\nfirst half\r\n";
    const std::string tail = "second half\r\n";
    // One writer is half-way when the service starts, the other starts right after it; both pause for a good while
    // (a slow pipe, a busy disk) before they write the rest.
    const int before = BeginInPlace("before.eml", head);
    ASSERT_GE(before, 0);
    Start(nobody);
    const int after = BeginInPlace("after.eml", head);
    ASSERT_GE(after, 0);
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_EQ(FilesIn(m_Drop + "demo_example_com/"), 0u) << Log("receive");
    for (int fd : {before, after})
        EXPECT_TRUE(platform::WriteAll(fd, tail) && ::close(fd) == 0);
    ASSERT_TRUE(WaitUntil([&] { return DropFiles() == 0; })) << Log("receive");
    for (const char* name : {"before.eml", "after.eml"})
        EXPECT_EQ(testsupport::ReadFile(m_Drop + "demo_example_com/" + name), head + tail) << name;
}

TEST_F(FilingFromOutside, MailForNoAccountIsReadAndLoggedOnceUntilItChanges) {
    const struct passwd* nobody = LayOutForItsOwnUser();
    if (!nobody)
        GTEST_SKIP() << "only root can run the service as another user";
    // Messages for no account that wait in the drop folder, written a while ago, and one that its writer keeps
    // touching.
    std::vector<std::string> waiting;
    for (int i = 0; i < 50; ++i) {
        waiting.push_back(m_Drop + "waits" + std::to_string(i) + ".eml");
        testsupport::WriteFile(waiting.back(), "To: nobody@example.com\r\nSubject: for nobody\r\n\r\nx\r\n");
        struct timespec times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, waiting.back().c_str(), times, 0), 0);
    }
    const std::string touched = m_Drop + "touched.eml";
    testsupport::WriteFile(touched, "To: nobody@example.com\r\nSubject: touched\r\n\r\ny\r\n");
    Start(nobody);
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("receive"), "Process Folder finished.") == 1; }));
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(RunCommand("touch " + touched).status, 0);
    }
    // Each was read and told once, by the start's sweep: the file that is touched again and again is looked at by
    // itself, and brings no sweep of the whole folder.
    std::string log = Log("receive");
    EXPECT_EQ(Count(log, "Process Folder Started"), 1u);
    for (const std::string& path : waiting)
        EXPECT_EQ(Count(log, "ProcessFile " + path + " "), 1u) << path;
    EXPECT_GE(Count(log, "no account found for any of the destinations."), waiting.size());
    EXPECT_TRUE(fs::exists(touched));

    // A restart tells each once more.
    Stop();
    Start(nobody);
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("receive"), "Process Folder finished.") == 2; }));
    log = Log("receive");
    for (const std::string& path : waiting)
        EXPECT_EQ(Count(log, "ProcessFile " + path + " "), 2u) << path;
}

TEST_F(FilingFromOutside, MailThatCannotBeFiledStaysAndTheLogSaysWhyOnceForEachFile) {
    Start();
    struct Case {
        const char* name;
        const char* content;
        const char* why;
    };
    const char* const noRecipient = "it names no recipient (no address in an x-receiver, To, Cc or Bcc line)";
    const Case cases[] = {
        {"empty.eml", "", "it is empty, so it names no recipient"},
        {"onlyheader.eml", "From: sender@example.org\r\nSubject: s\r\nTo:\r\n", noRecipient},
        {"emptyenvelope.eml", "x-sender: sender@example.org\r\nx-receiver: \r\n", noRecipient},
        {"nobody.eml", "To: Jo <jo@example.org>, al@example.net\r\n\r\nx\r\n",
         "no account found for any of the destinations. It names 2 recipients, none of them an account's address"},
    };
    for (const Case& c : cases)
        DropByHand(c.name, c.content);
    auto told = [&](const Case& c) {
        return "Mail file " + m_Drop + c.name + " stays in the drop folder: " + c.why + "\n";
    };
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = Log("receive");
        return std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) { return Count(log, told(c)) > 0; });
    })) << Log("receive");
    // A restart offers them again: each is told once more, once, and nothing goes.
    Stop();
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Count(Log("receive"), "Process Folder finished.") >= 2; }));
    const std::string log = Log("receive");
    for (const Case& c : cases) {
        EXPECT_TRUE(fs::exists(m_Drop + c.name)) << c.name;
        EXPECT_EQ(Count(log, "Mail file " + m_Drop + c.name + " "), 2u) << c.name << " (once for each start)\n" << log;
        EXPECT_EQ(Count(log, told(c)), 2u) << c.name;
    }
}

TEST_F(FilingFromOutside, AHiddenCopyThatAKillLeftGoesOnceNoFilingCanOwnIt) {
    Configure({{"demo@example.com", kDemoPassword}, {"bob@example.com", kBobPassword}});
    Start();
    // A big message for both: demo's copy lies whole under its hidden name while bob's is still being written.
    const std::string header = "To: demo@example.com, bob@example.com\r\nSubject: big\r\n\r\n";
    testsupport::WriteFile(m_Root / "big.tmp", header);
    ASSERT_EQ(::truncate((m_Root / "big.tmp").c_str(), off_t(256) << 20), 0);
    fs::rename(m_Root / "big.tmp", m_Drop + "big.eml");
    const std::string demo = m_Drop + "demo_example_com/";
    std::string hidden;
    ASSERT_TRUE(WaitUntil([&] { return !(hidden = HiddenCopyIn(demo)).empty(); })) << Log("receive");
    // Held still to look, then killed outright.
    ::kill(m_Service, SIGSTOP);
    ASSERT_TRUE(fs::exists(demo + hidden)) << "the copy was named before the service could be stopped";
    Stop(SIGKILL);
    // Its writer takes the message back.
    fs::remove(m_Drop + "big.eml");

    // A copy younger than any filing could take may still be some filing's: it stays.
    auto sweptAfterStart = [&] {
        const size_t swept = Count(Log("receive"), "Process Folder finished.");
        Start();
        return WaitUntil([&] { return Count(Log("receive"), "Process Folder finished.") > swept; });
    };
    ASSERT_TRUE(sweptAfterStart());
    EXPECT_TRUE(fs::exists(demo + hidden));
    // Old enough, and no record names it: the next start's sweep removes it, and nothing else.
    struct timespec times[2] = {{::time(nullptr) - 2 * 3600, 0}, {::time(nullptr) - 2 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (demo + hidden).c_str(), times, 0), 0);
    testsupport::WriteFile(demo + ".filing-notes", "not a copy");
    ASSERT_EQ(::utimensat(AT_FDCWD, (demo + ".filing-notes").c_str(), times, 0), 0);
    Stop();
    ASSERT_TRUE(sweptAfterStart());
    EXPECT_FALSE(fs::exists(demo + hidden));
    EXPECT_EQ(Count(Log("receive"), "Removed " + demo + hidden + ": the copy of a filing cut short"), 1u)
        << Log("receive");
    EXPECT_TRUE(fs::exists(demo + ".filing-notes"));
    EXPECT_EQ(FilesIn(demo), 1u);
    EXPECT_EQ(FilesIn(m_Drop + "bob_example_com/"), 0u);
    EXPECT_EQ(Pop3("demo@example.com", "demo").count, 0);
}

}  // namespace
