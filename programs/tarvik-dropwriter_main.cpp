// tarvik-dropwriter [--drop DIR] [--] SENDER RCPT...: the drop delivery that a mail transfer agent's pipe
// transport runs for each message. The exit status tells the agent whether to bounce (64, 65), retry (75) or
// consider the message delivered (0).
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/DropWriter.h"

namespace {

volatile sig_atomic_t g_Stop = 0;

void OnStopSignal(int) {
    g_Stop = 1;
}

// Without SA_RESTART a stop signal interrupts a blocking read, so the delivery is abandoned cleanly (its temporary
// file removed) and the agent keeps the message.
void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    CatchStopSignals();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Asked among the options, the usage is the answer, not a failure.
    for (size_t i = 0; i < args.size() && args[i] != "--" && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        if (args[i] == "--help") {
            std::fputs(platform::DropWriterUsage().c_str(), stdout);
            return 0;
        }
        i += args[i] == "--drop";  // its folder
    }
    platform::DropResult result = platform::RunDropWriter(args, 0, [] { return g_Stop != 0; });
    if (result.exitCode != platform::dropexit::kOk) {
        std::fprintf(stderr, "tarvik-dropwriter: %s\n", result.error.c_str());
        if (result.exitCode == platform::dropexit::kUsage)
            std::fputs(platform::DropWriterUsage().c_str(), stderr);
    }
    return result.exitCode;
}
