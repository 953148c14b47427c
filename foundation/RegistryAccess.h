#pragma once
// CRegistry: values under HKEY_LOCAL_MACHINE\Software in the manner of the application profile functions: a
// company key below "Software" (it may hold backslashes, "QUORVEL\ZER3IREDAZI"), optionally a profile key below
// that, then a section key and the named value. Every key on the way is created when missing, even for a read.
// The updater keeps its time stamps with it. Objects are made for one operation; no key outlives a call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "osservices/Registry.h"

class CRegistry {
  public:
    CRegistry() = default;
    virtual ~CRegistry() = default;
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // The program's name, which SetRegistryKeyAndProfile takes as the profile name.
    void SetApplicationName(const char* name) { m_AppName = name ? name : ""; }
    void SetRegistryKey(const char* key);
    // Also takes the application name as the profile name.
    void SetRegistryKeyAndProfile(const char* key);

    // HKLM\Software\<key name>\<profile name>; closed when there is no key name or no profile name.
    platform::Registry::Key GetAppRegistryKey();
    // HKLM\Software\<key name>\<profile name>\<section> (application level).
    platform::Registry::Key GetSectionKey(const char* section);
    // HKLM\Software\<key name>\<section> (company level).
    platform::Registry::Key GetCompanySectionKey(const char* section);

    // Application level: a value of 4 bytes whatever its type, else the default.
    int GetProfileInt(const char* section, const char* entry, int defaultValue);
    // Application level: a text value, else the default.
    std::string GetProfileString(const char* section, const char* entry, const char* defaultValue);
    // The value's bytes at the level asked for; false (and no bytes) when there is no such value.
    bool GetProfileBinary(const char* section, const char* entry, std::vector<uint8_t>& data, bool applicationLevel);

    bool WriteProfileInt(const char* section, const char* entry, int value);
    // A null entry deletes the section key, a null value deletes the entry; otherwise REG_SZ.
    bool WriteProfileString(const char* section, const char* entry, const char* value);
    bool WriteProfileBinary(const char* section, const char* entry, const uint8_t* data, uint32_t size,
                            bool applicationLevel);

  private:
    platform::Registry::Key SectionKey(const char* section, bool applicationLevel);

    std::optional<std::string> m_RegistryKey;
    std::string m_AppName;
    std::optional<std::string> m_ProfileName;
};
