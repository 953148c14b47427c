#include "mailstore/StoreMonitor.h"

#include "foundation/Format.h"
#include "foundation/LogText.h"
#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "mailstore/FileSystemWatcher.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/StoreWatch.h"
#include "platform/DebugOutput.h"
#include "platform/ThreadName.h"

namespace {

void Debug(const char* format, const std::string& path) {
    platform::DebugOutput(Format(format, LogText(path).c_str()));
}

// Offers one drop file named by an event.
void FileFromEvent(CStoreWatch& watch, const std::string& path, bool closed) {
    try {
        watch.Offer(path, nullptr, closed);
    } catch (const std::exception&) {
        // Out of memory while offering: the file stays in the drop folder and the sweep offers it again.
    }
}

}  // namespace

void OnDropFileChanged(CStoreWatch& watch, const FileSystemEvent& event) {
    std::string path = event.GetFullPath();
    if (event.m_IsDirectory)
        return;
    // Its writer is done with it (or died: the kernel closes a dead writer's files too).
    watch.GetWriters().Closed(event.m_Name);
    if (!IsDropFileName(path)) {
        // A writer's temporary name: once renamed to a drop file's name, that file is complete.
        watch.NoteClosedName(event.m_Name);
        return;
    }
    Debug("tarvik pop3 svr monitor %s begin change", path);
    FileFromEvent(watch, path, true);
    Debug("tarvik pop3 svr monitor %s changed", path);
}

void OnDropFileRenamed(CStoreWatch& watch, const FileSystemEvent& event) {
    std::string path = event.GetNewFullPath();
    if (event.m_IsDirectory)
        return;
    // A writer that renames its file before it closes it goes on under the new name.
    watch.GetWriters().Renamed(event.m_Name, event.m_NewName);
    if (!IsDropFileName(path))
        return;
    // Written under another name of the folder and closed before the rename: complete. Moved in from elsewhere:
    // nothing tells.
    FileFromEvent(watch, path, !event.m_Name.empty() && watch.TakeClosedName(event.m_Name));
    Debug("tarvik pop3 svr monitor %s rename", path);
}

void OnDropFileCreated(const FileSystemEvent& event) {
    Debug("tarvik pop3 svr monitor %s created", event.GetFullPath());
}

void OnDropFileDeleted(const FileSystemEvent& event) {
    Debug("tarvik pop3 svr monitor %s delete", event.GetFullPath());
}

void CStoreWatch::Pop3MonitorThread() {
    platform::NameThisThread("store-monitor");
    auto write = [this](const std::string& text, LogLevel level) {
        if (m_pLogging)
            m_pLogging->WriteOldLogEntry(LOG_RECEIVE, text, level);
    };
    if (!CUtility::DirectoryExists(m_StoreFolder)) {
        write(Format("invalid parameter or invalid queue path %s ", m_StoreFolder.c_str()), LogLevel::Basic);
        return;
    }
    write(Format("SMTP queue monitoring started on path %s ", m_StoreFolder.c_str()), LogLevel::Basic);

    cFileSystemWatcher watcher;
    watcher.SetLogging(m_pLogging);
    watcher.SetStopSignal(&m_Signal);
    watcher.SetCallback(cFileSystemWatcher::SlotModified,
                        [this](const FileSystemEvent& event) { OnDropFileChanged(*this, event); });
    watcher.SetCallback(cFileSystemWatcher::SlotRenamed,
                        [this](const FileSystemEvent& event) { OnDropFileRenamed(*this, event); });
    // The writers: which files are being written, and which of them went away.
    watcher.SetWriteHandler([this](const FileSystemEvent& event) {
        if (!event.m_IsDirectory)
            m_Writers.Written(event.m_Name);
    });
    watcher.SetCallback(cFileSystemWatcher::SlotDeleted, [this](const FileSystemEvent& event) {
        if (!event.m_IsDirectory)
            m_Writers.Gone(event.m_Name);
    });
    watcher.SetProgress(&m_Writers.Progress());
    // Changes the kernel could not queue are found by a sweep of the whole folder, at once. What was known of the
    // writers may be wrong from then on (a close may be among the lost changes): it is forgotten.
    watcher.SetOverflowHandler([this, &write, &watcher] {
        platform::DebugOutput(Format("tarvik pop3 svr monitor %s overflow", m_StoreFolder.c_str()));
        write(Format("Change notification for %s lost changes; the folder is swept now", m_StoreFolder.c_str()),
              LogLevel::Detail);
        if (watcher.IsWatching())
            m_Writers.StartOver();
        else
            m_Writers.Ended();
        WakeSweep();
    });
    if (watcher.Open(m_StoreFolder))
        m_Writers.StartOver();
    write("Pop3MonitorThread Started", LogLevel::Basic);

    const bool reopenable = watcher.IsWatching();
    // Only a change or the signal ends a wait while the folder is watched; once the folder has gone, the thread looks
    // for it again after each monitor wait. A signal without a descriptor is asked after each monitor wait too.
    const bool blocking = m_Signal.GetFd() >= 0;
    while (!ShouldEnd()) {
        m_Watching = watcher.IsWatching() ? 1 : 0;
        watcher.Wait(blocking && (watcher.IsWatching() || !reopenable) ? -1 : m_MonitorWaitMs);
        // Linux lets the folder go while it is watched; once it is back, it is watched again.
        if (reopenable && !watcher.IsWatching() && !ShouldEnd() && CUtility::DirectoryExists(m_StoreFolder) &&
            watcher.Open(m_StoreFolder)) {
            m_Writers.StartOver();
            write(Format("SMTP queue monitoring started on path %s ", m_StoreFolder.c_str()), LogLevel::Basic);
            WakeSweep();
        }
    }
    m_Writers.Ended();
    m_Watching = 0;
    watcher.Close();
    // The filing threads wait on their queue, which the signal does not reach: they end with the monitor.
    m_Queue.Wake();
}
