#include "admin/core/ConfigCommand.h"

#include <arpa/inet.h>

#include <optional>

#include "admin/core/AccountRules.h"
#include "admin/core/AdminStartup.h"
#include "admin/core/AdvancedSettings.h"
#include "admin/core/ConfigLock.h"
#include "admin/core/MasterConfig.h"
#include "foundation/ConfigFormat.h"
#include "foundation/Format.h"
#include "foundation/POP3Password.h"
#include "foundation/Utility.h"
#include "platform/AsciiCase.h"
#include "platform/MachineRoot.h"

namespace configcommand {

namespace {

// Why the account wizard would not take the address.
std::string Refusal(const admin::AddressVerdict& verdict, const std::string& address) {
    using Kind = admin::AddressVerdict::Kind;
    switch (verdict.kind) {
        case Kind::Free:
            return {};
        case Kind::Empty:
        case Kind::Blank:
            return "no address was given";
        case Kind::NoFolder:
            return "no mailbox folder can be named after " + address;
        case Kind::NotEmail:
            return address + " is no e-mail address the service files mail for";
        case Kind::List:
            return address + " names more than one address; an account has one";
        case Kind::AddressUsed:
            return "the account " + verdict.usedBy + " has the address " + address + " already";
        case Kind::MailboxUsed:
            return "the account " + verdict.usedBy + " has the mailbox folder of " + address + " already";
    }
    return {};
}

void Show(const CMasterConfig& config, const std::string& path, const Streams& streams) {
    // A settings folder without the file shows the defaults, which a reader could take for a file without accounts.
    streams.Out(
        "Configuration: " + path +
        (config.FileAbsent() ? " (there is no such file yet: these are the defaults; the first change makes it)" : "") +
        "\n");
    streams.Out(Format("POP3 gateway: %s, %s port %lld\n", config.m_UseOutboundPop3 ? "on" : "off",
                       config.m_ServerIP.empty() ? "(the computer's name)" : config.m_ServerIP.c_str(),
                       static_cast<long long>(config.m_ServerPort)));
    streams.Out("Drop folder: " + config.m_StoreFolder + "\n");
    streams.Out(Format("Accounts: %d\n", config.GetAccountCount()));
    for (int i = 0; i < config.GetAccountCount(); ++i) {
        const admin::CAccounts* account = config.GetAccount(i);
        streams.Out("  " + account->m_UID + "  " + account->m_DataFolder + "\n");
    }
}

// Whether the account wizard would take the address for a new account; else says why.
bool CheckNewAddress(const CMasterConfig& config, const std::string& address, const Streams& streams) {
    const admin::AddressVerdict verdict = admin::CheckNewAccountAddress(config, address);
    if (verdict.kind == admin::AddressVerdict::Kind::Free)
        return true;
    streams.Err("tarvik-config: no account is added: " + Refusal(verdict, admin::WizardAddress(address)) + "\n");
    return false;
}

}  // namespace

std::string Usage() {
    return "Usage: tarvik-config                       shows the configuration\n"
           "       tarvik-config add ADDRESS           adds an account; its POP3 password is asked for (on a\n"
           "                                           terminal) or read from the first line of standard input\n"
           "       tarvik-config remove ADDRESS        removes an account (its mailbox folder stays)\n"
           "       tarvik-config gateway ADDRESS PORT  the IPv4 address and port the POP3 gateway listens on\n"
           "The configuration file is the one of the settings folder (TARVIK_SYSROOT chooses the machine root).\n"
           "The service reads it when it starts: restart the service for a change to take effect.\n";
}

int Run(const std::vector<std::string>& args, const std::string& givenFolder, const Streams& streams,
        const std::function<std::string()>& currentFolder) {
    std::string settingsFolder = givenFolder;
    const std::string command = args.empty() ? std::string() : args[0];
    const size_t wanted = command.empty()                           ? 0
                          : command == "add" || command == "remove" ? 2
                          : command == "gateway"                    ? 3
                                                                    : 9;
    if (command == "--help" || command == "-h") {
        streams.Out(Usage());
        return 0;
    }
    if (args.size() != wanted || wanted == 9) {
        streams.Err(Usage());
        return 2;
    }

    std::string path = configformat::ConfigFilePath(settingsFolder);
    // A file that cannot be read is said, never taken for a missing one.
    auto load = [&](CMasterConfig& config, const admin::CConfigLock* lock) {
        if (config.LoadConfigXML(settingsFolder, lock) != 0) {
            streams.Err("tarvik-config: " + path +
                        " cannot be read, so it is left as it is: " + config.m_LastLoadError + "\n");
            return false;
        }
        // As the administration program starts.
        config.TakeStartDefaults();
        return true;
    };
    std::string password;
    bool hadFile = false;
    {
        CMasterConfig config;
        if (!load(config, nullptr))
            return 1;
        hadFile = !config.FileAbsent();
        if (command.empty()) {
            Show(config, path, streams);
            return 0;
        }
        // A refused address is said before the password is asked for, and the password before the configuration is
        // held: nobody waits for a person at the keyboard.
        if (command == "add") {
            if (!CheckNewAddress(config, args[1], streams))
                return 1;
            if (!streams.ReadPassword(admin::WizardAddress(args[1]), password) || password.empty()) {
                WipeString(password);
                // An account without a password could be reached by anybody.
                streams.Err("tarvik-config: no account is added: no password was given\n");
                return 1;
            }
            // A password no client can send would leave the account's mail where nobody can fetch it.
            if (const POP3PasswordProblem problem = CheckPOP3Password(password); problem != POP3PasswordProblem::None) {
                WipeString(password);
                streams.Err(std::string("tarvik-config: no account is added: no POP3 client can log in with that "
                                        "password: ") +
                            POP3PasswordProblemText(problem) + "\n");
                return 1;
            }
        }
    }

    // The change holds the configuration from the read it starts from to its save, so no other change made
    // meanwhile is lost.
    admin::CConfigLock lock;
    // The configuration may have moved to another settings folder while this run waited (the administration
    // program's move holds the old folder's lock until the new one is named): the change follows it.
    for (int follows = 0;; ++follows) {
        switch (lock.Take(settingsFolder, admin::CConfigLock::Wait())) {
            case admin::CConfigLock::Result::Taken:
                break;
            case admin::CConfigLock::Result::Busy:
                WipeString(password);
                streams.Err("tarvik-config: " + path + " is being changed by another program, which holds " +
                            lock.LockPath() + "; nothing was changed. Try again when it is done.\n");
                return 1;
            case admin::CConfigLock::Result::Failed:
                WipeString(password);
                streams.Err("tarvik-config: " + path + " cannot be changed, so it is left as it is: " + lock.Why() +
                            "\n");
                return 1;
        }
        const std::string now = currentFolder ? currentFolder() : settingsFolder;
        if (now.empty() || now == settingsFolder)
            break;
        lock.Release();
        if (follows == 2) {
            WipeString(password);
            streams.Err("tarvik-config: the settings folder moved again and again while this run waited (now " + now +
                        "); nothing was changed. Try again.\n");
            return 1;
        }
        streams.Out("The settings folder moved to " + now + " meanwhile; the change goes there.\n");
        settingsFolder = now;
        path = configformat::ConfigFilePath(settingsFolder);
    }
    CMasterConfig config;
    if (!load(config, &lock)) {
        WipeString(password);
        return 1;
    }
    // A file that went away while this run waited was moved or removed by somebody: a new one here would hold this
    // change alone, where nobody looks for the configuration.
    if (hadFile && config.FileAbsent()) {
        WipeString(password);
        streams.Err("tarvik-config: " + path +
                    " was moved away or removed while this run waited for its lock; nothing was changed. Look where "
                    "the configuration is now (tarvik-config shows it) and try again.\n");
        return 1;
    }

    std::string done;
    if (command == "add") {
        // Another change may have given the address to an account meanwhile.
        if (!CheckNewAddress(config, args[1], streams)) {
            WipeString(password);
            return 1;
        }
        admin::WizardAnswers answers;
        answers.address = answers.address2 = args[1];
        answers.password = std::move(password);
        const admin::CAccounts& account = admin::AddAccountFromWizard(config, answers);
        WipeString(answers.password);
        done = "The account " + account.m_UID + " was added; its mailbox folder is " + account.m_DataFolder + ".\n";
    } else if (command == "remove") {
        const std::string address = admin::WizardAddress(args[1]);
        const admin::CAccounts* account = nullptr;
        for (int i = 0; i < config.GetAccountCount() && !account; ++i)
            if (platform::EqualNoCase(config.GetAccount(i)->m_UID, address))
                account = config.GetAccount(i);
        if (!account) {
            streams.Err("tarvik-config: no account has the address " + args[1] + "\n");
            return 1;
        }
        done = "The account " + account->m_UID + " was removed; its mailbox folder stays.\n";
        admin::DeleteAccount(config, account->m_sAccountName);
    } else {
        in_addr parsed{};
        // The port as the administration program's Advanced page reads it, and said as the number it is.
        const std::optional<int64_t> port = admin::ParsePortText(args[2]);
        if (::inet_pton(AF_INET, args[1].c_str(), &parsed) != 1 || !port) {
            streams.Err("tarvik-config: the gateway needs an IPv4 address and a port from 1 to 65535\n");
            return 1;
        }
        config.m_UseOutboundPop3 = 1;
        config.m_ServerIP = args[1];
        config.m_ServerPort = *port;
        config.m_bModified = 1;
        done = Format("The POP3 gateway listens on %s port %lld.\n", args[1].c_str(), static_cast<long long>(*port));
    }

    // The versions the administration program writes: its own decides that the passwords are Base64.
    config.m_MailvaneVersion = CUtility::GetFileVersionText(platform::ProgramFolder() + "TarvikMailvane");
    config.m_AdminVersion = adminstartup::AdminVersionText();
    switch (config.SaveConfigXML(settingsFolder, &lock)) {
        case ConfigSaveResult::Saved:
            break;
        case ConfigSaveResult::ChangedMeanwhile:
            // Every change waits for the lock; two hold one at once only when a lock file's name was removed or
            // replaced meanwhile (this run's, or the one the other change took before this run made a new one).
            streams.Err(
                "tarvik-config: " + path +
                " cannot be written, so it is left as it was: another change saved it after this run read it. " +
                (lock.NameWasLost()
                     ? "This run's lock file " + lock.LockPath() +
                           " was removed or replaced while it held it, so that change could take a lock of its own."
                     : "This run held the lock " + lock.LockPath() +
                           "; the lock file of that change was removed or replaced while it held it (as a clean-up of "
                           "what looked like a stale lock does), or that program does not take the lock.") +
                " Nothing was changed; try again.\n");
            return 1;
        default:
            streams.Err("tarvik-config: " + path +
                        " cannot be written, so it is left as it was: " + config.m_LastSaveError + "\n");
            return 1;
    }
    streams.Out(done + "Saved " + path + ". The service reads it when it starts: restart it (-stop, then -start).\n");
    return 0;
}

}  // namespace configcommand
