// The service program: the application object carries out the command line in its start-up.
#include <string>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/MachineRoot.h"
#include "platform/MallocArenas.h"
#include "service/NTService.h"
#include "service/TarvikMVANEApp.h"

int main(int argc, char** argv) {
    platform::LimitMallocArenas();
    // A relative machine root names another place in the service a command starts, which runs from "/".
    platform::AnchorMachineRoot();
    std::vector<std::string> args(argv, argv + argc);
    // A password has no use here; it does not stay readable in the process's command line either.
    WipePasswordArguments(argc, argv);
    for (size_t i = 1; i < args.size(); ++i) {
        // In the console the debugger output is the terminal.
        if (IsConsoleSwitch(args[i]))
            platform::SetDebugOutputToConsole(true);
    }
    theApp.InitInstance(std::move(args));
    return theApp.ExitInstance();
}
