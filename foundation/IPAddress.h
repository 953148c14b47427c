#pragma once
// qvEmailFramework::CIPAddress: an IPv4 address as four octets, read from and written as dotted text.
#include <cstdint>
#include <string>

namespace qvEmailFramework {

class CIPAddress {
  public:
    CIPAddress() = default;
    // Reads "a.b.c.d": each part as a decimal number up to the next '.', the last to the end; a part keeps the
    // low 8 bits of its number, a missing part is 0.
    explicit CIPAddress(const std::string& text);
    CIPAddress(const CIPAddress&) = default;
    CIPAddress& operator=(const CIPAddress&) = default;
    virtual ~CIPAddress() = default;

    // "a.b.c.d"; the reversed form "d.c.b.a" is the one reverse lookups use.
    std::string GetText() const;
    std::string GetReversedText() const;
    void Clear() { a = b = c = d = 0; }

    bool operator==(const CIPAddress& other) const {
        return a == other.a && b == other.b && c == other.c && d == other.d;
    }
    bool operator!=(const CIPAddress& other) const { return !(*this == other); }

    uint8_t a = 0;
    uint8_t b = 0;
    uint8_t c = 0;
    uint8_t d = 0;
};

}  // namespace qvEmailFramework
