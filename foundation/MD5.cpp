/*
 * Computes MD5 digests through OpenSSL's EVP interface. CMD5Digest keeps its last hex text in
 * m_Text and hands out a pointer into it. CMD5 fetches the algorithm once in its constructor, and
 * its Update, GetHashValue and DestroyHash are called in that order on one context that the caller
 * owns.
 */
#include "foundation/MD5.h"

#include <openssl/evp.h>

#include <cstring>

#include "foundation/FileDigest.h"

const char* CMD5Digest::GetFileMD5(const char* path) {
    // A null path or text gives an empty text; the returned pointer stays valid only until the
    // next call changes m_Text.
    m_Text = path ? DigestFileHex("MD5", path) : std::string();
    return m_Text.c_str();
}

const char* CMD5Digest::GetStringMD5(const char* text) {
    m_Text = text ? DigestBytesHex("MD5", text, std::strlen(text)) : std::string();
    return m_Text.c_str();
}

CMD5::CMD5() : m_Provider(EVP_MD_fetch(nullptr, "MD5", nullptr)) {}

CMD5::~CMD5() {
    EVP_MD_free(m_Provider);
}

bool CMD5::Update(const uint8_t* data, uint32_t length, HashHandle* hash) {
    if (!hash)
        return false;
    // The first call on a null handle makes the context and later calls reuse it; a failed
    // creation leaves *hash null.
    if (!*hash) {
        if (!m_Provider)
            return false;
        EVP_MD_CTX* made = EVP_MD_CTX_new();
        if (!made || EVP_DigestInit_ex(made, m_Provider, nullptr) != 1) {
            EVP_MD_CTX_free(made);
            return false;
        }
        *hash = made;
    }
    return EVP_DigestUpdate(*hash, data, length) == 1;
}

bool CMD5::GetHashValue(HashHandle hash, uint8_t digest[16]) {
    unsigned int size = 0;
    // The context's digest size is checked before finishing, so a context of another algorithm
    // gives false; once finished, the context takes no more data and only DestroyHash remains.
    return hash && EVP_MD_CTX_get_size(hash) == 16 && EVP_DigestFinal_ex(hash, digest, &size) == 1 && size == 16;
}

void CMD5::DestroyHash(HashHandle* hash) {
    if (hash && *hash) {
        EVP_MD_CTX_free(*hash);
        *hash = nullptr;
    }
}

bool CMD5::HashData(const uint8_t* data, size_t length, uint8_t digest[16]) {
    if (!m_Provider)
        return false;
    unsigned int size = 0;
    return EVP_Digest(data, length, digest, &size, m_Provider, nullptr) == 1 && size == 16;
}

bool CMD5::HMAC(const uint8_t* data, size_t dataLength, const uint8_t* key, size_t keyLength, uint8_t digest[16]) {
    if (!m_Provider)
        return false;
    size_t size = 0;
    // A zero-length key still needs a valid pointer.
    static const uint8_t kNoKey = 0;
    return EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, keyLength ? key : &kNoKey, keyLength, data, dataLength,
                     digest, 16, &size) != nullptr &&
           size == 16;
}

std::string CMD5::DigestToHex(const uint8_t digest[16], bool upperCase) {
    return BytesToHex(digest, 16, upperCase);
}
