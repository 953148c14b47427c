/*
 * Raises the mail client's SMTP and socket exceptions through their throw helpers and checks the
 * code each carries (a text or system error in the low 16 bits, a facility from bit 16, bit 31
 * set), the text derived from that code, and the warning each raise writes to the framework log.
 */
#include "mailclient/SMTPException.h"

#include <gtest/gtest.h>

#include "MailClientTestSupport.h"
#include "platform/ErrorText.h"

namespace {

using namespace qvEmailFramework;

TEST(SMTPException, ResourceCodeCarriesFacilityAndBit31AndFillsTheDetail) {
    mailtest::FrameworkScope scope;
    try {
        ThrowSMTPException(kTextNtlmUnexpectedResponse, kFacilityResource, "504 no");
        FAIL();
    } catch (const CSMTPException& e) {
        EXPECT_EQ(e.m_hr, 0x8004003Eu);
        EXPECT_EQ(e.GetErrorText(), "Unexpected AUTH NTLM response, Last Response: 504 no");
        EXPECT_STREQ(e.what(), "Unexpected AUTH NTLM response, Last Response: 504 no");
    }
    try {
        ThrowSMTPException(kTextNoAuthMethod, kFacilityResource);
        FAIL();
    } catch (const CSMTPException& e) {
        // The expected value puts 547 in the low 16 bits, facility 4 shifted up to bit 16, and bit
        // 31.
        EXPECT_EQ(e.m_hr, 547u | (4u << 16) | 0x80000000u);
        EXPECT_FALSE(e.GetErrorText().empty());
    }
    // Exactly one warning line per raise, in the receive log.
    EXPECT_EQ(scope.Log().Count("Warning: throwing SMTPException for error, Error:8004003e"), 1);
}

TEST(SMTPException, ZeroTakesTheLastErrorAndSystemTextsComeFromTheLowBits) {
    mailtest::FrameworkScope scope;
    platform::SetLastError(platform::win32::kWsaEconnreset);
    try {
        // A text code of 0 makes the helper take the thread's last error, here the one set just
        // above.
        ThrowSMTPException(0, kFacilityWin32);
        FAIL();
    } catch (const CSMTPException& e) {
        EXPECT_EQ(e.m_hr & 0xFFFF, platform::win32::kWsaEconnreset);
        // Bits 16 to 28 hold the facility, 7 for kFacilityWin32.
        EXPECT_EQ((e.m_hr >> 16) & 0x1FFF, 7u);
        EXPECT_EQ(e.GetErrorText(), platform::ErrorText(platform::win32::kWsaEconnreset));
    }
    try {
        ThrowSMTPError(kEOutOfMemory);
        FAIL();
    } catch (const CSMTPException& e) {
        EXPECT_EQ(e.m_hr, 0x8007000Eu);
        EXPECT_EQ(e.GetErrorText(), platform::ErrorText(platform::win32::kOutOfMemory));
    }
    // ThrowSMTPError logs this wording, without the word throwing, once for its single raise.
    EXPECT_EQ(scope.Log().Count("Warning: SMTPException for error, Error:8007000e"), 1);
}

TEST(SMTPException, MessageIsCutToTheBufferAndUnknownCodesHaveNone) {
    CSMTPException known(0x80040044u, "");
    char small[8];
    unsigned help = 99;
    // An 8-byte buffer holds 7 characters plus the terminator, so the message is cut to "Failed ";
    // the help value is reset from 99 to 0.
    EXPECT_TRUE(known.GetErrorMessage(small, sizeof(small), &help));
    EXPECT_STREQ(small, "Failed ");
    EXPECT_EQ(help, 0u);

    CSMTPException unknown(0x8007FFFFu, "");
    char buffer[64] = "x";
    // A code with no message returns false and still overwrites the buffer's earlier "x".
    EXPECT_FALSE(unknown.GetErrorMessage(buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "");
}

TEST(WSocketException, CarriesTheCodeAndLogsOneWarning) {
    mailtest::FrameworkScope scope;
    try {
        ThrowWSocketException(platform::win32::kWsaEconnrefused, "SmtpInbound");
        FAIL();
    } catch (const CWSocketException& e) {
        EXPECT_EQ(e.m_nError, 10061);
        EXPECT_EQ(e.m_sSocketName, "SmtpInbound");
    }
    EXPECT_EQ(scope.Log().Count("throwing SocketException for error No connection could be made"), 1);
}

}  // namespace
