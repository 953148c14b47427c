// The programs' command lines as a person types them: what a missing, mistyped or help switch gives, on which
// stream, with which exit status.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "ServiceProcess.h"
#include "TestSupport.h"
#include "osservices/ServiceDatabase.h"
#include "platform/DropWriter.h"

namespace {

// The exit status and both output streams of one run.
struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// The shell sends stdout and stderr to files in root and takes stdin from /dev/null, so nothing
// waits for input. Both files are overwritten on each run. A run ended by a signal gives status
// -1.
Output RunProgram(const testsupport::TempRoot& root, const std::string& command) {
    const std::string out = root / "stdout.txt";
    const std::string err = root / "stderr.txt";
    const int status = std::system((command + " >" + out + " 2>" + err + " </dev/null").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::ReadFile(out), testsupport::ReadFile(err)};
}

const std::string kUsage =
    "Usage:\nTarvikMailvane [ -install | -uninstall | -remove | -start | -pause | -continue | -stop | -help | -? ]\n";

}  // namespace

TEST(CommandLine, TheServiceProgramSaysHowItIsUsedWhenItIsGivenNothingItKnows) {
    testsupport::TempRoot root;
    struct Case {
        const char* args;
        int status;
        std::string out;
        std::string err;
    };
    // No switch and an unknown switch both print the usage on stderr with status 1, and an unknown
    // switch is first named. -silent gives status 1 and prints nothing. The two help switches
    // print the usage on stdout with status 0.
    const Case cases[] = {
        {"", 1, "", kUsage},
        {"-strat", 1, "", "unknown option -strat\n" + kUsage},
        // Nothing is done for a command line with a switch that names nothing.
        {"/Bogus -install", 1, "", "unknown option /Bogus\n" + kUsage},
        {"-silent", 1, "", ""},
        {"-help", 0, kUsage, ""},
        {"-?", 0, kUsage, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Output run = RunProgram(root, serviceprocess::kProgram + " " + c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // None of the command lines above registered the service.
    EXPECT_FALSE(platform::servicedb::RecordExists("TarvikMailvane"));
}

TEST(CommandLine, TheDropWriterShowsItsUsageWhenAsked) {
    testsupport::TempRoot root;
    const std::string program = TARVIK_BINARY_DIR "/tarvik-dropwriter";
    // --help is honoured even after another option.
    for (const char* args : {"--help", "--drop /nowhere --help"}) {
        SCOPED_TRACE(args);
        Output run = RunProgram(root, program + " " + args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, platform::DropWriterUsage());
        EXPECT_EQ(run.err, "");
    }
    Output wrong = RunProgram(root, program + " --hepl");
    // A mistyped option gives the writer's own usage status and a message led by the program's
    // name.
    EXPECT_EQ(wrong.status, platform::dropexit::kUsage);
    EXPECT_EQ(wrong.err, "tarvik-dropwriter: unknown option --hepl\n" + platform::DropWriterUsage());
}
