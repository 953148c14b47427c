#pragma once
// Facts of the machine for the report's "System Details:" section that come from the kernel's and the login
// manager's files: the displays (DRM connectors and their EDID, the framebuffer), the mouse (input devices), the
// network (interfaces), the boot mode (kernel command line) and a remote session (SSH's variables, logind's
// session record). Safe in a fatal-signal handler: plain reads into fixed buffers, no allocation. The folders are
// parameters so that tests can hand in a tree of their own.
#include <cstddef>
#include <cstdint>

namespace errorreporting {

// The most buttons (BTN_LEFT to BTN_TASK) of any device with a mouse handler in /proc/bus/input/devices text;
// 0 when there is no mouse.
unsigned MouseButtons(const char* inputDevices);

// The refresh rate in Hz of the preferred timing in an EDID block; false when it has none.
bool EdidRefreshRate(const uint8_t* edid, size_t size, unsigned& hz);

// True when a kernel command line asks for a rescue boot (single user, rescue or emergency).
bool IsFailSafeBoot(const char* commandLine);

// The client of an SSH session ("address port address port") as the report's client address: the family's
// Windows number (2 IPv4, 23 IPv6) and 20 bytes with the address from the third byte on.
bool ClientAddress(const char* sshConnection, unsigned& family, uint8_t address[20]);

struct DisplayFacts {
    int monitors = 0;                // connected DRM connectors
    unsigned width = 0, height = 0;  // the first connected connector's preferred mode
    unsigned refreshRate = 0;        // from its EDID; 0 when unknown
    unsigned bitsPerPixel = 0;       // of the framebuffer; 0 when unknown
};

// Reads the connectors under `drmFolder` (/sys/class/drm) and the framebuffer folder (/sys/class/graphics/fb0).
void ReadDisplays(const char* drmFolder, const char* framebufferFolder, DisplayFacts& facts);

// True when an interface under `netFolder` (/sys/class/net) is up and not the loopback.
bool NetworkPresent(const char* netFolder);

}  // namespace errorreporting
