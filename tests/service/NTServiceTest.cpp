// The service framework in the process: the command line, the status report rules, the error texts and the
// event source's registration.
#include <vector>

#include "TestSupport.h"
#include "osservices/Registry.h"
#include "platform/ErrorText.h"
#include "platform/HostInfo.h"
#include "service/EventLogReader.h"
#include "service/EventMessages.h"
#include "service/NTService.h"

namespace {

// Reads the stored status values the framework keeps between reports; no dispatcher is connected.
class ProbeService : public CNTService {
  public:
    // The third constructor argument, 3, is the value the status test later reads back through
    // Controls() after a settled report.
    ProbeService() : CNTService("Probe", "Probe display", 3, "Probe description") {}
    // The accessors only read the base class's stored status fields, so a test can see what
    // ReportStatus kept without any dispatcher.
    uint32_t CheckPoint() const { return m_dwCheckPoint; }
    uint32_t WaitHint() const { return m_dwWaitHint; }
    uint32_t Controls() const { return m_dwControlsAccepted; }
    uint32_t State() const { return m_dwCurrentState; }
};

// The caller's list is taken by value and gets a program name put in front, as the full list in
// the password case below has, so each case lists only its switches; returning info lets a check
// read a field straight off the call.
CNTServiceCommandLineInfo& Parse(CNTService& service, CNTServiceCommandLineInfo& info, std::vector<std::string> args) {
    args.insert(args.begin(), "TarvikMailvane");
    service.ParseCommandLine(args, info);
    return info;
}

TEST(NTServiceCommandLine, SwitchesAndOptions) {
    ProbeService service;
    struct Case {
        std::vector<std::string> args;
        int action;
    };
    // A switch matches with '-' or '/' in any case: "/INSTALL" and "-install" both give 5, and
    // "-remove" and "-uninstall" both give 6. A bare word ("install"), an unknown switch and an
    // empty list all leave 0.
    const Case cases[] = {
        {{"/INSTALL"}, 5},   {{"-start"}, 1}, {{"-Pause"}, 2},   {{"/continue"}, 3}, {{"-stop"}, 4}, {{"-remove"}, 6},
        {{"-uninstall"}, 6}, {{"-app"}, 7},   {{"/console"}, 7}, {{"-?"}, 8},        {{"-help"}, 8}, {{"install"}, 0},
        {{"-bogus"}, 0},     {{}, 0},
    };
    for (const auto& c : cases) {
        CNTServiceCommandLineInfo info;
        // The first argument is streamed so a failure names its case; the empty case prints
        // nothing.
        EXPECT_EQ(Parse(service, info, c.args).m_nShellCommand, c.action) << (c.args.empty() ? "" : c.args[0]);
    }

    // Several switches combine; option texts keep their case; a time-out without a number is none.
    CNTServiceCommandLineInfo info;
    // "-t:1500" sets 1500 and the later "-T:" has no number, so the time-out stays 1500; the
    // option letter also matches in either case.
    Parse(service, info, {"-install", "-auto", "/silent", "-t:1500", "-SCL:Abc Def", "/sn:Other", "-U:mail", "-T:"});
    EXPECT_EQ(info.m_nShellCommand, 5);
    EXPECT_EQ(info.m_bAutoStart, 1);
    EXPECT_EQ(info.m_bSilent, 1);
    EXPECT_EQ(info.m_dwTimeout, 1500);
    EXPECT_EQ(info.m_sServiceCommandLine, "Abc Def");
    EXPECT_EQ(info.m_sServiceName, "Other");
    EXPECT_EQ(info.m_sUserName, "mail");

    // A password is noted, never kept, and wiped from the arguments the framework holds.
    std::vector<std::string> args = {"TarvikMailvane", "-install", "-P:s3cret"};
    CNTServiceCommandLineInfo withPassword;
    service.ParseCommandLine(args, withPassword);
    EXPECT_TRUE(withPassword.m_bPasswordGiven);
    // Only the absence of the password text is required, not what replaces it.
    EXPECT_EQ(args[2].find("s3cret"), std::string::npos);

    // Writable char arrays are used because WipePasswordArguments changes the argument strings in
    // place. "/p:hidden" becomes "/p:", keeping the option and its lower-case letter, while
    // "-start" is left alone.
    char arg0[] = "TarvikMailvane", arg1[] = "/p:hidden", arg2[] = "-start";
    char* argv[] = {arg0, arg1, arg2};
    WipePasswordArguments(3, argv);
    EXPECT_STREQ(argv[1], "/p:");
    EXPECT_STREQ(argv[2], "-start");
}

TEST(NTServiceCommandLine, ConsoleSwitches) {
    struct Case {
        const char* arg;
        bool console;
    };
    // Only one leading '-' or '/' followed by a whole word from debug, app, application or console
    // counts, in any case. "--debug", "-deb", "-debugx", "-apps", "\\debug" and bare words are
    // refused.
    const Case cases[] = {
        {"-debug", true},       {"/DEBUG", true},   {"-app", true},      {"/App", true},
        {"-application", true}, {"-console", true}, {"/CONSOLE", true},  {"debug", false},
        {"--debug", false},     {"-", false},       {"", false},         {"-deb", false},
        {"-debugx", false},     {"-apps", false},   {"-install", false}, {"\\debug", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsConsoleSwitch(c.arg), c.console) << c.arg;
}

TEST(NTServiceStatus, PendingStatesKeepTheirValuesAndSettledStatesClearThem) {
    ProbeService service;
    // Without a dispatcher a report sends nothing, but its values are kept as the framework's rules say.
    EXPECT_FALSE(service.ReportStatus(2, 1, 1100));
    // A repeat of pending state 2 with no values given keeps the checkpoint 1 and wait hint 1100
    // from the first report.
    service.ReportStatus(2);
    EXPECT_EQ(service.CheckPoint(), 1u);
    EXPECT_EQ(service.WaitHint(), 1100u);
    // Settled state 4 clears checkpoint and wait hint to 0, while the controls accepted stay at
    // the 3 given to the constructor.
    service.ReportStatus(4);
    EXPECT_EQ(service.CheckPoint(), 0u);
    EXPECT_EQ(service.WaitHint(), 0u);
    EXPECT_EQ(service.Controls(), 3u);
    // A pending state with no wait hint given gets 1 rather than 0.
    service.ReportStatus(3);
    EXPECT_EQ(service.WaitHint(), 1u);
    EXPECT_EQ(service.State(), 3u);
    // Code 0 is the ignored control: answered with 120, no handler, no report.
    EXPECT_EQ(service.ServiceCtrlHandler(0, 0, nullptr), 120u);
    // Any other code, here 128, returns 0 even with null event data.
    EXPECT_EQ(service.ServiceCtrlHandler(128, 0, nullptr), 0u);
}

TEST(NTServiceTexts, ErrorMessageModes) {
    ProbeService service;
    // Message id 10 supplies the "Failed to start the service" prefix. The checks only test how
    // the text begins, since the words after the error number come from the system.
    std::string full = service.FormatErrorMessage(10, 1460, false);
    EXPECT_EQ(full.rfind("Failed to start the service, Error:1460, ", 0), 0u) << full;
    // Passing true drops the prefix, so the text starts at the error number.
    EXPECT_EQ(service.FormatErrorMessage(10, 1460, true).rfind("1460, ", 0), 0u);
    // Mode 0 keeps only the number; mode 3 gives prefix and number with nothing after, which the
    // exact match for error 5 shows.
    service.m_nMessageMode = 0;
    EXPECT_EQ(service.FormatErrorMessage(10, 1460, false), "1460");
    service.m_nMessageMode = 3;
    EXPECT_EQ(service.FormatErrorMessage(11, 5, false), "Failed to stop the service, Error:5");
    // An id with no text gives an empty string.
    EXPECT_EQ(CNTService::LoadStringText(25), "");
}

TEST(EventMessages, EachEventReadsAsATextThatGivesItsStringsBack) {
    struct Case {
        uint32_t id;
        std::vector<std::string> strings;
        const char* text;
    };
    // Strings may themselves hold ": " and ", " and still come back intact. Id 0xC000000E takes
    // two or three strings, and a third one is added after "The service reported: ".
    const Case cases[] = {
        {0x40000001, {"Tarvik Mailvane Service 2010"}, "Tarvik Mailvane Service 2010 started"},
        {0x40000011, {"4000"}, "Status check interval changed to 4000 ms"},
        {0xC000000B, {"5"}, "The service could not be stopped: error 5"},
        {0xC000000E, {"1460, time-out", "4"}, "The service did not reach state 4: 1460, time-out"},
        {0xC000000E,
         {"1066, code.", "4", "it said: no: more"},
         "The service did not reach state 4: 1066, code. The service reported: it said: no: more"},
        {kEventGatewayNoListen,
         {"127.0.0.1", "abc", "the port is not a number"},
         "The POP3 gateway cannot listen on 127.0.0.1 port abc: the port is not a number"},
        // An id without a text, or with another number of strings, keeps the strings as they are.
        {0x80000001, {"a", "b"}, "a | b"},
        {0x40000001, {"a", "b"}, "a | b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatEventMessage(c.id, c.strings), c.text);
        std::vector<std::string> back;
        // Joined fallback texts are not parsed back, so only texts without " | " are
        // round-tripped.
        if (std::string(c.text).find(" | ") == std::string::npos) {
            ASSERT_TRUE(ParseEventMessage(c.id, c.text, back));
            EXPECT_EQ(back, c.strings);
        }
    }
    std::vector<std::string> back;
    // A text that does not fit the id's sentence is refused.
    EXPECT_FALSE(ParseEventMessage(0x40000011, "Something else", back));
}

TEST(EventLogSourceRegistration, OneEntryPerSourceAndExactNamesOnRemoval) {
    testsupport::TempRoot root;
    using platform::Registry;
    // The Sources list is read afresh on each call, so each check sees the registry as it is at
    // that moment.
    auto sources = [] {
        Registry::Key key;
        std::vector<std::string> list;
        Registry::OpenKey(Registry::Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                          Registry::kRead, key);
        key.QueryMultiString("Sources", list);
        return list;
    };
    ASSERT_TRUE(InstallEventLogSource("Application", "Tarvik Mailvane Service 2010", "/opt/x.DLL", 7));
    // Installing the same source twice still leaves one list entry.
    ASSERT_TRUE(InstallEventLogSource("Application", "Tarvik Mailvane Service 2010", "/opt/x.DLL", 7));
    EXPECT_EQ(sources(), std::vector<std::string>{"Tarvik Mailvane Service 2010"});
    Registry::Key key;
    // OpenKey and the Query calls return 0 on success.
    ASSERT_EQ(Registry::OpenKey(Registry::Root::LocalMachine,
                                "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tarvik Mailvane Service "
                                "2010",
                                Registry::kRead, key),
              0u);
    std::string file;
    uint32_t types = 0;
    EXPECT_EQ(key.QueryString("EventMessageFile", file), 0u);
    EXPECT_EQ(file, "/opt/x.DLL");
    EXPECT_EQ(key.QueryDword("TypesSupported", types), 0u);
    EXPECT_EQ(types, 7u);
    key.Close();

    // Key names match in any case, list entries only exactly: the key goes, the list stays.
    ASSERT_TRUE(UninstallEventLogSource("Application", "TARVIK MAILVANE SERVICE 2010"));
    EXPECT_EQ(sources(), std::vector<std::string>{"Tarvik Mailvane Service 2010"});
    // The key is already gone, so a second removal fails even with the exact name.
    EXPECT_FALSE(UninstallEventLogSource("Application", "Tarvik Mailvane Service 2010"));

    // A report goes through whether or not the source was ever installed.
    CEventLogSource source("", "Never Installed");
    // The report is written to the events.log file under root as "0x40000001: text", though
    // IsRegistered stays false.
    EXPECT_TRUE(source.ReportString(platform::eventlog::kInformation, 0x40000001, "text"));
    EXPECT_FALSE(source.IsRegistered());
    EXPECT_NE(testsupport::ReadFile(root / "var/log/tarvikmailvane/events.log").find("0x40000001: text"),
              std::string::npos);
}

}  // namespace

namespace {

TEST(EventLogReader, ReadsBackWhatTheSourceWrote) {
    testsupport::TempRoot root;
    CEventLogSource source("", "Tarvik Mailvane Service 2010");
    ASSERT_TRUE(source.ReportString(platform::eventlog::kInformation, 0x40000001, "Tarvik Mailvane Service 2010"));
    // The number 4 becomes the record's second string, after "1460, time-out".
    ASSERT_TRUE(source.Report(platform::eventlog::kError, 0xC000000E, "1460, time-out", 4, false));
    CEventLog log;
    ASSERT_TRUE(log.OpenApplication(""));
    uint32_t count = 0;
    ASSERT_TRUE(log.GetNumberOfRecords(count));
    EXPECT_EQ(count, 2u);
    CEventLogRecord record;
    // With false, reading starts at the newest record, so record 2, the error, comes first and
    // record 1 follows.
    ASSERT_TRUE(log.ReadNext(record, false));
    EXPECT_EQ(record.m_dwEventID, 0xC000000Eu);
    EXPECT_EQ(record.m_wEventType, platform::eventlog::kError);
    EXPECT_EQ(record.m_sSourceName, "Tarvik Mailvane Service 2010");
    EXPECT_EQ(record.m_Strings, (std::vector<std::string>{"1460, time-out", "4"}));
    EXPECT_EQ(record.m_dwRecordNumber, 2u);
    EXPECT_EQ(record.m_sComputerName, platform::HostName());
    ASSERT_TRUE(log.ReadNext(record, false));
    EXPECT_EQ(record.m_dwEventID, 0x40000001u);
    // After both records a third read fails.
    EXPECT_FALSE(log.ReadNext(record, false));

    // Clear saves the records to the backup file before emptying the log, so the count drops to 0.
    ASSERT_TRUE(log.Clear(root / "backup.log"));
    ASSERT_TRUE(log.GetNumberOfRecords(count));
    EXPECT_EQ(count, 0u);
    CEventLog backup;
    ASSERT_TRUE(backup.OpenBackup("", root / "backup.log"));
    // With true the backup is read from its oldest record, so 0x40000001 comes first.
    ASSERT_TRUE(backup.ReadNext(record, true));
    EXPECT_EQ(record.m_dwEventID, 0x40000001u);

    // This machine by any of its names; another machine's log is refused.
    for (const std::string& server : {std::string("localhost"), std::string("\\\\."), platform::HostName()})
        EXPECT_TRUE(CEventLog().OpenApplication(server)) << server;
    CEventLog remote;
    // A name for another machine fails and sets the last error to kInvalidComputerName.
    EXPECT_FALSE(remote.OpenApplication("\\\\elsewhere.example"));
    EXPECT_EQ(platform::GetLastError(), platform::win32::kInvalidComputerName);
}

}  // namespace
