/*
 * Turns a service's configuration into a systemd oneshot unit whose start and stop run the service
 * program with -start and -stop. It writes that unit into a unit folder, together with a
 * multi-user.target.wants link for an automatic start, and deletes both again. Text placed in the
 * unit goes through QuoteExecWord for command words or PlainValue for free text, so systemd
 * neither expands it nor sees an extra line. Only changes in the system unit folder are followed
 * by a daemon-reload; other folders are written without telling systemd.
 */
#include "osservices/SystemdUnit.h"

#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "osservices/ServiceDatabase.h"
#include "platform/ErrorText.h"
#include "platform/HexDigit.h"
#include "platform/MachineRoot.h"

extern char** environ;

namespace platform {

namespace {

// Specifiers ('%') and variables ('$') would be expanded by systemd; quotes and backslashes end or escape words.
std::string QuoteExecWord(const std::string& word) {
    // The word is quoted whole, so spaces stay inside one argument; for example, 50%$x becomes
    // "50%%$$x".
    std::string out = "\"";
    for (char c : word) {
        if (c == '%')
            out += "%%";
        else if (c == '$')
            out += "$$";
        else if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// Control bytes become spaces so a name cannot end its line and add a directive; "a\nb" becomes "a
// b".
std::string PlainValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%%";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            out += ' ';
        else
            out += c;
    }
    return out;
}

// A failed spawn or a failing reload is ignored; waiting for the child keeps the reload finished
// before the caller goes on.
void ReloadSystemd() {
    const char* argv[] = {"systemctl", "daemon-reload", nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The folder must end with a slash, as kSystemdUnitFolder does.
std::string WantsLink(const std::string& folder, const std::string& unit) {
    return folder + "multi-user.target.wants/" + unit;
}

}  // namespace

bool SystemdRunsMachine() {
    struct stat st {};
    return MachineRoot() == "/" && ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Every other byte becomes \x and two hex digits; for example, "my svc" gives "my\x20svc.service".
std::string SystemdUnitName(const std::string& serviceName) {
    std::string out;
    for (char c : serviceName) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == ':' || c == '_' ||
            c == '.' || c == '-') {
            out += c;
        } else {
            out += "\\x";
            AppendHex(out, &u, 1, false);
        }
    }
    return out + ".service";
}

std::string SystemdUnitText(const ServiceConfig& config) {
    // Only the program is kept; the unit passes just -start or -stop to it.
    std::vector<std::string> command = servicedb::SplitBinaryPath(config.binaryPathName);
    std::string program = command.empty() ? std::string() : command.front();
    std::string after = "network-online.target";
    // Names beginning with '+' are skipped here, since in the Win32 convention they name
    // load-order groups rather than services.
    for (const auto& dependency : config.dependencies)
        if (!dependency.empty() && dependency.front() != '+')
            after += " " + SystemdUnitName(dependency);

    std::string text;
    text += "# Written by the Tarvik service manager when \"" + PlainValue(config.serviceName) +
            "\" was installed; removed with it.\n";
    text += "[Unit]\n";
    text += "Description=" + PlainValue(config.displayName.empty() ? config.serviceName : config.displayName) + "\n";
    text += "Wants=network-online.target\n";
    text += "After=" + after + "\n";
    text += "\n[Service]\n";
    // RemainAfterExit keeps the unit active after -start returns, so that systemd runs ExecStop at
    // shutdown.
    text += "Type=oneshot\n";
    text += "RemainAfterExit=yes\n";
    text += "ExecStart=" + QuoteExecWord(program) + " -start\n";
    text += "ExecStop=" + QuoteExecWord(program) + " -stop\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

uint32_t InstallSystemdUnit(const ServiceConfig& config, const std::string& folder) {
    std::string unit = SystemdUnitName(config.serviceName);
    std::string path = folder + unit;
    if (uint32_t err = servicedb::WriteFileAtomically(path, SystemdUnitText(config), 0644))
        return err;
    std::string link = WantsLink(folder, unit);
    ::unlink(link.c_str());
    if (config.startType == svc::kAutoStart) {
        if (uint32_t err = servicedb::MakeFolders(folder + "multi-user.target.wants/", 0755))
            return err;
        if (::symlink(path.c_str(), link.c_str()) != 0)
            return Win32FromErrno(errno);
    }
    // A plain string comparison, so the folder must be spelled exactly as kSystemdUnitFolder to
    // trigger the reload.
    if (folder == kSystemdUnitFolder)
        ReloadSystemd();
    return 0;
}

uint32_t RemoveSystemdUnit(const std::string& serviceName, const std::string& folder) {
    std::string unit = SystemdUnitName(serviceName);
    ::unlink(WantsLink(folder, unit).c_str());
    uint32_t result = 0;
    // A unit file that is already gone counts as success, so removing a service that never had a
    // unit returns 0.
    if (::unlink((folder + unit).c_str()) != 0 && errno != ENOENT)
        result = Win32FromErrno(errno);
    if (folder == kSystemdUnitFolder)
        ReloadSystemd();
    return result;
}

}  // namespace platform
