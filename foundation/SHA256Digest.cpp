/*
 * Hashes a file or a text with SHA-256 through the shared digest helpers. The hex text is kept in
 * m_Text, so each call invalidates the pointer the previous call returned. A null argument gives
 * an empty text.
 */
#include "foundation/SHA256Digest.h"

#include <cstring>

#include "foundation/FileDigest.h"

const char* CSHA256Digest::GetFileSHA256(const char* path) {
    m_Text = path ? DigestFileHex("SHA256", path) : std::string();
    return m_Text.c_str();
}

const char* CSHA256Digest::GetStringSHA256(const char* text) {
    m_Text = text ? DigestBytesHex("SHA256", text, std::strlen(text)) : std::string();
    return m_Text.c_str();
}
