#include "admin/core/MasterConfig.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "admin/core/ConfigLock.h"
#include "admin/core/StringTable.h"
#include "foundation/ConfigFormat.h"
#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/StringSearch.h"
#include "foundation/Utility.h"
#include "foundation/XmlErrorText.h"
#include "mailstore/Destinations.h"
#include "platform/AsciiCase.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/FolderFile.h"
#include "platform/FullIo.h"
#include "platform/PathText.h"
#include "platform/ReplaceFile.h"
#include "platform/Xml.h"

namespace {

using platform::EqualNoCase;
using platform::XmlNode;

// A folder text as the program keeps it: ending in '/'. A trailing '\' of a file made on Windows becomes '/'.
std::string FolderText(std::string folder) {
    if (!folder.empty() && folder.back() == '\\')
        folder.back() = '/';
    return platform::WithSlash(std::move(folder));
}

std::string DomainOf(const std::string& address) {
    const size_t at = address.find('@');
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

std::optional<std::string> ElementText(const platform::XmlDocument& doc, const char* path) {
    if (XmlNode node = doc.SelectSingleNode(path))
        return node.Text();
    return std::nullopt;
}

// What the administrator knows an item of the file by: the label of its field, without the colon; an item no
// field shows keeps its name in the file.
std::string FieldLabel(const char* item) {
    using admintext::StringId;
    using namespace configformat;
    const struct {
        const char* item;
        StringId label;
    } kLabels[] = {
        {kServerIP, StringId::UseFollowingIp},     {kServerPort, StringId::PortLabel},
        {kStoreFolder, StringId::DropFolderLabel}, {kDestination, StringId::EmailAddressLabel},
        {kDataDir, StringId::AccountFolderLabel},  {kPassword, StringId::PasswordLabel},
    };
    for (const auto& entry : kLabels) {
        if (std::string_view(entry.item) != item)
            continue;
        std::string label = admintext::LoadText(entry.label);
        while (!label.empty() && (label.back() == ':' || label.back() == ' '))
            label.pop_back();
        return label;
    }
    return item;
}

// An item of the file as a message names it.
std::string ItemName(const char* item) {
    return "'" + FieldLabel(item) + "'";
}

// An item read from an attribute: absent ones leave the field as it is.
void ReadBool(const XmlNode& node, const char* name, int& field) {
    if (auto value = node.Attribute(name))
        field = configformat::TextToBool(*value) ? 1 : 0;
}

// The SHA-256 digest of a file's bytes, in hex: what tells whether the file is still the one the model knows.
std::string Digest(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "?";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace

// --- CSMTPConfig ---

CSMTPConfig::CSMTPConfig(const std::string& spare, int authMethod, const std::string& user, const std::string& password,
                         const std::string& server, const std::string& sender, int port, int authenticate,
                         int connectOption, int spareInt)
    : m_Spare(spare),
      m_AuthMethod(authMethod),
      m_User(user),
      m_Password(password),
      m_Server(server),
      m_Sender(sender),
      m_Port(port),
      m_Authenticate(authenticate),
      m_ConnectOption(connectOption),
      m_SpareInt(spareInt) {}

CSMTPConfig::~CSMTPConfig() {
    Reset();
}

void CSMTPConfig::Reset() {
    WipeString(m_Password);
    m_Spare.clear();
    m_AuthMethod = 0;
    m_User.clear();
    m_Server.clear();
    m_Sender.clear();
    m_Port = 25;
    m_Authenticate = 0;
    m_ConnectOption = 0;
    m_SpareInt = 0;
}

// --- admin::CAccounts ---

namespace admin {

CAccounts::CAccounts(const std::string& address) : m_Destination(address), m_sAccountName(address), m_UID(address) {
    std::replace(m_sAccountName.begin(), m_sAccountName.end(), '@', '_');
    std::replace(m_sAccountName.begin(), m_sAccountName.end(), '.', '_');
}

CAccounts::~CAccounts() {
    WipeString(m_PWD);
}

void CAccounts::SplitDestination() {
    m_DomainList = SplitTokens(m_Destination, ";");
}

bool CAccounts::IsDomainInList(const std::string& address) {
    if (m_DomainList.empty())
        SplitDestination();
    const std::string domain = DomainOf(address);
    return std::any_of(m_DomainList.begin(), m_DomainList.end(),
                       [&](const std::string& entry) { return EqualNoCase(entry, domain); });
}

bool CAccounts::HasObject(const std::string& name) const {
    return FindObjectPosition(name) >= 0;
}

const std::string* CAccounts::FindObject(const std::string& name) const {
    const int position = FindObjectPosition(name);
    return position < 0 ? nullptr : &m_Objects[static_cast<size_t>(position)];
}

int CAccounts::FindObjectPosition(const std::string& name) const {
    for (size_t i = 0; i < m_Objects.size(); ++i)
        if (m_Objects[i] == name)
            return static_cast<int>(i);
    return -1;
}

bool CAccounts::HasEnabledService(int type) const {
    return std::any_of(m_Services.begin(), m_Services.end(),
                       [type](const _EmailService& service) { return service.m_Type == type && service.m_Enabled; });
}

}  // namespace admin

// --- CMasterConfig ---

CMasterConfig::CMasterConfig() : m_StoreFolder(CUtility::GetIISDropDirectory()) {}

std::string CMasterConfig::DefaultDropFolder() {
    return CUtility::GetIISDropDirectory();
}

CMasterConfig::~CMasterConfig() = default;

void CMasterConfig::Write(const std::string& text) const {
    if (m_pLogging)
        m_pLogging->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
}

void CMasterConfig::SetReaderDefaults(const std::string& settingsFolder) {
    using namespace configformat;
    m_ArchiveFolder = settingsFolder + kArchiveFolderName;
    m_LogArchiveFolder = settingsFolder + kArchiveFolderName;
    m_ArchiveKeepDaily = kDefaultArchivingKeepDaily;
    m_ArchiveDelete = kDefaultArchivingDelete;
    m_UseArchiving = kDefaultUseArchiving;
    m_ArchivingPeriod = kDefaultArchivingPeriod;
    m_LogLevel = kDefaultLogLevel;
    m_LogUseArchiving = kDefaultLogUseArchiving;
    m_ServerPort = kDefaultServerPort;
}

int CMasterConfig::LoadConfigXML(const std::string& settingsFolder, const admin::CConfigLock* lock) {
    const std::string path = configformat::ConfigFilePath(settingsFolder);
    SetReaderDefaults(settingsFolder);
    m_LastLoadError.clear();
    m_LastLoadUnreadable = false;

    // Through the folder, as the folder holds it: the folder may be the service user's.
    platform::FileDescriptor ownFolder;
    if (!lock) {
        ownFolder.Reset(platform::OpenFolder(settingsFolder));
        if (!ownFolder && errno != ENOENT) {
            m_LastLoadError = std::strerror(errno);
            m_LastLoadUnreadable = true;
            Write(Format("Error loading XML document file %s : %s", path.c_str(), m_LastLoadError.c_str()));
            return 1;
        }
    }
    const int folder = lock ? lock->Folder() : ownFolder.Get();
    std::string text;
    int error = ENOENT;
    std::string why;
    if (folder >= 0 &&
        !platform::ReadFolderFileAt(folder, configformat::ConfigFilePath(""), text, platform::XmlDocument::kMaxFileSize,
                                    error, why) &&
        error != ENOENT) {
        m_LastLoadError = why;
        m_LastLoadUnreadable = true;
        Write(Format("Error loading XML document file %s : %s", path.c_str(), why.c_str()));
        return 1;
    }
    if (error == ENOENT) {
        m_KnownFile = std::string();
        m_bLoaded = 1;
        return 0;
    }
    m_KnownFile = Digest(text);

    platform::XmlDocument doc;
    const bool parsed = doc.LoadMemory(text);
    WipeString(text);
    if (!parsed) {
        m_LastLoadError = GetXMLParseErrorText(doc.GetParseError());
        Write(Format("Error loading XML document file %s :", path.c_str()) + m_LastLoadError);
        while (!m_LastLoadError.empty() && m_LastLoadError.back() == '\n')
            m_LastLoadError.pop_back();
        return 1;
    }

    // What is read lands in the model only when the whole file was read: a read that stops part-way leaves the
    // defaults, so the start-up moves the file aside before anything could save over it. Every item the reader
    // sets that SetReaderDefaults does not reset is kept here.
    const int useOutboundPop3 = m_UseOutboundPop3;
    const std::string serverIP = m_ServerIP;
    const int useSSL = m_UseSSL;
    const std::string storeFolder = m_StoreFolder;
    const int queueCheckTime = m_QueueCheckTime;
    const int logArchivingPeriod = m_LogArchivingPeriod;
    const int updates[4] = {m_UpdateCheck, m_UpdateDwnld, m_UpdateEmail, m_UpdateInstall};
    const size_t accounts = m_Accounts.size();
    try {
        ReadDocument(doc);
    } catch (const std::exception&) {
        m_Accounts.resize(accounts);
        SetReaderDefaults(settingsFolder);
        m_UseOutboundPop3 = useOutboundPop3;
        m_ServerIP = serverIP;
        m_UseSSL = useSSL;
        m_StoreFolder = storeFolder;
        m_QueueCheckTime = queueCheckTime;
        m_LogArchivingPeriod = logArchivingPeriod;
        m_UpdateCheck = updates[0];
        m_UpdateDwnld = updates[1];
        m_UpdateEmail = updates[2];
        m_UpdateInstall = updates[3];
        m_LastLoadError = "the file was read only in part";
        Write(Format("Error reading XML document file %s : %s", path.c_str(), m_LastLoadError.c_str()));
        return 1;
    }
    m_bLoaded = 1;
    return 0;
}

void CMasterConfig::ReadDocument(const platform::XmlDocument& doc) {
    using namespace configformat;

    const bool base64 = PasswordsAreBase64(PasswordVersion(ElementText(doc, kPathAdminVersion).value_or("")));

    if (XmlNode outbound = doc.SelectSingleNode(kPathOutbound)) {
        ReadBool(outbound, kUseOutboundPop3, m_UseOutboundPop3);
        if (auto value = outbound.Attribute(kServerIP))
            m_ServerIP = *value;
        if (auto value = outbound.Attribute(kServerPort))
            m_ServerPort = TextToInt(*value);
        ReadBool(outbound, kUseSSL, m_UseSSL);
        if (auto value = outbound.Attribute(kStoreFolder); value && !value->empty())
            m_StoreFolder = FolderText(*value);
        if (auto value = outbound.Attribute(kQueueCheckTime); value && !value->empty())
            m_QueueCheckTime = TextToInt(*value);
    }

    // Without a bind address the gateway switch stays as the file has it: the receive page asks for an address,
    // and the next save keeps what the administrator chose.
    if (m_ServerIP.empty())
        Write("No POP3 server set.");

    // Read as the service reads it: a port out of range stays, so that the page shows what the service will use
    // and the service page asks before it starts the service with it.
    TakePortFromAddress(m_ServerIP, m_ServerPort);

    if (XmlNode update = doc.SelectSingleNode(kPathAutoUpdate)) {
        ReadBool(update, kUpdateCheck, m_UpdateCheck);
        ReadBool(update, kUpdateDwnld, m_UpdateDwnld);
        ReadBool(update, kUpdateEmail, m_UpdateEmail);
        ReadBool(update, kUpdateInstall, m_UpdateInstall);
    }

    const std::vector<XmlNode> mailboxes = doc.SelectNodes(kPathMailbox);
    for (size_t i = 0; i < mailboxes.size(); ++i) {
        const XmlNode& mailbox = mailboxes[i];
        // The writer always writes the address; an entry without one names no mailbox and is left out.
        const std::string address = mailbox.Attribute(kDestination).value_or("");
        if (address.empty()) {
            Write(Format("Mailbox %d of the configuration file has no destination and is left out",
                         static_cast<int>(i) + 1));
            continue;
        }
        auto account = std::make_unique<admin::CAccounts>(address);
        account->m_ISMULTIPLE = 0;
        account->m_Position = static_cast<int>(i);
        account->m_DataFolder = m_StoreFolder + account->m_sAccountName;
        if (auto datadir = mailbox.Attribute(kDataDir))
            account->m_DataFolder = *datadir;
        if (auto password = mailbox.Attribute(kPassword)) {
            account->m_PWD = base64 ? CUtility::Base64DecodeText(*password) : *password;
            WipeString(*password);
        }
        m_Accounts.push_back(std::move(account));
    }

    if (auto text = ElementText(doc, kPathLogUseArchiving))
        m_LogUseArchiving = TextToBool(*text) ? 1 : 0;
    if (auto text = ElementText(doc, kPathLogLevel))
        m_LogLevel = TextToInt(*text);
    if (auto text = ElementText(doc, kPathLogArchiveFolder))
        m_LogArchiveFolder = *text;
    if (auto text = ElementText(doc, kPathLogArchivingPeriod))
        m_LogArchivingPeriod = TextToInt(*text);
    if (auto text = ElementText(doc, kPathArchivingUseArchiving))
        m_UseArchiving = TextToBool(*text) ? 1 : 0;
    if (auto text = ElementText(doc, kPathArchivingPeriod))
        m_ArchivingPeriod = TextToInt(*text);
    if (auto text = ElementText(doc, kPathArchivingKeepDaily))
        m_ArchiveKeepDaily = TextToBool(*text) ? 1 : 0;
    if (auto text = ElementText(doc, kPathArchivingDelete))
        m_ArchiveDelete = TextToBool(*text) ? 1 : 0;
    if (auto text = ElementText(doc, kPathArchivingFolder))
        m_ArchiveFolder = *text;

    EnsureReceiverField();
}

namespace {
std::function<void()> g_BeforeReplace;
}  // namespace

void CMasterConfig::SetBeforeReplaceForTests(std::function<void()> hook) {
    g_BeforeReplace = std::move(hook);
}

std::string CMasterConfig::FileStamp(int folder, platform::FileDescriptor& held) {
    std::string why;
    held.Reset(platform::OpenFolderFileAt(folder, configformat::ConfigFilePath(""), why));
    if (!held)
        return errno == ENOENT ? std::string() : "unreadable: " + why;
    std::string bytes;
    if (!platform::ReadWholeFile(held.Get(), bytes, platform::XmlDocument::kMaxFileSize))
        return "unreadable: " + platform::ErrnoText(errno);
    std::string stamp = Digest(bytes);
    WipeString(bytes);
    return stamp;
}

int CMasterConfig::ReloadConfigXML(const std::string& settingsFolder) {
    CMasterConfig fresh;
    fresh.SetLogging(m_pLogging);
    fresh.m_LogLevel = m_LogLevel;
    if (fresh.LoadConfigXML(settingsFolder) != 0) {
        m_LastLoadError = fresh.m_LastLoadError;
        m_LastLoadUnreadable = fresh.m_LastLoadUnreadable;
        return 1;
    }
    fresh.TakeStartDefaults();
    // Every item of the file and of the reader; not what the program set itself.
    m_UseOutboundPop3 = fresh.m_UseOutboundPop3;
    m_ServerIP = fresh.m_ServerIP;
    m_ServerPort = fresh.m_ServerPort;
    m_UseSSL = fresh.m_UseSSL;
    m_ArchiveFolder = fresh.m_ArchiveFolder;
    m_ArchiveKeepDaily = fresh.m_ArchiveKeepDaily;
    m_ArchiveDelete = fresh.m_ArchiveDelete;
    m_UseArchiving = fresh.m_UseArchiving;
    m_ArchivingPeriod = fresh.m_ArchivingPeriod;
    m_LogArchiveFolder = fresh.m_LogArchiveFolder;
    m_LogUseArchiving = fresh.m_LogUseArchiving;
    m_LogLevel = fresh.m_LogLevel;
    m_LogArchivingPeriod = fresh.m_LogArchivingPeriod;
    m_QueueCheckTime = fresh.m_QueueCheckTime;
    m_StoreFolder = fresh.m_StoreFolder;
    m_PreparsedFields = std::move(fresh.m_PreparsedFields);
    m_Accounts = std::move(fresh.m_Accounts);
    m_UpdateCheck = fresh.m_UpdateCheck;
    m_UpdateDwnld = fresh.m_UpdateDwnld;
    m_UpdateEmail = fresh.m_UpdateEmail;
    m_UpdateInstall = fresh.m_UpdateInstall;
    m_bLoaded = 1;
    m_bModified = 0;
    m_KnownFile = fresh.m_KnownFile;
    m_ProtectedFile.clear();
    m_LastLoadError.clear();
    m_LastLoadUnreadable = false;
    return 0;
}

ConfigSaveResult CMasterConfig::SaveConfigXML(const std::string& settingsFolder, const admin::CConfigLock* lock,
                                              ConfigSaveOver over) {
    using namespace configformat;
    if (!m_bModified)
        return ConfigSaveResult::NothingToSave;

    const std::string path = ConfigFilePath(settingsFolder);
    auto fail = [&](const std::string& reason) {
        m_LastSaveError = reason;
        Write(Format("write Config %s failed: %s", path.c_str(), reason.c_str()));
        return ConfigSaveResult::Failed;
    };
    if (IsProtected(path) && CUtility::FileExists(path))
        return fail(platform::ErrnoText(EEXIST));

    std::string text;
    try {
        // A value the file cannot hold (not UTF-8, or a character XML forbids) fails the save before anything is
        // written, and the message names it: the readers would refuse the whole file.
        std::string refused;
        auto set = [&refused](XmlNode& node, const char* name, const std::string& value, std::string item = {}) {
            if (node.SetAttribute(name, value))
                return true;
            refused = item.empty() ? ItemName(name) : std::move(item);
            return false;
        };
        auto add = [&refused](XmlNode& parent, const char* name, const std::string& text = {}) {
            XmlNode child = parent.AddElement(name, text);
            if (!child)
                refused = ItemName(name);
            return child;
        };

        platform::XmlDocument doc;
        XmlNode root = doc.CreateRoot(kRoot);
        bool ok = root && add(root, kMailvaneVersion, m_MailvaneVersion) && add(root, kAdminVersion, m_AdminVersion);

        XmlNode update = ok ? add(root, kAutoUpdate) : XmlNode();
        ok = update && set(update, kUpdateCheck, BoolToText(m_UpdateCheck)) &&
             set(update, kUpdateDwnld, BoolToText(m_UpdateDwnld)) &&
             set(update, kUpdateEmail, BoolToText(m_UpdateEmail)) &&
             set(update, kUpdateInstall, BoolToText(m_UpdateInstall));

        XmlNode pop3 = ok ? add(root, kPOP3) : XmlNode();
        XmlNode outbound = pop3 ? add(pop3, kOutbound) : XmlNode();
        ok = outbound && set(outbound, kUseOutboundPop3, BoolToText(m_UseOutboundPop3)) &&
             set(outbound, kServerIP, m_ServerIP) &&
             set(outbound, kServerPort, Format("%lld", static_cast<long long>(m_ServerPort))) &&
             set(outbound, kUseSSL, BoolToText(m_UseSSL)) && set(outbound, kStoreFolder, m_StoreFolder) &&
             set(outbound, kQueueCheckTime, IntToText(m_QueueCheckTime));

        XmlNode accounts = ok ? add(root, kAccounts) : XmlNode();
        ok = ok && accounts;
        for (size_t i = 0; ok && i < m_Accounts.size(); ++i) {
            const admin::CAccounts& account = *m_Accounts[i];
            // An account is named by its address, or by its place in the list when the address is what is wrong.
            const std::string which = platform::IsXmlText(account.m_UID) ? account.m_UID : Format("#%d", int(i) + 1);
            auto item = [&which](const char* name) {
                return admintext::FillText(admintext::LoadText(admintext::StringId::AccountItem),
                                           {FieldLabel(name), which});
            };
            XmlNode mailbox = add(accounts, kMailbox);
            std::string password = CUtility::Base64EncodeText(account.m_PWD);
            ok = mailbox && set(mailbox, kDestination, account.m_UID, item(kDestination)) &&
                 set(mailbox, kDataDir, account.m_DataFolder, item(kDataDir)) &&
                 set(mailbox, kPassword, password, item(kPassword)) &&
                 set(mailbox, kIsDomain, BoolToText(account.m_ISMULTIPLE), item(kIsDomain));
            WipeString(password);
        }
        if (!ok)
            return fail(admintext::FillText(admintext::LoadText(admintext::StringId::ValueNotSavable), {refused}));
        text = doc.SaveToText(platform::XmlDocument::Declaration::Omitted);
    } catch (const std::bad_alloc&) {
        return fail(platform::ErrorText(platform::win32::kNotEnoughMemory));
    }
    // Larger than the readers take: the next start would throw the file away.
    if (text.size() > platform::XmlDocument::kMaxFileSize) {
        WipeString(text);
        return fail(admintext::FillText(admintext::LoadText(admintext::StringId::ConfigTooLarge),
                                        {std::to_string(platform::XmlDocument::kMaxFileSize / (1024 * 1024))}));
    }
    if (text.empty())
        return fail(platform::ErrnoText(EINVAL));

    // From here to the rename the file is this save's alone: nobody reads it to change it meanwhile.
    admin::CConfigLock ownLock;
    if (!lock) {
        const auto beforeWait = [this, &ownLock] {
            if (m_OnLockWait)
                m_OnLockWait(ownLock.LockPath());
        };
        switch (ownLock.Take(settingsFolder, admin::CConfigLock::Wait(), beforeWait)) {
            case admin::CConfigLock::Result::Taken:
                break;
            case admin::CConfigLock::Result::Busy:
                WipeString(text);
                return fail(
                    admintext::FillText(admintext::LoadText(admintext::StringId::ConfigBusy), {ownLock.LockPath()}));
            case admin::CConfigLock::Result::Failed:
                WipeString(text);
                return fail(ownLock.Why());
        }
        lock = &ownLock;
    }
    // The lock stands for its name from here to the rename, or the file is left as it is.
    switch (lock->Confirm(admin::CConfigLock::Wait())) {
        case admin::CConfigLock::Result::Taken:
            break;
        case admin::CConfigLock::Result::Busy:
            WipeString(text);
            return fail(admintext::FillText(admintext::LoadText(admintext::StringId::ConfigBusy), {lock->LockPath()}));
        case admin::CConfigLock::Result::Failed:
            WipeString(text);
            return fail(lock->Why());
    }
    // The save's turn, from the look at the file to the swap: another change that holds a lock of its own (when the
    // lock file's name was removed) does not swap files meanwhile, so the file swapped out is the one looked at.
    if (lock->TakeSaveTurn(admin::CConfigLock::Wait()) != admin::CConfigLock::Result::Taken) {
        WipeString(text);
        return fail(admintext::FillText(admintext::LoadText(admintext::StringId::ConfigBusy),
                                        {admin::CConfigLock::SaveTurnPath()}));
    }
    struct EndTurn {
        const admin::CConfigLock* lock;
        ~EndTurn() { lock->EndSaveTurn(); }
    } endTurn{lock};
    lock->RemoveLeftovers();
    // A file that is gone holds no change to lose; one that came or changed does.
    const bool onlyKnown = over == ConfigSaveOver::OnlyTheKnownFile && m_KnownFile;
    // The file looked at stays open until the swap: a file that another writer made meanwhile can then never have
    // its number, and the swap replaces only this very file.
    platform::FileDescriptor seen;
    const std::string now = onlyKnown ? FileStamp(lock->Folder(), seen) : "";
    if (!now.empty() && now != *m_KnownFile) {
        WipeString(text);
        m_LastSaveError.clear();
        Write(Format("write Config %s: the file changed since it was read", path.c_str()));
        return ConfigSaveResult::ChangedMeanwhile;
    }

    // Saved by root into a folder of the user the service runs as, the file is that user's, or the service could not
    // read it; it stays 0600, so nobody else can.
    uid_t owner = platform::kWriterOwns;
    struct stat folder {};
    if (::geteuid() == 0 && ::fstat(lock->Folder(), &folder) == 0 && folder.st_uid != 0)
        owner = folder.st_uid;
    if (g_BeforeReplace)
        g_BeforeReplace();
    // Over the very file just looked at, or where none is: a writer that does not wait for the lock and comes in
    // between is not written over.
    const int error =
        onlyKnown ? platform::ReplaceKnownFileAt(lock->Folder(), ConfigFilePath(""), text, 0600, owner,
                                                 admin::CConfigLock::kTemporaryPrefix, now.empty() ? -1 : seen.Get())
                  : platform::ReplaceFileAt(lock->Folder(), ConfigFilePath(""), text, 0600, owner,
                                            admin::CConfigLock::kTemporaryPrefix);
    if (error == ESTALE) {
        WipeString(text);
        m_LastSaveError.clear();
        Write(Format("write Config %s: the file changed since it was read", path.c_str()));
        return ConfigSaveResult::ChangedMeanwhile;
    }
    if (error != 0) {
        WipeString(text);
        return fail(platform::ErrnoText(error));
    }
    m_KnownFile = Digest(text);
    WipeString(text);
    m_LastSaveError.clear();
    m_bModified = 0;
    return ConfigSaveResult::Saved;
}

void CMasterConfig::EnsureReceiverField() {
    CustomPreparsed rule;
    rule.Active = 1;
    rule.Name = "X-RECEIVER";
    rule.BuiltIn = 1;
    AddPreparsedField(rule);
}

bool CMasterConfig::TakeStartDefaults() {
    if (!m_bLoaded)
        EnsureReceiverField();
    if (!m_StoreFolder.empty() && CUtility::DirectoryExists(m_StoreFolder))
        return false;
    m_StoreFolder = CUtility::GetIISDropDirectory();
    return true;
}

void CMasterConfig::AddPreparsedField(const CustomPreparsed& rule) {
    for (const CustomPreparsed& entry : m_PreparsedFields)
        if (EqualNoCase(entry.Name, rule.Name))
            return;
    m_PreparsedFields.push_back(rule);
}

int CMasterConfig::IsPreparsedFieldEnabled(const std::string& name) const {
    for (const CustomPreparsed& entry : m_PreparsedFields)
        if (entry.Active && EqualNoCase(entry.Name, name))
            return 1;
    return 0;
}

admin::CAccounts* CMasterConfig::GetAccount(int position) const {
    if (position < 0 || position >= GetAccountCount())
        return nullptr;
    return m_Accounts[static_cast<size_t>(position)].get();
}

admin::CAccounts* CMasterConfig::FindAccount(const std::string& name) const {
    for (const auto& account : m_Accounts)
        if (EqualNoCase(account->m_sAccountName, name))
            return account.get();
    return nullptr;
}

admin::CAccounts* CMasterConfig::AddAccount(const std::string& address) {
    m_Accounts.push_back(std::make_unique<admin::CAccounts>(address));
    return m_Accounts.back().get();
}

int CMasterConfig::IsAccountNameFree(const std::string& name) const {
    for (const auto& account : m_Accounts)
        if (EqualNoCase(account->m_Destination, name))
            return 0;
    return 1;
}

admin::CAccounts* CMasterConfig::FindAccountForAddress(const std::string& address) const {
    const std::string domain = DomainOf(address);
    for (const auto& account : m_Accounts) {
        if (account->m_AccountOption == 2)
            continue;
        const std::string& destination = account->m_Destination;
        bool match;
        if (!account->m_ISMULTIPLE)
            match = EqualNoCase(address, destination);
        else if (destination.find('@') == std::string::npos)
            match = EqualNoCase(address, destination) || EqualNoCase(domain, destination);
        else
            match = EqualNoCase(domain, DomainOf(destination));
        if (match)
            return account.get();
    }
    return nullptr;
}

std::string CMasterConfig::NormalizeHeaderName(const std::string& name) {
    return EqualNoCase(name, "xreceiver") ? std::string("X-RECEIVER") : name;
}

void CMasterConfig::BuildAddressList(const std::string& domain, const std::string& text,
                                     std::vector<std::string>& list) {
    ParseReceivedHeader(domain, text, list);
}
