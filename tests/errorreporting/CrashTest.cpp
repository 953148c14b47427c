// Whole crashes: the host program loads the library by path and crashes; the tests read what the crash left in
// the report folder, and check it against readelf, addr2line, LLVM's obj2yaml and lldb.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CrashFiles.h"
#include "TestSupport.h"
#include "errorreporting/ErrorReportingApi.h"
#include "errorreporting/MiniDumpFormat.h"
#include "errorreporting/SafeText.h"
#include "osservices/Registry.h"

extern char** environ;

namespace {

using namespace crashfiles;

const std::string kLibrary = TARVIK_REPORTER_LIBRARY;
const std::string kHost = TARVIK_REPORTER_HOST;
const std::string kOptimisedHost = TARVIK_REPORTER_OPTIMISED_HOST;
const std::string kHandlerHost = TARVIK_HANDLER_HOST;
const std::string kOptimisedHandlerHost = TARVIK_OPTIMISED_HANDLER_HOST;
const std::string kHelper = TARVIK_CRASH_HELPER;
const std::string kAdmin = TARVIK_ADMIN_PROGRAM;

std::vector<std::string> FilesIn(const std::string& folder, const std::string& extension) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.size() > extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            names.push_back(entry.path().string());
    }
    return names;
}

// The modules of a report: path to base address and build-id.
struct ReportModule {
    uint64_t base = 0;
    std::string buildId;
};
// The lines of a report from the line `first` to the next empty line.
std::vector<std::string> LinesFrom(const std::string& report, const std::string& first) {
    std::vector<std::string> lines;
    size_t at = report.find("\n" + first + "\n");
    if (at == std::string::npos)
        return lines;
    for (size_t start = at + 1; start < report.size();) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos)
            end = report.size();
        lines.push_back(report.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::map<std::string, ReportModule> Modules(const std::string& report) {
    std::map<std::string, ReportModule> modules;
    std::string path;
    for (const std::string& line : LinesFrom(report, "Modules:")) {
        if (line.rfind(" Path: ", 0) == 0)
            path = line.substr(7);
        else if (line.rfind(" HMODULE: 0x", 0) == 0)
            modules[path].base = std::stoull(line.substr(12), nullptr, 16);
        else if (line.rfind(" Build ID: ", 0) == 0)
            modules[path].buildId = line.substr(11);
        else if (line.rfind("Registers:", 0) == 0 || line.rfind("Call Stack:", 0) == 0)
            break;
    }
    return modules;
}

// The program counters of the call stack, in order.
std::vector<uint64_t> Frames(const std::string& report) {
    std::vector<uint64_t> frames;
    for (const std::string& line : LinesFrom(report, "Call Stack:")) {
        if (line.rfind(" 0x", 0) == 0)
            frames.push_back(std::stoull(line.substr(3, 16), nullptr, 16));
    }
    return frames;
}

// The value "Flags" under the reporter's registry key of a program, in the machine root of the test.
void SetRegistryFlags(const std::string& program, uint32_t flags) {
    platform::Registry::Key key;
    ASSERT_EQ(platform::Registry::CreateKey(platform::Registry::Root::LocalMachine,
                                            "SOFTWARE\\quorvel\\Crashreporter\\" + program,
                                            platform::Registry::kAllAccess, key),
              0u);
    ASSERT_EQ(key.SetDword("Flags", flags), 0u);
}

std::string Output(const std::vector<std::string>& argv, const std::string& folder) {
    HostRun run = RunProgram(argv, folder);
    return run.out + run.err;
}

class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Reports = m_Root / "reports";
        std::filesystem::create_directories(m_Reports);
    }

    // Runs the host in `mode` with the report folder (or "-") and flags (or "-").
    HostRun Crash(const std::string& mode, const std::string& folder, const std::string& flags = "-",
                  const std::vector<std::string>& environment = {}) {
        return RunProgram({kHost, kLibrary, mode, folder, flags}, m_Root.Path(), environment);
    }

    // The one report the crash left, read whole.
    std::string OnlyReport(const std::string& folder) {
        std::vector<std::string> reports = FilesIn(folder, ".exception");
        EXPECT_EQ(reports.size(), 1u);
        if (reports.size() != 1)
            return "";
        std::string name = std::filesystem::path(reports[0]).filename().string();
        EXPECT_TRUE(std::regex_match(
            name, std::regex(R"(\d{4}(_\d{2}){5}_\d{3}__errorreporting_(handler_)?host(_optimised)?\.exception)")))
            << name;
        struct stat st {};
        EXPECT_EQ(stat(reports[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Every line ends in CR LF, and no CR stands anywhere else; the checks read the lines without it.
        std::string text = testsupport::ReadFile(reports[0]);
        size_t lineEnds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\r')), lineEnds);
        std::string lines;
        size_t alone = 0;
        for (size_t at = 0; at < text.size(); ++at) {
            if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
                continue;
            if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r'))
                ++alone;
            lines += text[at];
        }
        EXPECT_EQ(alone, 0u) << "lines that end in LF alone";
        return lines;
    }

    testsupport::TempRoot m_Root;
    std::string m_Reports;
};

TEST_F(CrashTest, EachCrashEndsWithItsSignalAndLeavesOneReport) {
    struct Case {
        const char* mode;
        int signal;
        std::vector<std::string> lines;  // in the report
        const char* hostSays;            // on the host's output, from a handler installed before the library
        const char* crashingFunction;    // what addr2line names for the first frame
        bool mainOnStack = true;         // within the frames the report keeps
    } cases[] = {
        {"write",
         SIGSEGV,
         {"Exception Code: 0xC0000005", "Signal: 11 (SIGSEGV), Code: 1",
          "Access Violation Exception: Due to the thread attempting to write to an inaccessible address",
          "Access Violation Address: 0x0000000000000000", "Exception is continuable"},
         "",
         "CrashByWriting"},
        {"read",
         SIGSEGV,
         {"Access Violation Exception: Due to the thread attempting to read from an inaccessible address",
          "Access Violation Address: 0x0000000000000010"},
         "",
         "CrashByReading"},
        {"divide", SIGFPE, {"Exception Code: 0xC0000094", "Signal: 8 (SIGFPE), Code: 1"}, "", "CrashByDividing"},
        {"overflow", SIGSEGV, {"Exception Code: 0xC0000005", "Access Violation Address: 0x"}, "", "Recurse", false},
        {"abort",
         SIGABRT,
         {"Exception Code: 0x40000015", "Signal: 6 (SIGABRT)", "Exception is noncontinuable"},
         "",
         nullptr},
        {"throw",
         SIGABRT,
         {"Exception Code: 0xE06D7363", "Uncaught Exception: (anonymous namespace)::HostError",
          "Exception Message: the host gave up", "Exception is noncontinuable"},
         "host terminate handler ran",
         nullptr},
        {"prior", SIGSEGV, {"Exception Code: 0xC0000005"}, "host handler ran", "CrashByWriting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove_all(m_Reports);
        std::filesystem::create_directories(m_Reports);
        HostRun run = Crash(c.mode, m_Reports);
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == c.signal) << Describe(run.status) << "\n"
                                                                                 << run.err;
        EXPECT_NE(run.out.find(c.hostSays), std::string::npos) << run.out;
        EXPECT_EQ(FilesIn(m_Reports, ".dmp").size(), 1u);
        std::string report = OnlyReport(m_Reports);
        for (const std::string& line : c.lines)
            EXPECT_NE(report.find("\n" + line), std::string::npos) << line;
        EXPECT_NE(report.find("\nThread ID where exception has occurred: 0x"), std::string::npos);
        EXPECT_NE(report.find("\nCommand Line: " + kHost + " " + kLibrary + " " + c.mode), std::string::npos);
        std::vector<uint64_t> frames = Frames(report);
        ASSERT_FALSE(frames.empty());
        std::map<std::string, ReportModule> modules = Modules(report);
        ASSERT_TRUE(modules.count(kHost));
        uint64_t hostBase = modules[kHost].base;
        if (c.mainOnStack) {
            // Return addresses point after their call: one byte back is inside it.
            std::vector<std::string> argv = {"/usr/bin/addr2line", "-f", "-e", kHost};
            for (uint64_t pc : frames) {
                char offset[32];
                snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(pc - hostBase - 1));
                if (pc > hostBase)
                    argv.push_back(offset);
            }
            EXPECT_NE(("\n" + Output(argv, m_Root.Path())).find("\nmain\n"), std::string::npos);
        }
        if (c.crashingFunction) {
            // The first frame is the faulting instruction itself, in the host (a position-independent program,
            // so its addresses are offsets from where it was loaded).
            char offset[32];
            snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(frames[0] - hostBase));
            std::string named = Output({"/usr/bin/addr2line", "-f", "-e", kHost, offset}, m_Root.Path());
            EXPECT_EQ(named.substr(0, named.find('\n')), c.crashingFunction) << named;
        }
    }
}

TEST_F(CrashTest, ReportHoldsTheSectionsOfTheDefaultFlagsWithSecretsMasked) {
    HostRun run = Crash(
        "write", m_Reports, "-",
        {"DB_PASSWORD=hunter2", "https_proxy=http://proxyuser:proxypass@proxy.example:3128", "PLAIN_VALUE=visible"});
    ASSERT_TRUE(WIFSIGNALED(run.status)) << Describe(run.status);
    std::string report = OnlyReport(m_Reports);
    for (const char* title :
         {"System Details:", "Environment Strings:", "Processes:", "Threads:", "Modules:", "Registers:", "Call Stack:"})
        EXPECT_NE(report.find(std::string("\n") + title + "\n"), std::string::npos) << title;
    EXPECT_NE(report.find("\n Computer Name: "), std::string::npos);
    EXPECT_NE(report.find("\n OS Version Info\n"), std::string::npos);
    EXPECT_NE(report.find("\n  The SSE2 instruction set is available\n"), std::string::npos);
    EXPECT_NE(report.find("\n DB_PASSWORD=********\n"), std::string::npos);
    EXPECT_NE(report.find("\n https_proxy=http://********@proxy.example:3128\n"), std::string::npos);
    EXPECT_NE(report.find("\n PLAIN_VALUE=visible\n"), std::string::npos);
    EXPECT_EQ(report.find("hunter2"), std::string::npos);
    EXPECT_EQ(report.find("proxypass"), std::string::npos);
    EXPECT_NE(report.find("\n CS:RIP 0033:"), std::string::npos);
    EXPECT_NE(report.find("\n  Raw Stack Dump\n   0x"), std::string::npos);
    EXPECT_NE(report.find("\n  Machine code\n   0x"), std::string::npos);
    // Our own library carries the file version of this build.
    EXPECT_NE(report.find(" Path: " + kLibrary + "\n"), std::string::npos);
    std::string version = TARVIK_FILE_VERSION_TEXT;
    std::replace(version.begin(), version.end(), ',', '.');
    EXPECT_NE(report.find(" File Version: " + version + "\n"), std::string::npos);

    // Every module's build-id is the one readelf reads from its file.
    std::map<std::string, ReportModule> modules = Modules(report);
    ASSERT_TRUE(modules.count(kHost) && modules.count(kLibrary));
    for (const auto& [path, module] : modules) {
        std::string notes = Output({"/usr/bin/readelf", "-n", path}, m_Root.Path());
        size_t at = notes.find("Build ID: ");
        if (at == std::string::npos)
            continue;
        EXPECT_EQ(module.buildId, notes.substr(at + 10, notes.find('\n', at) - at - 10)) << path;
    }
}

TEST_F(CrashTest, MiniDumpReadsInLlvmToolsWithTheCrashingFrameAndModules) {
    HostRun run = Crash("write", m_Reports);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status);
    std::vector<std::string> dumps = FilesIn(m_Reports, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    std::string report = OnlyReport(m_Reports);
    std::map<std::string, ReportModule> modules = Modules(report);
    ASSERT_TRUE(modules.count(kHost));

    std::string yaml = Output({"/usr/bin/obj2yaml", dumps[0]}, m_Root.Path());
    ASSERT_EQ(yaml.rfind("--- !minidump", 0), 0u) << yaml.substr(0, 500);
    for (const char* stream : {"ThreadList", "ModuleList", "MemoryList", "Exception", "SystemInfo", "MiscInfo",
                               "LinuxCPUInfo", "LinuxProcStatus", "LinuxCMDLine", "LinuxAuxv", "LinuxMaps"})
        EXPECT_NE(yaml.find(std::string("- Type:            ") + stream + "\n"), std::string::npos) << stream;
    EXPECT_NE(yaml.find("Module Name:     '" + kHost + "'"), std::string::npos);
    std::string buildId = modules[kHost].buildId;
    std::transform(buildId.begin(), buildId.end(), buildId.begin(), ::toupper);
    EXPECT_NE(yaml.find("CodeView Record: 4C457042" + buildId + "\n"), std::string::npos);
    EXPECT_NE(yaml.find("Exception Code:  0xB\n"), std::string::npos);
    EXPECT_NE(yaml.find("Processor Arch:  AMD64\n"), std::string::npos);
    EXPECT_NE(yaml.find("Platform ID:     Linux\n"), std::string::npos);

    if (access("/usr/bin/lldb", X_OK) != 0)
        GTEST_SKIP() << "lldb is not installed";
    std::string lldb = Output({"/usr/bin/timeout", "120", "/usr/bin/lldb", "--batch", "--no-lldbinit", "-c", dumps[0],
                               "-o", "bt", "-o", "image list"},
                              m_Root.Path());
    EXPECT_NE(lldb.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb;
    EXPECT_NE(lldb.find("frame #0: 0x"), std::string::npos) << lldb;
    EXPECT_NE(lldb.find("errorreporting_host`::CrashByWriting("), std::string::npos) << lldb;
    EXPECT_NE(lldb.find("errorreporting_host`main("), std::string::npos) << lldb;
    EXPECT_NE(lldb.find(kLibrary), std::string::npos) << lldb;
}

TEST_F(CrashTest, TwoThreadsCrashingTogetherLeaveOneReport) {
    HostRun run = Crash("two-threads", m_Reports);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status);
    EXPECT_EQ(FilesIn(m_Reports, ".dmp").size(), 1u);
    std::string report = OnlyReport(m_Reports);
    EXPECT_NE(report.find("CrashByWriting"), std::string::npos);
}

TEST_F(CrashTest, WithoutAReportFolderNothingIsWrittenAndTheProcessStillDies) {
    std::string missing = m_Root / "missing";
    HostRun run = Crash("write", missing);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(FilesIn(m_Root.Path(), ".exception").empty());
}

// A stack overflow in a thread without an alternate signal stack leaves no room for any handler: the thread
// dies of its SIGSEGV as it would without the library.
TEST_F(CrashTest, OverflowInAThreadWithoutAnAlternateStackStillEndsWithItsSignal) {
    HostRun run = Crash("thread-overflow-bare", m_Reports);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status);
}

TEST_F(CrashTest, DefaultsAreTheTemporaryFolderAndTheRegistryFlags) {
    // No folder from the host: the temporary folder, with the default flags (a minidump among them).
    std::string temporary = m_Root / "tmp";
    std::filesystem::create_directories(temporary);
    HostRun run = Crash("write", "-", "-", {"TMPDIR=" + temporary + "/"});
    EXPECT_TRUE(WIFSIGNALED(run.status)) << Describe(run.status);
    EXPECT_EQ(FilesIn(temporary, ".dmp").size(), 1u);
    EXPECT_NE(OnlyReport(temporary).find("\nCall Stack:\n"), std::string::npos);

    // Flags 0 under the program's registry key: the header lines alone and no minidump.
    SetRegistryFlags("errorreporting_host", 0);
    run = Crash("write", m_Reports);
    EXPECT_TRUE(WIFSIGNALED(run.status)) << Describe(run.status);
    EXPECT_TRUE(FilesIn(m_Reports, ".dmp").empty());
    std::string report = OnlyReport(m_Reports);
    std::regex header(
        "-{53}\nTime of Exception: .*\nException Code: 0xC0000005\nSignal: .*\nAccess Violation Exception: .*\n"
        "Access Violation Address: .*\nException is continuable\nException Address Details: .*\n"
        "Process Path: .*\nCurrent Directory: .*\nCommand Line: .*\nProcess ID: \\d+\n"
        "Thread ID where exception has occurred: 0x[0-9A-F]{8}\n\n");
    EXPECT_TRUE(std::regex_match(report, header)) << report;
}

TEST_F(CrashTest, TheHostsAllocationTrapWorks) {
    HostRun run = RunProgram({kHost, kLibrary, "allocate", "-"}, m_Root.Path());
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 97) << Describe(run.status);
}

TEST_F(CrashTest, UnloadingPutsThePreviousHandlersBack) {
    HostRun run = RunProgram({kHost, kLibrary, "unload", "-"}, m_Root.Path());
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << Describe(run.status) << run.out << run.err;
    EXPECT_EQ(run.out, "restored\n");
}

// The line of the host's source that holds `marker`, counted from 1.
int SourceLine(const std::string& marker) {
    std::string source = testsupport::ReadFile(std::string(TARVIK_SOURCE_DIR) +
                                               "/tests/errorreporting/host/errorreporting_host_main.cpp");
    size_t at = source.find(marker);
    return at == std::string::npos ? -1 : 1 + static_cast<int>(std::count(source.begin(), source.begin() + at, '\n'));
}

size_t Matches(const std::string& text, const std::regex& pattern) {
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

// The thread lines of `lldb -c` on a minidump.
size_t LldbThreads(const std::string& dump, const std::string& folder, std::string& text) {
    text = Output(
        {"/usr/bin/timeout", "120", "/usr/bin/lldb", "--batch", "--no-lldbinit", "-c", dump, "-o", "thread list"},
        folder);
    return Matches(text, std::regex(R"(\n[ *] thread #\d+: tid = \d+, 0x[0-9a-f]+ )"));
}

// `lldb -c` on a minidump, each thread's call stack: how many threads show one that starts with a frame.
size_t LldbBacktraces(const std::string& dump, const std::string& folder, std::string& text) {
    text = Output({"/usr/bin/timeout", "120", "/usr/bin/lldb", "--batch", "--no-lldbinit", "-c", dump, "-o", "bt all"},
                  folder);
    return Matches(text, std::regex(R"(\n[ *] thread #\d+[^\n]*\n\s*[ *] frame #0: 0x[0-9a-f]+ )"));
}

TEST_F(CrashTest, TheHelperAddsSourceLinesAndTheVariablesOfFramesAndModules) {
    // With the administration program's flags: the modules' variables too.
    HostRun run = Crash("values", m_Reports, "FF7F");
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    std::smatch label;
    ASSERT_TRUE(std::regex_search(run.out, label, std::regex("label=0x([0-9a-f]+)"))) << run.out;
    std::string labelAddress = label[1];
    std::transform(labelAddress.begin(), labelAddress.end(), labelAddress.begin(), ::toupper);
    labelAddress = std::string(16 - labelAddress.size(), '0') + labelAddress;
    std::string report = OnlyReport(m_Reports);
    EXPECT_EQ(report.find("Crash helper not availble"), std::string::npos);

    // The crashing frame: the function as a reader knows it, its source line, then its parameters and locals.
    std::string source =
        std::string(TARVIK_SOURCE_DIR) + "/tests/errorreporting/host/errorreporting_host_main.cpp line ";
    std::string frame = " host::CrashWithValues\\(int, double, char const\\*\\)\\+0x[0-9A-F]{16} " +
                        std::regex_replace(source, std::regex(R"([.+])"), R"(\$&)") +
                        std::to_string(SourceLine("// crashes here")) + "\n";
    std::string address = ", Frame Relative, Address: [0-9A-F]+";
    const std::vector<std::string> lines = {
        "  Variables",
        "   Parameter:  count" + address + ", int, len: 1, value\\(s\\): 42 ",
        "   Parameter:  ratio" + address + ", double, Value: 0\\.250000",
        "   Parameter:  label" + address + ", pointer, Value: 0x" + labelAddress,
        "   Local:      point" + address + " Point",
        "\t\t\t x, int, len: 1, value\\(s\\): 3 ",
        "\t\t\t y, int, len: 1, value\\(s\\): -4 ",
        "\t\t\t weight, double, Value: 2\\.500000",
        "   Local:      total" + address + ", long, len: 1, value\\(s\\): 9876543210 ",
        "   Local:      password" + address + ", \\*{8}",
        "   Local:      nowhere" + address + ", pointer, Value: 0x0{16}",
        "   Local:      sum" + address + ", int, len: 1, value\\(s\\): -?\\d+ ",
        "",
        "  Frame Pointer: 0x",
    };
    std::string expected = frame;
    for (const std::string& line : lines)
        expected += line + (line.rfind("  Frame Pointer", 0) == 0 ? "" : "\n");
    EXPECT_TRUE(std::regex_search(report, std::regex(expected))) << report.substr(report.find("Call Stack:"), 3000);
    // The caller's frame has its line too; what a variable marks as secret is not shown.
    EXPECT_TRUE(std::regex_search(report, std::regex(" main\\+0x[0-9A-F]{16} .*errorreporting_host_main\\.cpp line "
                                                     "\\d+\n  Variables\n   Parameter:  argc, ")));
    EXPECT_EQ(report.find("hunter2"), std::string::npos);

    // The host's global, among the variables of its module.
    std::vector<std::string> modules = LinesFrom(report, "Modules:");
    auto host = std::find(modules.begin(), modules.end(), " Path: " + kHost);
    ASSERT_NE(host, modules.end());
    auto variables = std::find(host, modules.end(), " Variables for this Module");
    ASSERT_NE(variables, modules.end());
    EXPECT_TRUE(std::any_of(variables, modules.end(), [](const std::string& line) {
        return std::regex_match(line,
                                std::regex("  g_HostCounter, Address: [0-9A-F]+, int, len: 1, value\\(s\\): 1234 "));
    }));
}

// Nothing the report masks can be read in either file: not the environment's and the command line's secrets, which
// also lie at the top of the main thread's stack and in the minidump's command-line stream, and not the bytes of a
// variable whose name marks a secret, in the report's raw stack dump or the minidump's stack.
TEST_F(CrashTest, NoSecretIsFoundInTheReportOrTheMiniDump) {
    const std::vector<std::string> secrets = {
        "Env-Token-1",   "Env-Pat-2",     "Env-Pwd-3",     "Proxy-Pass-4",       "Arg-Pass-5",
        "Arg-Token-6",   "Env-Sshpass-5", "Env-Redis-6",   "Env-Npm-7",          "Env-DbPw-8",
        "Env-AdminPw-9", "Env-Auth-10",   "Env-Bearer-11", "Env-Jwt-12",         "Arg-Pw-7",
        "Arg-Auth-8",    "Arg-User-9",    "-Arg-Dash-10",  "Member-Secret-4711", "Local-Secret-0815"};
    HostRun run = RunProgram(
        {kHost, kLibrary, "secrets", m_Reports, "-", "--password=Arg-Pass-5", "--api-token", "Arg-Token-6", "--verbose",
         "--pw=Arg-Pw-7", "--auth=Arg-Auth-8", "--user=alice:Arg-User-9", "--password", "-Arg-Dash-10"},
        m_Root.Path(),
        {"API_TOKEN=Env-Token-1", "GITHUB_PAT=Env-Pat-2", "MYSQL_PWD=Env-Pwd-3",
         "http_proxy=http://proxyuser:Proxy-Pass-4@proxy.example:3128", "SSHPASS=Env-Sshpass-5",
         "REDISCLI_AUTH=Env-Redis-6", "NPM_CONFIG__AUTH=Env-Npm-7", "DB_PW=Env-DbPw-8", "ADMIN_PW=Env-AdminPw-9",
         "AUTH=Env-Auth-10", "BEARER=Env-Bearer-11", "JWT=Env-Jwt-12"});
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    std::string report = OnlyReport(m_Reports);
    std::vector<std::string> dumps = FilesIn(m_Reports, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    std::string dump = testsupport::ReadFile(dumps[0]);
    std::string dumped = DumpedBytes(report);
    for (const std::string& secret : secrets) {
        EXPECT_EQ(report.find(secret), std::string::npos) << secret;
        EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
        // Nor a part of it, in memory or in a register that a copy went through.
        EXPECT_EQ(dump.find(secret.substr(0, 10)), std::string::npos) << secret;
    }
    // What stands in their places.
    for (const char* line :
         {"\n API_TOKEN=********\n", "\n GITHUB_PAT=********\n", "\n MYSQL_PWD=********\n",
          "\n http_proxy=http://********@proxy.example:3128\n", "\n SSHPASS=********\n", "\n REDISCLI_AUTH=********\n",
          "\n NPM_CONFIG__AUTH=********\n", "\n DB_PW=********\n", "\n ADMIN_PW=********\n", "\n AUTH=********\n",
          "\n BEARER=********\n", "\n JWT=********\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line;
    EXPECT_NE(report.find("\nCommand Line: " + kHost + " " + kLibrary + " secrets " + m_Reports +
                          " - --password=******** --api-token ******** --verbose --pw=******** --auth=******** "
                          "--user=alice:******** --password ********\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(report, std::regex("\n\t\t\t m_PWD, \\*{8}\n"))) << report;
    EXPECT_TRUE(std::regex_search(report, std::regex("\n   Local:      password, Frame Relative, Address: [0-9A-F]+, "
                                                     "\\*{8}\n")));
    EXPECT_NE(dumped.find("**********"), std::string::npos);  // the local's bytes
    EXPECT_NE(dump.find("API_TOKEN=*"), std::string::npos);
    EXPECT_NE(dump.find("--password=*"), std::string::npos);
}

// The secrets of the host's "held" crash, whose text lies outside the variables that name them.
const std::vector<std::string> kHeldSecrets = {"Heap-Password-7777-Held", "Vector-Phrase-15554-Held",
                                               "Viewed-Token-23331-Hel", "Unique-Key-31108-Held"};

// Every piece of eight (or `length`) bytes in a row of `secret` that stands in `text`: a copy, whole or cut, of a
// secret.
std::vector<std::string> SecretPiecesIn(const std::string& text, const std::string& secret, size_t length = 8) {
    std::vector<std::string> found;
    for (size_t at = 0; at + length <= secret.size(); ++at) {
        if (text.find(secret.substr(at, length)) != std::string::npos)
            found.push_back(secret.substr(at, length));
    }
    return found;
}

// A secret that names the folder the modules lie in (a credentials file there, a token set to the folder) masks the
// modules' paths in what is written, but the helper still reads those modules: their variables are there.
TEST_F(CrashTest, ASecretThatIsAPathMasksWhatIsWrittenNotWhatTheHelperReads) {
    const std::string folder = std::filesystem::path(kHost).parent_path().string();
    HostRun run = Crash("values", m_Reports, "FF7F",
                        {"GOOGLE_APPLICATION_CREDENTIALS=" + folder + "/credentials.json", "API_TOKEN=" + folder});
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    std::string report = OnlyReport(m_Reports);
    EXPECT_EQ(report.find("Crash helper not availble"), std::string::npos);
    EXPECT_EQ(SecretPiecesIn(report, folder), std::vector<std::string>{});
    EXPECT_NE(report.find("\n API_TOKEN=********\n"), std::string::npos);
    EXPECT_EQ(report.find("Debug Help dll not availble"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        report, std::regex("\n  g_HostCounter, Address: [0-9A-F]+, int, len: 1, value\\(s\\): 1234 \n")));
    EXPECT_NE(report.find(" host::CrashWithValues(int, double, char const*)+0x"), std::string::npos);
}

// A register's line of the report's "Registers:" section, without its name: 16 hexadecimal digits, or the mask.
std::string ReportedRegister(const std::string& report, const std::string& name) {
    std::smatch value;
    std::string line = "\n " + name + std::string(7 - name.size(), ' ') + "([0-9A-F]{16}|\\*{16})\n";
    return std::regex_search(report, value, std::regex(line)) ? value[1].str() : "";
}

// Copies of secrets under names that mark none are blanked wherever they stand, by their bytes: a buffer, a
// temporary and a string moved from in the crashing frame, an environment string and an argument of other names,
// and registers that hold a secret's bytes. The secrets are the environment's token, a local password and two
// globals' secrets, with the flags a host gets when it sets none (the modules' variables are not in the report,
// the modules' data is in the minidump). A register that holds a pointer into a secret string is no secret.
TEST_F(CrashTest, CopiesOfSecretsUnderOtherNamesAreBlankedWhereverTheyStand) {
    const std::string token = "Tok-0123456789";
    HostRun run = RunProgram({kHost, kLibrary, "copies", m_Reports, "-", "--note=" + token}, m_Root.Path(),
                             {"API_TOKEN=" + token, "HOST_NOTE=" + token});
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    std::string report = OnlyReport(m_Reports);
    std::vector<std::string> dumps = FilesIn(m_Reports, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    std::string dump = testsupport::ReadFile(dumps[0]);
    std::string dumped = DumpedBytes(report);
    EXPECT_EQ(report.find("Crash helper not availble"), std::string::npos);
    for (const std::string& secret :
         {token, std::string("Pw-14133"), std::string("Global-Key-8154"), std::string("Member-Pass-9021")}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(SecretPiecesIn(report, secret), std::vector<std::string>{});
        EXPECT_EQ(SecretPiecesIn(dumped, secret), std::vector<std::string>{});
        EXPECT_EQ(SecretPiecesIn(dump, secret), std::vector<std::string>{});
    }
    // What stands in their places.
    EXPECT_NE(report.find("\n HOST_NOTE=********\n"), std::string::npos);
    EXPECT_NE(report.find(" copies " + m_Reports + " - --note=********\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        report, std::regex("\n   Local:      work, Frame Relative, Address: [0-9A-F]+, char, len: 64, value\\(s\\): "
                           "\\*{14}\\.")))
        << report.substr(report.find("Call Stack:"), 4000);
    EXPECT_TRUE(std::regex_search(report, std::regex("\n   Local:      password, Frame Relative, Address: [0-9A-F]+, "
                                                     "\\*{8}\n")));

    // R12 points into the token's string: shown alike in both files. R13 holds the password's first eight bytes and
    // R14 the token's: hidden in both.
    errorreporting::MdContextAmd64 context{};
    ASSERT_TRUE(CrashingThreadContext(dump, context));
    std::string r12 = ReportedRegister(report, "R12");
    ASSERT_EQ(r12.size(), 16u) << report;
    EXPECT_NE(context.r12, 0u);
    char shown[17];
    snprintf(shown, sizeof shown, "%016llX", static_cast<unsigned long long>(context.r12));
    EXPECT_EQ(r12, shown);
    EXPECT_EQ(ReportedRegister(report, "R13"), std::string(16, '*'));
    EXPECT_EQ(ReportedRegister(report, "R14"), std::string(16, '*'));
    EXPECT_EQ(context.r13, 0u);
    EXPECT_EQ(context.r14, 0u);

    if (access("/usr/bin/lldb", X_OK) == 0) {
        std::string lldb;
        EXPECT_EQ(LldbBacktraces(dumps[0], m_Root.Path(), lldb), 1u) << lldb;
        EXPECT_NE(lldb.find("errorreporting_host`main("), std::string::npos) << lldb;
    }

    // Without its helper the handler alone blanks the copies of the secrets it knows, the environment's and the
    // command line's: in the raw stack dump, the minidump's stack and registers, and the report's lines.
    std::string alone = m_Root / "alone";
    std::filesystem::create_directories(alone + "/reports");
    std::string library = alone + "/" + std::filesystem::path(kLibrary).filename().string();
    std::filesystem::copy_file(kLibrary, library);
    run = RunProgram({kHost, library, "copies", alone + "/reports", "-", "--note=" + token}, m_Root.Path(),
                     {"API_TOKEN=" + token, "HOST_NOTE=" + token});
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    report = OnlyReport(alone + "/reports");
    EXPECT_NE(report.find("Crash helper not availble"), std::string::npos);
    dumps = FilesIn(alone + "/reports", ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    dump = testsupport::ReadFile(dumps[0]);
    EXPECT_EQ(SecretPiecesIn(report, token), std::vector<std::string>{});
    EXPECT_EQ(SecretPiecesIn(DumpedBytes(report), token), std::vector<std::string>{});
    EXPECT_EQ(SecretPiecesIn(dump, token), std::vector<std::string>{});
    EXPECT_EQ(ReportedRegister(report, "R14"), std::string(16, '*'));
    ASSERT_TRUE(CrashingThreadContext(dump, context));
    EXPECT_EQ(context.r14, 0u);
}

// A variable masked by its name whose text lies elsewhere (a long std::string's on the heap, a std::vector<char>'s, a
// std::string_view's in a global, a std::unique_ptr<char[]>'s) has that text masked too: its copies in buffers of
// other names are blanked in the frame variables, the raw stack dump and the minidump, with either set of flags.
TEST_F(CrashTest, TextThatAMaskedVariableLeadsToIsBlankedWhereverItsCopiesStand) {
    // Built as it is and optimised, where the view and the array's pointer live in pieces of registers.
    for (const std::string& host : {kHost, kOptimisedHost}) {
        for (const char* flags : {"-", "FF7F"}) {
            SCOPED_TRACE(host + " " + flags);
            std::string reports = m_Root / (std::filesystem::path(host).filename().string() + flags);
            std::filesystem::create_directories(reports);
            HostRun run = RunProgram({host, kLibrary, "held", reports, flags}, m_Root.Path());
            ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
            std::string report = OnlyReport(reports);
            EXPECT_EQ(report.find("Crash helper not availble"), std::string::npos);
            std::vector<std::string> dumps = FilesIn(reports, ".dmp");
            ASSERT_EQ(dumps.size(), 1u);
            std::string dump = testsupport::ReadFile(dumps[0]);
            std::string dumped = DumpedBytes(report);
            for (const std::string& secret : kHeldSecrets) {
                SCOPED_TRACE(secret);
                EXPECT_EQ(SecretPiecesIn(report, secret), std::vector<std::string>{});
                EXPECT_EQ(SecretPiecesIn(dumped, secret), std::vector<std::string>{});
                EXPECT_EQ(SecretPiecesIn(dump, secret), std::vector<std::string>{});
            }
            for (const char* name : {"password", "passphrase", "apiToken", "secretKey"})
                EXPECT_TRUE(std::regex_search(
                    report, std::regex(std::string("\n   Local:      ") + name + ", [^\n]*, \\*{8}\n")))
                    << name;
            EXPECT_TRUE(std::regex_search(
                report, std::regex("\n   Local:      first, Frame Relative, Address: [0-9A-F]+, char, len: 48, "
                                   "value\\(s\\): \\*{23}\\.")))
                << report.substr(report.find("Call Stack:"), 4000);
        }
    }
}

// The pieces of a secret in any of its forms (PieceBytes long): as it is, escaped as a report line writes it, in
// UTF-16LE and in UTF-32LE.
std::vector<std::string> SecretPiecesInAnyForm(const std::string& text, const std::string& secret) {
    char escaped[512];
    errorreporting::EscapeText(secret.data(), secret.size(), escaped, sizeof escaped);
    std::vector<std::string> found;
    for (size_t width : {1, 2, 4}) {
        for (const std::string& piece : SecretPiecesIn(text, Widened(secret, width), PieceBytes(width)))
            found.push_back(piece);
    }
    for (const std::string& piece : SecretPiecesIn(text, escaped))
        found.push_back(piece);
    return found;
}

// A string of `length` letters and digits that holds no run of another such string.
std::string Scrambled(size_t length, uint64_t seed) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        text += kDigits[(seed >> 33) % 62];
    }
    return text;
}

// Copies of the environment's token held as UTF-16 and UTF-32 text, and the name of a file named after it, open and
// mapped, are blanked in the minidump (stacks, data, maps and handles) and the report, as its plain copies are.
TEST_F(CrashTest, CopiesInWideTextAndInFileNamesAreBlankedToo) {
    const std::string token = "Wx7Qz-Kj4Vb-Tm9Rh-N";
    HostRun run = Crash("wide", m_Reports, "-", {"API_TOKEN=" + token});
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    EXPECT_EQ(run.out.find("no lock file"), std::string::npos);
    std::string report = OnlyReport(m_Reports);
    EXPECT_EQ(report.find("Crash helper not availble"), std::string::npos);
    std::vector<std::string> dumps = FilesIn(m_Reports, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    std::string dump = testsupport::ReadFile(dumps[0]);
    EXPECT_EQ(SecretPiecesInAnyForm(report, token), std::vector<std::string>{});
    EXPECT_EQ(SecretPiecesInAnyForm(DumpedBytes(report), token), std::vector<std::string>{});
    EXPECT_EQ(SecretPiecesInAnyForm(dump, token), std::vector<std::string>{});
    EXPECT_NE(dump.find("/session-*******************.lock"), std::string::npos);  // the maps stream
    if (access("/usr/bin/lldb", X_OK) == 0) {
        std::string lldb;
        EXPECT_EQ(LldbBacktraces(dumps[0], m_Root.Path(), lldb), 1u) << lldb;
        EXPECT_NE(lldb.find("errorreporting_host`main("), std::string::npos) << lldb;
    }
}

// A copy of a secret with an escaped character every few bytes (a backslash, a TAB) holds no run once escaped: the
// report looks for copies in the command line, the environment and the exception's message before it escapes them.
TEST_F(CrashTest, CopiesWithEscapedCharactersAreMaskedInReportLines) {
    for (const std::string& token : {std::string("Kw3\\Rt8\\Zq5\\Lm2\\Vx9"), std::string("Tab1\tTab2\tTab3\tTab4")}) {
        SCOPED_TRACE(token);
        std::filesystem::remove_all(m_Reports);
        std::filesystem::create_directories(m_Reports);
        HostRun run = RunProgram({kHost, kLibrary, "throw-token", m_Reports, "-", "--note=" + token}, m_Root.Path(),
                                 {"API_TOKEN=" + token, "HOST_NOTE=" + token});
        ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << Describe(run.status) << run.err;
        std::string report = OnlyReport(m_Reports);
        EXPECT_EQ(SecretPiecesInAnyForm(report, token), std::vector<std::string>{});
        EXPECT_NE(report.find("\nException Message: no session for ********\n"), std::string::npos);
        EXPECT_NE(report.find("\n HOST_NOTE=********\n"), std::string::npos);
        EXPECT_NE(report.find(" - --note=********\n"), std::string::npos);
    }
}

// Past the limits of what the handler keeps, more is masked, never less: a long secret first in the environment
// fills its table of runs (without the helper, the copies in the crashing frame stand in the raw stack dump and the
// minidump's stack), and many secrets make it join spans into one longer than the helper once read (the copy of
// the token in another environment string stood whole in the report and the minidump, even with the helper). The
// crash without the copies in the frame leaves only the environment's to find.
TEST_F(CrashTest, PastTheHandlersLimitsEveryCopyIsStillBlanked) {
    const std::string token = "Tok-0123456789";
    std::vector<std::string> manyParts;
    for (int i = 0; i < 520; ++i)
        manyParts.push_back("T" + std::to_string(i) + "_TOKEN=" + Scrambled(300, static_cast<uint64_t>(i) + 1));
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        const char* mode;
        bool withHelper;
    } cases[] = {
        {"a long secret first, without the helper", {"BIG_SECRET=" + Scrambled(9000, 99)}, "copies", false},
        {"many secrets joined into long spans", manyParts, "write", true},
        // The copy's first bytes in a register, the token far into a joined span.
        {"many secrets joined into long spans, without the helper", manyParts, "copies", false},
    };
    int number = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = m_Root / ("case" + std::to_string(++number));
        std::string reports = folder + "/reports";
        std::filesystem::create_directories(reports);
        std::string library = kLibrary;
        if (!c.withHelper) {
            library = folder + "/" + std::filesystem::path(kLibrary).filename().string();
            std::filesystem::copy_file(kLibrary, library);
        }
        c.environment.push_back("API_TOKEN=" + token);
        c.environment.push_back("HOST_NOTE=" + token);
        HostRun run = RunProgram({kHost, library, c.mode, reports, "-"}, m_Root.Path(), c.environment);
        ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
        std::string report = OnlyReport(reports);
        EXPECT_EQ(report.find("Crash helper not availble") == std::string::npos, c.withHelper);
        std::vector<std::string> dumps = FilesIn(reports, ".dmp");
        ASSERT_EQ(dumps.size(), 1u);
        std::string dump = testsupport::ReadFile(dumps[0]);
        EXPECT_EQ(SecretPiecesIn(report, token), std::vector<std::string>{});
        EXPECT_EQ(SecretPiecesIn(DumpedBytes(report), token), std::vector<std::string>{});
        EXPECT_EQ(SecretPiecesIn(dump, token), std::vector<std::string>{});
        // R14 holds the token's first eight bytes.
        if (strcmp(c.mode, "copies") == 0) {
            EXPECT_EQ(ReportedRegister(report, "R14"), std::string(16, '*'));
        }
    }
}

// A password in the frame of a thread that did not crash stands in the minidump's copy of that thread's stack, which
// the report never shows: it is blanked all the same.
TEST_F(CrashTest, ASecretInAnotherThreadsFrameIsBlankedInTheMiniDump) {
    HostRun run = Crash("thread-secret", m_Reports);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    std::vector<std::string> dumps = FilesIn(m_Reports, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(OnlyReport(m_Reports).find("Crash helper not availble"), std::string::npos);
    std::string dump = testsupport::ReadFile(dumps[0]);
    EXPECT_EQ(SecretPiecesIn(dump, "Thread-Secret-8638"), std::vector<std::string>{});
    if (access("/usr/bin/lldb", X_OK) != 0)
        GTEST_SKIP() << "lldb is not installed";
    std::string lldb;
    EXPECT_EQ(LldbBacktraces(dumps[0], m_Root.Path(), lldb), 2u) << lldb;
    EXPECT_NE(lldb.find("HoldSecretWhileWaiting"), std::string::npos) << lldb;
}

// A process name from outside is written as the service's logs write such names: it starts no line of its own,
// and the helper, which finds the report's sections where the handler says they are, still completes them.
TEST_F(CrashTest, AProcessNameWithALineBreakIsEscapedAndForgesNoSection) {
    HostRun run = Crash("forged", m_Reports, "FF7F");
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    std::string report = OnlyReport(m_Reports);
    std::vector<std::string> processes = LinesFrom(report, "Processes:");
    std::vector<std::string> threads = LinesFrom(report, "Threads:");
    EXPECT_NE(std::find(processes.begin(), processes.end(), " Name: x\\x0AModules:"), processes.end());
    EXPECT_NE(std::find(threads.begin(), threads.end(), " Name: x\\x0AModules:"), threads.end());
    EXPECT_EQ(Matches(report, std::regex("\nModules:\n")), 1u);
    EXPECT_TRUE(std::regex_search(
        report, std::regex("\n  g_HostCounter, Address: [0-9A-F]+, int, len: 1, value\\(s\\): 1234 \n")));
    EXPECT_NE(report.find(" host::CrashWithValues(int, double, char const*)+0x"), std::string::npos);
}

// A stack overflow on a thread that asked the library for an alternate stack, as every thread a host starts itself
// does, is reported as one on the main thread is; the minidump shows each thread's call stack.
TEST_F(CrashTest, OverflowInAnotherThreadIsReported) {
    HostRun run = Crash("thread-overflow", m_Reports);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    EXPECT_EQ(run.out, "");
    std::string report = OnlyReport(m_Reports);
    EXPECT_NE(report.find("\nAccess Violation Exception: "), std::string::npos);
    EXPECT_NE(report.find(" Recurse+0x"), std::string::npos);
    std::vector<std::string> dumps = FilesIn(m_Reports, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    if (access("/usr/bin/lldb", X_OK) != 0)
        GTEST_SKIP() << "lldb is not installed";
    std::string lldb;
    EXPECT_EQ(LldbThreads(dumps[0], m_Root.Path(), lldb), 2u) << lldb;
    EXPECT_EQ(LldbBacktraces(dumps[0], m_Root.Path(), lldb), 2u) << lldb;
    EXPECT_NE(lldb.find("errorreporting_host`::Recurse("), std::string::npos) << lldb;
}

TEST_F(CrashTest, TheMiniDumpHoldsEveryThreadItsInformationAndNoHeap) {
    HostRun run = Crash("threads", m_Reports);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
    std::vector<std::string> dumps = FilesIn(m_Reports, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);

    std::string yaml = Output({"/usr/bin/obj2yaml", dumps[0]}, m_Root.Path());
    for (const char* stream : {"ThreadList", "ThreadInfoList", "MemoryList", "MemoryInfoList", "HandleData"})
        EXPECT_NE(yaml.find(std::string("- Type:            ") + stream + "\n"), std::string::npos) << stream;
    // No range of the memory list lies in the heap.
    std::smatch heap;
    ASSERT_TRUE(std::regex_search(yaml, heap, std::regex(R"(\n\s*([0-9a-f]+)-([0-9a-f]+) rw-p .*\[heap\]\n)")));
    uint64_t heapStart = std::stoull(heap[1], nullptr, 16), heapEnd = std::stoull(heap[2], nullptr, 16);
    std::regex range(R"(Start of Memory Range: 0x([0-9A-F]+))");
    size_t ranges = 0;
    for (auto it = std::sregex_iterator(yaml.begin(), yaml.end(), range); it != std::sregex_iterator();
         ++it, ++ranges) {
        uint64_t start = std::stoull((*it)[1], nullptr, 16);
        EXPECT_FALSE(start >= heapStart && start < heapEnd) << std::hex << start;
    }
    EXPECT_GT(ranges, 4u);  // four stacks, the code and the modules' data

    if (access("/usr/bin/lldb", X_OK) != 0)
        GTEST_SKIP() << "lldb is not installed";
    std::string lldb;
    EXPECT_EQ(LldbThreads(dumps[0], m_Root.Path(), lldb), 4u) << lldb;
    EXPECT_NE(lldb.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb;
}

// Without a working helper the report keeps what the handler wrote and says why the rest is missing, and the
// process still dies of its own signal within the helper's time limit. What the helper would have masked by the
// variables' names (the copies of secrets whose variables only it can name) is in neither file: the stack bytes it
// did not vouch for stay blanked, all but what unwinding needs, so that a debugger still reaches main.
TEST_F(CrashTest, WithoutItsHelperTheReportSaysWhyAndTheProcessStillDies) {
    struct Case {
        const char* name;
        const char* helper;  // the script put in the helper's place, or null for none
        const char* reason;
    } cases[] = {
        {"missing", nullptr, "/tarvik-crashhelper is missing)"},
        {"hanging", "#!/bin/sh\nexec /bin/sleep 60\n", "it ran past its time limit of 1000 ms)"},
        {"failing", "#!/bin/sh\necho 'it could not attach to the process: Operation not permitted'\n",
         "it could not attach to the process: Operation not permitted)"},
        // There, but without leave to run.
        {"not runnable", "#!/bin/sh\n", "/tarvik-crashhelper cannot be run, Error:13)"},
        // An answer of "ok" without the completed report behind it leaves the handler's report in place.
        {"answering ok", "#!/bin/sh\necho ok\n", "its completed report is not whole)"},
        // Its answer comes from outside the crashed process: written as every such text is, escaped.
        {"answering with escapes", "#!/bin/sh\nprintf 'it failed \\033[2J\\r here\\n'\n",
         "it failed \\x1B[2J\\x0D here)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = m_Root / c.name;
        std::string reports = folder + "/reports";
        std::filesystem::create_directories(reports);
        std::string library = folder + "/" + std::filesystem::path(kLibrary).filename().string();
        std::filesystem::copy_file(kLibrary, library);
        if (c.helper) {
            testsupport::WriteFile(folder + "/tarvik-crashhelper", c.helper);
            std::filesystem::permissions(folder + "/tarvik-crashhelper",
                                         strcmp(c.name, "not runnable") == 0
                                             ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                                             : std::filesystem::perms::owner_all);
        }
        auto started = std::chrono::steady_clock::now();
        HostRun run =
            RunProgram({kHost, library, "held", reports, "-"}, m_Root.Path(), {"TARVIK_CRASH_HELPER_LIMIT_MS=1000"});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status);
        EXPECT_LT(seconds, 30.0);  // only a hang would come near
        std::string report = OnlyReport(reports);
        EXPECT_NE(report.find("\nCall Stack:\n 0x"), std::string::npos);
        std::string line = "\nVariables, Source Lines and Threads: Crash helper not availble (";
        size_t at = report.find(line);
        ASSERT_NE(at, std::string::npos) << report.substr(report.size() > 500 ? report.size() - 500 : 0);
        std::string rest = report.substr(at + line.size());
        EXPECT_NE(rest.find(c.reason), std::string::npos) << rest;
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line, at the end";
        EXPECT_NE(rest.find("; stack bytes that unwinding does not need are blanked"), std::string::npos) << rest;
        EXPECT_EQ(FilesIn(reports, ".part").size(), 0u);
        std::vector<std::string> dumps = FilesIn(reports, ".dmp");
        ASSERT_EQ(dumps.size(), 1u);
        std::string dump = testsupport::ReadFile(dumps[0]);
        for (const std::string& secret : kHeldSecrets) {
            SCOPED_TRACE(secret);
            EXPECT_EQ(SecretPiecesIn(report, secret), std::vector<std::string>{});
            EXPECT_EQ(SecretPiecesIn(DumpedBytes(report), secret), std::vector<std::string>{});
            EXPECT_EQ(SecretPiecesIn(dump, secret), std::vector<std::string>{});
        }
        if (c.helper == nullptr && access("/usr/bin/lldb", X_OK) == 0) {
            std::string lldb;
            EXPECT_EQ(LldbBacktraces(dumps[0], m_Root.Path(), lldb), 1u) << lldb;
            EXPECT_NE(lldb.find("errorreporting_host`main("), std::string::npos) << lldb;
        }
    }
}

// A signal sent to the running administration program (on Qt's offscreen platform) leaves a minidump with every
// one of its threads, with its helper beside it and without: then the stacks keep only what unwinding needs.
TEST_F(CrashTest, TheAdministrationProgramKilledWithSigsegvLeavesEveryThreadInItsMiniDump) {
    // A token in its environment and a copy of it under a name that marks none, and an account's long password in
    // its configuration, which it holds in a std::string.
    const std::string token = "Admin-Token-4242";
    const std::string password = "Zp4Wm9-Qx7Kz9-Lm4Rt2-Vn8Hs3";
    const std::string settings = m_Root / "var/lib/quorvel/tarvikmailvane";
    std::filesystem::create_directories(settings);
    testsupport::WriteFile(settings + "/TarvikMailvane.config",
                           "<TARVIK><AdminVersion>1.0.0.612</AdminVersion><accounts><mailbox "
                           "destination=\"demo@example.com\" password=\"WnA0V205LVF4N0t6OS1MbTRSdDItVm44SHMz\"/>"
                           "</accounts></TARVIK>");
    // The program and its library alone in a folder, without the helper.
    const std::string alone = m_Root / "alone";
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(kAdmin, alone + "/MailvaneAdmin");
    std::filesystem::copy_file(kLibrary, alone + "/" + std::filesystem::path(kLibrary).filename().string());
    const std::string logs = settings + "/Logs";
    for (const std::string& program : {kAdmin, alone + "/MailvaneAdmin"}) {
        SCOPED_TRACE(program);
        std::filesystem::remove_all(logs);
        // The sanitizers are told to leave SIGSEGV to the program: the signal comes from outside, and a sanitizer
        // that caught it would end the program with its own exit code before the reporter could write anything.
        std::vector<std::string> environment = {"TARVIK_SYSROOT=" + m_Root.Path(),
                                                "QT_QPA_PLATFORM=offscreen",
                                                "ASAN_OPTIONS=handle_segv=0:detect_leaks=0",
                                                "http_proxy=http://proxyuser:Admin-Proxy-Pass@proxy.invalid:3128",
                                                "API_TOKEN=" + token,
                                                "MAILVANE_NOTE=" + token};
        std::string tsanOptions = "TSAN_OPTIONS=handle_segv=0";
        std::vector<char*> args = {const_cast<char*>(program.c_str()), nullptr};
        std::vector<std::string> all;
        for (char** entry = environ; *entry; ++entry) {
            if (strncmp(*entry, "TSAN_OPTIONS=", 13) == 0)
                tsanOptions = std::string(*entry) + ":handle_segv=0";
            else if (strncmp(*entry, "ASAN_OPTIONS=", 13) != 0)
                all.emplace_back(*entry);
        }
        environment.push_back(tsanOptions);
        all.insert(all.end(), environment.begin(), environment.end());
        std::vector<char*> envs;
        for (std::string& e : all)
            envs.push_back(e.data());
        envs.push_back(nullptr);
        pid_t admin = 0;
        ASSERT_EQ(posix_spawn(&admin, program.c_str(), nullptr, nullptr, args.data(), envs.data()), 0);

        // Running once its report folder is made and its window has had a moment to come up.
        for (int waited = 0; waited < 600 && !std::filesystem::exists(logs); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        size_t threads = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(admin) + "/task"))
            ++threads;
        ASSERT_EQ(kill(admin, SIGSEGV), 0);
        int status = 0;
        for (int waited = 0; waited < 1200 && waitpid(admin, &status, WNOHANG) == 0; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(admin, &status, WNOHANG) == 0) {
            kill(admin, SIGKILL);
            waitpid(admin, &status, 0);
            FAIL() << "the administration program did not end";
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << Describe(status);
        std::vector<std::string> dumps = FilesIn(logs, ".dmp");
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_GT(threads, 1u);
        // The secrets, nor a piece of them, are in neither file.
        std::string dump = testsupport::ReadFile(dumps[0]);
        std::vector<std::string> reports = FilesIn(logs, ".exception");
        ASSERT_EQ(reports.size(), 1u);
        std::string report = testsupport::ReadFile(reports[0]);
        EXPECT_NE(report.find("\nCall Stack:\r\n"), std::string::npos);
        EXPECT_EQ(report.find("Crash helper not availble") != std::string::npos, program != kAdmin);
        std::string dumped = DumpedBytes(report);
        for (const std::string& secret : {token, std::string("Admin-Proxy-Pass"), password}) {
            SCOPED_TRACE(secret);
            EXPECT_EQ(SecretPiecesIn(dump, secret), std::vector<std::string>{});
            EXPECT_EQ(SecretPiecesIn(report, secret), std::vector<std::string>{});
            EXPECT_EQ(SecretPiecesIn(dumped, secret), std::vector<std::string>{});
        }
        EXPECT_NE(report.find("\n MAILVANE_NOTE=********\r\n"), std::string::npos);
        if (access("/usr/bin/lldb", X_OK) != 0)
            continue;
        // Without the helper the dump holds the crashing thread alone, which still unwinds to main.
        const size_t shown = program == kAdmin ? threads : 1;
        std::string lldb;
        EXPECT_EQ(LldbThreads(dumps[0], m_Root.Path(), lldb), shown) << lldb;
        EXPECT_EQ(LldbBacktraces(dumps[0], m_Root.Path(), lldb), shown) << lldb;
        EXPECT_NE(lldb.find("`main"), std::string::npos) << lldb;
    }
}

// An answer the helper writes just before it ends, before it has read the request (one that cannot attach answers at
// once), is the answer the report gives, however soon the helper ends: the request then cannot be sent, and what
// the helper wrote is read all the same.
TEST_F(CrashTest, AnAnswerWrittenJustBeforeTheHelperEndsIsTheReason) {
    std::string folder = m_Root / "quick";
    std::filesystem::create_directories(folder);
    std::string library = folder + "/" + std::filesystem::path(kLibrary).filename().string();
    std::filesystem::copy_file(kLibrary, library);
    testsupport::WriteFile(folder + "/tarvik-crashhelper",
                           "#!/bin/sh\necho 'it could not attach to the process: Operation not permitted'\n");
    std::filesystem::permissions(folder + "/tarvik-crashhelper", std::filesystem::perms::owner_all);
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE(run);
        std::string reports = folder + "/reports" + std::to_string(run);
        std::filesystem::create_directories(reports);
        HostRun crash = RunProgram({kHost, library, "write", reports, "-"}, m_Root.Path());
        EXPECT_TRUE(WIFSIGNALED(crash.status) && WTERMSIG(crash.status) == SIGSEGV) << Describe(crash.status);
        EXPECT_NE(OnlyReport(reports).find("Crash helper not availble (it could not attach to the process: Operation "
                                           "not permitted)"),
                  std::string::npos);
    }
}

// `text` in base64, without the padding of its last group.
std::string Base64Of(const std::string& text) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (size_t i = 0; i < text.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << 16;
        if (i + 1 < text.size())
            group |= static_cast<uint32_t>(static_cast<uint8_t>(text[i + 1])) << 8;
        if (i + 2 < text.size())
            group |= static_cast<uint8_t>(text[i + 2]);
        for (int shift : {18, 12, 6, 0}) {
            if (encoded.size() < (8 * text.size() + 5) / 6)
                encoded += kDigits[(group >> shift) & 63];
        }
    }
    return encoded;
}

// The pieces of eight bytes of a secret in every form a copy takes: SecretPiecesInAnyForm's, and the characters of
// its base64 that its bytes alone decide, at each of the three alignments.
std::vector<std::string> SecretPiecesInEveryForm(const std::string& text, const std::string& secret) {
    std::vector<std::string> found = SecretPiecesInAnyForm(text, secret);
    for (size_t skip = 0; skip < 3; ++skip) {
        const std::string encoded = Base64Of(std::string(skip, 'a') + secret);
        const size_t first = (8 * skip + 5) / 6;
        const size_t last = 8 * (skip + secret.size()) / 6;
        for (const std::string& piece : SecretPiecesIn(text, encoded.substr(first, last - first)))
            found.push_back(piece);
    }
    return found;
}

// No piece of `secret` in any form in the report, in the memory its rows show, or in the minidump.
void ExpectNoPieceInEveryForm(const std::string& report, const std::string& dump, const std::string& secret) {
    EXPECT_EQ(SecretPiecesInEveryForm(report, secret), std::vector<std::string>{}) << "report";
    EXPECT_EQ(SecretPiecesInEveryForm(DumpedBytes(report), secret), std::vector<std::string>{}) << "report's rows";
    EXPECT_EQ(SecretPiecesInEveryForm(dump, secret), std::vector<std::string>{}) << "minidump";
}

// A library folder of its own without the helper beside the library.
std::string LibraryAlone(const std::string& folder) {
    std::filesystem::create_directories(folder);
    std::string library = folder + "/" + std::filesystem::path(kLibrary).filename().string();
    if (!std::filesystem::exists(library))
        std::filesystem::copy_file(kLibrary, library);
    return library;
}

// The next case's report folder, made in a folder of its own (`number` counts the cases), and the library the host
// loads: the one beside the helper, or a copy alone.
struct CaseFolder {
    std::string reports;
    std::string library;
};
CaseFolder NextCase(const testsupport::TempRoot& root, int& number, bool withHelper) {
    const std::string folder = root / ("case" + std::to_string(++number));
    CaseFolder c{folder + "/reports", withHelper ? kLibrary : LibraryAlone(folder + "/alone")};
    std::filesystem::create_directories(c.reports);
    return c;
}

// What addr2line names for each frame of a report's call stack in `host` (a return address one byte back, inside
// its call), one name a line.
std::string FrameNames(const std::string& report, const std::string& host, const std::string& folder) {
    std::vector<uint64_t> frames = Frames(report);
    std::map<std::string, ReportModule> modules = Modules(report);
    std::vector<std::string> argv = {"/usr/bin/addr2line", "-f", "-e", host};
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!modules.count(host) || frames[i] <= modules[host].base)
            continue;
        char offset[32];
        snprintf(offset, sizeof offset, "0x%llx",
                 static_cast<unsigned long long>(frames[i] - modules[host].base - (i == 0 ? 0 : 1)));
        argv.push_back(offset);
    }
    return "\n" + Output(argv, folder);
}

// A call through a bad pointer into data (a password on the caller's stack, the heap text of a long std::string):
// the crash stands at an address outside code. The caller is found by the return address the call left on top of
// the stack, and main beyond it; the bytes around that address are data, which the report's machine-code rows and the
// minidump's range around the instruction show closed, as a stack's: without the helper no piece of the password
// stands in either file, in any form. With the helper, what it writes again of that memory is its to mask; here it
// finds the caller's variables where the program keeps its frames by RBP.
TEST_F(CrashTest, ACallIntoDataFindsItsCallerAndShowsNoneOfTheDataAsCode) {
    struct Case {
        const std::string& host;
        bool withHelper;
        const char* mode;
        const char* password;
    };
    std::vector<Case> cases;
    for (const std::string* host : {&kHandlerHost, &kOptimisedHandlerHost}) {
        for (bool withHelper : {false, true}) {
            cases.push_back({*host, withHelper, "call-stack", "Stack-Password-wQRKv-Called"});
            cases.push_back({*host, withHelper, "call-heap", "Heaps-Password-wQRKv-Called"});
        }
    }
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.mode + (c.withHelper ? " with the helper" : " alone"));
        const auto [reports, library] = NextCase(m_Root, number, c.withHelper);
        HostRun run = RunProgram({c.host, library, c.mode, reports}, m_Root.Path());
        ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
        std::string report = OnlyReport(reports);
        EXPECT_EQ(report.find("Crash helper not availble") == std::string::npos, c.withHelper);
        std::vector<std::string> dumps = FilesIn(reports, ".dmp");
        ASSERT_EQ(dumps.size(), 1u);
        std::string dump = testsupport::ReadFile(dumps[0]);
        std::string names = FrameNames(report, c.host, m_Root.Path());
        EXPECT_NE(names.find("\nCallIntoData\n"), std::string::npos) << names;
        EXPECT_NE(names.find("\nmain\n"), std::string::npos) << names;
        EXPECT_NE(report.find("\n  Machine code\n"), std::string::npos);
        ExpectNoPieceInEveryForm(report, dump, c.password);
        if (access("/usr/bin/lldb", X_OK) == 0) {
            // The first frame stands at an address no function holds.
            std::string lldb;
            LldbBacktraces(dumps[0], m_Root.Path(), lldb);
            EXPECT_TRUE(std::regex_search(lldb, std::regex(R"(\* frame #0: 0x[0-9a-f]+\n)"))) << lldb;
            EXPECT_NE(lldb.find("CallIntoData"), std::string::npos) << lldb;
            EXPECT_NE(lldb.find("`main"), std::string::npos) << lldb;
        }
    }
}

// A crash below a frame that has no unwinding tables (code built without them) but keeps a frame pointer: the
// C++ runtime's unwinder stops at that frame, and the walk goes on by the frame pointers to its caller and main,
// with the helper and without it; the caller's password is masked in both files wherever the helper writes it.
TEST_F(CrashTest, AFrameWithoutUnwindTablesIsPassedByItsFramePointer) {
    const std::string password = "Frame-Password-wQRKv-Behind";
    int number = 0;
    for (const std::string* host : {&kHandlerHost, &kOptimisedHandlerHost}) {
        for (bool withHelper : {false, true}) {
            SCOPED_TRACE(*host + (withHelper ? " with the helper" : " alone"));
            const auto [reports, library] = NextCase(m_Root, number, withHelper);
            HostRun run = RunProgram({*host, library, "no-tables", reports}, m_Root.Path());
            ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status) << run.err;
            std::string report = OnlyReport(reports);
            EXPECT_EQ(report.find("Crash helper not availble") == std::string::npos, withHelper);
            std::vector<std::string> dumps = FilesIn(reports, ".dmp");
            ASSERT_EQ(dumps.size(), 1u);
            std::string names = FrameNames(report, *host, m_Root.Path());
            size_t at = 0;
            for (const char* name :
                 {"\nCrashBelow\n", "\nCallWithoutUnwindTables\n", "\nCallAcrossAFrameWithoutTables\n", "\nmain\n"}) {
                at = names.find(name, at);
                ASSERT_NE(at, std::string::npos) << name << names;
            }
            std::string dump = testsupport::ReadFile(dumps[0]);
            ExpectNoPieceInEveryForm(report, dump, password);
        }
    }
}

// A frame found by its frame pointer, crashing with garbage in RBP (a number that is no address, an address nothing
// is mapped at): the walk of the stack reads nothing through it and faults nowhere, and a report and a minidump are
// written, with the crashing function first, with the helper and without it.
TEST_F(CrashTest, GarbageInTheFramePointerStillLeavesAReportAndAMiniDump) {
    int number = 0;
    for (const std::string* host : {&kHandlerHost, &kOptimisedHandlerHost}) {
        for (bool withHelper : {false, true}) {
            for (const char* value : {"4141414141414141", "0000000000010000"}) {
                SCOPED_TRACE(*host + " " + value + (withHelper ? " with the helper" : " alone"));
                const auto [reports, library] = NextCase(m_Root, number, withHelper);
                HostRun run = RunProgram({*host, library, "rbp-garbage", reports}, m_Root.Path(),
                                         {std::string("HOST_RBP=") + value});
                ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status);
                std::string report = OnlyReport(reports);
                EXPECT_EQ(FilesIn(reports, ".dmp").size(), 1u);
                EXPECT_NE(report.find("\nCall Stack:\n"), std::string::npos);
                std::string names = FrameNames(report, *host, m_Root.Path());
                EXPECT_EQ(names.rfind("\nCrashWithFramePointer\n", 0), 0u) << names;
            }
        }
    }
}

// RBP is a register as the others are: optimised code keeps a variable in it. Eight bytes of the environment's
// token there, or the eight letters of a key the program holds, show in neither the report's registers nor the
// minidump's context (nor the token anywhere else), with the helper (which writes both again from the crash's
// registers) as without it; so do the token's eight bytes in RBP where the frame is found by RBP, at -O0, which the
// walk of the stack must not read through. A frame pointer still shows (every other crash's report and lldb's
// unwinding need it).
TEST_F(CrashTest, RbpIsMaskedAsEveryOtherRegister) {
    const std::string token = "RbpToken-0123456789";
    uint64_t tokenWord = 0;
    memcpy(&tokenWord, token.data(), sizeof tokenWord);
    char tokenDigits[17];
    snprintf(tokenDigits, sizeof tokenDigits, "%016llx", static_cast<unsigned long long>(tokenWord));
    int number = 0;
    for (const std::string* host : {&kHandlerHost, &kOptimisedHandlerHost}) {
        for (bool withHelper : {false, true}) {
            for (const char* mode : {"rbp-token", "rbp-key", "rbp-garbage"}) {
                if (std::string(mode) == "rbp-garbage" && host != &kHandlerHost)
                    continue;  // optimised, the frame is not found by RBP
                SCOPED_TRACE(*host + " " + mode + (withHelper ? " with the helper" : " alone"));
                const auto [reports, library] = NextCase(m_Root, number, withHelper);
                HostRun run = RunProgram({*host, library, mode, reports}, m_Root.Path(),
                                         {"API_TOKEN=" + token, std::string("HOST_RBP=") + tokenDigits});
                ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status);
                std::string report = OnlyReport(reports);
                EXPECT_EQ(report.find("Crash helper not availble") == std::string::npos, withHelper);
                std::vector<std::string> dumps = FilesIn(reports, ".dmp");
                ASSERT_EQ(dumps.size(), 1u);
                std::string dump = testsupport::ReadFile(dumps[0]);
                EXPECT_EQ(ReportedRegister(report, "RBP"), std::string(16, '*')) << report;
                EXPECT_EQ(SecretPiecesIn(report, token), std::vector<std::string>{});
                errorreporting::MdContextAmd64 context{};
                ASSERT_TRUE(CrashingThreadContext(dump, context));
                EXPECT_EQ(context.rbp, 0u);
                EXPECT_EQ(SecretPiecesIn(dump, token), std::vector<std::string>{});
            }
        }
    }
    // A frame pointer is no secret.
    std::string reports = m_Root / "plain";
    std::filesystem::create_directories(reports);
    HostRun run = Crash("write", reports);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << Describe(run.status);
    std::string rbp = ReportedRegister(OnlyReport(reports), "RBP");
    EXPECT_EQ(rbp.size(), 16u);
    EXPECT_NE(rbp, std::string(16, '*'));
}

// The base64 of the environment's token, at each of its three alignments, in a buffer of a name that marks none, in
// another environment string and in an argument: blanked wherever the handler writes it, in the report's lines and
// dumps and in the minidump, with the helper as without it: the helper, which writes the stack again, blanks base64
// copies there as the handler does.
TEST_F(CrashTest, CopiesInBase64AreBlankedToo) {
    const std::string token = "Zq7Wx-Kj4Vb-Tm9Rh-Np2";
    const std::string encoded = Base64Of("a" + token);
    int number = 0;
    for (const std::string* host : {&kHandlerHost, &kOptimisedHandlerHost}) {
        for (bool withHelper : {false, true}) {
            SCOPED_TRACE(*host + (withHelper ? " with the helper" : " alone"));
            const auto [reports, library] = NextCase(m_Root, number, withHelper);
            HostRun run = RunProgram({*host, library, "base64", reports, "-", "--note=" + encoded}, m_Root.Path(),
                                     {"API_TOKEN=" + token, "HOST_NOTE=" + encoded});
            ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << Describe(run.status);
            std::string report = OnlyReport(reports);
            EXPECT_EQ(report.find("Crash helper not availble") == std::string::npos, withHelper);
            EXPECT_NE(report.find("\n HOST_NOTE=********\n"), std::string::npos);
            EXPECT_NE(report.find(" base64 " + reports + " - --note=********\n"), std::string::npos);
            std::vector<std::string> dumps = FilesIn(reports, ".dmp");
            ASSERT_EQ(dumps.size(), 1u);
            std::string dump = testsupport::ReadFile(dumps[0]);
            ExpectNoPieceInEveryForm(report, dump, token);
        }
    }
}

// The exports, in this process: loading and unloading the library here also shows that it loads beside the
// sanitizers of the test build.
TEST(ReporterExportsTest, SettingsKeepTheirFormAndComeFromTheRegistry) {
    testsupport::TempRoot root;
    std::string temporary = root / "tmp";
    setenv("TMPDIR", (temporary + "/").c_str(), 1);
    void* handle = dlopen(kLibrary.c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto setFlags = reinterpret_cast<errorreporting::SetFlagsFunction>(dlsym(handle, "SetEXCPTHDLRFlags"));
    auto getFlags = reinterpret_cast<errorreporting::GetFlagsFunction>(dlsym(handle, "GetEXCPTHDLRFlags"));
    auto setDirectory = reinterpret_cast<errorreporting::SetDirectoryFunction>(dlsym(handle, "SetEXCPTHDLRDirectory"));
    auto getDirectory = reinterpret_cast<errorreporting::GetDirectoryFunction>(dlsym(handle, "GetEXCPTHDLRDirectory"));
    auto setThreadStack =
        reinterpret_cast<errorreporting::SetThreadStackFunction>(dlsym(handle, "SetEXCPTHDLRThreadStack"));
    ASSERT_TRUE(setFlags && getFlags && setDirectory && getDirectory && setThreadStack);
    EXPECT_EQ(dlsym(handle, "LoadProcessMap"), nullptr);  // nothing else is exported

    EXPECT_EQ(getFlags(), 0xFF7Bu);
    EXPECT_STREQ(getDirectory(), temporary.c_str());
    EXPECT_EQ(setFlags(0xFF7F), 1);
    EXPECT_EQ(getFlags(), 0xFF7Fu);
    struct Case {
        const char* given;
        int result;
        const char* stored;
    } cases[] = {
        {"/var/log/reports/", 1, "/var/log/reports"},
        {"/var/log/reports", 1, "/var/log/reports"},
        {"/var/log/two//", 1, "/var/log/two/"},
        {nullptr, 0, "/var/log/two/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setDirectory(c.given), c.result);
        EXPECT_STREQ(getDirectory(), c.stored);
    }
    std::string tooLong = "/" + std::string(5000, 'd');
    EXPECT_EQ(setDirectory(tooLong.c_str()), 0);
    EXPECT_STREQ(getDirectory(), "/var/log/two/");

    // A thread of the host's gets an alternate stack big enough for a report, keeps it, and gives it back at its end.
    stack_t given{};
    std::thread([&] {
        EXPECT_EQ(setThreadStack(), 1);
        sigaltstack(nullptr, &given);
        EXPECT_FALSE(given.ss_flags & SS_DISABLE);
        EXPECT_GE(given.ss_size, 128u * 1024);
        EXPECT_EQ(setThreadStack(), 1);
        stack_t again{};
        sigaltstack(nullptr, &again);
        EXPECT_EQ(again.ss_sp, given.ss_sp);
    }).join();
    unsigned char resident = 0;
    EXPECT_EQ(mincore(given.ss_sp, 4096, &resident), -1);
    EXPECT_EQ(errno, ENOMEM);
    dlclose(handle);

    // Loaded again, under a registry key for this program: its flags.
    SetRegistryFlags("tests_errorreporting", 0x800);
    handle = dlopen(kLibrary.c_str(), RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    getFlags = reinterpret_cast<errorreporting::GetFlagsFunction>(dlsym(handle, "GetEXCPTHDLRFlags"));
    EXPECT_EQ(getFlags(), 0x800u);
    dlclose(handle);
    unsetenv("TMPDIR");
}

}  // namespace
