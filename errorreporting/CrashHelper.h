#pragma once
// Starting the crash helper from the crash handler and waiting for it. LocateCrashHelper runs at load (it may
// allocate); RunCrashHelper runs in the handler on the crashing thread and uses only async-signal-safe calls: a
// pipe each way, clone on a stack of its own, execve, prctl, poll with a deadline, kill and waitpid. The helper's
// descriptors are listed in errorreporting/CrashHelperProtocol.h.
#include <cstddef>
#include <cstdint>

#include "errorreporting/CrashHelperProtocol.h"

namespace errorreporting {

constexpr unsigned kDefaultHelperLimitMs = 10000;
constexpr unsigned kMaxHelperLimitMs = 60000;

// The helper's path beside the library that holds this code; false when the library's own path is not known.
bool LocateCrashHelper(char* path, size_t size);

// The time limit: TARVIK_CRASH_HELPER_LIMIT_MS when it holds a number from 1 to kMaxHelperLimitMs, else the
// default. Read at load.
unsigned CrashHelperLimitMs();

enum class HelperOutcome { Done, Missing, NotStarted, Failed, TimedOut };

// Runs the helper at `path` with the request and the three files (dumpFd may be -1), and waits at most
// `limitMs` for its answer; a helper that has not answered by then is killed. Done gives in `completedSize` the
// size the helper says its completed report has (0 when it did not say). Anything but Done leaves the reason in
// `reason` (for Failed, the helper's own words); a helper that is there but may not be run is NotStarted. The
// request's machine state (registers) is cleared once it is sent.
HelperOutcome RunCrashHelper(const char* path, unsigned limitMs, HelperRequest& request, int reportFd, int newReportFd,
                             int dumpFd, uint64_t& completedSize, char* reason, size_t reasonSize);

}  // namespace errorreporting
