/*
 * Runs the client side of an NTLM login through the program-wide security function table.
 * NTLMAuthenticate splits an optional "DOMAIN\name" prefix. DoNTLMAuthentication alternates
 * GenClientContext with the derived class's three phase callbacks until the package reports that
 * the context is complete. ReleaseHandles frees the credentials and context handles before and
 * after each login, and also when an exception escapes, so the handles exist only for the length
 * of one call.
 */
#include "mailclient/NTLMClientAuth.h"

#include <cstring>
#include <string>
#include <vector>

#include "mailclient/Cleanse.h"

namespace qvEmailFramework {

namespace {

// A value-initialised handle has both halves zero and counts as free. The framework package's
// handles never do, because their ids start at 1 and their kind marker is nonzero.
bool Held(const SecHandle& handle) {
    return handle.dwLower != 0 || handle.dwUpper != 0;
}

}  // namespace

CNTLMClientAuth::~CNTLMClientAuth() {
    ReleaseHandles();
}

SECURITY_STATUS CNTLMClientAuth::NTLMAuthenticate(const char* user, const char* password) {
    const SecurityFunctionTableA* table = GetSecurityFunctionTable();
    // Refuses to start when the release functions are missing, so a login never acquires handles
    // that ReleaseHandles could not give back.
    if (!table || !table->DeleteSecurityContext || !table->FreeCredentialsHandle)
        return SEC_E_UNSUPPORTED_FUNCTION;
    SecretText name(user ? user : "");
    SecretText domain;
    // Only the first backslash splits the name. "CORP\alice" gives domain "CORP" and name "alice".
    // "A\B\c" gives domain "A" and name "B\c". Without a backslash the domain stays empty.
    size_t slash = name.Get().find('\\');
    if (slash != std::string::npos) {
        domain.Get() = name.Get().substr(0, slash);
        name.Get().erase(0, slash + 1);
    }
    // Frees anything left from an earlier login, because the first GenClientContext call writes
    // new handles over m_hCred and m_hContext.
    ReleaseHandles();
    SECURITY_STATUS status;
    try {
        status = DoNTLMAuthentication(name.Get().c_str(), password, domain.Get().c_str());
    } catch (...) {
        ReleaseHandles();
        throw;
    }
    ReleaseHandles();
    return status;
}

void CNTLMClientAuth::ReleaseHandles() {
    const SecurityFunctionTableA* table = GetSecurityFunctionTable();
    if (Held(m_hContext)) {
        if (table && table->DeleteSecurityContext)
            table->DeleteSecurityContext(&m_hContext);
        m_hContext = CtxtHandle();
    }
    if (Held(m_hCred)) {
        if (table && table->FreeCredentialsHandle)
            table->FreeCredentialsHandle(&m_hCred);
        m_hCred = CredHandle();
    }
}

SECURITY_STATUS CNTLMClientAuth::DoNTLMAuthentication(const char* user, const char* password, const char* domain) {
    // Both token buffers hold m_cbMaxToken bytes. length is reset before each GenClientContext
    // call because that call shrinks it to the size of the token it wrote.
    std::vector<uint8_t> input(m_cbMaxToken);
    std::vector<uint8_t> output(m_cbMaxToken);
    unsigned length = m_cbMaxToken;
    bool done = false;
    // A null input makes this first call acquire the credentials and produce the opening token.
    SECURITY_STATUS status = GenClientContext(nullptr, 0, output.data(), &length, &done, user, password, domain);
    if (status < 0)
        return status;
    status = NTLMAuthPhase1(output.data(), length);
    // Each round receives the server's token, feeds it to GenClientContext and sends the answer,
    // and stops on a negative status or completion. With the framework package there is one round:
    // NEGOTIATE leaves done false, then AUTHENTICATE returns SEC_E_OK and sets done.
    while (status >= 0 && !done) {
        unsigned received = 0;
        status = NTLMAuthPhase2(input.data(), m_cbMaxToken, &received);
        if (status < 0)
            break;
        length = m_cbMaxToken;
        status = GenClientContext(input.data(), received, output.data(), &length, &done, user, password, domain);
        if (status < 0)
            break;
        status = NTLMAuthPhase3(output.data(), length);
    }
    // The token buffers are wiped on every path that reaches here, including the breaks out of the
    // loop.
    Cleanse(input);
    Cleanse(output);
    return status;
}

SECURITY_STATUS CNTLMClientAuth::GenClientContext(const uint8_t* input, unsigned inputLength, uint8_t* output,
                                                  unsigned* outputLength, bool* done, const char* user,
                                                  const char* password, const char* domain) {
    const SecurityFunctionTableA* table = GetSecurityFunctionTable();
    // Credentials are acquired only on the first call (no input); later rounds reuse m_hCred.
    if (!input) {
        if (!table || !table->AcquireCredentialsHandleA)
            return SEC_E_UNSUPPORTED_FUNCTION;
        SEC_WINNT_AUTH_IDENTITY_A identity{};
        // A null or empty user passes no identity at all, which lets the package fall back to its
        // default credentials.
        const bool explicitUser = user && *user;
        if (explicitUser) {
            identity.User = reinterpret_cast<unsigned char*>(const_cast<char*>(user));
            identity.UserLength = static_cast<unsigned long>(std::strlen(user));
            identity.Domain = reinterpret_cast<unsigned char*>(const_cast<char*>(domain ? domain : ""));
            identity.DomainLength = static_cast<unsigned long>(domain ? std::strlen(domain) : 0);
            identity.Password = reinterpret_cast<unsigned char*>(const_cast<char*>(password ? password : ""));
            identity.PasswordLength = static_cast<unsigned long>(password ? std::strlen(password) : 0);
            identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
        }
        TimeStamp expiry = 0;
        SECURITY_STATUS status =
            table->AcquireCredentialsHandleA(nullptr, "NTLM", SECPKG_CRED_OUTBOUND, nullptr,
                                             explicitUser ? &identity : nullptr, nullptr, nullptr, &m_hCred, &expiry);
        if (status < 0)
            return status;
    }
    if (!table || !table->InitializeSecurityContextA)
        return SEC_E_UNSUPPORTED_FUNCTION;

    SecBuffer outBuffer{*outputLength, SECBUFFER_TOKEN, output};
    SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &outBuffer};
    SecBuffer inBuffer{inputLength, SECBUFFER_TOKEN, const_cast<uint8_t*>(input)};
    SecBufferDesc inDescription{SECBUFFER_VERSION, 1, &inBuffer};
    unsigned long attributes = 0;
    TimeStamp expiry = 0;
    // The first call passes no existing context, so a new one is written into m_hContext. Later
    // calls pass m_hContext as both the existing and the new handle.
    SECURITY_STATUS status = table->InitializeSecurityContextA(&m_hCred, input ? &m_hContext : nullptr, nullptr, 0, 0,
                                                               SECURITY_NATIVE_DREP, input ? &inDescription : nullptr,
                                                               0, &m_hContext, &outDescription, &attributes, &expiry);
    if (status < 0)
        return status;
    // These two statuses ask the caller to finish the token before sending it; a failure there
    // becomes the call's result.
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
        if (!table->CompleteAuthToken)
            return SEC_E_UNSUPPORTED_FUNCTION;
        SECURITY_STATUS completed = table->CompleteAuthToken(&m_hContext, &outDescription);
        if (completed < 0)
            return completed;
    }
    *outputLength = outBuffer.cbBuffer;
    *done = status != SEC_I_CONTINUE_NEEDED && status != SEC_I_COMPLETE_AND_CONTINUE;
    return status;
}

}  // namespace qvEmailFramework
