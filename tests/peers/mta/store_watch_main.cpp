// The filing side of the service for the tests against a real mail transfer agent: watches a drop folder and
// files each message into the mailbox folders of the given accounts, until it is sent SIGTERM or SIGINT.
//
//   store_watch --drop DIR --settings DIR [--sweep MS] [--filers N] [--log-level N]
//               --account ADDRESS FOLDER [--account ...]
//
// Prints "watching DIR" on stdout once a message completed in the drop folder is filed at once; exits 1 when the
// folder cannot be watched.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/AccountsManager.h"
#include "foundation/LogFile.h"
#include "foundation/Logging.h"
#include "foundation/ServerConfig.h"
#include "mailstore/MailFileProcessor.h"
#include "mailstore/MailStore.h"
#include "mailstore/StoreWatch.h"
#include "platform/MallocArenas.h"

namespace {

class DriverLogHost : public CLogHost {
  public:
    std::string m_Settings;
    std::string GetLogSettingsFolder() const override { return m_Settings; }
    int m_Level = 3;
    int GetLogLevel() const override { return m_Level; }
    std::string GetLogVersionText() const override { return "1.0.0.1"; }
    std::string GetLogWindowsVersionText() const override { return "Linux"; }
};

int Usage() {
    fprintf(stderr,
            "usage: store_watch --drop DIR --settings DIR [--sweep MS] [--filers N] [--log-level N] --account ADDRESS "
            "FOLDER [...]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // As the service does: few allocator arenas, and no other process takes this driver's log files aside.
    platform::LimitMallocArenas();
    logfile::SetSoleTaker(true);
    DriverLogHost host;
    CLogging log(host);
    CServerConfig config;
    config.InitDefaultDestinationHeaders();
    config.AddDestinationHeader(CustomPreparsed{1, "x-receiver", 1});
    CAccountsManager accounts;
    int sweepMs = 180000;
    int filers = -1;  // the watch's own number

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--drop" && hasValue) {
            config.m_StoreFolder = argv[++i];
            if (config.m_StoreFolder.back() != '/')
                config.m_StoreFolder += '/';
        } else if (arg == "--settings" && hasValue) {
            host.m_Settings = std::string(argv[++i]) + "/";
        } else if (arg == "--sweep" && hasValue) {
            sweepMs = atoi(argv[++i]);
        } else if (arg == "--log-level" && hasValue) {
            host.m_Level = atoi(argv[++i]);
        } else if (arg == "--filers" && hasValue) {
            filers = atoi(argv[++i]);
        } else if (arg == "--account" && i + 2 < argc) {
            auto account = std::make_unique<CAccounts>(argv[i + 1]);
            account->m_Address = argv[i + 1];
            account->SetDataFolder(argv[i + 2]);
            account->m_Index = accounts.GetCount();
            accounts.Add(std::move(account));
            i += 2;
        } else {
            return Usage();
        }
    }
    if (config.m_StoreFolder.empty() || host.m_Settings.empty() || accounts.GetCount() == 0 || sweepMs <= 0)
        return Usage();

    // The signals are taken by sigwait below, on this thread only; the watch's threads inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The accounts' mailboxes, as the service makes them when its configuration loads.
    CMailStore mailStore(accounts, config.m_StoreFolder, &log);
    CMailFileProcessor processor(config, mailStore, &log);
    CStoreWatch watch(processor, accounts, config.m_StoreFolder, &log);
    watch.SetSweepInterval(std::chrono::milliseconds(sweepMs));
    if (filers >= 0)
        watch.SetFilingThreads(filers);
    if (!watch.Start()) {
        fprintf(stderr, "store_watch: cannot start the threads\n");
        return 1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!watch.IsWatching() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!watch.IsWatching()) {
        fprintf(stderr, "store_watch: %s cannot be watched\n", config.m_StoreFolder.c_str());
        return 1;
    }
    printf("watching %s\n", config.m_StoreFolder.c_str());
    fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    watch.Stop();
    return 0;
}
