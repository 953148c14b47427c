/*
 * Turns a parsed configuration into its store folder and a list of mailbox accounts, and checks
 * that each mailbox folder lies directly inside the drop folder. ConfiguredMailboxes takes the
 * store folder once from ConfiguredStoreFolder and builds a folder from it only for accounts
 * without a data folder of their own. HandedBackMark and HandedBackUser write and read a "DEVICE
 * INODE USER" mark, which names a user only while it names the same file.
 */
#include "foundation/ConfiguredMailboxes.h"

#include <sstream>

#include "foundation/Accounts.h"
#include "foundation/ConfigFormat.h"
#include "platform/PathText.h"
#include "platform/Xml.h"

// Only a backslash at the very end is made '/' before WithSlash sees it; backslashes elsewhere in
// the text are kept.
std::string ConfiguredFolderText(std::string folder) {
    if (!folder.empty() && folder.back() == '\\')
        folder.back() = '/';
    return platform::WithSlash(folder);
}

std::string ConfiguredStoreFolder(const platform::XmlDocument& doc, const std::string& dropFolder) {
    if (platform::XmlNode outbound = doc.SelectSingleNode(configformat::kPathOutbound)) {
        // A store-folder attribute that is missing or empty falls back to the drop folder, the
        // same as having no outbound node.
        if (auto text = outbound.Attribute(configformat::kStoreFolder); text && !text->empty())
            return ConfiguredFolderText(*text);
    }
    return ConfiguredFolderText(dropFolder);
}

std::vector<ConfiguredMailbox> ConfiguredMailboxes(const platform::XmlDocument& doc, const std::string& dropFolder) {
    std::vector<ConfiguredMailbox> mailboxes;
    const std::string store = ConfiguredStoreFolder(doc, dropFolder);
    for (const platform::XmlNode& mailbox : doc.SelectNodes(configformat::kPathMailbox)) {
        const std::string configured = mailbox.Attribute(configformat::kDataDir).value_or("");
        const std::string address = mailbox.Attribute(configformat::kDestination).value_or("");
        // A data folder wins over the address, and an entry with neither is skipped; with address
        // "a@b" and no data folder the folder is store + MailboxNameOf("a@b") + "/".
        if (!configured.empty())
            mailboxes.push_back({address, ConfiguredFolderText(configured)});
        else if (!address.empty())
            mailboxes.push_back({address, store + CAccounts::MailboxNameOf(address) + "/"});
    }
    return mailboxes;
}

std::vector<std::string> MailboxesOutside(const std::vector<ConfiguredMailbox>& mailboxes,
                                          const std::string& dropFolder) {
    const std::string drop = platform::WithoutSlash(dropFolder);
    std::vector<std::string> outside;
    for (const ConfiguredMailbox& mailbox : mailboxes) {
        const std::string folder = platform::WithoutSlash(mailbox.folder);
        // With no '/' in the text, rfind gives npos, and npos + 1 wraps to 0, so the whole text
        // becomes the name.
        const std::string name = folder.substr(folder.rfind('/') + 1);
        // "", "." and ".." as last part would point at the drop folder itself or above it, so they
        // count as outside even when the parent matches.
        if (platform::ParentFolder(folder) != drop || name.empty() || name == "." || name == "..")
            outside.push_back(mailbox.address + " (" + mailbox.folder + ")");
    }
    return outside;
}

std::string HandedBackMark(const struct stat& file, const std::string& user) {
    return std::to_string(file.st_dev) + " " + std::to_string(file.st_ino) + " " + user;
}

std::string HandedBackUser(const std::string& mark, const struct stat& file) {
    std::istringstream in(mark);
    unsigned long long device = 0;
    unsigned long long inode = 0;
    std::string user;
    // A mark that fails to parse, or that names another device or inode, as after the file was
    // saved anew under the same path, gives an empty user.
    if (!(in >> device >> inode >> user) || device != file.st_dev || inode != file.st_ino)
        return {};
    return user;
}
