#pragma once
// The way of the service's places between root and a user of its own (tarvik-handover): the settings folder with
// the configuration and the logs, the event log file, the drop folder, its filing records and the mailbox folder of
// every account the configuration keeps inside the drop folder, with their mail.
//
// Going to any user, what a user other than root and that user holds there goes back to root first; going to a user
// other than root, root's drop folder, filing records and mailbox folders are then given to it (the install gives
// it the settings folder and the event log). A user that held them may still run processes: nothing is reached or
// changed through a name, only through opened folders, each taken before it is looked into (platform/HandOver.h),
// and nothing behind a link is ever changed.
//
// Going back to root from a configuration that another user held, the accounts whose mailbox folder lies outside the
// drop folder are named: that user chose those folders, and a service that runs as root would file mail there as
// root.
//
// Runs as root, on the one thread of the program.
#include <string>
#include <vector>

namespace handoverroad {

struct Outcome {
    int status = 0;                  // the exit status: 1 when a step failed
    std::vector<std::string> lines;  // what is said, for standard error, each without its line end
};

// Carries the places to the user `user` ("root" or a user's name).
Outcome HandOverTo(const std::string& user);

}  // namespace handoverroad
