#pragma once
// The rules of the account pages and the account wizard, without their windows: the mailbox name and folder of a
// new account, whether the wizard may create an account for an address, creating it from the wizard's answers,
// storing the account fields back into the model, and deleting an account.
//
// User-interface thread only; everything works on the model it is given.
#include <string>

class CMasterConfig;

namespace admin {

class CAccounts;

// The mailbox name a new account gets: the address with every character but letters, digits, '-' and '_' made
// '_' (blanks at its ends are not part of the address).
std::string MailboxNameFor(const std::string& address);
// The folder of a new account: the drop folder, a '/' unless it ends in one, the mailbox name and a '/'.
std::string DefaultAccountFolder(const std::string& dropFolder, const std::string& name);
// The address as the wizard takes it: without blanks, tabs and line ends at its ends.
std::string WizardAddress(const std::string& typed);

// Whether an address may be an account's: the service must be able to use it (the service's own check,
// configformat::CheckDestination, which holds the filing's rule of what it can match), and no other account may
// have it or its mailbox.
struct AddressVerdict {
    enum class Kind {
        Free,         // nothing else uses the address or its mailbox
        Empty,        // there is no address
        Blank,        // there is nothing but blanks: no address either, but typed, so the reason is shown
        NoFolder,     // the service could not name the account's mailbox folder after it
        NotEmail,     // it is no e-mail address the service files mail for
        List,         // it is several addresses: an account has one
        AddressUsed,  // an account has this address (in any case)
        MailboxUsed,  // an account has this mailbox name or folder (in any case)
    };
    Kind kind = Kind::Free;
    std::string usedBy;  // the mailbox name of the account that has it
};
// Why an address is refused, in the program's language, as the wizard and the account page show it below the field;
// "" for an address that is free or empty.
std::string AddressRefusalText(const AddressVerdict& verdict);
// For a new account (the wizard).
AddressVerdict CheckNewAccountAddress(const CMasterConfig& config, const std::string& typed);
// For the address of the account with mailbox name `name`, as the account page edits it: the same check, against
// the other accounts. The account keeps its folder, so only another account's name counts against its mailbox.
AddressVerdict CheckAccountAddress(const CMasterConfig& config, const std::string& name, const std::string& typed);

// Why a POP3 client could not log in with a password (foundation/POP3Password.h), in the program's language, as the
// wizard and the account page show it below the fields; "" for one it can, and for an empty one (the wizard's
// Finish and the account page say that on their own).
std::string PasswordRefusalText(const std::string& password);

// What the wizard hands over on Finish.
struct WizardAnswers {
    std::string address;   // becomes the account's destination
    std::string address2;  // becomes the address written to the file; the same text
    std::string password;
    bool domain = false;  // always false: the wizard offers single accounts only
};
// Appends the account the wizard describes (mailbox name, default folder, address, password) and marks the model
// modified; the account it made.
CAccounts& AddAccountFromWizard(CMasterConfig& config, const WizardAnswers& answers);

// The fields of the account page as they are stored.
struct AccountFields {
    std::string address;
    std::string password;
    std::string folder;
};
// Stores the fields into the account with that mailbox name (any case): an empty folder becomes the default
// folder, a folder gets its final '/'; an empty address or password keeps the one the account has, a changed address
// is taken without the white space at its ends (the caller has checked it). False when there is no such account.
bool StoreAccountFields(CMasterConfig& config, const std::string& name, const AccountFields& fields);
// Removes the first account with that mailbox name (any case) and marks the model modified; false when there is
// none.
bool DeleteAccount(CMasterConfig& config, const std::string& name);

}  // namespace admin
