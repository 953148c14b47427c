#pragma once
// The monitor thread (CStoreWatch::Pop3MonitorThread, defined in StoreMonitor.cpp): watches the store folder and
// files every .eml file as soon as it is complete there, that is when its writer closes it or when it is renamed
// or moved into the folder. It runs until the workers' stop signal is raised.
#include <string>

class CMailFileProcessor;
struct FileSystemEvent;

// The callbacks of the watcher's slots. Changed and renamed file an .eml file; created and deleted only tell the
// debugger output and are not registered by the monitor.
void OnDropFileChanged(CMailFileProcessor& processor, const FileSystemEvent& event);
void OnDropFileRenamed(CMailFileProcessor& processor, const FileSystemEvent& event);
void OnDropFileCreated(const FileSystemEvent& event);
void OnDropFileDeleted(const FileSystemEvent& event);
