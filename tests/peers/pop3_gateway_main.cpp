// A small POP3 gateway for the tests against real mail clients: serves the given accounts on a loopback port
// until it is sent SIGTERM or SIGINT.
//
//   pop3_gateway --port N --settings DIR [--timeout MS] [--limit N] [--max-login-delay MS]
//                [--computer-name NAME] [--version TEXT] [--log-level N] [--loopback-apart] [--store DIR]
//                --account ADDRESS PASSWORD FOLDER [--account ...]
//
// --store names the drop folder, as the service has it: the listings' records are kept in its record folder
// (".filing", made when missing), as the running service keeps them.
// The log level is the service's default, 3, unless --log-level says otherwise. --loopback-apart makes each loopback
// address a host of its own, for tests that play several hosts on one machine.
//
// Prints "listening ADDRESS:PORT" on stdout once it accepts clients; exits 1 when it cannot listen.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "foundation/AccountsManager.h"
#include "foundation/LogFile.h"
#include "foundation/Logging.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/POP3Server.h"
#include "platform/MallocArenas.h"

namespace {

class DriverLogHost : public CLogHost {
  public:
    std::string m_Settings;
    int m_Level = 3;
    std::string GetLogSettingsFolder() const override { return m_Settings; }
    int GetLogLevel() const override { return m_Level; }
    std::string GetLogVersionText() const override { return "1.0.0.1"; }
    std::string GetLogWindowsVersionText() const override { return "Linux"; }
};

int Usage() {
    fprintf(stderr,
            "usage: pop3_gateway --port N --settings DIR [--timeout MS] [--limit N] [--max-login-delay MS]\n"
            "                    [--computer-name NAME] [--version TEXT] [--log-level N] [--loopback-apart]\n"
            "                    [--store DIR]\n"
            "                    --account ADDRESS PASSWORD FOLDER [--account ...]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // As the service does.
    platform::LimitMallocArenas();
    POP3ServerSettings settings;
    settings.m_Address = "127.0.0.1";
    settings.m_UseConfiguredAddress = true;
    settings.m_Port = 0;
    settings.m_VersionText = "1.0.0.1";
    settings.m_ComputerName = "peerhost";
    settings.m_DnsDomain = "example.com";
    DriverLogHost host;
    CLogging log(host);
    CAccountsManager accounts;
    std::string store;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue)
            settings.m_Port = atoi(argv[++i]);
        else if (arg == "--settings" && hasValue)
            host.m_Settings = std::string(argv[++i]) + "/";
        else if (arg == "--timeout" && hasValue)
            settings.m_TimeoutMs = atoi(argv[++i]);
        else if (arg == "--limit" && hasValue)
            settings.m_ClientLimit = atoi(argv[++i]);
        else if (arg == "--max-login-delay" && hasValue)
            settings.m_MaxLoginDelayMs = atoi(argv[++i]);
        else if (arg == "--computer-name" && hasValue)
            settings.m_ComputerName = argv[++i];
        else if (arg == "--version" && hasValue)
            settings.m_VersionText = argv[++i];
        else if (arg == "--loopback-apart")
            settings.m_LoopbackApart = true;
        else if (arg == "--store" && hasValue)
            store = std::string(argv[++i]) + "/";
        else if (arg == "--log-level" && hasValue)
            host.m_Level = atoi(argv[++i]);
        else if (arg == "--account" && i + 3 < argc) {
            auto account = std::make_unique<CAccounts>(argv[i + 1]);
            account->m_Address = argv[i + 1];
            account->m_Password = argv[i + 2];
            account->SetDataFolder(argv[i + 3]);
            account->m_Index = accounts.GetCount();
            accounts.Add(std::move(account));
            i += 3;
        } else
            return Usage();
    }
    if (settings.m_Port <= 0 || accounts.GetCount() == 0)
        return Usage();

    // The signals are taken by sigwait below, on this thread only; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // As in the running service, no other process takes this gateway's log files aside.
    logfile::SetSoleTaker(true);
    if (!store.empty())
        ::mkdir((store + CMailFileProcessor::kRecordFolder).c_str(), 0700);
    CMailStore mailStore(accounts, store, &log);
    CPOP3Server server(settings, mailStore, &log);
    server.Start();
    if (!server.WaitListening(30000)) {
        fprintf(stderr, "pop3_gateway: cannot listen (%d)\n", server.GetListenResult());
        return 1;
    }
    printf("listening %s:%d\n", server.GetListenAddress().c_str(), settings.m_Port);
    fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
    return 0;
}
