/*
 * Checks that a new account derives its mailbox name from its address, keeps one data folder, and
 * counts an email service only when it has the right type and is enabled. It also checks that the
 * table finds accounts by address or by mailbox name, and that the table's count and lookups stay
 * consistent. Fill builds each table so that an account's m_Index equals its position, and IndexOf
 * turns a missing account into -1, so every expectation is simply a position.
 */
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/Accounts.h"
#include "foundation/AccountsManager.h"

namespace {

// A table of accounts with the given addresses, in that order.
void Fill(CAccountsManager& table, const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        auto account = std::make_unique<CAccounts>(address);
        // The constructor leaves m_Address empty, as the first test checks, so it has to be set
        // here before the table can match on it.
        account->m_Address = address;
        // The count is read before Add, so the first account gets index 0, the second index 1, and
        // so on.
        account->m_Index = table.GetCount();
        table.Add(std::move(account));
    }
}

int IndexOf(const CAccounts* account) {
    return account ? account->m_Index : -1;
}

}  // namespace

TEST(Accounts, NewAccountDerivesItsMailboxName) {
    struct Case {
        std::string address, mailbox;
    } cases[] = {
        {"john.q.doe@mail.example.co.uk", "john_q_doe_mail_example_co_uk"},
        {"example.com", "example_com"},
        {"plain", "plain"},
        {"", ""},
    };
    // Dots and the '@' both become underscores. An address with neither passes through unchanged,
    // and an empty address gives an empty name.
    for (const Case& c : cases) {
        CAccounts account(c.address);
        EXPECT_EQ(account.m_MailboxName, c.mailbox) << c.address;
        EXPECT_EQ(account.m_Address, "") << "the reader sets the address itself";
        EXPECT_EQ(account.m_Index, -1);
        EXPECT_EQ(account.m_ArchiveKeep, 0);
        EXPECT_EQ(account.m_Flag1 + account.m_Flag2, 2);
    }
}

TEST(Accounts, OneDataFolderForFilingListingAndArchiving) {
    CAccounts account("jo@example.com");
    account.SetDataFolder("/srv/mail/jo_example_com");
    EXPECT_EQ(account.GetDataFolder(), "/srv/mail/jo_example_com");
}

TEST(Accounts, HasEmailServiceNeedsTypeAndEnabled) {
    CAccounts account("jo@example.com");
    EXPECT_FALSE(account.HasEmailService(5));
    // Only the last field differs between these two entries: the type 5 service with 0 there is
    // not counted, and with 1 it is. A query for type 4 still fails.
    account.m_Services.push_back({"archive", 5, 0, "", 0});
    EXPECT_FALSE(account.HasEmailService(5));
    account.m_Services.push_back({"archive", 5, 0, "", 1});
    EXPECT_TRUE(account.HasEmailService(5));
    EXPECT_FALSE(account.HasEmailService(4));
}

TEST(AccountsManager, FindAccountByAddress) {
    struct Case {
        std::vector<std::string> table;
        std::string address;
        int expected;  // index in the table, -1 for none
    } cases[] = {
        // An exact account before the domain account of its domain.
        {{"Jo@Example.com", "example.com"}, "jo@example.com", 0},
        {{"Jo@Example.com", "example.com"}, "JO@EXAMPLE.COM", 0},
        {{"Jo@Example.com", "example.com"}, "ann@example.com", 1},
        {{"Jo@Example.com", "example.com"}, "EXAMPLE.com", 1},
        {{"Jo@Example.com", "example.com"}, "x@sub.example.com", -1},
        // The other order: the domain account is first and wins.
        {{"example.com", "jo@example.com"}, "jo@example.com", 0},
        // A postmaster account stands for its domain.
        {{"PostMaster@other.org", "jo@other.org"}, "jo@other.org", 0},
        {{"PostMaster@other.org"}, "x@OTHER.org", 0},
        {{"PostMaster@other.org"}, "other.org", 0},
        {{"PostMaster@other.org"}, "x@example.com", -1},
        // An address without '@' is its own domain.
        {{"jo@example.com", "localbox"}, "LocalBox", 1},
        // Nothing matches a near miss, nothing is found in an empty table.
        {{"jo@example.com"}, "jo@example.co", -1},
        {{"jo@example.com"}, "", -1},
        {{}, "jo@example.com", -1},
        // An account without an address takes nothing.
        {{"", "postmaster@"}, "x@", -1},
    };
    // Matching ignores case. A bare domain or a postmaster account matches every address of
    // exactly that domain, but not of its subdomains, and the earlier account in the table wins.
    // An empty address, or a postmaster account with nothing after '@', matches nothing. Each case
    // gets a fresh table.
    for (const Case& c : cases) {
        CAccountsManager table;
        Fill(table, c.table);
        EXPECT_EQ(IndexOf(table.FindAccount(c.address)), c.expected) << c.address;
    }
}

TEST(AccountsManager, FindAccountByMailboxName) {
    CAccountsManager table;
    Fill(table, {"jo.doe@example.com", "postmaster@other.org"});
    // The name is matched whole and without regard to case, so neither a prefix nor the domain
    // part alone finds an account.
    EXPECT_EQ(IndexOf(table.FindAccountByMailboxName("JO_DOE_example_com")), 0);
    EXPECT_EQ(IndexOf(table.FindAccountByMailboxName("postmaster_other_org")), 1);
    EXPECT_EQ(IndexOf(table.FindAccountByMailboxName("jo_doe")), -1);
    EXPECT_EQ(IndexOf(table.FindAccountByMailboxName("other_org")), -1);
}

TEST(AccountsManager, CountIsWhatTheTableHolds) {
    CAccountsManager table;
    EXPECT_EQ(table.GetCount(), 0);
    EXPECT_EQ(table.GetAt(0), nullptr);
    Fill(table, {"a@example.com", "b@example.com"});
    // A null account is refused: Add returns null and the count stays at 2. GetAt gives null for
    // any index outside 0 to count-1.
    EXPECT_EQ(table.Add(nullptr), nullptr);
    EXPECT_EQ(table.GetCount(), 2);
    EXPECT_EQ(IndexOf(table.GetAt(1)), 1);
    EXPECT_EQ(table.GetAt(2), nullptr);
    EXPECT_EQ(table.GetAt(-1), nullptr);
    // After RemoveAll the table is empty, and addresses it held before are no longer found.
    table.RemoveAll();
    EXPECT_EQ(table.GetCount(), 0);
    EXPECT_EQ(table.FindAccount("a@example.com"), nullptr);
}
