#include "service/TarvikMVANEApp.h"

#include "updater/AutoUpdate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "foundation/ConfiguredMailboxes.h"
#include "foundation/Format.h"
#include "osservices/Registry.h"
#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"
#include "platform/HandOver.h"
#include "platform/HostInfo.h"
#include "platform/MachineRoot.h"
#include "platform/PathText.h"
#include "platform/ShellWord.h"
#include "platform/TrustedPath.h"

CTarvikMVANEApp theApp;

namespace {
const char* const kSettingsKey = "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1";
const char* const kSettingsValue = "0099BP";

void MakeFolder(const std::string& path, mode_t mode = 0750) {
    // The settings folder holds the configuration with the account passwords: no access for others.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        platform::DebugOutput(
            Format("Create special folder %s failed: %s", path.c_str(), platform::ErrnoText(errno).c_str()));
    }
}
// Why a folder cannot be entered, naming it.
std::string FolderProblem(const std::string& folder) {
    if (folder.empty())
        return "no settings folder could be made";
    struct stat info {};
    int err = ::stat(folder.c_str(), &info) != 0 ? errno : ENOTDIR;
    return Format("the settings folder %s cannot be entered: %s", folder.c_str(), platform::ErrnoText(err).c_str());
}

}  // namespace

CTarvikMVANEApp::CTarvikMVANEApp()
    : m_Utility(nullptr), m_Logging(*this, CLogging::Build::Service), m_ArchiveManager(&m_Logging), m_Service(*this) {
    m_Utility.SetLogging(&m_Logging);
    m_Tasks.SetLogging(&m_Logging);
    m_Service.GetWorkers().SetRunAutoUpdate([this](CServerConfig& config) {
        return RunAutoUpdate(MakeAutoUpdateContext(config, &m_Logging, m_ProgramFolder, m_VersionText,
                                                   &m_Service.GetSignal(), &m_UpdateInventory));
    });
}

CTarvikMVANEApp::~CTarvikMVANEApp() = default;

std::string CTarvikMVANEApp::GetDataFolder() {
    using platform::Registry;
    m_SettingsLocationProblem.clear();
    Registry::Key key;
    const uint32_t code =
        Registry::OpenKey(Registry::Root::LocalMachine, kSettingsKey, Registry::kRead | Registry::kWow64_64Key, key);
    if (code == platform::win32::kFileNotFound)
        return {};
    if (code != 0) {
        // A service that runs as a user of its own may not read the store, which is root's: its published copy says
        // where the settings folder is. Where neither can be read, the folder is not known, and the start says so
        // rather than take the default folder for it.
        const uint32_t copy = Registry::OpenPublishedKey(Registry::Root::LocalMachine, kSettingsKey, key);
        if (copy == platform::win32::kFileNotFound)
            return {};
        if (copy == platform::win32::kPathNotFound) {
            m_SettingsLocationProblem = Format(
                "where the settings folder is cannot be read: %s: %s No copy that every user may read is at "
                "%s (an install writes it).",
                platform::places::RegistryStore().c_str(), platform::ErrorText(code).c_str(),
                platform::places::PublishedRegistry().c_str());
            return {};
        }
        if (copy != 0) {
            m_SettingsLocationProblem =
                Format("where the settings folder is cannot be read: %s: %s", platform::places::RegistryStore().c_str(),
                       platform::ErrorText(code).c_str());
            if (code != copy)
                m_SettingsLocationProblem +=
                    Format(" %s: %s", platform::places::PublishedRegistry().c_str(), platform::ErrorText(copy).c_str());
            return {};
        }
    }
    // The value is read into a buffer of 272 bytes; a value that does not fit, or is no text, gives empty text.
    char buffer[272] = {};
    uint32_t type = 0;
    uint32_t size = sizeof buffer;
    if (key.QueryValue(kSettingsValue, &type, buffer, &size) != 0)
        return {};
    if ((type != Registry::kSz && type != Registry::kExpandSz) || size == 0)
        return {};
    return std::string(buffer, strnlen(buffer, size));
}

std::string CTarvikMVANEApp::CreateCommonAppDataFolder() {
    std::string common = platform::places::CommonAppData();
    if (common.empty())
        return {};
    // Below a fresh machine root the common folder itself may be missing; it is the system's, open to read.
    std::error_code ec;
    std::filesystem::create_directories(common, ec);
    std::string quorvel = common + "quorvel";
    // Only the settings folder below it is private: a service that runs as a user of its own must pass this one.
    if (!CUtility::DirectoryExists(quorvel))
        MakeFolder(quorvel, 0755);
    std::string folder = quorvel + "/tarvikmailvane/";
    if (!CUtility::DirectoryExists(folder))
        MakeFolder(folder);
    platform::DebugOutput(Format(" Create special folder %s", folder.c_str()));
    return folder;
}

std::string CTarvikMVANEApp::GetDNS() {
    // The resolver's default domain stands for the network parameters' domain; its search list for the
    // registry's domain values that are asked when that one is empty.
    std::string defaultDomain;
    std::vector<std::string> search;
    int error = 0;
    const bool answered = platform::ReadResolverDomains(defaultDomain, search, error);
    const std::string domain = answered ? platform::DnsDomainFrom(defaultDomain, {}) : std::string();
    if (!domain.empty()) {
        m_DNSDomain = domain;
        m_Logging.WriteOldLogEntry(LOG_RECEIVE, Format("GetDNS  %s - %s", domain.c_str(), domain.c_str()),
                                   LogLevel::Basic);
    } else {
        // A resolver that names no domain has answered with nothing: that is the lookup's failure too.
        const uint32_t code = answered ? platform::win32::kNotFound : platform::Win32FromErrno(error);
        m_Logging.WriteOldLogEntry(LOG_RECEIVE,
                                   Format("GetDNS error %s - %08x\n", CUtility::GetSystemErrorText(code).c_str(), code),
                                   LogLevel::Basic);
    }
    std::string last;
    std::string result;
    if (domain.empty() && !search.empty()) {
        for (const std::string& entry : search)
            last += (last.empty() ? "" : ",") + entry;
        last = platform::DnsDomainFrom(last, {});
        result = last.substr(last.rfind(',') + 1);
    }
    m_Logging.WriteOldLogEntry(LOG_RECEIVE, Format("mcs domains %s %s", last.c_str(), result.c_str()), LogLevel::Basic);
    return result;
}

int CTarvikMVANEApp::GetOSVersionName(int* platformClass, int* familyCode, unsigned* versionCode) {
    int code = platform::OsVersionCode(platformClass, familyCode, versionCode);
    m_WindowsVersionText += platform::OsVersionText();
    return code;
}

uint32_t CTarvikMVANEApp::GetServicePackNumber() {
    return 0;
}

bool CTarvikMVANEApp::InitInstance(std::vector<std::string> args) {
    m_ProgramFolder = platform::ProgramFolder();
    m_Config.LogLevel = 3;
    m_ComputerName = platform::ComputerName();

    std::string dns = GetDNS();
    if (m_DNSDomain.empty())
        m_DNSDomain = dns;
    // The settings folder is not known yet: this entry reaches only the debugger output.
    m_Logging.WriteOldLogEntry(
        LOG_RECEIVE, Format("Detecting hosts %s %s ", m_DNSDomain.c_str(), m_ComputerName.c_str()), LogLevel::Basic);

    m_SettingsFolder = platform::WithSlash(GetDataFolder());
    // A settings folder that the registry names through a folder another user may change is not used at all: that
    // user could have put a configuration of its own there (where to listen, where to file mail as this service's
    // user). The start then fails with the reason, and nothing is read or written there, logs included.
    m_SettingsFolderProblem.clear();
    bool refused = false;
    const bool fromRegistry = !m_SettingsFolder.empty();
    auto judge = [&] {
        if (const platform::PathDistrust distrust = platform::CheckSettingsFolderWay(m_SettingsFolder)) {
            m_SettingsLocationProblem = Format("the settings folder %s that the registry names is not used: %s",
                                               m_SettingsFolder.c_str(), platform::PathDistrustText(distrust).c_str());
            platform::DebugOutput(m_SettingsLocationProblem);
            m_SettingsFolder.clear();
            refused = true;
        }
    };
    if (fromRegistry)
        judge();
    // The administration program stores the folder it used, the default one included.
    m_SettingsFolderIsDefault =
        !refused && (m_SettingsFolder.empty() || m_SettingsFolder == platform::places::DefaultSettingsFolder());
    if (m_SettingsFolder.empty() && !refused)
        m_SettingsFolder = CreateCommonAppDataFolder();
    const bool exists = !refused && CUtility::DirectoryExists(m_SettingsFolder);
    // A folder missing at the first look may have been made since by another user, where anyone may make one: the
    // folder there now is looked at again before it is used.
    if (exists && fromRegistry)
        judge();
    m_SettingsFolderIsDefault = m_SettingsFolderIsDefault && !refused;
    if (!refused && !exists) {
        m_SettingsFolderProblem = FolderProblem(m_SettingsFolder);
        m_SettingsFolder = m_ProgramFolder;
        m_SettingsFolderIsDefault = false;
    }
    platform::DebugOutput(Format(" setting special folder %s", m_SettingsFolder.c_str()));

    unsigned code = 0;
    m_WindowsVersionCode = 0;
    GetOSVersionName(nullptr, nullptr, &code);
    m_WindowsVersionCode = static_cast<int>(code);

    // The version comes from the marker compiled into this very executable.
    std::string version = CUtility::GetFileVersionText(platform::ProgramPath());
    version.erase(std::remove(version.begin(), version.end(), ' '), version.end());
    std::replace(version.begin(), version.end(), ',', '.');
    m_ProgramFileVersion = version;
    m_VersionText = version + " x64" + " FREEHOLD edition";

    CNTServiceCommandLineInfo info;
    m_Service.m_bAllowCommandLine = true;
    m_Service.ParseCommandLine(args, info);
    // An install writes nothing into the settings folder before it has checked that folder (and the way to it): one
    // that another user may change could lead the log, root's file, wherever that user wants. The start line waits
    // for the checks (SettingsFolderChecked), and a refusal reaches only the terminal.
    m_SettingsFolderUnchecked = info.m_nShellCommand == CNTServiceCommandLineInfo::InstallService;
    if (!m_SettingsFolderUnchecked)
        WriteStartLine();
    uint32_t result = m_Service.ProcessShellCommand(info);
    m_ExitCode = result == 0 ? 0 : 1;
    return false;
}

void CTarvikMVANEApp::WriteStartLine() {
    m_Logging.WriteOldLogEntry(
        LOG_RECEIVE,
        Format("-------------------------------------\n\n Starting ver %s OS %s Machine %s.%s ", m_VersionText.c_str(),
               m_WindowsVersionText.c_str(), m_ComputerName.c_str(), m_DNSDomain.c_str()),
        LogLevel::Basic);
}

void CTarvikMVANEApp::SettingsFolderChecked() {
    if (!m_SettingsFolderUnchecked.exchange(false))
        return;
    WriteStartLine();
}

std::string CTarvikMVANEApp::GetLogFolder() const {
    return m_SettingsFolderUnchecked ? std::string() : CLogHost::GetLogFolder();
}

void CTarvikMVANEApp::GiveSettingsFolderTo(const platform::ServiceAccount& account) {
    if (!m_SettingsFolderIsDefault || m_SettingsFolder.empty())
        return;
    auto say = [&](const std::string& what, int error) {
        m_Logging.WriteOldLogEntry(LOG_RECEIVE,
                                   Format("The service's user %s may not use %s: %s", account.name.c_str(),
                                          what.c_str(), platform::ErrnoText(error).c_str()),
                                   LogLevel::Basic);
    };
    const std::string folder = platform::WithoutSlash(m_SettingsFolder);
    const std::string above = platform::ParentFolder(folder);
    // Reached from "/" through folders only root may change: a name on a way that another user may change could
    // lead to any folder of root's by now (the install refuses such a way before it gets here).
    platform::FileDescriptor parent;
    std::string refused;
    if (!platform::OpenThroughRootsFolders(above, parent, refused)) {
        const int error = errno;
        return say("its settings folder " + m_SettingsFolder + " (" + platform::PrintableName(refused) + ")", error);
    }
    if (int error = platform::LetEveryonePassAt(parent.Get()))
        say("the folder " + above, error);
    std::vector<std::string> left;
    if (int error = platform::GiveRootsFolderAt(parent.Get(), folder.substr(folder.rfind('/') + 1), account.uid,
                                                account.gid, folder, left))
        say("its settings folder " + m_SettingsFolder, error);
}

std::string CTarvikMVANEApp::ReadHandedBackMark() {
    platform::Registry::Key key;
    std::string mark;
    if (platform::Registry::OpenKey(platform::Registry::Root::LocalMachine, kSettingsKey, platform::Registry::kRead,
                                    key) != 0 ||
        key.QueryString(kHandedBackValue, mark) != 0)
        return {};
    return mark;
}

int CTarvikMVANEApp::LoadConfiguration() {
    ConfigLoadContext context;
    context.SettingsFolder = m_SettingsFolder;
    context.DropFolder = m_DropFolder.empty() ? CUtility::GetIISDropDirectory() : m_DropFolder;
    context.ComputerName = m_ComputerName;
    context.Accounts = &m_Accounts;
    context.Tasks = &m_Tasks;
    context.Log = &m_Logging;
    const int result = m_Config.LoadServiceScheduleXML(context);
    m_MailStore.Load(m_Accounts, m_Config.m_StoreFolder, &m_Logging);
    return result;
}

int CTarvikMVANEApp::ExitInstance() {
    return m_ExitCode;
}
