#include "mailstore/ListingRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "foundation/FileDigest.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/HexDigit.h"
#include "platform/PathText.h"
#include "platform/ReplaceFile.h"

namespace {

constexpr char kPrefix[] = "listed-";
constexpr size_t kDigits = 32;
// A record holds a few hundred names of at most 255 bytes each, in hex digits; anything larger is no record.
constexpr size_t kMaxRecordBytes = 1024 * 1024;

// The record's first line: the folder it belongs to, in hex digits, so that a record is never taken for another
// folder's.
std::string IdentityLine(const std::string& mailFolder) {
    const std::string folder = platform::WithoutSlash(mailFolder);
    std::string line = "listing ";
    platform::AppendHex(line, folder.data(), folder.size(), false);
    return line + "\n";
}

bool FromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = platform::HexDigitValue(static_cast<unsigned char>(hex[i]));
        const int low = platform::HexDigitValue(static_cast<unsigned char>(hex[i + 1]));
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

}  // namespace

std::string ListingRecordName(const std::string& mailFolder) {
    const std::string folder = platform::WithoutSlash(mailFolder);
    return kPrefix + DigestBytesHex("SHA256", folder.data(), folder.size()).substr(0, kDigits);
}

bool IsListingRecordName(const std::string& name) {
    return platform::IsPrefixedHexName(name, kPrefix, kDigits);
}

bool ReadListingRecord(int records, const std::string& mailFolder, ListingRecord& record) {
    record = {};
    platform::FileDescriptor fd(
        ::openat(records, ListingRecordName(mailFolder).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string text;
    try {
        if (!fd || !platform::ReadWholeFile(fd.Get(), text, kMaxRecordBytes))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    const std::string identity = IdentityLine(mailFolder);
    if (text.compare(0, identity.size(), identity) != 0)
        return false;
    // Only whole lines: a record is written whole, so anything else is no record. A listed name is a line of hex
    // digits, a gone one has a '-' before them.
    std::string name;
    for (size_t pos = identity.size(), end; pos < text.size(); pos = end + 1) {
        end = text.find('\n', pos);
        const bool gone = end != std::string::npos && text[pos] == '-';
        // A name read from a folder: never empty, never a way into another folder.
        if (end == std::string::npos || !FromHex(text.substr(pos + (gone ? 1 : 0), end - pos - (gone ? 1 : 0)), name) ||
            name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
            record = {};
            return false;
        }
        (gone ? record.gone : record.listed).push_back(name);
    }
    return true;
}

bool WriteListingRecord(int records, const std::string& mailFolder, const ListingRecord& record) {
    std::string text = IdentityLine(mailFolder);
    for (const std::string& name : record.listed) {
        platform::AppendHex(text, name.data(), name.size(), false);
        text += '\n';
    }
    for (const std::string& name : record.gone) {
        text += '-';
        platform::AppendHex(text, name.data(), name.size(), false);
        text += '\n';
    }
    const int err = platform::ReplaceFileAt(records, ListingRecordName(mailFolder), text, 0600, platform::kWriterOwns,
                                            ".tmp-listed-");
    if (err != 0) {
        errno = err;
        return false;
    }
    return true;
}
