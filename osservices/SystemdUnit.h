#pragma once
// When systemd runs the machine, an installed service also gets a oneshot unit that calls the service program's
// "-start" and "-stop", so the machine starts it at boot and stops it at shutdown. Our service manager stays in
// charge of the service; the unit only drives it.
#include <cstdint>
#include <string>

#include "osservices/ServiceTypes.h"

namespace platform {

constexpr const char* kSystemdUnitFolder = "/etc/systemd/system/";

// True when systemd runs the machine (/run/systemd/system exists) and the machine root is "/": a unit written
// for a test's machine root would reach the real machine.
bool SystemdRunsMachine();

// The unit's file name: the service name with what systemd does not allow in unit names escaped, plus ".service".
std::string SystemdUnitName(const std::string& serviceName);
std::string SystemdUnitText(const ServiceConfig& config);

// Writes the unit into `folder` (and, for an automatic start, its link in multi-user.target.wants); removal
// deletes both. In the system's unit folder systemd is told to reload. 0 or a Win32 error number.
uint32_t InstallSystemdUnit(const ServiceConfig& config, const std::string& folder = kSystemdUnitFolder);
uint32_t RemoveSystemdUnit(const std::string& serviceName, const std::string& folder = kSystemdUnitFolder);

}  // namespace platform
