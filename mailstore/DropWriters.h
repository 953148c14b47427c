#pragma once
// What the store monitor knows of the writers of the drop folder's files, so that a filing thread can tell whether a
// drop file is complete where no read lease can tell it (the kernel grants none on another user's file).
//
// The monitor sees every write to a file of the folder and every close after writing. A file written to and not
// closed since is still being written, however long its writer pauses: it is not taken, and its close offers it.
// A file whose last write came while the folder was watched, and that nobody writes now, is complete. Where the
// monitor lost track of a file (the service started after its last write, the kernel dropped changes, the folder was
// gone for a while, more files were being written at once than are remembered) nothing tells, and the caller falls
// back on the settle rule (CMailFileProcessor::HasSettled).
//
// The kernel closes the files of a writer that dies: a file whose writer was killed half-way counts as closed, as it
// does for the read lease, so no name waits here for a close that never comes.
//
// Memory: at most kMaxWritten names are remembered as being written; a write beyond them counts as a lost change.
//
// Threads: the monitor thread tells (StartOver, Ended, Written, Closed, Gone, Renamed); its watcher writes the
// progress (platform::WatchProgress); the filing threads ask (Judge). Every member locks by itself.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/DirectoryWatcher.h"

class DropWriters {
  public:
    // The most file names remembered as being written at once.
    static constexpr size_t kMaxWritten = 4096;
    // How long a change may take to reach the monitor: a file changed more recently than that (before the monitor's
    // last look at the kernel's queue, or before now while it sleeps) is not judged until the monitor surely has
    // seen that change. A file's times lag the clock by up to a tick, or a second where the file system keeps
    // whole seconds, and a monitor that sleeps takes a moment to wake on a change.
    static constexpr std::chrono::seconds kSeenMargin{2};

    enum class Verdict {
        Writing,     // written to and not closed since: its close offers it again
        Complete,    // its writes were seen while the folder was watched, and nobody is writing it
        NotSeenYet,  // changed after the last change the monitor is known to have seen: look again in a moment
        Unknown,     // the monitor lost track of it, or watches nothing: only the settle rule can tell
    };

    // The folder is watched from now on (the watch began, or began anew after lost changes): whatever was known
    // before is forgotten. The monitor thread, after the watch is set up.
    void StartOver();
    // Nothing is watched any more. The monitor thread.
    void Ended();
    // A file was written to; it was closed after writing; it was removed or moved away; it was renamed inside the
    // folder (`from` empty: moved in from elsewhere). File names only; the monitor thread.
    void Written(const std::string& name);
    void Closed(const std::string& name);
    void Gone(const std::string& name);
    void Renamed(const std::string& from, const std::string& to);

    // Where the monitor's watcher tells how far it has come.
    platform::WatchProgress& Progress() { return m_Progress; }

    // Judges the drop file `name` as it is now (`st`: its status, taken before it is read). Any thread.
    Verdict Judge(const std::string& name, const struct stat& st) const;
    // How many names are remembered as being written.
    size_t WrittenCount() const;
    // kSeenMargin unless set (tests shorten it). Before the monitor starts.
    void SetSeenMargin(std::chrono::milliseconds margin) { m_SeenMargin = margin; }

  private:
    mutable std::mutex m_Mutex;
    bool m_Watching = false;
    int64_t m_SinceNs = 0;                      // every write since then was seen (CLOCK_REALTIME, nanoseconds)
    std::unordered_set<std::string> m_Written;  // written to and not closed since
    std::chrono::milliseconds m_SeenMargin{kSeenMargin};
    platform::WatchProgress m_Progress;
};
