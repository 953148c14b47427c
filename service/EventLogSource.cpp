/*
 * Writes events through a source that is registered only for the span of one report. Report takes
 * a mutex, registers the server and source names, hands the event and its formatted text to the
 * event log, then deregisters while keeping the report's error. The shorter overloads only build
 * the string list, with category 0. The free functions add and remove a source in the registry
 * under the log's key and keep that log's Sources list in step.
 */
#include "service/EventLogSource.h"

#include <algorithm>

#include "foundation/Format.h"
#include "osservices/Registry.h"
#include "platform/ErrorText.h"
#include "service/EventMessages.h"

namespace {

using platform::Registry;

// The registry key of one log; each source has its own key below it.
std::string LogKeyPath(const std::string& log) {
    return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log;
}

}  // namespace

CEventLogSource::CEventLogSource() = default;

CEventLogSource::CEventLogSource(const std::string& server, const std::string& source, const std::string& log)
    : m_ServerName(server), m_SourceName(source), m_LogName(log) {}

CEventLogSource::CEventLogSource(const std::string& server, const std::string& source)
    : m_ServerName(server), m_SourceName(source) {}

// A registration still held is dropped here; when nothing is registered, the call does nothing.
CEventLogSource::~CEventLogSource() {
    Deregister();
}

bool CEventLogSource::Register(const std::string& server, const std::string& source) {
    // Deregistering first means a second Register replaces the earlier one instead of holding two.
    Deregister();
    return m_EventLog.Register(server, source);
}

bool CEventLogSource::Deregister() {
    if (!m_EventLog.IsRegistered())
        return true;
    return m_EventLog.Deregister();
}

bool CEventLogSource::Report(uint16_t type, uint16_t category, uint32_t eventId,
                             const std::vector<std::string>& strings, const void* data, size_t dataSize) {
    // One report at a time on the one source object: reports from several threads do not interleave.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!Register(m_ServerName, m_SourceName))
        return false;
    bool reported =
        m_EventLog.Report(type, category, eventId, strings, data, dataSize, FormatEventMessage(eventId, strings));
    // Deregister may change the last error, so the report's error is saved and set back; the
    // caller then sees why the report itself failed.
    uint32_t error = platform::GetLastError();
    Deregister();
    platform::SetLastError(error);
    return reported;
}

bool CEventLogSource::Report(uint16_t type, uint32_t eventId) {
    return Report(type, 0, eventId, {});
}

bool CEventLogSource::ReportString(uint16_t type, uint32_t eventId, const std::string& text) {
    return Report(type, 0, eventId, {text});
}

bool CEventLogSource::Report(uint16_t type, uint32_t eventId, const std::string& first, const std::string& second) {
    return Report(type, 0, eventId, {first, second});
}

bool CEventLogSource::Report(uint16_t type, uint32_t eventId, const std::string& first, const std::string& second,
                             const std::string& third) {
    return Report(type, 0, eventId, {first, second, third});
}

// Hex is upper case with no prefix, and decimal is signed, so 0xFFFFFFFF reads as "FFFFFFFF" or
// "-1".
std::string CEventLogSource::Number(uint32_t number, bool hex) {
    return hex ? Format("%X", number) : Format("%d", static_cast<int>(number));
}

bool CEventLogSource::Report(uint16_t type, uint32_t eventId, uint32_t number, bool hex) {
    return Report(type, 0, eventId, {Number(number, hex)});
}

bool CEventLogSource::Report(uint16_t type, uint32_t eventId, const std::string& text, uint32_t number, bool hex) {
    return Report(type, 0, eventId, {text, Number(number, hex)});
}

bool CEventLogSource::Report(uint16_t type, uint32_t eventId, const std::string& first, const std::string& second,
                             uint32_t number, bool hex) {
    return Report(type, 0, eventId, {first, second, Number(number, hex)});
}

// Free text goes under kEventText as its only string.
bool CEventLogSource::ReportInformation(const std::string& text) {
    return Report(platform::eventlog::kInformation, 0, kEventText, {text});
}

bool InstallEventLogSource(const std::string& log, const std::string& source, const std::string& messageFile,
                           uint32_t types) {
    Registry::Key logKey;
    uint32_t err = Registry::CreateKey(Registry::Root::LocalMachine, LogKeyPath(log),
                                       Registry::kRead | Registry::kSetValue | Registry::kCreateSubKey, logKey);
    if (err != 0) {
        platform::SetLastError(err);
        return false;
    }
    Registry::Key sourceKey;
    err = Registry::CreateKey(logKey, source, Registry::kAllAccess, sourceKey);
    bool result = false;
    if (err == 0) {
        uint32_t fileErr = sourceKey.SetString("EventMessageFile", messageFile);
        uint32_t typesErr = sourceKey.SetDword("TypesSupported", types);
        // The result is true only when both values were set; err keeps the first of their failures
        // for the last error.
        result = fileErr == 0 && typesErr == 0;
        err = fileErr ? fileErr : typesErr;
        sourceKey.Close();
    }
    // The log's list of sources gets the name once; a list of another type is left alone.
    std::vector<std::string> sources;
    uint32_t type = 0;
    uint32_t size = 0;
    // A null buffer asks only for the value's type and size.
    uint32_t listErr = logKey.QueryValue("Sources", &type, nullptr, &size);
    // On 2 the list starts empty and is written with this source alone. The list is updated even
    // when the source key could not be made.
    if (listErr == 2 || (listErr == 0 && type == Registry::kMultiSz)) {
        if (listErr == 0)
            logKey.QueryMultiString("Sources", sources);
        if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
            sources.push_back(source);
            logKey.SetMultiString("Sources", sources);
        }
    }
    // The last error is err, which is 0 after full success; failures while writing Sources are not
    // reported.
    platform::SetLastError(err);
    return result;
}

bool UninstallEventLogSource(const std::string& log, const std::string& source) {
    // If the source key cannot be deleted, the whole call fails before the Sources list is
    // touched.
    uint32_t err = Registry::DeleteKey(Registry::Root::LocalMachine, LogKeyPath(log) + "\\" + source);
    if (err != 0) {
        platform::SetLastError(err);
        return false;
    }
    Registry::Key logKey;
    // Taking the name out of Sources is best effort: a log key or list that cannot be read or
    // written still leaves the call successful.
    if (Registry::OpenKey(Registry::Root::LocalMachine, LogKeyPath(log), Registry::kRead | Registry::kSetValue,
                          logKey) == 0) {
        std::vector<std::string> sources;
        if (logKey.QueryMultiString("Sources", sources) == 0) {
            auto found = std::find(sources.begin(), sources.end(), source);
            if (found != sources.end()) {
                sources.erase(found);
                logKey.SetMultiString("Sources", sources);
            }
        }
    }
    platform::SetLastError(0);
    return true;
}

// The forms without a log name use the Application log.
bool InstallEventLogSource(const std::string& source, const std::string& messageFile, uint32_t types) {
    return InstallEventLogSource("Application", source, messageFile, types);
}

bool UninstallEventLogSource(const std::string& source) {
    return UninstallEventLogSource("Application", source);
}
