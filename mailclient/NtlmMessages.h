#pragma once
// The NTLM messages and NTLMv2 response arithmetic of the framework's NTLM package (SecurityPackage.h): the
// NEGOTIATE message, the parse of the server's CHALLENGE, and the AUTHENTICATE message with NTLMv2 responses and a
// message integrity code. There is no LM or NTLMv1 response. MD4 comes from OpenSSL's legacy provider, loaded into
// a library context of its own so that the rest of the program keeps the default algorithms only; HMAC-MD5 from
// CMD5. Pure functions, safe on any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvEmailFramework::ntlm {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNegotiateUnicode = 0x00000001;
constexpr uint32_t kNegotiateOem = 0x00000002;
constexpr uint32_t kRequestTarget = 0x00000004;
constexpr uint32_t kNegotiateNtlm = 0x00000200;
constexpr uint32_t kNegotiateAlwaysSign = 0x00008000;
constexpr uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kNegotiateTargetInfo = 0x00800000;
constexpr uint32_t kNegotiateVersion = 0x02000000;
constexpr uint32_t kNegotiate128 = 0x20000000;
constexpr uint32_t kNegotiate56 = 0x80000000;

// The flags the client asks for: no signing, sealing or key exchange, since the session protects nothing after
// the login.
constexpr uint32_t kClientFlags = kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm |
                                  kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity | kNegotiateVersion |
                                  kNegotiate128 | kNegotiate56;

// MD4 of the password as UTF-16LE (NTOWFv1); false when MD4 is not available or the text is not UTF-8.
bool NtHash(const std::string& password, uint8_t hash[16]);
// HMAC-MD5 keyed with the NT hash over the upper-cased user name and the domain, both UTF-16LE (NTOWFv2).
bool NtOwfV2(const uint8_t ntHash[16], const std::string& user, const std::string& domain, uint8_t key[16]);

// The server's CHALLENGE message.
struct Challenge {
    uint32_t flags = 0;
    uint8_t serverChallenge[8] = {};
    Bytes targetInfo;  // the AV pairs as sent
    bool hasTimestamp = false;
    uint64_t timestamp = 0;  // MsvAvTimestamp, in 100 ns units since 1601
};

Bytes BuildNegotiate();
// False for anything but a well-formed CHALLENGE message (signature, type, fields inside the message, AV pairs
// that end inside their field).
bool ParseChallenge(const uint8_t* data, size_t length, Challenge& challenge);
// The AV pairs the client returns: the server's, with MsvAvFlags marking a MIC when the server sent a time stamp.
Bytes ClientTargetInfo(const Challenge& challenge);

struct V2Responses {
    Bytes lm;  // 24 bytes
    Bytes nt;  // NTProofStr and the client's blob
    uint8_t sessionBaseKey[16] = {};
};
// The NTLMv2 responses for a response key, the challenges, the time and the AV pairs to send.
bool ComputeV2Responses(const uint8_t responseKey[16], const uint8_t serverChallenge[8],
                        const uint8_t clientChallenge[8], uint64_t timestamp, const Bytes& targetInfo,
                        V2Responses& responses);

// The AUTHENTICATE message. When the challenge carries the server's time stamp, the LMv2 response is sent as
// zeros and the MIC is the HMAC-MD5 of the three messages under the session key; without it, the LMv2 response
// goes as computed and the MIC stays zero.
bool BuildAuthenticate(const Challenge& challenge, const Bytes& negotiate, const Bytes& challengeMessage,
                       const V2Responses& responses, const std::string& domain, const std::string& user,
                       const std::string& workstation, Bytes& message);

// The current time in 100 ns units since 1601.
uint64_t FileTimeNow();

}  // namespace qvEmailFramework::ntlm
