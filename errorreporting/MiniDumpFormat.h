#pragma once
// The parts of the standard minidump format ('MDMP') that our dumps hold, as the format lays them out (packed to
// 4 bytes), with the stream numbers. Shared by the crash handler, which writes a dump of the crashing thread, and
// the crash helper, which adds every other thread, the thread information, the memory information, the handle
// data and the modules' data segments. Plain types; nothing here runs.
#include <cstddef>
#include <cstdint>

namespace errorreporting {

#pragma pack(push, 4)
struct MdLocation {
    uint32_t dataSize;
    uint32_t rva;
};
struct MdMemoryDescriptor {
    uint64_t start;
    MdLocation memory;
};
struct MdHeader {
    uint32_t signature;
    uint32_t version;
    uint32_t streamCount;
    uint32_t streamDirectoryRva;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint64_t flags;
};
struct MdDirectory {
    uint32_t streamType;
    MdLocation location;
};
struct MdThread {
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MdMemoryDescriptor stack;
    MdLocation context;
};
struct MdFixedFileInfo {
    uint32_t signature, structVersion, fileVersionHigh, fileVersionLow, productVersionHigh, productVersionLow;
    uint32_t flagsMask, flags, os, type, subtype, dateHigh, dateLow;
};
struct MdModule {
    uint64_t base;
    uint32_t size;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint32_t nameRva;
    MdFixedFileInfo version;
    MdLocation cvRecord;
    MdLocation miscRecord;
    uint64_t reserved0;
    uint64_t reserved1;
};
struct MdException {
    uint32_t threadId;
    uint32_t alignment;
    uint32_t code;
    uint32_t flags;
    uint64_t record;
    uint64_t address;
    uint32_t parameterCount;
    uint32_t unusedAlignment;
    uint64_t information[15];
    MdLocation context;
};
struct MdSystemInfo {
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t processorCount;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved;
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedFeatures;
};
struct MdMiscInfo {
    uint32_t size;
    uint32_t flags1;
    uint32_t processId;
    uint32_t processCreateTime;
    uint32_t processUserTime;
    uint32_t processKernelTime;
};
// The x86-64 thread context as the format stores it.
struct MdContextAmd64 {
    uint64_t homes[6];
    uint32_t contextFlags;
    uint32_t mxCsr;
    uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
    uint32_t eflags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t floatSave[512];  // the FXSAVE area
    uint64_t vectorRegister[26][2];
    uint64_t vectorControl, debugControl, lastBranchToRip, lastBranchFromRip, lastExceptionToRip, lastExceptionFromRip;
};
#pragma pack(pop)

// The general registers and the instruction pointer of a context from a machine context's (`gregs`, indexed as
// ucontext_t's: REG_R8 is 0, REG_RIP 16).
template <typename Word>
void SetGeneralRegisters(MdContextAmd64& context, const Word* gregs) {
    uint64_t* const inOrder[] = {&context.r8,  &context.r9,  &context.r10, &context.r11, &context.r12, &context.r13,
                                 &context.r14, &context.r15, &context.rdi, &context.rsi, &context.rbp, &context.rbx,
                                 &context.rdx, &context.rax, &context.rcx, &context.rsp, &context.rip};
    for (size_t i = 0; i < sizeof inOrder / sizeof inOrder[0]; ++i)
        *inOrder[i] = static_cast<uint64_t>(gregs[i]);
}

static_assert(sizeof(MdHeader) == 32);
static_assert(sizeof(MdDirectory) == 12);
static_assert(sizeof(MdThread) == 48);
static_assert(sizeof(MdModule) == 108);
static_assert(sizeof(MdException) == 168);
static_assert(sizeof(MdSystemInfo) == 56);
static_assert(sizeof(MdMiscInfo) == 24);
static_assert(offsetof(MdContextAmd64, contextFlags) == 0x30);
static_assert(offsetof(MdContextAmd64, rax) == 0x78);
static_assert(offsetof(MdContextAmd64, rip) == 0xF8);
static_assert(offsetof(MdContextAmd64, floatSave) == 0x100);
static_assert(sizeof(MdContextAmd64) == 0x4D0);

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextFull = kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8;  // control, integer, segments, float
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kCvSignatureElf = 0x4270454C;  // "BpEL": an ELF build-id
constexpr uint32_t kMiscProcessId = 0x1;

enum StreamType : uint32_t {
    kThreadList = 3,
    kModuleList = 4,
    kMemoryList = 5,
    kException = 6,
    kSystemInfo = 7,
    kMiscInfo = 15,
    kLinuxCpuInfo = 0x47670003,
    kLinuxProcStatus = 0x47670004,
    kLinuxCmdLine = 0x47670006,
    kLinuxAuxv = 0x47670008,
    kLinuxMaps = 0x47670009,
    // Added by the crash helper.
    kHandleData = 12,
    kMemoryInfoList = 16,
    kThreadInfoList = 17,
};

// Further streams, which the crash helper adds.
#pragma pack(push, 4)
struct MdThreadInfoListHeader {
    uint32_t headerSize;
    uint32_t entrySize;
    uint32_t count;
};
struct MdThreadInfo {
    uint32_t threadId;
    uint32_t dumpFlags;
    uint32_t dumpError;
    uint32_t exitStatus;
    uint64_t createTime;  // FILETIME: 100-ns units since 1601
    uint64_t exitTime;
    uint64_t kernelTime;  // 100-ns units
    uint64_t userTime;
    uint64_t startAddress;
    uint64_t affinity;
};
struct MdMemoryInfoListHeader {
    uint32_t headerSize;
    uint32_t entrySize;
    uint64_t count;
};
struct MdMemoryInfo {
    uint64_t baseAddress;
    uint64_t allocationBase;
    uint32_t allocationProtect;
    uint32_t alignment1;
    uint64_t regionSize;
    uint32_t state;
    uint32_t protect;
    uint32_t type;
    uint32_t alignment2;
};
struct MdHandleDataHeader {
    uint32_t headerSize;
    uint32_t descriptorSize;
    uint32_t count;
    uint32_t reserved;
};
struct MdHandleDescriptor {
    uint64_t handle;
    uint32_t typeNameRva;
    uint32_t objectNameRva;
    uint32_t attributes;
    uint32_t grantedAccess;
    uint32_t handleCount;
    uint32_t pointerCount;
};
#pragma pack(pop)

static_assert(sizeof(MdThreadInfoListHeader) == 12);
static_assert(sizeof(MdThreadInfo) == 64);
static_assert(sizeof(MdMemoryInfoListHeader) == 16);
static_assert(sizeof(MdMemoryInfo) == 48);
static_assert(sizeof(MdHandleDataHeader) == 16);
static_assert(sizeof(MdHandleDescriptor) == 32);

// The most of a thread's stack a dump holds, from just below its stack pointer: the handler's writer and the
// crash helper's take the same range.
constexpr size_t kStackLimit = 128 * 1024;

// The minidump type bits a dump says it holds (the header's flags).
namespace dumptype {
constexpr uint64_t kWithDataSegs = 0x1;
constexpr uint64_t kWithHandleData = 0x4;
constexpr uint64_t kWithFullMemoryInfo = 0x800;
constexpr uint64_t kWithThreadInfo = 0x1000;
}  // namespace dumptype

// Memory information: state, protection and type, by their Windows numbers.
namespace meminfo {
constexpr uint32_t kCommit = 0x1000;
constexpr uint32_t kNoAccess = 0x01;
constexpr uint32_t kReadOnly = 0x02;
constexpr uint32_t kReadWrite = 0x04;
constexpr uint32_t kWriteCopy = 0x08;
constexpr uint32_t kExecute = 0x10;
constexpr uint32_t kExecuteRead = 0x20;
constexpr uint32_t kExecuteReadWrite = 0x40;
constexpr uint32_t kExecuteWriteCopy = 0x80;
constexpr uint32_t kPrivate = 0x20000;
constexpr uint32_t kMapped = 0x40000;
constexpr uint32_t kImage = 0x1000000;
}  // namespace meminfo

}  // namespace errorreporting
