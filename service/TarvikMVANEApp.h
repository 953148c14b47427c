#pragma once
// CTarvikMVANEApp: the service program's one application object, `theApp`. It owns every long-lived object of
// the service and runs the start-up: program folder, computer name, DNS domain, settings folder, operating-system
// version and version texts, the start line, then the hand-off of the command line to the service framework.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/AccountsManager.h"
#include "foundation/LogHost.h"
#include "foundation/Logging.h"
#include "foundation/ServerConfig.h"
#include "foundation/TasksManager.h"
#include "foundation/Utility.h"
#include "mailstore/ArchiveManager.h"
#include "mailstore/MailStore.h"
#include "osservices/ServiceAccount.h"
#include "service/TarvikMVANEService.h"
#include "updater/InfoVersion.h"

class CTarvikMVANEApp : public CLogHost {
  public:
    CTarvikMVANEApp();
    ~CTarvikMVANEApp() override;
    CTarvikMVANEApp(const CTarvikMVANEApp&) = delete;
    CTarvikMVANEApp& operator=(const CTarvikMVANEApp&) = delete;

    // The start-up sequence; returns false once the command has been carried out, so the program ends.
    bool InitInstance(std::vector<std::string> args);
    // The process's exit status.
    int ExitInstance();

    // The settings folder stored in the registry ("0099BP"), or empty. A user that may not read the registry store
    // reads its published copy; where neither can be read, m_SettingsLocationProblem says so.
    std::string GetDataFolder();
    // The default settings folder below the common application-data folder, created on demand.
    std::string CreateCommonAppDataFolder();
    // For a service installed to run as a user of its own: the default settings folder, while it is root's, and
    // everything of root's in it (the configuration, the logs root's command line wrote) become that user's, and
    // every user may pass the folder above it, so the service can read its configuration and write its logs. A
    // settings folder that the registry names is the administrator's to lay out and stays as it is.
    void GiveSettingsFolderTo(const platform::ServiceAccount& account);
    // Before an install for `account` (root's when it names no user): the settings folder, its configuration and the
    // accounts' mailbox folders that belong to a user other than root and that account, a folder on the way to the
    // settings folder, the event log or the drop folder that another user may change, and a drop folder that another
    // user may change, each with the step that mends it, joined by "; ". Empty when there is none. Looks only; makes
    // nothing (InstallOwners.cpp).
    std::string FindForeignOwners(const platform::ServiceAccount& account);
    // An install's checks of the settings folder passed: the log may be written there from now on, the start line
    // first.
    void SettingsFolderChecked();
    // The accounts whose mailbox folder lies outside the drop folder, "ADDRESS (FOLDER)" joined by "; ", while the
    // configuration is the file a user of its own wrote that the way back gave to root (its mark, kHandedBackValue),
    // with that user in `user`; "" otherwise.
    std::string FindOthersMailboxesOutsideDrop(std::string& user);
    // The registry's mark of the configuration the way back took from a user of its own; "" when there is none.
    static std::string ReadHandedBackMark();
    // The machine's DNS domain from the resolver's fallback; sets m_DNSDomain itself when the network
    // configuration names a domain.
    std::string GetDNS();
    // Fills the operating-system version texts and returns the version code (-1 when nothing can be had).
    int GetOSVersionName(int* platformClass, int* familyCode, unsigned* versionCode);
    // The service-pack number; always 0 here.
    uint32_t GetServicePackNumber();

    // The start line of the log: the version, the operating system and the machine.
    void WriteStartLine();

    // Reads the configuration file of the settings folder into the settings, the account table and the task
    // list, with the drop folder of the mail server as the default store folder, and makes the accounts' mailboxes.
    // Returns the reader's result.
    int LoadConfiguration();

    // CLogHost
    std::string GetLogSettingsFolder() const override { return m_SettingsFolder; }
    // None (nothing is written) while an install has not checked the settings folder yet.
    std::string GetLogFolder() const override;
    int GetLogLevel() const override { return m_Config.LogLevel; }
    std::string GetLogVersionText() const override { return m_VersionText; }
    std::string GetLogWindowsVersionText() const override { return m_WindowsVersionText; }

    std::string m_VersionText;  // "<file version> x64 FREEHOLD edition"
    CServerConfig m_Config;     // holds LogLevel
    CAccountsManager m_Accounts;
    CMailStore m_MailStore;  // the mailbox of each account of m_Accounts
    CTasksManager m_Tasks;
    CUtility m_Utility;
    CLogging m_Logging;
    int m_WindowsVersionCode = 0;
    std::string m_ProgramFolder;   // ends with '/'
    std::string m_SettingsFolder;  // ends with '/'
    // The settings folder is the default one below the common application-data folder: the registry names none.
    bool m_SettingsFolderIsDefault = false;
    // Why the settings folder chosen first could not be entered, when the program folder took its place; empty
    // otherwise. The start names it when it then finds no configuration.
    std::string m_SettingsFolderProblem;
    // Why where the settings folder is could not be read (GetDataFolder), empty when it could: a service that then
    // took the default folder might run on a configuration that is not its own, so its start fails with this.
    std::string m_SettingsLocationProblem;
    std::string m_ProgramFileVersion;  // "a.b.c.d"
    std::string m_WindowsVersionText;
    std::string m_ComputerName;
    std::string m_DNSDomain;
    int m_ExitCode = 0;
    // Set from the start of an install until its checks of the settings folder passed: no log is written meanwhile.
    std::atomic<bool> m_SettingsFolderUnchecked{false};

    // --- worker state ---
    std::string m_DropFolder;  // the mail server's drop directory, found by the environment set-up
    int m_POP3ClientLimit = 10;
    // The installed-file records of the updater.
    std::vector<tagINFOVERSION> m_UpdateInventory;
    qvArchive::CArchiveManager m_ArchiveManager;
    // Declared last, so it goes first: it owns the workers (CServiceWorkers), which are stopped before anything
    // they use.
    CTarvikMVANEService m_Service;
};

extern CTarvikMVANEApp theApp;
