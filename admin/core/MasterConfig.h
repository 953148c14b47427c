#pragma once
// CMasterConfig: the administration program's whole configuration in memory, with the reader and the writer of
// "TarvikMailvane.config" (names and value forms in foundation/ConfigFormat.h). One instance lives in the
// application object for the life of the program; the pages of the settings sheet copy their controls into it,
// set m_bModified and save through SaveConfigXML.
//
// Threads: the user-interface thread only. The model owns its accounts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Accounts.h"  // _EmailService
#include "foundation/DestinationHeaders.h"
#include "mailstore/MailBox.h"

class CLogging;
namespace platform {
class FileDescriptor;
class XmlDocument;
}  // namespace platform
namespace admin {
class CConfigLock;
}

// The SMTP server settings that the support report sends with. No page edits them and the file does not hold
// them, so they keep their initial values.
class CSMTPConfig {
  public:
    CSMTPConfig() = default;
    CSMTPConfig(const std::string& spare, int authMethod, const std::string& user, const std::string& password,
                const std::string& server, const std::string& sender, int port, int authenticate, int connectOption,
                int spareInt);
    CSMTPConfig(const CSMTPConfig&) = default;
    CSMTPConfig& operator=(const CSMTPConfig&) = default;
    virtual ~CSMTPConfig();

    // Back to the initial values; the password's characters are overwritten first.
    void Reset();

    std::string m_Spare;
    int m_AuthMethod = 0;  // the SMTP client's method number, 0 none
    std::string m_User;
    std::string m_Password;
    std::string m_Server;  // host, optionally ":port"
    std::string m_Sender;
    int m_Port = 25;
    int m_Authenticate = 0;  // 1: log in with user and password
    int m_ConnectOption = 0;
    int m_SpareInt = 0;
};

namespace admin {

// One account as the administration program keeps it. (The service has its own record of the same name; this
// one lives in the namespace admin so the two never meet in one program.)
class CAccounts {
  public:
    explicit CAccounts(const std::string& address = std::string());
    virtual ~CAccounts();
    CAccounts(const CAccounts&) = delete;
    CAccounts& operator=(const CAccounts&) = delete;

    // Splits the destination at ';' into the domain list.
    void SplitDestination();
    // Whether the domain of `address` (the part after its first '@') is in the domain list, in any case; the
    // list is first filled from the destination when it is empty.
    bool IsDomainInList(const std::string& address);
    // The object list: objects by name, their lookup and position (-1 when absent).
    bool HasObject(const std::string& name) const;
    const std::string* FindObject(const std::string& name) const;
    int FindObjectPosition(const std::string& name) const;
    // Whether the service list holds an enabled entry of that type.
    bool HasEnabledService(int type) const;

    std::string m_Destination;   // the account's address
    std::string m_DataFolder;    // its mailbox folder
    std::string m_sAccountName;  // the address with every '@' and '.' made '_'
    std::string m_PWD;           // the POP3 password, in clear; wiped when the account goes
    std::string m_UID;           // the address as written to the destination attribute
    int m_AccountOption = 0;     // a radio-button state of the account page
    int m_ISMULTIPLE = 0;        // domain account; this program always writes 0
    int m_Position = -1;         // position in the file when read

    // Carried for the record's shape; the program fills none of them.
    std::string m_Texts[4];
    CMailBox m_MailBox;
    std::vector<_EmailService> m_Services;
    std::vector<std::string> m_Objects;
    std::vector<std::string> m_DomainList;
};

}  // namespace admin

// What SaveConfigXML did.
enum class ConfigSaveResult : int {
    Saved = 0,             // the file was written
    NothingToSave = 1,     // the model was not modified
    Failed = 2,            // nothing was written; m_LastSaveError says why, the model stays modified
    ChangedMeanwhile = 3,  // nothing was written: the file is no longer the one the model was read from or saved to
};

// Whether a save may replace a file that changed since the model last read or wrote it.
enum class ConfigSaveOver { OnlyTheKnownFile, AnyFile };

class CMasterConfig {
  public:
    CMasterConfig();
    virtual ~CMasterConfig();
    CMasterConfig(const CMasterConfig&) = delete;
    CMasterConfig& operator=(const CMasterConfig&) = delete;

    // Where entries go (may be null).
    void SetLogging(CLogging* log) { m_pLogging = log; }

    // Reads "TarvikMailvane.config" of the settings folder (ending in '/'), through the folder that `lock` holds
    // when it is given. 0 when the model may be used (the file was read, or there is none) and m_bLoaded is set;
    // 1 when the file could not be read whole, and then the reader's items keep their defaults and m_bLoaded stays
    // clear. The file is read only as platform/FolderFile.h takes a file from a folder another user may own: a
    // symbolic link, a file with a second name or a third user's file is not read, and neither is a file that
    // cannot be opened (m_LastLoadUnreadable, m_LastLoadError the reason); only a missing one counts as none.
    int LoadConfigXML(const std::string& settingsFolder, const admin::CConfigLock* lock = nullptr);
    // Reads the file anew into the model, as the start-up reads it: every item of the file and what the reader
    // sets is replaced, the unsaved changes go, and what the program set itself (versions, DNS domain, SMTP
    // settings) stays. 0 when read; 1 when it could not be, and then the model is as it was.
    int ReloadConfigXML(const std::string& settingsFolder);

    // Writes the model to the settings folder's file when it is modified: the whole file, 0600, through a file
    // without a name (else a temporary one) and a rename; written by root into a folder that another user owns (the
    // service's), the file is that user's. The save holds the configuration's lock (admin/core/ConfigLock.h), the
    // one given or its own, taken with its bounded wait. With OnlyTheKnownFile it writes only over the file the
    // model was last read from or saved to, or where there is no file now: a file that another program made or
    // changed meanwhile is left as it is (ChangedMeanwhile), so no change that the model does not hold is dropped
    // unasked. A failed save leaves the old file and the modified mark as they were. A value the file cannot hold
    // (not UTF-8, or a character XML 1.0 forbids) and a file larger than the readers take fail the save before
    // anything is written.
    ConfigSaveResult SaveConfigXML(const std::string& settingsFolder, const admin::CConfigLock* lock = nullptr,
                                   ConfigSaveOver over = ConfigSaveOver::OnlyTheKnownFile);
    // The file is known to be gone (moved aside): a save then writes only where no file has come meanwhile.
    void KnowFileAbsent() { m_KnownFile = std::string(); }
    // Whether the last load found no file (the model holds the defaults), or the file is known to be gone.
    bool FileAbsent() const { return m_KnownFile && m_KnownFile->empty(); }
    // Called by a save, with the lock's path, when another program holds the configuration's lock and the save is
    // about to wait for it; empty for none. The saving thread's.
    std::function<void(const std::string& lockPath)> m_OnLockWait;

    // Tests: called by a save that may write, just before its new file takes the place of the file it read.
    static void SetBeforeReplaceForTests(std::function<void()> hook);

    // Refuses to write over an existing file at that path: an unreadable file that could not be moved aside.
    void ProtectFile(const std::string& path) { m_ProtectedFile = path; }
    bool IsProtected(const std::string& path) const { return !m_ProtectedFile.empty() && path == m_ProtectedFile; }

    // Adds the built-in "X-RECEIVER" rule unless a rule of that name is there.
    void EnsureReceiverField();
    // What the program makes of the model after LoadConfigXML, at its start and on its command line alike: the
    // built-in recipient rule when no file was read whole (a whole read brings it along), and the mail server's drop
    // folder when the configured one is empty or not there. True when the drop folder was replaced.
    bool TakeStartDefaults();
    // Appends the rule unless one of the same header name (any case) is in the list.
    void AddPreparsedField(const CustomPreparsed& rule);
    // 1 when an active rule has that header name (any case), else 0.
    int IsPreparsedFieldEnabled(const std::string& name) const;

    int GetAccountCount() const { return static_cast<int>(m_Accounts.size()); }
    // The account at a position; null when the position is not below the count.
    admin::CAccounts* GetAccount(int position) const;
    // The first account whose mailbox name equals `name` (any case), or null.
    admin::CAccounts* FindAccount(const std::string& name) const;
    // Appends a new account for the address.
    admin::CAccounts* AddAccount(const std::string& address);
    // 1 when no account's destination equals the name (any case).
    int IsAccountNameFree(const std::string& name) const;
    // The account an address belongs to: accounts of kind 2 are skipped; a domain account matches on the
    // address's domain, any other on the whole address; any case. Null when none does.
    admin::CAccounts* FindAccountForAddress(const std::string& address) const;
    CSMTPConfig GetSMTPConfig() const { return m_SMTPConfig; }

    // "xreceiver" in any case becomes "X-RECEIVER"; other names stay as they are.
    static std::string NormalizeHeaderName(const std::string& name);
    // The address-like words "<word>@<domain>" of a header text, lower-cased, added to the list.
    static void BuildAddressList(const std::string& domain, const std::string& text, std::vector<std::string>& list);

    // The drop folder a model starts with: the mail server's, else the machine's default one; ending in '/'.
    static std::string DefaultDropFolder();

    // The reader's defaults for a settings folder (the items that only the reader sets).
    void SetReaderDefaults(const std::string& settingsFolder);

    // --- the model, in the order of the file's items where it has them ---
    int m_UseOutboundPop3 = 1;   // Outbound/UseOutboundPop3
    std::string m_ServerIP;      // Outbound/ServerIP
    int64_t m_ServerPort = 110;  // Outbound/ServerPort
    int m_UseSSL = 0;            // Outbound/UseSSL
    std::string m_ArchiveFolder;
    int m_ArchiveKeepDaily = 0;
    int m_ArchiveDelete = 0;
    int m_UseArchiving = 0;
    int m_ArchivingPeriod = 0;
    std::string m_LogArchiveFolder;
    int m_LogUseArchiving = 0;
    int m_LogLevel = 0;  // the program's log threshold; start-up sets 3 before its first entry
    int m_LogArchivingPeriod = 0;
    CSMTPConfig m_SMTPConfig;
    std::string m_MailvaneVersion;  // written; set at start-up
    std::string m_AdminVersion;     // written; set at start-up
    int m_WarningMailTimeout = 60;  // seconds
    int m_QueueCheckTime = 2;
    std::string m_DNSDomain;
    std::string m_StoreFolder;  // the drop folder, ending in '/'
    std::vector<CustomPreparsed> m_PreparsedFields;
    std::vector<std::unique_ptr<admin::CAccounts>> m_Accounts;
    int m_bLoaded = 0;
    int m_bModified = 0;
    int m_UpdateCheck = 1;
    int m_UpdateDwnld = 1;
    int m_UpdateEmail = 1;
    int m_UpdateInstall = 0;

    // Why the last load failed (the parser's text, or why the file could not be read) and why the last save failed
    // (the system's text, or in the program's language the value the file cannot hold or the lock that could not
    // be had); empty after a load or a save that worked.
    std::string m_LastLoadError;
    bool m_LastLoadUnreadable = false;  // the file could not be read at all (not: not parsed)
    std::string m_LastSaveError;

  private:
    void Write(const std::string& text) const;
    void ReadDocument(const platform::XmlDocument& doc);
    // The file as the save finds it under the lock: the digest of its bytes, "" for none, or why it cannot be read;
    // `held` keeps the file that was read open, so that its number stays its own until the save's swap.
    static std::string FileStamp(int folder, platform::FileDescriptor& held);

    CLogging* m_pLogging = nullptr;
    std::string m_ProtectedFile;
    // The file the model was last read from or saved to: the digest of its bytes, "" when there was none; nothing
    // before the first load or save.
    std::optional<std::string> m_KnownFile;
};
