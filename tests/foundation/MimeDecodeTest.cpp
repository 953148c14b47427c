/*
 * Checks the MIME header decoders against fixed expectations: whole header lines, single encoded
 * words, charset conversions, in-place Base64, quoted-printable and encoded-word decoding, bounded
 * Q encoding and attachment file names. Table cases print their input when they fail.
 */
#include "foundation/MimeDecode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LogCapture.h"

namespace {

// Malformed words pass through unchanged, an invalid UTF-8 byte becomes '?', and an unknown
// charset leaves the raw decoded bytes.
TEST(DecodeHeaderText, EncodedWordsInSeveralCharsets) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"=?utf-8?B?R3LDvMOfZQ==?=",
         "Gr\xc3\xbc\xc3\x9f"
         "e"},
        {"=?UTF-8?q?Gr=C3=BC=C3=9Fe?=",
         "Gr\xc3\xbc\xc3\x9f"
         "e"},
        {"=?iso-8859-1?Q?caf=E9_noir?=", "caf\xc3\xa9 noir"},
        {"=?koi8-r?B?8NLJ18XU?=", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},   // Privet
        {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},  // Nihongo
        {"=?us-ascii?Q?a=5Fb?=", "a_b"},  // an escaped underscore stays one
        // plain text between words stays; blanks between two adjacent words go
        {"Re: =?utf-8?Q?caf=C3=A9?= and =?utf-8?B?dGVh?= now", "Re: caf\xc3\xa9 and tea now"},
        {"=?utf-8?Q?Hello?= =?utf-8?Q?_World?=", "Hello World"},
        {"  plain text  ", "plain text"},
        // malformed words stay as they stand
        {"=?utf-8?Q?open word and the rest", "=?utf-8?Q?open word and the rest"},
        {"x =?utf-8?X?abc?= y", "x =?utf-8?X?abc?= y"},
        {"=?utf-8?Q?bad=ZZ?=", "=?utf-8?Q?bad=ZZ?="},
        {"=?utf-8?B?/w==?=", "?"},  // a byte that is no UTF-8
        {"=?no-such-charset?Q?abc?=", "abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeHeaderText(c.in), c.out) << c.in;
}

TEST(DecodeHeaderText, SingleWordsAndConversions) {
    // DecodeEncodedWord takes a word without its =? and ?= delimiters; a text lacking '?' comes
    // back as it is.
    EXPECT_EQ(DecodeEncodedWord("utf-8?Q?a_b=3F"), "a b?");
    EXPECT_EQ(DecodeEncodedWord("utf-8?b?YWJj"), "abc");
    EXPECT_EQ(DecodeEncodedWord("no-question-mark"), "no-question-mark");

    // The conversions return 1 on success and 0 on failure; on failure the output keeps its old
    // text.
    std::string out = "kept";
    EXPECT_EQ(Utf8ToAnsi("", out), 1);
    EXPECT_EQ(out, "");
    out = "kept";
    EXPECT_EQ(CharsetToAnsi("no-such-charset", "x", out), 0);
    EXPECT_EQ(out, "kept");
}

TEST(DecodeHeaderText, FailedIso2022JpConversionIsLoggedAndLeavesTheOutput) {
    testsupport::LogCapture capture;
    std::string out = "kept";
    // Bytes after the escape that cannot be converted make the call fail with exactly one log
    // line.
    EXPECT_EQ(Iso2022JpToAnsi("\x1b$B\x80\x80", out, capture.Log()), 0);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(capture.Count("WideCharToMultiByte() failed -> "), 1);
}

TEST(InPlaceDecoders, DecodeWithinTheText) {
    // The decoded bytes are written over the start of the buffer and counted; CRLF is skipped and
    // text after the padding is ignored.
    char b64[] = "aGVs\r\nbG8=ignored";
    EXPECT_EQ(Base64DecodeInPlace(b64), 5u);
    EXPECT_STREQ(b64, "hello");

    // An '=' before CRLF is a soft line break that joins the lines; escapes with non-hex or
    // missing digits are copied literally.
    char q[] = "a=3Db_c=\r\nd=00e=zz=4";
    QPDecodeInPlace(q);
    EXPECT_STREQ(q, "a=b cde=zz=4");  // zero byte dropped, bad escapes kept

    char words[] = "x =?utf-8?B?YWJj?= y =?utf-8?Q?d_e?= z";
    DecodeEncodedWordsInPlace(words);
    EXPECT_STREQ(words, "x abc y d e z");
    // An invalid encoding letter stops decoding for the rest of the buffer, so the valid word
    // after it stays encoded.
    char stops[] = "=?utf-8?X?abc?= =?utf-8?B?YWJj?=";
    DecodeEncodedWordsInPlace(stops);
    EXPECT_STREQ(stops, "=?utf-8?X?abc?= =?utf-8?B?YWJj?=");
    char open[] = "=?utf-8?B?YWJj";
    DecodeEncodedWordsInPlace(open);
    EXPECT_STREQ(open, "=?utf-8?B?YWJj");

    // Each byte of an invalid or truncated sequence becomes one '?', so the cut three-byte
    // sequence gives two.
    char utf8[] = "ok \xc3\xa9 \xff \xe2\x82 end";
    Utf8ToAnsiInPlace(utf8);
    EXPECT_STREQ(utf8, "ok \xc3\xa9 ? ?? end");
}

TEST(InPlaceDecoders, QEncodeNeverOverrunsItsBuffer) {
    const unsigned char text[] = "a b=c\xe9";
    char out[32];
    // The return is the length written without the zero: 6 input bytes give 10 characters.
    EXPECT_EQ(QEncodeBuffer(text, sizeof text - 1, out, sizeof out), 10);
    EXPECT_STREQ(out, "a_b=3Dc=E9");
    char small[6];
    std::memset(small, 'X', sizeof small);
    EXPECT_EQ(QEncodeBuffer(text, sizeof text - 1, small, sizeof small), 3);  // "=3D" would not fit with its zero
    EXPECT_STREQ(small, "a_b");
}

TEST(AttachmentFileName, QuotedPlainAndEncoded) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"attachment; filename=\"report.pdf\"", "report.pdf"},
        {"application/pdf; name=plain.txt", "plain.txt"},
        {"attachment; filename=\"=?utf-8?Q?r=C3=A9sum=C3=A9_2.pdf?=\"", "r\xc3\xa9sum\xc3\xa9 2.pdf"},
        {"attachment; filename==?utf-8?B?YS5wZGY=?=", "a.pdf"},
        {"inline", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetAttachmentFileName(c.in), c.out) << c.in;
    // HexTextToInt stops at the first non-hex character and saturates at 0x7fffffff on overflow.
    EXPECT_EQ(HexTextToInt("e9"), 0xe9);
    EXPECT_EQ(HexTextToInt("7FzZ"), 0x7f);
    EXPECT_EQ(HexTextToInt("FFFFFFFFFF"), 0x7fffffff);
}

}  // namespace
