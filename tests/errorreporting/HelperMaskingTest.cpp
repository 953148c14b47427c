// What the crash helper masks beyond the variables a crashed frame names: the frames a call into data leaves, the
// frame pointer and the vector registers, and secrets behind pointers and containers. Each case crashes the masking
// host (tests/errorreporting/host/helpermasking_host_main.cpp) as it is and optimised, with the helper beside the
// library, and looks in the report, its memory dumps' bytes and the minidump for every eight bytes in a row of each
// secret, as text, UTF-16LE, UTF-32LE and base64.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CrashFiles.h"
#include "TestSupport.h"
#include "errorreporting/MiniDumpFormat.h"
#include "errorreporting/helper/RegisterPieces.h"

extern char** environ;

namespace {

using namespace crashfiles;

const std::string kLibrary = TARVIK_REPORTER_LIBRARY;
const std::vector<std::string> kHosts = {TARVIK_MASKING_HOST, TARVIK_MASKING_OPTIMISED_HOST};

struct Crashed {
    int status = 0;
    std::string out;
    std::string report;
    std::string dump;
    std::string dumpPath;
    std::string folder;  // the report folder
};

// Runs the host in `mode` with this process's environment plus `extra`; reads the one report and minidump it left.
Crashed Crash(const std::string& host, const std::string& mode, const std::string& folder,
              const std::vector<std::string>& extra) {
    std::filesystem::create_directories(folder);
    const HostRun run = RunProgram({host, kLibrary, mode, folder}, folder, extra);
    Crashed crashed;
    crashed.folder = folder;
    crashed.status = run.status;
    crashed.out = run.out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() == ".exception") {
            std::string text = testsupport::ReadFile(path);
            text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
            crashed.report += text;
        } else if (entry.path().extension() == ".dmp") {
            crashed.dump += testsupport::ReadFile(path);
            crashed.dumpPath = path;
        }
    }
    return crashed;
}

// The secrets the host announced ("secret=<text>" lines).
std::vector<std::string> Announced(const std::string& out) {
    std::vector<std::string> secrets;
    std::regex line("secret=([^\n]+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        secrets.push_back((*it)[1]);
    return secrets;
}

std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t at = 0; at + 3 <= bytes.size(); at += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[at]) << 16 | static_cast<uint8_t>(bytes[at + 1]) << 8 |
                         static_cast<uint8_t>(bytes[at + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            text += kDigits[(group >> shift) & 63];
    }
    return text;
}

// Every piece of `secret` in any of its forms that stands in `text`: eight bytes in a row as it is, in UTF-16LE
// and (unless `base64` is false) in base64 from each of its three alignments (whole groups only), and PieceBytes in
// UTF-32LE. The text is gone over once for the eight-byte pieces, each of its windows looked up among them.
std::vector<std::string> PiecesIn(const std::string& text, const std::string& secret, bool base64 = true) {
    std::set<std::string> found;
    const std::string utf32 = Widened(secret, 4);
    for (size_t at = 0; at + PieceBytes(4) <= utf32.size(); ++at) {
        if (text.find(utf32.substr(at, PieceBytes(4))) != std::string::npos)
            found.insert(utf32.substr(at, PieceBytes(4)));
    }
    std::vector<std::string> forms = {secret, Widened(secret, 2)};
    for (size_t shift = 0; base64 && shift < 3; ++shift)
        forms.push_back(Base64(secret.substr(shift)));
    std::map<uint64_t, std::string> pieces;
    for (const std::string& form : forms) {
        for (size_t at = 0; at + 8 <= form.size(); ++at) {
            uint64_t window;
            memcpy(&window, form.data() + at, sizeof window);
            pieces.emplace(window, form.substr(at, 8));
        }
    }
    for (size_t at = 0; at + 8 <= text.size(); ++at) {
        uint64_t window;
        memcpy(&window, text.data() + at, sizeof window);
        auto piece = pieces.find(window);
        if (piece != pieces.end())
            found.insert(piece->second);
    }
    return std::vector<std::string>(found.begin(), found.end());
}

// `text` without the test's own temporary folder, in any of the forms the files hold it: its name is drawn at random
// ("/tmp/tarvik-test-yM..."), and a secret's piece such as "t-yM" would match it by chance.
std::string WithoutFolder(std::string text, const std::string& folder) {
    for (const std::string& form : {folder, Widened(folder, 2), Widened(folder, 4)}) {
        for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at))
            text.replace(at, form.size(), 1, '\n');
    }
    return text;
}

// The host died of SIGSEGV, and the helper wrote both files: a report that names no missing helper, and a minidump.
void ExpectWrittenWithTheHelper(const Crashed& crashed) {
    ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGSEGV) << Describe(crashed.status);
    ASSERT_FALSE(crashed.report.empty());
    ASSERT_FALSE(crashed.dump.empty());
    EXPECT_EQ(crashed.report.find("Crash helper not availble"), std::string::npos);
}

void ExpectNoPieces(const Crashed& crashed, const std::vector<std::string>& secrets, bool base64 = true) {
    // The report folder lies in the test's root.
    const std::string root = std::filesystem::path(crashed.folder).parent_path().string();
    const std::string report = WithoutFolder(crashed.report, root);
    const std::string dumped = WithoutFolder(DumpedBytes(crashed.report), root);
    const std::string dump = WithoutFolder(crashed.dump, root);
    for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(PiecesIn(report, secret, base64), std::vector<std::string>{}) << "report";
        EXPECT_EQ(PiecesIn(dumped, secret, base64), std::vector<std::string>{}) << "report's memory dumps";
        EXPECT_EQ(PiecesIn(dump, secret, base64), std::vector<std::string>{}) << "minidump";
    }
}

// `lldb -c` on the minidump: the crashing thread's call stack.
std::string LldbBacktrace(const std::string& dump, const std::string& folder) {
    const HostRun run = RunProgram(
        {"/usr/bin/timeout", "120", "/usr/bin/lldb", "--batch", "--no-lldbinit", "-c", dump, "-o", "bt"}, folder);
    return run.out + run.err;
}

// A register's bytes hold a piece of a masked value in any form a copy takes; what holds none is left alone.
TEST(RegisterPiecesTest, ARegisterHoldsAPieceInAnyFormOfTheValue) {
    const std::string secret = "Qx-Register-Secret-Zv";
    const std::string wideSecret = Widened("Wq-Wide-Secret-Kp", 4);  // a wchar_t password's memory
    errorreporting::helper::RegisterPieces pieces;
    pieces.Add(reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
    pieces.Add(reinterpret_cast<const uint8_t*>(wideSecret.data()), wideSecret.size());
    pieces.Finish();
    auto held = [&](const std::string& bytes) {
        return pieces.Held(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    const struct {
        std::string bytes;
        bool held;
    } cases[] = {
        {secret.substr(3, 8), true},                                // its bytes
        {std::string("\0\0\0\0", 4) + secret.substr(12, 4), true},  // four of them beside zeros
        {Widened(secret.substr(5, 8), 2), true},                    // UTF-16LE, sixteen bytes
        {Widened(secret.substr(5, 4), 2), true},                    // UTF-16LE, eight bytes
        {Widened(secret.substr(7, 2), 4), true},                    // UTF-32LE, two characters
        {Base64(secret).substr(4, 8), true},                        // base64, a group's alignment
        {Base64(secret.substr(1)).substr(5, 8), true},              // base64, other alignments
        {Base64(secret.substr(2)).substr(6, 8), true},
        {Base64(secret.substr(2)).substr(7, 8), true},
        {std::string("Wide"), true},                                  // the wide password's characters as bytes
        {Widened("Secr", 2), true},                                   // ... and as UTF-16LE
        {std::string("Qx-Other"), false},                             // fewer than four in a row
        {Widened("jyj", 4) + std::string(4, '\0'), false},            // UTF-32LE characters of neither
        {std::string("\x10\x20\x30\x40\x50\x60\x70\x7F", 8), false},  // numbers
        {Base64("Nothing of it here"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(held(c.bytes), c.held) << testing::PrintToString(c.bytes);
}

class HelperMaskingTest : public ::testing::Test {
  protected:
    testsupport::TempRoot m_Root;
};

// What a function that has returned left below the stack pointer and in the vector registers belongs to no frame
// the helper finds, so it never learns those bytes are a secret: they stay closed in both files, as the handler
// leaves them, and the call stack still reaches main.
TEST_F(HelperMaskingTest, WhatAReturnedFunctionLeftBelowTheStackPointerStaysClosed) {
    for (const std::string& host : kHosts) {
        SCOPED_TRACE(host);
        const std::string folder = m_Root / (std::filesystem::path(host).filename().string() + "returned");
        Crashed crashed = Crash(host, "returned", folder, {});
        ASSERT_NO_FATAL_FAILURE(ExpectWrittenWithTheHelper(crashed));
        std::vector<std::string> secrets = Announced(crashed.out);
        ASSERT_EQ(secrets.size(), 1u) << crashed.out;
        ExpectNoPieces(crashed, secrets);
        if (access("/usr/bin/lldb", X_OK) == 0) {
            std::string lldb = LldbBacktrace(crashed.dumpPath, m_Root.Path());
            EXPECT_NE(lldb.find("`main"), std::string::npos) << lldb;
        }
    }
}

// A call through a pointer into data (a password on the stack, a long string's heap text): the helper unwinds
// from the return address the call left, so that the calling frame's password is found and masked in the stack,
// in the bytes around the program counter that the files keep as its "code", and in the registers that copied it.
TEST_F(HelperMaskingTest, ACallIntoDataIsUnwoundFromItsReturnAddressAndTheCallersSecretsAreMasked) {
    const struct {
        const char* mode;
        const char* caller;
    } cases[] = {{"call-stack", "CallIntoStackPassword"}, {"call-heap", "CallIntoHeapPassword"}};
    for (const std::string& host : kHosts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(host + " " + c.mode);
            const std::string folder = m_Root / (std::filesystem::path(host).filename().string() + c.mode);
            Crashed crashed = Crash(host, c.mode, folder, {});
            ASSERT_NO_FATAL_FAILURE(ExpectWrittenWithTheHelper(crashed));
            std::vector<std::string> secrets = Announced(crashed.out);
            ASSERT_EQ(secrets.size(), 1u) << crashed.out;
            ExpectNoPieces(crashed, secrets);
            // The report's call stack names them too: the crash's own frame, at an address no function holds, then
            // the caller and main, each with its function's name.
            const size_t callStack = crashed.report.find("\nCall Stack:");
            ASSERT_NE(callStack, std::string::npos);
            const std::string stack = crashed.report.substr(callStack);
            std::vector<std::string> frames;
            const std::regex frameLine(R"(\n 0x[0-9A-F]{16} ([^\r\n]*))");
            for (auto at = std::sregex_iterator(stack.begin(), stack.end(), frameLine);
                 at != std::sregex_iterator() && frames.size() < 3; ++at)
                frames.push_back((*at)[1]);
            ASSERT_EQ(frames.size(), 3u) << crashed.report;
            EXPECT_EQ(frames[0], "[UNKNOWN]");
            EXPECT_NE(frames[1].find(std::string(" host::") + c.caller + "("), std::string::npos) << frames[1];
            EXPECT_NE(frames[2].find(" main+"), std::string::npos) << frames[2];
            if (access("/usr/bin/lldb", X_OK) == 0) {
                std::string lldb = LldbBacktrace(crashed.dumpPath, m_Root.Path());
                EXPECT_NE(lldb.find(std::string("host::") + c.caller), std::string::npos) << lldb;
                EXPECT_NE(lldb.find("`main"), std::string::npos) << lldb;
            }
        }
    }
}

// The frame pointer is a register like any other: eight bytes of the token in it (and of a key in RBX) are masked in
// the report's registers and cleared in the minidump's context.
TEST_F(HelperMaskingTest, TheFramePointerIsMaskedAsEveryOtherRegister) {
    const std::string token = "Frame-Token-QxRwKpZv";
    // Optimised, where the compiler may keep a variable in RBP; a host built with frame pointers that crashes with
    // garbage in RBP is the handler's frame-pointer walk's case.
    // Without optimisation the frame's variables are placed through RBP, and the token there places them nowhere:
    // then the thread's stack and registers stay as the handler closed them, and no address made from RBP is shown.
    for (const std::string& host : kHosts) {
        SCOPED_TRACE(host);
        const std::string folder = m_Root / std::filesystem::path(host).filename().string();
        Crashed crashed = Crash(host, "frame-register", folder, {"API_TOKEN=" + token});
        ASSERT_NO_FATAL_FAILURE(ExpectWrittenWithTheHelper(crashed));
        std::vector<std::string> secrets = Announced(crashed.out);
        secrets.push_back(token);
        ExpectNoPieces(crashed, secrets);
        uint64_t tokenBytes = 0;
        memcpy(&tokenBytes, token.data() + 2, sizeof tokenBytes);
        char upper[15];
        std::snprintf(upper, sizeof upper, "%014llX", static_cast<unsigned long long>(tokenBytes >> 8));
        EXPECT_EQ(crashed.report.find(upper), std::string::npos) << "RBP's bytes in an address";
        EXPECT_NE(crashed.report.find("\n RBP    ****************\n"), std::string::npos);
        EXPECT_NE(crashed.report.find("\n RBX    ****************\n"), std::string::npos);
        errorreporting::MdContextAmd64 context{};
        ASSERT_TRUE(CrashingThreadContext(crashed.dump, context));
        EXPECT_EQ(context.rbp, 0u);
        EXPECT_EQ(context.rbx, 0u);
        EXPECT_NE(context.rsp, 0u);
        EXPECT_NE(context.rip, 0u);
        // Cleared, it still lets a reader unwind to main where the frame is not placed through RBP (without
        // optimisation the frame's own unwinding rule is made from RBP).
        if (host == kHosts[1] && access("/usr/bin/lldb", X_OK) == 0) {
            std::string lldb = LldbBacktrace(crashed.dumpPath, m_Root.Path());
            EXPECT_NE(lldb.find("host::CrashWithSecretInFramePointer"), std::string::npos) << lldb;
            EXPECT_NE(lldb.find("`main"), std::string::npos) << lldb;
        }
    }
}

// A frame placed through RBP while RBP points outside the thread's stack (into nothing, or into the heap) cannot be
// vouched for: the password in its stack, which the helper cannot find, stays closed in both files as the handler
// closed it, and the line of each variable placed so shows no address.
TEST_F(HelperMaskingTest, AFrameBaseOutsideTheStackOpensNothingOfIt) {
    for (const std::string& host : kHosts) {
        for (const std::string garbage : {"4141414141414141", "heap"}) {
            SCOPED_TRACE(host + " " + garbage);
            const std::string folder = m_Root / (std::filesystem::path(host).filename().string() + "-" + garbage);
            Crashed crashed = Crash(host, "garbage-frame", folder, {"GARBAGE_RBP=" + garbage});
            ASSERT_NO_FATAL_FAILURE(ExpectWrittenWithTheHelper(crashed));
            std::vector<std::string> secrets = Announced(crashed.out);
            ASSERT_EQ(secrets.size(), 1u);
            ExpectNoPieces(crashed, secrets);
            EXPECT_TRUE(std::regex_search(crashed.report, std::regex("\n   Local:      password, [^\n]*\\*{8}\n")))
                << crashed.report;
            if (garbage == "4141414141414141") {
                EXPECT_EQ(crashed.report.find("Address: 4141414141"), std::string::npos) << crashed.report;
            }
        }
    }
}

// Vector registers that hold the tail of a wide password, or the token as UTF-16, UTF-32 or base64, are cleared
// in the minidump's context; the copies in memory the registers were loaded from are blanked in both files, in
// every form, the token's base64 too.
TEST_F(HelperMaskingTest, VectorRegistersAreCheckedAgainstEveryFormOfEverySecret) {
    const std::string token = "Vector-Token-QxRwKpZvTy";
    for (const std::string& host : kHosts) {
        SCOPED_TRACE(host);
        const std::string folder = m_Root / std::filesystem::path(host).filename().string();
        Crashed crashed = Crash(host, "vectors", folder, {"API_TOKEN=" + token});
        ASSERT_NO_FATAL_FAILURE(ExpectWrittenWithTheHelper(crashed));
        std::vector<std::string> secrets = Announced(crashed.out);
        ASSERT_EQ(secrets.size(), 2u) << crashed.out;
        secrets.push_back(token);
        ExpectNoPieces(crashed, secrets);
        errorreporting::MdContextAmd64 context{};
        ASSERT_TRUE(CrashingThreadContext(crashed.dump, context));
        for (int xmm = 1; xmm <= 5; ++xmm) {
            const uint8_t* value = context.floatSave + 160 + 16 * xmm;
            EXPECT_TRUE(std::all_of(value, value + 16, [](uint8_t b) { return b == 0; })) << "XMM" << xmm;
        }
    }
}

// Secrets behind pointers and in containers: the elements of a vector of strings, what a shared pointer owns, the
// values of a map, of a hash map and of a list, and a member named as a secret two structures behind a pointer of a
// plain name. Each is masked
// where it lies and wherever a copy of it stands.
TEST_F(HelperMaskingTest, SecretsBehindPointersAndInContainersAreMaskedWhereverTheyStand) {
    for (const std::string& host : kHosts) {
        SCOPED_TRACE(host);
        const std::string folder = m_Root / std::filesystem::path(host).filename().string();
        Crashed crashed = Crash(host, "structures", folder, {});
        ASSERT_NO_FATAL_FAILURE(ExpectWrittenWithTheHelper(crashed));
        std::vector<std::string> secrets = Announced(crashed.out);
        ASSERT_EQ(secrets.size(), 10u) << crashed.out;
        ExpectNoPieces(crashed, secrets);
        for (const char* name : {"passwords", "apiToken", "credentials", "tokenByUser", "passwordHistory"})
            EXPECT_TRUE(std::regex_search(crashed.report,
                                          std::regex(std::string("\n   Local:      ") + name + ", [^\n]*\\*{8}\n")))
                << name;
    }
}

}  // namespace
