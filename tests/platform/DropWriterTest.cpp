/*
 * Tests the drop writer. It reads a message from a descriptor and writes it as one CRLF file,
 * under a random hex name in a drop folder, with x-sender and x-receiver lines and a Received
 * trace field before it. The helpers strip and check the trace field, list a folder's entries and
 * supply a file-backed input descriptor. Tests cover line-end conversion across read pieces,
 * address checks, file mode and group, never replacing an existing file (using an injected random
 * source), leaving nothing behind on failure, limits on recipients and header size, and
 * command-line parsing. The built program is also run as a child process with the message on its
 * standard input.
 */
#include "platform/DropWriter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "TestSupport.h"
#include "platform/MachineRoot.h"

// posix_spawn is handed this so the child runs with the test's environment.
extern char** environ;

namespace {

using platform::dropexit::kDataError;
using platform::dropexit::kOk;
using platform::dropexit::kTempFail;
using platform::dropexit::kUsage;

// The drop file with its trace field (which must end the envelope lines) checked and taken out.
std::string WithoutTrace(const std::string& content) {
    // Static, so the pattern is compiled once. The trace may begin the file or follow a CRLF and
    // must end with a CRLF.
    static const std::regex trace(
        "(^|\r\n)Received: by tarvik-dropwriter; (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{2} "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}\r\n");
    std::smatch match;
    if (!std::regex_search(content, match, trace)) {
        ADD_FAILURE() << "no trace field in " << content;
        return content;
    }
    // Keeping group 1 rejoins the lines around the field: for "a\r\nReceived: ...\r\nb" the result
    // is "a\r\nb". When no field is found, the failure is recorded and the content is returned
    // unchanged, so the caller's comparison fails too.
    return match.prefix().str() + match[1].str() + match.suffix().str();
}

std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

// An input descriptor that holds `text`, read from the start.
class Input {
  public:
    Input(const testsupport::TempRoot& root, const std::string& text) {
        // The counter gives each Input in the process its own file name, since several may share
        // one root. The descriptor stays open until destruction, so an Input read twice must be
        // rewound first.
        static int count = 0;
        std::string path = root / ("input" + std::to_string(++count) + ".msg");
        testsupport::WriteFile(path, text);
        m_Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Input() { ::close(m_Fd); }
    int Fd() const { return m_Fd; }

  private:
    int m_Fd = -1;
};

class DropWriterTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(m_Drop); }
    testsupport::TempRoot m_Root;
    std::string m_Drop = m_Root / "drop";
};

TEST(DropWriterText, LineEndsBecomeCrLfAcrossPieces) {
    // A lone LF becomes CRLF and an existing CRLF is kept as it is. A lone CR, in the middle or at
    // the very end, also stays as it is.
    const std::string message = "a\nb\r\nc\rd\r\n\ne\r";
    const std::string expected = "a\r\nb\r\nc\rd\r\n\r\ne\r";
    // Every split point, so a CR at the end of one piece meets its LF at the start of the next.
    for (size_t cut = 0; cut <= message.size(); ++cut) {
        // A fresh converter for each split; it carries state between Convert calls so that a CR
        // ending the first piece is not doubled when its LF starts the second.
        platform::CrLfConverter converter;
        std::string out;
        converter.Convert(std::string_view(message).substr(0, cut), out);
        converter.Convert(std::string_view(message).substr(cut), out);
        EXPECT_EQ(out, expected) << "cut at " << cut;
    }
}

TEST(DropWriterText, EnvelopeAddresses) {
    EXPECT_EQ(platform::BareEnvelopeAddress("<a@b.example>"), "a@b.example");
    // The null sender's brackets give an empty address.
    EXPECT_EQ(platform::BareEnvelopeAddress("<>"), "");
    EXPECT_EQ(platform::BareEnvelopeAddress("a@b.example"), "a@b.example");
    {
        // The trace field names the writer and the local time, in English whatever the locale.
        const char* oldTz = ::getenv("TZ");
        // TZ is set to UTC so the fixed time renders the same everywhere. The old value, or its
        // absence, is put back afterwards so later tests see the original zone.
        std::string savedTz = oldTz ? oldTz : "";
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        EXPECT_EQ(platform::DropEnvelopeLines("", {"r@x.example", "s@x.example"}, 1700000000),
                  "x-sender: <>\r\nx-receiver: r@x.example\r\nx-receiver: s@x.example\r\n"
                  "Received: by tarvik-dropwriter; Tue, 14 Nov 2023 22:13:20 +0000\r\n");
        oldTz ? ::setenv("TZ", savedTz.c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }

    // An empty result means accepted: an empty sender and one with a comma pass, but a line break,
    // which would smuggle in an extra x-receiver line, is refused.
    EXPECT_EQ(platform::CheckDropSender(""), "");
    EXPECT_EQ(platform::CheckDropSender("odd,sender@x.example"), "");
    EXPECT_NE(platform::CheckDropSender("a@x.example\r\nx-receiver: v@x.example"), "");

    struct Case {
        std::string address;
        bool ok;
    };
    // A recipient becomes its own x-receiver line, so anything that could end that line early or
    // list a second address is refused: line breaks, NUL, comma, semicolon, a quoted angle
    // bracket, space and tab.
    const Case cases[] = {
        {"r@x.example", true},
        {"first.last+tag@x.example", true},
        {"r@[192.0.2.1]", true},
        {"", false},
        {"r@x.example\nx-receiver: v@x.example", false},
        {std::string("r@x.example\0", 12), false},
        {"r@x.example,v@x.example", false},
        {"r@x.example;v@x.example", false},
        {"\"a<v@x.example>\"@x.example", false},
        {"a b@x.example", false},
        {"r@x.example\t", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::CheckDropRecipient(c.address).empty(), c.ok) << c.address;
}

TEST_F(DropWriterTest, WritesOneCompleteFileUnderARandomName) {
    Input input(m_Root, "Subject: hi\n\nline one\nline two\r\n");
    platform::DropRequest request;
    request.folder = m_Drop;
    request.sender = "s@y.example";
    request.recipients = {"r@x.example", "t@x.example"};
    request.inputFd = input.Fd();
    platform::DropResult result = platform::WriteDropFile(request);
    ASSERT_EQ(result.exitCode, kOk) << result.error;

    auto names = Entries(m_Drop);
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    // 32 uppercase hex digits come from the 16 random bytes per name.
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9A-F]{32}\\.eml")));
    EXPECT_EQ(result.path, m_Drop + "/" + name);
    EXPECT_EQ(WithoutTrace(testsupport::ReadFile(result.path)),
              "x-sender: s@y.example\r\nx-receiver: r@x.example\r\nx-receiver: t@x.example\r\n"
              "Subject: hi\r\n\r\nline one\r\nline two\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(result.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(DropWriterTest, TheFileTakesTheDropFoldersGroup) {
    // A drop folder that is not setgid would give the file the writer's own group, which the service's user need
    // not be in; the file is readable through the folder's group only.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give the folder a group of another";
    // Picks a group that differs from the effective one, so a file left in the writer's own group
    // would fail the check.
    const gid_t group = ::getegid() == 65534 ? 65533 : 65534;
    ASSERT_EQ(::chown(m_Drop.c_str(), static_cast<uid_t>(-1), group), 0);
    // 01770 has no setgid bit, so the folder itself does not pass its group on; the test checks
    // that the file still ends up in that group.
    ASSERT_EQ(::chmod(m_Drop.c_str(), 01770), 0);
    Input input(m_Root, "Subject: x\r\n\r\nbody\r\n");
    platform::DropRequest request;
    request.folder = m_Drop;
    request.recipients = {"r@x.example"};
    request.inputFd = input.Fd();
    platform::DropResult result = platform::WriteDropFile(request);
    ASSERT_EQ(result.exitCode, kOk) << result.error;
    struct stat st {};
    ASSERT_EQ(::stat(result.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(DropWriterTest, NeverReplacesAnExistingFile) {
    // The first name is for the temporary file, the second collides with a file already there, the third is free.
    const std::string taken = std::string(32, 'A') + ".eml";
    testsupport::WriteFile(m_Drop + "/" + taken, "earlier message");
    // Each random call fills all 16 bytes with one value, and calls after the third repeat the
    // last. 0xAA gives 32 'A' digits, which is the taken name; 0xBB gives the free one.
    unsigned char fills[] = {0x11, 0xAA, 0xBB};
    size_t call = 0;
    Input input(m_Root, "Subject: x\r\n\r\nbody\r\n");
    platform::DropRequest request;
    // The trailing slash on the folder must not show up doubled in the result path.
    request.folder = m_Drop + "/";
    request.recipients = {"r@x.example"};
    request.inputFd = input.Fd();
    request.random = [&](unsigned char(&bytes)[16]) {
        std::memset(bytes, fills[std::min(call++, std::size(fills) - 1)], sizeof bytes);
        return true;
    };
    platform::DropResult result = platform::WriteDropFile(request);
    ASSERT_EQ(result.exitCode, kOk) << result.error;
    EXPECT_EQ(result.path, m_Drop + "/" + std::string(32, 'B') + ".eml");
    EXPECT_EQ(testsupport::ReadFile(m_Drop + "/" + taken), "earlier message");
    EXPECT_EQ(Entries(m_Drop), (std::set<std::string>{taken, std::string(32, 'B') + ".eml"}));
}

TEST_F(DropWriterTest, FailuresLeaveNothingBehind) {
    int dirFd = ::open(m_Drop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // reading it fails with EISDIR
    ASSERT_GE(dirFd, 0);
    // A leading blank would make the first line continue the last envelope line, so the message is
    // refused as bad data, not as a temporary failure.
    Input leadingBlank(m_Root, " x-receiver-continued@x.example\r\nSubject: x\r\n\r\n");
    Input good(m_Root, "Subject: x\r\n\r\nbody\r\n");

    struct Case {
        const char* what;
        int fd;
        std::function<bool()> cancelled;
        int exitCode;
    };
    const Case cases[] = {
        {"unreadable input", dirFd, {}, kTempFail},
        {"message begins with white space", leadingBlank.Fd(), {}, kDataError},
        {"cancelled by a stop signal", good.Fd(), [] { return true; }, kTempFail},
    };
    for (const Case& c : cases) {
        platform::DropRequest request;
        request.folder = m_Drop;
        request.recipients = {"r@x.example"};
        request.inputFd = c.fd;
        request.cancelled = c.cancelled;
        platform::DropResult result = platform::WriteDropFile(request);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what;
        EXPECT_FALSE(result.error.empty()) << c.what;
        // Each failure also reports an error text and must leave the folder empty, with no
        // temporary file either.
        EXPECT_TRUE(Entries(m_Drop).empty()) << c.what;
    }
    ::close(dirFd);

    platform::DropRequest missing;
    missing.folder = m_Root / "no-such-folder";
    missing.recipients = {"r@x.example"};
    missing.inputFd = good.Fd();
    EXPECT_EQ(platform::WriteDropFile(missing).exitCode, kTempFail);
}

TEST_F(DropWriterTest, RefusesWhatTheFilingCannotReadWhole) {
    // The envelope lines and the message's own fields together must fit what the drop processing reads.
    auto recipients = [](size_t count) {
        std::vector<std::string> list;
        for (size_t i = 0; i < count; ++i)
            list.push_back("r" + std::to_string(i) + "@x.example");
        return list;
    };
    std::string longHeader;
    // Builds one less than kDropMaxHeaderFields minus 12 fields, each folded over two lines but
    // counted as one. Adding Subject, the sender line, 10 recipient lines and the trace field
    // gives exactly the limit. tooLong's two fields in place of Subject give one more.
    for (size_t i = 0; i + 2 + 10 + 1 < platform::kDropMaxHeaderFields; ++i)
        longHeader += "X-Field-" + std::to_string(i) + ": v\n\tfolded on\n";
    Input fits(m_Root, longHeader + "Subject: x\n\nbody\n");
    Input tooLong(m_Root, longHeader + "A: 1\nB: 2\n\nbody\n");
    Input plain(m_Root, "Subject: x\n\nbody\n");
    Input longField(m_Root, "Subject: " + std::string(platform::kDropMaxHeaderBytes, 'x') + "\n\nbody\n");
    // A body of the same size is accepted, since the byte limit applies to the header only.
    Input longBody(m_Root, "Subject: x\n\n" + std::string(platform::kDropMaxHeaderBytes, 'x') + "\n");
    struct Case {
        const char* what;
        size_t recipients;
        int fd;
        int exitCode;
    };
    const Case cases[] = {
        {"as many recipients as one delivery takes", platform::kDropMaxRecipients, plain.Fd(), kOk},
        // The agent keeps the message and may hand it over in smaller deliveries.
        {"one recipient more", platform::kDropMaxRecipients + 1, plain.Fd(), kTempFail},
        {"a header that just fits", 10, fits.Fd(), kOk},
        {"a header one field too long", 10, tooLong.Fd(), kDataError},
        {"a header of more bytes than are read", 1, longField.Fd(), kDataError},
        {"a body of as many", 1, longBody.Fd(), kOk},
    };
    for (const Case& c : cases) {
        // The folder is emptied so each case counts only its own file; the rewind matters because
        // plain is read in two cases.
        std::filesystem::remove_all(m_Drop);
        std::filesystem::create_directories(m_Drop);
        ::lseek(c.fd, 0, SEEK_SET);
        platform::DropRequest request;
        request.folder = m_Drop;
        request.recipients = recipients(c.recipients);
        request.inputFd = c.fd;
        platform::DropResult result = platform::WriteDropFile(request);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << ": " << result.error;
        EXPECT_EQ(Entries(m_Drop).size(), c.exitCode == kOk ? 1u : 0u) << c.what;
    }
}

TEST_F(DropWriterTest, CommandLine) {
    Input input(m_Root, "Subject: x\n\nbody\n");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    // In order: no arguments, no recipient, --drop without a value, an empty drop folder, an
    // unknown option, an empty recipient, a line break in the sender and two recipients in one
    // argument.
    const Case bad[] = {
        {{}, kUsage},
        {{"s@y.example"}, kUsage},
        {{"--drop"}, kUsage},
        {{"--drop", "", "s@y.example", "r@x.example"}, kUsage},
        {{"--verbose", "s@y.example", "r@x.example"}, kUsage},
        {{"s@y.example", "r@x.example", ""}, kUsage},
        {{"s@y.example\n", "r@x.example"}, kUsage},
        {{"s@y.example", "r@x.example,v@x.example"}, kUsage},
    };
    for (const Case& c : bad) {
        platform::DropResult result = platform::RunDropWriter(c.args, input.Fd());
        EXPECT_EQ(result.exitCode, c.exitCode) << ::testing::PrintToString(c.args);
        EXPECT_FALSE(result.error.empty());
    }
    EXPECT_TRUE(Entries(m_Drop).empty());

    // The null sender of a bounce, a recipient in angle brackets, "--" before addresses that may begin with '-'.
    platform::DropResult result = platform::RunDropWriter({"--drop", m_Drop, "--", "<>", "<-r@x.example>"}, input.Fd());
    ASSERT_EQ(result.exitCode, kOk) << result.error;
    EXPECT_EQ(WithoutTrace(testsupport::ReadFile(result.path)),
              "x-sender: <>\r\nx-receiver: -r@x.example\r\nSubject: x\r\n\r\nbody\r\n");
}

TEST_F(DropWriterTest, DefaultsToTheDefaultDropFolder) {
    // This writes into the real default folder, not the temporary root, and counting one entry
    // assumes the folder held nothing before.
    const std::string folder = platform::places::DefaultDropFolder();
    std::filesystem::create_directories(folder);
    Input input(m_Root, "Subject: x\r\n\r\n");
    platform::DropResult result = platform::RunDropWriter({"s@y.example", "r@x.example"}, input.Fd());
    ASSERT_EQ(result.exitCode, kOk) << result.error;
    // rfind from position 0 returning 0 means the path begins with the folder.
    EXPECT_EQ(result.path.rfind(folder, 0), 0u);
    EXPECT_EQ(Entries(folder).size(), 1u);
}

// Runs the built program with `message` on its standard input; returns its exit status.
int RunProgram(const std::vector<std::string>& args, const std::string& message) {
    std::string program = std::string(TARVIK_BINARY_DIR) + "/tarvik-dropwriter";
    // argv holds pointers into `copies` and `program`, which must outlive the spawn call.
    std::vector<char*> argv{program.data()};
    std::vector<std::string> copies(args);
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The message goes into the pipe before the program starts (it fits the pipe's buffer), so a program that
    // exits without reading cannot raise SIGPIPE here.
    int pipeFds[2];
    // Both ends are close-on-exec. The dup2 action gives the child a descriptor 0 without that
    // flag, so only standard input reaches the program.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    bool written = ::write(pipeFds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::close(pipeFds[1]);
    if (!written) {
        ::close(pipeFds[0]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Spawn and pipe failures and a child ended by a signal all give -1, which matches no exit
    // code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DropWriterTest, TheProgramDeliversFromStandardInput) {
    if (!std::filesystem::exists(std::string(TARVIK_BINARY_DIR) + "/tarvik-dropwriter"))
        GTEST_SKIP() << "tarvik-dropwriter is not built";
    EXPECT_EQ(RunProgram({"--drop", m_Drop, "--", "s@y.example", "r@x.example"}, "Subject: x\n\nbody\n"), kOk);
    auto names = Entries(m_Drop);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(WithoutTrace(testsupport::ReadFile(m_Drop + "/" + *names.begin())),
              "x-sender: s@y.example\r\nx-receiver: r@x.example\r\nSubject: x\r\n\r\nbody\r\n");

    EXPECT_EQ(RunProgram({"--drop", m_Drop, "s@y.example"}, "Subject: x\n\n"), kUsage);
    std::vector<std::string> many{"--drop", m_Drop, "--", "s@y.example"};
    // kDropMaxRecipients plus one recipients, one more than a delivery takes, so the program must
    // exit with a temporary failure.
    for (size_t i = 0; i <= platform::kDropMaxRecipients; ++i)
        many.push_back("r" + std::to_string(i) + "@x.example");
    EXPECT_EQ(RunProgram(many, "Subject: x\n\n"), kTempFail);
    EXPECT_EQ(RunProgram({"--drop", m_Root / "missing", "s@y.example", "r@x.example"}, "Subject: x\n\n"), kTempFail);
    // Only the first run left a file; none of the failing runs wrote anything.
    EXPECT_EQ(Entries(m_Drop).size(), 1u);
}

}  // namespace
