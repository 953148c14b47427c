#pragma once
// Change notification for one folder (not its subfolders), on inotify. The owner thread blocks in Wait, which
// returns the changes as they come; Stop, from any thread, wakes it for good. Other threads may ask how far the
// owner has come (WatchProgress).
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace platform {

struct DirectoryEvent {
    enum class Kind {
        Created,     // a name appeared (IN_CREATE)
        Modified,    // a file opened for writing was closed (IN_CLOSE_WRITE)
        Written,     // a file was written to, or cut or lengthened (IN_MODIFY); its writer may still hold it open
        Deleted,     // a name was removed (IN_DELETE)
        Renamed,     // renamed inside the folder: `name` is the old name, `newName` the new one
        MovedIn,     // moved in from elsewhere
        MovedOut,    // moved away to elsewhere
        Overflow,    // the kernel dropped events; the folder must be looked at as a whole
        FolderGone,  // the folder itself was deleted, moved or unmounted; no further events come
    };
    Kind kind = Kind::Overflow;
    std::string name;  // the file name, without a folder; empty for Overflow and FolderGone
    std::string newName;
    bool isDirectory = false;
};

// Turns the bytes read from an inotify descriptor into events. A rename arrives as IN_MOVED_FROM followed by
// IN_MOVED_TO with the same cookie, possibly split over two reads, so an IN_MOVED_FROM is held until the next
// event shows whether its pair follows. Kept apart from the descriptor so it can be fed any buffer.
class InotifyEventDecoder {
  public:
    // Decodes the records in `bytes`; a truncated or malformed record ends the buffer and is reported as an
    // overflow, since events were lost.
    void Feed(const void* bytes, size_t length, std::vector<DirectoryEvent>& out);
    // Reports a held IN_MOVED_FROM as moved out: no pair came.
    void Flush(std::vector<DirectoryEvent>& out);
    bool HasPendingMove() const { return m_PendingMove; }

  private:
    bool m_PendingMove = false;
    uint32_t m_PendingCookie = 0;
    std::string m_PendingName;
    bool m_PendingIsDirectory = false;
};

// A time in nanoseconds since the epoch: a file's time from stat, or the wall clock (CLOCK_REALTIME) now. The
// measure of WatchProgress, so that a file's change can be held against it.
inline int64_t NanosecondsOf(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}
inline int64_t RealTimeNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return NanosecondsOf(now);
}

// How far the owner of a DirectoryWatcher has come with the changes, for other threads to ask: every change made
// before `caughtUpNs` (CLOCK_REALTIME, in nanoseconds) has been handed to the owner, and the owner had dealt with
// everything handed before (it waits again only then). While `sleeping`, the owner waits with nothing left to read:
// it has come up to now. Written by the watcher on the owner's thread; it must outlive the watcher.
struct WatchProgress {
    std::atomic<int64_t> caughtUpNs{0};
    std::atomic<bool> sleeping{false};
};

class DirectoryWatcher {
  public:
    DirectoryWatcher();
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Starts watching `folder` (closing any earlier watch). Returns 0 or a Win32 error number: the folder missing
    // or not a folder, no access, the inotify limits of the user reached.
    uint32_t Open(const std::string& folder);
    void Close();
    bool IsOpen() const { return m_InotifyFd.IsOpen(); }
    const std::string& Folder() const { return m_Folder; }

    // Blocks until changes arrive, the timeout passes (milliseconds; negative waits without end) or Stop is
    // called. Returns 0 with the changes in `events` (replaced), kWaitTimeout when none came in time,
    // kOperationAborted once stopped, kInvalidHandle when not open, or the Win32 number of a read failure.
    uint32_t Wait(int timeoutMs, std::vector<DirectoryEvent>& events);

    // Wakes Wait, now and for every later call. Safe from any thread (and async-signal-safe). Open, Close and
    // Wait belong to the owner thread.
    void Stop();
    // Makes Wait end (kOperationAborted) also while `fd` is readable: the descriptor of the stop signal of the
    // owner's workers, which outlives the watcher. -1: none. Before the waits.
    void WakeOn(int fd) { m_WakeFd = fd; }
    bool IsStopped() const { return m_Stopped.load(); }
    // Where Wait tells how far the owner has come; null: nowhere. Before the waits.
    void SetProgress(WatchProgress* progress) { m_pProgress = progress; }

  private:
    // Reads what the descriptor holds into the decoder; 0, or a Win32 number. `empty` (may be null) tells that
    // there was nothing to read.
    uint32_t ReadEvents(std::vector<DirectoryEvent>& events, bool* empty = nullptr);

    std::string m_Folder;
    FileDescriptor m_InotifyFd;
    FileDescriptor m_StopFd;  // an eventfd that Stop makes readable
    int m_WakeFd = -1;        // borrowed, see WakeOn
    std::atomic<bool> m_Stopped{false};
    WatchProgress* m_pProgress = nullptr;  // borrowed, see SetProgress
    InotifyEventDecoder m_Decoder;
    std::vector<char> m_Buffer;
};

}  // namespace platform
