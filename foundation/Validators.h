#pragma once
// The text checks behind CUtility's validators: fixed whole-text patterns (ECMAScript syntax) and, for e-mail
// lists, length bounds tested before any matching, so that a hostile header can neither crash nor stall the
// service.
#include <cstddef>
#include <string>

namespace validators {

// One or more addresses separated by ';' without blanks.
extern const char kEmailListPattern[];
extern const char kDomainNamePattern[];
// A file name of 1 to 255 characters without control characters, \ ? * : " ; | /, not a reserved device name
// and not starting with a point.
extern const char kFileNamePattern[];
// Any character but < & " ', plus character and entity references.
extern const std::string kXmlAttributeValuePattern;

// Longer lists, or any address longer than an address can be (RFC 5321), are refused without matching.
constexpr size_t kMaxEmailListLength = 4096;
constexpr size_t kMaxEmailAddressLength = 254;

bool IsValidEmailList(const std::string& text);
bool IsValidDomainName(const std::string& text);
bool IsValidFileName(const std::string& text);
bool IsValidXmlAttributeValue(const std::string& text);

}  // namespace validators
