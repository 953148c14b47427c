#include "foundation/IPAddress.h"

#include "foundation/Format.h"

namespace qvEmailFramework {

namespace {

// atoi's reading (leading blanks, a sign, the digits up to the first other character), kept to its low 8 bits as
// it goes, so no length of digits can overflow.
uint8_t ReadOctet(const std::string& text, size_t begin, size_t end) {
    size_t pos = begin;
    while (pos < end && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
        ++pos;
    bool negative = false;
    if (pos < end && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    unsigned value = 0;
    for (; pos < end && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = (value * 10 + (text[pos] - '0')) & 0xFF;
    if (negative)
        value = (256 - value) & 0xFF;
    return static_cast<uint8_t>(value);
}

}  // namespace

CIPAddress::CIPAddress(const std::string& text) {
    uint8_t* octets[] = {&a, &b, &c, &d};
    size_t begin = 0;
    for (int i = 0; i < 4 && begin <= text.size(); ++i) {
        size_t dot = i < 3 ? text.find('.', begin) : std::string::npos;
        size_t end = dot == std::string::npos ? text.size() : dot;
        *octets[i] = ReadOctet(text, begin, end);
        if (dot == std::string::npos)
            break;
        begin = dot + 1;
    }
}

std::string CIPAddress::GetText() const {
    return Format("%i.%i.%i.%i", a, b, c, d);
}

std::string CIPAddress::GetReversedText() const {
    return Format("%i.%i.%i.%i", d, c, b, a);
}

}  // namespace qvEmailFramework
