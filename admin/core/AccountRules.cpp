/*
 * Decides whether a typed address may become an account's, and applies the wizard's and the
 * account page's input to the CMasterConfig model. Addresses are trimmed by WizardAddress, mailbox
 * names come from CUtility::SanitizeName of the trimmed address, and default folders join that
 * name to m_StoreFolder. Checking and adding use the same three helpers, so the name and folder a
 * check tests are the ones an added account gets. Both public checks funnel into CheckAddress,
 * which runs the service's destination check and then scans m_Accounts for clashes. Adding and
 * deleting set m_bModified; StoreAccountFields does not set it itself.
 */
#include "admin/core/AccountRules.h"

#include <algorithm>
#include <memory>

#include "admin/core/MasterConfig.h"
#include "admin/core/StringTable.h"
#include "foundation/ConfigFormat.h"
#include "foundation/POP3Password.h"
#include "foundation/RecipientAddress.h"
#include "foundation/StringSearch.h"
#include "foundation/Utility.h"
#include "platform/AsciiCase.h"
#include "platform/PathText.h"

namespace admin {

std::string WizardAddress(const std::string& typed) {
    return std::string(TrimWhiteView(typed));
}

std::string MailboxNameFor(const std::string& address) {
    return CUtility::SanitizeName(WizardAddress(address));
}

std::string DefaultAccountFolder(const std::string& dropFolder, const std::string& name) {
    return platform::WithSlash(platform::JoinPath(dropFolder, name));
}

namespace {

// Whether every piece of the text between ',' and ';' is an address the filing takes: a list of addresses.
bool IsAddressList(const std::string& address) {
    // Text without ',' or ';' is never a list, even when it is a valid address.
    if (address.find_first_of(",;") == std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        // When no separator is left, end is npos and substr takes the rest, so "a@x;b@y" is
        // checked as "a@x" and then "b@y". The first piece the filing rejects ends the scan with
        // false.
        const size_t end = address.find_first_of(",;", start);
        if (recipient::FilingAddress(address.substr(start, end - start)).empty())
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// The check, against every account but `self`; a new account's default folder must be nobody's.
AddressVerdict CheckAddress(const CMasterConfig& config, const std::string& typed, const CAccounts* self) {
    AddressVerdict verdict;
    const std::string address = WizardAddress(typed);
    if (address.empty()) {
        // Nothing typed (Empty, no message) is kept apart from blanks only (Blank, which
        // AddressRefusalText explains).
        verdict.kind = typed.empty() ? AddressVerdict::Kind::Empty : AddressVerdict::Kind::Blank;
        return verdict;
    }
    switch (configformat::CheckDestination(address)) {
        case configformat::DestinationProblem::CannotNameFolder:
            verdict.kind = AddressVerdict::Kind::NoFolder;
            return verdict;
        case configformat::DestinationProblem::NotEmailAddress:
            // A destination that is no e-mail address is reported as a list only when every
            // ','/';' piece passes on its own.
            verdict.kind = IsAddressList(address) ? AddressVerdict::Kind::List : AddressVerdict::Kind::NotEmail;
            return verdict;
        case configformat::DestinationProblem::None:
            break;
    }
    // These are derived exactly as AddAccountFromWizard derives them, so a clash found here is the
    // one creating the account would cause.
    const std::string name = MailboxNameFor(address);
    const std::string folder = DefaultAccountFolder(config.m_StoreFolder, name);
    for (const auto& account : config.m_Accounts) {
        // self is the edited account, or null for a new one; skipping it lets an account keep its
        // own address.
        if (account.get() == self)
            continue;
        // For each account this test runs before the mailbox tests, so an account clashing both
        // ways is reported as AddressUsed. The scan stops at the first clashing account in
        // m_Accounts order.
        if (platform::EqualNoCase(account->m_UID, address) || platform::EqualNoCase(account->m_Destination, address)) {
            verdict.kind = AddressVerdict::Kind::AddressUsed;
            verdict.usedBy = account->m_sAccountName;
            return verdict;
        }
        // Two accounts must never share a mailbox folder: neither by name nor by the folder itself.
        if (platform::EqualNoCase(account->m_sAccountName, name) ||
            platform::EqualNoCase(MailboxNameFor(account->m_UID), name) ||
            (!self && platform::WithSlash(account->m_DataFolder) == folder)) {
            verdict.kind = AddressVerdict::Kind::MailboxUsed;
            verdict.usedBy = account->m_sAccountName;
            return verdict;
        }
    }
    return verdict;
}

}  // namespace

std::string AddressRefusalText(const AddressVerdict& verdict) {
    using admintext::LoadText;
    using admintext::StringId;
    switch (verdict.kind) {
        case AddressVerdict::Kind::Blank:
            return LoadText(StringId::AddressBlank);
        case AddressVerdict::Kind::NoFolder:
            return LoadText(StringId::AddressNoFolder);
        case AddressVerdict::Kind::NotEmail:
            return LoadText(StringId::AddressNotEmail);
        case AddressVerdict::Kind::List:
            return LoadText(StringId::AddressIsList);
        case AddressVerdict::Kind::AddressUsed:
            return LoadText(StringId::AddressInUse);
        case AddressVerdict::Kind::MailboxUsed:
            // Only MailboxUsed puts the other account's name into the text; AddressUsed also
            // carries usedBy, but its text does not use it.
            return admintext::FillText(LoadText(StringId::MailboxInUse), {verdict.usedBy});
        case AddressVerdict::Kind::Free:
        case AddressVerdict::Kind::Empty:
            break;
    }
    // Free and Empty yield "", which the callers show as no message.
    return {};
}

std::string PasswordRefusalText(const std::string& password) {
    using admintext::LoadText;
    using admintext::StringId;
    switch (CheckPOP3Password(password)) {
        case POP3PasswordProblem::NotAscii:
            return LoadText(StringId::PasswordNotAscii);
        case POP3PasswordProblem::BlankAtAnEnd:
            return LoadText(StringId::PasswordBlankAtEnd);
        case POP3PasswordProblem::TooLong:
            // The limit is filled into the text, so the message and the check share
            // kPOP3MaxPassword.
            return admintext::FillText(LoadText(StringId::PasswordTooLong), {std::to_string(kPOP3MaxPassword)});
        case POP3PasswordProblem::None:
        case POP3PasswordProblem::Empty:
            break;
    }
    return {};
}

AddressVerdict CheckNewAccountAddress(const CMasterConfig& config, const std::string& typed) {
    return CheckAddress(config, typed, nullptr);
}

AddressVerdict CheckAccountAddress(const CMasterConfig& config, const std::string& name, const std::string& typed) {
    // When FindAccount returns null for the name, self is null and this becomes the new-account
    // check, folder comparison included.
    return CheckAddress(config, typed, config.FindAccount(name));
}

CAccounts& AddAccountFromWizard(CMasterConfig& config, const WizardAnswers& answers) {
    const std::string address = WizardAddress(answers.address);
    // m_Accounts owns the account through a unique_ptr, so the reference returned below stays
    // valid while the vector grows, until the account is erased.
    auto account = std::make_unique<CAccounts>(address);
    account->m_sAccountName = MailboxNameFor(address);
    account->m_DataFolder = DefaultAccountFolder(config.m_StoreFolder, account->m_sAccountName);
    account->m_Destination = address;
    account->m_AccountOption = 0;
    // m_UID comes from the second answer, trimmed the same way, while m_Destination comes from the
    // first.
    account->m_UID = WizardAddress(answers.address2);
    account->m_PWD = answers.password;
    account->m_ISMULTIPLE = answers.domain ? 1 : 0;
    config.m_Accounts.push_back(std::move(account));
    config.m_bModified = 1;
    return *config.m_Accounts.back();
}

bool StoreAccountFields(CMasterConfig& config, const std::string& name, const AccountFields& fields) {
    CAccounts* account = config.FindAccount(name);
    if (!account)
        return false;
    std::string folder = fields.folder;
    // The default uses the account's own mailbox name, not the address being stored, so changing
    // the address never moves the folder.
    if (folder.empty())
        folder = DefaultAccountFolder(config.m_StoreFolder, account->m_sAccountName);
    account->m_DataFolder = platform::WithSlash(folder);
    // An account without an address or a password could not be reached, or could be reached by anybody.
    if (!fields.address.empty() && fields.address != account->m_UID)
        account->m_UID = WizardAddress(fields.address);
    if (!fields.password.empty())
        account->m_PWD = fields.password;
    // Every store makes the account single, whatever m_ISMULTIPLE held before.
    account->m_ISMULTIPLE = 0;
    return true;
}

bool DeleteAccount(CMasterConfig& config, const std::string& name) {
    auto& accounts = config.m_Accounts;
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const auto& account) { return platform::EqualNoCase(account->m_sAccountName, name); });
    if (it == accounts.end())
        return false;
    // Erasing destroys the CAccounts, so a reference AddAccountFromWizard returned for it dangles
    // afterwards.
    accounts.erase(it);
    config.m_bModified = 1;
    return true;
}

}  // namespace admin
