#include "admin/core/TarvikMvaneApp.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "admin/core/AdminStartup.h"
#include "admin/core/ConfigLock.h"
#include "foundation/ConfigFormat.h"
#include "foundation/Format.h"
#include "mailclient/EmailFramework.h"
#include "osservices/Registry.h"
#include "platform/AsciiCase.h"
#include "platform/DebugOutput.h"
#include "platform/ErrorText.h"
#include "platform/MachineRoot.h"
#include "platform/ShellWord.h"
#include "updater/InstallRecord.h"
#include "updater/Updater.h"

using admintext::FillText;
using admintext::LoadText;
using admintext::StringId;

namespace {

// Where the support report goes; the support page offers no other.
constexpr const char* kSupportRecipient = "support@tarvik-mailvane.example";

}  // namespace

CTarvikMvaneApp::CTarvikMvaneApp(std::string programFolder)
    : m_ModuleFolder(std::move(programFolder)), m_Logging(*this, CLogging::Build::Admin) {
    m_Utility.SetLogging(&m_Logging);
    m_Config.SetLogging(&m_Logging);
}

CTarvikMvaneApp::~CTarvikMvaneApp() {
    EnableServiceMonitor(0);
    // The e-mail client must not keep writing through a log writer that is gone.
    qvEmailFramework::FrameworkSettings settings = qvEmailFramework::GetFrameworkSettings();
    if (settings.logging == &m_Logging) {
        settings.logging = nullptr;
        qvEmailFramework::SetFrameworkSettings(settings);
    }
}

std::string CTarvikMvaneApp::GetLogFolder() const {
    if (std::this_thread::get_id() == m_UiThread)
        return m_LogFolder.Use(m_SettingsFolder);
    return m_LogFolder.Path();
}

CUpdater& CTarvikMvaneApp::Updater() {
    if (!m_Updater) {
        UpdaterContext context;
        context.ProgramFolder = m_ModuleFolder;
        context.Build = UpdaterBuild::Admin;
        m_Updater = std::make_unique<CUpdater>(std::move(context));
    }
    return *m_Updater;
}

std::shared_ptr<CWorkerLog> CTarvikMvaneApp::MakeWorkerLog() const {
    return std::make_shared<CWorkerLog>(m_SettingsFolder, GetLogFolder(), m_Config.m_LogLevel, m_ServiceVersion,
                                        m_WindowsName);
}

SupportReportContext CTarvikMvaneApp::MakeSupportReportContext() {
    SupportReportContext context;
    context.SettingsFolder = m_SettingsFolder;
    context.Recipient = m_SupportRecipient;
    context.DisplayVersion = m_DisplayVersion;
    context.SMTP = m_Config.GetSMTPConfig();
    context.DnsServer = m_SupportDnsServer;
    context.LogOwner = MakeWorkerLog();
    context.Log = &context.LogOwner->Log();
    return context;
}

void CTarvikMvaneApp::SetUpEmailFramework() {
    qvEmailFramework::FrameworkSettings settings;
    settings.build = qvEmailFramework::FrameworkBuild::Admin;
    settings.logging = &m_Logging;
    settings.hostName = m_ComputerName;
    settings.dnsDomain = m_Config.m_DNSDomain;
    settings.versionText = m_ServiceVersion;
    settings.ntlmCredentialsFile = adminstartup::ReadSettingsString(kNtlmCredentialsValue);
    qvEmailFramework::SetFrameworkSettings(settings);
}

bool CTarvikMvaneApp::InitInstance(CAdminUserInterface& ui) {
    admin::CMessageBoxes& boxes = ui.MessageBoxes();

    // The program's folder is known from construction; nothing is logged above level 3 until the
    // configuration says otherwise.
    m_Config.m_LogLevel = 3;

    // One instance per user: a second one ends at once, without a word.
    if (m_InstanceMutex.Create(kInstanceMutexName)) {
        if (!m_InstanceMutex.Owned() && platform::GetLastError() == platform::win32::kAlreadyExists) {
            m_ExitCode = 0;
            return false;
        }
    } else {
        platform::DebugOutput(Format("single-instance lock %s: %s", kInstanceMutexName,
                                     platform::ErrorText(platform::GetLastError()).c_str()));
    }

    // The operating system.
    m_Utility.GetOSVersionName(m_WindowsName);
    platform::DebugOutput(m_ModuleFolder);
    struct utsname name {};
    int major = 0;
    int minor = 0;
    if (::uname(&name) == 0)
        std::sscanf(name.release, "%d.%d", &major, &minor);
    platform::DebugOutput(Format("os version %d %d", major, minor));

    // The settings folder. One that the registry names through a folder another user may change is not used at
    // all: the program says why in the user's language and ends, having read and written nothing there.
    platform::PathDistrust refused;
    m_SettingsFolder = adminstartup::FindSettingsFolder(true, &refused);
    if (refused) {
        m_Language = admintext::LanguageFromEnvironment();
        admintext::SetLanguage(m_Language);
        ui.SetLanguage(m_Language);
        const std::string text = FillText(LoadText(StringId::SettingsFolderRefused),
                                          {m_SettingsFolder, adminstartup::SettingsPathText(refused)});
        m_SettingsFolder.clear();
        platform::DebugOutput(text);
        boxes.Show(text, admin::MessageIcon::Error);
        m_ExitCode = 1;
        return false;
    }

    // Versions (before anything is logged, so the log header has its version): the service's from its
    // program file beside this one, this program's compiled in.
    m_ServiceVersion = CUtility::GetFileVersionText(m_ModuleFolder + "TarvikMailvane");
    m_Config.m_MailvaneVersion = m_ServiceVersion;
    m_Config.m_AdminVersion = adminstartup::AdminVersionText();
    m_DisplayVersion = m_ServiceVersion + " x64";

    // The exception reporter, with its reports in the log folder (made here, since the reporter never makes it) when
    // the program may write there; else they stay in the reporter's temporary folder.
    if (!m_ErrorReporter.IsLoaded()) {
        std::string error;
        if (m_ErrorReporter.Load(m_ModuleFolder, error)) {
            if (m_ErrorReporter.HasEntryPoints() && !m_LogFolder.Use(m_SettingsFolder).empty())
                m_ErrorReporter.Configure(admin::CErrorReporterBinding::kProgramFlags, m_SettingsFolder + "Logs");
        } else {
            m_Logging.WriteOldLogEntry(
                LOG_RECEIVE,
                Format("Failed to load %s, Error:%s", admin::CErrorReporterBinding::kFileName, error.c_str()),
                LogLevel::Trace);
        }
    }

    // The support recipient.
    m_SupportRecipient = kSupportRecipient;

    // The user-interface language.
    m_Language = admintext::LanguageFromEnvironment();
    admintext::SetLanguage(m_Language);
    platform::DebugOutput(Format("german: %d, english_us: %d, langDetected %d",
                                 static_cast<int>(admintext::UiLanguage::German),
                                 static_cast<int>(admintext::UiLanguage::English), static_cast<int>(m_Language)));

    // The machine's names.
    m_Config.m_DNSDomain = m_Utility.GetDNSDomain();
    m_ComputerName = CUtility::GetComputerNameText();
    SetUpEmailFramework();

    // The start line, in the general and the send log.
    const std::string start =
        Format("\n\n Starting tarvikmailvane %s on %s(%s) - (%s) with %s", m_DisplayVersion.c_str(),
               m_ComputerName.c_str(), m_WindowsName.c_str(), "", kProgramName);
    m_Logging.WriteOldLogEntry(LOG_RECEIVE, start, LogLevel::Basic);
    m_Logging.WriteOldLogEntry(LOG_SEND, start, LogLevel::Basic);

    // An update installation that a kill cut short (this program's or the service's) is rolled back or finished
    // before the update page looks at the program's files.
    RecoverInterruptedInstallation(m_ModuleFolder, &m_Logging, LOG_SEND);

    // The configuration. A file that cannot be read is moved aside before anything can save over it. What a save
    // that was killed before its rename left is removed first, when no other program is saving just now.
    const std::string configPath = configformat::ConfigFilePath(m_SettingsFolder);
    {
        admin::CConfigLock lock;
        if (lock.Take(m_SettingsFolder, std::chrono::milliseconds(0)) == admin::CConfigLock::Result::Taken)
            lock.RemoveLeftovers();
    }
    std::string renameMessage;
    admin::MessageIcon renameIcon = admin::MessageIcon::Warning;
    // Whatever stands under the name (a link too) is read, or refused and said; only where nothing is there is no
    // file.
    struct stat named {};
    if (::lstat(configPath.c_str(), &named) == 0 || errno != ENOENT) {
        m_NoConfiguration = 0;
        m_Config.LoadConfigXML(m_SettingsFolder);
        if (!m_Config.m_bLoaded) {
            const adminstartup::BackupOutcome backup =
                adminstartup::MoveConfigToBackup(m_SettingsFolder, ::time(nullptr));
            // The first line says why the file could not be used.
            const std::string reason = m_Config.m_LastLoadUnreadable
                                           ? FillText(LoadText(StringId::ConfigUnreadable), {m_Config.m_LastLoadError})
                                           : m_Config.m_LastLoadError;
            if (backup.moved) {
                m_Config.KnowFileAbsent();
                renameMessage = FillText(LoadText(StringId::ConfigRenamed), {reason, configPath, backup.backupPath});
            } else {
                m_Config.ProtectFile(configPath);
                renameIcon = admin::MessageIcon::Error;
                renameMessage = FillText(LoadText(StringId::ConfigNotRenamed),
                                         {reason, configPath, backup.backupPath, platform::ErrnoText(backup.error)});
            }
            m_Logging.WriteOldLogEntry(LOG_RECEIVE, renameMessage, LogLevel::Basic);
        }
    } else {
        m_Config.KnowFileAbsent();
    }
    // The recipient rule, and the drop folder: the mail server's when the configured one is not there.
    const std::string configuredDrop = m_Config.m_StoreFolder;
    if (m_Config.TakeStartDefaults())
        m_Logging.WriteOldLogEntry(LOG_RECEIVE,
                                   Format("\n IIS Store folder is empty or does not exist. %s", configuredDrop.c_str()),
                                   LogLevel::Basic);

    // The kit's own texts in the program's language.
    ui.SetLanguage(m_Language);

    // What became of an unreadable configuration, and what the program cannot save.
    if (!renameMessage.empty())
        boxes.Show(renameMessage, renameIcon);
    ReportMissingRights(boxes);
    ReportRefusedLogFolder(boxes);

    // The sheet, then the end.
    ShowSettingsSheet(ui);
    UnloadErrorReporter();
    return false;
}

int CTarvikMvaneApp::ExitInstance() {
    platform::DebugOutput("Exit instance done");
    EnableServiceMonitor(0);
    return m_ExitCode;
}

void CTarvikMvaneApp::ShowSettingsSheet(CAdminUserInterface& ui) {
    // The service page follows the service's state while the sheet is open.
    EnableServiceMonitor(1);
    if (ui.RunSettingsSheet(*this) != SheetResult::Finished)
        ui.MessageBoxes().Show(LoadText(StringId::ChangesNotSaved), admin::MessageIcon::Information);
}

bool CTarvikMvaneApp::CommitSettings(admin::CMessageBoxes& boxes) {
    if (uint32_t result = adminstartup::StoreSettingsFolder(m_SettingsFolder)) {
        m_Logging.WriteOldLogEntry(LOG_RECEIVE,
                                   Format("Failed to store the settings folder %s as %s: %s", m_SettingsFolder.c_str(),
                                          adminstartup::kSettingsValue, platform::ErrorText(result).c_str()),
                                   LogLevel::Basic);
    }
    return SaveConfiguration(boxes);
}

bool CTarvikMvaneApp::SaveConfiguration(admin::CMessageBoxes& boxes) {
    const std::string path = configformat::ConfigFilePath(m_SettingsFolder);
    // A save that finds the lock held says at once that it waits: the wait lasts seconds, and its end is said in
    // its own box (saved, or why not).
    bool waiting = false;
    m_Config.m_OnLockWait = [&](const std::string& lockPath) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(admin::CConfigLock::Wait()).count();
        boxes.ShowWaiting(FillText(LoadText(StringId::ConfigWaiting), {lockPath, std::to_string(seconds)}));
        waiting = true;
    };
    auto save = [&](ConfigSaveOver over) {
        const ConfigSaveResult saved = m_Config.SaveConfigXML(m_SettingsFolder, nullptr, over);
        if (std::exchange(waiting, false))
            boxes.EndWaiting();
        return saved;
    };
    struct HookReset {
        CMasterConfig& config;
        ~HookReset() { config.m_OnLockWait = nullptr; }
    } hookReset{m_Config};
    ConfigSaveResult result = save(ConfigSaveOver::OnlyTheKnownFile);
    if (result == ConfigSaveResult::ChangedMeanwhile) {
        // Another program (tarvik-config, another administrator) saved since this one read the file: its change is
        // not dropped unasked.
        switch (boxes.Show(FillText(LoadText(StringId::ConfigChanged), {path}), admin::MessageIcon::Question,
                           admin::MessageButtons::YesNoCancel)) {
            case admin::MessageAnswer::Yes:
                if (m_Config.ReloadConfigXML(m_SettingsFolder) != 0) {
                    const std::string text =
                        FillText(LoadText(StringId::ConfigReloadFailed), {path, m_Config.m_LastLoadError});
                    WriteAdminLogEntry(text);
                    boxes.Show(text, admin::MessageIcon::Error);
                    return false;
                }
                m_NoConfiguration = 0;
                m_SheetReload = true;
                WriteAdminLogEntry(
                    Format("%s changed since it was read; read again, the changes not saved dropped", path.c_str()));
                return false;
            case admin::MessageAnswer::No:
                WriteAdminLogEntry(
                    Format("%s changed since it was read; saved over by the administrator's choice", path.c_str()));
                result = save(ConfigSaveOver::AnyFile);
                break;
            default:
                return false;
        }
    }
    if (result != ConfigSaveResult::Failed)
        return true;
    if (m_Config.IsProtected(path))
        boxes.Show(FillText(LoadText(StringId::SaveRefused), {path}), admin::MessageIcon::Error);
    else
        boxes.Show(FillText(LoadText(StringId::SaveFailed), {path, m_Config.m_LastSaveError}),
                   admin::MessageIcon::Error);
    return false;
}

bool CTarvikMvaneApp::TakeSheetReload() {
    return std::exchange(m_SheetReload, false);
}

void CTarvikMvaneApp::UnloadErrorReporter() {
    if (!m_ErrorReporter.IsLoaded())
        return;
    platform::DebugOutput("Exit instance before uninstall crash");
    platform::DebugOutput("Exit instance uninstall crash");
    std::string error;
    if (!m_ErrorReporter.Unload(error))
        m_Logging.WriteOldLogEntry(LOG_RECEIVE, Format("FreeLibrary crash dll error %s", error.c_str()),
                                   LogLevel::Basic);
}

std::string CTarvikMvaneApp::SheetTitle() const {
    return FillText(LoadText(StringId::SheetTitle), {m_DisplayVersion});
}

std::string CTarvikMvaneApp::PlaceholderText() const {
    return LoadText(StringId::Placeholder);
}

void CTarvikMvaneApp::ReportMissingRights(admin::CMessageBoxes& boxes) {
    const std::vector<adminstartup::UnwritablePlace> places = adminstartup::FindUnwritablePlaces(m_SettingsFolder);
    if (places.empty())
        return;
    std::string text = FillText(LoadText(StringId::NoRightsIntro), {adminstartup::UserName(::geteuid())});
    for (const adminstartup::UnwritablePlace& place : places)
        text += "\n" + FillText(LoadText(StringId::NoRightsPlace), {platform::PrintableName(place.path), place.owner});
    text += "\n" + std::string(LoadText(StringId::NoRightsAdvice));
    m_Logging.WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
    boxes.Show(text, admin::MessageIcon::Warning);
}

void CTarvikMvaneApp::ReportRefusedLogFolder(admin::CMessageBoxes& boxes) {
    // A folder the program lacks the rights for is said with the other places it cannot write.
    if (m_SettingsFolder.empty() || !m_LogFolder.Use(m_SettingsFolder).empty() || m_LogFolder.Refusal().empty())
        return;
    boxes.Show(FillText(LoadText(StringId::LogFolderRefused), {m_LogFolder.Refusal()}), admin::MessageIcon::Warning);
}

bool CTarvikMvaneApp::CheckAccountAndSmtpConfig(admin::CMessageBoxes& boxes) {
    if (m_Config.GetAccountCount() == 0) {
        boxes.Show(LoadText(StringId::NoAccount), admin::MessageIcon::Warning);
        return false;
    }
    if (m_Config.m_SMTPConfig.m_Server.empty()) {
        boxes.Show(LoadText(StringId::SmtpServerEmpty), admin::MessageIcon::Warning);
        return false;
    }
    return true;
}

std::string CTarvikMvaneApp::GetFetchwellServiceFolder() {
    using platform::Registry;
    Registry::Key key;
    if (Registry::OpenKey(Registry::Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\TarvikFetchwellService",
                          Registry::kRead | Registry::kWow64_64Key, key) != 0)
        return {};
    std::string path;
    if (key.QueryString("ImagePath", path) != 0)
        return {};
    path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
    // The program's name is found in any case; the folder keeps its own, as paths here are case-sensitive.
    constexpr std::string_view kProgram = "TARVIKFETCHWELLSERVICE";
    for (size_t at = 0; at + kProgram.size() <= path.size(); ++at)
        if (platform::EqualNoCase(std::string_view(path).substr(at, kProgram.size()), kProgram))
            return path.substr(0, at);
    return path;
}

int CTarvikMvaneApp::CrashCallback() {
    platform::DebugOutput("CrashCallback begin");
    platform::DebugOutput("CrashCallback end");
    return 1;
}
