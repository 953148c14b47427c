#pragma once
// Every machine-wide place lives below one prefix, the machine root, taken from TARVIK_SYSROOT (default "/").
// Tests point it at a temporary folder so that each test is hermetic.
#include <string>
#include <string_view>

namespace platform {

// The machine root, always ending in '/'. Read from the environment on every call.
std::string MachineRoot();

// Makes a relative TARVIK_SYSROOT absolute, against the current folder, in this process's environment: the service
// a command starts runs from the folder "/", where a relative root names another place. For a program's main,
// before any thread starts.
void AnchorMachineRoot();

// A path below the machine root; `relative` must not begin with '/'.
std::string UnderRoot(std::string_view relative);

// The places of the machine, each below the root. Folder texts end in '/'.
namespace places {
std::string RegistryStore();          // var/lib/tarvikmailvane/registry.reg
std::string PublishedRegistry();      // var/lib/tarvikmailvane/registry.published.reg
std::string CommonAppData();          // var/lib/
std::string DefaultSettingsFolder();  // var/lib/quorvel/tarvikmailvane/
std::string ServiceDatabase();        // var/lib/tarvikmailvane/services/
std::string RunFolder();              // run/tarvikmailvane/
std::string EventLogFile();           // var/log/tarvikmailvane/events.log
std::string DefaultDropFolder();      // var/spool/tarvikmailvane/drop/
}  // namespace places

// The running executable's full path and its folder (ending in '/'); not below the root. Empty on failure.
std::string ProgramPath();
std::string ProgramFolder();

}  // namespace platform
