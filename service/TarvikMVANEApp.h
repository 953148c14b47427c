#pragma once
// CTarvikMVANEApp: the service program's one application object, `theApp`. It owns every long-lived object of
// the service and runs the start-up: program folder, computer name, DNS domain, settings folder, operating-system
// version and version texts, the start line, then the hand-off of the command line to the service framework.
#include <atomic>
#include <string>
#include <vector>

#include "foundation/LogHost.h"
#include "foundation/Logging.h"
#include "foundation/Utility.h"

class CTarvikMVANEApp : public CLogHost {
public:
    CTarvikMVANEApp();
    ~CTarvikMVANEApp() override;
    CTarvikMVANEApp(const CTarvikMVANEApp&) = delete;
    CTarvikMVANEApp& operator=(const CTarvikMVANEApp&) = delete;

    // The start-up sequence; returns false once the command has been carried out, so the program ends.
    bool InitInstance(const std::vector<std::string>& args);
    // The process's exit status.
    int ExitInstance();

    // The settings folder stored in the registry ("0099BP"), or empty.
    std::string GetDataFolder();
    // The default settings folder below the common application-data folder, created on demand.
    std::string CreateCommonAppDataFolder();
    // The machine's DNS domain from the resolver's fallback; sets m_DNSDomain itself when the network
    // configuration names a domain.
    std::string GetDNS();
    // Fills the operating-system version texts and returns the version code (-1 when nothing can be had).
    int GetOSVersionName(int* platformClass, int* familyCode, unsigned* versionCode);
    // The service-pack number; always 0 here.
    uint32_t GetServicePackNumber();

    // CLogHost
    std::string GetLogSettingsFolder() const override { return m_SettingsFolder; }
    int GetLogLevel() const override { return m_LogLevel.load(); }
    std::string GetLogVersionText() const override { return m_VersionText; }
    std::string GetLogWindowsVersionText() const override { return m_WindowsVersionText; }

    std::string m_VersionText;         // "<file version> x64 FREEHOLD edition"
    CUtility m_Utility;
    CLogging m_Logging;
    int m_WindowsVersionCode = 0;
    std::string m_ProgramFolder;       // ends with '/'
    std::string m_SettingsFolder;      // ends with '/'
    std::string m_ProgramFileVersion;  // "a.b.c.d"
    std::string m_WindowsVersionText;
    std::atomic<int> m_WorkerStop{0};
    std::atomic<int> m_WorkerPause{0};
    std::string m_ComputerName;
    std::string m_DNSDomain;
    std::atomic<int> m_LogLevel{3};
    int m_ExitCode = 0;
};

extern CTarvikMVANEApp theApp;
