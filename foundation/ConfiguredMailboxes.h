#pragma once
// The mailbox folders a configuration names, as the service takes them: each account's data folder, or the store
// folder's folder of its mailbox name. For the checks made before the service is handed a configuration (its
// install, the hand-over between root and a user of its own); the service's own reader is CServerConfig.
#include <sys/stat.h>

#include <string>
#include <vector>

namespace platform {
class XmlDocument;
}

struct ConfiguredMailbox {
    std::string address;
    std::string folder;  // ends in '/'
};

// The accounts of a parsed configuration. `dropFolder` stands for the store folder when the configuration names
// none. Accounts with neither an address nor a data folder are left out.
std::vector<ConfiguredMailbox> ConfiguredMailboxes(const platform::XmlDocument& doc, const std::string& dropFolder);

// The drop folder the service watches with this configuration: the store folder it names, else `dropFolder` (the
// mail server's drop directory); ends in '/'.
std::string ConfiguredStoreFolder(const platform::XmlDocument& doc, const std::string& dropFolder);

// A folder text of the configuration as the service keeps it: ending in '/', a Windows '\' at its end made '/'.
std::string ConfiguredFolderText(std::string folder);

// The accounts of `mailboxes` whose mailbox folder is not a folder of its own right inside `dropFolder`, each as
// "ADDRESS (FOLDER)".
std::vector<std::string> MailboxesOutside(const std::vector<ConfiguredMailbox>& mailboxes,
                                          const std::string& dropFolder);

// The registry value, under the settings key, that marks the configuration file a user of its own held when the way
// back gave it to root: "DEVICE INODE USER". A file saved anew (a new file renamed in its place) is no longer that
// one, so root's own save ends what the mark says.
inline constexpr const char* kHandedBackValue = "HandedBackConfiguration";
std::string HandedBackMark(const struct stat& file, const std::string& user);
// The user of the mark when it names the file `file`; "" when it does not.
std::string HandedBackUser(const std::string& mark, const struct stat& file);
