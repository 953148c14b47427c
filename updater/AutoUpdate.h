#pragma once
// RunAutoUpdate: the body of the service's scheduled update task ("Public Autoupdater"). One run takes stock of
// the installed files, fetches the signed update list and, as the update flags say, composes the notice,
// downloads and installs the updates, and leaves the service's time stamp ("V4") in the registry.
//
// Where the settings live: the four flags come from the configuration's AutoUpdate element; the update server,
// the publisher's public key, the certificate authorities and the notice address are registry values under
// HKLM\Software\QUORVEL\ZER3IREDAZI\V4 (the service's own key, beside its stamp), which only the machine's
// administrator can write:
//   "UpdateServer"         REG_SZ  "host", "host:port" or either with "https://" or "http://" in front; without
//                                  a scheme HTTPS. Missing or empty: no update server, the check does nothing.
//   "UpdatePublicKey"      REG_SZ  the PEM file of the publisher's Ed25519 public key; missing: the file
//                                  etc/tarvikmailvane/updates-public.pem under the machine root. Empty: no list
//                                  is trusted.
//   "UpdateCAFile"         REG_SZ  a PEM file of certificate authorities for HTTPS; missing or empty: the system's.
//   "UpdateNoticeAddress"  REG_SZ  the recipient of the update notice; missing: none.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater/InfoVersion.h"
#include "updater/Updater.h"

class CServerConfig;

inline constexpr const char* kUpdateSettingsKey = "Software\\QUORVEL\\ZER3IREDAZI\\V4";
inline constexpr const char* kUpdateAgent = "TarvikMvane";
inline constexpr const char* kUpdateProduct = "Tarvik Mailvane 10";

// The update server setting taken apart.
struct UpdateServerAddress {
    std::string Host;
    uint16_t Port = 0;  // 0: the scheme's default
    bool Secure = true;
};

// "host", "host:port", "[v6 address]:port", each also with "https://" or "http://" in front (in any case);
// without a scheme the server is spoken to over HTTPS. False for anything else, a path included.
bool ParseUpdateServer(const std::string& text, UpdateServerAddress& server);

struct AutoUpdateContext {
    // The update flags of the settings.
    bool UpdateCheck = false;
    bool UpdateEmail = false;
    bool UpdateDwnld = false;
    bool UpdateInstall = false;
    std::string UpdateServer;   // the setting as ParseUpdateServer reads it; empty: no update server configured
    std::string VersionText;    // the program's display version, for the notice
    std::string NoticeAddress;  // the recipient of the notice
    UpdaterContext Updater;     // program folder, log, key, certificate authorities, stop and pause flags
    // The application object's inventory of installed files; filled at the start of a run and emptied at its end.
    // Null: the run keeps its own.
    std::vector<tagINFOVERSION>* Inventory = nullptr;
    // Sends the notice (address, subject, body); null sends nothing.
    std::function<int(const std::string&, const std::string&, const std::string&)> SendNotice;
};

// Reads the registry settings above into the context; the flags and the rest are left as they are.
void ReadUpdateSettings(AutoUpdateContext& context);

// The context of the service: the flags from the settings, the registry settings, and the program's places.
AutoUpdateContext MakeAutoUpdateContext(const CServerConfig& config, CLogging* log, const std::string& programFolder,
                                        const std::string& versionText, const platform::WorkerSignal* signal,
                                        std::vector<tagINFOVERSION>* inventory);

// The notice of the entries to download: the count, one line per entry (file name, priority, description), and
// a warning when one of them has high priority (0).
std::string ComposeUpdateReport(const std::vector<tagINFOVERSION>& list, const std::string& versionText);

// One run of the update task; 1 when updates were found, else 0. The task thread calls it when the task comes
// due and ignores the result.
int RunAutoUpdate(const AutoUpdateContext& context);
