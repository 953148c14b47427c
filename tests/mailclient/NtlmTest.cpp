/*
 * Tests the NTLM pieces from the bottom up: the NTLMv2 hashes and responses against known answers,
 * the parsing of CHALLENGE messages built here byte by byte, the security package's handles and a
 * full three-message handshake checked the way a server would, and the SMTP client's NTLM login
 * against fake function tables and fake servers. The tests that replace the process-wide function
 * table share the fixture whose destructor puts the real one back, so later tests keep seeing the
 * real table.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "MailClientTestSupport.h"
#include "TestSupport.h"
#include "foundation/MD5.h"
#include "mailclient/NtlmMessages.h"
#include "mailclient/SMTPConnection.h"
#include "mailclient/SMTPException.h"
#include "mailclient/SecurityPackage.h"

namespace {

using namespace qvEmailFramework;
using ntlm::Bytes;

// Takes the text two digits at a time; an odd last digit is dropped, and std::stoi throws on a
// pair that is not hexadecimal.
Bytes Hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}
std::string ToHex(const Bytes& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

// Little-endian: bytes 0x34, 0x12 give 0x1234. The caller must leave room for the bytes read.
uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t Get32(const Bytes& b, size_t at) {
    return Get16(b, at) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}
// A field (length, offset) of an NTLM message.
Bytes Field(const Bytes& message, size_t at) {
    // The field is eight bytes: a 16-bit length at `at`, a second 16-bit value at at+2 that is
    // skipped, and a 32-bit offset at at+4. The offset plus the length must lie inside the
    // message.
    size_t length = Get16(message, at);
    size_t offset = Get32(message, at + 4);
    return Bytes(message.begin() + static_cast<long>(offset), message.begin() + static_cast<long>(offset + length));
}

// The MS-NLMP example: user "User", domain "Domain", password "Password", the server and client challenges and
// the AV pairs of a server "Server" in domain "Domain".
const std::string kTargetInfo = "02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000";

TEST(NtlmV2, KnownAnswersOfTheProtocolDocument) {
    uint8_t ntHash[16], key[16];
    ASSERT_TRUE(ntlm::NtHash("Password", ntHash));
    EXPECT_EQ(ToHex(ntHash, 16), "a4f49c406510bdcab6824ee7c30fd852");
    ASSERT_TRUE(ntlm::NtOwfV2(ntHash, "User", "Domain", key));
    EXPECT_EQ(ToHex(key, 16), "0c868a403bfd7a93a3001ef22ef02e3f");
    uint8_t lowerKey[16];
    ASSERT_TRUE(ntlm::NtOwfV2(ntHash, "user", "Domain", lowerKey));
    EXPECT_EQ(std::memcmp(key, lowerKey, 16), 0);  // the user name is upper-cased, the domain is not

    Bytes server = Hex("0123456789abcdef"), client = Hex("aaaaaaaaaaaaaaaa");
    ntlm::V2Responses responses;
    // The time stamp passed is 0. That is why the expected NT response holds eight zero bytes
    // ahead of the client challenge inside its blob. The LM response is 16 bytes of proof followed
    // by the eight-byte client challenge.
    ASSERT_TRUE(ntlm::ComputeV2Responses(key, server.data(), client.data(), 0, Hex(kTargetInfo), responses));
    EXPECT_EQ(ToHex(responses.lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    EXPECT_EQ(ToHex(responses.nt),
              "68cd0ab851e51c96aabc927bebef6a1c"
              "01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000" +
                  kTargetInfo + "00000000");
    EXPECT_EQ(ToHex(responses.sessionBaseKey, 16), "8de40ccadbc14a82f15cb0ad0de95ca3");
}

// A CHALLENGE message: flags, server challenge, and the AV pairs.
Bytes Challenge(const Bytes& targetInfo, uint32_t flags = 0xE28A8215) {
    // The fixed part is 48 bytes: signature, type 2 at byte 8, an empty target name field at 12
    // pointing at 48, the flags at 20, the challenge at 24, eight zero bytes at 32 and the target
    // info field at 40. The target info itself starts at byte 48, which is the offset written into
    // both fields.
    Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<uint8_t>(flags >> (8 * i)));
    Bytes challenge = Hex("0123456789abcdef");
    m.insert(m.end(), challenge.begin(), challenge.end());
    m.insert(m.end(), 8, 0);
    // Length and maximum length are each written as two little-endian bytes, so target info must
    // stay under 65536 bytes.
    m.push_back(static_cast<uint8_t>(targetInfo.size()));
    m.push_back(static_cast<uint8_t>(targetInfo.size() >> 8));
    m.push_back(static_cast<uint8_t>(targetInfo.size()));
    m.push_back(static_cast<uint8_t>(targetInfo.size() >> 8));
    m.insert(m.end(), {48, 0, 0, 0});
    m.insert(m.end(), targetInfo.begin(), targetInfo.end());
    return m;
}

TEST(NtlmV2, ChallengeParsing) {
    // A time stamp (AV pair 7) before the end of the list.
    Bytes withTime =
        Hex("02000c0044006f006d00610069006e00070008000102030405060708"
            "00000000");
    ntlm::Challenge parsed;
    const Bytes message = Challenge(withTime);
    ASSERT_TRUE(ntlm::ParseChallenge(message.data(), message.size(), parsed));
    EXPECT_TRUE(parsed.hasTimestamp);
    EXPECT_EQ(parsed.timestamp, 0x0807060504030201ull);
    EXPECT_EQ(ToHex(ntlm::ClientTargetInfo(parsed)),
              "02000c0044006f006d00610069006e00070008000102030405060708"
              "0600040002000000"
              "00000000");

    const Bytes whole = Challenge(Hex(kTargetInfo));
    const Bytes broken[] = {
        Bytes(whole.begin(), whole.begin() + 20),  // too short
        Challenge(Hex("02000c00446f")),            // an AV pair running past its field
        Challenge(Hex("0200020044006f00")),        // no MsvAvEOL
    };
    for (const Bytes& message : broken)
        EXPECT_FALSE(ntlm::ParseChallenge(message.data(), message.size(), parsed)) << ToHex(message);
    // Byte 8 holds the message type; 1 in place of 2 must be refused even though every other byte
    // is well formed.
    Bytes wrongType = Challenge(Hex(kTargetInfo));
    wrongType[8] = 1;
    EXPECT_FALSE(ntlm::ParseChallenge(wrongType.data(), wrongType.size(), parsed));
    Bytes outside = Challenge(Hex(kTargetInfo));
    // Byte 44 is the low byte of the target info offset. With kTargetInfo the message is 48 + 36 =
    // 84 bytes long, so an offset of 200 points past its end.
    outside[44] = 200;  // target info offset beyond the message
    EXPECT_FALSE(ntlm::ParseChallenge(outside.data(), outside.size(), parsed));
}

class NtlmPackageTest : public ::testing::Test {
  protected:
    const SecurityFunctionTableA* m_Table = InitSecurityInterfaceA();
    mailtest::FrameworkScope m_Scope;
    testsupport::TempRoot m_Root;
};

TEST_F(NtlmPackageTest, DefaultCredentialsNeedAPrivateFile) {
    CredHandle credential;
    // With no identity given and no credentials file set, there is nothing to log in with.
    EXPECT_EQ(m_Table->AcquireCredentialsHandleA(nullptr, "NTLM", SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                 nullptr, &credential, nullptr),
              SEC_E_NO_CREDENTIALS);
    const std::string path = m_Root / "ntlm-credentials";
    testsupport::WriteFile(path, "TESTDOM:alice:pass:word\n");
    // The file has the right content but is readable by others at 0644, so it is refused. Only
    // 0600 is accepted.
    m_Scope.Update([&](FrameworkSettings& s) { s.ntlmCredentialsFile = path; });
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(m_Table->AcquireCredentialsHandleA(nullptr, "NTLM", SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                 nullptr, &credential, nullptr),
              SEC_E_NO_CREDENTIALS);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(m_Table->AcquireCredentialsHandleA(nullptr, "NTLM", SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                 nullptr, &credential, nullptr),
              SEC_E_OK);
    EXPECT_EQ(m_Table->FreeCredentialsHandle(&credential), SEC_E_OK);
    // A handle that has been freed is unknown: freeing it a second time is reported rather than
    // ignored.
    EXPECT_EQ(m_Table->FreeCredentialsHandle(&credential), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(m_Table->AcquireCredentialsHandleA(nullptr, "Kerberos", SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                 nullptr, &credential, nullptr),
              SEC_E_SECPKG_NOT_FOUND);
}

TEST_F(NtlmPackageTest, HandshakeGivesAVerifiableAuthenticateMessage) {
    std::string user = "alice", domain = "TESTDOM", password = "S3cret!";
    SEC_WINNT_AUTH_IDENTITY_A identity{reinterpret_cast<unsigned char*>(user.data()),
                                       static_cast<unsigned long>(user.size()),
                                       reinterpret_cast<unsigned char*>(domain.data()),
                                       static_cast<unsigned long>(domain.size()),
                                       reinterpret_cast<unsigned char*>(password.data()),
                                       static_cast<unsigned long>(password.size()),
                                       SEC_WINNT_AUTH_IDENTITY_ANSI};
    CredHandle credential;
    ASSERT_EQ(m_Table->AcquireCredentialsHandleA(nullptr, "NTLM", SECPKG_CRED_OUTBOUND, nullptr, &identity, nullptr,
                                                 nullptr, &credential, nullptr),
              SEC_E_OK);
    Bytes out(4096);
    SecBuffer outBuffer{static_cast<unsigned long>(out.size()), SECBUFFER_TOKEN, out.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    CtxtHandle context;
    // With no context yet, the first call writes the NEGOTIATE token (type 1 at byte 8) and asks
    // to be called again.
    ASSERT_EQ(m_Table->InitializeSecurityContextA(&credential, nullptr, nullptr, 0, 0, SECURITY_NATIVE_DREP, nullptr, 0,
                                                  &context, &outDesc, nullptr, nullptr),
              SEC_I_CONTINUE_NEEDED);
    Bytes negotiate(out.begin(), out.begin() + outBuffer.cbBuffer);
    EXPECT_EQ(Get32(negotiate, 8), 1u);

    Bytes challenge =
        Challenge(Hex("02000c0044006f006d00610069006e00070008000102030405060708"
                      "00000000"));
    SecBuffer inBuffer{static_cast<unsigned long>(challenge.size()), SECBUFFER_TOKEN, challenge.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    // The first call set cbBuffer to the length of its token. It has to be set back to the
    // buffer's full size before the next token can be written.
    outBuffer.cbBuffer = static_cast<unsigned long>(out.size());
    ASSERT_EQ(m_Table->InitializeSecurityContextA(&credential, &context, nullptr, 0, 0, SECURITY_NATIVE_DREP, &inDesc,
                                                  0, &context, &outDesc, nullptr, nullptr),
              SEC_E_OK);
    Bytes message(out.begin(), out.begin() + outBuffer.cbBuffer);
    EXPECT_EQ(Get32(message, 8), 3u);
    // The user name field at byte 36 is in UTF-16LE, as the expected bytes show.
    EXPECT_EQ(Field(message, 36), Bytes({'a', 0, 'l', 0, 'i', 0, 'c', 0, 'e', 0}));
    EXPECT_EQ(Field(message, 12), Bytes(24, 0));  // the server sent a time stamp: no LMv2 response

    // The server's check: NTProofStr from the response key, then the MIC under the session key.
    uint8_t ntHash[16], key[16];
    ASSERT_TRUE(ntlm::NtHash(password, ntHash));
    ASSERT_TRUE(ntlm::NtOwfV2(ntHash, user, domain, key));
    Bytes nt = Field(message, 20);
    Bytes proofInput = Hex("0123456789abcdef");
    // The NTProofStr is HMAC-MD5 under the response key over the server challenge followed by the
    // NT response minus its first 16 bytes. Those first 16 bytes must be the proof itself.
    proofInput.insert(proofInput.end(), nt.begin() + 16, nt.end());
    CMD5 md5;
    uint8_t proof[16], sessionKey[16], mic[16];
    ASSERT_TRUE(md5.HMAC(proofInput.data(), proofInput.size(), key, 16, proof));
    EXPECT_EQ(ToHex(proof, 16), ToHex(Bytes(nt.begin(), nt.begin() + 16)));
    // The session base key is HMAC-MD5 of the proof under the same key. The MIC is then keyed with
    // it.
    ASSERT_TRUE(md5.HMAC(proof, 16, key, 16, sessionKey));
    Bytes all = negotiate;
    all.insert(all.end(), challenge.begin(), challenge.end());
    Bytes zeroed = message;
    // The MIC sits at bytes 72 to 88 of the AUTHENTICATE message. It is computed over all three
    // messages with those 16 bytes set to zero, so they are cleared before hashing.
    std::fill(zeroed.begin() + 72, zeroed.begin() + 88, 0);
    all.insert(all.end(), zeroed.begin(), zeroed.end());
    ASSERT_TRUE(md5.HMAC(all.data(), all.size(), sessionKey, 16, mic));
    EXPECT_EQ(ToHex(mic, 16), ToHex(Bytes(message.begin() + 72, message.begin() + 88)));

    // A third call with the same context, after the handshake has finished, is rejected as out of
    // sequence.
    EXPECT_EQ(m_Table->InitializeSecurityContextA(&credential, &context, nullptr, 0, 0, SECURITY_NATIVE_DREP, &inDesc,
                                                  0, &context, &outDesc, nullptr, nullptr),
              SEC_E_OUT_OF_SEQUENCE);
    EXPECT_EQ(m_Table->DeleteSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(m_Table->FreeCredentialsHandle(&credential), SEC_E_OK);
}

// A table whose AcquireCredentialsHandleA only records the identity it is given.
std::string g_SeenUser, g_SeenDomain;
bool g_SeenIdentity = false;
// Returning SEC_E_NO_CREDENTIALS ends NTLMAuthenticate at its first step, so the test sees the
// identity without any network exchange.
SECURITY_STATUS RecordIdentity(const char*, const char*, unsigned long, void*, void* authData, void*, void*,
                               CredHandle*, TimeStamp*) {
    g_SeenIdentity = authData != nullptr;
    if (authData) {
        auto* identity = static_cast<SEC_WINNT_AUTH_IDENTITY_A*>(authData);
        g_SeenUser.assign(reinterpret_cast<char*>(identity->User), identity->UserLength);
        g_SeenDomain.assign(reinterpret_cast<char*>(identity->Domain), identity->DomainLength);
    }
    return SEC_E_NO_CREDENTIALS;
}
// Stands in for the free and delete entries of the fake table, so that cleaning up after the
// refused acquire succeeds.
SECURITY_STATUS NoOp(SecHandle*) {
    return SEC_E_OK;
}

// A session whose NTLM phases talk to nobody.
class SilentSession : public CSMTPConnection {};

class NtlmClientTest : public ::testing::Test {
  protected:
    // Restores the real table so that tests that run later are not left with a fake or null table.
    ~NtlmClientTest() override { SetSecurityFunctionTable(InitSecurityInterfaceA()); }
    mailtest::FrameworkScope m_Scope;
};

TEST_F(NtlmClientTest, UserNameSplitsAtTheBackslashAndNoUserMeansDefaultCredentials) {
    static const SecurityFunctionTableA table = {1, RecordIdentity, nullptr, nullptr, NoOp, NoOp};
    SetSecurityFunctionTable(&table);
    SilentSession session;
    // A backslash splits the name: the part before it becomes the domain and the part after it the
    // user.
    EXPECT_EQ(session.NTLMAuthenticate("CORP\\jo", "pw"), SEC_E_NO_CREDENTIALS);
    EXPECT_TRUE(g_SeenIdentity);
    EXPECT_EQ(g_SeenDomain, "CORP");
    EXPECT_EQ(g_SeenUser, "jo");
    EXPECT_EQ(session.NTLMAuthenticate("jo", "pw"), SEC_E_NO_CREDENTIALS);
    EXPECT_EQ(g_SeenDomain, "");
    // A null user passes no identity at all, and the package falls back to default credentials.
    EXPECT_EQ(session.NTLMAuthenticate(nullptr, nullptr), SEC_E_NO_CREDENTIALS);
    EXPECT_FALSE(g_SeenIdentity);
}

TEST_F(NtlmClientTest, WithoutTheFunctionTableNtlmIsUnsupported) {
    SetSecurityFunctionTable(nullptr);
    mailtest::FakeSmtpServer server(nullptr, "220 fake\r\n", "250-fake\r\n250-AUTH NTLM\r\n250 HELP\r\n");
    CSMTPConnection session;
    EXPECT_EQ(session.NTLMAuthenticate("u", "p"), SEC_E_UNSUPPORTED_FUNCTION);
    // The server offers only NTLM, and without the table that method is not available. The EHLO
    // handling therefore fails, and its log text is matched exactly, double space included.
    EXPECT_FALSE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_AUTO, "u", "p", server.Port()));
    EXPECT_EQ(m_Scope.Log().Count("An unexpected HELO/EHLO  response was received"), 1);
}

TEST_F(NtlmClientTest, AnUnexpectedReplyToTheFirstTokenRaises62) {
    mailtest::FakeSmtpServer server([](const std::string& line) -> std::string {
        if (line.rfind("AUTH NTLM ", 0) == 0)
            return "504 unrecognized authentication type\r\n";
        return "default";
    });
    CSMTPConnection session;
    // Connect must throw here. FAIL() runs only if it returns normally.
    try {
        session.Connect("127.0.0.1", CSMTPConnection::AUTH_NTLM, "u", "p", server.Port());
        FAIL();
    } catch (const CSMTPException& e) {
        // The exception carries the error code and a text that ends with the server's last reply.
        EXPECT_EQ(e.m_hr, 0x8004003Eu);
        EXPECT_EQ(e.GetErrorText(),
                  "Unexpected AUTH NTLM response, Last Response: 504 unrecognized authentication type");
    }
    session.Disconnect(true);
}

// A challenge the client cannot answer (no Base64, no NTLM message, nothing, more than the token buffer takes)
// leaves the server waiting for the answer: the client cancels the exchange with "*" before it says QUIT.
TEST_F(NtlmClientTest, AMalformedChallengeIsCancelledBeforeQuit) {
    // Four challenges are tried: text that is not Base64, valid Base64 that is not an NTLM
    // message, an empty challenge, and one too long for the token buffer.
    const std::string challenges[] = {"!!not base64!!", "Z2FyYmFnZSBieXRlcw==", "", std::string(30000, 'A')};
    for (const std::string& challenge : challenges) {
        mailtest::FakeSmtpServer server(
            [&challenge](const std::string& line) -> std::string {
                if (line.rfind("AUTH NTLM ", 0) == 0)
                    return "334 " + challenge + "\r\n";
                if (line == "*")
                    return "501 5.7.0 authentication cancelled\r\n";
                return "default";
            },
            "220 fake\r\n", "250-fake\r\n250-AUTH NTLM\r\n250 HELP\r\n");
        CSMTPConnection session;
        EXPECT_FALSE(session.Connect("127.0.0.1", CSMTPConnection::AUTH_NTLM, "u", "p", server.Port()));
        // 221 is the reply to QUIT, the last command sent, which shows that the session still
        // ended in an orderly way.
        EXPECT_EQ(session.GetLastCommandResponseCode(), 221) << challenge.substr(0, 20);
        // Joining first ensures that every line the server read has been recorded before Lines()
        // is called.
        server.Join();
        const std::vector<std::string> lines = server.Lines();
        // The four lines are EHLO, the first AUTH NTLM token, the "*" that cancels the exchange,
        // and QUIT.
        ASSERT_EQ(lines.size(), 4u) << challenge.substr(0, 20);
        EXPECT_EQ(lines[1].rfind("AUTH NTLM ", 0), 0u);
        EXPECT_EQ(lines[2], "*");
        EXPECT_EQ(lines[3], "QUIT");
    }
}

}  // namespace
