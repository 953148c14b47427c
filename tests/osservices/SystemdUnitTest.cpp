/*
 * Tests that a service config becomes a systemd unit. The name is escaped, the text escapes what
 * systemd would read as specifiers or variables, and the start and stop lines call the program
 * with -start and -stop. Installing into a folder writes the unit file and, for an automatic
 * start, a link in multi-user.target.wants; a demand start gets no link. When systemd-analyze is
 * present, it checks a written unit offline.
 */
#include "osservices/SystemdUnit.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "TestSupport.h"

namespace {

using namespace platform;

// The name has a space, the display name a '%', and the path is quoted with an extra argument. The
// expectations below show that the "/SCL:abc" argument is replaced by -start and -stop, and that
// only "Base" becomes an After= entry.
ServiceConfig Config(const std::string& program) {
    ServiceConfig config;
    config.serviceName = "Tarvik Mailvane";
    config.displayName = "Tarvik Mailvane Service 100%";
    config.startType = svc::kAutoStart;
    config.binaryPathName = "\"" + program + "\" /SCL:abc";
    config.dependencies = {"Base", "+Group"};
    return config;
}

TEST(SystemdUnit, CallsTheProgramsStartAndStop) {
    ServiceConfig config = Config("/opt/tarvik $dir/TarvikMailvane");
    // The space becomes \x20 in the unit name.
    EXPECT_EQ(SystemdUnitName(config.serviceName), "Tarvik\\x20Mailvane.service");
    std::string text = SystemdUnitText(config);
    // '%' is doubled because systemd reads it as a specifier; '$' is doubled the same way in the
    // Exec lines.
    EXPECT_NE(text.find("\nDescription=Tarvik Mailvane Service 100%%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=oneshot\nRemainAfterExit=yes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExecStart=\"/opt/tarvik $$dir/TarvikMailvane\" -start\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExecStop=\"/opt/tarvik $$dir/TarvikMailvane\" -stop\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nAfter=network-online.target Base.service\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos) << text;
    // A test's machine root is never the real machine.
    testsupport::TempRoot root;
    EXPECT_FALSE(SystemdRunsMachine());
}

TEST(SystemdUnit, InstallAndRemoveInAUnitFolder) {
    testsupport::TempRoot root;
    std::string folder = root / "units/";
    ServiceConfig config = Config(std::string(TARVIK_BINARY_DIR) + "/tarvik-testservice");
    ASSERT_EQ(InstallSystemdUnit(config, folder), 0u);
    std::string unit = folder + SystemdUnitName(config.serviceName);
    std::string link = folder + "multi-user.target.wants/" + SystemdUnitName(config.serviceName);
    EXPECT_EQ(testsupport::ReadFile(unit), SystemdUnitText(config));
    EXPECT_EQ(std::filesystem::read_symlink(link), unit);

    // systemd's own check, offline, when the tool is there.
    if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
        std::string command =
            "cd '" + folder + "' && /usr/bin/systemd-analyze verify --man=no '" + SystemdUnitName("Verify") + "' 2>&1";
        // A second unit named "Verify" is written beside the first. Its name is set back
        // afterwards so the rest of the test works on the first unit again.
        config.serviceName = "Verify";
        config.dependencies.clear();  // the dependency's unit is not in this folder
        ASSERT_EQ(InstallSystemdUnit(config, folder), 0u);
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buf[512];
        // fread returns 0 at the end of the output, which ends the loop.
        while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
            output.append(buf, n);
        int status = ::pclose(pipe);
        // The check passes only on a clean exit with no output at all, so warnings count as
        // failures.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_EQ(output, "");
        config.serviceName = "Tarvik Mailvane";
    }

    // A demand start has no link; removal takes both away.
    config.startType = svc::kDemandStart;
    // Installing over the existing unit with a demand start takes away the earlier link.
    ASSERT_EQ(InstallSystemdUnit(config, folder), 0u);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    ASSERT_EQ(RemoveSystemdUnit(config.serviceName, folder), 0u);
    EXPECT_FALSE(std::filesystem::exists(unit));
}

}  // namespace
