#include "foundation/AccountsManager.h"

#include <algorithm>
#include <cctype>

#include "platform/AsciiCase.h"

namespace {

using platform::EqualNoCase;

// `text` is an address or a mailbox name; `key` of each account is compared with it and with its domain.
CAccounts* Find(const std::vector<std::unique_ptr<CAccounts>>& accounts, const std::string& text,
                std::string CAccounts::*field) {
    size_t at = text.find('@');
    std::string domain = at == std::string::npos ? text : text.substr(at + 1);
    for (const auto& account : accounts) {
        std::string key = (*account).*field;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        // A postmaster account takes every address of its domain.
        if (key.find("postmaster") != std::string::npos) {
            size_t keyAt = key.find('@');
            if (keyAt != std::string::npos)
                key.erase(0, keyAt + 1);
        }
        // An account without a key would otherwise take every address that has nothing after its '@'.
        if (key.empty())
            continue;
        if (EqualNoCase(key, text) || EqualNoCase(key, domain))
            return account.get();
    }
    return nullptr;
}

}  // namespace

CAccounts* CAccountsManager::Add(std::unique_ptr<CAccounts> account) {
    if (!account)
        return nullptr;
    m_Accounts.push_back(std::move(account));
    return m_Accounts.back().get();
}

CAccounts* CAccountsManager::GetAt(int index) const {
    if (index < 0 || index >= GetCount())
        return nullptr;
    return m_Accounts[static_cast<size_t>(index)].get();
}

CAccounts* CAccountsManager::FindAccount(const std::string& address) const {
    return Find(m_Accounts, address, &CAccounts::m_Address);
}

CAccounts* CAccountsManager::FindAccountByMailboxName(const std::string& name) const {
    return Find(m_Accounts, name, &CAccounts::m_MailboxName);
}
