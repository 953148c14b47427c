#pragma once
// Completes the minidump the crash handler wrote with what only the outside can read: every other thread with
// its context and stack, the thread information list, the memory information list from the process's map, the
// handle data (the open descriptors and what they name) and the modules' data segments. The heap stays out, as
// it does from the handler's dump: the dump goes out with support mail, and a heap may hold passwords. Every byte
// of `masked` (the command line's and the environment's secrets, the variables masked by their names) and of every
// copy of what it holds is blanked in what is added and in the memory the handler wrote (which is written again
// from the process first: the handler leaves closed the stack bytes only the helper can vouch for), and a register of
// any thread that holds a piece of a masked value is cleared; a register that holds anything else, a pointer into
// masked memory among them, keeps its value.
//
// The new streams and a new stream directory are appended to the file; the header, rewritten last in one small
// write, switches to them, so the file is always either the handler's dump or the completed one.
// Runs on the crash helper's thread.
#include <set>
#include <string>
#include <vector>

#include "errorreporting/CrashHelperProtocol.h"
#include "errorreporting/helper/MaskedMemory.h"
#include "errorreporting/helper/TracedProcess.h"

namespace errorreporting::helper {

// `crashedUnplaced`: the crashed thread's frame could not be placed (KeptClosed), so its stack and registers stay as
// the handler wrote them, masked further only; `unplacedThreads`: the other threads whose frames could not be
// placed, whose stacks are left out.
bool CompleteMiniDump(int fd, const HelperRequest& request, const std::vector<StoppedThread>& threads,
                      const std::vector<MapEntry>& maps, const MaskedMemory& masked, bool crashedUnplaced,
                      const std::set<pid_t>& unplacedThreads, std::string& error);

}  // namespace errorreporting::helper
