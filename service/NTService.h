#pragma once
// CNTService: the service framework. It keeps the service's names and installation options, parses the command
// line, installs and removes the service, controls an installed service from the command line, connects the
// service to our service manager's dispatcher, maps control codes to its handlers, reports its status and writes
// its event-log entries. The program's service object derives from it. A process hosts one service object: every
// callback of the dispatcher and of the console reaches it through one process-wide pointer.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "osservices/ServiceDispatcher.h"
#include "osservices/ServiceTypes.h"
#include "service/EventLogSource.h"

class CLogging;
class CServiceHandle;
namespace platform {
struct ServiceAccount;
}

// Ends a service with its exit codes; ServiceMain's callers catch it.
class CNTServiceTerminateException : public std::exception {
  public:
    CNTServiceTerminateException(uint32_t win32ExitCode, uint32_t serviceSpecificExitCode)
        : m_dwWin32ExitCode(win32ExitCode), m_dwServiceSpecificExitCode(serviceSpecificExitCode) {}
    const char* what() const noexcept override { return "service terminated"; }

    uint32_t m_dwWin32ExitCode;
    uint32_t m_dwServiceSpecificExitCode;
};

// The parsed command line.
class CNTServiceCommandLineInfo {
  public:
    enum : int {
        RunAsService = 0,
        StartTheService = 1,
        PauseTheService = 2,
        ContinueTheService = 3,
        StopTheService = 4,
        InstallService = 5,
        UninstallService = 6,
        DebugService = 7,
        ShowServiceHelp = 8,
    };

    CNTServiceCommandLineInfo() = default;
    // Overwrites the texts before they are released.
    virtual ~CNTServiceCommandLineInfo();
    CNTServiceCommandLineInfo(const CNTServiceCommandLineInfo&) = delete;
    CNTServiceCommandLineInfo& operator=(const CNTServiceCommandLineInfo&) = delete;

    // One argument: `param` without its leading '-' or '/' when `isSwitch`. Non-switches are ignored.
    virtual void ParseParam(const char* param, bool isSwitch, bool isLast);

    int m_nShellCommand = RunAsService;
    int m_dwTimeout = 5000;
    int m_bSilent = 0;
    std::string m_sServiceCommandLine;  // "SCL:"
    std::string m_sServiceName;         // "SN:"
    std::string m_sServiceDisplayName;  // "SDN:"
    std::string m_sServiceDescription;  // "SD:"
    std::string m_sUserName;            // "U:": a Linux user
    // "P:" is taken for the command lines written for Windows: a Linux user needs no password, so the text is
    // never kept; only that one was given.
    bool m_bPasswordGiven = false;
    int m_bAutoStart = 0;
    // Switches that name no switch word or option, as typed.
    std::vector<std::string> m_UnknownSwitches;
};

// The switch word of an argument after '-' or '/', lower-cased; empty when the argument is no switch.
std::string ServiceSwitchWord(const std::string& arg);
// True when the argument is a switch that runs the service in the console: '-' or '/' and then debug, app,
// application or console, in any case.
bool IsConsoleSwitch(const std::string& arg);
// Overwrites the password text of every "P:" switch among the arguments with zeros.
void WipePasswordArguments(int argc, char** argv);

class CNTService {
  public:
    // SetServiceToStatus actions.
    enum : int { ActionStart = 0, ActionPause = 1, ActionContinue = 2, ActionStop = 3 };
    // Console events, as ConsoleCtrlHandler receives them.
    enum : uint32_t { CtrlCEvent = 0, CtrlBreakEvent = 1, CtrlCloseEvent = 2 };

    CNTService();
    CNTService(const std::string& serviceName, const std::string& displayName, uint32_t controlsAccepted,
               const std::string& description);
    virtual ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    // The process-wide service object; null when none lives.
    static CNTService* GetServiceObject();

    void SetServiceName(const std::string& name);
    void SetDisplayName(const std::string& name);
    void SetDescription(const std::string& description);
    const std::string& GetServiceName() const { return m_sServiceName; }
    const std::string& GetDisplayName() const { return m_sDisplayName; }
    const std::string& GetDescription() const { return m_sDescription; }
    // Where the framework's log lines go (receive log); may be null.
    void SetLogging(CLogging* log) { m_pLogging = log; }

    // Profile values below HKLM "SYSTEM\CurrentControlSet\Services\<service>\Parameters\<section>". `error`
    // (may be null) receives the registry's result.
    virtual bool WriteProfileString(const std::string& section, const char* entry, const char* value,
                                    uint32_t* error = nullptr);
    virtual bool WriteProfileInt(const std::string& section, const std::string& entry, int value,
                                 uint32_t* error = nullptr);
    virtual bool WriteProfileStringArray(const std::string& section, const std::string& entry,
                                         const std::vector<std::string>& values, uint32_t* error = nullptr);
    virtual bool WriteProfileBinary(const std::string& section, const std::string& entry, const void* data,
                                    uint32_t size, uint32_t* error = nullptr);
    virtual std::string GetProfileString(const std::string& section, const std::string& entry,
                                         const std::string& defaultValue = {}, uint32_t* error = nullptr);
    virtual int GetProfileInt(const std::string& section, const std::string& entry, int defaultValue,
                              uint32_t* error = nullptr);
    virtual bool GetProfileStringArray(const std::string& section, const std::string& entry,
                                       std::vector<std::string>& values, uint32_t* error = nullptr);
    virtual bool GetProfileBinary(const std::string& section, const std::string& entry, std::vector<uint8_t>& data,
                                  uint32_t* error = nullptr);

    // Walks the arguments from the second on; each leading '-' or '/' marks a switch. A "P:" argument is wiped
    // in `args` once parsed.
    virtual void ParseCommandLine(std::vector<std::string>& args, CNTServiceCommandLineInfo& info);
    // Carries out the parsed action; 0 or the Win32 error of the failure.
    virtual uint32_t ProcessShellCommand(CNTServiceCommandLineInfo& info);

    // -1 (0xFFFFFFFF) for check point, wait hint or controls keeps the stored value.
    virtual bool ReportStatus(uint32_t state, uint32_t checkPoint = 0xFFFFFFFF, uint32_t waitHint = 0xFFFFFFFF,
                              uint32_t controlsAccepted = 0xFFFFFFFF);
    virtual bool ReportCurrentStatus();
    virtual bool RegisterCtrlHandler();
    virtual uint32_t ServiceCtrlHandler(uint32_t control, uint32_t eventType, void* eventData);

    virtual void ServiceMain(uint32_t argc, char** argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnInterrogate();
    virtual void OnShutdown();
    virtual void OnParamChange();
    virtual uint32_t OnHardwareProfileChange(uint32_t eventType, void* eventData);
    virtual uint32_t OnPowerEvent(uint32_t eventType, void* eventData);
    virtual void OnNetBindAdd();
    virtual void OnNetBindRemove();
    virtual void OnNetBindEnable();
    virtual void OnNetBindDisable();
    virtual uint32_t OnDeviceEvent(uint32_t eventType, void* eventData);
    virtual void OnUserDefinedRequest(uint32_t control);

    // Connects to the dispatcher and runs the service until it has stopped; false (1063) when the process was
    // not started by the service manager.
    virtual bool Run();
    // Brings the installed service to the state of `action`, waiting up to `timeoutMs` (0xFFFFFFFF: no end),
    // polling every `pollMs`.
    virtual bool SetServiceToStatus(int action, uint32_t timeoutMs, uint32_t pollMs);
    virtual bool Install(std::string& errorText, uint32_t& error);
    virtual bool Uninstall(std::string& errorText, uint32_t& error, uint32_t timeoutMs);
    // Runs ServiceMain on this thread; Ctrl+C, SIGTERM and SIGHUP stop it.
    virtual void Debug();
    virtual void ShowHelp();
    // The usage text ShowHelp shows; empty in this class.
    virtual std::string GetUsageText() const { return {}; }
    // The installed services that run this program.
    virtual bool EnumerateInstances(std::vector<std::string>& names, uint32_t* error);
    virtual void _ServiceMain(uint32_t argc, char** argv);
    virtual std::string FormatErrorMessage(uint32_t stringId, uint32_t error, bool alternate);
    virtual uint32_t MapResourceID(uint32_t id) { return id; }
    virtual uint32_t MapMessageID(uint32_t id) { return id; }
    virtual bool ReportStatusToSCM(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t controlsAccepted,
                                   uint32_t win32ExitCode, uint32_t serviceSpecificExitCode);
    // The dependencies as a multi-string: each name with its NUL, then one more NUL.
    virtual std::string GetDependencies();
    virtual bool ConsoleCtrlHandler(uint32_t type);

    // Throws CNTServiceTerminateException.
    [[noreturn]] static void TerminateService(uint32_t win32ExitCode = 0, uint32_t serviceSpecificExitCode = 0);

    // The framework's text of a string id; empty for an unknown id.
    static std::string LoadStringText(uint32_t id);

    // Fields, as Install and the status reports use them.
    uint32_t m_dwServiceType = platform::svc::kOwnProcess;
    uint32_t m_dwStartType = platform::svc::kDemandStart;
    uint32_t m_dwErrorControl = platform::svc::kErrorIgnore;
    std::string m_sLoadOrderGroup;
    std::string m_sUserName;  // the Linux user to run as; empty: root
    std::string m_sEventMessageFile;
    int m_nMessageMode = 4;
    int m_nAlternateMessageMode = 1;
    std::vector<std::string> m_sDependencies;
    bool m_bEventLogging = true;
    // The group whose members may control the running service (the service's access entry); empty: none.
    std::string m_sAccessGroup;
    bool m_bProfileFlush = true;
    bool m_bAllowCommandLine = false;
    bool m_bAllowNameChange = false;
    bool m_bAllowDescriptionChange = false;
    bool m_bAllowDisplayNameChange = false;
    std::string m_sBinaryPathName;
    CEventLogSource m_EventLogSource;

  protected:
    // Called by Install before the service is created, with the user it is to run as (for no user: this process's,
    // root): false, with the reason, refuses the install, and nothing is installed. Nothing in this class refuses.
    virtual bool CheckInstallFor(const platform::ServiceAccount& /*account*/, std::string& /*reason*/) { return true; }
    // Called by Install once it has succeeded for a service that runs as a user of its own (not root), with that
    // user: what the service needs to own besides its event log is given to it here. Nothing in this class.
    virtual void OnInstalledForUser(const platform::ServiceAccount& /*account*/) {}
    // Writes an event through the event source when event logging is on; the id passes through MapMessageID.
    void ReportEvent(uint16_t type, uint32_t eventId, const std::vector<std::string>& strings);
    void ReportEventText(uint16_t type, uint32_t eventId, const std::string& text) {
        ReportEvent(type, eventId, {text});
    }
    // Receive log, level 1.
    void Log(const std::string& text);
    // What the service says of why it stopped, with its stopped report: whoever started it shows it (a console run
    // prints it). Set by the service body before it ends with an error.
    void SetExitText(const std::string& text);
    // "Showing a text": printed to stdout unless silent.
    void ShowText(const std::string& text, bool silent);
    // A command line a person typed that asks for nothing the program does: the first unknown switch, if any, and
    // the usage, on standard error unless silent.
    void ShowUsageError(const CNTServiceCommandLineInfo& info, bool silent);
    uint32_t GetCurrentState() const;

    platform::ServiceStatusHandle m_hStatus = 0;
    uint32_t m_dwControlsAccepted = 0;
    uint32_t m_dwCheckPoint = 0;
    uint32_t m_dwWaitHint = 0;
    uint32_t m_dwCurrentState = platform::svc::kStopped;
    uint32_t m_dwIgnoredControlCode = 0;
    std::string m_sServiceName, m_sMasterServiceName;
    std::string m_sDisplayName, m_sMasterDisplayName;
    std::string m_sDescription, m_sMasterDescription;
    mutable std::mutex m_StatusLock;
    CLogging* m_pLogging = nullptr;
    std::string m_sExitText;  // under m_StatusLock
    // What the service said of why it stopped, when the last SetServiceToStatus failed for that; shown with the
    // failure.
    std::string m_sServiceExitText;
    // The process's arguments as parsed, for Debug.
    std::vector<std::string> m_Args;

  private:
    void Initialize(const std::string* serviceName, const std::string* displayName, uint32_t controlsAccepted,
                    const std::string* description);
    std::string ProfileKeyPath(const std::string& section) const;
    // SetServiceToStatus's failure: logged, reported, the last error kept. `serviceText` is what a service that
    // stopped with an error said of why.
    bool StatusFailure(uint32_t stringId, uint32_t eventId, int eventForm, uint32_t targetState,
                       const std::string& serviceText = {});
    // ChangeServiceObjectSecurity and ChangeServiceFailureActions of the installation.
    bool ChangeServiceObjectSecurity(CServiceHandle& service);
    bool ChangeServiceFailureActions(CServiceHandle& service, const platform::ServiceFailureActions& actions);
};
