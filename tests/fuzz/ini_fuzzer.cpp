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
    int count = ini.Load(path);
    // The same bytes given as text load the same sections.
    CIniFile text;
    if (text.LoadText(std::string(reinterpret_cast<const char*>(data), size)) != count ||
        text.Sections().size() != ini.Sections().size())
        __builtin_trap();
    for (size_t i = 0; i < ini.Sections().size(); ++i) {
        const CIniFile::Section& a = ini.Sections()[i];
        const CIniFile::Section& b = text.Sections()[i];
        if (a.name != b.name || a.keys != b.keys || a.values != b.values)
            __builtin_trap();
    }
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
