// The crash helper's text work, in this process: the report's completion, the values by basic type, and what the
// debug information gives for a function of this program (its source line, its parameter's place).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "errorreporting/helper/DwarfSession.h"
#include "errorreporting/helper/ReportCompletion.h"
#include "errorreporting/helper/VariableWriter.h"

extern "C" int FixtureTripled(int value);
extern "C" int FixtureFromPart(int value);

namespace {

using namespace errorreporting::helper;

// A memory dump row of 64 bytes from `address`, as the handler writes it: all bytes `byte`.
std::string DumpRow(uint64_t address, const char* byte) {
    char start[32];
    snprintf(start, sizeof start, "   0x%.16llX", static_cast<unsigned long long>(address));
    std::string row = start;
    for (int b = 0; b < 64; ++b) {
        row += std::string(" ") + byte;
        if (b % 8 == 7 && b != 63)
            row += " -";
    }
    return row;
}

TEST(ReportCompletionTest, SectionsAtTheirOffsetsGetFunctionsLinesVariablesAndMaskedBytes) {
    const std::string missing = errorreporting::kModuleVariablesMissing;
    // Before the sections, a process whose name imitates a title: outside them, nothing is looked at.
    const std::string head =
        "Processes:\r\n Name: x\\x0AModules:\r\n\r\nModules:\r\n Path: /bin/forged\r\n"
        " HMODULE: 0x0000000000400000\r\n" +
        missing + "\r\n\r\n";
    // The host's path shows a secret masked: its module is known by its base.
    const std::string hostModule = " Name: host\r\n Path: /********/host\r\n HMODULE: 0x0000000000400000\r\n";
    const std::string modules = "Modules:\r\n" + hostModule + missing +
                                "\r\n\r\n"
                                " Name: libc.so.6\r\n Path: /lib/libc.so.6\r\n HMODULE: 0x00007F0000001000\r\n" +
                                missing + "\r\n\r\n";
    const std::string registers = "Registers:\r\n RAX    0000000000000000\r\n\r\n";
    const std::string callStack =
        "Call Stack:\r\n"
        " 0x0000000000401000 [.text]:0x00000010 /bin/host _ZN4host5CrashEv+0x0000000000000004\r\n"
        "  Frame Pointer: 0x00007FFC00000010\r\n\r\n  Raw Stack Dump\r\n" +
        DumpRow(0x7FFC00000000, "41") + "\r\n" + DumpRow(0x7FFC00000040, "42") +
        "\r\n\r\n"
        " 0x0000000000402000 [.text]:0x00000020 /bin/my host\r\n"
        "  Frame Pointer: 0x00007FFC00000020\r\n\r\n"
        " 0x0000000000403000 [UNKNOWN]\r\n"
        "  Frame Pointer: 0x00007FFC00000030\r\n\r\n\r\n";
    const std::string tail = "\r\nVariables, Source Lines and Threads: a line after the sections\r\n";
    const std::string report = head + modules + registers + callStack + tail;
    errorreporting::ReportLayout layout{};
    layout.modulesStart = head.size();
    layout.modulesEnd = layout.modulesStart + modules.size();
    layout.registersStart = layout.modulesEnd;
    layout.registersEnd = layout.registersStart + registers.size();
    layout.callStackStart = layout.modulesEnd + registers.size();
    layout.callStackEnd = layout.callStackStart + callStack.size();
    layout.size = report.size();
    ASSERT_TRUE(LayoutFits(layout, report.size()));
    EXPECT_EQ(ReportedModules(report, layout), (std::vector<uint64_t>{0x400000, 0x7F0000001000}));

    std::vector<FrameAddition> frames(3);
    frames[0] = {"host::Crash()+0x0000000000000004", " /src/host.cpp line 7", true, "   Local:      n, x\r\n"};
    frames[1] = {"main+0x0000000000000010", "", true, ""};  // a path with a blank and no symbol of the handler's
    frames[2] = {"", "", false, ""};                        // nothing found: the line stays
    std::map<uint64_t, std::string> variables = {{0x400000, "  g_Value, Address: 1000, x\r\n"},
                                                 {0x500000, "  never, shown\r\n"}};
    // A masked variable of 8 bytes across the two rows.
    MaskedMemory masked(errorreporting::SecretMemory{});
    masked.Add(0x7FFC0000003C, 0x7FFC00000044);

    std::string maskedRow0 = DumpRow(0x7FFC00000000, "41");
    std::string maskedRow1 = DumpRow(0x7FFC00000040, "42");
    for (int b : {60, 61, 62, 63})
        maskedRow0.replace(21 + 3 * b + 2 * (b / 8) + 1, 2, "**");
    for (int b : {0, 1, 2, 3})
        maskedRow1.replace(21 + 3 * b + 2 * (b / 8) + 1, 2, "**");
    const std::string expected =
        head + "Modules:\r\n" + hostModule +
        " Variables for this Module\r\n  g_Value, Address: 1000, x\r\n"
        "\r\n Name: libc.so.6\r\n Path: /lib/libc.so.6\r\n HMODULE: 0x00007F0000001000\r\n" +
        missing + "\r\n\r\n" + registers +
        "Call Stack:\r\n"
        " 0x0000000000401000 [.text]:0x00000010 /bin/host host::Crash()+0x0000000000000004 /src/host.cpp line 7\r\n"
        "  Variables\r\n   Local:      n, x\r\n\r\n"
        "  Frame Pointer: 0x00007FFC00000010\r\n\r\n  Raw Stack Dump\r\n" +
        maskedRow0 + "\r\n" + maskedRow1 +
        "\r\n\r\n"
        " 0x0000000000402000 [.text]:0x00000020 /bin/my host main+0x0000000000000010\r\n"
        "  Variables\r\n\r\n"
        "  Frame Pointer: 0x00007FFC00000020\r\n\r\n"
        " 0x0000000000403000 [UNKNOWN]\r\n"
        "  Frame Pointer: 0x00007FFC00000030\r\n\r\n\r\n" +
        tail;
    EXPECT_EQ(CompleteReport(report, layout, frames, variables, masked, nullptr), expected);

    // Sections that overlap or run past the end are no layout to complete by.
    errorreporting::ReportLayout overlapping = layout;
    overlapping.modulesEnd = layout.callStackStart + 1;
    EXPECT_FALSE(LayoutFits(overlapping, report.size()));
    overlapping = layout;
    overlapping.registersEnd = layout.callStackStart + 1;
    EXPECT_FALSE(LayoutFits(overlapping, report.size()));
    EXPECT_FALSE(LayoutFits(layout, report.size() - tail.size() - 1));
}

// A row of 64 bytes from `address` with `text` at `at` and 0x41 elsewhere; the bytes from `masked` on (to `maskedTo`)
// as "**".
std::string TextRow(uint64_t address, const std::string& text, size_t at, size_t masked = 64, size_t maskedTo = 64) {
    char start[32];
    snprintf(start, sizeof start, "   0x%.16llX", static_cast<unsigned long long>(address));
    std::string row = start;
    for (size_t b = 0; b < 64; ++b) {
        char byte[8];
        unsigned char value = b >= at && b - at < text.size() ? static_cast<unsigned char>(text[b - at]) : 0x41;
        snprintf(byte, sizeof byte, " %02X", value);
        row += b >= masked && b < maskedTo ? std::string(" **") : std::string(byte);
        if (b % 8 == 7 && b != 63)
            row += " -";
    }
    return row;
}

// A value masked where it lies is masked wherever a copy of it stands: across two rows of a memory dump (and not
// where a row holds less than a run of it), in a register (and not in one that points to it), and in any line.
TEST(ReportCompletionTest, CopiesOfAMaskedValueAreMaskedInRowsRegistersAndText) {
    static const char secret[] = "Copy-Secret-4711";
    MaskedMemory masked(errorreporting::SecretMemory{});
    const auto where = reinterpret_cast<uint64_t>(secret);
    masked.Add(where, where + sizeof secret - 1);
    RemoteMemory memory(::getpid());
    masked.Prepare(memory);

    uint64_t piece = 0;
    memcpy(&piece, secret + 4, sizeof piece);
    char registerLine[64];
    snprintf(registerLine, sizeof registerLine, " R13    %.16llX", static_cast<unsigned long long>(piece));
    char pointerLine[64];
    snprintf(pointerLine, sizeof pointerLine, " R12    %.16llX", static_cast<unsigned long long>(where));
    const std::string head = std::string("Environment Strings:\r\n NOTE=x") + secret + "y\r\n\r\n";
    const std::string registers =
        std::string("Registers:\r\n") + pointerLine + "\r\n" + registerLine + "\r\n RBP    " + "\r\n\r\n";
    const std::string callStack =
        "Call Stack:\r\n 0x0000000000401000 [UNKNOWN]\r\n  Frame Pointer: 0x00007FFC00000010"
        "\r\n\r\n  Raw Stack Dump\r\n" +
        TextRow(0x7FFC00000000, secret, 54) + "\r\n" + TextRow(0x7FFC00000040, secret + 10, 0) + "\r\n" +
        TextRow(0x7FFC00000100, std::string(secret, 7), 57) + "\r\n\r\n\r\n";
    const std::string report = head + registers + callStack;
    errorreporting::ReportLayout layout{};
    layout.registersStart = head.size();
    layout.registersEnd = layout.registersStart + registers.size();
    layout.callStackStart = layout.registersEnd;
    layout.callStackEnd = layout.callStackStart + callStack.size();
    layout.size = report.size();
    ASSERT_TRUE(LayoutFits(layout, report.size()));

    const std::string expected = "Environment Strings:\r\n NOTE=x********y\r\n\r\n" + std::string("Registers:\r\n") +
                                 pointerLine + "\r\n R13    ****************\r\n RBP    \r\n\r\n" +
                                 "Call Stack:\r\n 0x0000000000401000 [UNKNOWN]\r\n  Frame Pointer: "
                                 "0x00007FFC00000010\r\n\r\n  Raw Stack Dump\r\n" +
                                 TextRow(0x7FFC00000000, secret, 54, 54) + "\r\n" +
                                 TextRow(0x7FFC00000040, secret + 10, 0, 0, 6) + "\r\n" +
                                 TextRow(0x7FFC00000100, std::string(secret, 7), 57) + "\r\n\r\n\r\n";
    EXPECT_EQ(CompleteReport(report, layout, {FrameAddition{}}, {}, masked, nullptr), expected);
}

TEST(VariableValueTest, BasicTypesPrintAsTheReportShowsThem) {
    struct Case {
        BasicType type;
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {BasicType::None, {}, "No Type"},
        {BasicType::Void, {0x78, 0x56, 0x34, 0x12}, "void, Value: 12345678"},
        // A control character would break the report's line.
        {BasicType::Char, {'a', '\n', 'b', 0}, "char, len: 4, value(s): a.b."},
        {BasicType::Int, {0xFE, 0xFF}, "short, len: 1, value(s): -2 "},
        {BasicType::Int, {0x2A, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "int, len: 2, value(s): 42 -1 "},
        {BasicType::UInt, {0xFF, 0xFF}, "WORD, len: 1, value(s): 65535 "},
        {BasicType::UInt, {0xFF, 0xFF, 0xFF, 0xFF}, "unsigned int, len: 1, value(s): 4294967295 "},
        {BasicType::Float, {0x00, 0x00, 0x50, 0x40}, "float, Value: 3.250000"},
        {BasicType::Float, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, "double, Value: 0.500000"},
        {BasicType::Float, {1, 2, 3}, "btFloat, len (bytes): 3, value(s): 01 02 03 "},
        // A long is 8 bytes here: one value, not two halves.
        {BasicType::Long, {0xEA, 0x16, 0xB0, 0x4C, 0x02, 0, 0, 0}, "long, len: 1, value(s): 9876543210 "},
        {BasicType::Long, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "long, len: 1, value(s): -1 "},
        {BasicType::ULong,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "unsigned long, len: 1, value(s): 18446744073709551615 "},
        {BasicType::Pointer, {0x10, 0x20, 0, 0, 0, 0, 0, 0}, "pointer, Value: 0x0000000000002010"},
        {BasicType::Bool, {1}, "Unknown Type"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BasicTypeValue(c.type, c.bytes.data(), c.bytes.size()), c.text);
}

// The line of a fixture's source (below tests/errorreporting/fixture) that holds `marker`, counted from 1.
int FixtureLine(const std::string& file, const std::string& marker) {
    std::ifstream source(std::string(TARVIK_SOURCE_DIR) + "/tests/errorreporting/fixture/" + file);
    std::string line;
    for (int number = 1; std::getline(source, line); ++number) {
        if (line.find(marker) != std::string::npos)
            return number;
    }
    return -1;
}

// A file of the compile folder, which libdw names under that folder already, names it once; a file of a folder
// below it, which libdw names relative to it, gets it.
TEST(DwarfSessionTest, SourcesNameTheirRelativeCompileFolderOnce) {
    DwarfSession session(::getpid());
    std::string error;
    ASSERT_TRUE(session.Open(error)) << error;
    EXPECT_EQ(session.Describe(reinterpret_cast<uint64_t>(&FixtureTripled), true).source,
              " relative/RelativeFolderFixture.cpp line " +
                  std::to_string(FixtureLine("RelativeFolderFixture.cpp", "return value * 3")));
    EXPECT_EQ(
        session.Describe(reinterpret_cast<uint64_t>(&FixtureFromPart), true).source,
        " relative/part/FixturePart.h line " + std::to_string(FixtureLine("part/FixturePart.h", "return value - 1")));
}

TEST(DwarfSessionTest, ARegisterVariableOfAnUnknownRegisterHasTheOneForm) {
    DwarfSession session(::getpid());
    std::string error;
    ASSERT_TRUE(session.Open(error)) << error;
    // Where the function begins, its parameter is in RDI: known, its value; not known, the one sentence for that.
    uint64_t pc = reinterpret_cast<uint64_t>(&FixtureTripled);
    FrameState known;
    known.registers[5] = 7;
    known.known[5] = true;
    EXPECT_EQ(session.FrameVariables(pc, true, known),
              "   Parameter:  value, Register RDI, int, len: 1, value(s): 7 \r\n");
    EXPECT_EQ(session.FrameVariables(pc, true, FrameState{}),
              "   Parameter:  value, Register RDI not known in this frame\r\n");
}

// A frame of the report's call stack that the helper's own unwinding did not reach: the frame address the report
// shows is its stack pointer, which is the canonical frame address of the frame it called. Its own is the next
// frame's address, or for the last frame what its rule makes of that stack pointer (at a function's first
// instruction, eight bytes above it).
TEST(DwarfSessionTest, AFrameOnlyTheReportGivesTakesItsFrameAddressFromTheFrameItReturnsTo) {
    DwarfSession session(::getpid());
    std::string error;
    ASSERT_TRUE(session.Open(error)) << error;
    const uint64_t pc = reinterpret_cast<uint64_t>(&FixtureTripled);
    const errorreporting::HelperFrame frames[] = {{pc, 0x7000, 1, 0}, {pc + 1, 0x7040, 0, 0}};
    constexpr unsigned kRsp = 7;
    FrameState first = session.ReportedFrameState(frames, 2, 0);
    EXPECT_TRUE(first.haveCfa);
    EXPECT_EQ(first.cfa, 0x7040u);
    EXPECT_TRUE(first.known[kRsp]);
    EXPECT_EQ(first.registers[kRsp], 0x7000u);
    FrameState last = session.ReportedFrameState(frames, 1, 0);
    EXPECT_TRUE(last.haveCfa);
    EXPECT_EQ(last.cfa, 0x7008u);
    // Without a frame address, nothing is known.
    const errorreporting::HelperFrame unknown[] = {{pc, 0, 1, 0}};
    EXPECT_FALSE(session.ReportedFrameState(unknown, 1, 0).haveCfa);
}

}  // namespace
