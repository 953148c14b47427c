#pragma once
// CNTLMClientAuth: the client side of an NTLM login over a protocol that carries the tokens. It runs the
// handshake through the program-wide security function table (SecurityPackage.h) and calls back into the derived
// class for the three protocol phases: send the first token, receive the server's challenge, send the answer.
// An object belongs to one thread at a time; it holds its credentials and context handles only during a login.
#include <cstdint>

#include "mailclient/SecurityPackage.h"

namespace qvEmailFramework {

class CNTLMClientAuth {
  public:
    CNTLMClientAuth() = default;
    virtual ~CNTLMClientAuth();
    CNTLMClientAuth(const CNTLMClientAuth&) = delete;
    CNTLMClientAuth& operator=(const CNTLMClientAuth&) = delete;

    // `user` is a name, or a domain, a backslash and a name; null (or empty) uses the default credentials. A null
    // password counts as empty. Returns the handshake's status (negative: failure).
    SECURITY_STATUS NTLMAuthenticate(const char* user, const char* password);

    virtual SECURITY_STATUS NTLMAuthPhase1(const uint8_t* token, unsigned length) = 0;
    virtual SECURITY_STATUS NTLMAuthPhase2(uint8_t* buffer, unsigned size, unsigned* length) = 0;
    virtual SECURITY_STATUS NTLMAuthPhase3(const uint8_t* token, unsigned length) = 0;

  protected:
    SECURITY_STATUS DoNTLMAuthentication(const char* user, const char* password, const char* domain);
    SECURITY_STATUS GenClientContext(const uint8_t* input, unsigned inputLength, uint8_t* output,
                                     unsigned* outputLength, bool* done, const char* user, const char* password,
                                     const char* domain);
    void ReleaseHandles();

    CredHandle m_hCred;
    CtxtHandle m_hContext;
    uint32_t m_cbMaxToken = 16384;
};

}  // namespace qvEmailFramework
