#pragma once
// Names the calling thread for the system's tools (/proc/PID/task/TID/comm, top -H, ps -L, perf), so each worker of a
// process can be told apart at a glance. The system keeps 15 characters. Never for a process's main thread, whose
// name is the program's own (ps and pidof find the program by it).
#include <pthread.h>

#include <cstring>

namespace platform {

inline void NameThisThread(const char* name) {
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    ::pthread_setname_np(::pthread_self(), kept);
}

}  // namespace platform
