/*
 * Reads the crashed process from outside and stops its threads. RemoteMemory reads through
 * process_vm_readv, ReadMaps turns /proc/<pid>/maps into MapEntry records, and ListThreads lists
 * /proc/<pid>/task in ascending id order. TracedProcess::Attach first proves one readable mapping
 * can be read. It then seizes, interrupts and waits for each thread but the crashing one, keeping
 * its registers. m_Attached records every seized thread, so Detach, which the destructor also
 * runs, releases even those whose stop or register read failed.
 */
#include "errorreporting/helper/TracedProcess.h"

#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace errorreporting::helper {
namespace {

// Bounds how often Attach lists the threads again to catch ones started while it was attaching.
constexpr int kMaxRounds = 8;

}  // namespace

size_t RemoteMemory::ReadPartial(uint64_t address, void* out, size_t size) const {
    size_t done = 0;
    // The kernel stops a read at the first page it cannot read; go on page by page from there is not worth it.
    while (done < size) {
        struct iovec local {
            static_cast<char*>(out) + done, size - done
        };
        struct iovec remote {
            reinterpret_cast<void*>(address + done), size - done
        };
        // A short read stops at an unreadable page; the next pass starts there, and its 0 or -1
        // ends the loop with the count so far.
        ssize_t got = ::process_vm_readv(m_Process, &local, 1, &remote, 1, 0);
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool RemoteMemory::Read(uint64_t address, void* out, size_t size) const {
    // A zero-length read succeeds without touching the process.
    return size == 0 || ReadPartial(address, out, size) == size;
}

std::vector<MapEntry> ReadMaps(pid_t process) {
    std::vector<MapEntry> maps;
    std::ifstream file("/proc/" + std::to_string(process) + "/maps");
    std::string line;
    while (std::getline(file, line)) {
        MapEntry entry;
        char perms[8] = {};
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        int pathAt = 0;
        // %n records where the path starts, after the blanks that follow the inode. On an
        // anonymous line it lands at the line's end, so the path stays empty. A line with fewer
        // than 5 fields is skipped.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %llu %n", &start, &end, perms, &offset, &inode, &pathAt) <
            5)
            continue;
        entry.start = start;
        entry.end = end;
        entry.readable = perms[0] == 'r';
        entry.writable = perms[1] == 'w';
        entry.executable = perms[2] == 'x';
        entry.shared = perms[3] == 's';
        entry.offset = offset;
        entry.inode = inode;
        if (pathAt > 0 && static_cast<size_t>(pathAt) <= line.size())
            entry.path = line.substr(static_cast<size_t>(pathAt));
        maps.push_back(std::move(entry));
    }
    return maps;
}

const MapEntry* FindMapEntry(const std::vector<MapEntry>& maps, uint64_t address) {
    for (const MapEntry& entry : maps) {
        if (address >= entry.start && address < entry.end)
            return &entry;
    }
    return nullptr;
}

std::vector<pid_t> ListThreads(pid_t process) {
    std::vector<pid_t> threads;
    std::string folder = "/proc/" + std::to_string(process) + "/task";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return threads;
    while (struct dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long id = std::strtol(entry->d_name, &end, 10);
        // "." and ".." and any name with non-digits fail this test, so only numeric ids are kept.
        if (id > 0 && *end == '\0')
            threads.push_back(static_cast<pid_t>(id));
    }
    ::closedir(dir);
    std::sort(threads.begin(), threads.end());
    return threads;
}

TracedProcess::~TracedProcess() {
    Detach();
}

bool TracedProcess::Attach(std::string& error) {
    // Reading the crashed process at all is the first thing that can be refused.
    char probe = 0;
    RemoteMemory memory(m_Process);
    std::vector<MapEntry> maps = ReadMaps(m_Process);
    const MapEntry* readable = nullptr;
    for (const MapEntry& entry : maps) {
        if (entry.readable) {
            readable = &entry;
            break;
        }
    }
    // errno may still be 0 when no readable mapping was found, so EPERM stands in for the reason.
    if (!readable || !memory.Read(readable->start, &probe, 1)) {
        error = std::string("it could not read the process: ") + std::strerror(errno ? errno : EPERM);
        return false;
    }
    for (int round = 0; round < kMaxRounds; ++round) {
        bool found = false;
        for (pid_t thread : ListThreads(m_Process)) {
            // Threads seized in an earlier round are skipped, so a later round counts only new
            // ones.
            if (thread == m_CrashingThread ||
                std::find(m_Attached.begin(), m_Attached.end(), thread) != m_Attached.end())
                continue;
            found = true;
            if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) {
                if (errno == ESRCH)
                    continue;  // ended meanwhile
                error = std::string("it could not attach to the process: ") + std::strerror(errno);
                return false;
            }
            // Recorded before the interrupt, so Detach releases the thread even when stopping or
            // reading it fails below.
            m_Attached.push_back(thread);
            if (::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0)
                continue;
            int status = 0;
            // __WALL is needed because waitpid must report stops of traced threads, which are not
            // ordinary children.
            if (::waitpid(thread, &status, __WALL) != thread || !WIFSTOPPED(status))
                continue;
            StoppedThread stopped;
            stopped.id = thread;
            if (::ptrace(PTRACE_GETREGS, thread, nullptr, &stopped.registers) != 0)
                continue;
            stopped.haveFloatState = ::ptrace(PTRACE_GETFPREGS, thread, nullptr, &stopped.floatState) == 0;
            m_Threads.push_back(stopped);
        }
        // A round that meets no new thread ends the loop early.
        if (!found)
            break;
    }
    return true;
}

void TracedProcess::Detach() {
    for (pid_t thread : m_Attached)
        ::ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
    m_Attached.clear();
}

}  // namespace errorreporting::helper
