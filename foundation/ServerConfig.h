#pragma once
// CServerConfig: the service's settings - archive and log settings, LogLevel, the store (drop) folder, the POP3
// gateway and update settings, the destination header rules and the task slots - filled once at start-up by
// LoadServiceScheduleXML from "TarvikMailvane.config" and only read afterwards.
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DestinationHeaders.h"
#include "foundation/TaskItem.h"

class CAccountsManager;
class CLogging;
class CTasksManager;
namespace platform {
class XmlDocument;
class XmlNode;
}  // namespace platform

// What the reader needs from its program: the places it reads, and the objects it fills besides the settings.
struct ConfigLoadContext {
    std::string SettingsFolder;            // ends in '/'; holds the file and, by default, the archive folders
    std::string DropFolder;                // the drop directory: the store folder unless the file names another
    std::string ComputerName;              // the POP3 bind address when the file names none; may be empty
    CAccountsManager* Accounts = nullptr;  // receives the accounts, in file order
    CTasksManager* Tasks = nullptr;        // receives the automatic update task
    CLogging* Log = nullptr;               // may be null
    time_t Now = 0;                        // the moment of the load; 0 takes the current time
};

class CServerConfig {
  public:
    static constexpr int kTaskSlots = 150;

    CServerConfig();
    virtual ~CServerConfig();
    CServerConfig(const CServerConfig&) = delete;
    CServerConfig& operator=(const CServerConfig&) = delete;

    // Reads the configuration file of the settings folder into this object, the account table and the task list.
    // Returns 1 when the file exists but cannot be parsed (the log names the parser's error), else 0: read, no
    // file (defaults), or an error part-way (what was read stays).
    int LoadServiceScheduleXML(const ConfigLoadContext& context);
    // Why the last load found a file it could not parse, as the parser said it (place and reason); empty otherwise.
    const std::string& GetLoadProblem() const { return m_LoadProblem; }

    // --- destination header rules ---
    // Installs the built-in rules (To, Cc, Bcc active; the other known recipient fields inactive).
    void InitDefaultDestinationHeaders();
    // Appends the rule unless one of the same name (any case) is there; true when it appended.
    bool AddDestinationHeader(CustomPreparsed rule);
    // 1 when a rule of this name (any case) is active, else 0.
    int IsDestinationHeader(const std::string& name) const;
    const std::vector<CustomPreparsed>& GetDestinationHeaders() const { return m_DestinationHeaders; }

    // --- mail archive (Archiving) ---
    std::string m_ArchiveFolder;  // ends in '/'
    bool m_ArchiveKeepDaily = false;
    bool m_ArchiveDelete = false;
    bool m_UseArchiving = false;
    int m_ArchivingPeriod = 0;

    // --- log (Log) ---
    std::string m_LogArchiveFolder;  // ends in '/'; nothing uses it
    bool m_LogUseArchiving = false;
    int LogLevel = 3;
    int m_LogArchivingPeriod = 0;

    int m_UpdateMarker = 0;  // set and tested by the update installation
    int m_QueueCheckTime = 0;
    std::string m_StoreFolder;                   // the drop folder the service watches; ends in '/'
    std::vector<std::string> m_ActiveAddresses;  // the machine's IPv4 addresses, filled by the service start-up

    // --- automatic update (AutoUpdate) ---
    bool m_UpdateCheck = false;
    bool m_UpdateEmail = false;
    bool m_UpdateDwnld = false;
    bool m_UpdateInstall = false;

    // --- POP3 gateway (POP3/Outbound) ---
    bool m_ConfigLoaded = false;  // the document loaded: the POP3 gateway binds to ServerIP only when set
    bool UseOutboundPop3 = false;
    std::string ServerIP;
    int64_t ServerPort = 110;      // 110 also when the file names no port; out of range: none can be listened on
    std::string m_ServerPortText;  // the port as the file writes it, for messages; empty: the default
    bool UseSSL = false;           // no effect: the gateway speaks plain POP3

    // --- tasks: the reader's tasks from slot 1 on; the slots own them ---
    int m_TaskCount = 0;
    std::array<std::unique_ptr<CTaskItem>, kTaskSlots> m_Tasks;

  private:
    void AddReceiverDestinationHeader();
    void ResetForLoad(const ConfigLoadContext& context);
    void CreateAutoUpdateTask(const ConfigLoadContext& context, time_t now);
    // The reader's steps over a loaded document (ConfigReader.cpp).
    void ReadDocument(const platform::XmlDocument& doc, const ConfigLoadContext& context);
    void ReadMailbox(const platform::XmlNode& mailbox, int position, int passwordVersion,
                     const ConfigLoadContext& context);
    // A drop folder that holds mailbox folders must be sticky; says so at load when it is not.
    void WarnWhenStoreFolderIsNotSticky(const ConfigLoadContext& context) const;

    std::vector<CustomPreparsed> m_DestinationHeaders;
    std::string m_LoadProblem;
};
