#pragma once
// Overwriting copies of credentials (user names, passwords, their encoded forms, tokens) once they are no longer
// needed, in a way the compiler cannot leave out.
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "foundation/Utility.h"

namespace qvEmailFramework {

inline void Cleanse(std::string& text) {
    ::WipeString(text);
}

inline void Cleanse(std::vector<unsigned char>& bytes) {
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// A text that is overwritten when it goes.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : m_Text(std::move(text)) {}
    ~SecretText() { Cleanse(m_Text); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string& Get() { return m_Text; }
    const std::string& Get() const { return m_Text; }

  private:
    std::string m_Text;
};

}  // namespace qvEmailFramework
