// The environment the running service needs before its workers start.
#include <arpa/inet.h>
#include <strings.h>

#include "foundation/Format.h"
#include "platform/HostInfo.h"
#include "platform/MachineRoot.h"
#include "platform/Xml.h"
#include "service/TarvikMVANEApp.h"
#include "service/TarvikMVANEService.h"

bool FindActiveIPAddresses(CTarvikMVANEApp& app) {
    bool added = false;
    for (uint32_t address : platform::ActiveIPv4Addresses()) {
        in_addr value{};
        value.s_addr = address;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &value, text, sizeof text)) {
            app.m_Config.m_ActiveAddresses.push_back(text);
            added = true;
        }
    }
    return added;
}

bool IsActiveIPAddress(const CTarvikMVANEApp& app, const std::string& address) {
    for (const auto& active : app.m_Config.m_ActiveAddresses)
        if (::strcasecmp(active.c_str(), address.c_str()) == 0)
            return true;
    return false;
}

int InitServiceEnvironment(CTarvikMVANEApp& app) {
    auto fail = [&app](int step, const char* text) {
        app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, text, 1);
        return step;
    };
    app.m_DropFolder = CUtility::GetIISDropDirectory();
    app.m_POP3ClientLimit = 10;
    // Sockets need no start-up here.
    if (!FindActiveIPAddresses(app))
        return fail(5, "No network resources available.");
    app.m_Logging.WriteOldLogEntry(
        LOG_RECEIVE, Format("Detected %d active IP addreses", static_cast<int>(app.m_Config.m_ActiveAddresses.size())),
        1);
    {
        platform::XmlDocument probe;
        if (!probe.LoadMemory("<TARVIK/>"))
            return fail(6, "Failed to init MSXML6!");
    }
    if (!CUtility::FileExists(app.m_SettingsFolder + "TarvikMailvane.config") ||
        !CUtility::FileExists(app.m_ProgramFolder + "TarvikMailvane"))
        return fail(7, "No config file or TarvikMailvane.exe found.\n reconfigure the Tarvik pop3 service first");
    app.LoadConfiguration();
    if (app.m_Accounts.GetCount() < 1)
        return fail(9, "No Accounts. \n reconfigure the Tarvik Mailvane first");
    app.m_Logging.WriteOldLogEntry(LOG_RECEIVE, "Init config & Filters Done", 1);
    return 0;
}
