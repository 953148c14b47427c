#pragma once
// The crashed process as the crash helper sees it from outside: its memory (process_vm_readv), its map, and
// every thread but the crashing one stopped under ptrace with its registers read. The crashing thread is not
// traced: it waits in the crash handler, and its registers at the crash come with the request.
//
// Runs on the helper's only thread. TracedProcess owns the attachments and lets the threads go when it goes.
#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <string>
#include <vector>

namespace errorreporting::helper {

// Reads another process's memory; a range that cannot be read whole gives false.
class RemoteMemory {
  public:
    explicit RemoteMemory(pid_t process) : m_Process(process) {}
    bool Read(uint64_t address, void* out, size_t size) const;
    // As many bytes from the start as can be read.
    size_t ReadPartial(uint64_t address, void* out, size_t size) const;
    pid_t Process() const { return m_Process; }

  private:
    pid_t m_Process;
};

// One line of /proc/<pid>/maps.
struct MapEntry {
    uint64_t start = 0;
    uint64_t end = 0;
    bool readable = false, writable = false, executable = false, shared = false;
    uint64_t offset = 0;
    uint64_t inode = 0;
    std::string path;  // empty for anonymous memory; "[stack]" and the like for the kernel's names
};

std::vector<MapEntry> ReadMaps(pid_t process);
const MapEntry* FindMapEntry(const std::vector<MapEntry>& maps, uint64_t address);

struct StoppedThread {
    pid_t id = 0;
    user_regs_struct registers{};
    user_fpregs_struct floatState{};
    bool haveFloatState = false;
};

class TracedProcess {
  public:
    TracedProcess(pid_t process, pid_t crashingThread) : m_Process(process), m_CrashingThread(crashingThread) {}
    ~TracedProcess();
    TracedProcess(const TracedProcess&) = delete;
    TracedProcess& operator=(const TracedProcess&) = delete;

    // Stops every thread but the crashing one and reads its registers, going over the thread list again until no
    // new thread turns up. False with the reason in `error` when the process cannot be traced or read at all;
    // a thread that ends meanwhile is simply left out.
    bool Attach(std::string& error);
    const std::vector<StoppedThread>& Threads() const { return m_Threads; }
    // Lets every stopped thread run on.
    void Detach();

  private:
    pid_t m_Process;
    pid_t m_CrashingThread;
    std::vector<StoppedThread> m_Threads;
    std::vector<pid_t> m_Attached;
};

// The thread ids of a process, from /proc/<pid>/task.
std::vector<pid_t> ListThreads(pid_t process);

}  // namespace errorreporting::helper
