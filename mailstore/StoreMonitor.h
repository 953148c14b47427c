#pragma once
// The monitor thread (CStoreWatch::Pop3MonitorThread, defined in StoreMonitor.cpp): watches the store folder and
// offers every .eml file to the filing threads as soon as it is complete there, that is when its writer closes it
// or when it is renamed or moved into the folder. It runs until the workers' stop signal is raised.
#include <string>

class CStoreWatch;
struct FileSystemEvent;

// The callbacks of the watcher's slots. Changed and renamed offer an .eml file (CStoreWatch::Offer); created and
// deleted only tell the debugger output and are not registered by the monitor.
void OnDropFileChanged(CStoreWatch& watch, const FileSystemEvent& event);
void OnDropFileRenamed(CStoreWatch& watch, const FileSystemEvent& event);
void OnDropFileCreated(const FileSystemEvent& event);
void OnDropFileDeleted(const FileSystemEvent& event);
