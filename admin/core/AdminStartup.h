#pragma once
// The pieces of the administration program's start-up that touch the machine: the settings folder and its
// registry value, the backup of a configuration file that cannot be read, the check that the program may write
// what it saves, and the version texts. The application object (admin/core/TarvikMvaneApp.h) runs them in order.
//
// Threads: the user-interface thread. Nothing here keeps state between calls.
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/TrustedPath.h"

namespace adminstartup {

// The registry key and value that name the settings folder, shared with the service.
inline constexpr const char* kSettingsKey = "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1";
inline constexpr const char* kSettingsValue = "0099BP";

// The text of the value `valueName` under the settings key, or "" when there is no key, no value or no text.
std::string ReadSettingsString(const char* valueName);
// The settings folder that "0099BP" names, or "" when there is no key, no value or no text.
std::string ReadSettingsFolderValue();
// Stores the settings folder as "0099BP", creating the key when it is missing. 0 or the registry's result code.
uint32_t StoreSettingsFolder(const std::string& settingsFolder);

// The settings folder as the start-up finds it: the registry's value (with a '/' added), else the folder
// "quorvel/tarvikmailvane/" of the common application-data folder, made when missing. The folder itself is made
// when it does not exist; a folder that cannot be made is still returned (the rights check reports it). With
// `make` false nothing is made: for a command that only shows. A folder that the registry names is checked first
// (CheckSettingsFolderWay): when it is refused, nothing is made and `refused` (may be null) says why; the caller
// then uses nothing there.
std::string FindSettingsFolder(bool make = true, platform::PathDistrust* refused = nullptr);
// For tests: called by FindSettingsFolder after its first look at the way to the registry's folder.
void SetAfterWayCheckForTests(std::function<void()> hook);

// Whether the settings folder `folder` is reached only through folders nobody but root can change: the rule of
// platform::CheckSettingsFolderWay.
platform::PathDistrust CheckSettingsFolderWay(const std::string& folder);
// Why a settings folder's path is refused, in the program's language (admin/core/StringTable.h).
std::string SettingsPathText(const platform::PathDistrust& distrust);

// Moves a file to a new name without ever replacing a file of that name, also into a folder on another file
// system (there the file is copied whole, then the original removed). 0, or the errno of the failed step; the
// source is then as it was. EEXIST when the target name is taken.
int MoveFileNoReplace(const std::string& source, const std::string& target);

// What became of an unreadable configuration file.
struct BackupOutcome {
    bool moved = false;
    std::string backupPath;  // the name it got, or the name it was to get
    int error = 0;           // errno of the failed move
};
// Moves "TarvikMailvane.config" of the settings folder to "TarvikMailvane_backup_<local time>.config" without
// ever replacing a file: a name that is taken gets "_2", "_3", ... before ".config".
BackupOutcome MoveConfigToBackup(const std::string& settingsFolder, time_t now);

// A place the program saves to but cannot write, and the user who owns it (who could).
struct UnwritablePlace {
    std::string path;
    std::string owner;
};
// The settings folder and the registry store's folder, each checked at itself or, when missing, at the nearest
// folder above it that exists (where it would be made).
std::vector<UnwritablePlace> FindUnwritablePlaces(const std::string& settingsFolder);
// The name of a user id, or its number when it has none.
std::string UserName(uid_t uid);

// A version text as the configuration file holds it: ',' made '.', blanks removed.
std::string NormalizeVersionText(std::string text);
// The administration program's own version, compiled in ("1.0.0.612"); its last number is above 610, so every
// password it writes in Base64 is read back as Base64.
std::string AdminVersionText();

}  // namespace adminstartup
