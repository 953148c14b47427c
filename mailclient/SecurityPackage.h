#pragma once
// The shape of the system's security package interface, as the NTLM client of the SMTP session calls it: handles,
// token buffers, the identity of explicit credentials, the status values, and one program-wide function table.
// The framework fills the table with its own NTLM package (NTLMv2 responses only; see NtlmMessages.h); a program
// may put another table in its place, or none, and then every NTLM attempt ends with SEC_E_UNSUPPORTED_FUNCTION.
// The package's functions may be called from any thread; each handle belongs to one thread at a time.
#include <cstdint>

namespace qvEmailFramework {

using SECURITY_STATUS = int32_t;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = static_cast<SECURITY_STATUS>(0x80090310);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);

constexpr unsigned long SECPKG_CRED_OUTBOUND = 2;
constexpr unsigned long SECBUFFER_VERSION = 0;
constexpr unsigned long SECBUFFER_TOKEN = 2;
constexpr unsigned long SECURITY_NATIVE_DREP = 0x10;
constexpr unsigned long SEC_WINNT_AUTH_IDENTITY_ANSI = 1;

// A credentials or context handle: both words 0 while none is held.
struct SecHandle {
    uint64_t dwLower = 0;
    uint64_t dwUpper = 0;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using TimeStamp = int64_t;

struct SecBuffer {
    unsigned long cbBuffer;
    unsigned long BufferType;
    void* pvBuffer;
};

struct SecBufferDesc {
    unsigned long ulVersion;
    unsigned long cBuffers;
    SecBuffer* pBuffers;
};

// Explicit credentials; the texts need no terminating zero (the lengths count).
struct SEC_WINNT_AUTH_IDENTITY_A {
    unsigned char* User;
    unsigned long UserLength;
    unsigned char* Domain;
    unsigned long DomainLength;
    unsigned char* Password;
    unsigned long PasswordLength;
    unsigned long Flags;
};

using ACQUIRE_CREDENTIALS_HANDLE_FN_A = SECURITY_STATUS (*)(const char* principal, const char* package,
                                                            unsigned long credentialUse, void* logonId, void* authData,
                                                            void* getKeyFunction, void* getKeyArgument,
                                                            CredHandle* credential, TimeStamp* expiry);
using INITIALIZE_SECURITY_CONTEXT_FN_A = SECURITY_STATUS (*)(CredHandle* credential, CtxtHandle* context,
                                                             const char* targetName, unsigned long contextReq,
                                                             unsigned long reserved1, unsigned long targetDataRep,
                                                             SecBufferDesc* input, unsigned long reserved2,
                                                             CtxtHandle* newContext, SecBufferDesc* output,
                                                             unsigned long* contextAttributes, TimeStamp* expiry);
using COMPLETE_AUTH_TOKEN_FN = SECURITY_STATUS (*)(CtxtHandle* context, SecBufferDesc* token);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(CtxtHandle* context);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(CredHandle* credential);

struct SecurityFunctionTableA {
    unsigned long dwVersion;
    ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA;
    INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContextA;
    COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
};

// The framework's NTLM package (package name "NTLM"). Without explicit credentials, AcquireCredentialsHandleA
// reads the default-credentials file of the framework settings and gives SEC_E_NO_CREDENTIALS without a usable one.
const SecurityFunctionTableA* InitSecurityInterfaceA();

// The program-wide table the NTLM client reads: InitSecurityInterfaceA's until a program sets another (or null).
void SetSecurityFunctionTable(const SecurityFunctionTableA* table);
const SecurityFunctionTableA* GetSecurityFunctionTable();

}  // namespace qvEmailFramework
