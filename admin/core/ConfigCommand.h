#pragma once
// The configuration from the command line (tarvik-config), for a machine without a display: shows the
// configuration file of the settings folder, adds and removes accounts and sets where the POP3 gateway listens. It
// reads and writes the file through the administration program's own model (CMasterConfig), so the file is the
// one that program saves: the same format, Base64 passwords, mode 0600, the settings folder owner's, written whole
// or not at all. A file it cannot read (or may not: a link, a second name, a third user's file) is said and never
// replaced. A change holds the configuration's lock (admin/core/ConfigLock.h) from the read it starts from to its
// save, so changes made at the same time by other runs or the administration program are all kept; a lock held
// beyond the bounded wait is said, and nothing is changed.
//
// One thread; the caller's.
#include <functional>
#include <string>
#include <vector>

namespace configcommand {

// Where the command reads and writes.
struct Streams {
    std::function<void(const std::string&)> Out;  // what the command shows
    std::function<void(const std::string&)> Err;  // why it failed, and the usage
    // The new account's password (asked on a terminal, else the first line of standard input); false when none
    // could be read.
    std::function<bool(const std::string& address, std::string& password)> ReadPassword;
};

// The usage text.
std::string Usage();

// Carries out the words after the program's name on the configuration of `settingsFolder` (ending in '/') and
// returns the exit status: 0 done, 1 failed, 2 a command line that asks for nothing it does. `currentFolder`, when
// given, names the settings folder as it is now; a change asks it once it holds the lock, and follows a move of the
// configuration made while it waited. A change never writes a new file where the file it first read went away.
int Run(const std::vector<std::string>& args, const std::string& settingsFolder, const Streams& streams,
        const std::function<std::string()>& currentFolder = {});

}  // namespace configcommand
