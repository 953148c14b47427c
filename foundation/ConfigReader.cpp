// CServerConfig::LoadServiceScheduleXML: the service's reader of "TarvikMailvane.config". It runs once at start-up,
// before any worker thread, and fills the settings, the account table and the task list.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "foundation/AccountsManager.h"
#include "foundation/ConfigFormat.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/POP3Password.h"
#include "foundation/ServerConfig.h"
#include "foundation/TasksManager.h"
#include "foundation/Utility.h"
#include "foundation/XmlErrorText.h"
#include "platform/ErrorText.h"
#include "platform/OwnedFolder.h"
#include "platform/Xml.h"

namespace {

using platform::XmlNode;

class Reader {
  public:
    explicit Reader(CLogging* log) : m_pLogging(log) {}

    void Write(const std::string& text) const {
        if (m_pLogging)
            m_pLogging->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
    }

    // The items of one element: absent ones leave the field as it is.
    static void ReadBool(const XmlNode& node, const char* name, bool& field) {
        if (auto value = node.Attribute(name))
            field = configformat::TextToBool(*value);
    }
    static void ReadInt(const XmlNode& node, const char* name, int& field) {
        if (auto value = node.Attribute(name))
            field = configformat::TextToInt(*value);
    }
    static void ReadText(const XmlNode& node, const char* name, std::string& field) {
        if (auto value = node.Attribute(name))
            field = *value;
    }

    // The element text of the first match of a path.
    static std::optional<std::string> ElementText(const platform::XmlDocument& doc, const char* path) {
        if (XmlNode node = doc.SelectSingleNode(path))
            return node.Text();
        return std::nullopt;
    }

  private:
    CLogging* m_pLogging;
};

// A folder text as the service keeps it: ending in '/'. A trailing '\' of a file made on Windows becomes '/'.
std::string FolderText(std::string folder) {
    if (folder.empty())
        return folder;
    if (folder.back() == '\\')
        folder.back() = '/';
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

// Makes a missing drop folder the way it must be to hold mailbox folders safely: sticky, so that the mail server,
// which writes drop files into it, can neither rename nor replace a folder it does not own; owned by the user the
// service runs as; writable by the group of the folder above it, which is meant to be the mail server's.
void MakeStoreFolder(const std::string& folder, const Reader& reader) {
    if (folder.empty() || CUtility::DirectoryExists(folder))
        return;
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (::mkdir(path.c_str(), 0700) != 0) {
        reader.Write(
            Format("The drop folder %s cannot be made: %s", folder.c_str(), platform::ErrnoText(errno).c_str()));
        return;
    }
    const size_t slash = path.rfind('/');
    struct stat parent {};
    if (slash != std::string::npos && ::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &parent) == 0 &&
        ::chown(path.c_str(), static_cast<uid_t>(-1), parent.st_gid) != 0)
        reader.Write(Format("The group of the drop folder %s cannot be set: %s", folder.c_str(),
                            platform::ErrnoText(errno).c_str()));
    ::chmod(path.c_str(), 01770);
    reader.Write(
        Format("The drop folder %s was made with mode 1770; its group must be the mail server's", folder.c_str()));
}

}  // namespace

int CServerConfig::LoadServiceScheduleXML(const ConfigLoadContext& context) {
    const std::string path = configformat::ConfigFilePath(context.SettingsFolder);
    InitDefaultDestinationHeaders();
    ResetForLoad(context);
    const time_t now = context.Now ? context.Now : time(nullptr);
    Reader reader(context.Log);

    if (!CUtility::FileExists(path)) {
        // Defaults only. Accounts that are already in the table get the default schedule block.
        if (context.Accounts) {
            struct tm local {};
            localtime_r(&now, &local);
            const std::string timeOfDay = Format("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
            for (int i = 0; i < context.Accounts->GetCount(); ++i)
                context.Accounts->GetAt(i)->m_Schedule.SetDefaults(timeOfDay);
        }
        CreateAutoUpdateTask(context, now);
        return 0;
    }

    platform::XmlDocument doc;
    if (!doc.LoadFile(path)) {
        reader.Write(Format("Error loading XML document file %s :", path.c_str()) +
                     GetXMLParseErrorText(doc.GetParseError()));
        m_LoadProblem = DescribeXMLParseError(doc.GetParseError());
        return 1;
    }

    try {
        ReadDocument(doc, context);
    } catch (...) {
        reader.Write("TarvikMailvane Schedule Dialog : MSXML EXCEPTION (LoadServiceScheduleXML)!");
    }
    // The drop delivery records every envelope recipient in an x-receiver line: always a destination field, also
    // when the read stopped part-way. Appended as it is, after the defaults.
    AddReceiverDestinationHeader();

    CreateAutoUpdateTask(context, now);
    return 0;
}

void CServerConfig::ReadDocument(const platform::XmlDocument& doc, const ConfigLoadContext& context) {
    using namespace configformat;
    Reader reader(context.Log);

    // The password form follows the version of the program that wrote the file.
    const int passwordVersion = PasswordVersion(Reader::ElementText(doc, kPathAdminVersion).value_or(""));

    if (XmlNode update = doc.SelectSingleNode(kPathAutoUpdate)) {
        Reader::ReadBool(update, kUpdateCheck, m_UpdateCheck);
        Reader::ReadBool(update, kUpdateEmail, m_UpdateEmail);
        Reader::ReadBool(update, kUpdateDwnld, m_UpdateDwnld);
        Reader::ReadBool(update, kUpdateInstall, m_UpdateInstall);
    }
    m_ConfigLoaded = true;

    if (XmlNode outbound = doc.SelectSingleNode(kPathOutbound)) {
        Reader::ReadBool(outbound, kUseOutboundPop3, UseOutboundPop3);
        Reader::ReadText(outbound, kServerIP, ServerIP);
        // An absent port is the POP3 port; an explicit one, 0 included, is kept for the range test below.
        if (auto port = outbound.Attribute(kServerPort)) {
            ServerPort = TextToInt(*port);
            m_ServerPortText = *port;
        }
        Reader::ReadInt(outbound, kQueueCheckTime, m_QueueCheckTime);
        Reader::ReadBool(outbound, kUseSSL, UseSSL);
        if (UseSSL)
            reader.Write("UseSSL is set in the configuration, but the POP3 gateway speaks plain POP3 only");

        if (!CUtility::DirectoryExists(m_StoreFolder))
            reader.Write(Format("\n detected IIS Store folder %s ", m_StoreFolder.c_str()));
        if (auto store = outbound.Attribute(kStoreFolder); store && !store->empty())
            m_StoreFolder = FolderText(*store);
        reader.Write(Format("\n Email Store folder %s ", m_StoreFolder.c_str()));
    }

    if (ServerIP.empty()) {
        reader.Write("No POP3 server set. in config");
        if (!context.ComputerName.empty())
            ServerIP = context.ComputerName;
        else
            UseOutboundPop3 = false;
    }
    if (auto port = TakePortFromAddress(ServerIP, ServerPort))
        m_ServerPortText = *port;
    reader.Write(Format("POP3 server set to %s : port %d", ServerIP.c_str(), static_cast<int>(ServerPort)));

    MakeStoreFolder(m_StoreFolder, reader);
    const std::vector<XmlNode> mailboxes = doc.SelectNodes(kPathMailbox);
    for (size_t j = 0; j < mailboxes.size(); ++j)
        ReadMailbox(mailboxes[j], static_cast<int>(j), passwordVersion, context);
    WarnWhenStoreFolderIsNotSticky(context);

    if (auto text = Reader::ElementText(doc, kPathLogUseArchiving))
        m_LogUseArchiving = TextToBool(*text);
    if (auto text = Reader::ElementText(doc, kPathLogLevel))
        LogLevel = TextToInt(*text);
    if (auto text = Reader::ElementText(doc, kPathLogArchiveFolder); text && !text->empty())
        m_LogArchiveFolder = FolderText(*text);
    if (auto text = Reader::ElementText(doc, kPathLogArchivingPeriod))
        m_LogArchivingPeriod = TextToInt(*text);
    if (auto text = Reader::ElementText(doc, kPathArchivingUseArchiving))
        m_UseArchiving = TextToBool(*text);
    if (auto text = Reader::ElementText(doc, kPathArchivingPeriod))
        m_ArchivingPeriod = TextToInt(*text);
    if (auto text = Reader::ElementText(doc, kPathArchivingKeepDaily))
        m_ArchiveKeepDaily = TextToBool(*text);
    if (auto text = Reader::ElementText(doc, kPathArchivingDelete))
        m_ArchiveDelete = TextToBool(*text);
    if (auto text = Reader::ElementText(doc, kPathArchivingFolder); text && !text->empty())
        m_ArchiveFolder = FolderText(*text);
}

void CServerConfig::ReadMailbox(const platform::XmlNode& mailbox, int position, int passwordVersion,
                                const ConfigLoadContext& context) {
    using namespace configformat;
    Reader reader(context.Log);

    const std::string address = mailbox.Attribute(kDestination).value_or("");
    const DestinationProblem problem = CheckDestination(address);
    if (problem == DestinationProblem::CannotNameFolder) {
        reader.Write(
            Format("Mailbox %d of the configuration file is skipped: its destination is missing or cannot "
                   "name a mailbox folder",
                   position + 1));
        return;
    }

    auto account = std::make_unique<CAccounts>(address);
    account->m_Address = address;
    account->m_DomainMatch = 0;
    account->m_Index = position;

    const std::string fallback = m_StoreFolder + account->m_MailboxName + "/";
    const std::string configured = mailbox.Attribute(kDataDir).value_or("");
    const std::string dataFolder = configured.empty() ? fallback : FolderText(configured);

    // The account keeps one folder: the data folder, or the fallback when the data folder cannot be made.
    std::string folder = dataFolder;
    if (!CUtility::DirectoryExists(dataFolder) && ::mkdir(dataFolder.c_str(), 0700) != 0) {
        const int dataError = errno;
        if (dataFolder == fallback) {
            reader.Write(platform::ErrnoText(dataError));
        } else {
            folder = fallback;
            reader.Write(Format("Data folder %s of account %s cannot be created (%s); its mail is kept in %s",
                                dataFolder.c_str(), account->m_MailboxName.c_str(),
                                platform::ErrnoText(dataError).c_str(), folder.c_str()));
            if (!CUtility::DirectoryExists(fallback) && ::mkdir(fallback.c_str(), 0700) != 0)
                reader.Write(platform::ErrnoText(errno));
        }
    }
    account->SetDataFolder(folder);
    reader.Write(Format("Loading acount %s mailbox %s", account->m_MailboxName.c_str(), folder.c_str()));
    if (problem == DestinationProblem::NotEmailAddress)
        reader.Write(Format("Account %s never receives mail: its address is not an e-mail address the filing matches",
                            address.c_str()));

    std::string why;
    if (auto password = mailbox.Attribute(kPassword)) {
        if (PasswordsAreBase64(passwordVersion)) {
            if (!IsBase64Text(*password))
                why = "its attribute is not valid Base64";
            std::string decoded = CUtility::Base64DecodeText(*password);
            // The password ends at the first zero byte.
            const size_t end = decoded.find('\0');
            account->m_Password.assign(decoded, 0, end);
            WipeString(decoded);
        } else {
            account->m_Password = *password;
        }
        WipeString(*password);
    }
    // Said once at load, naming the account and never the password: otherwise the account only ever fails to log in.
    if (why.empty())
        why = POP3PasswordProblemText(CheckPOP3Password(account->m_Password));
    if (!why.empty())
        reader.Write(Format("Account %s can never log in over POP3: its password cannot be sent (%s)", address.c_str(),
                            why.c_str()));

    if (context.Accounts)
        context.Accounts->Add(std::move(account));
}

void CServerConfig::WarnWhenStoreFolderIsNotSticky(const ConfigLoadContext& context) const {
    if (!context.Accounts)
        return;
    bool inside = false;
    for (int i = 0; i < context.Accounts->GetCount() && !inside; ++i)
        inside = platform::IsBelowFolder(context.Accounts->GetAt(i)->GetDataFolder(), m_StoreFolder);
    struct stat st {};
    if (!inside || ::stat(m_StoreFolder.c_str(), &st) != 0 || (st.st_mode & S_ISVTX))
        return;
    Reader(context.Log)
        .Write(
            Format("The drop folder %s holds mailbox folders but is not sticky: whoever may write drop files into it "
                   "can rename or replace them. Make it sticky (chmod 1770) and owned by the user the service runs as",
                   m_StoreFolder.c_str()));
}
