#pragma once
// What the fuzz targets share: a private folder for the files a target reads, made once per process and removed
// when the fuzzer exits.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzzsupport {

// The process's own temporary folder, without a trailing '/'. The text is never destroyed, so that the exit
// handler that removes the folder can still read it.
inline const std::string& Folder() {
    static const std::string* folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            ::abort();
        auto* made = new std::string(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
        });
        return made;
    }();
    return *folder;
}

// Writes the bytes to the file, replacing what was there.
inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        ::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        ::abort();
    std::fclose(file);
}

}  // namespace fuzzsupport
