/*
 * Reads and writes values under HKLM\Software\<key name>, optionally \<profile name>, then
 * \<section>. Each getter builds the key chain afresh on every call and returns a closed key on
 * any failure, so every caller tests IsOpen. Readers then return their default and writers return
 * false. SetRegistryKey, and SetRegistryKeyAndProfile for the application level, must run before
 * any read or write.
 */
#include "foundation/RegistryAccess.h"

#include <cstring>

using platform::Registry;

namespace {

// Every key on a path is opened for reading and writing, so the same handle serves both readers
// and writers.
constexpr uint32_t kAccess = Registry::kRead | Registry::kWrite;

}  // namespace

void CRegistry::SetRegistryKey(const char* key) {
    // A null key clears the key name. After that every reader returns its default and every writer
    // fails.
    m_RegistryKey = key ? std::optional<std::string>(key) : std::nullopt;
}

void CRegistry::SetRegistryKeyAndProfile(const char* key) {
    SetRegistryKey(key);
    // Copies the application name as it is now, so SetApplicationName must be called first. An
    // empty name leaves GetAppRegistryKey closed.
    m_ProfileName = m_AppName;
}

Registry::Key CRegistry::GetAppRegistryKey() {
    Registry::Key software, company, app;
    if (!m_RegistryKey || !m_ProfileName || m_ProfileName->empty())
        return app;
    // The chain stops at the first step that fails, and app is closed so a partly built path is
    // never returned. Only this path's "Software" step asks for the 64-bit view.
    if (Registry::CreateKey(Registry::Root::LocalMachine, "Software", kAccess | Registry::kWow64_64Key, software) !=
            0 ||
        Registry::CreateKey(software, *m_RegistryKey, kAccess, company) != 0 ||
        Registry::CreateKey(company, *m_ProfileName, kAccess, app) != 0)
        app.Close();
    return app;
}

Registry::Key CRegistry::GetSectionKey(const char* section) {
    Registry::Key key;
    if (!section)
        return key;
    Registry::Key app = GetAppRegistryKey();
    // A closed application key (no key name or no profile name) gives a closed section key.
    if (!app.IsOpen() || Registry::CreateKey(app, section, kAccess, key) != 0)
        key.Close();
    return key;
}

Registry::Key CRegistry::GetCompanySectionKey(const char* section) {
    Registry::Key software, company, key;
    if (!m_RegistryKey || !section)
        return key;
    if (Registry::CreateKey(Registry::Root::LocalMachine, "Software", kAccess, software) != 0 ||
        Registry::CreateKey(software, *m_RegistryKey, kAccess, company) != 0 ||
        Registry::CreateKey(company, section, kAccess, key) != 0)
        key.Close();
    return key;
}

Registry::Key CRegistry::SectionKey(const char* section, bool applicationLevel) {
    return applicationLevel ? GetSectionKey(section) : GetCompanySectionKey(section);
}

int CRegistry::GetProfileInt(const char* section, const char* entry, int defaultValue) {
    if (!m_RegistryKey || !entry)
        return defaultValue;
    Registry::Key key = GetSectionKey(section);
    std::vector<uint8_t> data;
    // Any value of exactly four bytes is taken, whatever its type; an 8-byte value gives the
    // default.
    if (!key.IsOpen() || key.QueryBinary(entry, data) != 0 || data.size() != 4)
        return defaultValue;
    uint32_t value = 0;
    // The bytes are read in host order, so a value written by WriteProfileInt as -1 (0xFFFFFFFF)
    // reads back as -1.
    std::memcpy(&value, data.data(), 4);
    return static_cast<int>(value);
}

std::string CRegistry::GetProfileString(const char* section, const char* entry, const char* defaultValue) {
    std::string fallback = defaultValue ? defaultValue : "";
    if (!m_RegistryKey || !entry)
        return fallback;
    Registry::Key key = GetSectionKey(section);
    std::string text;
    if (!key.IsOpen() || key.QueryString(entry, text) != 0)
        return fallback;
    return text;
}

bool CRegistry::GetProfileBinary(const char* section, const char* entry, std::vector<uint8_t>& data,
                                 bool applicationLevel) {
    data.clear();
    if (!m_RegistryKey || !entry)
        return false;
    Registry::Key key = SectionKey(section, applicationLevel);
    if (!key.IsOpen() || key.QueryBinary(entry, data) != 0) {
        // Cleared again so a failed query never leaves bytes behind.
        data.clear();
        return false;
    }
    return true;
}

bool CRegistry::WriteProfileInt(const char* section, const char* entry, int value) {
    if (!m_RegistryKey || !entry)
        return false;
    Registry::Key key = GetSectionKey(section);
    return key.IsOpen() && key.SetDword(entry, static_cast<uint32_t>(value)) == 0;
}

bool CRegistry::WriteProfileString(const char* section, const char* entry, const char* value) {
    // Unlike the other writers this one needs a section, because a null entry deletes that
    // section.
    if (!m_RegistryKey || !section)
        return false;
    if (!entry) {
        Registry::Key app = GetAppRegistryKey();
        // Deletes the whole section key below the application key, with its values.
        return app.IsOpen() && Registry::DeleteKey(app, section) == 0;
    }
    Registry::Key key = GetSectionKey(section);
    if (!key.IsOpen())
        return false;
    if (!value)
        return key.DeleteValue(entry) == 0;
    return key.SetString(entry, value) == 0;
}

bool CRegistry::WriteProfileBinary(const char* section, const char* entry, const uint8_t* data, uint32_t size,
                                   bool applicationLevel) {
    // Without a key there is no profile file to take the bytes either, as for the other writers.
    if (!m_RegistryKey || !entry || (!data && size > 0))
        return false;
    Registry::Key key = SectionKey(section, applicationLevel);
    // Gives SetBinary a valid pointer when data is null and size is 0, so an empty value is
    // written.
    static const uint8_t kNone = 0;
    return key.IsOpen() && key.SetBinary(entry, data ? data : &kNone, size) == 0;
}
