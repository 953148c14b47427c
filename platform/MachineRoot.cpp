/*
 * Builds every machine-wide path by prefixing a root read from the environment on each call, so
 * changing the variable moves all places at once; the program's own path comes from /proc instead.
 */
#include "platform/MachineRoot.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/PathText.h"

namespace platform {

std::string MachineRoot() {
    const char* env = std::getenv("TARVIK_SYSROOT");
    return WithSlash((env && *env) ? env : "/");
}

void AnchorMachineRoot() {
    const char* env = std::getenv("TARVIK_SYSROOT");
    // An unset, empty or already absolute root is left alone; with the current folder /home/t and
    // root tmp/r the variable becomes /home/t/tmp/r.
    if (!env || !*env || *env == '/')
        return;
    char here[4096];
    if (!::getcwd(here, sizeof here))
        return;
    ::setenv("TARVIK_SYSROOT", (WithSlash(here) + env).c_str(), 1);
}

std::string UnderRoot(std::string_view relative) {
    // Leading slashes are dropped, so /var/x still lands below the root as var/x.
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    return MachineRoot() + std::string(relative);
}

namespace places {
std::string RegistryStore() {
    return UnderRoot("var/lib/tarvikmailvane/registry.reg");
}
std::string PublishedRegistry() {
    return UnderRoot("var/lib/tarvikmailvane/registry.published.reg");
}
std::string CommonAppData() {
    return UnderRoot("var/lib/");
}
std::string DefaultSettingsFolder() {
    return UnderRoot("var/lib/quorvel/tarvikmailvane/");
}
std::string ServiceDatabase() {
    return UnderRoot("var/lib/tarvikmailvane/services/");
}
std::string RunFolder() {
    return UnderRoot("run/tarvikmailvane/");
}
std::string EventLogFile() {
    return UnderRoot("var/log/tarvikmailvane/events.log");
}
std::string DefaultDropFolder() {
    return UnderRoot("var/spool/tarvikmailvane/drop/");
}
}  // namespace places

std::string ProgramPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    // readlink adds no terminator, so the text is built from the returned length.
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() {
    std::string path = ProgramPath();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace platform
