// Filing drop files into the accounts' mailbox folders.
#include "mailstore/MailFileProcessor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "LogCapture.h"
#include "TestSupport.h"
#include "foundation/AccountsManager.h"
#include "foundation/ConfigFormat.h"
#include "foundation/FileDigest.h"
#include "foundation/ServerConfig.h"
#include "mailstore/Destinations.h"
#include "mailstore/MailBox.h"
#include "mailstore/MailStore.h"
#include "mailstore/Message.h"
#include "mailstore/MimePart.h"
#include "platform/FileDescriptor.h"

namespace {

namespace fs = std::filesystem;

class MailFileProcessorTest : public ::testing::Test {
  protected:
    MailFileProcessorTest() {
        drop = root / "drop/";
        fs::create_directories(drop);
        config.m_StoreFolder = drop;
        config.InitDefaultDestinationHeaders();
        config.AddDestinationHeader(CustomPreparsed{1, "x-receiver", 1});
        for (const char* address : {"a@example.com", "b@example.com", "postmaster@other.org", "c@other.org"}) {
            auto account = std::make_unique<CAccounts>(address);
            account->m_Address = address;
            account->SetDataFolder(drop + account->m_MailboxName + "/");
            accounts.Add(std::move(account));
        }
        // The accounts' mailboxes, as the service makes them when its configuration loads.
        mailStore.Load(accounts, drop, log.Log());
    }

    std::string Folder(const std::string& mailbox) { return drop + mailbox + "/"; }
    std::string Drop(const std::string& name, const std::string& content) {
        testsupport::WriteFile(drop + name, content);
        return drop + name;
    }
    bool Holds(const std::string& mailbox, const std::string& name) { return fs::exists(Folder(mailbox) + name); }

    testsupport::TempRoot root;
    testsupport::LogCapture log;
    std::string drop;
    CServerConfig config;
    CAccountsManager accounts;
    CMailStore mailStore;
};

struct FilingCase {
    const char* name;
    const char* headers;
    std::vector<std::string> expected;                // mailboxes that receive the message
    const char* filed = nullptr;                      // the copy's header, when not the drop file's
    std::map<std::string, std::string> filedIn = {};  // the copy's header in one mailbox, when not `filed`
};

TEST_F(MailFileProcessorTest, FilesIntoEveryAddressedMailbox) {
    const FilingCase cases[] = {
        {"to", "To: a@example.com\r\n", {"a_example_com"}},
        {"to and cc",
         "To: \"Ann\" <a@example.com>, \"Bob\" <b@example.com>\r\nCc: A@Example.com\r\n",
         {"a_example_com", "b_example_com"}},
        {"semicolons", "To: a@example.com; b@example.com\r\n", {"a_example_com", "b_example_com"}},
        {"bcc", "To: x@nowhere.net\r\nBcc: b@example.com\r\n", {"b_example_com"}},
        {"folded", "To: x@nowhere.net,\r\n\tb@example.com\r\n", {"b_example_com"}},
        {"envelope only", "x-sender: s@out.net\r\nx-receiver: b@example.com\r\nSubject: hi\r\n", {"b_example_com"}},
        {"rcpt wins", "X-Tarvik-RCPT: a@example.com\r\nTo: b@example.com\r\n", {"a_example_com"}},
        // The header comes with the message: where the envelope exists, it cannot name a mailbox the server
        // did not accept the message for.
        {"rcpt outside envelope", "x-receiver: b@example.com\r\nX-Tarvik-RCPT: a@example.com\r\n", {"b_example_com"}},
        // Nor can it take a recipient of the envelope away: the server may have accepted it for an alias.
        {"rcpt inside envelope",
         "x-receiver: a@example.com\r\nx-receiver: b@example.com\r\nX-Tarvik-RCPT: a@example.com\r\n",
         {"a_example_com", "b_example_com"},
         nullptr,
         {{"a_example_com", "x-receiver: a@example.com\r\nX-Tarvik-RCPT: a@example.com\r\n"},
          {"b_example_com", "x-receiver: b@example.com\r\nX-Tarvik-RCPT: a@example.com\r\n"}}},
        // A field that names no account leaves the decision to the other rules, and the message is not stuck.
        {"rcpt of no account in the envelope",
         "x-receiver: a@example.com\r\nx-receiver: bogus@example.com\r\nX-Tarvik-RCPT: bogus@example.com\r\n",
         {"a_example_com"},
         "x-receiver: a@example.com\r\nX-Tarvik-RCPT: bogus@example.com\r\n"},
        {"rcpt of no account", "X-Tarvik-RCPT: nobody@example.com\r\nTo: b@example.com\r\n", {"b_example_com"}},
        // Only exact addresses match; a postmaster account is no catch-all of its domain.
        {"postmaster no catch-all", "To: z@other.org\r\n", {}},
        // The postmaster account comes first in the table: c's own mail still goes to c.
        {"own account after postmaster", "To: c@other.org\r\n", {"c_other_org"}},
        {"unknown", "To: nobody@example.com\r\n", {}},
        {"invalid address", "To: a@example\r\n", {}},
        {"lf line ends",
         "To: b@example.com\nSubject: lf only\n",
         {"b_example_com"},
         "To: b@example.com\r\nSubject: lf only\r\n"},
        // The envelope is the leading block of x-sender and x-receiver lines; an X-Receiver field of the message
        // never widens it, so the envelope recipient always gets the message.
        {"own x-receiver after the envelope",
         "x-sender: s@out.net\r\nx-receiver: a@example.com\r\nReceived: by tarvik-dropwriter; now\r\n"
         "X-Receiver: x@nowhere.net\r\nX-Tarvik-RCPT: x@nowhere.net\r\n",
         {"a_example_com"}},
        {"own x-receiver further down",
         "x-receiver: a@example.com\r\nSubject: s\r\nX-Receiver: b@example.com\r\nX-Tarvik-RCPT: b@example.com\r\n",
         {"a_example_com", "b_example_com"},
         nullptr,
         {{"b_example_com", "Subject: s\r\nX-Receiver: b@example.com\r\nX-Tarvik-RCPT: b@example.com\r\n"}}},
    };
    int n = 0;
    for (const FilingCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "M" + std::to_string(n++) + ".eml";
        std::string path = Drop(name, std::string(c.headers) + "\r\nbody\r\n");
        CMailFileProcessor processor(config, mailStore, log.Log());
        EXPECT_EQ(processor.ProcessFile(path), 0);
        for (const char* mailbox : {"a_example_com", "b_example_com", "postmaster_other_org", "c_other_org"}) {
            bool wanted = std::find(c.expected.begin(), c.expected.end(), mailbox) != c.expected.end();
            EXPECT_EQ(Holds(mailbox, name), wanted) << mailbox;
            if (wanted) {
                const auto own = c.filedIn.find(mailbox);
                const std::string header = own != c.filedIn.end() ? own->second : c.filed ? c.filed : c.headers;
                EXPECT_EQ(testsupport::ReadFile(Folder(mailbox) + name), header + "\r\nbody\r\n");
            }
        }
        // The drop file goes exactly when the message was filed somewhere.
        EXPECT_EQ(fs::exists(path), c.expected.empty());
    }
    EXPECT_GE(log.Count(" stays in the drop folder: "), 3);
}

TEST_F(MailFileProcessorTest, EachCopyNamesOnlyTheEnvelopeRecipientsOfItsMailbox) {
    // Carol and bob have folders of their own; a domain account takes all of team.test; x and y share one folder.
    CAccountsManager table;
    auto add = [&](const char* address, const char* folder, bool domain) {
        auto account = std::make_unique<CAccounts>(address);
        account->m_Address = address;
        account->m_DomainMatch = domain ? 1 : 0;
        account->SetDataFolder(drop + folder + "/");
        table.Add(std::move(account));
    };
    add("carol@example.com", "carol", false);
    add("bob@example.com", "bob", false);
    add("team.test", "team", true);
    add("x@shared.test", "shared", false);
    add("y@shared.test", "shared", false);
    CMailStore store;
    store.Load(table, drop, log.Log());
    CMailFileProcessor processor(config, store, log.Log());

    const std::string trace = "Received: by tarvik-dropwriter; now\r\n";
    struct Case {
        const char* what;
        std::string text;
        std::map<std::string, std::string> filed;  // folder: its copy
    };
    const Case cases[] = {
        // Bob is a blind copy: carol's copy must not tell her, nor bob's tell him who else it went to.
        {"blind copy",
         "x-sender: s@out.net\r\nx-receiver: carol@example.com\r\nx-receiver: bob@example.com\r\n" + trace +
             "To: carol@example.com\r\n\r\nbody\r\n",
         {{"carol", "x-sender: s@out.net\r\nx-receiver: carol@example.com\r\n" + trace +
                        "To: carol@example.com\r\n\r\nbody\r\n"},
          {"bob", "x-sender: s@out.net\r\nx-receiver: bob@example.com\r\n" + trace +
                      "To: carol@example.com\r\n\r\nbody\r\n"}}},
        // Lines that end in LF alone are made CR LF around the lines left out, and a last line gets its line end.
        {"lf lines",
         "x-sender: s@out.net\nx-receiver: bob@example.com\nx-receiver: carol@example.com\nSubject: lf\n\nno end",
         {{"carol", "x-sender: s@out.net\r\nx-receiver: carol@example.com\r\nSubject: lf\r\n\r\nno end\r\n"},
          {"bob", "x-sender: s@out.net\r\nx-receiver: bob@example.com\r\nSubject: lf\r\n\r\nno end\r\n"}}},
        // A domain account keeps every line of its domain; a folded line goes whole.
        {"domain account",
         "x-receiver: one@team.test\r\nx-receiver: carol@example.com\r\nx-receiver:\r\n two@TEAM.test\r\n" + trace +
             "\r\nx\r\n",
         {{"team", "x-receiver: one@team.test\r\nx-receiver:\r\n two@TEAM.test\r\n" + trace + "\r\nx\r\n"},
          {"carol", "x-receiver: carol@example.com\r\n" + trace + "\r\nx\r\n"}}},
        // Accounts that share a folder share one copy, with the lines of both.
        {"shared folder",
         "x-receiver: x@shared.test\r\nx-receiver: carol@example.com\r\nx-receiver: y@shared.test\r\n" + trace +
             "\r\ns\r\n",
         {{"shared", "x-receiver: x@shared.test\r\nx-receiver: y@shared.test\r\n" + trace + "\r\ns\r\n"},
          {"carol", "x-receiver: carol@example.com\r\n" + trace + "\r\ns\r\n"}}},
        // A line that names two recipients, or one of no account, tells of another: no copy keeps it.
        {"lines of several or of none",
         "x-receiver: carol@example.com, bob@example.com\r\nx-receiver: nobody@example.com\r\n"
         "x-receiver: bob@example.com\r\n" +
             trace + "\r\nn\r\n",
         {{"carol", trace + "\r\nn\r\n"}, {"bob", "x-receiver: bob@example.com\r\n" + trace + "\r\nn\r\n"}}},
        // Nothing but the envelope: a copy that leaves out the last line ends in the line end before it.
        {"envelope alone",
         "x-receiver: carol@example.com\r\nx-receiver: bob@example.com\r\n",
         {{"carol", "x-receiver: carol@example.com\r\n"}, {"bob", "x-receiver: bob@example.com\r\n"}}},
        // Without an envelope every copy is the drop file's bytes.
        {"no envelope",
         "To: carol@example.com, bob@example.com\r\n\r\nplain\r\n",
         {{"carol", "To: carol@example.com, bob@example.com\r\n\r\nplain\r\n"},
          {"bob", "To: carol@example.com, bob@example.com\r\n\r\nplain\r\n"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "V" + std::to_string(n++) + ".eml";
        EXPECT_EQ(processor.FileDropFile(Drop(name, c.text)), CMailFileProcessor::Outcome::Filed);
        for (const char* folder : {"carol", "bob", "team", "shared"}) {
            const auto wanted = c.filed.find(folder);
            EXPECT_EQ(Holds(folder, name), wanted != c.filed.end()) << folder;
            if (wanted != c.filed.end()) {
                EXPECT_EQ(testsupport::ReadFile(Folder(folder) + name), wanted->second) << folder;
            }
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder("shared")), fs::directory_iterator()), 1);
}

TEST_F(MailFileProcessorTest, ACopyThatCannotKeepItsNameGetsOneOfTheDropWritersForm) {
    const std::regex writerForm("[0-9A-F]{32}\\.eml");
    fs::create_directories(Folder("a_example_com"));
    testsupport::WriteFile(Folder("a_example_com") + "X.eml", "an older message\r\n");
    const std::string text = "To: a@example.com, b@example.com\r\n\r\nnew\r\n";
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::string> keep;  // mailboxes where the copy keeps the drop file's name
    };
    const Case cases[] = {
        {"name taken by another message", "X.eml", {"b_example_com"}},
        {"blank", "with blank.eml", {}},
        {"reply injection", "a\r\n.\r\n+OK injected.eml", {}},
        {"control character", std::string("bell\a.eml"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Drop(c.name, text);
        CMailFileProcessor processor(config, mailStore, log.Log());
        EXPECT_EQ(processor.ProcessFile(path), 0);
        EXPECT_FALSE(fs::exists(path)) << "no message is left behind for its name";
        std::set<std::string> given;
        for (const char* mailbox : {"a_example_com", "b_example_com"}) {
            bool keeps = std::find(c.keep.begin(), c.keep.end(), mailbox) != c.keep.end();
            for (const auto& entry : fs::directory_iterator(Folder(mailbox))) {
                const std::string name = entry.path().filename();
                if (name == "X.eml" && testsupport::ReadFile(entry.path()) != text)
                    continue;  // the older message, untouched
                if (keeps) {
                    EXPECT_EQ(name, c.name);
                } else {
                    EXPECT_TRUE(std::regex_match(name, writerForm)) << name;
                    given.insert(name);
                }
                EXPECT_EQ(testsupport::ReadFile(entry.path()), text);
                fs::remove(entry.path());
            }
        }
        // The name comes from the drop file, so an offer cut short and made again finds its copy under it.
        EXPECT_LE(given.size(), 1u);
    }
    EXPECT_EQ(testsupport::ReadFile(Folder("a_example_com") + "X.eml"), "an older message\r\n");
    EXPECT_EQ(log.Count("holds another message of its name"), 1);
    EXPECT_EQ(log.Count("its name is not fit for a mailbox"), 6);
}

TEST_F(MailFileProcessorTest, EachAccountGetsAMessageOnceHoweverOftenItIsOffered) {
    // b's folder is not the service user's own, so the drop file has to stay; a keeps its copy only until its
    // reader deletes it.
    fs::create_directories(Folder("b_example_com"));
    ASSERT_EQ(::chown(Folder("b_example_com").c_str(), 65534, 65534), 0);
    const std::string text = "To: a@example.com, b@example.com\r\n\r\nonce\r\n";
    std::string path = Drop("O.eml", text);
    CMailFileProcessor processor(config, mailStore, log.Log());
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    EXPECT_TRUE(Holds("a_example_com", "O.eml"));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(processor.IsPending("O.eml")) << "a passing failure is offered again whatever the file's age";
    EXPECT_EQ(log.Count("Mailbox folder " + Folder("b_example_com") +
                        " of b_example_com is not used: it belongs to "
                        "user 65534"),
              1);

    fs::remove(Folder("a_example_com") + "O.eml");
    for (int offer = 0; offer < 3; ++offer) {
        CMailFileProcessor again(config, mailStore, log.Log());  // as after a restart
        EXPECT_EQ(again.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    }
    EXPECT_FALSE(Holds("a_example_com", "O.eml")) << "filed again after its reader deleted it";

    ASSERT_EQ(::chown(Folder("b_example_com").c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Filed);
    EXPECT_TRUE(Holds("b_example_com", "O.eml"));
    EXPECT_FALSE(Holds("a_example_com", "O.eml"));
    EXPECT_FALSE(processor.IsPending("O.eml"));
    // The record went with the drop file: a later message of the same name is filed for everyone.
    EXPECT_TRUE(fs::is_empty(drop + ".filing"));
    fs::remove(Folder("b_example_com") + "O.eml");
    path = Drop("O.eml", text + "later\r\n");
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Filed);
    EXPECT_TRUE(Holds("a_example_com", "O.eml"));
    EXPECT_TRUE(Holds("b_example_com", "O.eml"));
}

TEST_F(MailFileProcessorTest, ARecordLeftBehindNeverSpeaksForAnotherFile) {
    fs::create_directories(Folder("b_example_com"));
    ASSERT_EQ(::chown(Folder("b_example_com").c_str(), 65534, 65534), 0);
    std::string path = Drop("S.eml", "To: a@example.com, b@example.com\r\n\r\nfirst\r\n");
    CMailFileProcessor processor(config, mailStore, log.Log());
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    // The records are in a folder of the drop folder that is the service user's alone.
    const std::string records = drop + ".filing/";
    struct stat st {};
    ASSERT_EQ(::lstat(records.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(records))
        names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u);
    const std::string record = records + names[0];

    // Someone removes the stuck drop file by hand and a new message of that name comes.
    fs::remove(path);
    fs::remove(Folder("a_example_com") + "S.eml");
    path = Drop("S.eml", "To: a@example.com\r\n\r\nsecond, longer\r\n");
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Filed);
    EXPECT_EQ(testsupport::ReadFile(Folder("a_example_com") + "S.eml"), "To: a@example.com\r\n\r\nsecond, longer\r\n");
    fs::remove(Folder("a_example_com") + "S.eml");

    // A record whose drop file is gone goes (the sweep asks); one of a waiting drop file stays.
    ASSERT_EQ(::chown(Folder("b_example_com").c_str(), 65534, 65534), 0);
    path = Drop("S.eml", "To: a@example.com, b@example.com\r\n\r\nwaits\r\n");
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    EXPECT_TRUE(fs::exists(record)) << "the same name, so the same record";
    testsupport::WriteFile(records + "stray", "no record");
    processor.RemoveStaleRecords();
    EXPECT_TRUE(fs::exists(record));
    EXPECT_FALSE(fs::exists(records + "stray"));
    // However many accounts it notes (a message for a thousand of them): only its first line tells whose it is.
    {
        std::ofstream more(record, std::ios::app);
        for (int i = 0; i < 1200; ++i)
            more << "a-long-address-of-the-kind-a-large-list-has-" << i << "@example.com\n";
    }
    ASSERT_GT(fs::file_size(record), 64u * 1024);
    processor.RemoveStaleRecords();
    EXPECT_TRUE(fs::exists(record)) << "a long record of a waiting drop file is no stale record";
    fs::remove(path);
    processor.RemoveStaleRecords();
    EXPECT_FALSE(fs::exists(record));

    // A record folder put in place by someone else is never used: the message waits.
    fs::remove_all(records);
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", drop + ".filing");
    path = Drop("T.eml", "To: a@example.com, b@example.com\r\n\r\nwaits too\r\n");
    CMailFileProcessor fresh(config, mailStore, log.Log());
    EXPECT_EQ(fresh.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_EQ(log.Count("The filing record folder " + drop + ".filing is not used: \".filing\" is a symbolic link"), 1);

    // A message that every mailbox takes at once needs no record: the record folder's trouble does not hold it.
    path = Drop("U.eml", "To: a@example.com\r\n\r\nneeds no record\r\n");
    EXPECT_EQ(fresh.FileDropFile(path), CMailFileProcessor::Outcome::Filed);
    EXPECT_TRUE(Holds("a_example_com", "U.eml"));
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

TEST_F(MailFileProcessorTest, AnOfferAfterACrashFinishesWhatTheRecordNotes) {
    // What a kill leaves between the steps of one filing: an account noted in the record whose copy still waits
    // under its hidden name, one noted whose copy its reader has deleted since, and one not noted whose copy was
    // written but never noted.
    fs::create_directories(Folder("a_example_com"));
    fs::create_directories(Folder("b_example_com"));
    fs::create_directories(Folder("c_other_org"));
    const std::string text = "To: a@example.com, b@example.com, c@other.org\r\n\r\nkilled\r\n";
    const std::string path = Drop("K.eml", text);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const std::string record = DigestBytesHex("SHA256", "K.eml", 5).substr(0, 32);
    auto hidden = [](const std::string& address) {
        const std::string both = "K.eml" + std::string(1, '\0') + address;
        return ".filing-" + DigestBytesHex("SHA256", both.data(), both.size()).substr(0, 32);
    };
    fs::create_directories(drop + ".filing");
    ::chmod((drop + ".filing").c_str(), 0700);
    testsupport::WriteFile(drop + ".filing/" + record,
                           "4b2e656d6c " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + " " + std::to_string(st.st_mtim.tv_nsec) +
                               "\na@example.com\nb@example.com\n");
    testsupport::WriteFile(Folder("a_example_com") + hidden("a@example.com"), text);
    testsupport::WriteFile(Folder("c_other_org") + hidden("c@other.org"), text.substr(0, 10));

    CMailFileProcessor processor(config, mailStore, log.Log());
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Filed);
    EXPECT_EQ(testsupport::ReadFile(Folder("a_example_com") + "K.eml"), text);
    EXPECT_FALSE(Holds("b_example_com", "K.eml")) << "filed again after its reader deleted it";
    EXPECT_EQ(testsupport::ReadFile(Folder("c_other_org") + "K.eml"), text);
    for (const char* mailbox : {"a_example_com", "b_example_com", "c_other_org"})
        EXPECT_EQ(std::distance(fs::directory_iterator(Folder(mailbox)), fs::directory_iterator()),
                  mailbox[0] == 'b' ? 0 : 1)
            << mailbox << ": nothing is left under a hidden name";
    EXPECT_TRUE(fs::is_empty(drop + ".filing"));
}

TEST_F(MailFileProcessorTest, OnlyOldHiddenCopiesThatNoRecordNamesAreRemoved) {
    CMailFileProcessor processor(config, mailStore, log.Log());
    // A message that waits for b, whose folder is another user's: its record names it.
    fs::create_directories(Folder("b_example_com"));
    ASSERT_EQ(::chown(Folder("b_example_com").c_str(), 65534, 65534), 0);
    ASSERT_EQ(processor.FileDropFile(Drop("W.eml", "To: a@example.com, b@example.com\r\n\r\nwaits\r\n")),
              CMailFileProcessor::Outcome::Incomplete);
    fs::create_directories(Folder("c_other_org"));
    auto hidden = [](const std::string& dropName, const std::string& address) {
        const std::string both = dropName + std::string(1, '\0') + address;
        return ".filing-" + DigestBytesHex("SHA256", both.data(), both.size()).substr(0, 32);
    };
    enum class Made { File, Folder, Link, OthersFile };
    struct Entry {
        const char* what;
        std::string path;
        Made kind;
        bool old;
        bool removed;
    };
    const std::string a = Folder("a_example_com");
    const Entry entries[] = {
        {"no record names it", a + hidden("G1.eml", "a@example.com"), Made::File, true, true},
        {"in another mailbox", Folder("c_other_org") + hidden("G2.eml", "c@other.org"), Made::File, true, true},
        {"young: a filing may own it", a + hidden("G3.eml", "a@example.com"), Made::File, false, false},
        {"its drop file waits", a + hidden("W.eml", "a@example.com"), Made::File, true, false},
        {"not of the hidden form", a + ".filing-notes", Made::File, true, false},
        {"a mail file", a + "M.eml", Made::File, true, false},
        {"a folder", a + hidden("G4.eml", "a@example.com"), Made::Folder, true, false},
        {"a link", a + hidden("G5.eml", "a@example.com"), Made::Link, true, false},
        {"another user's", a + hidden("G6.eml", "a@example.com"), Made::OthersFile, true, false},
        {"in a folder the service does not use", Folder("b_example_com") + hidden("G7.eml", "b@example.com"),
         Made::File, true, false},
        {"in the drop folder", drop + hidden("G8.eml", "a@example.com"), Made::File, true, false},
    };
    const struct timespec longAgo = {::time(nullptr) - 2 * 3600, 0};
    const struct timespec times[2] = {longAgo, longAgo};
    for (const Entry& e : entries) {
        if (e.kind == Made::Folder)
            fs::create_directories(e.path);
        else if (e.kind == Made::Link)
            fs::create_symlink(a + "M.eml", e.path);
        else
            testsupport::WriteFile(e.path, "copy");
        if (e.kind == Made::OthersFile) {
            ASSERT_EQ(::chown(e.path.c_str(), 65534, 65534), 0);
        }
        if (e.old) {
            ASSERT_EQ(::utimensat(AT_FDCWD, e.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << e.what;
        }
    }
    processor.RemoveLeftoverCopies();
    for (const Entry& e : entries) {
        struct stat st {};
        EXPECT_EQ(::lstat(e.path.c_str(), &st) != 0, e.removed) << e.what;
        EXPECT_EQ(log.Count("Removed " + e.path + ": the copy of a filing cut short"), e.removed ? 1 : 0) << e.what;
    }
}

TEST_F(MailFileProcessorTest, EveryRecipientOfALongFieldCountsAndAHeaderBeyondTheCapIsKept) {
    std::string to = "To: ";
    for (int i = 0; i < 300; ++i)
        to += "Someone " + std::to_string(i) + " <someone" + std::to_string(i) + "@nowhere.net>, ";
    std::string path = Drop("L.eml", to + "b@example.com\r\n\r\nlong\r\n");
    ASSERT_GT(to.size(), kMimeValueMax);
    CMailFileProcessor processor(config, mailStore, log.Log());
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Filed);
    EXPECT_TRUE(Holds("b_example_com", "L.eml"));

    // Recipients among fields that are passed over cannot be known: the message stays, and the log says why.
    std::string header = "To: a@example.com\r\n";
    for (size_t i = 0; i < kMimeMaxFields; ++i)
        header += "X-Filler: " + std::to_string(i) + "\r\n";
    path = Drop("H.eml", header + "Cc: b@example.com\r\n\r\nbody\r\n");
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Capped);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(Holds("a_example_com", "H.eml"));
    EXPECT_EQ(log.Count("Mail file " + path + " is kept: its header holds more than the 4096 fields that are read"), 1);

    // Only the header is read, and only so much of it: a longer one is kept as well; a body of any length is not.
    path = Drop("B.eml", "To: a@example.com\r\nX-Filler: " + std::string(kMimeMaxHeaderBytes, 'x') +
                             "\r\nCc: b@example.com\r\n\r\nbody\r\n");
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Capped);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(Holds("a_example_com", "B.eml"));
    EXPECT_EQ(log.Count("Mail file " + path + " is kept: its header is longer than the 4194304 bytes that are read"),
              1);
    const std::string longBody = "To: a@example.com\r\n\r\n" + std::string(kMimeMaxHeaderBytes + 10, 'b') + "\r\n";
    path = Drop("D.eml", longBody);
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Filed);
    EXPECT_EQ(testsupport::ReadFile(Folder("a_example_com") + "D.eml"), longBody);
}

TEST_F(MailFileProcessorTest, OnlyRegularFilesOfTheStoreFolderAreHandled) {
    CMailFileProcessor processor(config, mailStore, log.Log());
    // A file in a subfolder (a mailbox inside the drop folder) is not the store folder's.
    fs::create_directories(Folder("a_example_com"));
    testsupport::WriteFile(Folder("a_example_com") + "S.eml", "To: b@example.com\r\n\r\n");
    EXPECT_EQ(processor.ProcessFile(Folder("a_example_com") + "S.eml"), 1);
    EXPECT_EQ(processor.ProcessFile(""), 1);
    // A symbolic link in the drop folder is never followed.
    std::string secret = root / "secret.txt";
    testsupport::WriteFile(secret, "To: b@example.com\r\n\r\nsecret\r\n");
    ASSERT_EQ(::symlink(secret.c_str(), (drop + "L.eml").c_str()), 0);
    EXPECT_EQ(processor.ProcessFile(drop + "L.eml"), 1);
    EXPECT_FALSE(Holds("b_example_com", "L.eml"));
    EXPECT_TRUE(fs::exists(secret));
}

TEST_F(MailFileProcessorTest, CopiesAppearWholeAndLeaveNoTemporaryFiles) {
    // Both ways of writing a copy: as a file of no name, and through a temporary name.
    for (bool nameless : {true, false}) {
        SCOPED_TRACE(nameless ? "nameless" : "temporary name");
        fs::remove_all(Folder("a_example_com"));
        std::string body = std::string(3 * 1024 * 1024, 'x') + "\r\n";
        std::string path = Drop("BIG.eml", "To: a@example.com\r\n\r\n" + body);
        CMailFileProcessor processor(config, mailStore, log.Log());
        processor.m_NamelessCopies = nameless;
        EXPECT_EQ(processor.ProcessFile(path), 0);
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(Folder("a_example_com")))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"BIG.eml"});
        EXPECT_EQ(fs::file_size(Folder("a_example_com") + "BIG.eml"), body.size() + 21);
        struct stat st {};
        ASSERT_EQ(::stat(Folder("a_example_com").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        // A second pass finds the same bytes under the name: delivered, never a second file.
        path = Drop("BIG.eml", "To: a@example.com\r\n\r\n" + body);
        EXPECT_EQ(processor.ProcessFile(path), 0);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(std::distance(fs::directory_iterator(Folder("a_example_com")), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(log.Count("(already delivered)"), 2);
}

TEST_F(MailFileProcessorTest, AMailboxFolderChangedBetweenMessagesIsLookedAtAgain) {
    // One processor files one message after the other, as the service does: what it learnt of a folder before
    // must not outlive a change of the folder.
    CMailFileProcessor processor(config, mailStore, log.Log());
    const std::string a = Folder("a_example_com");
    EXPECT_EQ(processor.FileDropFile(Drop("1.eml", "To: a@example.com\r\n\r\none\r\n")),
              CMailFileProcessor::Outcome::Filed);
    ASSERT_TRUE(Holds("a_example_com", "1.eml"));

    // Moved away and replaced by a link to a folder elsewhere: neither the old folder nor the link's target gets it.
    fs::rename(a, root / "moved");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", drop + "a_example_com");
    std::string path = Drop("2.eml", "To: a@example.com\r\n\r\ntwo\r\n");
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_FALSE(fs::exists(root / "moved/2.eml"));

    // Removed: made anew. Others may write into it: not used.
    fs::remove(drop + "a_example_com");
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Filed);
    EXPECT_TRUE(Holds("a_example_com", "2.eml"));
    fs::permissions(a, fs::perms::group_write, fs::perm_options::add);
    path = Drop("3.eml", "To: a@example.com\r\n\r\nthree\r\n");
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    EXPECT_FALSE(Holds("a_example_com", "3.eml"));
    EXPECT_EQ(log.Count("Mailbox folder " + a + " of a_example_com is not used: others may write into it"), 1);
}

TEST_F(MailFileProcessorTest, CopiesKeepEveryByteOfTheDropFile) {
    // The parser reads up to a zero byte; the copy must not stop there.
    std::string content = "To: a@example.com\r\n\r\nbefore";
    content += '\0';
    content += "after\r\n";
    std::string path = Drop("Z.eml", content);
    CMailFileProcessor processor(config, mailStore, log.Log());
    EXPECT_EQ(processor.ProcessFile(path), 0);
    EXPECT_EQ(testsupport::ReadFile(Folder("a_example_com") + "Z.eml"), content);
}

TEST_F(MailFileProcessorTest, AnOpenFileNoLongerInTheDropFolderIsNotFiled) {
    // A pass that opened the file before another pass filed and removed it must not file it again.
    std::string path = Drop("G.eml", "To: a@example.com\r\n\r\nx\r\n");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CMailFileProcessor processor(config, mailStore, log.Log());
    EXPECT_EQ(processor.ProcessFile(path, fd), 0);
    EXPECT_TRUE(Holds("a_example_com", "G.eml"));
    fs::remove(Folder("a_example_com") + "G.eml");
    EXPECT_EQ(processor.ProcessFile(path, fd), 1);
    EXPECT_FALSE(Holds("a_example_com", "G.eml"));
    ::close(fd);
}

TEST_F(MailFileProcessorTest, AnOpenFileWhoseNameAnotherFileTookIsKeptAndFiledOnce) {
    // Two passes opened the drop file; then a writer renamed another file onto its name. The open file has no name
    // left: it is kept under a name of its own and filed, once, and the other file in its turn.
    const std::string path = Drop("same.eml", "To: a@example.com\r\nSubject: held\r\n\r\nheld\r\n");
    platform::FileDescriptor first(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    platform::FileDescriptor second(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first && second);
    testsupport::WriteFile(root / "other.tmp", "To: b@example.com\r\nSubject: other\r\n\r\nother\r\n");
    fs::rename(root / "other.tmp", path);
    CMailFileProcessor processor(config, mailStore, log.Log());
    EXPECT_EQ(processor.ProcessFile(path, first.Get()), 0);
    EXPECT_EQ(processor.ProcessFile(path, second.Get()), 1);
    EXPECT_EQ(processor.ProcessFile(path), 0);
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator(Folder("a_example_com")))
        held.push_back(testsupport::ReadFile(entry.path()));
    EXPECT_EQ(held, std::vector<std::string>{"To: a@example.com\r\nSubject: held\r\n\r\nheld\r\n"});
    EXPECT_TRUE(Holds("b_example_com", "same.eml"));
    for (const auto& entry : fs::directory_iterator(drop))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    EXPECT_NE(log.Text().find("Mail file " + path + " lost its name to another file while it was being filed"),
              std::string::npos)
        << log.Text();
}

TEST_F(MailFileProcessorTest, AnOpenFileWhoseNameWasTakenOnAFullDiskIsFiledOnceThereIsRoom) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can mount the small file system that the drop folder needs here";
    // The drop folder's file system is full when a writer renames another file onto the name of the one a pass holds
    // open: the held file can be neither kept under a name of its own nor filed then. The processor holds it, and
    // keeps and files it once there is room, once however often it is tried; the other file is filed in its turn.
    if (::mount("tmpfs", drop.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "a file system cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{drop};
    std::string message = "To: a@example.com\r\nSubject: held\r\n\r\n";
    for (int i = 0; i < 1024; ++i)
        message += std::string(62, 'h') + "\r\n";
    const std::string path = Drop("same.eml", message);
    platform::FileDescriptor first(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    platform::FileDescriptor second(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first && second);
    testsupport::WriteFile(drop + "other.tmp", "To: b@example.com\r\nSubject: other\r\n\r\nother\r\n");
    fs::rename(drop + "other.tmp", path);
    {
        platform::FileDescriptor filler(::open((drop + "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler);
        const std::string page(4096, 'f');
        while (::write(filler.Get(), page.data(), page.size()) > 0) {
        }
    }
    CMailFileProcessor processor(config, mailStore, log.Log());
    EXPECT_EQ(processor.ProcessFile(path, first.Get()), 0);
    EXPECT_EQ(processor.ProcessFile(path, second.Get()), 0);
    // The offers end; nothing else holds the message now.
    first.Reset();
    second.Reset();
    EXPECT_FALSE(Holds("a_example_com", "same.eml"));
    EXPECT_NE(log.Text().find("Mail file " + path +
                              " lost its name to another file and could not be filed; the "
                              "service holds it open"),
              std::string::npos)
        << log.Text();

    processor.KeepHeldAgain();  // still no room: it stays held
    fs::remove(drop + "filler");
    processor.KeepHeldAgain();
    processor.KeepHeldAgain();
    EXPECT_EQ(processor.ProcessFile(path), 0);
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator(Folder("a_example_com")))
        held.push_back(testsupport::ReadFile(entry.path()));
    EXPECT_EQ(held, std::vector<std::string>{message});
    EXPECT_TRUE(Holds("b_example_com", "same.eml"));
    for (const auto& entry : fs::directory_iterator(drop))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(MailFileProcessorTest, ConcurrentPassesFileOnce) {
    // The watcher and the sweep may offer the same files at once: each message lands once per account.
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i)
        paths.push_back(Drop("C" + std::to_string(i) + ".eml",
                             "To: a@example.com, b@example.com\r\n\r\n" + std::to_string(i) + "\r\n"));
    CMailFileProcessor processor(config, mailStore, log.Log());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (const std::string& path : paths)
                processor.ProcessFile(path);
        });
    for (auto& thread : threads)
        thread.join();
    for (const char* mailbox : {"a_example_com", "b_example_com"}) {
        size_t count = 0;
        for (auto& entry : fs::directory_iterator(Folder(mailbox))) {
            (void)entry;
            ++count;
        }
        EXPECT_EQ(count, paths.size()) << mailbox;
    }
    for (const std::string& path : paths)
        EXPECT_FALSE(fs::exists(path));
    // No two passes ever held one file: none found a copy that another pass had just made.
    EXPECT_EQ(log.Count("Found mail for "), static_cast<int>(2 * paths.size()));
    EXPECT_EQ(log.Count("(already delivered)"), 0);
}

TEST_F(MailFileProcessorTest, CopiesEndEveryLineInCrLf) {
    // The converting copy reads 128 KiB at a time: a CR LF cut in two there is one line end, not two.
    const size_t block = 128 * 1024;
    const std::string head = "To: a@example.com\n\n";
    const std::string run(block - head.size() - 1, 'x');
    struct Case {
        const char* what;
        std::string text;
        std::string filed;
    };
    const Case cases[] = {
        {"lf throughout", "To: a@example.com\nSubject: s\n\n.dot\n.\nend\n",
         "To: a@example.com\r\nSubject: s\r\n\r\n.dot\r\n.\r\nend\r\n"},
        {"crlf header, lf body", "To: a@example.com\r\n\r\nbody\nmore\r\nlast",
         "To: a@example.com\r\n\r\nbody\r\nmore\r\nlast\r\n"},
        // A last line without its line end gets one: RETR sends it before the closing dot, and LIST counts it.
        {"crlf, no line end at the end", "To: a@example.com\r\n\r\nlast", "To: a@example.com\r\n\r\nlast\r\n"},
        {"cr at the end", "To: a@example.com\r\n\r\nlast\r", "To: a@example.com\r\n\r\nlast\r\n"},
        {"lf, no line end at the end", "To: a@example.com\n\nlast", "To: a@example.com\r\n\r\nlast\r\n"},
        {"lone cr", "To: a@example.com\n\nx\ry\n", "To: a@example.com\r\n\r\nx\ry\r\n"},
        {"crlf as it is", "To: a@example.com\r\n\r\nx\ry\r\n\r\n", "To: a@example.com\r\n\r\nx\ry\r\n\r\n"},
        {"bare lf far in", "To: a@example.com\r\n\r\n" + std::string(2 * block, 'y') + "\n",
         "To: a@example.com\r\n\r\n" + std::string(2 * block, 'y') + "\r\n"},
        {"cr lf across blocks", head + run + "\r\nnext\n", "To: a@example.com\r\n\r\n" + run + "\r\nnext\r\n"},
    };
    CMailFileProcessor processor(config, mailStore, log.Log());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "E" + std::to_string(n++) + ".eml";
        EXPECT_EQ(processor.FileDropFile(Drop(name, c.text)), CMailFileProcessor::Outcome::Filed);
        EXPECT_EQ(testsupport::ReadFile(Folder("a_example_com") + name), c.filed);
        // The same drop file offered again is the message already delivered, not another.
        EXPECT_EQ(processor.FileDropFile(Drop(name, c.text)), CMailFileProcessor::Outcome::Filed);
    }
    EXPECT_EQ(log.Count("(already delivered)"), n);
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder("a_example_com")), fs::directory_iterator()), n);

    // Under a name another message has: the copy's own name, found again at the next offer.
    testsupport::WriteFile(Folder("a_example_com") + "T.eml", "an older message\r\n");
    for (int offer = 0; offer < 2; ++offer)
        EXPECT_EQ(processor.FileDropFile(Drop("T.eml", "To: a@example.com\n\nlf\n")),
                  CMailFileProcessor::Outcome::Filed);
    EXPECT_EQ(log.Count("(already delivered)"), n + 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder("a_example_com")), fs::directory_iterator()), n + 2);
}

TEST_F(MailFileProcessorTest, ARecordWriteCutShortNotesNoAccount) {
    // The record of a message for three accounts cannot be written whole (a file size limit cuts it here, as a full
    // disk or a quota does): no account may be taken for noted by the next offer, so none loses the message.
    for (const char* mailbox : {"a_example_com", "b_example_com", "c_other_org"})
        fs::create_directories(Folder(mailbox));
    const std::string text = "To: a@example.com, b@example.com, c@other.org\r\n\r\ncut\r\n";
    const std::string path = Drop("R.eml", text);
    CMailFileProcessor processor(config, mailStore, log.Log());
    {
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct Restore {
            struct rlimit limit;
            void (*handler)(int);
            ~Restore() {
                ::setrlimit(RLIMIT_FSIZE, &limit);
                ::signal(SIGXFSZ, handler);
            }
        } restore{old, ::signal(SIGXFSZ, SIG_IGN)};
        // Room for a copy, and for a record's first line and one address at most.
        const struct rlimit cut { 64, old.rlim_max };
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
        EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    }
    EXPECT_EQ(log.Count("its filing record cannot note its mailboxes"), 1);
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Filed);
    for (const char* mailbox : {"a_example_com", "b_example_com", "c_other_org"}) {
        EXPECT_EQ(testsupport::ReadFile(Folder(mailbox) + "R.eml"), text) << mailbox;
        EXPECT_EQ(std::distance(fs::directory_iterator(Folder(mailbox)), fs::directory_iterator()), 1) << mailbox;
    }
    EXPECT_EQ(log.Count("(filed before)"), 0);
    EXPECT_TRUE(fs::is_empty(drop + ".filing"));
}

TEST_F(MailFileProcessorTest, TheRecordKnowsAMessageByItsBytes) {
    // b cannot take its copy, so the message waits with a noted; a's reader deletes its copy.
    fs::create_directories(Folder("b_example_com"));
    ASSERT_EQ(::chown(Folder("b_example_com").c_str(), 65534, 65534), 0);
    const std::string text = "To: a@example.com, b@example.com\r\n\r\nbytes\r\n";
    const std::string path = Drop("I.eml", text);
    CMailFileProcessor processor(config, mailStore, log.Log());
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    ASSERT_TRUE(Holds("a_example_com", "I.eml"));
    fs::remove(Folder("a_example_com") + "I.eml");

    // Its writer touches it, then it is put back as a copy (a spool restored): the same message all the same.
    struct timespec later[2] = {{::time(nullptr) + 60, 0}, {::time(nullptr) + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    testsupport::WriteFile(root / "copy", text);
    fs::rename(root / "copy", path);
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    EXPECT_FALSE(Holds("a_example_com", "I.eml")) << "filed again after its reader deleted it";

    // Another message under that name is another: the record does not speak for it.
    testsupport::WriteFile(root / "copy", text + "another\r\n");
    fs::rename(root / "copy", path);
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    EXPECT_EQ(testsupport::ReadFile(Folder("a_example_com") + "I.eml"), text + "another\r\n");
    fs::remove(Folder("a_example_com") + "I.eml");

    // A record of the earlier form (the drop file's inode, size and time) whose file has been touched since no
    // longer knows it: the message is filed again, never lost.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const std::string record = drop + ".filing/" + DigestBytesHex("SHA256", "I.eml", 5).substr(0, 32);
    testsupport::WriteFile(
        record, "492e656d6c " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " 1 0\na@example.com\n");
    EXPECT_EQ(processor.FileDropFile(path), CMailFileProcessor::Outcome::Incomplete);
    EXPECT_TRUE(Holds("a_example_com", "I.eml"));
}

TEST_F(MailFileProcessorTest, WhatAFilingCutShortSetAsideIsFinishedAtTheNextStartOrSweep) {
    // What a kill leaves in the record folder under the filing's private names, each with the record name of its drop
    // file: the start (MakeFolders) and the sweep (RemoveStaleRecords) remove what holds no message of its own and
    // give the rest back to the drop folder, so that it is filed in its turn.
    CMailFileProcessor processor(config, mailStore, log.Log());
    processor.MakeFolders();
    const std::string records = drop + ".filing/";
    auto recordName = [](const std::string& name) {
        return DigestBytesHex("SHA256", name.data(), name.size()).substr(0, 32);
    };
    auto inodeOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return std::to_string(st.st_ino);
    };
    // The drop file that was filed, taken away: it goes.
    testsupport::WriteFile(records + "x", "To: a@example.com\r\n\r\nfiled\r\n");
    const std::string filed = ".taken-" + recordName("P.eml") + "-" + inodeOf(records + "x") + "-1";
    fs::rename(records + "x", records + filed);
    // Another file taken away from the name of a drop file whose record is there: back under that name.
    const std::string other = ".taken-" + recordName("Q.eml") + "-1-1";
    testsupport::WriteFile(records + other, "To: a@example.com\r\n\r\nanother\r\n");
    testsupport::WriteFile(records + recordName("Q.eml"), "512e656d6c sha256 00\na@example.com\n");
    // A copy begun: it goes.
    const std::string begun = ".keep-" + recordName("K.eml") + "-1";
    testsupport::WriteFile(records + begun, "To: a@exa");
    // Held drop files with no name left: gone from the drop folder (taken back), there with the same bytes (put
    // back), and there with other bytes (another file took the name): only the last is given back, under a new name.
    const std::string takenBack = ".held-" + recordName("H.eml") + "-1";
    const std::string putBack = ".held-" + recordName("S.eml") + "-1";
    const std::string lost = ".held-" + recordName("L.eml") + "-1";
    for (const std::string& name : {takenBack, putBack, lost})
        testsupport::WriteFile(records + name, "To: a@example.com\r\n\r\nheld " + name.substr(6, 4) + "\r\n");
    testsupport::WriteFile(drop + "S.eml", testsupport::ReadFile(records + putBack));
    Drop("L.eml", "To: a@example.com\r\n\r\nthe file that took its name\r\n");
    // A held drop file that still has its name: its second name goes, the drop file stays.
    Drop("N.eml", "To: a@example.com\r\n\r\nstill named\r\n");
    const std::string named = ".held-" + recordName("N.eml") + "-1";
    fs::create_hard_link(drop + "N.eml", records + named);

    processor.RemoveStaleRecords();
    for (const std::string& name : {filed, other, begun, takenBack, putBack, lost, named})
        EXPECT_FALSE(fs::exists(records + name)) << name;
    EXPECT_EQ(testsupport::ReadFile(drop + "Q.eml"), "To: a@example.com\r\n\r\nanother\r\n");
    EXPECT_FALSE(fs::exists(drop + "H.eml"));
    EXPECT_TRUE(fs::exists(drop + "S.eml"));
    EXPECT_EQ(testsupport::ReadFile(drop + "L.eml"), "To: a@example.com\r\n\r\nthe file that took its name\r\n");
    EXPECT_TRUE(fs::exists(drop + "N.eml"));
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(drop))
        if (entry.is_regular_file() &&
            testsupport::ReadFile(entry.path()) == "To: a@example.com\r\n\r\nheld " + lost.substr(6, 4) + "\r\n")
            kept.push_back(entry.path().filename());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].size(), 36u) << kept[0] << ": a name of the drop writer's form";
    EXPECT_EQ(log.Count("which a filing cut short set aside, is given back as "), 2);
}

TEST_F(MailFileProcessorTest, AHeldDropFileWhoseNameAnotherTookBeforeAKillReachesEachMailboxOnce) {
    // A kill left a held drop file whose name another file took while it was filed, after its record had noted both
    // mailboxes: a's copy named, b's still under its hidden name. Given back under a new name, it is filed for b only;
    // the other file is filed for a in its turn.
    const std::string message = "To: a@example.com, b@example.com\r\nSubject: held\r\n\r\nheld\r\n";
    const std::string other = "To: a@example.com\r\nSubject: other\r\n\r\nthe file that took its name\r\n";
    auto digest = [](const std::string& text) { return DigestBytesHex("SHA256", text.data(), text.size()); };
    const std::string recordName = digest("L.eml").substr(0, 32);
    const std::string hidden = ".filing-" + digest(std::string("L.eml") + '\0' + "b@example.com").substr(0, 32);
    {
        CMailFileProcessor start(config, mailStore, log.Log());
        start.MakeFolders();
    }
    const std::string records = drop + ".filing/";
    testsupport::WriteFile(records + recordName,
                           "4c2e656d6c sha256 " + digest(message) + "\na@example.com\nb@example.com\n");
    testsupport::WriteFile(records + ".held-" + recordName + "-1", message);
    testsupport::WriteFile(Folder("a_example_com") + "L.eml", message);
    testsupport::WriteFile(Folder("b_example_com") + hidden, message);
    Drop("L.eml", other);

    CMailFileProcessor processor(config, mailStore, log.Log());
    processor.MakeFolders();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> waiting;
        for (const auto& entry : fs::directory_iterator(drop))
            if (entry.is_regular_file() && entry.path().extension() == ".eml")
                waiting.push_back(entry.path());
        for (const std::string& path : waiting)
            processor.ProcessFile(path);
    }
    auto count = [&](const std::string& mailbox, const std::string& text) {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(Folder(mailbox)))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.' &&
                testsupport::ReadFile(entry.path()) == text)
                ++n;
        return n;
    };
    EXPECT_EQ(count("a_example_com", message), 1) << log.Text();
    EXPECT_EQ(count("b_example_com", message), 1) << log.Text();
    EXPECT_EQ(count("a_example_com", other), 1) << log.Text();
    EXPECT_EQ(count("b_example_com", other), 0);
    for (const auto& entry : fs::directory_iterator(drop))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " is left in the drop folder";
}

// The configuration check lets an address be an account's exactly when the filing can match it: whichever field of a
// drop file names the address, and in whichever form, an account with an address the check refuses never gets mail.
TEST(Destinations, TheFilingMatchesAnAccountExactlyWhenTheCheckAllowsItsAddress) {
    const struct {
        const char* address;
        bool usable;
    } cases[] = {
        {"demo@example.com", true},
        {"First.Last+tag@mail.example-1.org", true},
        {"o'neil@example.com", true},
        {"x@example.com;y@example.com", false},
        {"x@example.com,y@example.com", false},
        {"x@example.com; y@example.com", false},
        {" demo@example.com", false},
        {"<demo@example.com>", false},
        {"\"demo\"@example.com", false},
        {"demo@example", false},
        {"plainname", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configformat::CheckDestination(c.address) == configformat::DestinationProblem::None, c.usable)
            << c.address;
        CAccountsManager accounts;
        auto account = std::make_unique<CAccounts>(c.address);
        account->m_Address = c.address;
        accounts.Add(std::move(account));
        const std::string address = c.address;
        for (const std::string& fields :
             {"x-sender: s@example.org\r\nx-receiver: " + address + "\r\n", "To: " + address + "\r\n",
              "To: Someone <" + address + ">\r\n", "Cc: " + address + ", other@example.org\r\n"}) {
            CMessage message;
            ASSERT_EQ(message.OpenFromText((fields + "Subject: s\r\n\r\nbody\r\n").c_str()), 1);
            EXPECT_EQ(CollectDestinations(accounts, &message), c.usable ? 1 : 0) << fields;
        }
    }
}

TEST(Destinations, ReceivedScanTakesTheWordsOfTheDomain) {
    std::vector<std::string> list;
    EXPECT_EQ(ParseReceivedHeader("Example.com", "from x by y for <A@example.com>; Mon, b@example.com,c@x.org", list),
              0);
    EXPECT_EQ(list, (std::vector<std::string>{"a@example.com", "b@example.com"}));
}

}  // namespace
