// The INI reader on the bytes of a file such as the update list: load, then look up what the updater looks up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzsupport::Folder() + "/updates.txt";
    fuzzsupport::WriteBytes(path, data, size);
    CIniFile ini;
    ini.Load(path);
    for (const CIniFile::Section& section : ini.Sections()) {
        std::vector<std::string> keys, values;
        ini.GetSection(keys, values, section.name);
        for (const std::string& key : section.keys)
            ini.GetValue(section.name, key);
        ini.GetKeyCount(section.name);
    }
    ini.GetValue("Update", "Version");
    ini.GetSectionName(0);
    if (ini.IsModified())
        __builtin_trap();  // reading alone must never make the destructor write the file back
    return 0;
}
