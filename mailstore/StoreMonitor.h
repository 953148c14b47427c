#pragma once
// The monitor thread (CStoreWatch::Pop3MonitorThread, defined in StoreMonitor.cpp): watches the store folder and
// offers every .eml file to the filing threads as soon as it is complete there, that is when its writer closes it
// or when it is renamed or moved into the folder. On the way it notes which files are being written, closed, renamed
// and removed (CStoreWatch::GetWriters, DropWriters.h), so that a file whose writer pauses is not taken half-way. It
// runs until the workers' stop signal is raised.
#include <string>

class CStoreWatch;
struct FileSystemEvent;

// The callbacks of the watcher's slots. Changed and renamed offer an .eml file (CStoreWatch::Offer); created and
// deleted only tell the debugger output and are not registered by the monitor (its own handler of the deleted slot
// only notes that a file went).
void OnDropFileChanged(CStoreWatch& watch, const FileSystemEvent& event);
void OnDropFileRenamed(CStoreWatch& watch, const FileSystemEvent& event);
void OnDropFileCreated(const FileSystemEvent& event);
void OnDropFileDeleted(const FileSystemEvent& event);
