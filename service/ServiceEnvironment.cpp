// The environment the running service needs before its workers start.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/Format.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/HostInfo.h"
#include "platform/MachineRoot.h"
#include "platform/OwnedFolder.h"
#include "platform/RegularFile.h"
#include "platform/Xml.h"
#include "service/TarvikMVANEApp.h"
#include "service/TarvikMVANEService.h"

bool FindActiveIPAddresses(CTarvikMVANEApp& app) {
    const std::vector<std::string> texts = platform::ActiveIPv4AddressTexts();
    app.m_Config.m_ActiveAddresses.insert(app.m_Config.m_ActiveAddresses.end(), texts.begin(), texts.end());
    return !texts.empty();
}

bool IsActiveIPAddress(const CTarvikMVANEApp& app, const std::string& address) {
    for (const auto& active : app.m_Config.m_ActiveAddresses)
        if (::strcasecmp(active.c_str(), address.c_str()) == 0)
            return true;
    return false;
}

namespace {

// Why the file cannot be opened for reading, naming it; empty when it can. Nothing that is not a regular file
// is opened, and the open never waits.
std::string ReadProblem(const std::string& path) {
    platform::FileDescriptor fd(platform::OpenRegularFile(path, O_RDONLY));
    if (fd.Get() >= 0)
        return {};
    return Format("%s cannot be opened: %s", path.c_str(), platform::RegularFileErrorText(errno).c_str());
}

// The user the service runs as, when it is not root: what it lacks is that user's to be given.
std::string RunningUserNote() {
    const uid_t uid = ::geteuid();
    if (uid == 0)
        return {};
    return " (the service runs as user " + platform::UserName(uid) + ")";
}

}  // namespace

StartFailure InitServiceEnvironment(CTarvikMVANEApp& app, std::string& reason) {
    auto fail = [&app, &reason](StartFailure step, const char* text, const std::string& why) {
        app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
        reason = why + RunningUserNote();
        return step;
    };
    reason.clear();
    app.m_DropFolder = CUtility::GetIISDropDirectory();
    app.m_POP3ClientLimit = 10;
    // Sockets need no start-up here.
    if (!FindActiveIPAddresses(app))
        return fail(StartFailure::NoNetwork, "No network resources available.",
                    "no network interface other than loopback is up");
    app.m_Logging.WriteOldLogEntry(
        LOG_RECEIVE, Format("Detected %d active IP addreses", static_cast<int>(app.m_Config.m_ActiveAddresses.size())),
        LogLevel::Basic);
    {
        platform::XmlDocument probe;
        if (!probe.LoadMemory("<TARVIK/>"))
            return fail(StartFailure::NoXmlLibrary, "Failed to init MSXML6!", "the XML library cannot be used");
    }
    const std::string config = app.m_SettingsFolder + "TarvikMailvane.config";
    const std::string program = app.m_ProgramFolder + "TarvikMailvane";
    // Where the settings folder is could not be read: the configuration found in its stead would not be the one.
    std::string problem = app.m_SettingsLocationProblem.empty() ? ReadProblem(config) : app.m_SettingsLocationProblem;
    // A settings folder that could not be entered is why the configuration is missing from the program folder.
    if (!problem.empty() && app.m_SettingsLocationProblem.empty() && !app.m_SettingsFolderProblem.empty())
        problem = app.m_SettingsFolderProblem;
    struct stat info {};
    if (problem.empty() && (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)))
        problem = Format("%s cannot be found", program.c_str());
    if (!problem.empty())
        return fail(StartFailure::NoConfiguration,
                    "No config file or TarvikMailvane.exe found.\n reconfigure the Tarvik pop3 service first",
                    "the configuration cannot be read: " + problem);
    // The parser's own words say what is wrong with the file; that it then names no account would mislead.
    if (app.LoadConfiguration() != 0)
        return fail(
            StartFailure::ConfigurationNotParsed,
            "The configuration file cannot be parsed.\n reconfigure the Tarvik Mailvane first",
            Format("the configuration %s cannot be parsed: %s", config.c_str(), app.m_Config.GetLoadProblem().c_str()));
    if (app.m_Accounts.GetCount() < 1)
        return fail(StartFailure::NoAccounts, "No Accounts. \n reconfigure the Tarvik Mailvane first",
                    Format("the configuration %s names no account", config.c_str()));
    app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "Init config & Filters Done", LogLevel::Basic);
    return StartFailure::None;
}
