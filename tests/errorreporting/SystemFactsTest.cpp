// The system details' readers of the kernel's display, input, network and boot files, on texts and folder trees of
// the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "errorreporting/SystemFacts.h"

namespace {

using namespace errorreporting;

TEST(SystemFactsTest, MouseButtonsBootModeAndClientAddressComeFromTheirTexts) {
    // A keyboard, a three-button mouse and a five-button one (BTN_LEFT is bit 0x110 of the key bitmap).
    const char* devices =
        "I: Bus=0011 Vendor=0001\nN: Name=\"Keyboard\"\nH: Handlers=sysrq kbd event0\nB: KEY=1 0 0 0 0 0\n\n"
        "N: Name=\"Mouse\"\nH: Handlers=mouse0 event1\nB: KEY=70000 0 0 0 0\n\n"
        "N: Name=\"Big mouse\"\nH: Handlers=event2 mouse1\nB: KEY=1f0000 0 0 0 0\n";
    // The mice's counts come from the lowest word of each KEY bitmap, listed last, whose bit 16 is
    // 0x110: 0x70000 sets bits 16 to 18 (three buttons) and 0x1f0000 bits 16 to 20 (five), so the
    // five-button mouse's count is expected.
    EXPECT_EQ(MouseButtons(devices), 5u);
    // The same three-button bitmap under Handlers without a mouse handler gives 0, so buttons are
    // counted only for devices the kernel hands to a mouse handler.
    EXPECT_EQ(MouseButtons("N: Name=\"Keyboard\"\nH: Handlers=kbd event0\nB: KEY=70000 0 0 0 0\n"), 0u);

    struct BootCase {
        const char* commandLine;
        bool failSafe;
    } boots[] = {
        {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet\n", false},
        {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro single\n", true},
        {"root=/dev/sda1 systemd.unit=rescue.target", true},
        {"root=/dev/sda1 singleuser", false},
    };
    // "single" and the rescue target count as whole words, while "singleuser" must not match by
    // its prefix.
    for (const BootCase& c : boots)
        EXPECT_EQ(IsFailSafeBoot(c.commandLine), c.failSafe) << c.commandLine;

    unsigned family = 0;
    uint8_t address[20];
    // The first field is the client's address; the other three fields are not read into the
    // result.
    ASSERT_TRUE(ClientAddress("192.0.2.7 52314 198.51.100.1 22", family, address));
    EXPECT_EQ(family, 2u);
    const uint8_t ipv4[20] = {0, 0, 192, 0, 2, 7};
    EXPECT_EQ(memcmp(address, ipv4, sizeof ipv4), 0);
    ASSERT_TRUE(ClientAddress("2001:db8::5 52314 2001:db8::1 22", family, address));
    EXPECT_EQ(family, 23u);
    // The IPv6 address fills bytes 2 to 17, so 2001:db8::5 puts 0x20 first and 0x05 last.
    EXPECT_EQ(address[2], 0x20);
    EXPECT_EQ(address[17], 0x05);
    EXPECT_FALSE(ClientAddress("not-an-address 1 2 3", family, address));
}

TEST(SystemFactsTest, DisplaysAndNetworkComeFromTheKernelsFolders) {
    testsupport::TempRoot root;
    std::string drm = root / "drm";
    std::filesystem::create_directories(drm + "/card0");
    std::filesystem::create_directories(drm + "/card0-HDMI-A-1");
    std::filesystem::create_directories(drm + "/card0-DP-1");
    testsupport::WriteFile(drm + "/card0-DP-1/status", "disconnected\n");
    testsupport::WriteFile(drm + "/card0-HDMI-A-1/status", "connected\n");
    testsupport::WriteFile(drm + "/card0-HDMI-A-1/modes", "1920x1080\n1280x720\n");
    // An EDID whose preferred timing is 1920x1080 at 148.5 MHz with 280 and 45 blanking: 60 Hz.
    std::string edid(128, '\0');
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(edid.data(), header, sizeof header);
    // Clock 0x3A02 is 14850 tens of kHz; 0x780 gives 1920 wide with 0x118 (280) blanking, and
    // 0x438 gives 1080 high with 45 blanking; 148500000 / (2200 × 1125) = 60.
    const uint8_t timing[8] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40};
    memcpy(edid.data() + 54, timing, sizeof timing);
    testsupport::WriteFile(drm + "/card0-HDMI-A-1/edid", edid);
    std::string framebuffer = root / "fb0";
    std::filesystem::create_directories(framebuffer);
    testsupport::WriteFile(framebuffer + "/bits_per_pixel", "32\n");

    DisplayFacts displays;
    ReadDisplays(drm.c_str(), framebuffer.c_str(), displays);
    // card0 has no status and DP-1 is disconnected, so only HDMI-A-1 counts.
    EXPECT_EQ(displays.monitors, 1);
    EXPECT_EQ(displays.width, 1920u);
    EXPECT_EQ(displays.height, 1080u);
    EXPECT_EQ(displays.refreshRate, 60u);
    EXPECT_EQ(displays.bitsPerPixel, 32u);
    // Missing folders must reset the fields, so a reused result keeps nothing from the earlier
    // read.
    ReadDisplays((root / "none").c_str(), (root / "none").c_str(), displays);
    EXPECT_EQ(displays.monitors, 0);
    EXPECT_EQ(displays.bitsPerPixel, 0u);

    std::string net = root / "net";
    std::filesystem::create_directories(net + "/lo");
    std::filesystem::create_directories(net + "/eth0");
    testsupport::WriteFile(net + "/lo/flags", "0x9\n");
    testsupport::WriteFile(net + "/eth0/flags", "0x1002\n");
    EXPECT_FALSE(NetworkPresent(net.c_str()));  // the loopback, and an interface that is down
    // Adding bit 0x1, the up flag, to 0x1002 makes eth0 count.
    testsupport::WriteFile(net + "/eth0/flags", "0x1003\n");
    EXPECT_TRUE(NetworkPresent(net.c_str()));
}

}  // namespace
