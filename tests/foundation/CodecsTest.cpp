/*
 * Checks the base64, quoted-printable and Q-word coders, the text helpers of CUtility,
 * OwnedTextCopy and the UTF-16/UTF-8 conversions. The broadest test writes random samples and our
 * encodings of them, as hex words, to a file. Python then decodes ours and encodes each sample its
 * own way, and the test reads every line back. It checks that Python decodes ours to the sample,
 * and that ours matches or decodes Python's output. The other tests pin line layouts, flags and
 * failure cases with fixed inputs.
 */
#include "foundation/Codecs.h"

#include <random>
#include <stdexcept>

#include "TestSupport.h"
#include "foundation/TextConvert.h"
#include "foundation/Utility.h"

namespace {

// Each byte becomes two lowercase hex digits behind the dash, so "ab" gives "-6162". The results
// file is read with >>, so a value that vanished would shift every later word.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "-";  // so that an empty value is still a word
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string& text) {
    std::string out;
    // Reading starts past the dash and takes pairs. For "-6162", of size 5, i takes 1 and 3,
    // giving "ab".
    for (size_t i = 1; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // The next search starts after the inserted text, so replacing LF with CR LF moves past the
    // new LF instead of finding it again without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Reads four hex words per line: the sample, our base64 with line breaks, our QP and our Q word.
// It writes six: our base64 decoded, Python's base64 without and with line breaks, our QP decoded,
// Python's QP of the sample, and the bytes of our Q word decoded. The reading loop below takes
// them in that order.
const char kPythonScript[] = R"(import sys, base64, binascii
from email.header import decode_header
out = open(sys.argv[2], 'w')
def h(b): return '-' + b.hex()
for line in open(sys.argv[1]):
    data, b64, qp, q = (bytes.fromhex(w[1:]) for w in line.split())
    word = b''.join(p for p, _ in decode_header(q.decode('ascii')) if isinstance(p, bytes))
    out.write(' '.join([h(base64.b64decode(b64)), h(base64.b64encode(data)), h(base64.encodebytes(data)),
                        h(binascii.a2b_qp(qp)), h(binascii.b2a_qp(data, quotetabs=False, istext=False)),
                        h(word)]) + '\n')
)";

std::string Base64(const std::string& bytes, int flags) {
    CBase64Codec codec;
    codec.Encode(bytes.data(), bytes.size(), flags);
    return codec.GetString();
}

std::string Qp(const std::string& bytes, int flags = CQPCodec::kPlain) {
    CQPCodec codec;
    codec.Encode(bytes.data(), bytes.size(), flags);
    return codec.GetString();
}

}  // namespace

// Both directions against Python's own coders, on random bytes rich in the characters the coders treat specially.
TEST(Codecs, AgreeWithPythonOnRandomBytes) {
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    testsupport::TempRoot root;
    // A fixed seed gives the same samples on every run, so a failure can be reproduced.
    std::mt19937 random(20100);
    const std::string special = " \t.=?_\r\n\x00\xff";
    std::vector<std::string> samples;
    // Lengths around 57 and 114 fall on either side of a full 76-character base64 line, as the
    // layout test shows. The random samples that follow are up to 299 bytes long.
    for (size_t length : {0, 1, 2, 3, 56, 57, 58, 59, 60, 114, 1000, 5000})
        samples.emplace_back(length, 'x');
    for (int i = 0; i < 300; ++i)
        samples.emplace_back(random() % 300, 'x');
    for (std::string& sample : samples)
        for (char& c : sample)
            c = random() % 2 ? static_cast<char>(random()) : special[random() % special.size()];

    std::string input;
    for (const std::string& sample : samples) {
        CQCodec q;
        q.Encode(sample.data(), sample.size(), "utf-8");
        input += Hex(sample) + " " + Hex(Base64(sample, CBase64Codec::kLineBreaks)) + " " + Hex(Qp(sample)) + " " +
                 Hex(q.GetString()) + "\n";
    }
    testsupport::WriteFile(root / "in.txt", input);
    testsupport::WriteFile(root / "check.py", kPythonScript);
    // Each path is quoted so that blanks in the temporary root cannot split an argument.
    std::string command =
        "/usr/bin/python3 '" + root / "check.py" + "' '" + root / "in.txt" + "' '" + root / "out.txt" + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::istringstream results(testsupport::ReadFile(root / "out.txt"));
    for (const std::string& sample : samples) {
        std::string fromOurBase64, pyBase64, pyBase64Lines, fromOurQp, pyQp, fromOurQ;
        // The ASSERT ends the test if Python wrote fewer lines than there are samples, rather than
        // comparing against empty words.
        ASSERT_TRUE(results >> fromOurBase64 >> pyBase64 >> pyBase64Lines >> fromOurQp >> pyQp >> fromOurQ);
        SCOPED_TRACE(Hex(sample));
        // Ours decoded by Python.
        EXPECT_EQ(Unhex(fromOurBase64), sample);
        EXPECT_EQ(Unhex(fromOurQp), sample);
        EXPECT_EQ(Unhex(fromOurQ), sample);
        // Python's read by ours.
        std::string python = Unhex(pyBase64);
        EXPECT_EQ(Base64(sample, CBase64Codec::kNoLineBreaks), python);
        // Without padding the text must end before the first '='. When there is no '=', find
        // returns npos and substr keeps the whole text.
        EXPECT_EQ(Base64(sample, CBase64Codec::kNoLineBreaks | CBase64Codec::kNoPadding),
                  python.substr(0, python.find('=')));
        CBase64Codec base64;
        // Python's line-broken form ends its lines with LF, so this checks that Decode passes over
        // them.
        base64.Decode(Unhex(pyBase64Lines).c_str());
        EXPECT_EQ(base64.GetString(), sample);
        // Python writes its soft line breaks with LF or CR LF; on the wire they are CR LF.
        CQPCodec qp;
        std::string pyQpText = ReplaceAll(ReplaceAll(Unhex(pyQp), "\r\n", "\n"), "\n", "\r\n");
        EXPECT_TRUE(qp.Decode(pyQpText.data(), pyQpText.size()));
        EXPECT_EQ(qp.GetString(), sample);
        // And our own round trip, with dot-stuffing.
        std::string stuffed = Qp(sample, CQPCodec::kDotStuffing | CQPCodec::kEndWithSoftBreak);
        EXPECT_TRUE(qp.Decode(stuffed.data(), stuffed.size(), CQPCodec::kDotStuffing));
        EXPECT_EQ(qp.GetString(), sample);
    }
}

TEST(Codecs, Base64LineLayoutAndFlags) {
    // 57 bytes fill one 76-character line, followed by CR LF. A 58th byte starts a second line
    // "YQ==", giving 76+2+4=82. 56 bytes still fit in 76 characters, with no break. For 180 bytes,
    // three full lines of 57 take 171 bytes, and the 9 left give 12 characters: 228+12 characters
    // and 3 breaks.
    std::string of57 = Base64(std::string(57, 'a'), CBase64Codec::kLineBreaks);
    EXPECT_EQ(of57.size(), 78u);
    EXPECT_EQ(of57.substr(76), "\r\n");
    std::string of58 = Base64(std::string(58, 'a'), CBase64Codec::kLineBreaks);
    EXPECT_EQ(of58.size(), 82u);
    EXPECT_EQ(of58.substr(76), "\r\nYQ==");
    EXPECT_EQ(Base64(std::string(56, 'a'), CBase64Codec::kLineBreaks).find('\r'), std::string::npos);
    EXPECT_EQ(Base64(std::string(60 * 3, 'a'), CBase64Codec::kLineBreaks).size(), 240u + 3 * 2 + 0u);

    CBase64Codec codec;
    // Padding is dropped only when asked for; the next Encode, with default flags, pads again.
    codec.Encode("ab", CBase64Codec::kNoLineBreaks | CBase64Codec::kNoPadding);
    EXPECT_STREQ(codec.GetBuffer(), "YWI");
    codec.Encode("ab");
    EXPECT_STREQ(codec.GetBuffer(), "YWI=");
    // Decode skips CR, LF and blanks. Given a length, it reads only that many characters, here
    // "YWJjZA".
    codec.Decode("YW\r\nJj ZA =");
    EXPECT_EQ(codec.GetString(), "abcd");
    codec.Decode("YWJjZA==YQ", 6);  // stops at the given length
    EXPECT_EQ(codec.GetString(), "abcd");
    // A null input leaves an empty, terminated buffer of length 0.
    codec.Decode(nullptr);
    EXPECT_STREQ(codec.GetBuffer(), "");
    EXPECT_EQ(codec.GetLength(), 0u);

    char one = 0;
    // Only one byte stands behind &one, so these sizes must be refused with std::length_error
    // before any input is read.
    EXPECT_THROW(codec.Encode(&one, 0x20000000u), std::length_error);
    CQPCodec qp;
    EXPECT_THROW(qp.Encode(&one, size_t{1} << 31), std::length_error);
}

TEST(Codecs, QuotedPrintableAndQWords) {
    EXPECT_EQ(Qp("a=b"), "a=3Db");
    std::string letters(70, 'k');
    // After 65 characters, a soft break of '=' and CR LF is inserted, and the rest goes on the
    // next line.
    EXPECT_EQ(Qp(letters), letters.substr(0, 65) + "=\r\n" + letters.substr(65));
    // CR and LF in the data are written as =0D=0A, not passed on as line breaks.
    EXPECT_EQ(Qp("a b\r\n"), "a b=0D=0A");
    EXPECT_EQ(Qp("end "), "end=20");  // a blank never ends an encoded line
    EXPECT_EQ(Qp("end ", CQPCodec::kEndWithSoftBreak), "end =\r\n");
    EXPECT_EQ(Qp(".x", CQPCodec::kDotStuffing), "..x");
    // The blank at the end of a 64-character line becomes "=20" there, and a soft break follows
    // it.
    EXPECT_EQ(Qp(std::string(64, 'k') + " "), std::string(64, 'k') + "=20=\r\n");

    CQPCodec qp;
    // Lowercase hex digits are accepted. Both "=" with CR LF and "=" with blanks before a bare LF
    // are soft breaks and vanish.
    EXPECT_TRUE(qp.Decode("a=3D=3db=\r\nc  \r\nd=  \ne"));
    EXPECT_EQ(qp.GetString(), "a==bc\r\nde");  // hard breaks stay, transport blanks before them go
    // Only hexadecimal digits may follow '='; a failure keeps what came before, terminated.
    for (const char* bad : {"ab=GZcd", "ab=", "ab=4"}) {
        EXPECT_FALSE(qp.Decode(bad)) << bad;
        EXPECT_STREQ(qp.GetBuffer(), "ab");
        EXPECT_EQ(qp.GetLength(), 2u);
    }

    CQCodec q;
    // Blanks become =20 rather than '_'. '_', '?', '=' and the byte above 127 are written in hex,
    // inside the =?charset?Q?...?= frame.
    q.Encode("Hi there_?=\xE4", "iso-8859-1");
    EXPECT_STREQ(q.GetBuffer(), "=?iso-8859-1?Q?Hi=20there=5F=3F=3D=E4?=");
}

TEST(Codecs, PasswordTextsAndTruthValues) {
    EXPECT_EQ(CUtility::Base64EncodeText("secret"), "c2VjcmV0");
    // 100 bytes would pass a 57-byte line, yet no CR appears, so these texts are encoded on a
    // single line.
    EXPECT_EQ(CUtility::Base64EncodeText(std::string(100, 'p')).find('\r'), std::string::npos);
    EXPECT_EQ(CUtility::Base64DecodeText("c2VjcmV0"), "secret");
    EXPECT_EQ(CUtility::Base64DecodeText(CUtility::Base64EncodeText("p\xC3\xA4ss w0rd")), "p\xC3\xA4ss w0rd");
    EXPECT_EQ(CUtility::Base64DecodeText("YWIAY2Q="), "ab");  // "ab\0cd" ends at the zero byte
    EXPECT_EQ(CUtility::Base64DecodeText(""), "");

    for (const char* falseText : {"false", "FALSE", "False", "fAlSe"})
        EXPECT_FALSE(CUtility::TextToBool(falseText));
    // Only the word false, in any case and with nothing around it, reads as false; empty, "0" and
    // "no" all read as true.
    for (const char* trueText : {"", "0", "no", "true", "false ", " false", "falsey"})
        EXPECT_TRUE(CUtility::TextToBool(trueText)) << trueText;
    EXPECT_EQ(CUtility::BoolToText(true), "true");
    EXPECT_EQ(CUtility::BoolToText(false), "false");

    const char text[] = "copy me";
    // By default the text is copied, so the pointer differs. With false the caller's pointer is
    // kept, and a null text reads as empty.
    OwnedTextCopy owned(text);
    EXPECT_NE(owned.Get(), text);
    EXPECT_STREQ(owned.Get(), text);
    EXPECT_EQ(owned.GetLength(), 7u);
    OwnedTextCopy borrowed(text, false);
    EXPECT_EQ(borrowed.Get(), text);
    EXPECT_STREQ(OwnedTextCopy(nullptr).Get(), "");
}

TEST(TextConvert, WideTextsDigitsAndScrambling) {
    const std::u16string wide = u"Gr\u00FC\u00DFe \u4E2D \U0001F600";
    std::string utf8;
    ASSERT_TRUE(WideToUtf8(wide, utf8));
    EXPECT_EQ(utf8,
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE4\xB8\xAD \xF0\x9F\x98\x80");
    std::u16string back;
    ASSERT_TRUE(Utf8ToWide(utf8, back));
    EXPECT_EQ(back, wide);
    // A high surrogate alone, or a low one with no high surrogate before it, cannot be converted.
    EXPECT_FALSE(WideToUtf8(std::u16string(1, u'\xD800'), utf8));
    EXPECT_FALSE(WideToUtf8(u"a\xDC00", utf8));
    // None of these byte sequences is accepted as UTF-8; Hex shows which one failed.
    for (const char* bad :
         {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80", "a\xE4\xB8"})
        EXPECT_FALSE(Utf8ToWide(bad, back)) << Hex(bad);

    EXPECT_TRUE(IsAllDigits("0123"));
    // An empty text counts as all digits but not as mostly digits. Two digits out of three pass,
    // and one out of two does not.
    EXPECT_TRUE(IsAllDigits(""));
    EXPECT_FALSE(IsAllDigits("12a"));
    EXPECT_TRUE(IsMostlyDigits("12a"));
    EXPECT_FALSE(IsMostlyDigits("1a"));
    EXPECT_FALSE(IsMostlyDigits(""));

    std::string every;
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    // All 256 byte values, zero included, go through the scrambler, and the round trip must
    // restore each one.
    std::string scrambled = ScrambleText(every);
    EXPECT_NE(scrambled, every);
    EXPECT_EQ(UnscrambleText(scrambled), every);
}
