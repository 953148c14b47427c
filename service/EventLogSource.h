#pragma once
// CEventLogSource: the event source every event-log entry of the service goes through, on platform::EventLog.
// The source is registered only for the moment of each report. InstallEventLogSource and UninstallEventLogSource
// keep the source's registration in the registry, where a reader of the log finds its message file.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "osservices/EventLog.h"

class CEventLogSource {
  public:
    CEventLogSource();
    CEventLogSource(const std::string& server, const std::string& source, const std::string& log);
    CEventLogSource(const std::string& server, const std::string& source);
    virtual ~CEventLogSource();
    CEventLogSource(const CEventLogSource&) = delete;
    CEventLogSource& operator=(const CEventLogSource&) = delete;

    // Deregisters a registered source, then registers `source`.
    bool Register(const std::string& server, const std::string& source);
    // True also when nothing was registered.
    bool Deregister();
    bool IsRegistered() const { return m_EventLog.IsRegistered(); }

    // Registers the object's source, reports, deregisters again; the result is the report's. The entry reads as
    // the event's text with its strings (service/EventMessages.h).
    bool Report(uint16_t type, uint16_t category, uint32_t eventId, const std::vector<std::string>& strings,
                const void* data = nullptr, size_t dataSize = 0);
    // The shortcuts: category 0, no binary data.
    bool Report(uint16_t type, uint32_t eventId);
    bool ReportString(uint16_t type, uint32_t eventId, const std::string& text);
    bool Report(uint16_t type, uint32_t eventId, const std::string& first, const std::string& second);
    bool Report(uint16_t type, uint32_t eventId, const std::string& first, const std::string& second,
                const std::string& third);
    // The number as "%X" when `hex`, else "%d".
    bool Report(uint16_t type, uint32_t eventId, uint32_t number, bool hex);
    bool Report(uint16_t type, uint32_t eventId, const std::string& text, uint32_t number, bool hex);
    bool Report(uint16_t type, uint32_t eventId, const std::string& first, const std::string& second, uint32_t number,
                bool hex);
    // Event 0x40000010 with one caller text.
    bool ReportInformation(const std::string& text);

    void SetServerName(const std::string& server) { m_ServerName = server; }
    void SetSourceName(const std::string& source) { m_SourceName = source; }
    const std::string& GetSourceName() const { return m_SourceName; }
    const std::string& GetLogName() const { return m_LogName; }

  private:
    static std::string Number(uint32_t number, bool hex);

    platform::EventLog m_EventLog;
    std::string m_ServerName;  // empty: this machine
    std::string m_SourceName;
    std::string m_LogName = "Application";
    std::mutex m_Mutex;
};

// The source's registration below HKLM "SYSTEM\CurrentControlSet\Services\EventLog\<log>": its message file and
// supported types, and its name in the log's "Sources" list.
bool InstallEventLogSource(const std::string& log, const std::string& source, const std::string& messageFile,
                           uint32_t types);
bool UninstallEventLogSource(const std::string& log, const std::string& source);
// The same for the log "Application".
bool InstallEventLogSource(const std::string& source, const std::string& messageFile, uint32_t types);
bool UninstallEventLogSource(const std::string& source);
