#pragma once
// Keeps the C library's allocator to a few arenas in a process whose threads come and go by the thousand (the POP3
// gateway starts a session thread for each client). With the default of eight arenas per CPU, each new thread's
// allocations land in an arena that other threads grew and gave back, and a workload that follows a heavy one runs
// up to a third slower for it (TOP after RETR, measured with bench/pop3); two arenas keep that away and still let
// the session threads allocate side by side. Called first in the program's main, before any thread starts.
#include <malloc.h>

namespace platform {

inline void LimitMallocArenas() {
    ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace platform
