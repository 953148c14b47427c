// The service's own values in the registry, below its key's "Parameters".
#include "osservices/Registry.h"
#include "platform/ErrorText.h"
#include "service/NTService.h"

namespace {

using platform::Registry;

// Stores the result in *error when a pointer is given and sets it as the last error. Returns true
// only for 0.
bool Done(uint32_t result, uint32_t* error) {
    if (error)
        *error = result;
    platform::SetLastError(result);
    return result == 0;
}

// Creates any missing keys along the path and opens the last one for reading, setting values and
// making subkeys.
uint32_t OpenForWrite(const std::string& path, Registry::Key& key) {
    return Registry::CreateKey(Registry::Root::LocalMachine, path,
                               Registry::kRead | Registry::kSetValue | Registry::kCreateSubKey, key);
}

// A read-only open. A missing key gives a nonzero result, so the Get functions then return their
// defaults.
uint32_t OpenForRead(const std::string& path, Registry::Key& key) {
    return Registry::OpenKey(Registry::Root::LocalMachine, path, Registry::kRead, key);
}

}  // namespace

std::string CNTService::ProfileKeyPath(const std::string& section) const {
    // For example, service "Svc" and section "Opts" give
    // "SYSTEM\CurrentControlSet\Services\Svc\Parameters\Opts". An empty section leaves a trailing
    // backslash.
    return "SYSTEM\\CurrentControlSet\\Services\\" + m_sServiceName + "\\Parameters\\" + section;
}

bool CNTService::WriteProfileString(const std::string& section, const char* entry, const char* value, uint32_t* error) {
    // Every write goes to the store at once; the flush flag has nothing left to do.
    if (!entry)
        return Done(Registry::DeleteTree(Registry::Root::LocalMachine, ProfileKeyPath(section)), error);
    Registry::Key key;
    uint32_t result = OpenForWrite(ProfileKeyPath(section), key);
    if (result == 0)
        result = value ? key.SetString(entry, value) : key.DeleteValue(entry);
    return Done(result, error);
}

bool CNTService::WriteProfileInt(const std::string& section, const std::string& entry, int value, uint32_t* error) {
    Registry::Key key;
    uint32_t result = OpenForWrite(ProfileKeyPath(section), key);
    // A negative value is stored as its 32-bit pattern, for example -1 as 0xFFFFFFFF.
    // GetProfileInt casts it back to -1.
    if (result == 0)
        result = key.SetDword(entry, static_cast<uint32_t>(value));
    return Done(result, error);
}

bool CNTService::WriteProfileStringArray(const std::string& section, const std::string& entry,
                                         const std::vector<std::string>& values, uint32_t* error) {
    Registry::Key key;
    uint32_t result = OpenForWrite(ProfileKeyPath(section), key);
    if (result == 0)
        result = key.SetMultiString(entry, values);
    return Done(result, error);
}

bool CNTService::WriteProfileBinary(const std::string& section, const std::string& entry, const void* data,
                                    uint32_t size, uint32_t* error) {
    Registry::Key key;
    uint32_t result = OpenForWrite(ProfileKeyPath(section), key);
    if (result == 0)
        result = key.SetBinary(entry, data, size);
    return Done(result, error);
}

std::string CNTService::GetProfileString(const std::string& section, const std::string& entry,
                                         const std::string& defaultValue, uint32_t* error) {
    Registry::Key key;
    std::string text;
    uint32_t result = OpenForRead(ProfileKeyPath(section), key);
    if (result == 0)
        result = key.QueryString(entry, text);
    // Any failure, whether the key or the entry is missing, returns the default. The code is still
    // left in *error and the last error.
    return Done(result, error) ? text : defaultValue;
}

int CNTService::GetProfileInt(const std::string& section, const std::string& entry, int defaultValue, uint32_t* error) {
    Registry::Key key;
    uint32_t value = 0;
    uint32_t result = OpenForRead(ProfileKeyPath(section), key);
    if (result == 0)
        result = key.QueryDword(entry, value);
    // The default is returned on failure, so a stored value equal to the default can be told apart
    // only through the error code.
    return Done(result, error) ? static_cast<int>(value) : defaultValue;
}

bool CNTService::GetProfileStringArray(const std::string& section, const std::string& entry,
                                       std::vector<std::string>& values, uint32_t* error) {
    Registry::Key key;
    uint32_t result = OpenForRead(ProfileKeyPath(section), key);
    if (result == 0)
        result = key.QueryMultiString(entry, values);
    return Done(result, error);
}

bool CNTService::GetProfileBinary(const std::string& section, const std::string& entry, std::vector<uint8_t>& data,
                                  uint32_t* error) {
    Registry::Key key;
    uint32_t result = OpenForRead(ProfileKeyPath(section), key);
    if (result == 0)
        result = key.QueryBinary(entry, data);
    return Done(result, error);
}
