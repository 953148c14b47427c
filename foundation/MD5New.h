#pragma once
// CMD5New: a second MD5 file digest that reads its file through CDoubleBuffering; it records whether any data was
// added, so that a digest of nothing is refused.
#include <openssl/types.h>

#include <cstdint>
#include <string>

class CMD5New {
  public:
    CMD5New();
    ~CMD5New();
    CMD5New(const CMD5New&) = delete;
    CMD5New& operator=(const CMD5New&) = delete;

    // A negative length throws std::runtime_error.
    void AddData(const char* data, int length);
    // The digest of what was added; throws std::runtime_error when nothing was. Starts afresh afterwards.
    void FinalDigest(uint8_t digest[16]);
    // The digest of the file as 32 upper-case hex digits; throws std::runtime_error when it cannot be opened.
    std::string FileDigest(const std::string& path);

  private:
    void Restart();

    EVP_MD_CTX* m_Context;
    bool m_bAddData = false;
};
