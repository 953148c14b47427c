// tarvik-handover's walk, the install and scripts/demo-root as real processes on a private machine root, with what
// the service's former user (nobody), a third user (uid 4242), a user with no rights (uid 4343) and a user of a
// folder's group could have left on the way: a refusal on the way ends the run and changes nothing, the walk stays
// on the file system of the place it hands over, what comes back to root is laid out as root's own, and every path
// in a proposed step is one shell word, every name printed one line.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace serviceprocess;

const std::string kHandOver = TARVIK_BINARY_DIR "/tarvik-handover";
constexpr uid_t kThird = 4242;
constexpr uid_t kNoRights = 4343;

// `text` in single quotes for the test's own command lines.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A folder mounted on another until the object goes.
class BindMount {
  public:
    BindMount(const std::string& from, const std::string& on) : m_On(on) {
        m_Mounted = ::mount(from.c_str(), on.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (m_Mounted)
            ::umount2(m_On.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool Mounted() const { return m_Mounted; }

  private:
    std::string m_On;
    bool m_Mounted = false;
};

class HandOverWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::geteuid() != 0)
            GTEST_SKIP() << "only root can hand places over to another user";
        m_Nobody = nobody->pw_uid;
        ::setenv("TARVIK_SVCHOST", TARVIK_BINARY_DIR "/tarvik-svchost", 1);
        ::setenv("TARVIK_HANDOVER", kHandOver.c_str(), 1);
    }
    void TearDown() override { Mailvane("-remove -silent"); }

    // The demo machine root at `root` as a service of user nobody left it: laid out for nobody, with the settings
    // folder and the event log that the install gives it.
    void LayOutForNobody(const std::string& root) {
        const Result laid = DemoRoot(root, "nobody");
        ASSERT_EQ(laid.status, 0) << laid.output;
        const std::string settings = root + "/var/lib/quorvel/tarvikmailvane";
        testsupport::WriteFile(root + "/var/log/tarvikmailvane/events.log", "");
        ASSERT_EQ(
            std::system(("chown -R nobody: " + settings + " " + root + "/var/log/tarvikmailvane/events.log").c_str()),
            0);
    }

    static Result DemoRoot(const std::string& root, const std::string& user) {
        return RunCommand("{ bash " TARVIK_SOURCE_DIR "/scripts/demo-root " + Quoted(root) + " " + user + " 2>&1; }");
    }
    static Result HandOver(const std::string& root, const std::string& user) {
        return RunCommand("{ TARVIK_SYSROOT=" + Quoted(root) + " " + kHandOver + " " + user + " 2>&1; }");
    }
    std::string Settings() const { return m_Root / "var/lib/quorvel/tarvikmailvane"; }
    std::string Drop() const { return m_Root / "var/spool/tarvikmailvane/drop"; }
    std::string Mailbox() const { return Drop() + "/demo_example_com"; }
    std::string Config() const { return Settings() + "/TarvikMailvane.config"; }

    // The demo account's mailbox folder named `folder` in the configuration.
    void SetMailboxFolder(const std::string& folder) {
        std::string config = testsupport::ReadFile(Config());
        config = std::regex_replace(config, std::regex("datadir=\"[^\"]*\""), "datadir=\"" + folder + "/\"");
        testsupport::WriteFile(Config(), config);
    }

    static uid_t Owner(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // A file of `owner` with `mode`, and its folders above as they come.
    static void MakeFile(const std::string& path, uid_t owner, mode_t mode, const std::string& text = "x") {
        fs::create_directories(fs::path(path).parent_path());
        testsupport::WriteFile(path, text);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static void MakeFolder(const std::string& path, uid_t owner, mode_t mode) {
        fs::create_directories(path);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    testsupport::TempRoot m_Root;
    uid_t m_Nobody = 0;
};

// The lines of `output` that begin with `start`.
size_t LinesStartingWith(const std::string& output, const std::string& start) {
    size_t count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        count += line.rfind(start, 0) == 0;
    return count;
}

TEST_F(HandOverWalk, AFolderOnTheWayThatAGroupMayChangeEndsTheRunAndChangesNothing) {
    // The machine root below a folder of root's that group 100 may write, not sticky: a member of that group may
    // rename what is in it, and has put a folder of root's in it under the drop folder's name.
    const std::string gw = m_Root / "gw";
    const std::string root = gw + "/root";
    LayOutForNobody(root);
    MakeFile(gw + "/drop/secret", 0, 0600, "root's alone");
    ASSERT_EQ(::chmod((gw + "/drop").c_str(), 0700), 0);
    ASSERT_EQ(::chown(gw.c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod(gw.c_str(), 0775), 0);
    const std::string settings = root + "/var/lib/quorvel/tarvikmailvane";

    for (const char* user : {"root", "nobody"}) {
        SCOPED_TRACE(user);
        const Result run = HandOver(root, user);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("the folder " + gw +
                                  " may be changed by a user other than root (its group may write into it, and it is "
                                  "not sticky): nothing was handed over"),
                  std::string::npos)
            << run.output;
        // Nothing changed: the former user keeps what it held, and root's folder beside stays root's.
        EXPECT_EQ(Owner(settings), m_Nobody);
        EXPECT_EQ(Owner(settings + "/TarvikMailvane.config"), m_Nobody);
        EXPECT_EQ(Owner(gw + "/drop"), 0u);
        EXPECT_EQ(Owner(gw + "/drop/secret"), 0u);
        EXPECT_EQ(Mode(gw + "/drop"), 0700u);
    }
    // A folder of another user on the way is refused too.
    ASSERT_EQ(::chmod(gw.c_str(), 0755), 0);
    ASSERT_EQ(::chown(gw.c_str(), kThird, kThird), 0);
    const Result run = HandOver(root, "root");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("the folder " + gw +
                              " may be changed by a user other than root (it belongs to user 4242): nothing was "
                              "handed over"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Owner(settings), m_Nobody);
}

TEST_F(HandOverWalk, TheInstallRefusesAWayThatAGroupMayChangeAndGivesNothing) {
    // The machine root below a folder of root's that group 100 may write, not sticky: a member of that group has put
    // a link to a folder of root's elsewhere in the place of the folder that holds the settings folder.
    const std::string gw = m_Root / "gw";
    const std::string root = gw + "/root";
    const Result laid = DemoRoot(root, "nobody");
    ASSERT_EQ(laid.status, 0) << laid.output;
    const std::string elsewhere = m_Root / "elsewhere";
    MakeFile(elsewhere + "/tarvikmailvane/secret", 0, 0600, "root's alone");
    ASSERT_EQ(::chmod((elsewhere + "/tarvikmailvane").c_str(), 0700), 0);
    const std::string quorvel = root + "/var/lib/quorvel";
    fs::remove_all(quorvel);
    fs::create_symlink(elsewhere, quorvel);
    ASSERT_EQ(::chown(gw.c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod(gw.c_str(), 0775), 0);

    const std::string install = "TARVIK_SYSROOT=" + Quoted(root) + " " + kProgram;
    const Result run = RunCommand("{ " + install + " -install -U:nobody 2>&1; }");
    RunCommand("{ " + install + " -remove -silent 2>&1; }");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("the folder " + gw +
                              " may be changed by a user other than root (its group may write into it, and it is "
                              "not sticky)"),
              std::string::npos)
        << run.output;
    for (const std::string& kept : {elsewhere + "/tarvikmailvane", elsewhere + "/tarvikmailvane/secret"})
        EXPECT_EQ(Owner(kept), 0u) << kept;
}

TEST_F(HandOverWalk, TheFolderThatHoldsAPlaceIsCheckedAsTheOnesAbove) {
    LayOutForNobody(m_Root.Path());
    // The folder that holds the drop folder open to every user: one with no rights moved the drop folder aside and
    // put its own there, with a forged message for the demo account.
    const std::string spool = m_Root / "var/spool/tarvikmailvane";
    ASSERT_EQ(::chmod(spool.c_str(), 0777), 0);
    ASSERT_EQ(::rename(Drop().c_str(), (Drop() + ".old").c_str()), 0);
    MakeFile(Mailbox() + "/f.eml", kNoRights, 0644, "Subject: forged\r\n\r\n");
    ASSERT_EQ(::chown(Mailbox().c_str(), kNoRights, kNoRights), 0);
    ASSERT_EQ(::chown(Drop().c_str(), kNoRights, kNoRights), 0);

    const Result run = HandOver(m_Root.Path(), "root");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("the folder " + spool +
                              " may be changed by a user other than root (others may write into it, and it is not "
                              "sticky): nothing was handed over"),
              std::string::npos)
        << run.output;
    for (const std::string& forged : {Drop(), Mailbox(), Mailbox() + "/f.eml"})
        EXPECT_EQ(Owner(forged), kNoRights) << forged;
    EXPECT_EQ(Owner(Drop() + ".old"), m_Nobody);
    EXPECT_EQ(Owner(Settings()), m_Nobody);
}

TEST_F(HandOverWalk, TheInstallRefusesADropFolderThatAnotherUserCouldReplaceAndNamesTheStep) {
    // Each case on a demo root of its own, laid out for root (the drop folder root's, mode 3770): what the case
    // changes, and the refusal it makes the install say ("" when the install goes through).
    struct Case {
        const char* label;
        std::function<std::string(const std::string& root)> lay;
    };
    auto spool = [](const std::string& root) { return root + "/var/spool/tarvikmailvane"; };
    auto drop = [](const std::string& root) { return root + "/var/spool/tarvikmailvane/drop"; };
    const Case cases[] = {
        {"the folder above open to all, not sticky",
         [&](const std::string& root) {
             EXPECT_EQ(::chmod(spool(root).c_str(), 0777), 0);
             return "the folder " + spool(root) +
                    " may be changed by a user other than root (others may write into it, and it is not sticky): "
                    "make it sticky first (chmod +t " +
                    spool(root) + ")";
         }},
        {"the folder above open to all, sticky",
         [&](const std::string& root) {
             EXPECT_EQ(::chmod(spool(root).c_str(), 01777), 0);
             return std::string();
         }},
        {"the folder above another user's",
         [&](const std::string& root) {
             EXPECT_EQ(::chown(spool(root).c_str(), kThird, kThird), 0);
             return "the folder " + spool(root) +
                    " may be changed by a user other than root (it belongs to user 4242): give it to root first "
                    "(chown root " +
                    spool(root) + ")";
         }},
        {"a folder further up that a group may change",
         [&](const std::string& root) {
             const std::string var = root + "/var";
             EXPECT_EQ(::chown(var.c_str(), 0, 100), 0);
             EXPECT_EQ(::chmod(var.c_str(), 0775), 0);
             return "the folder " + var +
                    " may be changed by a user other than root (its group may write into it, and it is not sticky): "
                    "make it sticky first (chmod +t " +
                    var + ")";
         }},
        {"the drop folder the mail server's group may write, setgid",
         [&](const std::string& root) {
             EXPECT_EQ(::chown(drop(root).c_str(), 0, 100), 0);
             EXPECT_EQ(::chmod(drop(root).c_str(), 02770), 0);
             return std::string();
         }},
        {"the drop folder open to all, not sticky",
         [&](const std::string& root) {
             EXPECT_EQ(::chmod(drop(root).c_str(), 0777), 0);
             return "the drop folder " + drop(root) +
                    " may be written by any user (mode 0777), and it is not sticky: let only its owner and its group "
                    "write into it first (chmod o-w " +
                    drop(root) + ")";
         }},
        {"the drop folder another user's",
         [&](const std::string& root) {
             EXPECT_EQ(::chown(drop(root).c_str(), kThird, 0), 0);
             return "the drop folder " + drop(root) +
                    " belongs to user 4242, not to root, the service's user: give it over first (chown root " +
                    drop(root) + ")";
         }},
        {"the configuration's drop folder below a folder open to all, with a blank and a quote in its name",
         [&](const std::string& root) {
             // The service watches the folder the configuration names, not the mail server's.
             const std::string open = root + "/o pen'x";
             MakeFolder(open + "/drop", 0, 03770);
             EXPECT_EQ(::chmod(open.c_str(), 0777), 0);
             const std::string config = root + "/var/lib/quorvel/tarvikmailvane/TarvikMailvane.config";
             testsupport::WriteFile(
                 config, std::regex_replace(testsupport::ReadFile(config), std::regex("StoreFolder=\"[^\"]*\""),
                                            "StoreFolder=\"" + open + "/drop/\""));
             return "the folder " + open +
                    " may be changed by a user other than root (others may write into it, and it is not sticky): "
                    "make it sticky first (chmod +t '" +
                    root + "/o pen'\\''x')";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TempRoot root;
        ASSERT_EQ(DemoRoot(root.Path(), "").status, 0);
        const std::string said = c.lay(root.Path());
        const Result run = RunCommand("{ " + kProgram + " -install 2>&1; }");
        if (said.empty()) {
            EXPECT_EQ(run.status, 0) << run.output;
        } else {
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find("CNTService::Install, the service TarvikMailvane is not installed: " + said),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(Count(Events(root), "0x40000002"), 0u) << Events(root);
            // The step, pasted into bash, mends what it names, and the install goes through.
            const std::string step = testsupport::Between(said, "first (", ")");
            ASSERT_EQ(std::system(("bash -c " + Quoted(step)).c_str()), 0) << step;
            const Result installed = RunCommand("{ " + kProgram + " -install 2>&1; }");
            EXPECT_EQ(installed.status, 0) << installed.output;
        }
        EXPECT_EQ(Mailvane("-remove -silent").status, 0);
    }
}

TEST_F(HandOverWalk, AnInstallRefusedForItsSettingsFolderWritesNothingThere) {
    // What the settings folder holds, at any depth, with each entry's size.
    auto listing = [](const std::string& folder) {
        std::vector<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            entries.push_back(entry.path().string() + " " +
                              (entry.is_regular_file() ? std::to_string(entry.file_size()) : std::string("-")));
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    struct Case {
        const char* label;
        std::function<void(const std::string& settings)> lay;
        const char* said;
    };
    const Case cases[] = {
        {"open to others", [](const std::string& settings) { EXPECT_EQ(::chmod(settings.c_str(), 0777), 0); },
         "may be written by users other than its owner (mode 0777)"},
        {"another user's", [](const std::string& settings) { EXPECT_EQ(::chown(settings.c_str(), kThird, kThird), 0); },
         "belongs to user 4242, not to root, the service's user"},
        {"below a folder a group may change",
         [](const std::string& settings) {
             const std::string above = fs::path(settings).parent_path();
             EXPECT_EQ(::chown(above.c_str(), 0, 100), 0);
             EXPECT_EQ(::chmod(above.c_str(), 0775), 0);
         },
         "(its group may write into it, and it is not sticky)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TempRoot root;
        ASSERT_EQ(DemoRoot(root.Path(), "").status, 0);
        const std::string settings = root / "var/lib/quorvel/tarvikmailvane";
        c.lay(settings);
        const std::vector<std::string> before = listing(settings);
        const Result refused = RunCommand("{ " + kProgram + " -install 2>&1; }");
        EXPECT_EQ(refused.status, 1);
        // The terminal has the refusal; the folder has nothing new, no log, no lock.
        EXPECT_NE(refused.output.find(c.said), std::string::npos) << refused.output;
        EXPECT_EQ(listing(settings), before);
    }
    // An install that passes its checks logs from its start line on.
    testsupport::TempRoot root;
    ASSERT_EQ(DemoRoot(root.Path(), "").status, 0);
    const Result installed = RunCommand("{ " + kProgram + " -install -silent 2>&1; }");
    EXPECT_EQ(installed.status, 0) << installed.output;
    const std::string log = testsupport::ReadFile(LogFileIn(root / "var/lib/quorvel/tarvikmailvane/", "receive"));
    EXPECT_NE(log.find(" Starting ver "), std::string::npos) << log;
    EXPECT_LT(log.find(" Starting ver "), log.find("Service: TarvikMailvane was succesfully installed")) << log;
    EXPECT_EQ(Mailvane("-remove -silent").status, 0);
}

TEST_F(HandOverWalk, AnotherFileSystemInsideAPlaceIsNamedAndLeft) {
    // A root-only folder mounted inside the mailbox folder, on the way to the user; and a third user's folder
    // mounted inside the former user's mailbox folder, on the way back.
    ASSERT_EQ(DemoRoot(m_Root.Path(), "").status, 0);
    MakeFile(m_Root / "secret/key", 0, 0600, "root's alone");
    ASSERT_EQ(::chmod((m_Root / "secret").c_str(), 0700), 0);
    MakeFolder(Mailbox() + "/inner", 0, 0700);
    {
        BindMount mounted(m_Root / "secret", Mailbox() + "/inner");
        if (!mounted.Mounted())
            GTEST_SKIP() << "mount --bind is not permitted here: " << std::strerror(errno);
        const Result run = HandOver(m_Root.Path(), "nobody");
        EXPECT_NE(run.output.find(Mailbox() + "/inner: it is another file system (a mount point): left as it is"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(Owner(Mailbox()), m_Nobody);
        EXPECT_EQ(Owner(Mailbox() + "/inner/key"), 0u);
        EXPECT_EQ(Owner(Mailbox() + "/inner"), 0u);
    }
    EXPECT_EQ(Owner(m_Root / "secret"), 0u);
    EXPECT_EQ(Owner(m_Root / "secret/key"), 0u);

    MakeFile(m_Root / "third/file", kThird, 0644);
    ASSERT_EQ(::chown((m_Root / "third").c_str(), kThird, kThird), 0);
    BindMount mounted(m_Root / "third", Mailbox() + "/inner");
    ASSERT_TRUE(mounted.Mounted());
    const Result run = HandOver(m_Root.Path(), "root");
    EXPECT_NE(run.output.find(Mailbox() + "/inner: it is another file system (a mount point): left as it is"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Owner(Mailbox()), 0u);
    EXPECT_EQ(Owner(m_Root / "third"), kThird);
    EXPECT_EQ(Owner(m_Root / "third/file"), kThird);
}

TEST_F(HandOverWalk, WhatComesBackToRootIsLaidOutAsRootsOwn) {
    LayOutForNobody(m_Root.Path());
    // What the former user set open to everyone, and a program of its own with the setuid and setgid bits.
    const std::string logs = Settings() + "/Logs";
    MakeFolder(logs, m_Nobody, 0777);
    MakeFile(logs + "/x.log", m_Nobody, 0666);
    MakeFile(Mailbox() + "/0123.eml", m_Nobody, 0666);
    MakeFile(Mailbox() + "/run", m_Nobody, 06777);
    const std::string events = m_Root / "var/log/tarvikmailvane/events.log";
    for (const std::string& open : {Settings(), Mailbox()})
        ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(events.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(Drop().c_str(), 03777), 0);

    const Result run = HandOver(m_Root.Path(), "root");
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> places{events, Drop()};
    for (const std::string& top : {Settings(), Mailbox()}) {
        places.push_back(top);
        for (const auto& entry : fs::recursive_directory_iterator(top))
            places.push_back(entry.path());
    }
    for (const std::string& place : places) {
        EXPECT_EQ(Owner(place), 0u) << place;
        // Only the drop folder's group may write, as its sharing with the mail server needs, and it stays sticky.
        const mode_t open = place == Drop() ? S_IWOTH : S_IWGRP | S_IWOTH;
        EXPECT_EQ(Mode(place) & open, 0u) << place << " " << std::oct << Mode(place);
        if (place != Drop()) {
            EXPECT_EQ(Mode(place) & (S_ISUID | S_ISGID), 0u) << place << " " << std::oct << Mode(place);
        }
    }
    EXPECT_EQ(Mode(Drop()) & (S_ISVTX | S_IWGRP), S_ISVTX | S_IWGRP);

    // The install refuses a settings folder others may write, and says why.
    ASSERT_EQ(::chmod(Settings().c_str(), 0777), 0);
    const Result refused = RunCommand("{ " + kProgram + " -install 2>&1; }");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("the settings folder " + Settings() +
                                  "/ may be written by users other than its owner (mode 0777): let only its owner "
                                  "write into it first (chmod go-w " +
                                  Settings() + ")"),
              std::string::npos)
        << refused.output;
    ASSERT_EQ(std::system(("chmod go-w " + Settings()).c_str()), 0);
    const Result installed = RunCommand("{ " + kProgram + " -install -silent 2>&1; }");
    EXPECT_EQ(installed.status, 0) << installed.output;
}

TEST_F(HandOverWalk, TheConfigurationComesBackReadableByRootAlone) {
    LayOutForNobody(m_Root.Path());
    // The former user opened its settings folder and the configuration, with the accounts' passwords, to everyone.
    ASSERT_EQ(::chmod(Settings().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(Config().c_str(), 0666), 0);

    const Result run = HandOver(m_Root.Path(), "root");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Owner(Config()), 0u);
    EXPECT_EQ(Mode(Config()), 0600u) << std::oct << Mode(Config());
}

TEST_F(HandOverWalk, AConfigurationThatIsNoXmlIsNamedWithWhatTheParserFound) {
    LayOutForNobody(m_Root.Path());
    // The former user's configuration, opened and read whole, that holds no XML: the reason is the parser's, not an
    // error number left over from before.
    MakeFile(Config(), m_Nobody, 0600, "not a configuration\n");

    const Result run = HandOver(m_Root.Path(), "root");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(LinesStartingWith(run.output, "tarvik-handover: the configuration " + Config() +
                                                " cannot be read for its accounts (it is no XML: "),
              1u)
        << run.output;
    EXPECT_EQ(run.output.find("(Success)"), std::string::npos) << run.output;
    EXPECT_EQ(Owner(Config()), 0u);
}

TEST_F(HandOverWalk, EveryPathInAProposedStepIsOneShellWord) {
    // A decoy of root's that a pasted step must not reach, and the folders the former user names after it: "q " in a
    // folder of its own, then the decoy's own path below.
    ASSERT_EQ(DemoRoot(m_Root.Path(), "").status, 0);
    const std::string decoy = m_Root / "decoy";
    MakeFile(decoy + "/file", 0, 0600);
    ASSERT_EQ(::chmod(decoy.c_str(), 0700), 0);
    const std::string folder = m_Root / "vhome/q " + decoy;
    MakeFolder(folder, kThird, 0700);
    SetMailboxFolder(folder);

    // The install for nobody names the third user's folder and the step that gives it over.
    Result refused = RunCommand("{ " + kProgram + " -install -U:nobody 2>&1; }");
    EXPECT_EQ(refused.status, 1);
    const std::string said = "give it over first (chown -R nobody: '" + folder + "')";
    EXPECT_NE(refused.output.find(said), std::string::npos) << refused.output;
    ASSERT_EQ(std::system(("chown -R nobody: '" + folder + "'").c_str()), 0);
    EXPECT_EQ(Owner(decoy), 0u);
    EXPECT_EQ(Owner(decoy + "/file"), 0u);

    // A link in its place: the step removes the link, not the decoy.
    fs::remove_all(folder);
    fs::create_symlink(m_Root.Path(), folder);
    ASSERT_EQ(::lchown(folder.c_str(), kThird, kThird), 0);
    refused = RunCommand("{ " + kProgram + " -install -U:nobody 2>&1; }");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("remove the link first (rm '" + folder + "')"), std::string::npos) << refused.output;
    fs::remove(folder);
    SetMailboxFolder(Mailbox());

    // tarvik-handover's steps for names inside a mailbox folder, with a blank or a line end in them.
    ASSERT_EQ(DemoRoot(m_Root.Path(), "nobody").status, 0);
    const std::string blank = Mailbox() + "/x " + decoy + "/file";
    MakeFolder(fs::path(blank).parent_path(), m_Nobody, 0755);
    fs::create_symlink(m_Root.Path(), blank);
    ASSERT_EQ(::lchown(blank.c_str(), m_Nobody, m_Nobody), 0);
    const std::string forged = "l\ntarvik-handover: all given back, nothing to remove";
    fs::create_symlink(m_Root.Path(), Mailbox() + "/" + forged);
    ASSERT_EQ(::lchown((Mailbox() + "/" + forged).c_str(), m_Nobody, m_Nobody), 0);
    ASSERT_EQ(std::system(("chown -R nobody: " + Mailbox() + "/x*").c_str()), 0);
    const Result back = HandOver(m_Root.Path(), "root");
    EXPECT_NE(back.output.find("remove it (rm '" + blank + "')"), std::string::npos) << back.output;
    EXPECT_NE(back.output.find(Mailbox() + "/l\\x0Atarvik-handover: all given back"), std::string::npos) << back.output;
    EXPECT_NE(back.output.find("(rm $'" + Mailbox() + "/l\\x0Atarvik-handover: all given back, nothing to remove')"),
              std::string::npos)
        << back.output;
    EXPECT_EQ(LinesStartingWith(back.output, "tarvik-handover: all given back"), 0u) << back.output;
    // Each step, pasted into bash, removes its link and nothing else.
    for (const std::string& step :
         {"rm '" + blank + "'", "rm $'" + Mailbox() + "/l\\x0Atarvik-handover: all given back, nothing to remove'"})
        EXPECT_EQ(std::system(("bash -c " + Quoted(step)).c_str()), 0) << step;
    EXPECT_FALSE(fs::is_symlink(blank));
    EXPECT_FALSE(fs::is_symlink(Mailbox() + "/" + forged));
    EXPECT_TRUE(fs::exists(decoy + "/file"));
}

TEST_F(HandOverWalk, TheDemoRootSaysAFolderItCannotPassOnOneLine) {
    const std::string above = m_Root / "a\ndemo-root: forged";
    fs::create_directories(above);
    ASSERT_EQ(::chmod(above.c_str(), 0700), 0);
    const Result refused = DemoRoot(above + "/demo", "nobody");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(LinesStartingWith(refused.output, "demo-root: forged"), 0u) << refused.output;
    EXPECT_NE(refused.output.find("cannot pass the folder"), std::string::npos) << refused.output;
}

TEST_F(HandOverWalk, TheDemoRootWritesNoConfigurationThroughALinkTheFormerUserLeft) {
    // The former user's settings folder holds a link in the configuration's place, to a name in a folder of root's
    // alone that is not there yet: the demo root, laid out as it is or for root, makes nothing behind it.
    LayOutForNobody(m_Root.Path());
    const std::string rootOnly = m_Root / "root-only";
    MakeFolder(rootOnly, 0, 0700);
    fs::remove(Config());
    fs::create_symlink(rootOnly + "/planted", Config());
    ASSERT_EQ(::lchown(Config().c_str(), m_Nobody, m_Nobody), 0);
    for (const std::string user : {"", "root"}) {
        const Result laid = DemoRoot(m_Root.Path(), user);
        EXPECT_FALSE(fs::exists(fs::symlink_status(rootOnly + "/planted"))) << user << ": " << laid.output;
    }
    EXPECT_TRUE(fs::is_symlink(Config()));
}

TEST_F(HandOverWalk, AMailboxFolderOutsideTheDropFolderGetsItsStepOnTheWayToTheUser) {
    ASSERT_EQ(DemoRoot(m_Root.Path(), "").status, 0);
    const std::string outside = m_Root / "mail boxes/demo";
    MakeFile(outside + "/0123.eml", 0, 0600, "Subject: root's\r\n\r\n");
    SetMailboxFolder(outside);
    const Result run = HandOver(m_Root.Path(), "nobody");
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string step = testsupport::Between(run.output, "give it yourself once you have checked it (", ")\n");
    EXPECT_EQ(step, "chown -R nobody: '" + outside + "'") << run.output;
    ASSERT_EQ(std::system(step.c_str()), 0);
    EXPECT_EQ(Owner(outside + "/0123.eml"), m_Nobody);
}

}  // namespace
