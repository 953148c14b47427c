#include "foundation/ConfiguredMailboxes.h"

#include "foundation/Accounts.h"
#include "foundation/ConfigFormat.h"
#include "platform/PathText.h"
#include "platform/Xml.h"

std::string ConfiguredFolderText(std::string folder) {
    if (!folder.empty() && folder.back() == '\\')
        folder.back() = '/';
    return platform::WithSlash(folder);
}

std::vector<ConfiguredMailbox> ConfiguredMailboxes(const platform::XmlDocument& doc, const std::string& dropFolder) {
    std::vector<ConfiguredMailbox> mailboxes;
    std::string store = ConfiguredFolderText(dropFolder);
    if (platform::XmlNode outbound = doc.SelectSingleNode(configformat::kPathOutbound)) {
        if (auto text = outbound.Attribute(configformat::kStoreFolder); text && !text->empty())
            store = ConfiguredFolderText(*text);
    }
    for (const platform::XmlNode& mailbox : doc.SelectNodes(configformat::kPathMailbox)) {
        const std::string configured = mailbox.Attribute(configformat::kDataDir).value_or("");
        const std::string address = mailbox.Attribute(configformat::kDestination).value_or("");
        if (!configured.empty())
            mailboxes.push_back({address, ConfiguredFolderText(configured)});
        else if (!address.empty())
            mailboxes.push_back({address, store + CAccounts::MailboxNameOf(address) + "/"});
    }
    return mailboxes;
}
