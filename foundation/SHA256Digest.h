#pragma once
// CSHA256Digest: the SHA-256 digest of a file, in the manner of CMD5Digest. The updater checks each downloaded
// update against the digest its signed update list names before anything is installed.
#include <string>

class CSHA256Digest {
  public:
    CSHA256Digest() = default;
    virtual ~CSHA256Digest() = default;

    // The digest of the file's bytes, read to its end, as 64 upper-case hex digits; an empty text when the file
    // cannot be opened or a read fails. The text lives in the object until the next digest.
    const char* GetFileSHA256(const char* path);
    // The same for the bytes of a text (without its terminating zero).
    const char* GetStringSHA256(const char* text);

  private:
    std::string m_Text;
};
