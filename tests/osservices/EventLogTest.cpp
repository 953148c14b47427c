/*
 * Checks that EventLog writes each reported event as a single line in its log file when no syslog
 * socket is set. When a bound datagram socket is set, each event goes out as one datagram instead,
 * and events fall back to the file once the socket stops reading. Each test first builds a
 * TempRoot, and the file, folder and socket paths that platform::places gives all lie under it.
 * The root-only test checks that PrepareFileFor hands the file to a user id without following a
 * symbolic or hard link at its name.
 */
#include "osservices/EventLog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "TestSupport.h"
#include "platform/ErrorText.h"
#include "platform/MachineRoot.h"

namespace {

using platform::EventLog;
namespace eventlog = platform::eventlog;

// A piece after the last line break is dropped, so "a\nb\n" gives {"a","b"} but "a\nb" gives only
// {"a"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t eol; (eol = text.find('\n', start)) != std::string::npos; start = eol + 1)
        lines.push_back(text.substr(start, eol - start));
    return lines;
}

TEST(EventLog, WithoutSyslogSocketEachEventIsOneLineInTheFile) {
    testsupport::TempRoot root;
    EventLog log;
    // Reporting before Register fails and leaves kInvalidHandle as the last error.
    EXPECT_FALSE(log.Report(eventlog::kInformation, 0, 0x40000001, {"x"}));
    EXPECT_EQ(platform::GetLastError(), platform::win32::kInvalidHandle);

    // The source name given here is the name that appears in every line's prefix below.
    ASSERT_TRUE(log.Register("", "Tarvik Mailvane Service 2010"));
    ASSERT_TRUE(log.Report(eventlog::kInformation, 0, 0x40000001, {"Tarvik Mailvane Service 2010"}));
    // Several strings end up on one line, joined by " | ".
    ASSERT_TRUE(log.Report(eventlog::kError, 0, 0xC000000A, {"1053, The service did not respond", "4"}));
    // A line break in a string must not make a second, forged entry.
    ASSERT_TRUE(log.Report(eventlog::kWarning, 0, 0x80000001, {"first\nForged 0x40000001: x"}));
    const unsigned char data[] = {0x01, 0xAB};
    // With no strings, the data bytes 0x01 and 0xAB are written as the uppercase hex "01AB" inside
    // brackets.
    ASSERT_TRUE(log.Report(eventlog::kInformation, 0, 0x40000010, {}, data, sizeof data));

    std::string path = platform::places::EventLogFile();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file is created with mode 0640, so only its owner writes and the group reads.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::vector<std::string> lines = Lines(testsupport::ReadFile(path));
    // Four reports give exactly four lines, so the line break in the third report's string did not
    // split it.
    ASSERT_EQ(lines.size(), 4u);
    // Each line starts with date and time, then the source and a process number in brackets.
    const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Tarvik Mailvane Service 2010\[\d+\]: )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "Information 0x40000001: Tarvik Mailvane Service 2010")))
        << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(prefix + R"(Error 0xC000000A: 1053, The service did not respond \| 4)")))
        << lines[1];
    // The line break was replaced by a blank, so the forged text stays inside the warning's line.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(prefix + "Warning 0x80000001: first Forged 0x40000001: x")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(prefix + R"(Information 0x40000010: \[data 01AB\])")))
        << lines[3];

    // After Deregister the handle is gone again, so Report fails as it did before Register.
    ASSERT_TRUE(log.Deregister());
    EXPECT_FALSE(log.Report(eventlog::kInformation, 0, 0x40000003, {"x"}));
    // An empty source is refused, and so is a server name other than the local one.
    EXPECT_FALSE(log.Register("", ""));
    EXPECT_FALSE(log.Register("\\\\elsewhere.example", "Source"));
}

TEST(EventLog, WithSyslogSocketEachEventIsOneDatagram) {
    testsupport::TempRoot root;
    std::string socketPath = root / "log.sock";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EventLog::SetSyslogSocketPath(socketPath);

    EventLog log;
    ASSERT_TRUE(log.Register(".", "Tarvik Mailvane Service 2010"));
    ASSERT_TRUE(log.Report(eventlog::kInformation, 0, 0x40000001, {"Tarvik Mailvane Service 2010"}));
    ASSERT_TRUE(log.Report(eventlog::kError, 0, 0xC000000B, {"1062"}));
    char buf[1024];
    // Facility daemon (3): information is <30>, error <27>; the tag has no blanks.
    const std::string tag = R"( Tarvik_Mailvane_Service_2010\[\d+\]: )";
    // MSG_DONTWAIT makes recv return -1 instead of blocking if nothing was sent, which fails the
    // assertion.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    // Priority is facility times 8 plus severity: 3*8+6 gives 30 for information and 3*8+3 gives
    // 27 for error, followed by a month abbreviation and a day padded with a blank.
    EXPECT_TRUE(std::regex_match(std::string(buf, static_cast<size_t>(n)),
                                 std::regex(R"(<30>\w{3} [ \d]\d \d\d:\d\d:\d\d)" + tag +
                                            "Information 0x40000001: Tarvik Mailvane Service 2010")))
        << std::string(buf, static_cast<size_t>(n));
    n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(
        std::regex_search(std::string(buf, static_cast<size_t>(n)), std::regex("^<27>.*Error 0xC000000B: 1062$")));
    // While the socket takes the events, no file is written at all.
    EXPECT_FALSE(std::filesystem::exists(platform::places::EventLogFile()));

    // A socket nobody reads any more: the event goes to the file instead of being lost.
    ::close(fd);
    // Sending to the closed socket fails, and Report still succeeds by appending to the file.
    ASSERT_TRUE(log.Report(eventlog::kInformation, 0, 0x40000003, {"after"}));
    EXPECT_NE(testsupport::ReadFile(platform::places::EventLogFile()).find("Information 0x40000003: after"),
              std::string::npos);
    EventLog::SetSyslogSocketPath("");
    // An empty path restores the default socket under the temporary root.
    EXPECT_EQ(EventLog::SyslogSocketPath(), root / "dev/log");
}

TEST(EventLog, TheFileIsPreparedForAServiceUserWithoutFollowingWhatStandsAtItsName) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give the file away";
    testsupport::TempRoot root;
    const std::string path = platform::places::EventLogFile();
    const std::string folder = root / "var/log/tarvikmailvane";
    const std::string outside = root / "outside";
    struct Case {
        const char* label;
        const char* at;  // what stands at the file's name: "", "file", "link", "hard link"
        bool given;
    };
    const Case cases[] = {
        {"no file yet", "", true},
        {"the file of an earlier run", "file", true},
        {"a symbolic link", "link", false},
        {"a hard link", "hard link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a freshly made folder, so what one case leaves behind cannot
        // affect the next.
        std::filesystem::remove_all(root / "var");
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0750);
        testsupport::WriteFile(outside, "root's");
        const std::string at = c.at;
        if (at == "file")
            testsupport::WriteFile(path, "an earlier line\n");
        else if (at == "link")
            std::filesystem::create_symlink(outside, path);
        else if (at == "hard link")
            std::filesystem::create_hard_link(outside, path);

        // The file is given away only when nothing stands at its name or a regular file does;
        // either kind of link is refused.
        EXPECT_EQ(EventLog::PrepareFileFor(65534), c.given);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        // lstat looks at the name itself, so in the link cases the link stays owned by root.
        EXPECT_EQ(st.st_uid, c.given ? 65534u : 0u);
        ASSERT_EQ(::stat(outside.c_str(), &st), 0);
        // The link target outside the folder keeps its owner, so no link was followed.
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        // The folder was made 0750 above, so this mode is set by PrepareFileFor itself.
        EXPECT_EQ(st.st_mode & 07777, 0751u);  // every user may pass, no one else may list or change it
        if (at == "file") {
            // An existing file keeps its contents rather than being truncated.
            EXPECT_EQ(testsupport::ReadFile(path), "an earlier line\n");
        }
    }
}

}  // namespace
