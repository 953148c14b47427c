// The service's start-up: settings folder, version texts and the start line in the day's receive log.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "ServiceProcess.h"
#include "TestSupport.h"
#include "mailstore/StoreWatch.h"
#include "osservices/Registry.h"
#include "platform/FileDescriptor.h"
#include "platform/HostInfo.h"
#include "service/TarvikMVANEApp.h"
#include "updater/InstallRecord.h"

namespace {

using serviceprocess::LogFile;
using serviceprocess::LogFileIn;
using serviceprocess::SettingsFolder;

void SetSettingsValue(const std::string& folder) {
    platform::Registry::Key key;
    ASSERT_EQ(platform::Registry::CreateKey(platform::Registry::Root::LocalMachine,
                                            "SOFTWARE\\QUORVEL\\ZER3IREDAZI\\V1", platform::Registry::kAllAccess, key),
              0u);
    ASSERT_EQ(key.SetString("0099BP", folder), 0u);
}

}  // namespace

TEST(ServiceStartup, ConsoleRunWritesTheStartLinesUnderTheMachineRoot) {
    testsupport::TempRoot root;
    // Without a configuration the service cannot run: the console run ends at once, and says so by its status.
    std::string command =
        std::string("TARVIK_SYSROOT=") + root.Path() + " " TARVIK_BINARY_DIR "/TarvikMailvane -console 2>/dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    std::string settings = SettingsFolder(root);
    struct stat st {};
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    std::string log = testsupport::ReadFile(LogFile(root, "receive"));
    EXPECT_EQ(log.rfind("#Software: quorvel zer3Iredazi\n#Version: 1.0.0.612 x64 FREEHOLD edition\n", 0), 0u) << log;
    EXPECT_NE(log.find("  -------------------------------------\n\n Starting ver 1.0.0.612 x64 FREEHOLD edition OS "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("No config file or TarvikMailvane.exe found."), std::string::npos) << log;
    // The entry made before the settings folder was known reached only the debugger output.
    EXPECT_EQ(log.find("Detecting hosts"), std::string::npos);
}

TEST(ServiceStartup, SettingsFolderComesFromTheRegistryValue) {
    testsupport::TempRoot root;
    std::string mail = root / "Mail";
    std::filesystem::create_directories(mail);
    SetSettingsValue(mail);

    CTarvikMVANEApp app;
    app.InitInstance({"TarvikMailvane", "-console"});
    EXPECT_EQ(app.m_SettingsFolder, mail + "/");
    EXPECT_FALSE(testsupport::ReadFile(LogFileIn(mail + "/", "receive")).empty());

    // A value that already ends with a slash gets none added.
    SetSettingsValue(mail + "/");
    CTarvikMVANEApp again;
    again.InitInstance({"TarvikMailvane"});
    EXPECT_EQ(again.m_SettingsFolder, mail + "/");
}

TEST(ServiceStartup, MissingRegisteredFolderFallsBackToTheProgramFolder) {
    testsupport::TempRoot root;
    SetSettingsValue(root / "does-not-exist");
    CTarvikMVANEApp app;
    app.InitInstance({"TarvikMailvane"});
    EXPECT_EQ(app.m_SettingsFolder, app.m_ProgramFolder);
    // The default folder was not tried.
    EXPECT_FALSE(std::filesystem::exists(root / "var/lib/quorvel"));
}

TEST(ServiceStartup, VersionTextsComeFromTheBinarysMarker) {
    testsupport::TempRoot root;
    CTarvikMVANEApp app;
    app.InitInstance({"TarvikMailvane"});
    EXPECT_EQ(app.m_ProgramFileVersion, "1.0.0.612");
    EXPECT_EQ(app.m_VersionText, "1.0.0.612 x64 FREEHOLD edition");
    EXPECT_EQ(app.m_WindowsVersionCode, 901);
    EXPECT_FALSE(app.m_WindowsVersionText.empty());
}

TEST(ServiceStartup, ConsoleRunServesTheDemoConfigurationUntilStopped) {
    using namespace serviceprocess;
    testsupport::TempRoot root;
    int port = testsupport::FreeLoopbackPort();
    LayOutDemoRoot(root, port);
    // The console run goes on until it is told to stop: here by SIGTERM, as Ctrl+C or a closing terminal do.
    const std::string console = root / "console.txt";
    pid_t child = Spawn({kProgram, "-console"}, console);
    ASSERT_TRUE(
        WaitUntil([&] { return Count(testsupport::ReadFile(LogFile(root, "receive")), "Threads init Done") == 1; }));
    std::string log = testsupport::ReadFile(LogFile(root, "receive"));
    EXPECT_NE(log.find("POP3 server set to 127.0.0.1 : port " + std::to_string(port)), std::string::npos) << log;
    EXPECT_NE(log.find("Init config & Filters Done"), std::string::npos) << log;
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(WaitExit(child), 0);
    EXPECT_EQ(Count(Events(root), "0x40000003: Tarvik Mailvane Service 2010"), 1u) << Events(root);
    // The console echoes the log's lines, each with its line end; the stop's last one is the computer name.
    const std::string echoed = testsupport::ReadFile(console);
    EXPECT_NE(echoed.find("\nInit config & Filters Done\n"), std::string::npos) << echoed;
    EXPECT_TRUE(echoed.ends_with("\n" + platform::ComputerName() + "\n")) << echoed;
}

TEST(ServiceStartup, DnsLookupLinesSayWhatTheResolverGave) {
    // A host name of its own, so that only LOCALDOMAIN decides what the resolver names.
    if (std::system("unshare -u true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -u is not usable here";
    testsupport::TempRoot root;
    struct Case {
        const char* localDomain;
        const char* dnsLine;
    };
    const Case cases[] = {
        {"Corp.Example.", "GetDNS  corp.example - corp.example\n"},
        // Nothing named: the lookup's failure line, with the error's text and number.
        {"", "GetDNS error Element not found. - 00000490\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.localDomain);
        // The console's debugger output (stderr) shows the entries made before the settings folder is known.
        std::string command = "unshare -u sh -c 'hostname plainhost && LOCALDOMAIN=\"" + std::string(c.localDomain) +
                              "\" TARVIK_SYSROOT=" + root.Path() +
                              " " TARVIK_BINARY_DIR "/TarvikMailvane -console' 2>&1";
        serviceprocess::Result run = serviceprocess::RunCommand("{ " + command + "; }");
        EXPECT_NE(run.output.find(c.dnsLine), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("mcs domains  \n"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(std::string("Starting ver 1.0.0.612 x64 FREEHOLD edition OS ")), std::string::npos);
    }
}

TEST(ServiceStartup, AnUpdateInstallationCutShortIsRolledBackWhenTheServiceStarts) {
    testsupport::TempRoot root;
    // The program in a folder of its own, where an installation was killed after it had placed a new "tool".
    const std::string program = root / "opt/tarvik/";
    std::filesystem::create_directories(program);
    std::error_code ec;
    std::filesystem::create_hard_link(serviceprocess::kProgram, program + "TarvikMailvane", ec);
    if (ec)
        std::filesystem::copy_file(serviceprocess::kProgram, program + "TarvikMailvane");
    testsupport::WriteFile(program + "tool", "new");
    testsupport::WriteFile(program + ".tool.old-1234abcd-0", "old");
    InstallRecord record;
    record.phase = InstallPhase::Placing;
    record.entry = "tool";
    record.files = {{"", "tool", ".tool.new-1234abcd-0", ".tool.old-1234abcd-0", true, ""}};
    platform::FileDescriptor folder(::open(program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(WriteInstallRecord(folder.Get(), record), 0);

    serviceprocess::RunCommand(program + "TarvikMailvane -console");
    EXPECT_EQ(testsupport::ReadFile(program + "tool"), "old");
    EXPECT_FALSE(std::filesystem::exists(program + ".tool.old-1234abcd-0"));
    EXPECT_FALSE(std::filesystem::exists(program + kInstallRecordName));
    EXPECT_NE(testsupport::ReadFile(LogFile(root, "send"))
                  .find("The interrupted installation of update tool was rolled back"),
              std::string::npos);
}

TEST(ServiceStartup, TheConfigurationsLoadMakesTheMailboxOfEachAccount) {
    using namespace serviceprocess;
    testsupport::TempRoot root;
    LayOutDemoRoot(root, testsupport::FreeLoopbackPort());
    CTarvikMVANEApp app;
    app.InitInstance({"TarvikMailvane"});
    app.LoadConfiguration();
    ASSERT_EQ(app.m_Accounts.GetCount(), 1);
    const CAccounts& account = *app.m_Accounts.GetAt(0);
    const CMailBox* mailbox = app.m_MailStore.GetMailBox(account);
    ASSERT_NE(mailbox, nullptr);
    EXPECT_EQ(mailbox->GetFolder(), account.GetDataFolder());
    // The demo mailbox lies in the drop folder, so it is reached from there without following links.
    EXPECT_EQ(mailbox->GetWalkFrom(), app.m_Config.m_StoreFolder);
    EXPECT_EQ(app.m_Config.m_StoreFolder, DropFolder(root));
}

TEST(ServiceStartup, ThreadsThatCannotStartNameTheirStepAndTheSystemsReason) {
    using namespace serviceprocess;
    testsupport::TempRoot root;
    LayOutDemoRoot(root, testsupport::FreeLoopbackPort());
    CTarvikMVANEApp app;
    app.InitInstance({"TarvikMailvane"});
    app.LoadConfiguration();
    ASSERT_TRUE(app.m_Config.UseOutboundPop3);
    const std::string systemText = std::error_code(EAGAIN, std::generic_category()).message();

    struct Case {
        CStoreWatch::ThreadProc failing;
        bool started;
        std::string logged;
    };
    const Case cases[] = {
        // A sweep that cannot start is logged; the monitor files on and the start goes on.
        {&CStoreWatch::StoreSweepThreadProc, true, "unable to start processing thread. " + systemText},
        // Without the monitor thread the start fails, and nothing it began is left running.
        {&CStoreWatch::Pop3MonitorThread, false, "unable to start monitor thread. " + systemText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        app.m_Service.GetWorkers().SetPrepareStoreWatch([&c](CStoreWatch& watch) {
            watch.SetThreadCreator([&c](CStoreWatch::ThreadProc proc, CStoreWatch* self) {
                if (proc == c.failing)
                    throw std::system_error(EAGAIN, std::generic_category());
                return std::thread(proc, self);
            });
        });
        EXPECT_EQ(StartServiceThreads(&app.m_Service), c.started);
        const std::string pop3 = testsupport::ReadFile(LogFile(root, "pop3send"));
        EXPECT_NE(pop3.find(c.logged + "\n"), std::string::npos) << pop3;
        EXPECT_EQ(app.m_Service.GetWorkers().GetPOP3Server() != nullptr, c.started);
        EXPECT_EQ(app.m_Service.GetStartFailure(), c.started ? StartFailure::None : StartFailure::MonitorThread);
        StopServiceThreads(&app.m_Service);
    }
    // Neither reason is the other's, nor a made-up one.
    const std::string pop3 = testsupport::ReadFile(LogFile(root, "pop3send"));
    EXPECT_EQ(serviceprocess::Count(pop3, "unable to start"), 2u) << pop3;
}
