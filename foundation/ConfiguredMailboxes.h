#pragma once
// The mailbox folders a configuration names, as the service takes them: each account's data folder, or the store
// folder's folder of its mailbox name. For the checks made before the service is handed a configuration (its
// install, the hand-over between root and a user of its own); the service's own reader is CServerConfig.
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

// A folder text of the configuration as the service keeps it: ending in '/', a Windows '\' at its end made '/'.
std::string ConfiguredFolderText(std::string folder);
