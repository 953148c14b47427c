#pragma once
// Helpers of the update tests, with or without a real update server: the update settings in the registry and the
// stamp a finished update check leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/RegistryAccess.h"
#include "osservices/Registry.h"
#include "updater/AutoUpdate.h"

namespace testsupport {

// Sets one string value under the update settings key.
inline void SetUpdateSetting(const char* name, const std::string& value) {
    using platform::Registry;
    Registry::Key key;
    ASSERT_EQ(Registry::CreateKey(Registry::Root::LocalMachine, kUpdateSettingsKey, Registry::kAllAccess, key), 0u);
    ASSERT_EQ(key.SetString(name, value), 0u);
}

// Whether the update stamp (16 bytes) is there under `section` ("V4" for the service).
inline bool HasUpdateStamp(const char* section) {
    CRegistry registry;
    registry.SetRegistryKey("QUORVEL\\ZER3IREDAZI");
    std::vector<uint8_t> value;
    return registry.GetProfileBinary(section, "6", value, false) && value.size() == 16;
}

}  // namespace testsupport
