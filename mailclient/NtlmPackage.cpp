// The framework's NTLM package behind the security function table: credentials hold only the user, the domain and
// the NTLMv2 response key (the password is dropped once the key is made); a context runs NEGOTIATE, then
// AUTHENTICATE for the server's CHALLENGE.
#include <fcntl.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "mailclient/Cleanse.h"
#include "mailclient/EmailFramework.h"
#include "mailclient/NtlmMessages.h"
#include "mailclient/SecurityPackage.h"
#include "platform/FileDescriptor.h"
#include "platform/FullIo.h"
#include "platform/HostInfo.h"
#include "platform/RegularFile.h"

namespace qvEmailFramework {

namespace {

// The kind goes in dwUpper and the table id in dwLower, so a context handle is refused where a
// credentials handle is expected, and the reverse.
constexpr uint64_t kCredentialKind = 0x4E544C4D43524544ull;  // marks a credentials handle of this package
constexpr uint64_t kContextKind = 0x4E544C4D43545854ull;     // marks a context handle of this package

// Holds no password. The destructor wipes the response key when the handle is erased from its
// table.
struct Credential {
    std::string user;
    std::string domain;
    uint8_t responseKey[16] = {};
    ~Credential() { OPENSSL_cleanse(responseKey, sizeof(responseKey)); }
};

enum class ContextState { NegotiateSent, Complete };

// Records the id of the credentials it was made with, its step, and its own NEGOTIATE bytes, which
// the MIC needs later.
struct Context {
    uint64_t credential = 0;
    ContextState state = ContextState::NegotiateSent;
    ntlm::Bytes negotiate;
};

// The handles of the package, process-wide.
struct Handles {
    // One mutex guards both tables and the counter. The counter is shared by both kinds, so an id
    // is never reused, and it starts at 1, so no handle is all zero.
    std::mutex lock;
    uint64_t next = 1;
    std::map<uint64_t, std::unique_ptr<Credential>> credentials;
    std::map<uint64_t, std::unique_ptr<Context>> contexts;
};

Handles& TheHandles() {
    static Handles handles;
    return handles;
}

// The default credentials: "DOMAIN:USER:PASSWORD" on the file's first line (the password may hold ':'), from a
// regular file that nobody but its owner may read or write.
bool ReadDefaultCredentials(std::string& domain, std::string& user, SecretText& password) {
    // The settings are read afresh on each call; an empty path means there are no default
    // credentials.
    std::string path = GetFrameworkSettings().ntlmCredentialsFile;
    if (path.empty())
        return false;
    platform::FileDescriptor file(platform::OpenRegularFile(path, O_RDONLY | O_NOCTTY));
    struct stat st {};
    SecretText content;
    // Reads at most 64 KiB. The file is refused when the mode reported through st grants any group
    // or other permission.
    if (!file || !platform::ReadWholeFile(file.Get(), content.Get(), 64 * 1024, &st) || (st.st_mode & 077) != 0)
        return false;
    std::string& text = content.Get();
    // "CORP:alice:pa:ss\nrest" gives domain "CORP", user "alice" and password "pa:ss". A second
    // colon that first appears after the line break fails. An empty domain is accepted; an empty
    // user is not.
    size_t end = text.find_first_of("\r\n");
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    if (second == std::string::npos || (end != std::string::npos && second > end))
        return false;
    domain = text.substr(0, first);
    user = text.substr(first + 1, second - first - 1);
    password.Get() = text.substr(second + 1, end == std::string::npos ? std::string::npos : end - second - 1);
    return !user.empty();
}

SECURITY_STATUS AcquireCredentialsHandle(const char*, const char* package, unsigned long credentialUse, void*,
                                         void* authData, void*, void*, CredHandle* credential, TimeStamp* expiry) {
    if (!credential)
        return SEC_E_INVALID_HANDLE;
    // Only the NTLM package (the name compared without regard to case) and outbound use are
    // served.
    if (!package || ::strcasecmp(package, "NTLM") != 0)
        return SEC_E_SECPKG_NOT_FOUND;
    if (credentialUse != SECPKG_CRED_OUTBOUND)
        return SEC_E_NO_CREDENTIALS;
    auto made = std::make_unique<Credential>();
    SecretText password;
    if (authData) {
        const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_A*>(authData);
        // An explicit identity must use the ANSI flag. Null pointers become empty strings whatever
        // their lengths say.
        if (identity->Flags != SEC_WINNT_AUTH_IDENTITY_ANSI)
            return SEC_E_UNKNOWN_CREDENTIALS;
        auto text = [](const unsigned char* p, unsigned long length) {
            return p ? std::string(reinterpret_cast<const char*>(p), length) : std::string();
        };
        made->user = text(identity->User, identity->UserLength);
        made->domain = text(identity->Domain, identity->DomainLength);
        password.Get() = text(identity->Password, identity->PasswordLength);
    } else if (!ReadDefaultCredentials(made->domain, made->user, password)) {
        return SEC_E_NO_CREDENTIALS;
    }
    uint8_t ntHash[16];
    // The response key is made here and the NT hash is wiped right after, so the handle keeps
    // neither the hash nor the password.
    bool ok =
        ntlm::NtHash(password.Get(), ntHash) && ntlm::NtOwfV2(ntHash, made->user, made->domain, made->responseKey);
    OPENSSL_cleanse(ntHash, sizeof(ntHash));
    if (!ok)
        return SEC_E_UNKNOWN_CREDENTIALS;
    Handles& handles = TheHandles();
    std::lock_guard<std::mutex> lock(handles.lock);
    // The id is handed out under the lock, so concurrent acquisitions get distinct ids.
    uint64_t id = handles.next++;
    handles.credentials[id] = std::move(made);
    credential->dwLower = id;
    credential->dwUpper = kCredentialKind;
    if (expiry)
        *expiry = INT64_MAX;
    return SEC_E_OK;
}

// Returns the first buffer of token type, or null when the description is missing or has none.
SecBuffer* TokenBuffer(SecBufferDesc* description) {
    if (!description || !description->pBuffers)
        return nullptr;
    for (unsigned long i = 0; i < description->cBuffers; ++i)
        if (description->pBuffers[i].BufferType == SECBUFFER_TOKEN)
            return &description->pBuffers[i];
    return nullptr;
}

SECURITY_STATUS WriteToken(SecBufferDesc* output, const ntlm::Bytes& token) {
    SecBuffer* buffer = TokenBuffer(output);
    if (!buffer || !buffer->pvBuffer)
        return SEC_E_INVALID_TOKEN;
    if (buffer->cbBuffer < token.size())
        return SEC_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer->pvBuffer, token.data(), token.size());
    // cbBuffer shrinks to the size written; GenClientContext reads it back as the token length.
    buffer->cbBuffer = static_cast<unsigned long>(token.size());
    return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContext(CredHandle* credential, CtxtHandle* context, const char*, unsigned long,
                                          unsigned long, unsigned long, SecBufferDesc* input, unsigned long,
                                          CtxtHandle* newContext, SecBufferDesc* output,
                                          unsigned long* contextAttributes, TimeStamp* expiry) {
    if (contextAttributes)
        *contextAttributes = 0;
    if (expiry)
        *expiry = INT64_MAX;
    Handles& handles = TheHandles();
    // The lock stays held to the end of the call, which keeps the owner reference valid while the
    // messages are built.
    std::unique_lock<std::mutex> lock(handles.lock);
    if (!credential || credential->dwUpper != kCredentialKind || !handles.credentials.count(credential->dwLower))
        return SEC_E_INVALID_HANDLE;
    const Credential& owner = *handles.credentials[credential->dwLower];

    // On the first call the context is registered only after its NEGOTIATE token has been written,
    // so an output buffer that is too small leaves nothing to free.
    if (!context) {
        if (!newContext)
            return SEC_E_INVALID_HANDLE;
        auto made = std::make_unique<Context>();
        made->credential = credential->dwLower;
        made->negotiate = ntlm::BuildNegotiate();
        SECURITY_STATUS status = WriteToken(output, made->negotiate);
        if (status != SEC_E_OK)
            return status;
        uint64_t id = handles.next++;
        handles.contexts[id] = std::move(made);
        newContext->dwLower = id;
        newContext->dwUpper = kContextKind;
        return SEC_I_CONTINUE_NEEDED;
    }

    if (context->dwUpper != kContextKind || !handles.contexts.count(context->dwLower))
        return SEC_E_INVALID_HANDLE;
    Context& state = *handles.contexts[context->dwLower];
    // A context answers one CHALLENGE only, and only with the credentials it was made with; a
    // completed context returns SEC_E_OUT_OF_SEQUENCE.
    if (state.state != ContextState::NegotiateSent || state.credential != credential->dwLower)
        return SEC_E_OUT_OF_SEQUENCE;
    SecBuffer* in = TokenBuffer(input);
    if (!in || !in->pvBuffer)
        return SEC_E_INVALID_TOKEN;
    const auto* bytes = static_cast<const uint8_t*>(in->pvBuffer);
    // The CHALLENGE bytes are copied because the MIC covers them exactly as received.
    ntlm::Bytes challengeMessage(bytes, bytes + in->cbBuffer);
    ntlm::Challenge challenge;
    if (!ntlm::ParseChallenge(challengeMessage.data(), challengeMessage.size(), challenge))
        return SEC_E_INVALID_TOKEN;

    uint8_t clientChallenge[8];
    if (::RAND_bytes(clientChallenge, sizeof(clientChallenge)) != 1)
        return SEC_E_INTERNAL_ERROR;
    // The server's time stamp when it sends one (the AUTHENTICATE message then leaves the LMv2 response empty and a
    // MIC proves the messages unchanged).
    uint64_t timestamp = challenge.hasTimestamp ? challenge.timestamp : ntlm::FileTimeNow();
    ntlm::V2Responses responses;
    ntlm::Bytes message;
    if (!ntlm::ComputeV2Responses(owner.responseKey, challenge.serverChallenge, clientChallenge, timestamp,
                                  ntlm::ClientTargetInfo(challenge), responses) ||
        !ntlm::BuildAuthenticate(challenge, state.negotiate, challengeMessage, responses, owner.domain, owner.user,
                                 platform::ComputerName(), message))
        return SEC_E_INTERNAL_ERROR;
    // The session base key is not needed once the MIC is computed, so it is wiped before the token
    // goes out.
    OPENSSL_cleanse(responses.sessionBaseKey, sizeof(responses.sessionBaseKey));
    SECURITY_STATUS status = WriteToken(output, message);
    if (status != SEC_E_OK)
        return status;
    // The state advances only once the token has been written; after a failure the context still
    // expects a CHALLENGE.
    state.state = ContextState::Complete;
    if (newContext)
        *newContext = *context;
    return SEC_E_OK;
}

// Nothing remains to finish; the call only checks that the handle is this package's.
SECURITY_STATUS CompleteAuthToken(CtxtHandle* context, SecBufferDesc*) {
    Handles& handles = TheHandles();
    std::lock_guard<std::mutex> lock(handles.lock);
    if (!context || context->dwUpper != kContextKind || !handles.contexts.count(context->dwLower))
        return SEC_E_INVALID_HANDLE;
    return SEC_E_OK;
}

// Drops a handle of the kind from its table.
template <typename Table>
SECURITY_STATUS ReleaseHandle(SecHandle* handle, uint64_t kind, Table Handles::*table) {
    Handles& handles = TheHandles();
    std::lock_guard<std::mutex> lock(handles.lock);
    // A handle of the wrong kind or with an unknown id gives SEC_E_INVALID_HANDLE. Erasing
    // destroys the owned object, which for credentials wipes the key.
    if (!handle || handle->dwUpper != kind || (handles.*table).erase(handle->dwLower) == 0)
        return SEC_E_INVALID_HANDLE;
    return SEC_E_OK;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* context) {
    return ReleaseHandle(context, kContextKind, &Handles::contexts);
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* credential) {
    return ReleaseHandle(credential, kCredentialKind, &Handles::credentials);
}

// Positional initialisation: the entries fill the table's members in their declaration order.
const SecurityFunctionTableA kNtlmTable = {1,
                                           AcquireCredentialsHandle,
                                           InitializeSecurityContext,
                                           CompleteAuthToken,
                                           DeleteSecurityContext,
                                           FreeCredentialsHandle};

// Starts at the package's own table. SetSecurityFunctionTable may replace it, and the atomic gives
// readers either the old pointer or the new one, never a torn value.
std::atomic<const SecurityFunctionTableA*>& TheTable() {
    static std::atomic<const SecurityFunctionTableA*> table{&kNtlmTable};
    return table;
}

}  // namespace

// Always returns the package's own table, whatever SetSecurityFunctionTable last stored.
const SecurityFunctionTableA* InitSecurityInterfaceA() {
    return &kNtlmTable;
}

void SetSecurityFunctionTable(const SecurityFunctionTableA* table) {
    TheTable().store(table);
}

const SecurityFunctionTableA* GetSecurityFunctionTable() {
    return TheTable().load();
}

}  // namespace qvEmailFramework
