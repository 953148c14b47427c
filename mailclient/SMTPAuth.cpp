// The four SMTP AUTH exchanges of CSMTPConnection and its NTLM phases. Lines that carry an encoded user name,
// password, digest or token are sent without logging, and every copy of a credential is overwritten once used.
#include <cstring>
#include <new>

#include "foundation/Codecs.h"
#include "foundation/Format.h"
#include "foundation/MD5.h"
#include "mailclient/Cleanse.h"
#include "mailclient/SMTPConnection.h"
#include "mailclient/SMTPException.h"

namespace qvEmailFramework {

namespace {

// The Base64 of the bytes on one line, followed by CR LF; room is made first (with some for a command word in
// front), so that no copy of the credentials is left behind in freed memory.
void EncodedLine(const void* bytes, size_t length, SecretText& line) {
    CBase64Codec coder;
    coder.Encode(bytes, length, CBase64Codec::kNoLineBreaks);
    Cleanse(line.Get());
    line.Get().reserve(coder.GetLength() + 16);
    line.Get().assign(coder.GetBuffer(), coder.GetLength());
    line.Get() += "\r\n";
}

}  // namespace

bool CSMTPConnection::CramLogin(const char* user, const char* password) {
    if (CommandStep("AUTH CRAM-MD5\r\n", true, 334,
                    " CramLogin, An unexpected error occurred while sending the AUTH command",
                    "CramLogin, Server does not support AUTH CRAM-MD5: %s\n") != StepResult::Done)
        return false;
    CBase64Codec challenge;
    std::string encoded = ReplyText();
    challenge.Decode(encoded.c_str());
    SecretText key(password ? password : "");
    uint8_t digest[16];
    CMD5 md5;
    if (!md5.HMAC(reinterpret_cast<const uint8_t*>(challenge.GetBuffer()), std::strlen(challenge.GetBuffer()),
                  reinterpret_cast<const uint8_t*>(key.Get().data()), key.Get().size(), digest)) {
        Log(StepText(" AUTH CRAM-MD5 authentication was unsuccessful: %s\n"), LogLevel::Basic);
        // A wrong digest would still be an answer: cancel the exchange instead.
        CancelAuthentication();
        return false;
    }
    SecretText answer(std::string(user ? user : "") + " " + CMD5::DigestToHex(digest, false));
    OPENSSL_cleanse(digest, sizeof(digest));
    SecretText line;
    EncodedLine(answer.Get().data(), answer.Get().size(), line);
    return CommandStep(line.Get(), false, 235, " CramLogin, An unexpected error occurred while sending the username",
                       " AUTH CRAM-MD5 authentication was unsuccessful: %s\n") == StepResult::Done;
}

bool CSMTPConnection::AuthLogin(const char* user, const char* password) {
    // Servers word their prompts as they like; any 334 asks for the next field.
    if (CommandStep("AUTH LOGIN\r\n", true, 334,
                    " AuthLogin, An unexpected error occurred while sending the AUTH command",
                    "CSMTPConnection::SendMessage, erver does not support AUTH LOGIN: %s\n") != StepResult::Done)
        return false;
    SecretText line;
    EncodedLine(user ? user : "", user ? std::strlen(user) : 0, line);
    if (CommandStep(line.Get(), false, 334, " AuthLogin, An unexpected error occurred while sending the username",
                    "Server did not respond correctly to AUTH LOGIN username field: %s\n") != StepResult::Done)
        return false;
    EncodedLine(password ? password : "", password ? std::strlen(password) : 0, line);
    return CommandStep(line.Get(), false, 235,
                       "Server did not respond correctly to AUTH LOGIN sending the password: %s\n",
                       "AUTH LOGIN authentication was unsuccessful: %s\n") == StepResult::Done;
}

bool CSMTPConnection::AuthPlain(const char* user, const char* password) {
    // Any 334 is the go-ahead, the empty challenge of RFC 4954 included.
    if (CommandStep("AUTH PLAIN\r\n", true, 334, " AuthPlain, An unexpected error occurred while sending the password",
                    "AuthPlain authentication was unsuccessful: %s\n") != StepResult::Done)
        return false;
    SecretText line;
    try {
        SecretText message;
        message.Get().reserve((user ? std::strlen(user) : 0) + (password ? std::strlen(password) : 0) + 2);
        message.Get().push_back('\0');
        message.Get() += user ? user : "";
        message.Get().push_back('\0');
        message.Get() += password ? password : "";
        EncodedLine(message.Get().data(), message.Get().size(), line);
    } catch (const std::bad_alloc&) {
        ThrowSMTPException(14, kFacilityWin32);
    }
    return CommandStep(line.Get(), false, 235, " AuthPlain, An unexpected error occurred while sending the password",
                       "AuthPlain authentication was unsuccessful: %s\n") == StepResult::Done;
}

void CSMTPConnection::CancelAuthentication() {
    if (SendCommand("*\r\n"))
        ReadResponse();
}

SECURITY_STATUS CSMTPConnection::NTLMAuthPhase1(const uint8_t* token, unsigned length) {
    SecretText line;
    EncodedLine(token, length, line);
    line.Get().insert(0, "AUTH NTLM ");
    SendCommand(line.Get(), false);
    return SEC_E_OK;
}

SECURITY_STATUS CSMTPConnection::NTLMAuthPhase2(uint8_t* buffer, unsigned size, unsigned* length) {
    if (!ReadCommandResponse2(334))
        ThrowSMTPException(kTextNtlmUnexpectedResponse, kFacilityResource, m_sLastCommandResponse);
    m_bAuthAnswerPending = true;
    CBase64Codec challenge;
    std::string encoded = ReplyText();
    challenge.Decode(encoded.c_str());
    *length = static_cast<unsigned>(challenge.GetLength());
    if (challenge.GetLength() >= size)
        return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(buffer, challenge.GetBuffer(), challenge.GetLength());
    return SEC_E_OK;
}

SECURITY_STATUS CSMTPConnection::NTLMAuthPhase3(const uint8_t* token, unsigned length) {
    SecretText line;
    EncodedLine(token, length, line);
    m_bAuthAnswerPending = false;
    SendCommand(line.Get(), false);
    if (ReadCommandResponse2(235))
        return SEC_E_OK;
    Log(Format("Failed while connected to read a command response from the NTLMAuthPhase3 Auth %s",
               m_sLastCommandResponse.c_str()),
        LogLevel::Basic);
    return SEC_E_INSUFFICIENT_MEMORY;
}

}  // namespace qvEmailFramework
