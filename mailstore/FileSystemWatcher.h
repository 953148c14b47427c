#pragma once
// cFileSystemWatcher: change notification for the store folder. It hands each change of a file in the folder
// (not its subfolders) to the callback of its kind, on the thread that calls Wait. A change the kernel could not
// queue (too many at once) is reported through the overflow handler, so the caller can look at the whole folder.
// A write to a file whose writer may still hold it open goes to the write handler: none of the four slots is told.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/DirectoryWatcher.h"
#include "platform/WorkerSignal.h"

class CLogging;

// One change handed to a callback.
struct FileSystemEvent {
    enum : int { Created = 0, Modified = 1, Deleted = 2, Renamed = 3, Written = 4 };

    int m_Kind = Created;
    std::string m_Directory;  // with its trailing '/'
    std::string m_Name;       // for a rename the old name; empty when the file came from another folder
    std::string m_NewName;    // renames only, else empty
    bool m_IsDirectory = false;

    std::string GetFullPath() const;
    std::string GetNewFullPath() const;
};

using FileSystemCallback = std::function<void(const FileSystemEvent&)>;

class cFileSystemWatcher {
  public:
    // The callback slots.
    enum : int { SlotCreated = 0, SlotModified = 1, SlotDeleted = 2, SlotRenamed = 3, SlotCount = 4 };

    cFileSystemWatcher() = default;
    // Opens at once; stays closed when that fails.
    explicit cFileSystemWatcher(const std::string& path, CLogging* log = nullptr);
    virtual ~cFileSystemWatcher();
    cFileSystemWatcher(const cFileSystemWatcher&) = delete;
    cFileSystemWatcher& operator=(const cFileSystemWatcher&) = delete;

    // Where errors are logged (receive log); may be null.
    void SetLogging(CLogging* log) { m_pLogging = log; }
    // The stop signal of the workers (may be null; it must outlive the watcher): while it is raised, Wait returns at
    // once. Before the waits.
    void SetStopSignal(const platform::WorkerSignal* signal);

    // Starts watching the folder (closing any earlier watch). False when it is no folder or cannot be watched.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_Watcher.IsOpen(); }
    // True while changes are being delivered: open, and neither ended by a read failure nor by the folder going.
    bool IsWatching() const { return IsOpen() && m_Watching; }
    const std::string& GetPath() const { return m_Path; }

    // Stores the callback of a slot (0 created, 1 modified, 2 deleted, 3 renamed); other slots are ignored.
    void SetCallback(int slot, FileSystemCallback callback);
    // Called when changes were lost, or the watch ended without the caller closing it.
    void SetOverflowHandler(std::function<void()> handler) { m_OnOverflow = std::move(handler); }
    // Called when a file was written to (kind Written); its close comes to the modified slot.
    void SetWriteHandler(FileSystemCallback handler) { m_OnWritten = std::move(handler); }
    // Where the waits tell other threads how far the changes have been handed on (platform::WatchProgress). Before
    // the waits; it must outlive the watcher.
    void SetProgress(platform::WatchProgress* progress) { m_Watcher.SetProgress(progress); }

    // Arms the delivery of changes. With a non-zero stop flag, one more batch of changes is delivered and the
    // watching ends. False when not open.
    bool Watch(int stopFlag);

    // Waits up to `milliseconds` for changes and calls the callbacks for them on this thread. Sleeps the whole
    // time when nothing is watched. Stop, or the stop signal, ends the wait at once.
    void Wait(int milliseconds);

    // Ends the current and every later Wait at once. Safe from any thread.
    void Stop();
    bool IsStopped() const { return m_Stopped.load(); }

  private:
    void Dispatch(const platform::DirectoryEvent& change);
    void Call(int slot, const FileSystemEvent& event);
    void EndWatching(const std::string& why);
    void Sleep(int milliseconds);
    void Log(const std::string& text);

    std::string m_Path;  // ends in '/'; empty while closed
    platform::DirectoryWatcher m_Watcher;
    bool m_Watching = false;
    int m_StopFlag = 0;
    FileSystemCallback m_Callbacks[SlotCount];
    std::function<void()> m_OnOverflow;
    FileSystemCallback m_OnWritten;
    CLogging* m_pLogging = nullptr;
    const platform::WorkerSignal* m_pSignal = nullptr;

    // The sleep when nothing is watched, and the stop request that ends it.
    std::mutex m_SleepMutex;
    std::condition_variable m_SleepWake;
    std::atomic<bool> m_Stopped{false};
};
