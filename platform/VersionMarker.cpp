#include "platform/VersionMarker.h"
#include "platform/FileDescriptor.h"
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// Assembled at run time, so this reader's own file does not hold the tag text followed by something that could
// pass for a version.
const std::string& Tag() {
    static const std::string tag = std::string("TARVIK-FILE-") + "VERSION:";
    return tag;
}

constexpr size_t kMaxDigits = 10;                    // 4294967295
constexpr size_t kMaxTail = 4 * kMaxDigits + 3 + 1;  // four numbers, three commas, the byte after them

enum class Parse { Found, NotAMarker, NeedMore };

// Reads "n,n,n,n" at `text`; `atEnd` says that no bytes follow `text`'s end in the file.
Parse ParseNumbers(std::string_view text, bool atEnd, FileVersion& version) {
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        uint64_t value = 0;
        size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (++digits > kMaxDigits)
                return Parse::NotAMarker;
            value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
            ++pos;
        }
        if (pos == text.size() && !atEnd)
            return Parse::NeedMore;
        if (digits == 0 || value > UINT32_MAX)
            return Parse::NotAMarker;
        version[part] = static_cast<uint32_t>(value);
        if (part < 3) {
            if (pos == text.size() || text[pos] != ',')
                return Parse::NotAMarker;
            ++pos;
        }
    }
    return Parse::Found;
}

}  // namespace

std::optional<FileVersion> ReadFileVersionMarker(const std::string& path, size_t blockSize) {
    if (blockSize == 0)
        blockSize = 1;
    FileDescriptor file(OpenRegularFile(path, O_RDONLY));
    if (!file)
        return std::nullopt;
    const int fd = file.Get();
    const std::string& tag = Tag();
    const size_t keep = tag.size() + kMaxTail;  // what a marker cut by a block's end can need from before it
    std::string window;
    std::vector<char> block(blockSize);
    std::optional<FileVersion> result;
    bool atEnd = false;
    while (!result && !atEnd) {
        ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            atEnd = true;  // a read error ends the search like the end of the file
        } else {
            window.append(block.data(), static_cast<size_t>(got));
        }
        // Markers found again in the carried tail were already judged not to be markers; judging them twice is
        // harmless.
        size_t hit = window.find(tag);
        size_t carryFrom = window.size() > keep ? window.size() - keep : 0;
        while (hit != std::string::npos) {
            FileVersion version{};
            Parse parsed = ParseNumbers(std::string_view(window).substr(hit + tag.size()), atEnd, version);
            if (parsed == Parse::Found) {
                result = version;
                break;
            }
            if (parsed == Parse::NeedMore) {
                carryFrom = std::min(carryFrom, hit);
                break;
            }
            hit = window.find(tag, hit + 1);
        }
        window.erase(0, carryFrom);
    }
    return result;
}

}  // namespace platform
