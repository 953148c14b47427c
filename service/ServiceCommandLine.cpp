/*
 * Looks through the command line for switch words and answers the first help or console word it
 * finds. Help prints the usage and a console word writes a log line. No switch installs, starts or
 * controls the service here, and every path returns 0. The scan starts at index 1, which skips the
 * program name.
 */
#include "service/ServiceCommandLine.h"

#include <algorithm>
#include <cstdio>

#include "foundation/Format.h"
#include "service/TarvikMVANEApp.h"

// For example, "-Install" gives "install" and "/?" gives "?". "-" alone, an empty argument, or one
// not starting with '-' or '/' gives an empty word.
std::string ServiceSwitchWord(const std::string& arg) {
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return {};
    std::string word = arg.substr(1);
    std::transform(word.begin(), word.end(), word.begin(), ::tolower);
    return word;
}

int RunServiceCommandLine(CTarvikMVANEApp& app, const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        std::string word = ServiceSwitchWord(args[i]);
        if (word == "help" || word == "?") {
            std::printf("%s\n",
                        "Usage: TarvikMailvane [-install | -remove | -start | -stop | -pause | -continue | -console]");
            return 0;
        }
        if (word == "console" || word == "debug" || word == "app" || word == "application") {
            app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "Running in the console", 1);
            return 0;
        }
    }
    return 0;
}
