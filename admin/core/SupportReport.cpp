#include "admin/core/SupportReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <unordered_map>

#include "admin/core/StringTable.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/StringSearch.h"
#include "foundation/Utility.h"
#include "mailclient/EmailFramework.h"
#include "mailclient/SMTPConnection.h"
#include "mailclient/SMTPException.h"
#include "mailclient/SMTPMessage.h"
#include "mailstore/ArchiveManager.h"
#include "platform/AsciiCase.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/RegularFile.h"
#include "platform/WorkerSignal.h"

using admintext::FillText;
using admintext::LoadText;
using admintext::StringId;
using qvEmailFramework::CSMTPAddress;
using qvEmailFramework::CSMTPBodyPart;
using qvEmailFramework::CSMTPConnection;
using qvEmailFramework::CSMTPMessage;

namespace {

bool EndsWithNoCase(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && platform::EqualNoCase(text.substr(text.size() - ending.size()), ending);
}

bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Configuration files go into the archive as copies without their passwords. What is to be logged is added to
// `notes`.
qvArchive::CCollectRules::Content CopyWithoutPasswords(const std::string& path, int fd, std::string& bytes,
                                                       std::vector<std::string>& notes) {
    using Content = qvArchive::CCollectRules::Content;
    if (!EndsWithNoCase(path, "config") && !EndsWithNoCase(path, "xml"))
        return Content::File;
    std::string text;
    if (!platform::ReadWholeFile(fd, text, CSupportReport::kMaxCopiedFile)) {
        notes.push_back(Format("Support Report leaves out %s: %s", path.c_str(), platform::ErrnoText(errno).c_str()));
        return Content::Skip;
    }
    bytes = BlankPasswordAttributes(text);
    return Content::Bytes;
}

bool IsLog(std::string_view path) {
    return EndsWithNoCase(path, "log");
}

ReportFile::Kind KindOf(std::string_view path) {
    if (IsLog(path))
        return ReportFile::Kind::Log;
    if (EndsWithNoCase(path, "exception") || EndsWithNoCase(path, "dmp"))
        return ReportFile::Kind::Crash;
    return ReportFile::Kind::Configuration;
}

// What an entry costs the archive beyond its bytes: its local and central headers, each with the name.
uint64_t EntryOverhead(const std::string& name) {
    return 128 + 2 * static_cast<uint64_t>(name.size());
}

// Room kept for what the plan does not count: deflate's worst case over stored bytes, folder entries and the
// archive's end records.
constexpr uint64_t kArchiveReserve = CSupportReport::kMaxArchiveSize / 256 + 4096;

// The newest `take` bytes of the file of `size` bytes, from the start of a line when one begins in them.
bool ReadNewest(int fd, uint64_t size, uint64_t take, std::string& bytes) {
    bytes.resize(static_cast<size_t>(take));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got =
            ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size - take + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    if (done != bytes.size())
        return false;
    const size_t lineEnd = bytes.find('\n');
    if (take < size && lineEnd != std::string::npos)
        bytes.erase(0, lineEnd + 1);
    return true;
}

}  // namespace

CSupportReport::CSupportReport(SupportReportContext context) : m_Context(std::move(context)) {}

bool CSupportReport::Stopped() const {
    return m_Context.Stop && m_Context.Stop->IsRaised();
}

void CSupportReport::Log(const std::string& text) const {
    if (m_Context.Log)
        m_Context.Log->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
}

SupportReportResult CSupportReport::SendSupportReport(const std::string& supportId, const std::string& sender,
                                                      const std::string& errorTime, const std::string& description,
                                                      time_t now) {
    m_ArchivePath = SupportArchivePath(m_Context.SettingsFolder, now);
    // One archive a day: a later report replaces the earlier one.
    ::unlink(m_ArchivePath.c_str());
    if (!CreateArchive(m_ArchivePath)) {
        Log(std::string(LoadText(StringId::SupportArchiveFailed)) + "\n" + m_ArchivePath);
        return SupportReportResult::ArchiveNotCreated;
    }
    Log(std::string(LoadText(StringId::SupportArchiveCreated)) + " " + m_ArchivePath);

    if (m_Context.ArchiveWritten)
        m_Context.ArchiveWritten(m_ArchivePath);

    const std::string body =
        SupportReportBody(supportId, m_Context.DisplayVersion, errorTime, description) + LeftOutText(m_LeftOut);
    // The archive that goes out is the one written above, through the descriptor it was written by: its name in
    // the settings folder, which another user may own, is not opened again.
    const platform::FileDescriptor archive = std::move(m_ArchiveFile);
    if (Stopped() || SendSupportMail(kSubject, sender, body, m_ArchivePath, archive) != 0) {
        if (Stopped())
            Log(Format("Support Report stopped before the mail was sent; the archive stays: %s",
                       m_ArchivePath.c_str()));
        return SupportReportResult::MailNotSent;
    }
    // Only the archive itself goes: whatever else has come to stand at its name stays.
    if (platform::IsStillNamed(archive.Get(), m_ArchivePath))
        ::unlink(m_ArchivePath.c_str());
    return SupportReportResult::Sent;
}

bool CSupportReport::CreateArchive(const std::string& path) {
    m_LeftOut.clear();
    m_ArchiveFile.Reset();
    qvArchive::CArchiveManager manager(m_Context.Log, qvArchive::CArchiveManager::Build::Admin);
    manager.CloseArchive();
    manager.m_CollectRules.m_RelativeNames = true;
    manager.m_CollectRules.m_StayOnFileSystem = true;

    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        // It could not be removed: added to, as it is, when it is an archive of this program's own.
        platform::FileDescriptor existing(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        if (!existing || ::fstat(existing.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_uid != ::geteuid() || ::fchmod(existing.Get(), 0600) != 0)
            return false;
        try {
            if (!manager.m_Archive.Open(path, qvArchive::CZipArchive::zipOpen, manager.m_Options.m_OpenFlag))
                return false;
        } catch (const std::exception& error) {
            Log(Format("Archive Open failed on :%s %s", path.c_str(), error.what()));
            return false;
        }
        // The archive opened must be the one just looked at, not what came to stand at its name meanwhile.
        const platform::FileDescriptor held = manager.m_Archive.ArchiveDescriptor();
        struct stat same {};
        if (!held || ::fstat(held.Get(), &same) != 0 || same.st_dev != opened.st_dev || same.st_ino != opened.st_ino) {
            manager.m_ErrorFlag = 1;
            manager.CloseArchive();
            return false;
        }
    } else {
        // The archive is written under the mode of the file it replaces: made empty first, for its owner alone.
        platform::FileDescriptor made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!made) {
            Log(Format("Archive Create new file failed on :%s %s", path.c_str(), platform::ErrnoText(errno).c_str()));
            return false;
        }
        made.Reset();
        if (!manager.CreateArchive(path)) {
            ::unlink(path.c_str());
            return false;
        }
    }

    using Content = qvArchive::CCollectRules::Content;
    const std::string& settings = m_Context.SettingsFolder;
    auto nameOf = [&settings](const std::string& file) {
        return file.compare(0, settings.size(), settings) == 0 ? file.substr(settings.size()) : file;
    };
    std::vector<std::string> notes;  // logged once the archive is written
    try {
        // First what there is: every file is measured, and nothing of it taken yet.
        std::vector<std::string> paths;
        std::vector<ReportFile> files;
        manager.m_CollectRules.m_Filter = [&](const std::string& file, int fd, std::string&) {
            struct stat info {};
            if (::fstat(fd, &info) == 0) {
                paths.push_back(file);
                files.push_back(
                    {static_cast<uint64_t>(info.st_size), KindOf(file), info.st_mtime, EntryOverhead(nameOf(file))});
            }
            return Content::Skip;
        };
        for (const char* ending : kEndings)
            manager.AddFilesByExtension(settings, ending, false);

        // Then as much of each as the plan gives it, counted anew: a file may have grown meanwhile. What the report
        // has to say about it waits until the archive is written: its own lines would otherwise lengthen the very
        // log it has measured (today's receive log), which then would go in cut by its first lines.
        const std::vector<uint64_t> takes = PlanReportArchive(files, kMaxArchiveSize - kArchiveReserve);
        std::unordered_map<std::string, uint64_t> plan;
        for (size_t i = 0; i < paths.size(); ++i)
            plan.emplace(paths[i], takes[i]);
        manager.m_CollectRules.m_Filter = [&](const std::string& file, int fd, std::string& bytes) {
            const auto planned = plan.find(file);
            struct stat info {};
            if (planned == plan.end() || ::fstat(fd, &info) != 0)
                return Content::Skip;  // it came after the files were measured
            const uint64_t size = static_cast<uint64_t>(info.st_size);
            const uint64_t take = planned->second;
            if (size <= take)
                return CopyWithoutPasswords(file, fd, bytes, notes);
            LeftOut left{nameOf(file), size, 0};
            if (IsLog(file) && take > 0 && ReadNewest(fd, size, take, bytes)) {
                left.kept = bytes.size();
                notes.push_back(Format("Support Report takes the newest %llu of %llu bytes of %s",
                                       static_cast<unsigned long long>(left.kept),
                                       static_cast<unsigned long long>(size), file.c_str()));
                m_LeftOut.push_back(std::move(left));
                return Content::Bytes;
            }
            notes.push_back(Format("Support Report leaves out %s (%llu bytes)", file.c_str(),
                                   static_cast<unsigned long long>(size)));
            m_LeftOut.push_back(std::move(left));
            return Content::Skip;
        };
        for (const char* ending : kEndings)
            manager.AddFilesByExtension(settings, ending, false);
    } catch (const std::exception& error) {
        notes.push_back(Format("Archive add failed on :%s %s", path.c_str(), error.what()));
        manager.m_ErrorFlag = 1;
    }
    const int closed = manager.CloseArchive();
    for (const std::string& note : notes)
        Log(note);
    if (closed != 0) {
        ::unlink(path.c_str());
        return false;
    }
    // The archive as it was written, held from here to the last byte of the mail; an archive with no entry is not
    // written at all.
    platform::FileDescriptor written = manager.m_Archive.ArchiveDescriptor();
    if (!written || ::fchmod(written.Get(), 0600) != 0 || ::fstat(written.Get(), &info) != 0)
        return false;
    // Only an archive that was there before and could not be removed can make it larger: it is not sent.
    if (static_cast<uint64_t>(info.st_size) > kMaxArchiveSize) {
        Log(Format("The support report archive %s is larger than the %llu bytes a mail server takes", path.c_str(),
                   static_cast<unsigned long long>(kMaxArchiveSize)));
        return false;
    }
    m_ArchiveFile = std::move(written);
    return true;
}

std::vector<uint64_t> PlanReportArchive(const std::vector<ReportFile>& files, uint64_t budget) {
    std::vector<uint64_t> takes(files.size(), 0);
    std::vector<size_t> order(files.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // By kind, then the newest first; the order they were found in among files written at the same second.
    std::stable_sort(order.begin(), order.end(), [&files](size_t a, size_t b) {
        if (files[a].kind != files[b].kind)
            return files[a].kind < files[b].kind;
        return files[a].written > files[b].written;
    });
    uint64_t left = budget;
    for (const size_t index : order) {
        const ReportFile& file = files[index];
        if (file.size + file.overhead <= left) {
            takes[index] = file.size;
            left -= file.size + file.overhead;
        } else if (file.kind == ReportFile::Kind::Log && left > file.overhead) {
            takes[index] = left - file.overhead;
            left = 0;
        }
    }
    return takes;
}

std::string LeftOutText(const std::vector<CSupportReport::LeftOut>& leftOut) {
    if (leftOut.empty())
        return {};
    std::string text = Format("\n\nNicht vollst\xC3\xA4ndig im Archiv (es bleibt unter %llu Bytes):\n",
                              static_cast<unsigned long long>(CSupportReport::kMaxArchiveSize));
    for (const CSupportReport::LeftOut& file : leftOut) {
        if (file.kept > 0)
            text += Format("%s: nur die neuesten %llu von %llu Bytes\n", file.name.c_str(),
                           static_cast<unsigned long long>(file.kept), static_cast<unsigned long long>(file.size));
        else
            text +=
                Format("%s: ausgelassen (%llu Bytes)\n", file.name.c_str(), static_cast<unsigned long long>(file.size));
    }
    return text;
}

int CSupportReport::SendSupportMail(const std::string& subject, const std::string& sender, const std::string& body,
                                    const std::string& attachment) {
    // A name in the settings folder, which another user may own: a link there is not followed.
    const platform::FileDescriptor file(platform::OpenRegularFile(attachment, O_RDONLY | O_NOFOLLOW | O_NOCTTY));
    return SendSupportMail(subject, sender, body, attachment, file);
}

int CSupportReport::SendSupportMail(const std::string& subject, const std::string& sender, const std::string& body,
                                    const std::string& attachment, const platform::FileDescriptor& file) {
    // The session's own entries go where the report's go.
    const qvEmailFramework::ThreadLogging sessionLog(m_Context.Log);
    const CSMTPConfig& smtp = m_Context.SMTP;
    std::string server = smtp.m_Server;
    if (server.empty()) {
        CUtility utility(m_Context.Log);
        // Closing the page ends the lookup too.
        server = utility.GetMXHostForAddress(
            m_Context.Recipient, m_Context.DnsServer.address.empty() ? nullptr : &m_Context.DnsServer, m_Context.Stop);
    }
    if (server.empty())
        return 1;
    // Only the first address of the list goes into MAIL FROM and From; the list as typed becomes the Reply-To.
    const std::vector<std::string> senders = SplitAddressList(sender);
    if (senders.empty())
        return 1;

    try {
        CSMTPMessage message;
        message.SetCharset("utf-8");
        message.m_From = CSMTPAddress(senders.front());
        message.AddRecipient(CSMTPAddress(m_Context.Recipient), CSMTPMessage::TO);
        message.m_sSubject = subject;
        if (senders.size() > 1) {
            std::string list;
            for (const std::string& address : senders)
                list += (list.empty() ? "" : ", ") + address;
            message.AddCustomHeader("Reply-To: " + list);
        }
        message.SetPlainTextBody(body);
        // The attachment is the open file, named after the path; its copy for the part reads the same file.
        platform::FileDescriptor copy(file ? ::fcntl(file.Get(), F_DUPFD_CLOEXEC, 0) : -1);
        if (!copy) {
            Log(Format("Attachment File Not found %s", attachment.c_str()));
            return 1;
        }
        Log(Format("Add single Attachment %s", attachment.c_str()));
        // One part for the one file: a path may hold the ',' and ';' that separate a list of names.
        CSMTPBodyPart part;
        if (!part.SetFilename(attachment, std::move(copy))) {
            Log(Format("Attachment File Not found %s", attachment.c_str()));
            return 1;
        }
        message.AddBodyPart(part);

        const int port = smtp.m_Port < 1 ? 25 : smtp.m_Port;
        CSMTPConnection session;
        session.m_nTimeout = m_Context.TimeoutMs;
        session.m_Socket.SetStopSignal(m_Context.Stop);
        if (!session.Connect(server.c_str(), smtp.m_AuthMethod, smtp.m_User.c_str(), smtp.m_Password.c_str(), port)) {
            Log(Format("Failed to connect to email server %s: %s", server.c_str(),
                       session.GetLastCommandResponse().c_str()));
            return 1;
        }
        message.m_sXMailer = FillText(LoadText(StringId::SupportXMailer), {m_Context.DisplayVersion});
        if (session.SendMessage(message)) {
            Log(Format("Support Report E-Mail successfully sent to %s from %s with server %s on port %d",
                       m_Context.Recipient.c_str(), senders.front().c_str(), server.c_str(), port));
            session.Disconnect(true);
            return 0;
        }
        Log(Format("Failed to send the SMTP message, error: %s", session.GetLastCommandResponse().c_str()));
        session.Disconnect(true);
    } catch (const std::exception& error) {
        // The attachment could not be read, or no memory was left: the mail is not sent.
        Log(Format("Failed to send the SMTP message, error: %s", error.what()));
    }
    return 1;
}

std::string SupportArchivePath(const std::string& settingsFolder, time_t now) {
    struct tm local {};
    ::localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y_%m_%d", &local);
    return settingsFolder + "Mailvane_Support_" + date + ".zip";
}

std::string SupportReportBody(const std::string& supportId, const std::string& displayVersion,
                              const std::string& errorTime, const std::string& description) {
    return "\nSupportID: " + supportId + "\n\nVersion: " + displayVersion + " " +
           "\n\nDatum & Zeit des Fehlers: " + errorTime + "\n\nFehlerbeschreibung:\n\n" + description;
}

std::string BlankPasswordAttributes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // A name starts after a character that cannot be part of one.
        if (!IsNameChar(text[i]) || (i > 0 && IsNameChar(text[i - 1]))) {
            out += text[i++];
            continue;
        }
        size_t end = i;
        while (end < text.size() && IsNameChar(text[end]))
            ++end;
        out.append(text.substr(i, end - i));
        const std::string_view name = text.substr(i, end - i);
        i = end;
        if (!CUtility::ContainsNoCase(std::string(name), "password"))
            continue;
        size_t at = i;
        while (at < text.size() && IsBlank(text[at]))
            ++at;
        if (at >= text.size() || text[at] != '=')
            continue;
        ++at;
        while (at < text.size() && IsBlank(text[at]))
            ++at;
        out.append(text.substr(i, at - i));  // the blanks and '=' as they were
        if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
            const char quote = text[at];
            const size_t close = text.find(quote, at + 1);
            out += quote;
            out += quote;
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            while (at < text.size() && !IsBlank(text[at]) && text[at] != '>' && text[at] != '/')
                ++at;
            i = at;
        }
    }
    return out;
}

std::vector<std::string> SplitAddressList(const std::string& list) {
    std::vector<std::string> addresses;
    for (const std::string& token : SplitTokens(list, ";")) {
        const std::string_view address = TrimBlanksView(token);
        if (!address.empty())
            addresses.emplace_back(address);
    }
    return addresses;
}

std::string MakeSupportId() {
    return CUtility::GetUuidText();
}

std::string WarningMailBody(const WarningMail& mail, const std::string& versionText, const std::string& computerName,
                            time_t now) {
    struct tm local {};
    ::localtime_r(&now, &local);
    char time[64];
    std::strftime(time, sizeof time, "%d.%m.%Y %H:%M:%S\n", &local);
    switch (mail.Kind) {
        case 2:
            return FillText(LoadText(StringId::WarningFileLink), {mail.Text, mail.Detail});
        case 3:
            return FillText("%s %s was blocked by Tarvik Mailvane at %s.\n \r\n", {mail.Text, mail.Detail, time});
        case 4:
            return FillText(LoadText(StringId::WarningDeleted), {mail.Text});
        case 5:
            return FillText("%s %s was tried to download by Tarvik Mailvane %s at %s.\n \r\n",
                            {mail.Text, mail.Detail, versionText, time});
        case 6:
        case 7:
            return FillText("Account '%s'\r\n\r\n%s\r\n\r\nTarvik Mailvane %s at %s.\r\n",
                            {mail.Account, mail.Text, versionText, time});
        case 8:
            return FillText(
                "Account '%s', destination '%s'\r\n\r\n%s\r\n\r\nTarvik Mailvane %s at %s on machine %s.\r\n",
                {mail.Account, mail.Detail, mail.Text, versionText, time, computerName});
        default:
            return {};
    }
}

int SendWarningEmail(const CSMTPConfig& smtp, int timeoutSeconds, const WarningMail& mail,
                     const std::string& versionText, const std::string& computerName, CLogging* log, time_t now) {
    auto Log = [log](const std::string& text) {
        if (log)
            log->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
    };
    std::string recipient = mail.Recipient;
    if ((mail.Kind != 5 && mail.Kind != 8) || recipient.empty())
        recipient = smtp.m_Sender;
    Log(Format("SendWarningEmail: begin send warning  to %s", recipient.c_str()));
    const std::string body = WarningMailBody(mail, versionText, computerName, now);
    if (body.empty())
        return 1;
    // "host" or "host:port".
    std::string host = smtp.m_Server;
    int port = smtp.m_Port < 1 ? 25 : smtp.m_Port;
    if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = std::atoi(host.c_str() + colon + 1);
        host.erase(colon);
    }
    if (host.empty() || port < 1 || port > 65535) {
        Log("Warning Sender : Invalid SMTP server ");
        return 1;
    }
    try {
        CSMTPMessage message;
        message.SetCharset("utf-8");
        message.m_From = CSMTPAddress("Fetchwell Admin", smtp.m_Sender);
        message.AddRecipient(CSMTPAddress(recipient), CSMTPMessage::TO);
        message.m_sSubject = mail.Subject;
        message.SetPlainTextBody(body);
        CSMTPConnection session;
        session.m_nTimeout = timeoutSeconds * 1000;
        const bool login = smtp.m_Authenticate != 0;
        if (!session.Connect(host.c_str(), login ? smtp.m_AuthMethod : CSMTPConnection::AUTH_NONE,
                             login ? smtp.m_User.c_str() : nullptr, login ? smtp.m_Password.c_str() : nullptr, port)) {
            Log("Warning Sender : Failed to connect to email server : ");
            return 1;
        }
        const bool sent = session.SendMessage(message);
        if (!sent)
            Log(Format("Failed to send the SMTP message, error: %s", session.GetLastCommandResponse().c_str()));
        session.Disconnect(true);
        return sent ? 0 : 1;
    } catch (const std::exception& error) {
        Log(Format("Failed to send the SMTP message, error: %s", error.what()));
        return 1;
    }
}
