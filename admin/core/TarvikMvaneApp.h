#pragma once
// CTarvikMvaneApp: the administration program's one application object. Its whole life is one start-up, one
// modal settings sheet and one shutdown: InitInstance finds the folders, keeps the program to one instance, binds
// the exception reporter, loads the configuration and hands the sheet to the user interface; the sheet's Finish
// stores the settings folder and saves the configuration through CommitSettings.
//
// The object knows no window: what it shows goes through CAdminUserInterface (the Qt program gives one, tests give
// their own). Threads: the user-interface thread, which alone uses the model, the settings folder and m_Logging;
// the service monitor thread while the sheet is open (it queries the service, writes the admin log and hands
// states to the service page; see EnableServiceMonitor); and the update and support pages' workers. Every thread
// but the user-interface thread logs through a CWorkerLog of its own (MakeWorkerLog). It owns every long-lived
// object of the program and joins the monitor thread before it goes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/core/ErrorReporterBinding.h"
#include "admin/core/LogFolder.h"
#include "admin/core/MasterConfig.h"
#include "admin/core/MessageBoxes.h"
#include "admin/core/ServiceControl.h"
#include "admin/core/StringTable.h"
#include "admin/core/SupportReport.h"
#include "admin/core/WorkerLog.h"
#include "foundation/LogHost.h"
#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "osservices/NamedMutex.h"
#include "platform/MachineRoot.h"
#include "updater/InfoVersion.h"

class CTarvikMvaneApp;
class CUpdater;

// How the settings sheet ended.
enum class SheetResult { Finished, Cancelled };

// What the start-up needs of the user interface.
class CAdminUserInterface {
  public:
    virtual ~CAdminUserInterface() = default;
    virtual admin::CMessageBoxes& MessageBoxes() = 0;
    // Loads the user-interface kit's own texts (its dialogs, its buttons) in the language.
    virtual void SetLanguage(admintext::UiLanguage language) = 0;
    // Builds the settings sheet with its pages and runs it modally. On Finish the sheet first applies its
    // pages, then calls app.CommitSettings(), and closes only when that succeeds.
    virtual SheetResult RunSettingsSheet(CTarvikMvaneApp& app) = 0;
};

// One page of the settings sheet, in the sheet's order: what the tree shows for it and where its page comes
// from. The user interface builds the page of a slot when it has one; a slot without a page is a node that
// shows the placeholder.
struct SettingsPageSlot {
    enum class Page { Service, Accounts, Advanced, Support, Update };
    Page page;
    const char* className;  // the page's class
    int dialogId;           // its dialog template in the original program
    admintext::StringId caption;
    int iconId;  // the page's icon
};
inline constexpr SettingsPageSlot kSettingsPageSlots[] = {
    {SettingsPageSlot::Page::Service, "CProppageSettings", 1159, admintext::StringId::CaptionSettings, 283},
    {SettingsPageSlot::Page::Accounts, "CSetupdlgAccountsContainer", 769, admintext::StringId::CaptionAccounts, 365},
    {SettingsPageSlot::Page::Advanced, "CSetupdlgReceive", 1158, admintext::StringId::CaptionAdvanced, 416},
    {SettingsPageSlot::Page::Support, "CPropPageSupport", 755, admintext::StringId::CaptionSupport, 767},
    {SettingsPageSlot::Page::Update, "CUpdaterDlg", 593, admintext::StringId::CaptionUpdate, 631},
};
// The icons of the page tree's image list, in order (the page at tab image index i shows the i-th).
inline constexpr int kTreeImageIconIds[] = {625, 365, 613, 767, 631};
// The width the sheet gives its page tree.
inline constexpr int kPageTreeWidth = 150;

class CTarvikMvaneApp : public CLogHost {
  public:
    // The named mutex that keeps the program to one instance per user.
    static constexpr const char* kInstanceMutexName = "Local\\TarvikpopMailvaneAdmin";
    // The program's name, lower case, as the start line shows it.
    static constexpr const char* kProgramName = "mailvaneadmin";

    // `programFolder` is where the program file lies, ending in '/': the reporter library and the service program
    // are looked for there.
    explicit CTarvikMvaneApp(std::string programFolder = platform::ProgramFolder());
    ~CTarvikMvaneApp() override;
    CTarvikMvaneApp(const CTarvikMvaneApp&) = delete;
    CTarvikMvaneApp& operator=(const CTarvikMvaneApp&) = delete;

    // The whole start-up, the sheet and the unloading of the reporter. Always false: the program ends after it;
    // ExitInstance gives the exit status.
    bool InitInstance(CAdminUserInterface& ui);
    int ExitInstance();

    // Runs the sheet through the user interface; a sheet that was not finished says that nothing was saved.
    void ShowSettingsSheet(CAdminUserInterface& ui);
    // The Finish of the sheet: stores the settings folder as "0099BP" (creating the key when needed; a failure
    // is logged) and saves the configuration. False, after saying why, when the configuration could not be
    // saved: the sheet then stays open.
    bool CommitSettings(admin::CMessageBoxes& boxes);
    // Saves the configuration for a page's Apply; false, after saying why, when the save failed. When another
    // program changed the file since this one read it, the user chooses: read it again (nothing is saved, the
    // changes not saved go, and TakeSheetReload then asks the sheet to show the model anew), save over it, or
    // neither for now.
    bool SaveConfiguration(admin::CMessageBoxes& boxes);
    // Whether a save read the configuration again, so that the sheet is to show its pages anew from the model;
    // asking clears it.
    bool TakeSheetReload();
    void UnloadErrorReporter();

    // The program's one updater (the update page's), made on first use; its list and connection last from a
    // search to the installation.
    CUpdater& Updater();
    // What a support report needs, taken now (on the user-interface thread) for a report that may run elsewhere.
    SupportReportContext MakeSupportReportContext();
    // A log writer for a worker thread: where and at which level this program logs now. User-interface thread.
    std::shared_ptr<CWorkerLog> MakeWorkerLog() const;

    // The sheet's title and placeholder in the program's language.
    std::string SheetTitle() const;
    std::string PlaceholderText() const;

    // --- routines that the running program does not call ---
    // False, after saying so, when there is no account or no SMTP server for the support mail.
    bool CheckAccountAndSmtpConfig(admin::CMessageBoxes& boxes);
    // The folder of the other program's service, from its registry entry's "ImagePath"; "" when unknown.
    static std::string GetFetchwellServiceFolder();
    static int CrashCallback();

    // CLogHost, for m_Logging: the user-interface thread's.
    std::string GetLogSettingsFolder() const override { return m_SettingsFolder; }
    // "Logs" of the settings folder, reached without following a link, when it is root's, this user's or the settings
    // folder owner's (admin/core/LogFolder.h); else "" (nothing is written). The user-interface thread opens it anew
    // when the settings folder changed; the others take what it opened last.
    std::string GetLogFolder() const override;
    int GetLogLevel() const override { return m_Config.m_LogLevel; }
    std::string GetLogVersionText() const override { return m_ServiceVersion; }
    std::string GetLogWindowsVersionText() const override { return m_WindowsName; }

    std::string m_ModuleFolder;    // the program's folder, ending in '/'
    std::string m_SettingsFolder;  // the configuration's and the logs' folder, ending in '/'
    admin::CErrorReporterBinding m_ErrorReporter;
    int m_NoConfiguration = 1;  // no configuration file was found yet
    CMasterConfig m_Config;
    std::string m_WindowsName;
    std::string m_ComputerName;
    std::string m_SupportRecipient;  // where the support report goes
    std::string m_ServiceVersion;    // the service program's version, "1.0.0.612"
    std::string m_DisplayVersion;    // the service version and " x64"
    CUtility m_Utility;
    CLogging m_Logging;
    int m_LastServiceState = -1;             // what the service page saw at its start
    std::atomic<int> m_LastServiceError{0};  // of the last state query, by either thread
    admintext::UiLanguage m_Language = admintext::UiLanguage::English;
    int m_ExitCode = 0;
    std::vector<tagINFOVERSION> m_UpdateInventory;  // the installed files, as the update page's last search found them
    // The DNS server asked for the support recipient's mail exchanger; an empty address asks the system's.
    platform::DnsServer m_SupportDnsServer{std::string(), 53};

    // The registry value (beside "0099BP") that names the file of the default NTLM credentials of the e-mail
    // client; none, or an empty one: there are none.
    static constexpr const char* kNtlmCredentialsValue = "NtlmCredentialsFile";

    // --- the service and its monitor (ServiceControl.cpp) ---
    static constexpr const char* kServiceName = "TarvikMailvane";

    // The service's state as the service manager reports it (1 stopped ... 7 paused), 0 when the query failed;
    // the error goes to m_LastServiceError and, when given, to `error`; `startFailure`, when given, receives what a
    // service that stopped with an error said of why (else ""). Failures are logged. User-interface thread (the
    // monitor queries with its own log writer).
    unsigned GetServiceState(const std::string& name, uint32_t* error = nullptr, std::string* startFailure = nullptr);
    // Operation 0 starts the service, or continues it when it is paused, and waits up to m_StartTimeout until it
    // runs or has stopped; 1 stops it after its dependents and waits up to m_StopTimeout; any other operation does
    // nothing. 0 or the error; logged. A service that stopped during its start gives its error, and `reason` (when
    // given) what it said of why, or the error's text.
    uint32_t ControlServiceState(int operation, std::string* reason = nullptr);
    // 1 starts the monitor thread (once), handing it a log writer of its own; 0 stops it: the thread is woken at
    // once and joined. User-interface thread.
    void EnableServiceMonitor(int flag);
    bool IsServiceMonitorRunning() const { return m_MonitorThread.joinable(); }
    // Has the monitor poll at once and tell the page what it finds, changed or not (after a start or a stop, so the
    // page need not wait a poll for it). False when no monitor runs. User-interface thread.
    bool RefreshServicePage();
    // Hands a service state (and a start's failure) to the service page when it is there and initialised; false
    // when nobody took it.
    bool OnServiceStateChanged(unsigned state, const std::string& startFailure);
    // The page the monitor reports to: the page sets itself, and takes itself away before it goes (which leaves
    // another page that has set itself meanwhile). Either thread.
    void SetServicePage(admin::CServiceStateView* page);
    void RemoveServicePage(const admin::CServiceStateView* page);
    // One entry in the admin log (level 1, line breaks kept). User-interface thread.
    void WriteAdminLogEntry(const std::string& text);

    // Between two monitor polls, and the longest a start and a stop are waited for; tests shorten them.
    std::chrono::milliseconds m_MonitorInterval{5000};
    std::chrono::milliseconds m_StartTimeout{30000};
    std::chrono::milliseconds m_StopTimeout{30000};

  private:
    // Says in one box which places the program cannot write and which user could.
    void ReportMissingRights(admin::CMessageBoxes& boxes);
    // Says once why the program writes nothing into the log folder, when it does not.
    void ReportRefusedLogFolder(admin::CMessageBoxes& boxes);

    // Hands the e-mail client the program's build, log writer, names and credentials file.
    void SetUpEmailFramework();

    platform::NamedMutex m_InstanceMutex;  // held for the life of the process

    // GetServiceState, logging through `log`: the thread's own writer.
    unsigned QueryServiceState(const std::string& name, uint32_t* error, CLogging& log,
                               std::string* startFailure = nullptr);
    // Operation 0 of ControlServiceState on the opened service.
    uint32_t StartOrContinue(platform::ServiceHandle& service, std::string& reason);
    // The monitor thread's procedure: polls until told to stop, logging through the writer it was handed.
    void ServiceMonitorThread(std::shared_ptr<CWorkerLog> log);

    // The monitor: its thread, its stop and refresh flags and the wait that they wake.
    std::thread m_MonitorThread;
    std::mutex m_MonitorMutex;
    std::condition_variable m_MonitorWake;
    bool m_MonitorStop = false;
    bool m_MonitorRefresh = false;
    // The monitor thread's own memory: what the page was last told, and whether the page still has to hear it.
    admin::ServiceShown m_LastShownState = admin::ServiceShown::Stopped;
    std::string m_LastStartFailure;
    int m_ChangePending = 1;
    // The service page; guarded, so the page cannot go while the monitor hands it a state.
    std::mutex m_ServicePageMutex;
    admin::CServiceStateView* m_pServicePage = nullptr;
    std::unique_ptr<CUpdater> m_Updater;
    bool m_SheetReload = false;  // the model was read again at a save; the sheet is to show it anew
    const std::thread::id m_UiThread = std::this_thread::get_id();
    mutable admin::CLogFolder m_LogFolder;
};
