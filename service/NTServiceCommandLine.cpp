// The service program's command line: the switch words and options, and carrying out the parsed action.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/Logging.h"
#include "foundation/Utility.h"
#include "platform/ErrorText.h"
#include "platform/MachineRoot.h"
#include "service/NTService.h"

namespace {

// The text must be strictly longer than the prefix, so an option needs a value: "T:30" matches,
// while a bare "T:" (size 2, not more than 2) does not.
bool StartsWith(const std::string& upper, const char* prefix) {
    size_t n = std::strlen(prefix);
    return upper.size() > n && upper.compare(0, n, prefix) == 0;
}

// An option word ("T:", "U:", ...) with or without its text.
bool IsOptionWord(const std::string& upper) {
    // Matches a prefix even with nothing after it, which lets ParseParam skip a bare "T:" or "P:"
    // without listing it as unknown.
    for (const char* prefix : {"T:", "SCL:", "SD:", "SN:", "SDN:", "P:", "U:"})
        if (upper.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Looks only at the first three characters, with the switch prefix still present; everything after
// the colon is the password.
bool IsPasswordSwitch(const char* arg) {
    return (arg[0] == '-' || arg[0] == '/') && (arg[1] == 'P' || arg[1] == 'p') && arg[2] == ':';
}

}  // namespace

// For example, "/Install" gives "install", while "-" alone or "x" gives an empty word.
std::string ServiceSwitchWord(const std::string& arg) {
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/'))
        return {};
    std::string word = arg.substr(1);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    return word;
}

bool IsConsoleSwitch(const std::string& arg) {
    std::string word = ServiceSwitchWord(arg);
    return word == "debug" || word == "app" || word == "application" || word == "console";
}

// strlen is taken before the zeros are written, so every character after the colon is zeroed in
// place.
void WipePasswordArguments(int argc, char** argv) {
    // Also what /proc/<pid>/cmdline shows of the process.
    for (int i = 1; i < argc; ++i)
        if (argv[i] && IsPasswordSwitch(argv[i]))
            std::memset(argv[i] + 3, 0, std::strlen(argv[i] + 3));
}

CNTServiceCommandLineInfo::~CNTServiceCommandLineInfo() {
    WipeString(m_sServiceCommandLine);
    WipeString(m_sServiceName);
    WipeString(m_sServiceDisplayName);
    WipeString(m_sServiceDescription);
    WipeString(m_sUserName);
    for (std::string& typed : m_UnknownSwitches)
        WipeString(typed);  // a mistyped password option may be among them
}

// Whole switch words are compared first, without regard to case, and only when none matches is the
// argument read as a prefixed option. Each command word overwrites the earlier one, so "/start
// /stop" leaves StopTheService.
void CNTServiceCommandLineInfo::ParseParam(const char* param, bool isSwitch, bool) {
    if (!isSwitch || !param)
        return;
    auto is = [param](const char* word) { return ::strcasecmp(param, word) == 0; };
    if (is("install")) {
        m_nShellCommand = InstallService;
    } else if (is("silent")) {
        m_bSilent = 1;
    } else if (is("start")) {
        m_nShellCommand = StartTheService;
    } else if (is("pause")) {
        m_nShellCommand = PauseTheService;
    } else if (is("continue")) {
        m_nShellCommand = ContinueTheService;
    } else if (is("stop")) {
        m_nShellCommand = StopTheService;
    } else if (is("auto")) {
        m_bAutoStart = 1;
    } else if (is("remove") || is("uninstall")) {
        m_nShellCommand = UninstallService;
    } else if (IsConsoleSwitch(std::string("-") + param)) {  // param comes without its switch prefix
        m_nShellCommand = DebugService;
    } else if (is("help") || is("?")) {
        m_nShellCommand = ShowServiceHelp;
    } else {
        // The prefix test runs on an upper-cased copy, but each value is cut from the original
        // param so its case is kept: "sn:MySvc" sets the name to "MySvc".
        std::string upper = param;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        // "SD:" cannot match "SDN:" text, because its third character is ':' rather than 'N'. For
        // T:, atoi yields 0 for text that is not a number, and "T:-1" yields -1, which
        // ProcessShellCommand casts to 0xFFFFFFFF, the wait with no end.
        if (StartsWith(upper, "T:"))
            m_dwTimeout = std::atoi(param + 2);
        else if (StartsWith(upper, "SCL:"))
            m_sServiceCommandLine = param + 4;
        else if (StartsWith(upper, "SD:"))
            m_sServiceDescription = param + 3;
        else if (StartsWith(upper, "SN:"))
            m_sServiceName = param + 3;
        else if (StartsWith(upper, "SDN:"))
            m_sServiceDisplayName = param + 4;
        else if (StartsWith(upper, "P:"))
            m_bPasswordGiven = true;
        else if (StartsWith(upper, "U:"))
            m_sUserName = param + 2;
        else if (!IsOptionWord(upper))
            m_UnknownSwitches.emplace_back(param);
        // The upper-cased copy may hold a password too, so it is wiped before it goes out of
        // scope.
        WipeString(upper);
    }
}

// The first argument is skipped, and the base ParseParam ignores the isLast flag.
void CNTService::ParseCommandLine(std::vector<std::string>& args, CNTServiceCommandLineInfo& info) {
    for (size_t i = 1; i < args.size(); ++i) {
        std::string& arg = args[i];
        bool isSwitch = !arg.empty() && (arg[0] == '-' || arg[0] == '/');
        // Comparing the count after the call shows whether ParseParam appended an unknown switch,
        // so "/foo" is reported rather than "foo".
        const size_t unknown = info.m_UnknownSwitches.size();
        info.ParseParam(arg.c_str() + (isSwitch ? 1 : 0), isSwitch, i + 1 == args.size());
        if (info.m_UnknownSwitches.size() > unknown)
            info.m_UnknownSwitches.back() = arg;  // as typed, with its '-' or '/'
        // The password is zeroed in this vector only after ParseParam has seen it, and before the
        // arguments are copied to m_Args.
        if (isSwitch && IsPasswordSwitch(arg.c_str()))
            std::fill(arg.begin() + 3, arg.end(), '\0');
    }
    m_Args = args;
}

// Names typed on the command line take effect only when the class allows that change and the value
// is non-empty.
uint32_t CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
    const bool silent = info.m_bSilent != 0;
    if (m_bAllowNameChange && !info.m_sServiceName.empty())
        SetServiceName(info.m_sServiceName);
    if (m_bAllowDisplayNameChange && !info.m_sServiceDisplayName.empty())
        SetDisplayName(info.m_sServiceDisplayName);
    if (m_bAllowDescriptionChange && !info.m_sServiceDescription.empty())
        SetDescription(info.m_sServiceDescription);
    if (info.m_bPasswordGiven) {
        const char* warning = "The P: option is ignored: the service runs as a Linux user, which needs no password.";
        Log(warning);
        ShowText(warning, silent);
    }

    // A switch that names nothing is a mistyped command: said before anything is done. The service manager's start
    // runs the service whatever its command line holds.
    if (!info.m_UnknownSwitches.empty() && info.m_nShellCommand != CNTServiceCommandLineInfo::RunAsService) {
        ShowUsageError(info, silent);
        return platform::win32::kInvalidParameter;
    }

    uint32_t result = 0;
    // The exit text is cleared first, so only what this control's failure left behind is appended.
    // The status is polled every 250 ms, and text ids 10 to 13 pass through MapResourceID.
    auto control = [&](int action, uint32_t textId) {
        m_sServiceExitText.clear();
        if (!SetServiceToStatus(action, static_cast<uint32_t>(info.m_dwTimeout), 250)) {
            result = platform::GetLastError();
            std::string text = FormatErrorMessage(MapResourceID(textId), result, false);
            // A service that stopped with an error said why; that is what its starter needs to know.
            if (!m_sServiceExitText.empty())
                text += "\n" + m_sServiceExitText;
            ShowText(text, silent);
        }
    };
    std::string errorText;
    uint32_t error = 0;
    switch (info.m_nShellCommand) {
        case CNTServiceCommandLineInfo::RunAsService:
            // On failure, the result is the last error that Run left behind.
            if (!Run()) {
                result = platform::GetLastError();
                // Not started by the service manager: a person typed the command and learns how it is used.
                if (result == platform::win32::kFailedServiceControllerConnect)
                    ShowUsageError(info, silent);
            }
            break;
        case CNTServiceCommandLineInfo::StartTheService:
            control(ActionStart, 10);
            break;
        case CNTServiceCommandLineInfo::PauseTheService:
            control(ActionPause, 13);
            break;
        case CNTServiceCommandLineInfo::ContinueTheService:
            control(ActionContinue, 12);
            break;
        case CNTServiceCommandLineInfo::StopTheService:
            control(ActionStop, 11);
            break;
        case CNTServiceCommandLineInfo::InstallService: {
            std::string path = platform::ProgramPath();
            // A path containing a space is wrapped in double quotes. The name, display name and
            // description options are appended in quotes so that each value stays a single
            // argument, while the service command line is appended as typed.
            m_sBinaryPathName = path.find(' ') != std::string::npos ? "\"" + path + "\"" : path;
            if (m_bAllowNameChange && !info.m_sServiceName.empty())
                m_sBinaryPathName += " \"/SN:" + info.m_sServiceName + "\"";
            if (m_bAllowDisplayNameChange && !info.m_sServiceDisplayName.empty())
                m_sBinaryPathName += " \"/SDN:" + info.m_sServiceDisplayName + "\"";
            if (m_bAllowDescriptionChange && !info.m_sServiceDescription.empty())
                m_sBinaryPathName += " \"/SD:" + info.m_sServiceDescription + "\"";
            if (m_bAllowCommandLine && !info.m_sServiceCommandLine.empty())
                m_sBinaryPathName += " " + info.m_sServiceCommandLine;
            // The user moves into the service's field and the parsed copy is wiped; with no U:
            // option the name is empty, which stands for root.
            m_sUserName = info.m_sUserName;
            WipeString(info.m_sUserName);
            // Without the auto switch the start type is left as it was, which is demand start by
            // default.
            if (info.m_bAutoStart)
                m_dwStartType = platform::svc::kAutoStart;
            if (!Install(errorText, error)) {
                result = error;
                ShowText(errorText, silent);
            }
            break;
        }
        case CNTServiceCommandLineInfo::UninstallService:
            if (!Uninstall(errorText, error, static_cast<uint32_t>(info.m_dwTimeout))) {
                result = error;
                ShowText(errorText, silent);
            }
            break;
        case CNTServiceCommandLineInfo::DebugService:
            try {
                Debug();
            } catch (const CNTServiceTerminateException& e) {
                // A service body that ends with TerminateService during a console run lands here.
                // Its Win32 exit code becomes the result, and any exit text it set is read under
                // the status lock and printed.
                result = e.m_dwWin32ExitCode;
                std::string reason;
                {
                    std::lock_guard<std::mutex> lock(m_StatusLock);
                    reason = m_sExitText;
                }
                if (!reason.empty())
                    ShowText(reason, silent);
            }
            break;
        case CNTServiceCommandLineInfo::ShowServiceHelp:
            ShowHelp();
            break;
        default:
            break;
    }
    // The result is 0 when the action succeeded or there was nothing to do.
    return result;
}
