#pragma once
// The file version of a binary. Every binary we build carries the text "TARVIK-FILE-VERSION:" followed by four
// decimal numbers joined by ',' (the generated tarvik_file_version_marker); this finds it in a file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

using FileVersion = std::array<uint32_t, 4>;

// The four numbers of the first well-formed marker in the file; nothing when the file cannot be read or holds
// none. The file is read in blocks of `blockSize` bytes, so memory stays bounded whatever its size.
std::optional<FileVersion> ReadFileVersionMarker(const std::string& path, size_t blockSize = 64 * 1024);

}  // namespace platform
