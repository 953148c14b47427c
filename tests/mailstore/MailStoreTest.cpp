/*
 * Checks that a mail store built over an accounts table gives each table account its own empty,
 * unlocked mailbox at the account's data folder. The drop folder is the walk start only for
 * folders under it, and an account outside the table gets no mailbox.
 */
#include "mailstore/MailStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/AccountsManager.h"

TEST(MailStore, EachAccountHasAMailboxOfItsDataFolder) {
    const std::string drop = "/srv/drop/";
    struct Case {
        // The third folder starts with "/srv/drop" but not with "/srv/drop/", so the trailing
        // slash of drop keeps it from counting as inside the drop folder.
        std::string address, folder, walkFrom;
    } cases[] = {
        // A mailbox inside the drop folder is reached from there; any other is taken as its path says.
        {"jo@example.com", drop + "jo_example_com/", drop},
        {"john.q.doe@mail.example.co.uk", "/srv/mail/john/", ""},
        {"example.com", "/srv/drop.old/example_com", ""},
    };
    CAccountsManager accounts;
    for (const Case& c : cases) {
        auto account = std::make_unique<CAccounts>(c.address);
        account->m_Address = c.address;
        account->SetDataFolder(c.folder);
        accounts.Add(std::move(account));
    }
    // Built with an address but never added to the table, so the store must not find it, even
    // though it is a complete account object.
    CAccounts stranger("ann@example.com");

    CMailStore store(accounts, drop, nullptr);
    EXPECT_EQ(&store.GetAccounts(), &accounts);
    // The loop indexes cases by i, so it relies on GetAt returning accounts in the order they were
    // added.
    for (int i = 0; i < accounts.GetCount(); i++) {
        const Case& c = cases[i];
        const CMailBox* mailbox = store.GetMailBox(*accounts.GetAt(i));
        ASSERT_NE(mailbox, nullptr) << c.address;
        EXPECT_EQ(mailbox->GetFolder(), accounts.GetAt(i)->GetDataFolder()) << c.address;
        EXPECT_EQ(mailbox->GetWalkFrom(), c.walkFrom) << c.address;
        EXPECT_EQ(mailbox->GetEntryCount(), 0);
        EXPECT_FALSE(mailbox->IsLocked());
    }
    EXPECT_NE(store.GetMailBox(*accounts.GetAt(0)), store.GetMailBox(*accounts.GetAt(1)));
    EXPECT_EQ(store.GetMailBox(stranger), nullptr) << "only the table's accounts have mailboxes";
    EXPECT_EQ(CMailStore().GetAccounts().GetCount(), 0);
}
