/*
 * Reads the event log file, or a copy made by Backup, back as records. Open or OpenBackup checks
 * that the server is this machine, then Load reads the whole file into lines and sets two cursors
 * that ReadNext moves forwards from the first line or backwards from the last. ParseLine turns
 * each line into a record and rejects lines that are not events. Every reading or clearing call
 * needs an open log; errors are reported through SetLastError.
 */
#include "service/EventLogReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/StringSearch.h"
#include "osservices/EventLog.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/HostInfo.h"
#include "platform/MachineRoot.h"
#include "platform/RegularFile.h"
#include "service/EventMessages.h"

namespace {

using namespace platform;

// Sets the reason the caller will read from GetLastError and returns false, so each failing check
// is a single return.
bool Fail(uint32_t code) {
    SetLastError(code);
    return false;
}

// Any name other than these four, including an unknown one, reads as an information event.
uint16_t TypeFromName(const std::string& name) {
    if (name == "Error")
        return eventlog::kError;
    if (name == "Warning")
        return eventlog::kWarning;
    if (name == "Audit Success")
        return eventlog::kAuditSuccess;
    if (name == "Audit Failure")
        return eventlog::kAuditFailure;
    return eventlog::kInformation;
}

}  // namespace

bool CEventLog::Open(const std::string& server, const std::string& logName) {
    // Closing first means a failed check leaves the object closed, not still reading the previous
    // log.
    Close();
    if (!IsThisMachineName(server))
        return Fail(win32::kInvalidComputerName);
    if (logName.empty())
        return Fail(win32::kInvalidParameter);
    m_Path = places::EventLogFile();
    return Load();
}

bool CEventLog::OpenBackup(const std::string& server, const std::string& file) {
    Close();
    if (!IsThisMachineName(server))
        return Fail(win32::kInvalidComputerName);
    // is_regular_file follows a symbolic link and is false for a missing path, so both fail as
    // file not found.
    if (!std::filesystem::is_regular_file(file))
        return Fail(win32::kFileNotFound);
    m_Path = file;
    return Load();
}

bool CEventLog::Close() {
    m_Path.clear();
    m_Lines.clear();
    m_Started = false;
    return true;
}

bool CEventLog::Load() {
    m_Lines.clear();
    m_HostName = HostName();  // every record of this machine's log names it
    std::string text;
    // A file that cannot be opened loads as an empty log instead of failing, so a log nothing has
    // written yet opens with zero records.
    FileDescriptor fd(OpenRegularFile(m_Path, O_RDONLY));
    if (fd.Get() >= 0)
        ReadWholeFile(fd.Get(), text);
    m_Lines = SplitTokens(text, "\n");
    // Every load resets both cursors, including the load inside Clear: forwards from the first
    // line, backwards from one past the last.
    m_NextForwards = 0;
    m_NextBackwards = m_Lines.size();
    m_Started = true;
    SetLastError(0);
    return true;
}

bool CEventLog::Backup(const std::string& file) {
    if (m_Path.empty())
        return Fail(win32::kInvalidHandle);
    if (std::filesystem::exists(file))
        return Fail(win32::kAlreadyExists);
    std::error_code ec;
    // With no log file yet, an empty file is made so the backup still names a file that OpenBackup
    // accepts.
    if (std::filesystem::exists(m_Path))
        std::filesystem::copy_file(m_Path, file, ec);
    else
        std::ofstream(file).close();
    return ec ? Fail(Win32FromErrno(ec.value())) : (SetLastError(0), true);
}

bool CEventLog::Clear(const std::string& backupFile) {
    if (m_Path.empty())
        return Fail(win32::kInvalidHandle);
    // If the backup fails the clear stops, so the log is never emptied without the copy that was
    // asked for.
    if (!backupFile.empty() && !Backup(backupFile))
        return false;
    std::error_code ec;
    if (std::filesystem::exists(m_Path))
        std::filesystem::resize_file(m_Path, 0, ec);
    if (ec)
        return Fail(Win32FromErrno(ec.value()));
    return Load();
}

bool CEventLog::GetNumberOfRecords(uint32_t& count) {
    if (m_Path.empty())
        return Fail(win32::kInvalidHandle);
    // This counts every line, including lines ParseLine rejects, so ReadNext can return fewer
    // records than this count.
    count = static_cast<uint32_t>(m_Lines.size());
    return true;
}

bool CEventLog::GetOldestRecord(uint32_t& number) {
    if (m_Path.empty())
        return Fail(win32::kInvalidHandle);
    number = m_Lines.empty() ? 0 : 1;
    return true;
}

bool CEventLog::ReadNext(CEventLogRecord& record, bool forwards) {
    if (m_Path.empty() || !m_Started)
        return Fail(win32::kInvalidHandle);
    // The loop skips lines that are not events. The two cursors move independently. Example: with
    // three lines, reading backwards gives index 2 as record 3, then index 1, then index 0, then
    // the end.
    for (;;) {
        size_t index;
        if (forwards) {
            if (m_NextForwards >= m_Lines.size())
                return Fail(win32::kHandleEof);
            index = m_NextForwards++;
        } else {
            if (m_NextBackwards == 0)
                return Fail(win32::kHandleEof);
            index = --m_NextBackwards;
        }
        CEventLogRecord read;
        if (!ParseLine(m_Lines[index], read))
            continue;  // not an event line
        // The number is the line's position, so numbers jump over rejected lines and stay the same
        // on every read.
        read.m_dwRecordNumber = static_cast<uint32_t>(index + 1);
        read.m_sComputerName = m_HostName;
        record = read;
        SetLastError(0);
        return true;
    }
}

bool CEventLog::ParseLine(const std::string& line, CEventLogRecord& record) {
    // "YYYY-MM-DD HH:MM:SS source[pid]: Type 0xIIIIIIII: string | string [data HEX]"
    if (line.size() < 21)
        return false;
    struct tm local {};
    const char* end = ::strptime(line.c_str(), "%Y-%m-%d %H:%M:%S ", &local);
    if (!end)
        return false;
    // -1 lets mktime work out daylight saving for the local time itself.
    local.tm_isdst = -1;
    std::string rest = end;
    size_t head = rest.find("]: ");
    // The source is the text before the last '[' that precedes the first "]: ", so the bracketed
    // pid is dropped.
    size_t bracket = head == std::string::npos ? std::string::npos : rest.rfind('[', head);
    if (bracket == std::string::npos)
        return false;
    record.m_sSourceName = rest.substr(0, bracket);
    rest.erase(0, head + 3);
    size_t id = rest.find(" 0x");
    // The ID must be " 0x", eight hex digits and a ':'; with " 0x" at position i, that colon sits
    // at i+11.
    if (id == std::string::npos || rest.size() < id + 12 || rest[id + 11] != ':')
        return false;
    record.m_wEventType = TypeFromName(rest.substr(0, id));
    record.m_dwEventID = static_cast<uint32_t>(std::strtoul(rest.substr(id + 3, 8).c_str(), nullptr, 16));
    record.m_TimeGenerated = record.m_TimeWritten = ::mktime(&local);
    rest.erase(0, id + 12);
    size_t data = rest.rfind(" [data ");
    // Example: " a [data 0AFF]" gives hex "0AFF" and the bytes 0x0A, 0xFF; an odd last digit is
    // dropped.
    if (data != std::string::npos && rest.back() == ']') {
        std::string hex = rest.substr(data + 7, rest.size() - data - 8);
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            record.m_Data.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        rest.erase(data);
    }
    record.m_Strings.clear();
    if (!rest.empty() && rest.front() == ' ') {
        rest.erase(0, 1);
        // The event's text gives its strings back; a line without one holds the strings themselves.
        if (ParseEventMessage(record.m_dwEventID, rest, record.m_Strings))
            return true;
        // Example: "x | y" splits into "x" and "y"; a '|' without a space on each side stays
        // inside its string.
        for (size_t pos = 0;;) {
            size_t bar = rest.find(" | ", pos);
            record.m_Strings.push_back(rest.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
            if (bar == std::string::npos)
                break;
            pos = bar + 3;
        }
    }
    return true;
}
