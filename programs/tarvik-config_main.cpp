// tarvik-config [add ADDRESS | remove ADDRESS | gateway ADDRESS PORT]: the configuration file from the command line
// (admin/core/ConfigCommand.h), in the settings folder the administration program would use.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "admin/core/AdminStartup.h"
#include "admin/core/ConfigCommand.h"

namespace {

// Asked on a terminal without echo; else the first line of standard input.
bool ReadPassword(const std::string& address, std::string& password) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "POP3 password of %s: ", address.c_str());
        std::fflush(stderr);
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return read;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    configcommand::Streams streams;
    streams.Out = [](const std::string& text) { std::fputs(text.c_str(), stdout); };
    streams.Err = [](const std::string& text) { std::fputs(text.c_str(), stderr); };
    streams.ReadPassword = ReadPassword;
    // A command that only shows (or asks for nothing it does) makes no settings folder.
    const std::string command = args.empty() ? std::string() : args[0];
    const bool changes = command == "add" || command == "remove" || command == "gateway";
    return configcommand::Run(args, adminstartup::FindSettingsFolder(changes), streams);
}
