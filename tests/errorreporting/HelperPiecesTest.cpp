// The crash helper's text work, in this process: the report's completion and the values by basic type.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "errorreporting/helper/ReportCompletion.h"
#include "errorreporting/helper/VariableWriter.h"

namespace {

using namespace errorreporting::helper;

TEST(ReportCompletionTest, FramesGetTheirFunctionLineAndVariablesAndModulesTheirVariables) {
    const std::string missing = errorreporting::kModuleVariablesMissing;
    const std::string report =
        "Thread ID where exception has occurred: 0x00000010\n\n"
        "Modules:\n Name: host\n Path: /bin/host\n" +
        missing +
        "\n\n"
        " Name: libc.so.6\n Path: /lib/libc.so.6\n" +
        missing +
        "\n\n"
        "Call Stack:\n"
        " 0x0000000000401000 [.text]:0x00000010 /bin/host _ZN4host5CrashEv+0x0000000000000004\n"
        "  Frame Pointer: 0x00007FFC00000010\n\n"
        " 0x0000000000402000 [.text]:0x00000020 /bin/my host\n"
        "  Frame Pointer: 0x00007FFC00000020\n\n"
        " 0x0000000000403000 [UNKNOWN]\n"
        "  Frame Pointer: 0x00007FFC00000030\n\n\n";
    std::vector<FrameAddition> frames(3);
    frames[0] = {"host::Crash()+0x0000000000000004", " /src/host.cpp line 7", true, "   Local:      n, x\n"};
    frames[1] = {"main+0x0000000000000010", "", true, ""};  // a path with a blank and no symbol of the handler's
    frames[2] = {"", "", false, ""};                        // nothing found: the line stays
    std::map<std::string, std::string> modules = {{"/bin/host", "  g_Value, Address: 1000, x\n"}};

    const std::string expected =
        "Thread ID where exception has occurred: 0x00000010\n\n"
        "Modules:\n Name: host\n Path: /bin/host\n Variables for this Module\n  g_Value, Address: 1000, x\n\n"
        " Name: libc.so.6\n Path: /lib/libc.so.6\n" +
        missing +
        "\n\n"
        "Call Stack:\n"
        " 0x0000000000401000 [.text]:0x00000010 /bin/host host::Crash()+0x0000000000000004 /src/host.cpp line 7\n"
        "  Variables\n   Local:      n, x\n\n"
        "  Frame Pointer: 0x00007FFC00000010\n\n"
        " 0x0000000000402000 [.text]:0x00000020 /bin/my host main+0x0000000000000010\n"
        "  Variables\n\n"
        "  Frame Pointer: 0x00007FFC00000020\n\n"
        " 0x0000000000403000 [UNKNOWN]\n"
        "  Frame Pointer: 0x00007FFC00000030\n\n\n";
    EXPECT_EQ(CompleteReport(report, frames, modules), expected);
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

}  // namespace
