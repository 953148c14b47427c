#pragma once
// CAccountsManager: the service's account table, in configuration order, with the lookup from a destination
// address to its account. The table owns its accounts.
//
// Threads: Add and RemoveAll are for the configuration load, before any worker thread starts. GetCount, GetAt,
// FindAccount and FindAccountByMailboxName are safe from any number of threads at once while nothing writes
// the table, which is the case from the end of the load to the end of the process.
#include <memory>
#include <string>
#include <vector>

#include "foundation/Accounts.h"

class CAccountsManager {
  public:
    CAccountsManager() = default;
    virtual ~CAccountsManager() = default;
    CAccountsManager(const CAccountsManager&) = delete;
    CAccountsManager& operator=(const CAccountsManager&) = delete;

    // Appends an account (null is ignored) and returns it.
    CAccounts* Add(std::unique_ptr<CAccounts> account);
    void RemoveAll() { m_Accounts.clear(); }

    // The number of accounts in the table; always the number really there, also after a load that stopped
    // part-way, so a lookup can never reach past the table.
    int GetCount() const { return static_cast<int>(m_Accounts.size()); }
    // The account at a 0-based position, or null outside the table.
    CAccounts* GetAt(int index) const;

    // The account for a destination address, or null. The first account in table order wins whose address
    // equals the given address, or equals the address's domain (the text after its first '@'); both ignoring
    // case. A postmaster account (its address holds "postmaster" in any case) stands for its whole domain.
    CAccounts* FindAccount(const std::string& address) const;
    // The same rules applied to the accounts' mailbox names.
    CAccounts* FindAccountByMailboxName(const std::string& name) const;

  private:
    std::vector<std::unique_ptr<CAccounts>> m_Accounts;
};
