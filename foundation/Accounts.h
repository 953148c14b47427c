#pragma once
// CAccounts: one mailbox account of the service, as the configuration gives it: a destination address (or a whole
// domain), the mailbox folder its mail is filed into, its POP3 password and its kind. The account's mailbox, the
// part that changes at run time, is the mail store's (mailstore/MailStore.h).
//
// Threads: the configuration reader fills an account before any worker thread starts; afterwards nothing changes
// it, and it is read from any thread without a lock.
#include <string>
#include <vector>

// One entry of an account's service list. The service itself never adds one.
struct _EmailService {
    std::string m_Name;
    int m_Type = 0;  // the archive job asks for type 5
    int m_Value = 0;
    std::string m_Text;
    int m_Enabled = 0;
};

// A list of services of its own; kept for the record layout, the service never creates one.
class CEmailServices {
  public:
    virtual ~CEmailServices() = default;
    std::vector<_EmailService> m_Services;
};

// Per-account schedule settings: carried along, neither read from the file nor used by the service.
struct CAccountSchedule {
    int m_Enabled = 0;
    std::string m_Interval;
    std::string m_Times[3];
    int m_Mode = 0;
    int m_Values[9] = {};
    std::string m_Days;

    // What the configuration reader puts in when there is no configuration file; `timeOfDay` is the current
    // time of day as text.
    void SetDefaults(const std::string& timeOfDay);
};

class CAccounts {
  public:
    // An account for a configuration entry; the mailbox name is `address` with every '@' and '.' made '_'.
    // The address field itself stays empty: the configuration reader sets it right after.
    explicit CAccounts(const std::string& address);
    CAccounts() : CAccounts(std::string()) {}
    virtual ~CAccounts();
    CAccounts(const CAccounts&) = delete;
    CAccounts& operator=(const CAccounts&) = delete;

    // The mailbox name of an address: every '@' and every '.' replaced by '_'.
    static std::string MailboxNameOf(const std::string& address);

    // The one folder of the account: mail is filed into it, the POP3 listing reads it and the archive job packs
    // it. The account's mailbox in the mail store takes it from here, so the three can never disagree.
    const std::string& GetDataFolder() const { return m_DataFolder; }
    void SetDataFolder(const std::string& folder) { m_DataFolder = folder; }

    // True when the service list holds an enabled entry of that type.
    bool HasEmailService(int type) const;

    std::string m_Address;      // the key of CAccountsManager::FindAccount
    std::string m_MailboxName;  // set by the constructor
    std::string m_Password;     // POP3 password; wiped when the account goes
    int m_ArchiveKeep = 0;      // the archive job deletes archived mail files only while this is 0
    int m_DomainMatch = 0;      // take every address of the domain in m_Address when filing
    int m_Flag1 = 1;
    int m_Flag2 = 1;
    int m_Index = -1;  // position in the configuration file, 0 for the first mailbox
    CAccountSchedule m_Schedule;
    std::vector<_EmailService> m_Services;

  private:
    std::string m_DataFolder;
};
