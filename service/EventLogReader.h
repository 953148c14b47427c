#pragma once
// CEventLog: a reader of the event log, for tools; the service itself only writes. It reads the event log file
// below the machine root, where events go when no syslog socket takes them; events sent to syslog are read with
// the system's own tools.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One event as read back.
class CEventLogRecord {
  public:
    uint32_t m_dwRecordNumber = 0;  // from 1, in file order
    time_t m_TimeGenerated = 0;
    time_t m_TimeWritten = 0;
    uint32_t m_dwEventID = 0;
    uint16_t m_wEventType = 0;
    uint16_t m_wEventCategory = 0;
    std::vector<uint8_t> m_UserSID;  // always empty: events carry no user
    std::vector<uint8_t> m_Data;
    std::string m_sSourceName;
    std::string m_sComputerName;
    std::vector<std::string> m_Strings;
};

class CEventLog {
  public:
    CEventLog() = default;
    virtual ~CEventLog() = default;

    // Every log name reads the one event log file; `server` must be this machine.
    bool Open(const std::string& server, const std::string& logName);
    bool OpenApplication(const std::string& server) { return Open(server, "Application"); }
    bool OpenSystem(const std::string& server) { return Open(server, "System"); }
    bool OpenSecurity(const std::string& server) { return Open(server, "Security"); }
    // A copy made by Backup.
    bool OpenBackup(const std::string& server, const std::string& file);
    bool Close();

    bool Backup(const std::string& file);
    // Empties the log, copying it to `backupFile` first when one is named.
    bool Clear(const std::string& backupFile = {});
    bool GetNumberOfRecords(uint32_t& count);
    bool GetOldestRecord(uint32_t& number);
    // The next record from the newest backwards, or from the oldest forwards; false (38) at the end.
    bool ReadNext(CEventLogRecord& record, bool forwards);

    // One line of the event log file; false when it is none.
    static bool ParseLine(const std::string& line, CEventLogRecord& record);

  private:
    bool Load();

    std::string m_Path;  // empty while closed
    std::vector<std::string> m_Lines;
    std::string m_HostName;  // taken once per load, for the records' computer name
    size_t m_NextForwards = 0;
    size_t m_NextBackwards = 0;
    bool m_Started = false;
};
