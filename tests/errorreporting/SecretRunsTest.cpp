// Copies of masked values, found by their runs of bytes: what counts as a copy, where a range's edges cut one, and
// what a register must hold to hold a piece of one.
#include "errorreporting/SecretRuns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using errorreporting::HoldsPieceOf;
using errorreporting::RunMargins;
using errorreporting::SecretRuns;

const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(SecretRunsTest, CopiesAreRunsOfEightBytesOfAValueWhereverTheyStand) {
    struct Case {
        const char* name;
        std::vector<std::string> values;
        std::string text;
        std::string before, after;  // what lies around the text in memory
        std::string shown;
    } cases[] = {
        {"a copy", {"Token-123456"}, "ab Token-123456 cd", "", "", "ab ************ cd"},
        {"a piece of eight", {"Token-123456"}, "zzn-123456zz", "", "", "zz********zz"},
        {"less than a run", {"Token-123456"}, "Token-1 and 123456", "", "", "Token-1 and 123456"},
        {"a value shorter than a run", {"hunter2"}, "hunter2 hunter2", "", "", "hunter2 hunter2"},
        {"two copies side by side",
         {"Alpha-Secret", "Beta-Secret"},
         "Alpha-SecretBeta-Secret!",
         "",
         "",
         "***********************!"},
        // The stretches of a masked variable's memory between its zeros are values of their own.
        {"stretches of a variable", {std::string("Secret-One\0\0Secret-Two", 22)}, "Secret-Two", "", "", "**********"},
        {"cut at the start", {"Token-123456"}, "123456 rest", "Token-", "", "****** rest"},
        {"cut at the end", {"Token-123456"}, "abc Token-12", "", "3456", "abc ********"},
        {"cut at both ends", {"Token-123456"}, "n-12", "Toke", "3456", "****"},
        {"no margins, no cut copy", {"Token-123456"}, "123456 rest", "", "", "123456 rest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t slots[256];
        SecretRuns runs(slots, 256);
        for (const std::string& value : c.values)
            EXPECT_TRUE(runs.Add(Bytes(value), value.size()));
        std::string text = c.text;
        RunMargins margins{Bytes(c.before), c.before.size(), Bytes(c.after), c.after.size()};
        std::vector<std::pair<size_t, size_t>> found;
        runs.FindCopies(Bytes(text), text.size(), margins,
                        [&](size_t begin, size_t end) { found.emplace_back(begin, end); });
        for (size_t i = 1; i < found.size(); ++i)
            EXPECT_LT(found[i - 1].second, found[i].first) << "in order and apart";
        runs.Blank(reinterpret_cast<uint8_t*>(text.data()), text.size(), '*', margins);
        EXPECT_EQ(text, c.shown);
    }
}

// `text` in base64, after `prefix`, with the alphabet's last two characters given.
std::string Base64(const std::string& prefix, const std::string& text, const char* lastTwo = "+/") {
    std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    digits += lastTwo;
    const std::string input = prefix + text;
    std::string out;
    for (size_t i = 0; i < input.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(input[i])) << 16;
        if (i + 1 < input.size())
            group |= static_cast<uint32_t>(static_cast<uint8_t>(input[i + 1])) << 8;
        if (i + 2 < input.size())
            group |= static_cast<uint8_t>(input[i + 2]);
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        out += i + 1 < input.size() ? digits[(group >> 6) & 63] : '=';
        out += i + 2 < input.size() ? digits[group & 63] : '=';
    }
    return out;
}

// The base64 of a value, at each of its three alignments, in either alphabet, whole or cut by the range's edges,
// beside a plain copy: every character that only the value's bytes decide is blanked, what stands around it is not.
TEST(SecretRunsTest, CopiesInBase64AreFoundAtEachAlignment) {
    const std::string token = "Tok-0123456789-Base";
    for (const char* lastTwo : {"+/", "-_"}) {
        for (size_t skip = 0; skip < 3; ++skip) {
            for (size_t cut : {size_t{0}, size_t{5}}) {
                SCOPED_TRACE(std::string(lastTwo) + " " + std::to_string(skip) + " " + std::to_string(cut));
                uint64_t slots[256];
                SecretRuns runs(slots, 256);
                EXPECT_TRUE(runs.Add(Bytes(token), token.size()));
                const std::string encoded = Base64(std::string("user:").substr(0, skip), token, lastTwo);
                // The characters that hold bits of the value's bytes alone.
                const size_t first = (8 * skip + 5) / 6;
                const size_t last = 8 * (skip + token.size()) / 6;
                const std::string whole = "Authorization: Basic " + encoded + " " + token + "!";
                // The range starts `cut` characters into the encoding, which lie before it in memory.
                const size_t start = std::string("Authorization: Basic ").size() + cut;
                const std::string before = whole.substr(0, start);
                std::string text = whole.substr(start);
                RunMargins margins{Bytes(before), before.size(), nullptr, 0};
                std::vector<std::pair<size_t, size_t>> found;
                runs.FindBase64Copies(Bytes(text), text.size(), margins,
                                      [&](size_t begin, size_t end) { found.emplace_back(begin, end); });
                EXPECT_EQ(found.size(), 1u);
                // In a line of text, with the plain copy beside it.
                std::vector<std::pair<size_t, size_t>> inText;
                runs.FindTextCopies(Bytes(whole), whole.size(),
                                    [&](size_t begin, size_t end) { inText.emplace_back(begin, end); });
                EXPECT_EQ(inText.size(), 2u);
                for (size_t i = 1; i < inText.size(); ++i)
                    EXPECT_LT(inText[i - 1].second, inText[i].first) << "in order and apart";
                runs.Blank(reinterpret_cast<uint8_t*>(text.data()), text.size(), '*', margins);
                const std::string shown = before + text;
                for (size_t at = std::max(first, cut); at < last; ++at)
                    EXPECT_EQ(shown[start - cut + at], '*') << at << " " << shown;
                EXPECT_EQ(shown.substr(shown.size() - token.size() - 2), " " + std::string(token.size(), '*') + "!");
                EXPECT_EQ(shown.find(token.substr(0, 8)), std::string::npos);
            }
        }
    }
    // Base64 of another value, and text that merely looks like base64, stay as they are.
    uint64_t slots[256];
    SecretRuns runs(slots, 256);
    EXPECT_TRUE(runs.Add(Bytes(token), token.size()));
    for (std::string text :
         {Base64("", "Another-Value-9876543210"), std::string("AbCdEfGhIjKlMnOpQrStUvWxYz9876543210")}) {
        const std::string before = text;
        runs.Blank(reinterpret_cast<uint8_t*>(text.data()), text.size(), '*');
        EXPECT_EQ(text, before);
    }
}

TEST(SecretRunsTest, AFullTableSaysSoAndAnEmptiedOneFindsNothing) {
    uint64_t slots[16];
    SecretRuns runs(slots, 16);
    const std::string value = "a-value-of-twenty-bytes";
    EXPECT_FALSE(runs.Add(Bytes(value), value.size()));
    EXPECT_EQ(runs.Count(), 8u);
    runs.Clear();
    EXPECT_TRUE(runs.Empty());
    std::string text = value;
    runs.Blank(reinterpret_cast<uint8_t*>(text.data()), text.size(), '*');
    EXPECT_EQ(text, value);
}

// Past the table's end, runs go into the overflow filter, which forgets none; without one, every run counts.
TEST(SecretRunsTest, PastItsTableMoreIsMaskedNeverLess) {
    const std::string value = "a-value-of-twenty-bytes";
    const std::string text = "xx a-value-of-twenty-bytes and other words";
    uint64_t slots[16];
    uint64_t overflow[16];
    SecretRuns filtered(slots, 16, overflow, 16);
    EXPECT_FALSE(filtered.Add(Bytes(value), value.size()));
    EXPECT_TRUE(filtered.Overflowed());
    std::string shown = text;
    filtered.Blank(reinterpret_cast<uint8_t*>(shown.data()), shown.size(), '*');
    EXPECT_EQ(shown.substr(0, 26), "xx ***********************");

    SecretRuns bare(slots, 16);
    EXPECT_FALSE(bare.Add(Bytes(value), value.size()));
    shown = text;
    bare.Blank(reinterpret_cast<uint8_t*>(shown.data()), shown.size(), '*');
    EXPECT_EQ(shown, std::string(text.size(), '*'));
    bare.Clear();
    EXPECT_TRUE(bare.Empty());
}

// `text` as UTF-16LE or UTF-32LE, from its UTF-8.
std::string Wide(const std::u32string& text, size_t width) {
    std::string wide;
    for (char32_t c : text) {
        if (width == 2 && c >= 0x10000) {
            const char16_t units[2] = {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
                                       static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
            wide.append(reinterpret_cast<const char*>(units), sizeof units);
        } else {
            wide.append(reinterpret_cast<const char*>(&c), width);
        }
    }
    return wide;
}

// A value's copies in UTF-16LE and UTF-32LE are found at any byte offset, its characters beyond ASCII too; and a
// value held as wide text (a masked wchar_t buffer) finds its copies in the same form.
TEST(SecretRunsTest, CopiesInUtf16AndUtf32AreFoundAtAnyOffset) {
    struct Case {
        const char* name;
        std::string value;
        std::string copy;
    } cases[] = {
        {"UTF-16 of ASCII", "Token-123456", Wide(U"Token-123456", 2)},
        {"UTF-32 of ASCII", "Token-123456", Wide(U"Token-123456", 4)},
        {"UTF-16 beyond ASCII", "P\xC3\xA4sswort-\xE2\x82\xAC\xF0\x9F\x94\x91-1",
         Wide(U"P\u00E4sswort-\u20AC\U0001F511-1", 2)},
        {"UTF-32 beyond ASCII", "P\xC3\xA4sswort-\xE2\x82\xAC\xF0\x9F\x94\x91-1",
         Wide(U"P\u00E4sswort-\u20AC\U0001F511-1", 4)},
        {"a wide value's wide copy", Wide(U"Wide-Secret-42", 4), Wide(U"Wide-Secret-42", 4)},
    };
    for (const Case& c : cases) {
        for (size_t offset : {size_t{0}, size_t{1}, size_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset));
            uint64_t slots[1024];
            SecretRuns runs(slots, 1024);
            EXPECT_TRUE(runs.Add(Bytes(c.value), c.value.size()));
            std::string text = std::string(offset, 'x') + c.copy + std::string(4, '\0') + "rest";
            runs.Blank(reinterpret_cast<uint8_t*>(text.data()), text.size(), '*');
            EXPECT_EQ(text, std::string(offset, 'x') + std::string(c.copy.size(), '*') + std::string(4, '\0') + "rest");
        }
    }
    // One-byte text that only reads as wide characters is no copy.
    uint64_t slots[1024];
    SecretRuns runs(slots, 1024);
    std::string value = "Token-123456";
    runs.Add(Bytes(value), value.size());
    std::string text = "Tokens-and-other-words";
    runs.Blank(reinterpret_cast<uint8_t*>(text.data()), text.size(), '*');
    EXPECT_EQ(text, "Tokens-and-other-words");
}

// A register holds a piece of a value when four of its bytes in a row, none zero, stand in a stretch of a value
// that is at least a run long: a pointer that a masked object holds is no such stretch.
TEST(SecretRunsTest, ARegisterHoldsAPieceOfTextNotAPointerBesideIt) {
    const uint64_t pointer = 0x00007FFC1234ABCDull;
    std::string object(reinterpret_cast<const char*>(&pointer), sizeof pointer);
    object += std::string("\x0D\0\0\0\0\0\0\0", 8) + "Secret-Text-1";
    struct Case {
        const char* name;
        std::string value;
        uint64_t held;
        bool holds;
    } cases[] = {
        {"the head of the text", object, 0x0000000072636553ull /* "Secr" */, true},
        {"eight bytes of it", object, 0x542D746572636553ull /* "Secret-T" */, true},
        {"the pointer it holds", object, pointer, false},
        {"its length", object, 0x0D, false},
        {"a value shorter than a run", std::string("hunter2"), 0x746E7568ull /* "hunt" */, false},
        {"zeros between the bytes", object, 0x0065007200630053ull, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HoldsPieceOf(Bytes(c.value), c.value.size(), reinterpret_cast<const uint8_t*>(&c.held), 8), c.holds);
    }
}

}  // namespace
