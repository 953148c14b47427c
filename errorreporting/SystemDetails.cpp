// The "System Details:" section of a crash report, from what Linux tells about the machine: uname, os-release,
// /proc, CPUID, the session, the displays, the mouse, the network and the locale settings. Lines that have no
// source on Linux are left out, or carry the section's own text for a source that is missing; names and settings
// read from files and the environment are written escaped. Runs in the crash handler: plain reads into fixed
// buffers.
#include <cpuid.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "errorreporting/CrashReport.h"
#include "errorreporting/ReportOutput.h"
#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"
#include "errorreporting/SystemFacts.h"

// The process environment as the C library keeps it; EnvironmentValue walks it directly.
extern char** environ;

namespace errorreporting {
namespace {

// What follows "<key><separator>" at the start of a line of `text`; null when no line starts so.
const char* LineValue(const char* text, const char* key, char separator) {
    size_t keyLength = strlen(key);
    // The key must sit at the very start of a line and be followed at once by the separator, so
    // "MemTotal" matches "MemTotal:   16318464 kB" but the key "LANG" does not match a "LANGUAGE="
    // line. The returned pointer runs on to the end of the whole text, not only of that line.
    for (const char* line = text; line && *line;) {
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == separator)
            return line + keyLength + 1;
        // Step past the next newline; a last line without one ends the scan on null.
        line = strchr(line, '\n');
        if (line)
            ++line;
    }
    return nullptr;
}

// The number after "<key>:" in a /proc text such as meminfo or status (kilobytes there); -1 when missing.
long long ProcValue(const char* text, const char* key) {
    const char* p = LineValue(text, key, ':');
    if (!p)
        return -1;
    // After the blanks the digits follow, e.g. "MemTotal:       16318464 kB" gives 16318464, and
    // the " kB" after them is left unread.
    while (*p == ' ' || *p == '\t')
        ++p;
    uint64_t value = 0;
    // A value that does not parse also gives -1, the same as a missing key, so callers pass the
    // result through NonNegative.
    return ParseUnsigned(&p, p + strlen(p), value) ? static_cast<long long>(value) : -1;
}

// The unsigned number at the start of `text` (blanks skipped); 0 when there is none.
uint64_t LeadingNumber(const char* text) {
    // Only spaces are skipped, not tabs; a text such as "1234\t0\t..." gives 1234 because its
    // number comes first.
    while (*text == ' ')
        ++text;
    uint64_t value = 0;
    ParseUnsigned(&text, text + strlen(text), value);
    return value;
}

// Turns the -1 that ProcValue gives for a missing key into 0 before it is printed, added or
// divided.
long long NonNegative(long long value) {
    return value < 0 ? 0 : value;
}

// The value of KEY= in a shell-style assignment file (os-release, /etc/default/locale), quotes removed.
bool AssignmentValue(const char* text, const char* key, char* out, size_t size) {
    // Example: the line LANG="en_US.UTF-8" with key "LANG" writes en_US.UTF-8 into out.
    const char* p = LineValue(text, key, '=');
    if (!p)
        return false;
    // An opening single or double quote is dropped and the same quote then ends the value; without
    // one the value runs to the end of the line.
    char quote = (*p == '"' || *p == '\'') ? *p++ : '\0';
    size_t used = 0;
    // A value longer than size - 1 characters is cut short; size must be at least 1 to leave room
    // for the terminator.
    for (; *p && *p != '\n' && *p != quote && used + 1 < size; ++p) {
        // Inside double quotes a backslash takes the next character as it is, so \" puts a quote
        // in the value; single-quoted text keeps its backslashes.
        if (quote == '"' && *p == '\\' && p[1] && p[1] != '\n')
            ++p;
        out[used++] = *p;
    }
    out[used] = '\0';
    // A key with an empty value still returns true, with an empty string in out.
    return true;
}

// The number of entries FolderReader yields for a folder, or only those whose name starts with a
// digit, which in /proc are the process folders; 0 when the folder cannot be opened.
unsigned CountEntries(const char* path, bool numericOnly) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    FolderReader folder(fd);
    unsigned count = 0;
    while (const char* name = folder.Next()) {
        if (!numericOnly || (*name >= '0' && *name <= '9'))
            ++count;
    }
    ::close(fd);
    return count;
}

// Writes three groups: system memory and performance from /proc/meminfo, process memory from
// /proc/self/status and stat, and the object counts. The sizes read from meminfo and status are
// kilobytes.
void ReportMemory(const CrashReport& report, ReportOutput& out) {
    // Static, so these 8 KB buffers sit outside the stack and are shared by every call.
    static char meminfo[8192];
    static char status[8192];
    bool haveMeminfo = ReadSmallFile("/proc/meminfo", meminfo, sizeof meminfo) > 0;
    // An unreadable status becomes an empty string, so the VmSize lookup below yields 0 and the
    // process memory group is skipped.
    if (ReadSmallFile("/proc/self/status", status, sizeof status) <= 0)
        status[0] = '\0';
    // The whole user half of the address space, as the kernel gives it to a 64-bit process.
    const long long userSpaceKb = 0x00007FFFFFFFF000LL >> 10;
    // Page size in kilobytes, e.g. 4096 bytes gives 4; a page size below 1024 gives 0, which the
    // pageKb check below keeps from being a divisor.
    const long long pageKb = static_cast<long long>(report.facts->pageSize >> 10);
    if (haveMeminfo) {
        long long total = ProcValue(meminfo, "MemTotal");
        long long available = ProcValue(meminfo, "MemAvailable");
        long long commitLimit = ProcValue(meminfo, "CommitLimit");
        long long committed = ProcValue(meminfo, "Committed_AS");
        long long virtualSize = NonNegative(ProcValue(status, "VmSize"));
        out.ReportPrintf(" Global Memory Status: Using /proc/meminfo\n");
        // The load is the percentage not available, e.g. 16000000 KB total and 4000000 available
        // gives 100 - 25 = 75; it is 0 when MemTotal is missing.
        out.ReportPrintf("  Memory Load: %lld\n", total > 0 ? 100 - NonNegative(available) * 100 / total : 0);
        out.ReportPrintf("  Physical Memory: %lld Kbytes\n", NonNegative(total));
        out.ReportPrintf("  Physical Memory (available): %lld Kbytes\n", NonNegative(available));
        // The page file lines are the kernel's commit limit and what remains below it, CommitLimit
        // minus Committed_AS, clamped at zero when commitments pass the limit.
        out.ReportPrintf("  Page File: %lld kbytes\n", NonNegative(commitLimit));
        out.ReportPrintf("  Page File (available): %lld Kbytes\n", NonNegative(commitLimit - committed));
        // The user half is 0x00007FFFFFFFF000 >> 10 = 137438953468 KB; its available part
        // subtracts this process's VmSize.
        out.ReportPrintf("  Virtual Memory: %lld Kbytes\n", userSpaceKb);
        out.ReportPrintf("  Virtual Memory (available): %lld Kbytes\n", userSpaceKb - virtualSize);

        out.ReportPrintf(" Performance information : Using /proc\n");
        if (pageKb > 0) {
            // Kilobytes become pages by dividing by pageKb, e.g. 8000000 KB committed with 4 KB
            // pages is 2000000 pages.
            out.ReportPrintf("  Total number of pages commited by the system: %lld\n", NonNegative(committed) / pageKb);
            out.ReportPrintf("  Current maximum number of page commits that can be performed by the system: %lld\n",
                             NonNegative(commitLimit) / pageKb);
            out.ReportPrintf("  Total amount of physical memory, in pages: %lld\n", NonNegative(total) / pageKb);
            out.ReportPrintf("  Total amount of physical memory available to user processes, in pages: %lld\n",
                             NonNegative(available) / pageKb);
            out.ReportPrintf("  Total amount of system cache memory, in pages: %lld\n",
                             NonNegative(ProcValue(meminfo, "Cached")) / pageKb);
            out.ReportPrintf("  Total amount of the sum of paged and nonpaged kernel pools, in pages: %lld\n",
                             NonNegative(ProcValue(meminfo, "Slab")) / pageKb);
            out.ReportPrintf("  Total amount of paged kernel memory pool, in pages: %lld\n",
                             NonNegative(ProcValue(meminfo, "SReclaimable")) / pageKb);
            out.ReportPrintf("  Total amount of nonpaged kernel pool, in pages: %lld\n",
                             NonNegative(ProcValue(meminfo, "SUnreclaim")) / pageKb);
        }
        out.ReportPrintf("  Page Size: %zu bytes\n", report.facts->pageSize);
        char text[256];
        // The first field of file-nr is the count of file handles allocated across the system.
        if (ReadSmallFile("/proc/sys/fs/file-nr", text, sizeof text) > 0)
            out.ReportPrintf("  Total number of open handles: %u\n", static_cast<unsigned>(LeadingNumber(text)));
        // Each numeric entry of /proc is a process folder, so counting them counts processes.
        out.ReportPrintf("  Total number of processes: %u\n", CountEntries("/proc", true));
        // The fourth field of loadavg is "running/all" scheduling entities, which are the threads.
        const char* slash = ReadSmallFile("/proc/loadavg", text, sizeof text) > 0 ? strchr(text, '/') : nullptr;
        // The first '/' in loadavg is the one in that field, since the three load averages hold
        // none; e.g. "0.52 0.58 0.59 3/812 12345" gives 812.
        if (slash)
            out.ReportPrintf("  Total number of threads: %u\n", static_cast<unsigned>(LeadingNumber(slash + 1)));
    }

    // Written only when /proc/self/status was read; the page faults stay 0 when /proc/self/stat
    // cannot be parsed.
    if (status[0]) {
        ProcStat stat;
        unsigned long long faults = 0;
        if (ReadProcStat("/proc/self/stat", stat))
            faults = stat.minorFaults + stat.majorFaults;
        out.ReportPrintf(" Process Memory Status: Using /proc/self\n");
        out.ReportPrintf("  Page Faults: %llu\n", faults);
        out.ReportPrintf("  Peak Working Set Size: %lld Kbytes\n", NonNegative(ProcValue(status, "VmHWM")));
        out.ReportPrintf("  Working Set Size: %lld Kbytes\n", NonNegative(ProcValue(status, "VmRSS")));
        // Private usage adds the data and stack segments, each counted as 0 when missing.
        out.ReportPrintf("  Private usage: %lld Kbytes\n",
                         NonNegative(ProcValue(status, "VmData")) + NonNegative(ProcValue(status, "VmStk")));
    }
    out.ReportPrintf(" Object Counts\n");
    // No window system's object counts here: the section's line for a missing source.
    out.ReportPrintf("  User32.dll is not loaded, not bothering to report GUI resource usage\n");
    // The open descriptors listed in /proc/self/fd, printed whether or not the other sources could
    // be read.
    out.ReportPrintf("  Handle Count: %u\n", CountEntries("/proc/self/fd", false));
}

// The name comes from PRETTY_NAME in os-release, tried in /etc first and /usr/lib second; the
// kernel name from uname is used when no name is found.
void ReportOsVersion(ReportOutput& out) {
    static char text[8192];
    char name[256];
    struct utsname system {};
    bool haveName = (ReadSmallFile("/etc/os-release", text, sizeof text) > 0 ||
                     ReadSmallFile("/usr/lib/os-release", text, sizeof text) > 0) &&
                    AssignmentValue(text, "PRETTY_NAME", name, sizeof name);
    bool haveUname = ::uname(&system) == 0;
    out.ReportPrintf(" OS Version Info\n");
    if (!haveName && !haveUname) {
        out.ReportPrintf("   Unknown Linux version\n");
        return;
    }
    // The name is escaped because it is read from a file or the kernel; the uname fields below are
    // printed as they are.
    out.ReportPrintf("  %s", EscapedText(haveName ? name : system.sysname).c_str());
    if (haveUname) {
        // Only an x86_64 machine gets the 64-bit note; the version line then ends with the major
        // and minor numbers.
        if (strcmp(system.machine, "x86_64") == 0)
            out.ReportPrintf(" 64bit Edition");
        // All three start at zero, so any number ParseRelease does not fill is printed as 0.
        uint32_t major = 0, minor = 0, patch = 0;
        ParseRelease(system.release, major, minor, patch);
        out.ReportPrintf(" v%d.%d\n", static_cast<int>(major), static_cast<int>(minor));
        out.ReportPrintf("  Current Build: %d\n", static_cast<int>(patch));
        out.ReportPrintf("  Kernel: %s %s %s %s\n", system.sysname, system.release, system.version, system.machine);
    } else {
        // Without uname the name line still needs its newline.
        out.ReportPrintf("\n");
    }
}

// Reads CPUID leaf 1 and extended leaf 0x80000001 and prints one fixed line per feature; a leaf
// that __get_cpuid cannot read leaves its registers at zero, which reads as each feature absent.
void ReportProcessorFeatures(ReportOutput& out) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    unsigned basicEcx = 0, basicEdx = 0, extendedEdx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        basicEcx = ecx;
        basicEdx = edx;
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        extendedEdx = edx;
    char brand[49] = {};
    // __get_cpuid_max with 0x80000000 returns the highest extended leaf, so the three brand leaves
    // are read only when all exist; otherwise brand stays empty and no Processor line is printed.
    unsigned highest = __get_cpuid_max(0x80000000, nullptr);
    if (highest >= 0x80000004) {
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            unsigned regs[4];
            __get_cpuid(0x80000002 + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
            // Each leaf gives 16 characters in EAX, EBX, ECX, EDX order; three make 48, and the
            // 49th byte stays zero as the terminator.
            memcpy(brand + leaf * 16, regs, 16);
        }
    }
    // The brand string can begin with blanks, which are skipped before printing.
    const char* shownBrand = brand;
    while (*shownBrand == ' ')
        ++shownBrand;
    out.ReportPrintf(" Processor Features\n");
    if (*shownBrand)
        out.ReportPrintf("  Processor: %s\n", shownBrand);
    struct Feature {
        bool present;
        const char* yes;
        const char* no;
    };
    // The tests are well-known CPUID bits: leaf 1 EDX bits 8 (CX8), 0 (FPU), 23 (MMX), 6 (PAE), 4
    // (TSC), 25 (SSE) and 26 (SSE2), leaf 1 ECX bits 13 (CX16) and 0 (SSE3), extended EDX bits 31
    // (3DNow) and 20 (NX). For the floating-point entry present means the FPU bit is clear, so its
    // yes text is the emulated one.
    const Feature features[] = {
        {(extendedEdx & (1u << 31)) != 0, "  3D-Now instruction set is available\n",
         "  3D-Now instruction set is not available\n"},
        {(basicEdx & (1u << 8)) != 0, "  The Atomic Compare and Exchange operation (cmpxchg) is available\n",
         "  The Atomic Compare and Exchange operation cmpxchg) is not available\n"},
        {(basicEcx & (1u << 13)) != 0,
         "  The Atomic Compare and Exchange 128-bit operation (cmpxchg16b) is available\n",
         "  The Atomic Compare and Exchange 128-bit operation (cmpxchg16b) is not available\n"},
        // cmp8xchg16 exists on Itanium only.
        {false, "  The Atomic Compare 64 and Exchange 128-bit operation (cmp8xchg16b) is available\n",
         "  The Atomic Compare 64 and Exchange 128-bit operation (cmp8xchg16) is not available\n"},
        {(basicEdx & 1u) == 0, "  Floating-point operations are emulated using software\n",
         "  Floating-point operations are implemented using hardware\n"},
        {(basicEdx & (1u << 23)) != 0, "  MMX instruction set is available\n",
         "  MMX instruction set is not available\n"},
        {(extendedEdx & (1u << 20)) != 0, "  Data execution prevention (DEP) is enabled\n",
         "  Data execution prevention (DEP) is not enabled\n"},
        {(basicEdx & (1u << 6)) != 0, "  Physical Address Extension is (PAE) enabled\n",
         "  Physical Address Extension is (PAE) not enabled\n"},
        {(basicEdx & (1u << 4)) != 0, "  The RDTSC instruction is available\n",
         "  The RDTSC instruction is not available\n"},
        {(basicEdx & (1u << 25)) != 0, "  The SSE instruction set is available\n",
         "  The SSE instruction set is not available\n"},
        {(basicEdx & (1u << 26)) != 0, "  The SSE2 instruction set is available\n",
         "  The SSE2 instruction set is not available\n"},
        {(basicEcx & 1u) != 0, "  The SSE3 instruction set is available\n",
         "  The SSE3 instruction set is not available\n"},
    };
    // The lines are fixed text, so they are written as they are, without formatting.
    for (const Feature& feature : features) {
        const char* line = feature.present ? feature.yes : feature.no;
        out.Write(line, strlen(line));
    }
}

// Null when the name is absent; the name must be followed at once by '=', so "LANG" does not find
// a "LANGUAGE=..." entry.
const char* EnvironmentValue(const char* name) {
    size_t length = strlen(name);
    for (char** entry = environ; entry && *entry; ++entry) {
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return *entry + length + 1;
    }
    return nullptr;
}

// The user locale follows the order that decides the character type: LC_ALL, then LC_CTYPE, then
// LANG, skipping empty values; with none set it is C.
void ReportLocale(ReportOutput& out) {
    const char* user = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = EnvironmentValue(name);
        if (value && *value) {
            user = value;
            break;
        }
    }
    out.ReportPrintf(" User Locale: %s\n", user ? EscapedText(user).c_str() : "C");
    static char text[4096];
    char system[256];
    // The second file is read only when the first is missing or empty, not when the first lacks
    // LANG; a missing LANG gives [UNKNOWN].
    if ((ReadSmallFile("/etc/default/locale", text, sizeof text) > 0 ||
         ReadSmallFile("/etc/locale.conf", text, sizeof text) > 0) &&
        AssignmentValue(text, "LANG", system, sizeof system))
        out.ReportPrintf(" System Locale: %s\n", EscapedText(system).c_str());
    else
        out.ReportPrintf(" System Locale: [UNKNOWN]\n");
}

// The logind session of this process, from the audit session id that logind names its sessions by; its record
// goes into `record`. False when there is none.
bool ReadLogindSession(char* id, size_t idSize, char* record, size_t recordSize) {
    char text[32];
    if (ReadSmallFile("/proc/self/sessionid", text, sizeof text) <= 0)
        return false;
    const char* p = text;
    uint64_t number = 0;
    // A missing or unparsable id, or 0xFFFFFFFF, which the kernel shows when the process has no
    // audit session, means no session.
    if (!ParseUnsigned(&p, p + strlen(p), number) || number == 0xFFFFFFFFu)
        return false;
    // The decimal id, e.g. 3, names the record /run/systemd/sessions/3.
    FormatText(id, idSize, "%lu", static_cast<unsigned long>(number));
    char path[96];
    FormatText(path, sizeof path, "/run/systemd/sessions/%s", id);
    // The record is the KEY=value text of that file; id is filled even when the file cannot be
    // read.
    return ReadSmallFile(path, record, recordSize) > 0;
}

// A remote login: an SSH session by its variables, or a session logind marks remote.
void ReportRemoteSession(const CrashReport& report, ReportOutput& out) {
    static char record[4096];
    char id[32];
    char value[256];
    bool haveRecord = ReadLogindSession(id, sizeof id, record, sizeof record);
    // SSH_CONNECTION is preferred; both it and SSH_CLIENT begin with the client's address, which
    // is all ClientAddress uses.
    const char* ssh = EnvironmentValue("SSH_CONNECTION");
    if (!ssh)
        ssh = EnvironmentValue("SSH_CLIENT");
    // Either an SSH variable or REMOTE=1 in the logind record marks the login remote; otherwise
    // nothing is written.
    bool remote = ssh || (haveRecord && AssignmentValue(record, "REMOTE", value, sizeof value) && value[0] == '1');
    if (!remote)
        return;
    out.ReportPrintf(" Running in a Terminal services environment\n");
    static char seat[1024];
    char active[32];
    // The console line is written only when seat0 names an active session; matching it with this
    // process's session id tells whether this login is on the physical console.
    if (haveRecord && ReadSmallFile("/run/systemd/seats/seat0", seat, sizeof seat) > 0 &&
        AssignmentValue(seat, "ACTIVE", active, sizeof active)) {
        if (strcmp(active, id) == 0)
            out.ReportPrintf("  Running on the Terminal Services session currently attached to the physical console\n");
        else
            out.ReportPrintf(
                "  Not running on the Terminal Services session currently attached to the physical console\n");
    }
    unsigned family = 0;
    uint8_t address[20];
    // Only an SSH variable yields an address, so a login marked remote by logind alone gets no
    // address line.
    if (ssh && ClientAddress(ssh, family, address)) {
        char line[160];
        size_t used = FormatText(line, sizeof line, "  Client address: Family: %u, Address:", family);
        for (uint8_t byte : address)
            used += FormatText(line + used, sizeof line - used, " %02X", byte);
        out.ReportPrintf("%s\n", line);
    }
    // REMOTE_HOST from the logind record names the client; an empty value prints nothing.
    if (haveRecord && AssignmentValue(record, "REMOTE_HOST", value, sizeof value) && value[0])
        out.ReportPrintf("  Client Name: %s\n", EscapedText(value).c_str());
    if (report.facts->userName[0])
        out.ReportPrintf("  User name: %s\n", EscapedText(report.facts->userName).c_str());
}

// Only an error reading /proc/cmdline drops the line; otherwise the command line's words choose
// between fail-safe and normal boot.
void ReportBootMode(ReportOutput& out) {
    static char commandLine[4096];
    if (ReadSmallFile("/proc/cmdline", commandLine, sizeof commandLine) < 0)
        return;
    out.ReportPrintf(IsFailSafeBoot(commandLine) ? " Fail-safe Boot\n" : " Normal Boot\n");
}

void ReportDisplays(ReportOutput& out) {
    DisplayFacts displays;
    // The DRM connectors give the monitor count, size and refresh rate; the first framebuffer
    // gives the bits per pixel.
    ReadDisplays("/sys/class/drm", "/sys/class/graphics/fb0", displays);
    out.ReportPrintf(" Monitors: %d\n", displays.monitors);
    // With one monitor the virtual screen is that monitor; how several are arranged only the display server knows.
    if (displays.monitors == 1 && displays.width > 0)
        out.ReportPrintf(" Virtual Screen %d, %d, %d, %d\n", 0, 0, static_cast<int>(displays.width),
                         static_cast<int>(displays.height));
    // A Wayland display is named before X11, so a session with both variables set reports Wayland.
    if (const char* wayland = EnvironmentValue("WAYLAND_DISPLAY"))
        out.ReportPrintf(" Display Server: Wayland %s\n", EscapedText(wayland).c_str());
    else if (const char* x11 = EnvironmentValue("DISPLAY"))
        out.ReportPrintf(" Display Server: X11 %s\n", EscapedText(x11).c_str());
    // Monitor count, width, refresh rate and bits per pixel must all be positive; a zero in any,
    // e.g. no framebuffer, prints the fallback line instead.
    if (displays.monitors > 0 && displays.width > 0 && displays.refreshRate > 0 && displays.bitsPerPixel > 0) {
        out.ReportPrintf(" Active Display (Bits per Pixel): %d\n", static_cast<int>(displays.bitsPerPixel));
        out.ReportPrintf(" Active Display (Width): %d\n", static_cast<int>(displays.width));
        out.ReportPrintf(" Active Display (Height): %d\n", static_cast<int>(displays.height));
        out.ReportPrintf(" Active Display (Refresh Rate): %d\n", static_cast<int>(displays.refreshRate));
    } else {
        out.ReportPrintf(" Unable to get Active Display setting\n");
    }
}

}  // namespace

// Writes the lines in the section's fixed order and ends with a blank line; each helper appends
// its own lines to out.
void ReportSystemDetails(const CrashReport& report, ReportOutput& out) {
    out.ReportPrintf("System Details:\n");
    struct utsname system {};
    // The host name from uname; a failed call or an empty name gives [UNKNOWN].
    if (::uname(&system) == 0 && system.nodename[0])
        out.ReportPrintf(" Computer Name: %s\n", EscapedText(system.nodename).c_str());
    else
        out.ReportPrintf(" Computer Name: [UNKNOWN]\n");
    if (report.facts->userName[0])
        out.ReportPrintf(" User Name: %s\n", EscapedText(report.facts->userName).c_str());
    else
        out.ReportPrintf(" User Name: [UNKNOWN]\n");

    char text[64];
    // mmap_min_addr is the lowest address a process may map, e.g. 65536 prints 0x0000000000010000;
    // 0 when the file cannot be read.
    uint64_t lowest = ReadSmallFile("/proc/sys/vm/mmap_min_addr", text, sizeof text) > 0 ? LeadingNumber(text) : 0;
    out.ReportPrintf(" System information: Using sysconf\n");
    out.ReportPrintf("  Number of Processors: %ld\n", report.facts->processorCount);
    out.ReportPrintf("  Page size: %zu bytes\n", report.facts->pageSize);
    out.ReportPrintf("  Lowest Memory Address: 0x%.16lX\n", lowest);
    // The last byte below the end of the user half, 0x00007FFFFFFFF000 - 1.
    out.ReportPrintf("  Highest Memory Address: 0x%.16lX\n", 0x00007FFFFFFFEFFFUL);

    ReportMemory(report, out);
    ReportOsVersion(out);
    ReportProcessorFeatures(out);
    // getsid(0) gives this process's session id, the process id of its session leader, or -1 on
    // failure.
    out.ReportPrintf(" Session ID: %d\n", static_cast<int>(::getsid(0)));
    ReportRemoteSession(report, out);
    // No registry of the system's build type or folders: the section's lines for a key that cannot be read.
    out.ReportPrintf(" Current Type: [UNKNOWN]\n");
    out.ReportPrintf(" Windows Directory: [UNKNOWN]\n");
    out.ReportPrintf(" System Directory: [UNKNOWN]\n");
    ReportBootMode(out);
    ReportDisplays(out);
    // A 32 KB static buffer for the input device list; when no mouse device with buttons is found
    // the count is 0 and the no-mouse line is written.
    static char devices[32768];
    unsigned buttons =
        ReadSmallFile("/proc/bus/input/devices", devices, sizeof devices) > 0 ? MouseButtons(devices) : 0;
    if (buttons > 0)
        out.ReportPrintf(" Mouse Buttons: %u\n", buttons);
    else
        out.ReportPrintf(" No Mouse installed\n");
    // An interface that is up and not loopback counts as a network.
    out.ReportPrintf(NetworkPresent("/sys/class/net") ? " Network present\n" : " Network not present\n");
    ReportLocale(out);
    out.ReportPrintf("\n");
}

}  // namespace errorreporting
