#pragma once
// MD5 digests. CMD5Digest fingerprints files (the update inventory compares installed files with the update list
// by it) and gives 32 upper-case hex digits. CMD5 is the hashing provider of the CRAM-MD5 login: hashes, HMAC-MD5
// and the hex text of a digest. Both stand on OpenSSL's EVP interface.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class CMD5Digest {
  public:
    CMD5Digest() = default;
    virtual ~CMD5Digest() = default;

    // The digest of the file's bytes, read to its end, as 32 upper-case hex digits; an empty text when the file
    // cannot be opened or a read fails. The text lives in the object until the next digest.
    const char* GetFileMD5(const char* path);
    // The same for the bytes of a text (without its terminating zero).
    const char* GetStringMD5(const char* text);

  private:
    std::string m_Text;
};

class CMD5 {
  public:
    // A hash in progress; it belongs to the caller, who ends it with DestroyHash.
    using HashHandle = EVP_MD_CTX*;

    // Fetches the MD5 algorithm; when that fails (a library without MD5), every hash creation fails.
    CMD5();
    virtual ~CMD5();
    CMD5(const CMD5&) = delete;
    CMD5& operator=(const CMD5&) = delete;

    bool IsAvailable() const { return m_Provider != nullptr; }

    // Creates the hash into *hash when it is null, then hashes the data into it.
    bool Update(const uint8_t* data, uint32_t length, HashHandle* hash);
    // The 16-byte digest of a hash made by Update; the hash cannot be updated afterwards.
    static bool GetHashValue(HashHandle hash, uint8_t digest[16]);
    static void DestroyHash(HashHandle* hash);

    // MD5 of the data in one step.
    bool HashData(const uint8_t* data, size_t length, uint8_t digest[16]);
    // HMAC-MD5 (RFC 2104) of the data with the key.
    bool HMAC(const uint8_t* data, size_t dataLength, const uint8_t* key, size_t keyLength, uint8_t digest[16]);

    // 32 hex digits, two per byte, high half first; A-F when asked, else a-f.
    static std::string DigestToHex(const uint8_t digest[16], bool upperCase);

  private:
    EVP_MD* m_Provider;
};
