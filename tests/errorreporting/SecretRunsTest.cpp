// Copies of masked values, found by their runs of bytes: what counts as a copy, where a range's edges cut one, and
// what a register must hold to hold a piece of one.
#include "errorreporting/SecretRuns.h"

#include <gtest/gtest.h>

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
