// The reporter's pieces in this process: report files, the time, the process map with build-ids, the ELF
// lookups and the guarded memory reads.
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "errorreporting/CrashReport.h"
#include "errorreporting/ExceptionReporter.h"
#include "errorreporting/ProcessModules.h"
#include "errorreporting/ProcessSecrets.h"
#include "errorreporting/SafeIo.h"
#include "errorreporting/UnvouchedStack.h"

namespace {

using namespace errorreporting;

std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, got);
    pclose(pipe);
    return text;
}

// The "Build ID: " that readelf -n gives for a file.
std::string ReadelfBuildId(const std::string& path) {
    std::string notes = Output("readelf -n '" + path + "'");
    size_t at = notes.find("Build ID: ");
    if (at == std::string::npos)
        return "";
    at += 10;
    return notes.substr(at, notes.find('\n', at) - at);
}

std::string Hex(const uint8_t* bytes, size_t size) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

TEST(ReportPiecesTest, ReportFilesAreNewPrivateAndNumberedOnAClash) {
    testsupport::TempRoot root;
    ReportTime time{2010, 3, 4, 15, 7, 9, 42};
    char path[512];
    unsigned number = 0;
    int first = CreateReportFile(root.Path().c_str(), time, "MailvaneAdmin", "", ".exception", O_WRONLY, number, path,
                                 sizeof path);
    ASSERT_GE(first, 0);
    close(first);
    EXPECT_EQ(std::string(path), root / "2010_03_04_15_07_09_042__MailvaneAdmin.exception");
    EXPECT_EQ(number, 0u);
    struct stat st {};
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same name again: the first report stays, the second gets a number.
    int second = CreateReportFile(root.Path().c_str(), time, "MailvaneAdmin", "", ".exception", O_WRONLY, number, path,
                                  sizeof path);
    ASSERT_GE(second, 0);
    close(second);
    EXPECT_EQ(std::string(path), root / "2010_03_04_15_07_09_042__MailvaneAdmin_1.exception");

    // A link planted at the name is neither followed nor replaced.
    std::string target = root / "elsewhere";
    std::string planted = root / "2010_03_04_15_07_09_042__Name.exe.dmp";
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    number = 0;
    int third = CreateReportFile(root.Path().c_str(), time, "Name", ".exe", ".dmp", O_RDWR, number, path, sizeof path);
    ASSERT_GE(third, 0);
    close(third);
    EXPECT_EQ(std::string(path), root / "2010_03_04_15_07_09_042__Name.exe_1.dmp");
    EXPECT_NE(access(target.c_str(), F_OK), 0);

    // A folder that is missing, or a name that does not fit, makes nothing.
    number = 0;
    EXPECT_EQ(CreateReportFile((root / "missing").c_str(), time, "Name", "", ".exception", O_WRONLY, number, path,
                               sizeof path),
              -1);
    EXPECT_EQ(CreateReportFile(root.Path().c_str(), time, "Name", "", ".exception", O_WRONLY, number, path, 24), -1);

    // Nor does a folder reached through a link, nor another user's (who could put anything in its place).
    const std::string real = root / "real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), (root / "Logs").c_str()), 0);
    EXPECT_EQ(
        CreateReportFile((root / "Logs").c_str(), time, "Name", "", ".exception", O_WRONLY, number, path, sizeof path),
        -1);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(real.c_str(), 4242, 4242), 0);
        EXPECT_EQ(CreateReportFile(real.c_str(), time, "Name", "", ".exception", O_WRONLY, number, path, sizeof path),
                  -1);
    }
    EXPECT_TRUE(std::filesystem::is_empty(real));
}

TEST(ReportPiecesTest, CivilTimeFromSeconds) {
    struct Case {
        int64_t seconds;
        ReportTime expected;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0, 0}},  // a leap day of a century year
        {1267715229, {2010, 3, 4, 15, 7, 9, 0}},
        {4107542399, {2100, 2, 28, 23, 59, 59, 0}},  // 2100 is no leap year
        {-1, {1969, 12, 31, 23, 59, 59, 0}},
    };
    for (const Case& c : cases) {
        ReportTime t = TimeFromEpoch(c.seconds, 0);
        EXPECT_EQ(std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
                      std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second),
                  std::to_string(c.expected.year) + "-" + std::to_string(c.expected.month) + "-" +
                      std::to_string(c.expected.day) + " " + std::to_string(c.expected.hour) + ":" +
                      std::to_string(c.expected.minute) + ":" + std::to_string(c.expected.second))
            << c.seconds;
    }
}

extern "C" __attribute__((noinline)) int ReportPiecesKnownFunction(int value) {
    return value * 3 + 1;
}

TEST(ReportPiecesTest, ProcessMapFindsModulesWithTheirBuildIds) {
    static ProcessMap map;
    ASSERT_TRUE(LoadProcessMap(map));
    char program[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);

    uintptr_t code = reinterpret_cast<uintptr_t>(&ReportPiecesKnownFunction);
    const ModuleInfo* self = FindModule(map, code);
    ASSERT_NE(self, nullptr);
    EXPECT_STREQ(self->path, program);
    EXPECT_EQ(Hex(self->buildId, self->buildIdSize), ReadelfBuildId(program));
    const ModuleInfo* libc = FindModule(map, reinterpret_cast<uintptr_t>(&gnu_get_libc_version));
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(Hex(libc->buildId, libc->buildIdSize), ReadelfBuildId(libc->path));
    const MemoryRegion* region = FindRegion(map, code);
    ASSERT_NE(region, nullptr);
    EXPECT_TRUE(region->executable);

    // The file's symbol and section hold the function's address.
    ElfFile file;
    ASSERT_TRUE(file.Open(self->path));
    char name[256];
    uint64_t displacement = 99;
    ASSERT_TRUE(file.FindSymbol(code - self->loadBias + 2, name, sizeof name, displacement));
    EXPECT_STREQ(name, "ReportPiecesKnownFunction");
    EXPECT_EQ(displacement, 2u);
    uint64_t offset = 0;
    ASSERT_TRUE(file.FindSection(code - self->loadBias, name, sizeof name, offset));
    EXPECT_STREQ(name, ".text");

    // The version marker every binary of ours carries.
    uint32_t version[4];
    ASSERT_TRUE(ReadFileVersion(program, version));
    EXPECT_EQ(std::to_string(version[0]) + "," + std::to_string(version[1]) + "," + std::to_string(version[2]) + "," +
                  std::to_string(version[3]),
              TARVIK_FILE_VERSION_TEXT);
    EXPECT_FALSE(ReadFileVersion(libc->path, version));
}

// Until the helper vouches for a stack, only the words that unwinding needs stay open: zero, and pointers into a
// module or into the same stack. Every other word, and a word cut by the range's edges, is closed whole.
TEST(ReportPiecesTest, AStackStaysOpenOnlyWhereUnwindingNeedsIt) {
    auto map = std::make_unique<ProcessMap>();
    map->regions[0] = {0x400000, 0x401000, true, false, true};
    map->regions[1] = {0x7FFC00000000, 0x7FFC00010000, true, true, false};
    map->regions[2] = {0x7F0000000000, 0x7F0000010000, true, true, false};  // another thread's stack, or the heap
    map->regionCount = 3;
    map->modules[0].base = 0x400000;
    map->modules[0].end = 0x402000;
    map->moduleCount = 1;
    const MemoryRegion* stack = &map->regions[1];
    uint64_t text;
    memcpy(&text, "Secret-1", sizeof text);
    const struct {
        uint64_t word;
        bool open;
    } cases[] = {{0, true},
                 {0x400123, true},        // a return address
                 {0x401FF8, true},        // the module's data
                 {0x7FFC00000100, true},  // a saved frame pointer
                 {0x7F0000000100, false},
                 {0x2A, false},
                 {text, false},
                 {0x0000400000400123, false}};
    for (const auto& c : cases)
        EXPECT_EQ(StackWordStaysOpen(*map, stack, c.word), c.open) << std::hex << c.word;

    // Three words from 4 bytes into one: the cut words are closed, the whole return address between them is not.
    uint8_t bytes[20];
    uint64_t pointer = 0x400123;
    memset(bytes, 0x41, sizeof bytes);
    memcpy(bytes + 4, &pointer, sizeof pointer);
    CloseStackBytes(map.get(), 0x7FFC00000004, bytes, sizeof bytes, '*');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "****");
    EXPECT_EQ(memcmp(bytes + 4, &pointer, sizeof pointer), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 12, 8), "********");
    // Without a map nothing stays open.
    memcpy(bytes + 4, &pointer, sizeof pointer);
    CloseStackBytes(nullptr, 0x7FFC00000004, bytes, sizeof bytes, '*');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), sizeof bytes), std::string(sizeof bytes, '*'));
}

TEST(ReportPiecesTest, GuardedReadsFailCleanlyAndChangeNoProtection) {
    long page = sysconf(_SC_PAGESIZE);
    void* memory = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto base = reinterpret_cast<uintptr_t>(memory);
    memset(memory, 'a', 2 * page);
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(base + page), page, PROT_NONE), 0);

    char buffer[64];
    EXPECT_TRUE(ReadOwnMemoryWhole(base, buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], 'a');
    // A read across into the closed page gives what lies before it.
    EXPECT_EQ(ReadOwnMemory(base + page - 16, buffer, sizeof buffer), 16u);
    EXPECT_FALSE(ReadOwnMemoryWhole(base + page, buffer, sizeof buffer));
    EXPECT_EQ(ReadOwnMemory(0, buffer, sizeof buffer), 0u);

    static ProcessMap map;
    ASSERT_TRUE(LoadProcessMap(map));
    const MemoryRegion* closed = FindRegion(map, base + page);
    ASSERT_NE(closed, nullptr);
    EXPECT_FALSE(closed->readable);
    munmap(memory, 2 * page);
}

// The registers of a context looked up together give what each looked up alone gives: a piece of the secret at any
// offset of a general or a vector register, and nothing for a pointer's bytes, a short stretch beside the secret,
// zeros or other text; registers past the most it takes count as holding one.
TEST(ReportPiecesTest, RegistersLookedUpTogetherHoldWhatEachHoldsAlone) {
    // Text, zeros, a stretch too short to count, and the secret.
    static const char memory[] = "\0\0Short\0\0Held-Secret-Value-4242\0\0";
    SecretMemory secrets{};
    secrets.Add(reinterpret_cast<uintptr_t>(memory), reinterpret_cast<uintptr_t>(memory) + sizeof memory);
    const std::vector<std::string> values = {
        std::string("cret", 4) + std::string(4, '\0'),   // a piece in a general register
        std::string("\x10\x20\x30\x40\x55\x7f\0\0", 8),  // a pointer's bytes
        std::string("Shor\0\0\0\0", 8),                  // a piece of a stretch too short
        std::string(8, '\0'),
        std::string("xyzxyzxyzxyzV", 13) + std::string("alu", 3),  // a vector register, the piece at its end
        std::string("Other-Text-0123!", 16),
        std::string("Qz7#wKx!", 8),
    };
    std::vector<RegisterBytes> registers;
    for (const std::string& value : values)
        registers.push_back({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
    bool held[8] = {};
    HeldSecretPieces(secrets, registers.data(), registers.size(), held);
    const bool expected[] = {true, false, false, false, true, false, false};
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(held[i], expected[i]) << i;
        EXPECT_EQ(HoldsSecretPiece(secrets, registers[i].bytes, registers[i].size), expected[i]) << i;
    }
    std::vector<RegisterBytes> many(kMaxHeldRegisters + 1, registers[1]);
    std::unique_ptr<bool[]> manyHeld(new bool[many.size()]);
    HeldSecretPieces(secrets, many.data(), many.size(), manyHeld.get());
    EXPECT_FALSE(manyHeld[0]);
    EXPECT_TRUE(manyHeld[kMaxHeldRegisters]);
}

TEST(ReportPiecesTest, LineReaderCutsOverlongLinesAndKeepsTheRest) {
    testsupport::TempRoot root;
    std::string path = root / "lines";
    std::string longLine(20000, 'x');
    testsupport::WriteFile(path, "first\n" + longLine + "\nthird\nlast");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    static LineReader reader;
    reader.Reset(fd);
    const char* line;
    size_t length;
    ASSERT_TRUE(reader.Next(line, length));
    EXPECT_EQ(std::string(line, length), "first");
    ASSERT_TRUE(reader.Next(line, length));
    EXPECT_EQ(std::string(line, length), std::string(length, 'x'));
    EXPECT_LT(length, longLine.size());
    ASSERT_TRUE(reader.Next(line, length));
    EXPECT_EQ(std::string(line, length), "third");
    ASSERT_TRUE(reader.Next(line, length));
    EXPECT_EQ(std::string(line, length), "last");
    EXPECT_FALSE(reader.Next(line, length));
    close(fd);
}

}  // namespace
