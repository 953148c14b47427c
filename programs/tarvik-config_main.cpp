// tarvik-config [add ADDRESS | remove ADDRESS | gateway ADDRESS PORT]: the configuration file from the command line
// (admin/core/ConfigCommand.h), in the settings folder the administration program would use.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "admin/core/AdminStartup.h"
#include "admin/core/ConfigCommand.h"
#include "platform/FileDescriptor.h"

namespace {

// The signals that end the program at the password prompt: Ctrl+C, Ctrl+\, a closed terminal, kill.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// The password prompt's terminal: its echo off while it lives, and on again whatever ends the prompt. A signal that
// would end the program meanwhile is taken as it comes (blocked, and read from a signal descriptor beside the
// terminal), so the terminal is set back before the signal ends the program: otherwise the shell the user returns
// to would show nothing that is typed.
class QuietTerminal {
  public:
    explicit QuietTerminal(const termios& saved) : m_Saved(saved) {
        sigset_t ending;
        ::sigemptyset(&ending);
        for (const int signal : kEndingSignals) {
            struct sigaction current {};
            // A signal the caller ignores (nohup) stays ignored.
            if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
                ::sigaddset(&ending, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &ending, &m_OldMask);
        m_Signals = platform::FileDescriptor(::signalfd(-1, &ending, SFD_CLOEXEC));
        termios quiet = m_Saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~QuietTerminal() {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_Saved);
        std::fputc('\n', stderr);
        m_Signals.Reset();
        ::pthread_sigmask(SIG_SETMASK, &m_OldMask, nullptr);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

    // Waits until a line can be read; a signal that came first ends the program by that signal, the terminal set
    // back first.
    void WaitForLine() {
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {m_Signals.Get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(waits, m_Signals ? 2 : 1, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return;
            signalfd_siginfo info{};
            if ((waits[1].revents & POLLIN) != 0 && ::read(m_Signals.Get(), &info, sizeof info) == sizeof info) {
                const int signal = static_cast<int>(info.ssi_signo);
                ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_Saved);
                std::fputc('\n', stderr);
                std::fflush(stderr);
                ::pthread_sigmask(SIG_SETMASK, &m_OldMask, nullptr);
                ::raise(signal);
                return;  // not reached: the signal's action is its default one
            }
            if (waits[0].revents != 0)
                return;
        }
    }

  private:
    termios m_Saved;
    sigset_t m_OldMask{};
    platform::FileDescriptor m_Signals;
};

// Asked on a terminal without echo; else the first line of standard input.
bool ReadPassword(const std::string& address, std::string& password) {
    termios saved{};
    bool read = false;
    if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        std::fprintf(stderr, "POP3 password of %s: ", address.c_str());
        std::fflush(stderr);
        QuietTerminal quiet(saved);
        quiet.WaitForLine();
        read = static_cast<bool>(std::getline(std::cin, password));
    } else {
        read = static_cast<bool>(std::getline(std::cin, password));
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
    // A settings folder that the registry names through a folder another user may change is not used: nothing is
    // read or written there.
    platform::PathDistrust refused;
    const std::string folder = adminstartup::FindSettingsFolder(changes, &refused);
    if (refused) {
        std::fputs(("tarvik-config: the settings folder " + folder + " that the registry names is not used: " +
                    platform::PathDistrustText(refused) + ". Nothing was read or written there.\n")
                       .c_str(),
                   stderr);
        return 1;
    }
    return configcommand::Run(args, folder, streams, [] {
        // A folder the configuration moved to is followed only when it passes as well.
        platform::PathDistrust moved;
        const std::string now = adminstartup::FindSettingsFolder(false, &moved);
        return moved ? std::string() : now;
    });
}
