/*
 * Turns the update server setting into a host, port and scheme, fills an AutoUpdateContext from
 * the configuration flags and the registry, and runs one update pass. RunAutoUpdate checks the
 * flags and the server setting before anything else. It then builds a CUpdater from the context's
 * updater part, takes stock of the installed files and connects. When a check finds entries, it
 * builds the notice with ComposeUpdateReport, may send it, may download and install, and finishes
 * the run. The inventory vector may belong to the caller; it is filled and then emptied within the
 * same call.
 */
#include "updater/AutoUpdate.h"

#include <cctype>
#include <cstdlib>

#include "foundation/Format.h"
#include "foundation/Logging.h"
#include "foundation/ServerConfig.h"
#include "osservices/Registry.h"
#include "platform/MachineRoot.h"

namespace {

// The prefix must be written in lower case, because only the text's characters are lowered before
// comparing. A text shorter than the prefix gives false, and an empty prefix gives true.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

}  // namespace

bool ParseUpdateServer(const std::string& text, UpdateServerAddress& server) {
    // The reset keeps values from an earlier call from leaking through. On failure the fields may
    // still hold what was parsed before the bad part.
    server = UpdateServerAddress();
    std::string rest = text;
    if (StartsWithNoCase(rest, "https://")) {
        rest = rest.substr(8);
    } else if (StartsWithNoCase(rest, "http://")) {
        rest = rest.substr(7);
        server.Secure = false;
    }
    std::string port;
    // In brackets the host may hold ':' characters; outside brackets the first ':' starts the
    // port. So "a:b:c" has host "a" and port "b:c", which then fails the digit check.
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        server.Host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            port = after.substr(1);
            if (port.empty())
                return false;
        }
    } else {
        size_t colon = rest.find(':');
        server.Host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty())
                return false;
        }
    }
    if (server.Host.empty())
        return false;
    for (char c : server.Host) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':';
        if (!ok)
            return false;
    }
    if (!port.empty()) {
        // Limiting the port to five digits before atol keeps the number far from overflow. "00080"
        // is accepted as 80, and "65536" fails the range test.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        long number = std::atol(port.c_str());
        if (number < 1 || number > 65535)
            return false;
        server.Port = static_cast<uint16_t>(number);
    }
    return true;
}

// The defaults are set first, so a value that is missing, or a key that cannot be opened, leaves
// them in place. A value that is present but empty still replaces its default; an empty
// UpdatePublicKey, for instance, replaces the default key file.
void ReadUpdateSettings(AutoUpdateContext& context) {
    using platform::Registry;
    context.UpdateServer.clear();
    context.Updater.PublicKeyFile = platform::UnderRoot("etc/tarvikmailvane/updates-public.pem");
    context.Updater.CAFile.clear();
    context.NoticeAddress.clear();
    Registry::Key key;
    if (Registry::OpenKey(Registry::Root::LocalMachine, kUpdateSettingsKey, Registry::kRead | Registry::kWow64_64Key,
                          key) != 0)
        return;
    std::string text;
    if (key.QueryString("UpdateServer", text) == 0)
        context.UpdateServer = text;
    if (key.QueryString("UpdatePublicKey", text) == 0)
        context.Updater.PublicKeyFile = text;
    if (key.QueryString("UpdateCAFile", text) == 0)
        context.Updater.CAFile = text;
    if (key.QueryString("UpdateNoticeAddress", text) == 0)
        context.NoticeAddress = text;
}

// The flags are copied before ReadUpdateSettings runs, because that call sets only the
// registry-backed fields.
AutoUpdateContext MakeAutoUpdateContext(const CServerConfig& config, CLogging* log, const std::string& programFolder,
                                        const std::string& versionText, const platform::WorkerSignal* signal,
                                        std::vector<tagINFOVERSION>* inventory) {
    AutoUpdateContext context;
    context.UpdateCheck = config.m_UpdateCheck;
    context.UpdateEmail = config.m_UpdateEmail;
    context.UpdateDwnld = config.m_UpdateDwnld;
    context.UpdateInstall = config.m_UpdateInstall;
    context.VersionText = versionText;
    context.Updater.ProgramFolder = programFolder;
    context.Updater.Log = log;
    context.Updater.Signal = signal;
    context.Inventory = inventory;
    ReadUpdateSettings(context);
    return context;
}

// Only entries with m_ToDownload equal to 1 are listed and counted. With two such entries of
// priorities 0 and 3, the header reads 2 updates and the warning is added, because one of them has
// priority 0.
std::string ComposeUpdateReport(const std::vector<tagINFOVERSION>& list, const std::string& versionText) {
    std::string lines;
    int count = 0;
    bool high = false;
    for (const tagINFOVERSION& entry : list) {
        if (entry.m_ToDownload != 1)
            continue;
        lines += Format("\n\t%s - \t\t %d \t %s \n", entry.m_FileName.c_str(), entry.m_Priority,
                        entry.m_Description.c_str());
        ++count;
        high = high || entry.m_Priority == 0;
    }
    std::string report = Format("%s version %s have found %d updates.\n\n \t File Name \t\t Priority \tChanges ",
                                kUpdateProduct, versionText.c_str(), count);
    report += lines;
    if (high) {
        report +=
            Format("\n\n\n You must update your %s with High priority updates \n to prevent functionality errors.\n",
                   kUpdateProduct);
    }
    return report;
}

int RunAutoUpdate(const AutoUpdateContext& context) {
    CLogging* log = context.Updater.Log;
    // The logging lambda accepts a null log, so a run without a log still works.
    auto Log = [log](const std::string& text) {
        if (log)
            log->WriteOldLogEntry(LOG_RECEIVE, text, LogLevel::Basic);
    };
    Log(Format("Start AutoUpdate %d, email %d, dwnld %d, install %d", context.UpdateCheck ? 1 : 0,
               context.UpdateEmail ? 1 : 0, context.UpdateDwnld ? 1 : 0, context.UpdateInstall ? 1 : 0));
    // These early returns come before the inventory or the network is touched, so a run that never
    // starts leaves no stamp.
    if (!context.UpdateCheck)
        return 0;
    if (context.UpdateServer.empty()) {
        Log("No update server is configured: the update check is skipped");
        return 0;
    }
    UpdateServerAddress server;
    if (!ParseUpdateServer(context.UpdateServer, server)) {
        Log("The update server setting is not a server name: the update check is skipped");
        return 0;
    }

    std::vector<tagINFOVERSION> ownInventory;
    // The caller's vector is used when one is given; otherwise a local one lives only for this
    // call.
    std::vector<tagINFOVERSION>& inventory = context.Inventory ? *context.Inventory : ownInventory;
    int found = 0;
    {
        // The inner scope ends the updater's life before the inventory is cleared.
        CUpdater updater(context.Updater);
        BuildInstalledFileInventory(updater.ProgramFolder(), inventory);
        CInternet& internet = updater.Internet();
        internet.SetSecure(server.Secure);
        internet.SetPort(server.Port);
        // A failed Open or Connect is only logged. FinishUpdate is not reached on that path, so no
        // check stamp is written.
        if (!internet.Open(kUpdateAgent) || !internet.Connect(server.Host.c_str())) {
            Log(Format("Open connection error %d", 1));
        } else {
            // A run counts as finding updates only when CheckForUpdates returns 1 and the list it
            // left is not empty.
            if (updater.CheckForUpdates(CUpdater::kServerFolder, inventory) == 1 && !updater.m_UpdateList.empty()) {
                found = 1;
                std::string report = ComposeUpdateReport(updater.m_UpdateList, context.VersionText);
                Log("New Updates available");
                if (context.UpdateEmail && context.SendNotice)
                    context.SendNotice(context.NoticeAddress, "New Tarvik Updates available", report);
                bool complete = true;
                if (context.UpdateDwnld) {
                    // Installing happens only when downloading is enabled. It runs even after a
                    // failed download, because InstallUpdates is called before the && tests
                    // complete.
                    complete = updater.DownloadUpdates(CUpdater::kServerFolder, 0) == 1;
                    if (context.UpdateInstall)
                        complete = updater.InstallUpdates() == 1 && complete;
                }
                Log(complete ? "Update completed" : "Update completed with errors: see the lines above");
            }
            // The connection is closed and the list cleared before FinishUpdate.
            internet.Close();
            updater.m_UpdateList.clear();
            // Every run that reached the server ends here, whatever it found: the "V4" stamp, the list and its
            // signature deleted, the update folder removed when empty.
            updater.FinishUpdate();
        }
    }
    // The inventory is emptied on every path past the early returns, including a caller-supplied
    // one.
    inventory.clear();
    return found;
}
