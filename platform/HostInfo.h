#pragma once
// What the machine says about itself: its name, its DNS domain and its operating system, in the forms the
// service's start-up and log headers use.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The host name as the system gives it, domain and all where it has one; empty when the system gives none.
std::string HostName();
// The host name up to its first '.'; empty when the system gives none.
std::string ComputerName();
// True when a server name given to a call names this machine: after any leading '\' it is empty, ".",
// "localhost", the host name or the host name up to its first '.', in any case.
bool IsThisMachineName(const std::string& name);
// The same against the host name given (empty when the system gives none).
bool IsThisMachineName(const std::string& name, const std::string& hostName);

// The IPv4 addresses of the interfaces that are up and not loopback, in network byte order, in the order the
// system lists its interfaces; empty when there is none or the list cannot be read.
std::vector<uint32_t> ActiveIPv4Addresses();
// The same addresses in dotted text ("192.0.2.7").
std::vector<std::string> ActiveIPv4AddressTexts();
// True for an IPv4 address (network byte order) in 127.0.0.0/8.
bool IsLoopbackIPv4(uint32_t networkOrder);

// The machine's DNS domain, lower-cased: the resolver's default domain, else the last entry of its search list;
// empty when the resolver names neither.
std::string DnsDomain();
// What the resolver configuration names, as res_ninit reads it (LOCALDOMAIN, the "domain" and "search" lines of
// resolv.conf, the host name's domain): its default domain and its search list, both as written. False with
// `error` (an errno value) when the resolver cannot be set up.
bool ReadResolverDomains(std::string& defaultDomain, std::vector<std::string>& searchList, int& error);
// The choice DnsDomain makes from a resolver answer (tests feed it their own).
std::string DnsDomainFrom(const std::string& defaultDomain, const std::vector<std::string>& searchList);

// "PRETTY_NAME of os-release, then uname's sysname, release and machine", e.g.
// "Debian GNU/Linux 12 (bookworm) Linux 6.1.0 x86_64".
std::string OsVersionText();
// The same with the os-release files named by the caller: the first that exists is read.
std::string OsVersionText(const std::vector<std::string>& osReleasePaths);
// The PRETTY_NAME value of one os-release file; empty when the file or the key is missing.
std::string OsReleasePrettyName(const std::string& path);

// The platform class, family code and version code that start-up compares: every Linux is a modern system of
// the NT line (class 2), in the "6 and above" family (901) with version code 901. Each out pointer may be null;
// returns the version code.
constexpr int kPlatformClassNt = 2;
constexpr int kFamilyModern = 901;
constexpr unsigned kVersionModern = 901;
int OsVersionCode(int* platformClass, int* familyCode, unsigned* versionCode);

}  // namespace platform
