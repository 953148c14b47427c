#pragma once
// CMailStore: the mailboxes of the service's accounts, one for each account of the account table. The account
// table holds what the configuration says of an account; the mailbox, which changes at run time (its maildrop lock,
// its listing, its folder kept open), is kept here. The service makes them when the configuration loads; filing
// (MailFileProcessor.h) and the POP3 sessions (POP3Session.h) both reach a mailbox folder only through its mailbox.
//
// Threads: Load runs before the workers start (the configuration load); afterwards the set of mailboxes does not
// change, and GetAccounts and GetMailBox are safe from any thread. Each mailbox guards what changes in it
// (CMailBox).
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/AccountsManager.h"
#include "mailstore/MailBox.h"

class CLogging;

class CMailStore {
  public:
    CMailStore() = default;
    // Makes the mailboxes of `accounts` at once; see Load.
    CMailStore(const CAccountsManager& accounts, const std::string& storeFolder, CLogging* log);
    CMailStore(const CMailStore&) = delete;
    CMailStore& operator=(const CMailStore&) = delete;

    // Makes one mailbox for each account of `accounts`, whose folder is the account's data folder; a folder inside
    // the store (drop) folder `storeFolder` is reached from there without following links, since whoever writes
    // drop files could otherwise redirect it. Each listing keeps its record (ListingRecord.h) in the record folder of
    // `storeFolder`, whatever the place of the mailbox folder; an empty `storeFolder` keeps none. `log` gets the
    // listings' entries. Replaces the mailboxes of an earlier load. `accounts` and `log` must outlive the store.
    void Load(const CAccountsManager& accounts, const std::string& storeFolder, CLogging* log);

    // The accounts the mailboxes belong to (an empty table before the first load).
    const CAccountsManager& GetAccounts() const { return m_pAccounts ? *m_pAccounts : m_NoAccounts; }
    // The mailbox of an account of that table; null for any other account.
    CMailBox* GetMailBox(const CAccounts& account) const;

    // The most mailbox folders kept open between uses, over all the mailboxes.
    static constexpr int kMaxKeptFolders = 256;

  private:
    const CAccountsManager* m_pAccounts = nullptr;
    CAccountsManager m_NoAccounts;
    CMailBox::FolderBudget m_FolderBudget{kMaxKeptFolders};  // outlives the mailboxes
    std::unordered_map<const CAccounts*, std::unique_ptr<CMailBox>> m_MailBoxes;
};
