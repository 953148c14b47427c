// The Base64 coder object: the RFC 4648 vectors both ways, its buffers, the skipped characters and the strict
// refusal of everything else outside the alphabet.
#include "admin/core/Base64Coder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Binary(const CBase64Coder& coder) {
    return std::string(reinterpret_cast<const char*>(coder.GetBinary()), coder.GetBinaryLength());
}

TEST(Base64Coder, VectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    CBase64Coder coder;
    EXPECT_STREQ(coder.GetText(), "");
    for (const auto& [plain, encoded] : vectors) {
        coder.EncodeText(plain.c_str());
        EXPECT_EQ(std::string(coder.GetText(), coder.GetTextLength()), encoded);
        EXPECT_EQ(coder.GetText()[coder.GetTextLength()], '\0');
        EXPECT_EQ(Binary(coder), plain);
        ASSERT_TRUE(coder.DecodeText(encoded.c_str())) << encoded;
        EXPECT_EQ(Binary(coder), plain);
        EXPECT_EQ(coder.GetBinary()[coder.GetBinaryLength()], 0);
    }
    // Every byte value, and a result long enough to need more than one page; decoding the object's own text.
    std::string all;
    for (int round = 0; round < 20; ++round)
        for (int c = 0; c < 256; ++c)
            all += static_cast<char>(c);
    coder.Encode(all.data(), all.size());
    EXPECT_EQ(coder.GetTextLength(), (all.size() + 2) / 3 * 4);
    ASSERT_TRUE(coder.Decode(coder.GetText(), coder.GetTextLength()));
    EXPECT_EQ(Binary(coder), all);
    // Unpadded endings give the bytes they hold whole.
    ASSERT_TRUE(coder.DecodeText("Zm9vYg"));
    EXPECT_EQ(Binary(coder), "foob");
}

TEST(Base64Coder, SkippedCharactersAndRefusals) {
    CBase64Coder coder;
    ASSERT_TRUE(coder.DecodeText(" Zm9v\r\nYmFy\t\v\f\a\b"));
    EXPECT_EQ(Binary(coder), "foobar");
    EXPECT_STREQ(coder.GetText(), "Zm9vYmFy");

    const std::string refused[] = {
        "Zm9v!",      // outside the alphabet
        "Zm9v-_",     // the URL-safe alphabet is another one
        "Zg=a",       // data after padding
        "Zg==Zg==",   // padding before the end
        "Z===",       // padding in the second place
        "=Zg=",       // padding in the first place
        "Zm9vYg===",  // three padding characters
        "\xDAm9v",    // 'Z' with bit 7 set
        std::string("Zm\0v", 4),
    };
    for (const std::string& text : refused) {
        coder.Encode("x", 1);
        EXPECT_FALSE(coder.Decode(text.data(), text.size())) << text;
        EXPECT_EQ(coder.GetBinaryLength(), 0u) << text;
    }
    EXPECT_TRUE(coder.DecodeText(nullptr));
}

TEST(Base64Coder, BuffersAndGroups) {
    CBase64Coder coder;
    coder.EncodeText("foobar");
    coder.ReserveText(10);
    EXPECT_EQ(coder.GetTextLength(), 0u);
    EXPECT_STREQ(coder.GetText(), "");
    coder.SetBinary("ab\0c", 4);
    EXPECT_EQ(Binary(coder), std::string("ab\0c", 4));

    EXPECT_EQ(CBase64Coder::DecodingValue('A'), 0);
    EXPECT_EQ(CBase64Coder::DecodingValue('/'), 63);
    EXPECT_EQ(CBase64Coder::DecodingValue('='), CBase64Coder::kPadding);
    EXPECT_EQ(CBase64Coder::DecodingValue(0xC1), CBase64Coder::kInvalid);
    EXPECT_TRUE(coder.IsSkippedChar(' '));
    EXPECT_TRUE(coder.IsSkippedChar(7));
    EXPECT_FALSE(coder.IsSkippedChar(14));

    const uint8_t bytes[3] = {'f', 'o', 'o'};
    uint8_t values[4];
    coder.SplitGroup(bytes, values);
    EXPECT_EQ(values[0], 25);  // 'Z'
    EXPECT_EQ(values[3], 47);  // 'v'
    uint8_t back[3];
    coder.DecodeGroup(values, back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), "foo");
    char out[4];
    coder.EncodeGroup(bytes, 1, out);
    EXPECT_EQ(std::string(out, 4), "Zg==");
    coder.EncodeGroup(bytes, 2, out);
    EXPECT_EQ(std::string(out, 4), "Zm8=");
    coder.EncodeGroup(bytes, 3, out);
    EXPECT_EQ(std::string(out, 4), "Zm9v");
}

}  // namespace
