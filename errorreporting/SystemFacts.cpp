/*
 * Parses Linux machine descriptions for the crash report's system details: the input device list
 * for mouse buttons, a monitor's EDID for its refresh rate, the kernel command line for rescue
 * boots, an SSH connection string for the client address, and sysfs folders for displays and
 * network interfaces. Each function takes its text or folder paths as arguments and reads files
 * through ReadSmallFile and FolderReader into fixed buffers. ReadDisplays calls EdidRefreshRate
 * for the first connected connector, and MouseButtons relies on BitSet for the key bitmaps. The
 * only state kept between calls is ReadDisplays' static EDID buffer.
 */
#include "errorreporting/SystemFacts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"

namespace errorreporting {
namespace {

// The eight button codes from 0x110 to 0x117 all fall in bitmap word 4, bits 16 to 23, since 0x110
// / 64 is 4 with remainder 16.
constexpr unsigned kFirstMouseButton = 0x110;  // BTN_LEFT
constexpr unsigned kLastMouseButton = 0x117;   // BTN_TASK
constexpr unsigned kBitsPerWord = 64;          // the words of the bitmaps are the kernel's longs

// Whether bit `bit` is set in a bitmap line "B: KEY=<hex words, most significant first>".
bool BitSet(const char* words, const char* end, unsigned bit) {
    // Count the words first: the last one holds bits 0-63.
    unsigned count = 0;
    for (const char* p = words; p < end;) {
        while (p < end && *p == ' ')
            ++p;
        if (p >= end)
            break;
        ++count;
        while (p < end && *p != ' ')
            ++p;
    }
    // A bit beyond the words given reads as clear.
    unsigned wanted = bit / kBitsPerWord;
    if (wanted >= count)
        return false;
    // Words are numbered from the right: "1f0000 0 0 0 0" has 5 words, so bit 0x110 is in word 4
    // from the right, index 0 from the left, and 0x1f0000 >> 16 has its low bit set.
    unsigned index = count - 1 - wanted;
    const char* p = words;
    // index is below count, so this loop reaches it before the words run out.
    for (unsigned i = 0;; ++i) {
        while (p < end && *p == ' ')
            ++p;
        uint64_t value = 0;
        const char* start = p;
        ParseUnsigned(&p, end, value, 16);
        if (i == index)
            return p > start && ((value >> (bit % kBitsPerWord)) & 1) != 0;
    }
}

bool StartsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Leading spaces are skipped; false when the file is unreadable, empty or does not start with a
// number.
bool ReadNumberFile(const char* path, uint64_t& value) {
    char text[64];
    if (ReadSmallFile(path, text, sizeof text) <= 0)
        return false;
    const char* p = text;
    while (*p == ' ')
        ++p;
    return ParseUnsigned(&p, p + strlen(p), value);
}

}  // namespace

// Devices are separated by blank lines; a device counts only when a handler word begins with
// "mouse", and its buttons are the set bits 0x110 to 0x117 of its KEY bitmap. The largest count
// among such devices is returned, 0 when there is none.
unsigned MouseButtons(const char* text) {
    unsigned most = 0;
    bool mouse = false;
    unsigned buttons = 0;
    for (const char* line = text; line && *line;) {
        const char* end = strchr(line, '\n');
        if (!end)
            end = line + strlen(line);
        if (end == line) {
            // A blank line ends a device.
            if (mouse && buttons > most)
                most = buttons;
            mouse = false;
            buttons = 0;
        } else if (StartsWith(line, "H: Handlers=")) {
            for (const char* p = line + 12; p < end; ++p) {
                // A handler name must start the list or follow a space, so "kbd mouse0" marks a
                // mouse.
                if ((p == line + 12 || p[-1] == ' ') && end - p > 5 && strncmp(p, "mouse", 5) == 0)
                    mouse = true;
            }
        } else if (StartsWith(line, "B: KEY=")) {
            buttons = 0;
            for (unsigned bit = kFirstMouseButton; bit <= kLastMouseButton; ++bit)
                buttons += BitSet(line + 7, end, bit) ? 1 : 0;
        }
        // After the last line end points at the terminator, which stops the loop.
        line = *end ? end + 1 : end;
    }
    // The last device may end without a blank line, so it is weighed here too.
    if (mouse && buttons > most)
        most = buttons;
    return most;
}

// Needs at least the 128-byte base block, starting with the fixed EDID header.
bool EdidRefreshRate(const uint8_t* edid, size_t size, unsigned& hz) {
    static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (size < 128 || memcmp(edid, kHeader, sizeof kHeader) != 0)
        return false;
    // The first detailed timing descriptor is the preferred mode.
    const uint8_t* d = edid + 54;
    // The pixel clock is stored little-endian in units of 10 kHz, e.g. 14850 gives 148500000 Hz.
    uint64_t clock = static_cast<uint64_t>(d[0] | (d[1] << 8)) * 10000;
    if (clock == 0)
        return false;
    // Each total is the active count plus blanking, with the upper four bits of each 12-bit value
    // packed into byte 4 for horizontal or byte 7 for vertical.
    uint64_t horizontal = (d[2] | ((d[4] & 0xF0) << 4)) + (d[3] | ((d[4] & 0x0F) << 8));
    uint64_t vertical = (d[5] | ((d[7] & 0xF0) << 4)) + (d[6] | ((d[7] & 0x0F) << 8));
    if (horizontal == 0 || vertical == 0)
        return false;
    // Rounded to the nearest hertz: 148500000 / (2200 * 1125) = 60 for the usual 1920x1080 timing.
    hz = static_cast<unsigned>((clock + horizontal * vertical / 2) / (horizontal * vertical));
    return true;
}

// Only whole words match: "ro quiet single" is fail-safe and "singleuser" is not; the trailing
// newline of /proc/cmdline acts as a separator.
bool IsFailSafeBoot(const char* commandLine) {
    static const char* const kRescue[] = {
        "single", "S", "1", "rescue", "emergency", "-b", "systemd.unit=rescue.target", "systemd.unit=emergency.target"};
    for (const char* p = commandLine; *p;) {
        while (*p == ' ' || *p == '\n')
            ++p;
        const char* end = p;
        while (*end && *end != ' ' && *end != '\n')
            ++end;
        for (const char* word : kRescue) {
            size_t length = strlen(word);
            if (static_cast<size_t>(end - p) == length && strncmp(p, word, length) == 0)
                return true;
        }
        p = end;
    }
    return false;
}

bool ClientAddress(const char* sshConnection, unsigned& family, uint8_t address[20]) {
    char text[64];
    size_t length = 0;
    while (sshConnection[length] && sshConnection[length] != ' ' && length + 1 < sizeof text) {
        text[length] = sshConnection[length];
        ++length;
    }
    text[length] = '\0';
    // The address is written from byte 2: four bytes for IPv4 or sixteen for IPv6, with the rest
    // left zero.
    memset(address, 0, 20);
    // Family 2 marks IPv4 and 23 IPv6; when neither parses the address stays all zero and the
    // result is false.
    if (inet_pton(AF_INET, text, address + 2) == 1) {
        family = 2;
        return true;
    }
    if (inet_pton(AF_INET6, text, address + 2) == 1) {
        family = 23;
        return true;
    }
    return false;
}

void ReadDisplays(const char* drmFolder, const char* framebufferFolder, DisplayFacts& facts) {
    // Every field starts at zero, so a source that cannot be read leaves its value 0.
    facts = DisplayFacts{};
    int fd = ::open(drmFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        FolderReader folder(fd);
        bool first = true;
        while (const char* name = folder.Next()) {
            // Connectors are "card<n>-<connector>"; the cards themselves have no status.
            if (!StartsWith(name, "card") || !strchr(name, '-'))
                continue;
            char path[512];
            char text[256];
            FormatText(path, sizeof path, "%s/%s/status", drmFolder, name);
            if (ReadSmallFile(path, text, sizeof text) <= 0 || !StartsWith(text, "connected"))
                continue;
            // Every connected connector is counted, but only the first found supplies the size and
            // refresh rate.
            ++facts.monitors;
            if (!first)
                continue;
            first = false;
            FormatText(path, sizeof path, "%s/%s/modes", drmFolder, name);
            if (ReadSmallFile(path, text, sizeof text) > 0) {
                const char* p = text;
                const char* end = text + strlen(text);
                uint64_t width = 0, height = 0;
                // The first line of modes, e.g. "1920x1080", gives width 1920 and height 1080.
                if (ParseUnsigned(&p, end, width) && p < end && *p++ == 'x' && ParseUnsigned(&p, end, height)) {
                    facts.width = static_cast<unsigned>(width);
                    facts.height = static_cast<unsigned>(height);
                }
            }
            // Static, so the 512 EDID bytes sit outside the stack and are reused by each call.
            static uint8_t edid[512];
            FormatText(path, sizeof path, "%s/%s/edid", drmFolder, name);
            ssize_t size = ReadSmallFile(path, reinterpret_cast<char*>(edid), sizeof edid);
            unsigned hz = 0;
            if (size > 0 && EdidRefreshRate(edid, static_cast<size_t>(size), hz))
                facts.refreshRate = hz;
        }
        ::close(fd);
    }
    // The framebuffer is read even when the DRM folder cannot be opened.
    char path[512];
    uint64_t bits = 0;
    FormatText(path, sizeof path, "%s/bits_per_pixel", framebufferFolder);
    if (ReadNumberFile(path, bits))
        facts.bitsPerPixel = static_cast<unsigned>(bits);
}

bool NetworkPresent(const char* netFolder) {
    int fd = ::open(netFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    FolderReader folder(fd);
    bool present = false;
    while (const char* name = folder.Next()) {
        char path[512];
        char text[64];
        FormatText(path, sizeof path, "%s/%s/flags", netFolder, name);
        if (ReadSmallFile(path, text, sizeof text) <= 0)
            continue;
        const char* p = text;
        // sysfs gives the flags in hex with a 0x prefix, e.g. "0x1003" has the up bit set and
        // loopback clear, so it counts, while a loopback's "0x9" has bit 8 set and is skipped.
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            p += 2;
        uint64_t flags = 0;
        // IFF_UP and not IFF_LOOPBACK.
        if (ParseUnsigned(&p, p + strlen(p), flags, 16) && (flags & 0x1) && !(flags & 0x8)) {
            present = true;
            break;
        }
    }
    ::close(fd);
    // False when the folder cannot be opened or no interface is up and non-loopback.
    return present;
}

}  // namespace errorreporting
