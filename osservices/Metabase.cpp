/*
 * Reads the drop directory from the registry store; a missing key or value, a value that is not a
 * string, or empty text gives the default drop folder.
 */
#include "osservices/Metabase.h"

#include "osservices/Registry.h"
#include "platform/MachineRoot.h"
#include "platform/PathText.h"

namespace platform {

std::string Metabase::DropDirectory() {
    std::string folder;
    Registry::Key key;
    if (Registry::OpenKey(Registry::Root::LocalMachine, kSmtpServiceKey, Registry::kRead, key) == 0 &&
        key.QueryString(kDropDirectoryValue, folder) == 0 && !folder.empty())
        return WithSlash(folder);
    return places::DefaultDropFolder();
}

}  // namespace platform
