#pragma once
// The configuration file "TarvikMailvane.config": its names, value forms and defaults, shared by the service's
// reader and the administration program's writer so that both speak exactly the same file.
//
// The file lies in the settings folder. It is an XML 1.0 document in UTF-8 without declaration, comments or
// whitespace text, rooted at TARVIK:
//
//   TARVIK
//     MailvaneVersion          text: version of the service program
//     AdminVersion             text: version of the administration program that wrote the file
//     AutoUpdate               attributes UpdateCheck, UpdateDwnld, UpdateEmail, UpdateInstall
//     POP3/Outbound            attributes UseOutboundPop3, ServerIP, ServerPort, UseSSL, StoreFolder, QueueCheckTime
//     accounts/mailbox*        attributes destination, datadir, password, isdomain
//     Log/...                  read only (never written): UseArchiving, LogLevel, ArchiveFolder, ArchivingPeriod
//     Archiving/...            read only (never written): UseArchiving, ArchivingPeriod, ArchivingKeepDaily,
//                              ArchivingDelete, ArchivingFolder
//
// An absent element or attribute leaves the reader's default; unknown ones are ignored. The file holds the POP3
// passwords, so the writer creates it with mode 0600 (through a temporary file and a rename) and never wider.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace configformat {

// --- the file ---
inline constexpr const char* kFileName = "TarvikMailvane.config";
inline constexpr const char* kFileNameFormat = "%sTarvikMailvane.config";  // from the settings folder
// The name an unreadable file is moved to: settings folder, local time in kBackupTimeFormat.
inline constexpr const char* kBackupFileNameFormat = "%sTarvikMailvane_backup_%s.config";
inline constexpr const char* kBackupTimeFormat = "%Y-%m-%d_%H-%M-%S";
inline constexpr mode_t kFileMode = 0600;

// --- elements ---
inline constexpr const char* kRoot = "TARVIK";
inline constexpr const char* kMailvaneVersion = "MailvaneVersion";
inline constexpr const char* kAdminVersion = "AdminVersion";
inline constexpr const char* kAutoUpdate = "AutoUpdate";
inline constexpr const char* kPOP3 = "POP3";
inline constexpr const char* kOutbound = "Outbound";
inline constexpr const char* kAccounts = "accounts";
inline constexpr const char* kMailbox = "mailbox";
inline constexpr const char* kLog = "Log";
inline constexpr const char* kArchiving = "Archiving";

// --- attributes of AutoUpdate ---
inline constexpr const char* kUpdateCheck = "UpdateCheck";
inline constexpr const char* kUpdateDwnld = "UpdateDwnld";
inline constexpr const char* kUpdateEmail = "UpdateEmail";
inline constexpr const char* kUpdateInstall = "UpdateInstall";

// --- attributes of Outbound ---
inline constexpr const char* kUseOutboundPop3 = "UseOutboundPop3";
inline constexpr const char* kServerIP = "ServerIP";
inline constexpr const char* kServerPort = "ServerPort";
inline constexpr const char* kUseSSL = "UseSSL";
inline constexpr const char* kStoreFolder = "StoreFolder";
inline constexpr const char* kQueueCheckTime = "QueueCheckTime";

// --- attributes of mailbox ---
inline constexpr const char* kDestination = "destination";
inline constexpr const char* kDataDir = "datadir";
inline constexpr const char* kPassword = "password";
inline constexpr const char* kIsDomain = "isdomain";

// --- children of Log and Archiving (element text) ---
inline constexpr const char* kUseArchiving = "UseArchiving";
inline constexpr const char* kLogLevel = "LogLevel";
inline constexpr const char* kArchiveFolder = "ArchiveFolder";
inline constexpr const char* kArchivingPeriod = "ArchivingPeriod";
inline constexpr const char* kArchivingKeepDaily = "ArchivingKeepDaily";
inline constexpr const char* kArchivingDelete = "ArchivingDelete";
inline constexpr const char* kArchivingFolder = "ArchivingFolder";

// --- the paths the readers look up, from the document node ---
inline constexpr const char* kPathAdminVersion = "TARVIK/AdminVersion";
inline constexpr const char* kPathAutoUpdate = "TARVIK/AutoUpdate";
inline constexpr const char* kPathOutbound = "TARVIK/POP3/Outbound";
inline constexpr const char* kPathMailbox = "TARVIK/accounts/mailbox";
inline constexpr const char* kPathLogUseArchiving = "TARVIK/Log/UseArchiving";
inline constexpr const char* kPathLogLevel = "TARVIK/Log/LogLevel";
inline constexpr const char* kPathLogArchiveFolder = "TARVIK/Log/ArchiveFolder";
inline constexpr const char* kPathLogArchivingPeriod = "TARVIK/Log/ArchivingPeriod";
inline constexpr const char* kPathArchivingUseArchiving = "TARVIK/Archiving/UseArchiving";
inline constexpr const char* kPathArchivingPeriod = "TARVIK/Archiving/ArchivingPeriod";
inline constexpr const char* kPathArchivingKeepDaily = "TARVIK/Archiving/ArchivingKeepDaily";
inline constexpr const char* kPathArchivingDelete = "TARVIK/Archiving/ArchivingDelete";
inline constexpr const char* kPathArchivingFolder = "TARVIK/Archiving/ArchivingFolder";

// --- password forms ---
// Files whose AdminVersion ends in a number up to kLastClearPasswordVersion hold clear passwords; from
// kFirstBase64PasswordVersion on every password attribute is Base64. The writer always writes Base64, so the
// fourth number of the administration program's version must be at least kFirstBase64PasswordVersion.
inline constexpr int kLastClearPasswordVersion = 610;
inline constexpr int kFirstBase64PasswordVersion = 611;

// --- defaults of the service's reader ---
inline constexpr int kDefaultLogLevel = 3;
inline constexpr int kDefaultUseArchiving = 1;
inline constexpr int kDefaultArchivingPeriod = 1;
inline constexpr int kDefaultArchivingKeepDaily = 1;
inline constexpr int kDefaultArchivingDelete = 0;
inline constexpr int kDefaultLogUseArchiving = 1;
inline constexpr int kDefaultLogArchivingPeriod = 0;
inline constexpr int kDefaultQueueCheckTime = 2;
inline constexpr int kDefaultServerPort = 110;  // also when the file names no port
inline constexpr int kMaxServerPort = 65535;
// The ports the POP3 gateway can listen on (port 0 would be one nobody knows): the service refuses any other, so
// the administration program's Advanced page, its start questions and tarvik-config take the same range.
inline constexpr int kMinListenPort = 1;
inline constexpr bool IsListenPort(int64_t port) {
    return port >= kMinListenPort && port <= kMaxServerPort;
}
inline constexpr const char* kArchiveFolderName = "Archive";  // below the settings folder

// --- value forms ---

// Integer as read: C atoi's rule (leading white space, an optional sign, the leading digits; no digits give 0),
// except that a number beyond int's range gives INT_MAX or INT_MIN instead of overflowing.
int TextToInt(std::string_view text);
// Integer as written: "%d".
std::string IntToText(int value);

// Boolean as read: "false" in any letter case is false, every other text (the empty one too) is true.
bool TextToBool(std::string_view text);
// Boolean as written: "true" or "false".
const char* BoolToText(bool value);

// The password version of an AdminVersion text: the number after its last '.', or the whole text without one.
int PasswordVersion(std::string_view adminVersion);
// Whether a text is Base64 as the writer stores passwords: groups of four alphabet characters, the last one
// padded with '=' where it holds fewer bytes, nothing else.
bool IsBase64Text(std::string_view text);
// Whether the password attributes of a file with this password version are Base64.
inline bool PasswordsAreBase64(int passwordVersion) {
    return passwordVersion > kLastClearPasswordVersion;
}

// A version as written: four numbers joined by '.', most significant first ("1.1.2.627").
std::string VersionText(unsigned major, unsigned minor, unsigned build, unsigned revision);

// The file's path in a settings folder that ends in '/'.
std::string ConfigFilePath(const std::string& settingsFolder);

// Whether the service can use an account's address (the mailbox's destination attribute). It skips an address
// that cannot name the account's mailbox folder below the drop folder (empty, "." or "..", or holding a '/' or a
// control character), and files no mail for one that the filing can never match (recipient::FilingCanMatch: no
// e-mail address, or a list of them). The administration program refuses both for an account.
enum class DestinationProblem { None, CannotNameFolder, NotEmailAddress };
DestinationProblem CheckDestination(const std::string& address);

// The POP3 gateway's address and port as both programs take them from the file: a port outside 0 to
// kMaxServerPort is taken from an address written with its port ("address:port"), which then loses it; without
// one the port stays as it is, and the service refuses to listen on it rather than listen somewhere nobody asked
// for. The text after the colon when it gave the port, else nothing.
std::optional<std::string> TakePortFromAddress(std::string& serverIP, int64_t& serverPort);

}  // namespace configformat
