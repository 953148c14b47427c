#include "mailstore/StoreMonitor.h"

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "mailstore/FileSystemWatcher.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/StoreWatch.h"
#include "platform/DebugOutput.h"

namespace {

void Debug(const char* format, const std::string& path) {
    platform::DebugOutput(Format(format, path.c_str()));
}

// Files one drop file named by an event; false when it was left alone because its writer still has it open
// (its close brings another event).
bool FileFromEvent(CMailFileProcessor& processor, const std::string& path) {
    try {
        if (OfferDropFile(processor, path) == DROP_FILE_STILL_WRITTEN) {
            Debug("tarvik pop3 svr monitor %s still open for writing", path);
            return false;
        }
    } catch (const std::exception&) {
        // Out of memory while filing: the file stays in the drop folder and the sweep offers it again.
    }
    return true;
}

}  // namespace

void OnDropFileChanged(CMailFileProcessor& processor, const FileSystemEvent& event) {
    std::string path = event.GetFullPath();
    if (event.m_IsDirectory || !IsDropFileName(path))
        return;
    Debug("tarvik pop3 svr monitor %s begin change", path);
    FileFromEvent(processor, path);
    Debug("tarvik pop3 svr monitor %s changed", path);
}

void OnDropFileRenamed(CMailFileProcessor& processor, const FileSystemEvent& event) {
    std::string path = event.GetNewFullPath();
    if (event.m_IsDirectory || !IsDropFileName(path))
        return;
    FileFromEvent(processor, path);
    Debug("tarvik pop3 svr monitor %s rename", path);
}

void OnDropFileCreated(const FileSystemEvent& event) {
    Debug("tarvik pop3 svr monitor %s created", event.GetFullPath());
}

void OnDropFileDeleted(const FileSystemEvent& event) {
    Debug("tarvik pop3 svr monitor %s delete", event.GetFullPath());
}

void Pop3MonitorThread(CStoreWatch* watch) {
    if (!watch || !CUtility::DirectoryExists(watch->m_StoreFolder)) {
        if (watch && watch->m_pLogging)
            watch->m_pLogging->WriteOldLogEntry(
                LOG_RECEIVE, Format("invalid parameter or invalid queue path %s ", watch->m_StoreFolder.c_str()),
                LogLevel::Basic);
        return;
    }
    CLogging* log = watch->m_pLogging;
    auto write = [log](const std::string& text, LogLevel level) {
        if (log)
            log->WriteOldLogEntry(LOG_RECEIVE, text, level);
    };
    write(Format("SMTP queue monitoring started on path %s ", watch->m_StoreFolder.c_str()), LogLevel::Basic);

    cFileSystemWatcher watcher;
    watcher.SetLogging(log);
    watcher.SetStopSignal(&watch->GetSignal());
    CMailFileProcessor& processor = watch->m_Processor;
    watcher.SetCallback(cFileSystemWatcher::SlotModified,
                        [&processor](const FileSystemEvent& event) { OnDropFileChanged(processor, event); });
    watcher.SetCallback(cFileSystemWatcher::SlotRenamed,
                        [&processor](const FileSystemEvent& event) { OnDropFileRenamed(processor, event); });
    // Changes the kernel could not queue are found by a sweep of the whole folder, at once.
    watcher.SetOverflowHandler([watch, &write] {
        platform::DebugOutput(Format("tarvik pop3 svr monitor %s overflow", watch->m_StoreFolder.c_str()));
        write(Format("Change notification for %s lost changes; the folder is swept now", watch->m_StoreFolder.c_str()),
              LogLevel::Detail);
        watch->WakeSweep();
    });
    watcher.Open(watch->m_StoreFolder);
    write("Pop3MonitorThread Started", LogLevel::Basic);

    const bool reopenable = watcher.IsWatching();
    while (!watch->ShouldEnd()) {
        watch->m_Watching = watcher.IsWatching() ? 1 : 0;
        watcher.Wait(watch->m_MonitorWaitMs);
        // Linux lets the folder go while it is watched; once it is back, it is watched again.
        if (reopenable && !watcher.IsWatching() && !watch->ShouldEnd() &&
            CUtility::DirectoryExists(watch->m_StoreFolder) && watcher.Open(watch->m_StoreFolder)) {
            write(Format("SMTP queue monitoring started on path %s ", watch->m_StoreFolder.c_str()), LogLevel::Basic);
            watch->WakeSweep();
        }
    }
    watch->m_Watching = 0;
    watcher.Close();
}
