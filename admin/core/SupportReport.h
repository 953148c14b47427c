#pragma once
// The support report: the program's log, exception, dump and configuration files packed into a ZIP archive in the
// settings folder, and mailed with a description of the problem to the support recipient.
//
// The archive "Mailvane_Support_<yyyy_mm_dd>.zip" is made 0600 and names its entries below the settings folder;
// the walk that fills it follows no symbolic link and stays on the settings folder's file system; configuration
// files ("...config", "...xml") go in as copies with every password attribute blanked. The archive stays below
// kMaxArchiveSize: when the files do not fit, the newest go in first (PlanReportArchive), the log that no longer
// fits whole with its newest part, and what finds no room is left out; the mail says what was left out, and the log
// says it once the archive is written (a line written meanwhile would lengthen the log being packed). The mail
// goes from the first address the administrator typed to the recipient, over plain SMTP without a login, to the
// server of the model's SMTP settings or, as those are never filled, to the first mail exchanger of the
// recipient's domain, on the port of those settings (25). A report that was sent deletes its archive; one that was
// not keeps it. The settings folder may belong to another user (the service's): the archive is written in it only
// through the open folder and held open from its writing to the last byte of the mail, so what that user puts at
// its name meanwhile (a link to a file only root may read, say) is never sent.
//
// Threads: a report runs on one thread of the caller's choice (the support page runs it on a worker). It works on
// its own copy of what it needs (SupportReportContext) and touches neither the configuration model nor the user
// interface; its entries, the mail session's included, go to the log writer it is given, which must outlive it.
// A raised stop signal ends the mail session at once: the mail is not sent and the archive stays (logged).
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/core/MasterConfig.h"
#include "platform/Dns.h"
#include "platform/FileDescriptor.h"

class CLogging;
class CWorkerLog;
namespace platform {
class WorkerSignal;
}

// What a report needs of the program, taken on the user-interface thread.
struct SupportReportContext {
    std::string SettingsFolder;  // ending in '/'
    std::string Recipient;       // the support recipient
    std::string DisplayVersion;  // "1.0.0.612 x64"
    CSMTPConfig SMTP;            // the model's SMTP settings
    // The DNS server asked for the recipient's mail exchanger; an empty address asks the system's resolver.
    platform::DnsServer DnsServer{std::string(), 53};
    int TimeoutMs = 60000;  // the SMTP session's wait for each reply
    CLogging* Log = nullptr;
    // What Log points into, when the context made a log writer of its own (CTarvikMvaneApp::MakeSupportReportContext).
    std::shared_ptr<CWorkerLog> LogOwner;
    // Raised, the report stops sending (the page's worker's signal); may be null.
    const platform::WorkerSignal* Stop = nullptr;
    // Run with the archive's path once the archive is written, before the mail goes out; for tests.
    std::function<void(const std::string& archivePath)> ArchiveWritten;
};

enum class SupportReportResult {
    Sent,
    ArchiveNotCreated,  // nothing was sent
    MailNotSent,        // the archive stays in the settings folder
};

class CSupportReport {
  public:
    // The endings of the files the archive takes, in the order they are collected.
    static constexpr const char* kEndings[] = {"log", "exception", "dmp", "xml", "config"};
    static constexpr const char* kSubject = "Mailvane Support Report";
    // The largest configuration file copied; a larger one is left out (a copy must be read whole to be blanked).
    static constexpr size_t kMaxCopiedFile = 16 * 1024 * 1024;
    // The largest archive a report sends: the mail, with the archive in Base64, then stays below the 10 MB that
    // mail servers take by default.
    static constexpr uint64_t kMaxArchiveSize = 7000000;

    // A file the archive does not hold whole: a log of which only its newest `kept` bytes went in, or a file that
    // was left out (`kept` 0). `name` is its name in the archive.
    struct LeftOut {
        std::string name;
        uint64_t size = 0;
        uint64_t kept = 0;
    };

    explicit CSupportReport(SupportReportContext context);

    // Builds the archive (replacing one of the same day) and mails it with the body of the report.
    SupportReportResult SendSupportReport(const std::string& supportId, const std::string& sender,
                                          const std::string& errorTime, const std::string& description,
                                          time_t now = ::time(nullptr));
    // The archive of the last report, for the page's messages.
    const std::string& ArchivePath() const { return m_ArchivePath; }
    // What the last archive left out, in the order it was met.
    const std::vector<LeftOut>& LeftOutFiles() const { return m_LeftOut; }

    // Packs the files of the settings folder into the archive at `path`, which must not exist yet, or is opened
    // for adding when it could not be removed. False, after logging why, when no archive was written. The archive
    // written is held open for the mail.
    bool CreateArchive(const std::string& path);
    // Sends the mail with the attachment (opened without following a link); 0 when it was sent, 1 otherwise (the
    // log says why).
    int SendSupportMail(const std::string& subject, const std::string& sender, const std::string& body,
                        const std::string& attachment);
    // The same with the attachment's file open as `file` and named after `attachment`, whose name is not opened.
    int SendSupportMail(const std::string& subject, const std::string& sender, const std::string& body,
                        const std::string& attachment, const platform::FileDescriptor& file);

  private:
    void Log(const std::string& text) const;
    // Whether the caller has raised the stop signal.
    bool Stopped() const;

    SupportReportContext m_Context;
    std::string m_ArchivePath;
    // The archive the last CreateArchive wrote, open until the mail has gone.
    platform::FileDescriptor m_ArchiveFile;
    std::vector<LeftOut> m_LeftOut;
};

// One file a report could take: its size, its kind, when it was last written, and what its entry costs the
// archive beyond its bytes. Only a log may go in by its newest part.
struct ReportFile {
    enum class Kind { Configuration, Crash, Log };  // crash: an exception report or a dump
    uint64_t size = 0;
    Kind kind = Kind::Log;
    time_t written = 0;
    uint64_t overhead = 0;
};
// How many bytes of each file the archive takes so that all, with their entries, fit `budget`. The newest files
// come first: the configuration files, then the crash reports and dumps, newest first, then the logs from the
// newest back (newest day first). In that order each file goes in whole while it fits what is left; a log that
// does not takes its newest part of what is left, and any other file that does not is left out, what is left then
// going on to the next. A file is whole when its number is its size.
std::vector<uint64_t> PlanReportArchive(const std::vector<ReportFile>& files, uint64_t budget);
// The lines the mail's body ends with when the archive left something out (under German labels, as the body's);
// empty when it holds everything whole.
std::string LeftOutText(const std::vector<CSupportReport::LeftOut>& leftOut);

// "<settings folder>Mailvane_Support_<local date as %Y_%m_%d>.zip".
std::string SupportArchivePath(const std::string& settingsFolder, time_t now);
// The mail's body: the support id, the version line ("Version: <display version> " with an empty second field),
// the time of the error and the description as typed, under German labels whatever the program's language.
std::string SupportReportBody(const std::string& supportId, const std::string& displayVersion,
                              const std::string& errorTime, const std::string& description);
// The text with the value of every attribute whose name holds "password" (in any case) made empty. Works on text
// that is no well-formed XML too: a value without its closing quote is blanked to the end, an unquoted one to the
// next blank or '>'. Everything else stays byte for byte.
std::string BlankPasswordAttributes(std::string_view text);
// The addresses of a list the page accepts ("a@b.example;c@d.example"), trimmed, empty ones left out.
std::vector<std::string> SplitAddressList(const std::string& list);
// A new support id: the text form of a new UUID, 36 characters.
std::string MakeSupportId();

// The warning mail the program carries and never sends: a text by warning kind (2 to 8) through the model's SMTP
// settings (their server, optionally "host:port"; a login only when their authenticate flag is set), with the
// session time-out `timeoutSeconds` and the sender "Fetchwell Admin" at the settings' sender address. The
// recipient is that sender address for every kind but 5 and 8, and for those when none is given. 0 when the mail
// was sent, 1 otherwise.
struct WarningMail {
    std::string Recipient;
    std::string Subject;
    int Kind = 0;
    std::string Text;     // what happened
    std::string Detail;   // a file, a message's sender or a destination, by kind
    std::string Account;  // kinds 6 to 8
};
int SendWarningEmail(const CSMTPConfig& smtp, int timeoutSeconds, const WarningMail& mail,
                     const std::string& versionText, const std::string& computerName, CLogging* log,
                     time_t now = ::time(nullptr));
// The body of a warning mail; empty for a kind outside 2 to 8.
std::string WarningMailBody(const WarningMail& mail, const std::string& versionText, const std::string& computerName,
                            time_t now);
