/*
 * Builds one CMailBox per account of the table. Each mailbox shares the store's folder budget and
 * is keyed by the account's address, which GetMailBox looks up again.
 */
#include "mailstore/MailStore.h"

#include "mailstore/MailFileProcessor.h"
#include "platform/OwnedFolder.h"
#include "platform/PathText.h"

CMailStore::CMailStore(const CAccountsManager& accounts, const std::string& storeFolder, CLogging* log) {
    Load(accounts, storeFolder, log);
}

void CMailStore::Load(const CAccountsManager& accounts, const std::string& storeFolder, CLogging* log) {
    // Mailboxes from an earlier load are dropped before the new ones are made.
    m_MailBoxes.clear();
    m_pAccounts = &accounts;
    for (int i = 0; i < accounts.GetCount(); ++i) {
        const CAccounts* account = accounts.GetAt(i);
        auto mailbox = std::make_unique<CMailBox>(log);
        mailbox->SetFolderBudget(&m_FolderBudget);
        const std::string& folder = account->GetDataFolder();
        // Only a folder inside the store folder gets the store folder as its base; any other
        // folder gets an empty one.
        mailbox->SetFolder(folder, platform::IsBelowFolder(folder, storeFolder) ? storeFolder : std::string());
        // The listing's record lies in the service's own record folder in the drop folder, whatever the mailbox
        // folder's place.
        if (!storeFolder.empty())
            mailbox->SetListingRecords(platform::WithSlash(storeFolder) + CMailFileProcessor::kRecordFolder,
                                       storeFolder);
        m_MailBoxes[account] = std::move(mailbox);
    }
}

CMailBox* CMailStore::GetMailBox(const CAccounts& account) const {
    auto found = m_MailBoxes.find(&account);
    return found == m_MailBoxes.end() ? nullptr : found->second.get();
}
