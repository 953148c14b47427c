// CUtility's text conversions: the Base64 form of the stored passwords and the text form of truth values.
#include <cctype>

#include "foundation/Codecs.h"
#include "foundation/Utility.h"

std::string CUtility::Base64EncodeText(const std::string& text) {
    // Through a private copy that is wiped afterwards, as is the coder's buffer: the text is a password.
    OwnedTextCopy copy(text.c_str());
    CBase64Codec codec;
    codec.Encode(copy.Get(), CBase64Codec::kNoLineBreaks);
    return std::string(codec.GetBuffer());
}

std::string CUtility::Base64DecodeText(const std::string& text) {
    OwnedTextCopy copy(text.c_str());
    CBase64Codec codec;
    codec.Decode(copy.Get());
    // A password ends at its first zero byte.
    return std::string(codec.GetBuffer());
}

bool CUtility::TextToBool(const std::string& text) {
    // Only "false" is false, in any letter case; every other text, the empty one included, is true.
    static const char kFalse[] = "false";
    if (text.size() != sizeof kFalse - 1) return true;
    for (size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != kFalse[i]) return true;
    return false;
}

std::string CUtility::BoolToText(bool value) { return value ? "true" : "false"; }
