// The minidump of a crash in the standard minidump format ('MDMP'): system info, the crashing thread with its
// x86-64 context and stack, the module list with each module's build-id (CodeView 'BpEL' record), the exception
// record and the Linux text streams. No heap memory is written, and the secrets that the report masks in the
// command line and the environment, and their copies under other names, are blanked in every copy of memory and in
// the command-line stream. The crashing thread's stack and registers are written closed
// (errorreporting/UnvouchedStack.h) until the crash helper writes them again. The file is written front to back
// from the crash handler: a fixed header and stream directory first, each stream appended, the directory filled
// last.
#include <cpuid.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "errorreporting/CrashReport.h"
#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"
#include "errorreporting/UnvouchedStack.h"

#include "errorreporting/MiniDumpFormat.h"

namespace errorreporting {
namespace {

constexpr uint32_t kMaxStreams = 12;

constexpr size_t kCodeAround = 256;

// Appends to the dump; after the first failed write everything is skipped.
class DumpWriter {
  public:
    DumpWriter(int fd, const SecretMemory& secrets, const SecretRuns* runs)
        : m_Fd(fd),
          m_Secrets(secrets),
          m_Runs(runs),
          m_Position(sizeof(MdHeader) + kMaxStreams * sizeof(MdDirectory)) {}

    uint32_t Position() const { return m_Position; }
    bool Ok() const { return m_Ok; }

    uint32_t Append(const void* data, size_t size) {
        uint32_t at = m_Position;
        if (m_Ok && size > 0) {
            m_Ok = WriteAllAt(m_Fd, data, size, m_Position);
            m_Position += static_cast<uint32_t>(size);
        }
        return at;
    }
    void Align() {
        static const char zeros[8] = {};
        if (m_Position % 8)
            Append(zeros, 8 - m_Position % 8);
    }
    void AddStream(uint32_t type, MdLocation where) {
        if (m_Count < kMaxStreams)
            m_Directory[m_Count++] = {type, where};
    }
    // A MINIDUMP_STRING: its length in bytes, then UTF-16LE text and a zero.
    uint32_t AppendString(const char* utf8);
    // The bytes of this process at [start, start + size) as far as they can be read, secrets and their copies
    // blanked, and in a stack (`stackMap` given) the bytes the crash helper has yet to vouch for; the descriptor says
    // how many.
    MdMemoryDescriptor AppendMemory(uintptr_t start, size_t size, const ProcessMap* stackMap = nullptr);
    // A whole file, streamed through a buffer.
    void AppendFileStream(uint32_t type, const char* path);
    // /proc/self/cmdline with its secret parts and the copies of secrets blanked.
    void AppendCommandLine();
    void Finish(uint32_t timeStamp);

  private:
    int m_Fd;
    const SecretMemory& m_Secrets;
    const SecretRuns* m_Runs;
    uint32_t m_Position;
    bool m_Ok = true;
    MdDirectory m_Directory[kMaxStreams] = {};
    uint32_t m_Count = 0;
};

// Decodes one UTF-8 character at `p` (moving on); a malformed byte gives U+FFFD.
uint32_t NextCodePoint(const unsigned char*& p) {
    unsigned char c = *p++;
    if (c < 0x80)
        return c;
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0)
        return 0xFFFD;
    uint32_t value = c & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if ((*p & 0xC0) != 0x80)
            return 0xFFFD;
        value = (value << 6) | (*p++ & 0x3F);
    }
    return value > 0x10FFFF ? 0xFFFD : value;
}

uint32_t DumpWriter::AppendString(const char* utf8) {
    uint32_t units = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p;)
        units += NextCodePoint(p) >= 0x10000 ? 2 : 1;
    Align();
    uint32_t bytes = units * 2;
    uint32_t at = Append(&bytes, sizeof bytes);
    uint16_t chunk[128];
    size_t used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
        uint32_t cp = NextCodePoint(p);
        if (used + 2 > sizeof chunk / sizeof chunk[0]) {
            Append(chunk, used * 2);
            used = 0;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            chunk[used++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
            chunk[used++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            chunk[used++] = static_cast<uint16_t>(cp);
        }
    }
    chunk[used++] = 0;
    Append(chunk, used * 2);
    return at;
}

alignas(16) char g_Transfer[64 * 1024];

MdMemoryDescriptor DumpWriter::AppendMemory(uintptr_t start, size_t size, const ProcessMap* stackMap) {
    Align();
    MdMemoryDescriptor descriptor{start, {0, Position()}};
    size_t done = 0;
    while (done < size) {
        size_t want = size - done < sizeof g_Transfer ? size - done : sizeof g_Transfer;
        size_t got = ReadOwnMemory(start + done, g_Transfer, want);
        auto* bytes = reinterpret_cast<uint8_t*>(g_Transfer);
        BlankOwnCopies(m_Runs, start + done, bytes, got, '*');
        m_Secrets.Blank(start + done, bytes, got, '*');
        if (stackMap)
            CloseStackBytes(stackMap, start + done, bytes, got, '*');
        Append(g_Transfer, got);
        done += got;
        if (got < want)
            break;
    }
    descriptor.memory.dataSize = static_cast<uint32_t>(done);
    return descriptor;
}

void DumpWriter::AppendFileStream(uint32_t type, const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    Align();
    uint32_t at = Position();
    size_t total = 0;
    // A file's text may name a masked value (the path of a mapping): its copies are blanked as in the report. The
    // last bytes of each read wait for the next one, so that a copy cut by a read's end is found whole.
    constexpr size_t kHeld = kWideRunBytes - 1;
    size_t held = 0;
    for (;;) {
        ssize_t got = ::read(fd, g_Transfer + held, sizeof g_Transfer - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size_t filled = held + static_cast<size_t>(got);
        if (m_Runs)
            m_Runs->Blank(reinterpret_cast<uint8_t*>(g_Transfer), filled, '*');
        held = filled < kHeld ? filled : kHeld;
        Append(g_Transfer, filled - held);
        total += filled - held;
        memmove(g_Transfer, g_Transfer + filled - held, held);
    }
    Append(g_Transfer, held);
    total += held;
    ::close(fd);
    if (total > 0)
        AddStream(type, {static_cast<uint32_t>(total), at});
}

void DumpWriter::AppendCommandLine() {
    // As much as the buffer holds, so that each argument is masked with the ones before it in view.
    ssize_t size = ReadSmallFile("/proc/self/cmdline", g_Transfer, sizeof g_Transfer);
    if (size <= 0)
        return;
    SecretParts parts;
    ArgumentSecretParts(g_Transfer, static_cast<size_t>(size), parts);
    FillSecretParts(g_Transfer, static_cast<size_t>(size), parts, '*');
    if (m_Runs)
        m_Runs->Blank(reinterpret_cast<uint8_t*>(g_Transfer), static_cast<size_t>(size), '*');
    Align();
    uint32_t at = Append(g_Transfer, static_cast<size_t>(size));
    AddStream(kLinuxCmdLine, {static_cast<uint32_t>(size), at});
}

void DumpWriter::Finish(uint32_t timeStamp) {
    MdHeader header{kSignature, kVersion, m_Count, sizeof(MdHeader), 0, timeStamp, 0};
    if (m_Ok)
        m_Ok = WriteAllAt(m_Fd, m_Directory, sizeof m_Directory, sizeof header) &&
               WriteAllAt(m_Fd, &header, sizeof header, 0);
}

void FillContext(const ucontext_t* uc, MdContextAmd64& context) {
    memset(&context, 0, sizeof context);
    context.contextFlags = kContextFull;
    const greg_t* r = uc->uc_mcontext.gregs;
    SegmentSelectors segments = ContextSegments(*uc);
    context.segCs = segments.cs;
    context.segGs = segments.gs;
    context.segFs = segments.fs;
    context.segSs = segments.ssSaved ? segments.ss : 0x2B;  // the user data selector of x86-64 Linux
    context.segDs = context.segEs = 0;
    context.eflags = static_cast<uint32_t>(r[REG_EFL]);
    static_assert(REG_R8 == 0 && REG_RSP == 15 && REG_RIP == 16);
    SetGeneralRegisters(context, r);
    // The kernel saves the FPU and SSE state in the FXSAVE layout, which is the one the format keeps.
    if (uc->uc_mcontext.fpregs && ReadOwnMemoryWhole(reinterpret_cast<uintptr_t>(uc->uc_mcontext.fpregs),
                                                     context.floatSave, sizeof context.floatSave))
        memcpy(&context.mxCsr, context.floatSave + 24, sizeof context.mxCsr);
}

// Clears each register that holds a piece of a secret of the command line or the environment, as the report hides
// it: the general ones but the two that place the frame (RIP, RSP), the x87 and the vector registers. RBP is
// checked as the others are: optimised code keeps variables in it.
void ClearSecretRegisters(const SecretMemory& secrets, const ProcessMap* map, MdContextAmd64& context) {
    // All of them looked up at once: a large secret is read once, not once a register.
    RegisterBytes registers[kMaxHeldRegisters];
    uint8_t* places[kMaxHeldRegisters];
    size_t count = 0;
    for (uint64_t* general :
         {&context.rax, &context.rcx, &context.rdx, &context.rbx, &context.rbp, &context.rsi, &context.rdi, &context.r8,
          &context.r9, &context.r10, &context.r11, &context.r12, &context.r13, &context.r14, &context.r15}) {
        places[count] = reinterpret_cast<uint8_t*>(general);
        registers[count] = {places[count], sizeof *general};
        ++count;
    }
    // FXSAVE: ST0-ST7 from byte 32, XMM0-XMM15 from byte 160, 16 bytes each.
    for (size_t at = 32; at < 160 + 16 * 16; at += 16) {
        places[count] = context.floatSave + at;
        registers[count] = {places[count], 16};
        ++count;
    }
    bool held[kMaxHeldRegisters];
    HeldSecretPieces(secrets, registers, count, held, map);
    for (size_t i = 0; i < count; ++i) {
        if (held[i])
            memset(places[i], 0, registers[i].size);
    }
}

// Clears the registers that may hold a variable's bytes until the crash helper vouches for them: the general ones
// other than the two that place the frame (RIP, RSP), unless they hold a pointer unwinding needs (a frame pointer in
// RBP, a pointer into a module or the stack in another), and the x87 and vector registers, which unwinding never
// needs.
void CloseRegisters(const ProcessMap* map, MdContextAmd64& context) {
    const MemoryRegion* stack = map ? FindRegion(*map, context.rsp) : nullptr;
    for (uint64_t* general :
         {&context.rax, &context.rcx, &context.rdx, &context.rbx, &context.rbp, &context.rsi, &context.rdi, &context.r8,
          &context.r9, &context.r10, &context.r11, &context.r12, &context.r13, &context.r14, &context.r15}) {
        if (!map || !StackWordStaysOpen(*map, stack, *general))
            *general = 0;
    }
    // FXSAVE: ST0-ST7 from byte 32, XMM0-XMM15 from byte 160, 16 bytes each.
    memset(context.floatSave + 32, 0, 160 + 16 * 16 - 32);
}

// The range of the crashing thread's stack worth keeping: from just below the stack pointer (the red zone) to
// the end of its mapping, at most kStackLimit bytes.
bool StackRange(const CrashReport& report, uintptr_t rsp, uintptr_t& start, size_t& size) {
    if (!report.map)
        return false;
    start = (rsp - 128) & ~static_cast<uintptr_t>(15);
    const MemoryRegion* region = FindRegion(*report.map, rsp);
    if (!region || !region->readable) {
        // An overflow leaves the stack pointer below the stack, in the main stack's gap or in a thread's guard page
        // (a mapping of its own that cannot be read): take the readable mapping above it.
        region = nullptr;
        for (size_t i = 0; i < report.map->regionCount; ++i) {
            const MemoryRegion& r = report.map->regions[i];
            if (r.readable && r.start > rsp && r.start - rsp <= 64 * 1024 && (!region || r.start < region->start))
                region = &r;
        }
        if (!region)
            return false;
        start = region->start;
    }
    if (start < region->start)
        start = region->start;
    size = region->end - start < kStackLimit ? region->end - start : kStackLimit;
    return size > 0;
}

void AppendSystemInfo(const CrashReport& report, DumpWriter& dump) {
    MdSystemInfo info{};
    info.processorArchitecture = kArchitectureAmd64;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        info.vendorId[0] = ebx;
        info.vendorId[1] = edx;
        info.vendorId[2] = ecx;
    }
    bool amd = memcmp(info.vendorId, "AuthenticAMD", 12) == 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        unsigned family = (eax >> 8) & 0xF;
        unsigned model = (eax >> 4) & 0xF;
        if (family == 0xF)
            family += (eax >> 20) & 0xFF;
        if (family == 0x6 || family >= 0xF)
            model |= ((eax >> 16) & 0xF) << 4;
        info.processorLevel = static_cast<uint16_t>(family);
        info.processorRevision = static_cast<uint16_t>((model << 8) | (eax & 0xF));
        info.versionInformation = eax;
        info.featureInformation = edx;
    }
    if (amd && __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        info.amdExtendedFeatures = edx;
    long processors = report.facts->processorCount;
    info.processorCount = static_cast<uint8_t>(processors > 255 ? 255 : processors < 1 ? 1 : processors);
    info.platformId = kPlatformLinux;
    struct utsname system {};
    char csd[sizeof system.release + sizeof system.version + sizeof system.machine + 4] = {};
    if (::uname(&system) == 0) {
        ParseRelease(system.release, info.majorVersion, info.minorVersion, info.buildNumber);
        FormatText(csd, sizeof csd, "%s %s %s", system.release, system.version, system.machine);
    }
    info.csdVersionRva = dump.AppendString(csd);
    dump.Align();
    uint32_t at = dump.Append(&info, sizeof info);
    dump.AddStream(kSystemInfo, {sizeof info, at});
}

void AppendModules(const CrashReport& report, DumpWriter& dump) {
    static uint32_t nameRva[kMaxModules];
    static MdLocation cvRecord[kMaxModules];
    size_t count = report.map ? report.map->moduleCount : 0;
    for (size_t i = 0; i < count; ++i) {
        const ModuleInfo& module = report.map->modules[i];
        nameRva[i] = dump.AppendString(module.path);
        cvRecord[i] = {0, 0};
        if (module.buildIdSize > 0) {
            dump.Align();
            uint32_t signature = kCvSignatureElf;
            uint32_t at = dump.Append(&signature, sizeof signature);
            dump.Append(module.buildId, module.buildIdSize);
            cvRecord[i] = {static_cast<uint32_t>(sizeof signature + module.buildIdSize), at};
        }
    }
    dump.Align();
    uint32_t moduleCount = static_cast<uint32_t>(count);
    uint32_t at = dump.Append(&moduleCount, sizeof moduleCount);
    for (size_t i = 0; i < count; ++i) {
        const ModuleInfo& module = report.map->modules[i];
        MdModule entry{};
        entry.base = module.base;
        entry.size = static_cast<uint32_t>(module.end - module.base);
        entry.nameRva = nameRva[i];
        entry.cvRecord = cvRecord[i];
        uint32_t version[4];
        if (module.pathWhole && ReadFileVersion(module.path, version)) {
            entry.version.signature = 0xFEEF04BD;
            entry.version.structVersion = 0x10000;
            entry.version.fileVersionHigh = entry.version.productVersionHigh =
                (version[0] << 16) | (version[1] & 0xFFFF);
            entry.version.fileVersionLow = entry.version.productVersionLow = (version[2] << 16) | (version[3] & 0xFFFF);
        }
        dump.Append(&entry, sizeof entry);
    }
    dump.AddStream(kModuleList, {static_cast<uint32_t>(sizeof moduleCount + count * sizeof(MdModule)), at});
}

}  // namespace

void WriteMiniDump(const CrashReport& report, int fd) {
    const CrashInfo& crash = report.crash;
    DumpWriter dump(fd, report.secrets, report.runs);

    static MdContextAmd64 context;
    MdLocation contextLocation{0, 0};
    if (crash.context) {
        FillContext(crash.context, context);
        ClearSecretRegisters(report.secrets, report.map, context);
        CloseRegisters(report.map, context);
        dump.Align();
        contextLocation = {sizeof context, dump.Append(&context, sizeof context)};
    }

    MdMemoryDescriptor ranges[2];
    uint32_t rangeCount = 0;
    MdMemoryDescriptor stack{};
    uintptr_t start = 0;
    size_t size = 0;
    if (crash.context &&
        StackRange(report, static_cast<uintptr_t>(crash.context->uc_mcontext.gregs[REG_RSP]), start, size)) {
        stack = dump.AppendMemory(start, size, report.map);
        if (stack.memory.dataSize > 0)
            ranges[rangeCount++] = stack;
    }
    // The code around the faulting instruction, so that a debugger can show it. An instruction outside code (a call
    // through a bad pointer) lies in data: written as a stack is, closed until the crash helper vouches for it, and
    // not at all where the stack's range holds it already.
    const MemoryRegion* code = report.map ? FindRegion(*report.map, crash.exceptionAddress) : nullptr;
    const bool inStack = stack.memory.dataSize > 0 && crash.exceptionAddress >= stack.start &&
                         crash.exceptionAddress < stack.start + stack.memory.dataSize;
    if (code && (code->executable || !inStack)) {
        uintptr_t from = crash.exceptionAddress - kCodeAround < code->start || crash.exceptionAddress < kCodeAround
                             ? code->start
                             : crash.exceptionAddress - kCodeAround;
        uintptr_t to =
            crash.exceptionAddress + kCodeAround > code->end ? code->end : crash.exceptionAddress + kCodeAround;
        MdMemoryDescriptor bytes = dump.AppendMemory(from, to - from, code->executable ? nullptr : report.map);
        if (bytes.memory.dataSize > 0)
            ranges[rangeCount++] = bytes;
    }

    MdThread thread{};
    thread.threadId = static_cast<uint32_t>(crash.threadId);
    thread.stack = stack;
    thread.context = contextLocation;
    dump.Align();
    uint32_t threadCount = 1;
    uint32_t at = dump.Append(&threadCount, sizeof threadCount);
    dump.Append(&thread, sizeof thread);
    dump.AddStream(kThreadList, {sizeof threadCount + sizeof thread, at});

    AppendModules(report, dump);

    // The exception as Linux minidumps give it: the signal, its si_code and the faulting address.
    MdException exception{};
    exception.threadId = thread.threadId;
    exception.code = static_cast<uint32_t>(crash.signal);
    exception.flags = static_cast<uint32_t>(crash.signalCode);
    exception.address = crash.signal == SIGSEGV || crash.signal == SIGBUS ? crash.faultAddress : crash.exceptionAddress;
    exception.parameterCount = static_cast<uint32_t>(crash.parameterCount);
    for (int i = 0; i < crash.parameterCount && i < 2; ++i)
        exception.information[i] = crash.parameters[i];
    exception.context = contextLocation;
    dump.Align();
    at = dump.Append(&exception, sizeof exception);
    dump.AddStream(kException, {sizeof exception, at});

    AppendSystemInfo(report, dump);

    MdMiscInfo misc{sizeof(MdMiscInfo), kMiscProcessId, static_cast<uint32_t>(::getpid()), 0, 0, 0};
    dump.Align();
    at = dump.Append(&misc, sizeof misc);
    dump.AddStream(kMiscInfo, {sizeof misc, at});

    dump.AppendFileStream(kLinuxCpuInfo, "/proc/cpuinfo");
    dump.AppendFileStream(kLinuxProcStatus, "/proc/self/status");
    dump.AppendCommandLine();
    dump.AppendFileStream(kLinuxAuxv, "/proc/self/auxv");
    dump.AppendFileStream(kLinuxMaps, "/proc/self/maps");

    dump.Align();
    at = dump.Append(&rangeCount, sizeof rangeCount);
    dump.Append(ranges, rangeCount * sizeof ranges[0]);
    dump.AddStream(kMemoryList, {static_cast<uint32_t>(sizeof rangeCount + rangeCount * sizeof ranges[0]), at});

    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    dump.Finish(static_cast<uint32_t>(now.tv_sec));
    // What passed through the buffers stays out of the library's data, which a completed minidump holds: the
    // memory, and the registers, which may hold a part of a secret that was being copied.
    memset(g_Transfer, 0, sizeof g_Transfer);
    memset(&context, 0, sizeof context);
}

}  // namespace errorreporting
