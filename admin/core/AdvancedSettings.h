#pragma once
// The rules of the advanced page and its folder browsers, without their windows: the local addresses the POP3
// gateway can listen on, the port field, what the page's apply takes into the model and in which order, a folder
// chosen in a browser, and moving the configuration to a new settings folder.
//
// User-interface thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class CTarvikMvaneApp;

namespace admin {

class CMessageBoxes;

// The IPv4 addresses of the interfaces that are up and not loopback, dotted, in the system's order (the same walk
// the service makes at its start).
std::vector<std::string> ListLocalAddresses();
// Replaces where ListLocalAddresses takes its list from (tests); an empty function gives the machine's again.
void SetLocalAddressSource(std::function<std::vector<std::string>()> source);
// The address list's entries: the interfaces' addresses and, after them, a configured address that is none of
// theirs (the loopback address, or one the machine no longer has), so that it is shown and kept until the
// administrator picks another. An empty configured address adds nothing.
std::vector<std::string> BindAddressEntries(std::vector<std::string> interfaces, const std::string& configured);
// The entry to select for the configured bind address: its position, else the first, else -1 for no entry.
int BindAddressSelection(const std::vector<std::string>& addresses, const std::string& configured);

// The port field's number: blanks around a whole number from 1 to 65535, the ports the service can listen on
// (configformat::IsListenPort); nothing for any other text.
std::optional<int64_t> ParsePortText(const std::string& text);

// A folder chosen in a folder browser, given its final '/'. True when it differs from `current` (exactly, as
// paths here are case-sensitive); it is then made when missing (one level; a failure shows at its first use).
bool AdoptChosenFolder(std::string& chosen, const std::string& current);
// A folder browser that gave no folder: "Error selecting folder", the folder, the system's text of `error` (an
// errno); shown (error icon) only for an error, always written to the admin log.
void ReportFolderNotChosen(CTarvikMvaneApp& app, CMessageBoxes& boxes, const std::string& folder, int error);
// The drop folder chosen in its browser: taken into the model at once when it differs (logged). True then.
bool AdoptDropFolder(CTarvikMvaneApp& app, std::string chosen);

// The settings folder chosen in its browser. A new folder takes the configuration file along (never replacing a
// file: one already there is first moved to "TarvikMailvane.config.old", and when that name is taken nothing
// moves), becomes the settings folder, is stored as "0099BP" at once and the model is marked modified. The move
// holds the configuration's lock of the folder it leaves and of the new one until the registry names the new folder;
// a moved file is then the new folder owner's (as root saves it there). The chosen path is walked from "/"
// (platform/TrustedPath.h) and refused, with the folder that fails and why, when a folder on its way belongs to a
// user other than root or others may write into it without its being sticky, or when a link stands anywhere on it:
// that user could later put a folder of its own in the place of the one chosen. The folder itself is refused when it
// belongs to a user other than root, this program's user and the service's (the owner of the folder left), or when
// others may write into it; a missing one is made only once its way has passed. When the file cannot be moved the
// settings folder stays. What happened is said in a box.
struct SettingsFolderMove {
    enum class Kind { Unchanged, Moved, NothingToMove, Failed };
    Kind kind = Kind::Unchanged;
    std::string folder;  // the settings folder afterwards
};
SettingsFolderMove MoveSettingsFolder(CTarvikMvaneApp& app, CMessageBoxes& boxes, std::string chosen);

// What the advanced page's apply reads from its two tabs.
struct HeaderFieldRow {
    bool active = false;
    std::string name;
};
struct AdvancedApplyInput {
    std::vector<HeaderFieldRow> headerRows;  // the grid's rows, in order
    std::vector<std::string> addresses;      // the address list as shown
    int selection = -1;                      // the selected address, -1 for none
    std::string dropFolder;                  // the fields' texts
    std::string port;
    std::string settingsFolder;
};
struct AdvancedApplyOutcome {
    bool ok = false;         // false: the port is not valid, or the configuration could not move (said)
    std::string dropFolder;  // the texts the fields show afterwards
    std::string settingsFolder;
};
// Takes the page into the model, in this order: the port is checked; the settings folder typed in, with its
// final '/', is taken as MoveSettingsFolder takes a chosen one (an empty one keeps the folder, said); the header
// fields; the bind address (kept when nothing is selected); the drop folder as typed (an empty one becomes the
// default, said; a missing one is made when the user wants it); the port. Nothing changes when the port is not
// valid or the configuration cannot move. Marks the model modified; the caller then saves.
AdvancedApplyOutcome ApplyAdvancedSettings(CTarvikMvaneApp& app, CMessageBoxes& boxes, const AdvancedApplyInput& in);

}  // namespace admin
