/*
 * Builds and reads the three NTLM messages as little-endian byte vectors. BuildNegotiate makes the
 * first message. ParseChallenge checks the server's CHALLENGE and keeps its flags, challenge and
 * AV pairs. ClientTargetInfo rewrites those pairs for the reply. ComputeV2Responses derives the
 * proofs and session base key from the response key that NtHash and NtOwfV2 make, and
 * BuildAuthenticate lays everything out, with a MIC over all three messages when the server sent a
 * time stamp. MD4 comes from one lazily built static.
 */
#include "mailclient/NtlmMessages.h"

#include <locale.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <wctype.h>

#include <cstring>
#include <ctime>

#include "foundation/MD5.h"
#include "foundation/TextConvert.h"
#include "mailclient/Cleanse.h"

namespace qvEmailFramework::ntlm {

namespace {

const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint16_t kAvEol = 0;
constexpr uint16_t kAvFlags = 6;
constexpr uint16_t kAvTimestamp = 7;
// The bit in the MsvAvFlags value that tells the server the AUTHENTICATE message carries a MIC.
constexpr uint32_t kAvFlagMicPresent = 0x2;
// Windows 7 SP1 as the version field reads; NTLM revision 15.
const uint8_t kVersion[8] = {6, 1, 0xB1, 0x1D, 0, 0, 0, 0x0F};

// MD4 lives in OpenSSL's legacy provider; it is loaded into a library context of its own, once per process.
class Md4 {
  public:
    // Each step needs the one before it. Any failure leaves m_Md4 null, and then Digest returns
    // false, so NtHash fails instead of producing a hash.
    Md4() {
        m_Context = ::OSSL_LIB_CTX_new();
        if (m_Context)
            m_Legacy = ::OSSL_PROVIDER_load(m_Context, "legacy");
        if (m_Legacy)
            m_Md4 = ::EVP_MD_fetch(m_Context, "MD4", nullptr);
    }
    // Resources are released in the reverse order of their creation; the null checks cover a
    // constructor that stopped early.
    ~Md4() {
        ::EVP_MD_free(m_Md4);
        if (m_Legacy)
            ::OSSL_PROVIDER_unload(m_Legacy);
        ::OSSL_LIB_CTX_free(m_Context);
    }
    bool Digest(const uint8_t* data, size_t length, uint8_t out[16]) const {
        unsigned size = 0;
        // Succeeds only when the digest call reports success and writes exactly 16 bytes.
        return m_Md4 && ::EVP_Digest(data, length, out, &size, m_Md4, nullptr) == 1 && size == 16;
    }

  private:
    OSSL_LIB_CTX* m_Context = nullptr;
    OSSL_PROVIDER* m_Legacy = nullptr;
    EVP_MD* m_Md4 = nullptr;
};

// The static is initialised once, and thread-safely, on first use; the provider stays loaded until
// the process exits.
const Md4& TheMd4() {
    static const Md4 md4;
    return md4;
}

bool Utf16Le(const std::string& text, bool upper, Bytes& out) {
    std::u16string wide;
    if (!Utf8ToWide(text, wide))
        return false;
    // The C.UTF-8 locale is created once per process. If that fails, upper-casing falls back to
    // ASCII a to z only, so "é" (U+00E9) becomes U+00C9 with the locale but stays as it is without
    // it.
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    out.clear();
    out.reserve(wide.size() * 2);
    for (char16_t c : wide) {
        // Surrogate halves are left unchanged, so characters outside the BMP keep their case. A
        // mapping result above 0xFFFF is discarded.
        if (upper && (c < 0xD800 || c > 0xDFFF)) {
            wint_t mapped = utf8 ? ::towupper_l(c, utf8) : ((c >= 'a' && c <= 'z') ? c - 32 : c);
            if (mapped <= 0xFFFF)
                c = static_cast<char16_t>(mapped);
        }
        // Low byte first: 'A' (0x41) becomes 41 00.
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The intermediate UTF-16 copy may hold a password, so it is wiped before returning.
    OPENSSL_cleanse(wide.data(), wide.size() * sizeof(char16_t));
    return true;
}

bool HmacMd5(const uint8_t key[16], const Bytes& data, uint8_t out[16]) {
    CMD5 md5;
    return md5.HMAC(data.data(), data.size(), key, 16, out);
}

void Put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Put64(Bytes& out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The Get helpers read little-endian values; callers must make sure the bytes lie inside the
// buffer.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Get64(const uint8_t* p) {
    return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// The Set helpers overwrite positions that already exist, so the vector must already be large
// enough.
void Set16(Bytes& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Set32(Bytes& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool NtHash(const std::string& password, uint8_t hash[16]) {
    Bytes wide;
    if (!Utf16Le(password, false, wide))
        return false;
    // For example, "ab" is hashed as the bytes 61 00 62 00. The UTF-16 copy is wiped whether or
    // not MD4 succeeded.
    bool ok = TheMd4().Digest(wide.data(), wide.size(), hash);
    Cleanse(wide);
    return ok;
}

bool NtOwfV2(const uint8_t ntHash[16], const std::string& user, const std::string& domain, uint8_t key[16]) {
    Bytes text;
    Bytes domainText;
    // Only the user name is upper-cased. User "alice" with domain "Corp" is hashed as
    // UTF-16LE("ALICE") followed by UTF-16LE("Corp").
    if (!Utf16Le(user, true, text) || !Utf16Le(domain, false, domainText))
        return false;
    text.insert(text.end(), domainText.begin(), domainText.end());
    return HmacMd5(ntHash, text, key);
}

Bytes BuildNegotiate() {
    // 40 bytes in all: the 8-byte signature, type 1, the flags, two empty 8-byte fields (length,
    // maximum and offset all zero) and the 8-byte version.
    Bytes message(kSignature, kSignature + 8);
    Put32(message, 1);
    Put32(message, kClientFlags);
    Put64(message, 0);  // no domain
    Put64(message, 0);  // no workstation
    message.insert(message.end(), kVersion, kVersion + 8);
    return message;
}

bool ParseChallenge(const uint8_t* data, size_t length, Challenge& challenge) {
    challenge = Challenge();
    // 32 bytes cover the fixed part: the signature, type 2 at offset 8, the target name field at
    // 12, the flags at 20 and the server challenge at 24.
    if (!data || length < 32 || std::memcmp(data, kSignature, 8) != 0 || Get32(data + 8) != 2)
        return false;
    // Reads a field's length and its offset (skipping the maximum length) and checks that the
    // field ends inside the message. Once offset <= length is known, the check is written as a
    // subtraction so the sum cannot overflow. For example, with length 100, offset 90 and size 20,
    // the check fails because 20 > 10.
    auto field = [&](size_t at, size_t& offset, size_t& size) {
        size = Get16(data + at);
        offset = Get32(data + at + 4);
        return offset <= length && size <= length - offset;
    };
    size_t offset = 0, size = 0;
    // The target name is only bounds-checked; its bytes are not kept.
    if (!field(12, offset, size))
        return false;
    challenge.flags = Get32(data + 20);
    std::memcpy(challenge.serverChallenge, data + 24, 8);
    // A message shorter than 48 bytes still counts as valid, with empty targetInfo and no time
    // stamp.
    if (length < 48)
        return true;  // an old server: no target information
    if (!field(40, offset, size))
        return false;
    challenge.targetInfo.assign(data + offset, data + offset + size);
    // The AV pairs must end with MsvAvEOL inside their field.
    const uint8_t* p = challenge.targetInfo.data();
    size_t left = challenge.targetInfo.size();
    while (left > 0) {
        if (left < 4)
            return false;
        uint16_t id = Get16(p);
        size_t valueLength = Get16(p + 2);
        // Each pair's value must fit in what remains of the field, or the whole message is
        // refused.
        if (valueLength > left - 4)
            return false;
        // Parsing stops at the first MsvAvEOL, even if more bytes follow it in the field.
        if (id == kAvEol)
            return true;
        // A time stamp is kept only when its value is exactly 8 bytes; if the field holds more
        // than one, the later one wins.
        if (id == kAvTimestamp && valueLength == 8) {
            challenge.hasTimestamp = true;
            challenge.timestamp = Get64(p + 4);
        }
        p += 4 + valueLength;
        left -= 4 + valueLength;
    }
    // An empty field is an empty list; a list that runs to the end without MsvAvEOL is not.
    return challenge.targetInfo.empty();
}

// Copies the server's pairs until MsvAvEOL or a pair that does not fit. When a time stamp was
// sent, a 4-byte MsvAvFlags gets the MIC bit, or a new flags pair is added if none exists. A
// closing MsvAvEOL is always appended. For example, [domain, time stamp, EOL] becomes [domain,
// time stamp, flags = 2, EOL].
Bytes ClientTargetInfo(const Challenge& challenge) {
    Bytes out;
    bool flagsWritten = false;
    const uint8_t* p = challenge.targetInfo.data();
    size_t left = challenge.targetInfo.size();
    while (left >= 4) {
        uint16_t id = Get16(p);
        size_t valueLength = Get16(p + 2);
        if (id == kAvEol || valueLength > left - 4)
            break;
        if (id == kAvFlags && valueLength == 4) {
            Put16(out, kAvFlags);
            Put16(out, 4);
            Put32(out, Get32(p + 4) | (challenge.hasTimestamp ? kAvFlagMicPresent : 0));
            flagsWritten = true;
        } else {
            out.insert(out.end(), p, p + 4 + valueLength);
        }
        p += 4 + valueLength;
        left -= 4 + valueLength;
    }
    if (challenge.hasTimestamp && !flagsWritten) {
        Put16(out, kAvFlags);
        Put16(out, 4);
        Put32(out, kAvFlagMicPresent);
    }
    Put16(out, kAvEol);
    Put16(out, 0);
    return out;
}

bool ComputeV2Responses(const uint8_t responseKey[16], const uint8_t serverChallenge[8],
                        const uint8_t clientChallenge[8], uint64_t timestamp, const Bytes& targetInfo,
                        V2Responses& responses) {
    // temp is the client's blob: the bytes 01 01 and six zero bytes, the 8-byte time, the client
    // challenge, 4 zero bytes, the AV pairs and 4 zero bytes, which is 32 bytes plus the AV pairs.
    Bytes temp = {1, 1, 0, 0, 0, 0, 0, 0};
    Put64(temp, timestamp);
    temp.insert(temp.end(), clientChallenge, clientChallenge + 8);
    Put32(temp, 0);
    temp.insert(temp.end(), targetInfo.begin(), targetInfo.end());
    Put32(temp, 0);

    Bytes proofInput(serverChallenge, serverChallenge + 8);
    proofInput.insert(proofInput.end(), temp.begin(), temp.end());
    uint8_t proof[16];
    if (!HmacMd5(responseKey, proofInput, proof))
        return false;
    // The NT response is NTProofStr followed by the blob, so its size is 48 bytes plus the AV
    // pairs.
    responses.nt.assign(proof, proof + 16);
    responses.nt.insert(responses.nt.end(), temp.begin(), temp.end());

    // The LMv2 response is the HMAC over both challenges followed by the client challenge: 24
    // bytes.
    Bytes lmInput(serverChallenge, serverChallenge + 8);
    lmInput.insert(lmInput.end(), clientChallenge, clientChallenge + 8);
    uint8_t lm[16];
    if (!HmacMd5(responseKey, lmInput, lm))
        return false;
    responses.lm.assign(lm, lm + 16);
    responses.lm.insert(responses.lm.end(), clientChallenge, clientChallenge + 8);

    // The session base key is keyed with the same response key over NTProofStr; BuildAuthenticate
    // uses it for the MIC.
    return HmacMd5(responseKey, Bytes(proof, proof + 16), responses.sessionBaseKey);
}

bool BuildAuthenticate(const Challenge& challenge, const Bytes& negotiate, const Bytes& challengeMessage,
                       const V2Responses& responses, const std::string& domain, const std::string& user,
                       const std::string& workstation, Bytes& message) {
    const bool unicode = (challenge.flags & kNegotiateUnicode) != 0;
    // Keeps only the server flags the client also asked for, adds NTLM and VERSION, then clears
    // OEM when Unicode was chosen and Unicode otherwise, so exactly one text encoding is
    // announced.
    uint32_t flags = (challenge.flags & kClientFlags) | kNegotiateNtlm | kNegotiateVersion;
    flags &= unicode ? ~kNegotiateOem : ~kNegotiateUnicode;
    auto text = [unicode](const std::string& value, Bytes& out) {
        if (unicode)
            return Utf16Le(value, false, out);
        out.assign(value.begin(), value.end());
        return true;
    };
    Bytes domainBytes, userBytes, workstationBytes;
    if (!text(domain, domainBytes) || !text(user, userBytes) || !text(workstation, workstationBytes))
        return false;
    const bool withMic = challenge.hasTimestamp;
    // When a MIC is sent, the LM slot carries 24 zero bytes in place of the LMv2 response.
    const Bytes lm = withMic ? Bytes(24, 0) : responses.lm;

    // 64 bytes of fields and flags, the 8-byte version at 64 and the 16-byte MIC at 72; the
    // payloads start at offset 88.
    constexpr size_t kHeaderSize = 88;  // fixed fields, version and MIC
    message.assign(kHeaderSize, 0);
    std::memcpy(message.data(), kSignature, 8);
    Set32(message, 8, 3);
    // Writes the length twice (length and maximum length) and the current message size as the
    // offset, then appends the bytes. The call order below therefore fixes the payload order:
    // domain, user, workstation, LM, NT, then an empty session key.
    auto payload = [&message](size_t fieldAt, const Bytes& value) {
        Set16(message, fieldAt, static_cast<uint16_t>(value.size()));
        Set16(message, fieldAt + 2, static_cast<uint16_t>(value.size()));
        Set32(message, fieldAt + 4, static_cast<uint32_t>(message.size()));
        message.insert(message.end(), value.begin(), value.end());
    };
    // The fields hold 16-bit lengths; the check runs before any payload is appended. The LM
    // response is always 24 bytes and needs no check.
    if (domainBytes.size() > 0xFFFF || userBytes.size() > 0xFFFF || workstationBytes.size() > 0xFFFF ||
        responses.nt.size() > 0xFFFF)
        return false;
    payload(28, domainBytes);
    payload(36, userBytes);
    payload(44, workstationBytes);
    payload(12, lm);
    payload(20, responses.nt);
    payload(52, Bytes());
    Set32(message, 60, flags);
    std::memcpy(message.data() + 64, kVersion, 8);
    // The MIC is computed over the message while its own field is still zero, then written at
    // offset 72.
    if (withMic) {
        Bytes all = negotiate;
        all.insert(all.end(), challengeMessage.begin(), challengeMessage.end());
        all.insert(all.end(), message.begin(), message.end());
        uint8_t mic[16];
        if (!HmacMd5(responses.sessionBaseKey, all, mic))
            return false;
        std::memcpy(message.data() + 72, mic, 16);
    }
    return true;
}

uint64_t FileTimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;
    // Shifts the Unix epoch to 1601 and scales to 100 ns units. For example, tv_sec 0 and tv_nsec
    // 0 give 11644473600 × 10^7 = 116444736000000000.
    return (static_cast<uint64_t>(now.tv_sec) + kSecondsFrom1601To1970) * 10000000ull +
           static_cast<uint64_t>(now.tv_nsec) / 100;
}

}  // namespace qvEmailFramework::ntlm
