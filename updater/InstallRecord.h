#pragma once
// The record of one update entry's installation while it runs, kept in the program folder, so that an installation
// cut short (the process killed between two renames) is rolled back or finished at the next start and none of its
// hidden files stays behind. Its phases:
//   Staging  the new files are being written under hidden names beside their targets; rolled back, they go again
//            with the folders made for them.
//   Placing  every new file is written and they are being renamed over their targets, each old file first kept
//            under a hidden name; rolled back, the old files return and the new ones go.
//   Placed   every new file is in place; finishing turns the old file of the entry's target into its backup and
//            removes the other hidden names.
// Rolling back and finishing look at the names on disk and may run again after being cut short themselves.
//
// The installer holds the program folder's update lock (InstallLock.h) while it installs; the recovery runs only when
// it can take that lock, so it never takes back an installation another process is making.
// Nothing here follows a symbolic link. Any thread; one installer or recovery at a time per program folder.
#include <string>
#include <vector>

class CLogging;

enum class InstallPhase { Staging, Placing, Placed };

struct InstallRecordFile {
    std::string folder;     // below the program folder, '/'-separated; empty: the program folder itself
    std::string name;       // the target's name in that folder
    std::string temporary;  // the new file's hidden name until it is renamed over the target
    std::string kept;       // the old file's hidden name while the entry is placed
    bool hadOld = false;    // the target held a file before this one was placed over it (Placing on)
    std::string backup;     // what the kept old file becomes once all are placed; empty: it goes (Placed)
};

struct InstallRecord {
    InstallPhase phase = InstallPhase::Staging;
    std::string entry;                 // the entry's file name, for the log
    std::vector<std::string> folders;  // folders made for the entry, below the program folder, in the order made
    std::vector<InstallRecordFile> files;
};

// The record's name in the program folder, and the name it is written under before it takes that one.
inline constexpr const char* kInstallRecordName = ".tarvik-update-install";
inline constexpr const char* kInstallRecordTemporary = ".tarvik-update-install.new";

// Writes the record whole (flushed, then renamed into place, the folder flushed) into the open program folder.
// 0, or the errno of the failed step.
int WriteInstallRecord(int program, const InstallRecord& record);
// 0, or the errno of a record that could not be removed.
int RemoveInstallRecord(int program);

// Takes back what a Staging or Placing installation did, or completes a Placed one, as far as the names on disk show.
// FinishInstall gives 0, or the errno of the first backup it could not make (its old file then goes all the same).
void RollBackInstall(int program, const InstallRecord& record);
int FinishInstall(int program, const InstallRecord& record);

// Opens the folder `relative` ('/'-separated, may be empty) below the open folder `base`, one part at a time, never
// following a symbolic link; with `created` missing parts are made and each appended to it (relative to `base`),
// without it a missing part fails. -1 with errno set on failure.
int OpenFolderBelow(int base, const std::string& relative, std::vector<std::string>* created);

// At a program's start: an installation that was cut short is rolled back or finished, its hidden files and its
// record removed, and a line says which (`logKind` of `log`, which may be null). True when one was found. When a
// record is there but the update lock cannot be taken at once (an installation is under way, or the lock cannot be
// opened), nothing is touched and a line says the check was skipped.
bool RecoverInterruptedInstallation(const std::string& programFolder, CLogging* log, int logKind);
// The same in the open program folder for one who holds its update lock (the installer, before it begins).
bool SettleInterruptedInstallation(int program, const std::string& programFolder, CLogging* log, int logKind);
