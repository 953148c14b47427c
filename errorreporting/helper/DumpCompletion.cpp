#include "errorreporting/helper/DumpCompletion.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "errorreporting/MiniDumpFormat.h"
#include "platform/FileDescriptor.h"

namespace errorreporting::helper {
namespace {

constexpr uint64_t kMaxDumpSize = 0xFFFFFFFFull;  // stream addresses are 32 bits
constexpr uint64_t kWindowsEpochOffset = 11644473600ull;

class DumpAppender {
  public:
    DumpAppender(int fd, uint64_t end) : m_Fd(fd), m_Position(end) {}

    bool Ok() const { return m_Ok; }
    uint64_t Position() const { return m_Position; }

    uint32_t Append(const void* data, size_t size) {
        uint32_t at = static_cast<uint32_t>(m_Position);
        if (!m_Ok || size == 0)
            return at;
        if (m_Position + size > kMaxDumpSize) {
            m_Ok = false;
            return at;
        }
        const char* p = static_cast<const char*>(data);
        size_t left = size;
        off_t offset = static_cast<off_t>(m_Position);
        while (left > 0) {
            ssize_t done = ::pwrite(m_Fd, p, left, offset);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0) {
                m_Ok = false;
                return at;
            }
            p += done;
            offset += done;
            left -= static_cast<size_t>(done);
        }
        m_Position += size;
        return at;
    }
    void Align() {
        static const char zeros[8] = {};
        if (m_Position % 8)
            Append(zeros, 8 - m_Position % 8);
    }
    bool Fits(size_t size) const { return m_Position + size + 8 <= kMaxDumpSize; }

    // A MINIDUMP_STRING: the length in bytes, the UTF-16LE text and a zero.
    uint32_t AppendString(const std::string& utf8) {
        std::u16string text;
        for (size_t i = 0; i < utf8.size();) {
            unsigned char c = static_cast<unsigned char>(utf8[i++]);
            size_t extra = c < 0x80 ? 0 : c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 4;
            uint32_t cp = extra == 4 ? 0xFFFD : c & (0x7F >> extra);
            for (size_t k = 0; k < extra && extra != 4; ++k) {
                if (i >= utf8.size() || (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
                    cp = 0xFFFD;
                    break;
                }
                cp = (cp << 6) | (static_cast<unsigned char>(utf8[i++]) & 0x3F);
            }
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                cp -= 0x10000;
                text += static_cast<char16_t>(0xD800 + (cp >> 10));
                text += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                text += static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp);
            }
        }
        Align();
        uint32_t bytes = static_cast<uint32_t>(text.size() * 2);
        uint32_t at = Append(&bytes, sizeof bytes);
        text += u'\0';
        Append(text.data(), text.size() * 2);
        return at;
    }

  private:
    int m_Fd;
    uint64_t m_Position;
    bool m_Ok = true;
};

bool ReadAt(int fd, void* out, size_t size, uint64_t offset) {
    return ::pread(fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

MdContextAmd64 ContextOf(const StoppedThread& thread) {
    MdContextAmd64 context{};
    const user_regs_struct& r = thread.registers;
    context.contextFlags = kContextFull;
    context.segCs = static_cast<uint16_t>(r.cs);
    context.segDs = static_cast<uint16_t>(r.ds);
    context.segEs = static_cast<uint16_t>(r.es);
    context.segFs = static_cast<uint16_t>(r.fs);
    context.segGs = static_cast<uint16_t>(r.gs);
    context.segSs = static_cast<uint16_t>(r.ss);
    context.eflags = static_cast<uint32_t>(r.eflags);
    context.rax = r.rax;
    context.rcx = r.rcx;
    context.rdx = r.rdx;
    context.rbx = r.rbx;
    context.rsp = r.rsp;
    context.rbp = r.rbp;
    context.rsi = r.rsi;
    context.rdi = r.rdi;
    context.r8 = r.r8;
    context.r9 = r.r9;
    context.r10 = r.r10;
    context.r11 = r.r11;
    context.r12 = r.r12;
    context.r13 = r.r13;
    context.r14 = r.r14;
    context.r15 = r.r15;
    context.rip = r.rip;
    if (thread.haveFloatState) {
        static_assert(sizeof(user_fpregs_struct) == sizeof context.floatSave);
        memcpy(context.floatSave, &thread.floatState, sizeof context.floatSave);
        context.mxCsr = thread.floatState.mxcsr;
    }
    return context;
}

// The stack worth keeping: from just below the stack pointer (the red zone) to the end of its mapping, masked
// memory blanked.
MdMemoryDescriptor AppendStack(DumpAppender& dump, const RemoteMemory& memory, const std::vector<MapEntry>& maps,
                               uint64_t rsp, const MaskedMemory& masked) {
    MdMemoryDescriptor descriptor{};
    const MapEntry* region = FindMapEntry(maps, rsp);
    if (!region)
        return descriptor;
    uint64_t start = (rsp - 128) & ~uint64_t{15};
    if (start < region->start)
        start = region->start;
    size_t size = static_cast<size_t>(region->end - start < kStackLimit ? region->end - start : kStackLimit);
    std::vector<uint8_t> bytes(size);
    size = memory.ReadPartial(start, bytes.data(), size);
    if (size == 0 || !dump.Fits(size))
        return descriptor;
    masked.Blank(&memory, start, bytes.data(), size, '*');
    // What lies below the stack pointer is no frame's (BelowStackPointer): kept closed, as the handler keeps it.
    memset(bytes.data(), 0, std::min<size_t>(size, rsp > start ? rsp - start : 0));
    dump.Align();
    descriptor.start = start;
    descriptor.memory = {static_cast<uint32_t>(size), dump.Append(bytes.data(), size)};
    return descriptor;
}

// The ranges of the modules' writable segments (initialised data and .bss): a module is a file mapped from its
// first byte whose program headers are read from the file itself.
std::vector<std::pair<uint64_t, uint64_t>> DataSegments(const std::vector<MapEntry>& maps) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<std::string> done;
    for (const MapEntry& entry : maps) {
        if (entry.offset != 0 || entry.inode == 0 || entry.path.empty() || entry.path[0] != '/')
            continue;
        platform::FileDescriptor file(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC));
        Elf64_Ehdr header;
        if (!file || !ReadAt(file.Get(), &header, sizeof header, 0) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
            header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256)
            continue;
        std::vector<Elf64_Phdr> segments(header.e_phnum);
        if (!ReadAt(file.Get(), segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff))
            continue;
        uint64_t bias = entry.start;
        for (const Elf64_Phdr& segment : segments) {
            if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
                bias = entry.start - (segment.p_vaddr & ~uint64_t{0xFFF});
                break;
            }
        }
        for (const Elf64_Phdr& segment : segments) {
            if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) && segment.p_memsz > 0)
                ranges.emplace_back(bias + segment.p_vaddr, bias + segment.p_vaddr + segment.p_memsz);
        }
    }
    return ranges;
}

bool Overlaps(const std::vector<MdMemoryDescriptor>& ranges, uint64_t start, uint64_t end) {
    for (const MdMemoryDescriptor& range : ranges) {
        uint64_t rangeEnd = range.start + range.memory.dataSize;
        if (start < rangeEnd && range.start < end)
            return true;
    }
    return false;
}

uint64_t BootTime() {
    std::ifstream stat("/proc/stat");
    std::string word;
    while (stat >> word) {
        if (word == "btime") {
            uint64_t value = 0;
            stat >> value;
            return value;
        }
    }
    return 0;
}

MdThreadInfo ThreadInfo(pid_t process, pid_t thread, uint64_t boot, uint64_t ticks) {
    MdThreadInfo info{};
    info.threadId = static_cast<uint32_t>(thread);
    std::ifstream file("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> values;
        for (std::string value; fields >> value;)
            values.push_back(value);
        // Counted from the state, the third field of proc(5): utime 14, stime 15, starttime 22.
        auto field = [&](size_t number) -> uint64_t {
            return number - 3 < values.size() ? std::strtoull(values[number - 3].c_str(), nullptr, 10) : 0;
        };
        info.userTime = field(14) * 10000000 / ticks;
        info.kernelTime = field(15) * 10000000 / ticks;
        if (boot)
            info.createTime = (boot + kWindowsEpochOffset) * 10000000 + field(22) * 10000000 / ticks;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(thread, sizeof cpus, &cpus) == 0) {
        for (int cpu = 0; cpu < 64; ++cpu) {
            if (CPU_ISSET(cpu, &cpus))
                info.affinity |= uint64_t{1} << cpu;
        }
    }
    return info;
}

uint32_t Protection(const MapEntry& entry) {
    if (!entry.readable && !entry.writable && !entry.executable)
        return meminfo::kNoAccess;
    if (entry.executable)
        return entry.writable ? meminfo::kExecuteReadWrite : entry.readable ? meminfo::kExecuteRead : meminfo::kExecute;
    return entry.writable ? meminfo::kReadWrite : meminfo::kReadOnly;
}

// What kind of object a descriptor names, from its link text.
std::string HandleType(const std::string& target, const std::string& link) {
    if (target.rfind("socket:", 0) == 0)
        return "Socket";
    if (target.rfind("pipe:", 0) == 0)
        return "Pipe";
    if (target.rfind("anon_inode:", 0) == 0)
        return "Anonymous";
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0)
        return "File";
    if (S_ISDIR(st.st_mode))
        return "Directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "Device";
    if (S_ISFIFO(st.st_mode))
        return "Pipe";
    return "File";
}

uint32_t OpenFlags(pid_t process, const std::string& fd) {
    std::ifstream info("/proc/" + std::to_string(process) + "/fdinfo/" + fd);
    std::string word;
    while (info >> word) {
        if (word == "flags:") {
            std::string octal;
            info >> octal;
            return static_cast<uint32_t>(std::strtoul(octal.c_str(), nullptr, 8));
        }
    }
    return 0;
}

// Each descriptor with what it names; a copy of a masked value in a name (a file named after a token) blanked as
// in the report.
void AppendHandles(DumpAppender& dump, pid_t process, const MaskedMemory& masked, MdLocation& location) {
    std::string folder = "/proc/" + std::to_string(process) + "/fd";
    std::vector<MdHandleDescriptor> handles;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            unsigned long number = std::strtoul(entry->d_name, &end, 10);
            if (*end != '\0' || entry->d_name[0] == '.')
                continue;
            std::string link = folder + "/" + entry->d_name;
            char target[4096];
            ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length < 0)
                continue;
            std::string name(target, static_cast<size_t>(length));
            MdHandleDescriptor handle{};
            handle.handle = number;
            handle.typeNameRva = dump.AppendString(HandleType(name, link));
            masked.BlankCopies(reinterpret_cast<uint8_t*>(name.data()), name.size(), '*');
            handle.objectNameRva = dump.AppendString(name);
            handle.attributes = OpenFlags(process, entry->d_name);
            handle.handleCount = 1;
            handles.push_back(handle);
        }
        ::closedir(dir);
    }
    MdHandleDataHeader header{sizeof(MdHandleDataHeader), sizeof(MdHandleDescriptor),
                              static_cast<uint32_t>(handles.size()), 0};
    dump.Align();
    uint32_t at = dump.Append(&header, sizeof header);
    dump.Append(handles.data(), handles.size() * sizeof(MdHandleDescriptor));
    location = {static_cast<uint32_t>(sizeof header + handles.size() * sizeof(MdHandleDescriptor)), at};
}

// The x87 and vector registers closed, as the handler closes them: a value that passed through them (a copy, a
// comparison) may be one whose bytes the helper never learns (a variable of a frame that has returned, or one it
// cannot find), and nothing that unwinding or a frame's variables need is there.
void CloseValueRegisters(MdContextAmd64& context) {
    // FXSAVE: ST0-ST7 from byte 32, XMM0-XMM15 from byte 160, 16 bytes each.
    memset(context.floatSave + 32, 0, 16 * 8 + 16 * 16);
}

// The crash's general registers as the handler's request gives them; the x87 and vector registers closed.
void ReopenRegisters(const HelperRequest& request, MdContextAmd64& context) {
    SetGeneralRegisters(context, request.registers);
    static_assert(sizeof request.floatState == sizeof context.floatSave);
    memcpy(context.floatSave, request.floatState, sizeof context.floatSave);
    CloseValueRegisters(context);
}

// Clears each register of a context that holds a piece of a masked value in any of its forms (a copy of a secret
// goes through the registers, and one that stopped there would show it): the general ones with the frame pointer (an
// optimised build keeps what it likes in RBP) but the two that place the frame (RIP, RSP), the x87 and the vector
// registers. True when it cleared one.
bool ClearMaskedRegisters(MdContextAmd64& context, const MaskedMemory& masked) {
    bool cleared = false;
    auto clear = [&](void* value, size_t size) {
        if (masked.HoldsPiece(static_cast<const uint8_t*>(value), size)) {
            memset(value, 0, size);
            cleared = true;
        }
    };
    for (uint64_t* general :
         {&context.rax, &context.rcx, &context.rdx, &context.rbx, &context.rbp, &context.rsi, &context.rdi, &context.r8,
          &context.r9, &context.r10, &context.r11, &context.r12, &context.r13, &context.r14, &context.r15})
        clear(general, sizeof *general);
    // FXSAVE: ST0-ST7 from byte 32, XMM0-XMM15 from byte 160, 16 bytes each.
    for (size_t at = 32; at < 160 + 16 * 16; at += 16)
        clear(context.floatSave + at, 16);
    return cleared;
}

// Writes the ranges the handler wrote again from the process's memory, with the masked memory and the copies of
// masked values blanked: the handler left closed the stack bytes it could not vouch for. What cannot be read any
// more stays as the handler wrote it, and is blanked the same way.
bool RewriteWrittenRanges(int fd, const std::vector<MdMemoryDescriptor>& ranges, const RemoteMemory& memory,
                          const MaskedMemory& masked, uint64_t stackPointer, bool frameUnplaced) {
    for (const MdMemoryDescriptor& range : ranges) {
        std::vector<uint8_t> bytes(range.memory.dataSize);
        if (!ReadAt(fd, bytes.data(), bytes.size(), range.memory.rva))
            return false;
        // Below the crashed thread's stack pointer the handler's bytes stay, and all of them where its frame could
        // not be placed (KeptClosed).
        const size_t skip = frameUnplaced ? bytes.size()
                            : BelowStackPointer(range.start, stackPointer)
                                ? std::min<size_t>(bytes.size(), static_cast<size_t>(stackPointer - range.start))
                                : 0;
        if (skip < bytes.size())
            memory.ReadPartial(range.start + skip, bytes.data() + skip, bytes.size() - skip);
        masked.Blank(&memory, range.start, bytes.data(), bytes.size(), '*');
        if (::pwrite(fd, bytes.data(), bytes.size(), range.memory.rva) != static_cast<ssize_t>(bytes.size()))
            return false;
    }
    return true;
}

}  // namespace

bool CompleteMiniDump(int fd, const HelperRequest& request, const std::vector<StoppedThread>& threads,
                      const std::vector<MapEntry>& maps, const MaskedMemory& masked, bool crashedUnplaced,
                      const std::set<pid_t>& unplacedThreads, std::string& error) {
    MdHeader header{};
    if (!ReadAt(fd, &header, sizeof header, 0) || header.signature != kSignature || header.streamCount > 64) {
        error = "the minidump cannot be read";
        return false;
    }
    std::vector<MdDirectory> directory(header.streamCount);
    if (!ReadAt(fd, directory.data(), directory.size() * sizeof(MdDirectory), header.streamDirectoryRva)) {
        error = "the minidump's stream directory cannot be read";
        return false;
    }
    // The handler's thread (the crashing one) and memory ranges stay as they are.
    std::vector<MdThread> threadList;
    std::vector<MdMemoryDescriptor> ranges;
    for (const MdDirectory& stream : directory) {
        uint32_t count = 0;
        if (stream.streamType != kThreadList && stream.streamType != kMemoryList)
            continue;
        if (!ReadAt(fd, &count, sizeof count, stream.location.rva) || count > 4096)
            continue;
        if (stream.streamType == kThreadList) {
            threadList.resize(count);
            ReadAt(fd, threadList.data(), count * sizeof(MdThread), stream.location.rva + sizeof count);
        } else {
            ranges.resize(count);
            ReadAt(fd, ranges.data(), count * sizeof(MdMemoryDescriptor), stream.location.rva + sizeof count);
        }
    }
    RemoteMemory memory(request.processId);
    // The variables masked by their names, and copies of what they hold, may lie in the crashing thread's stack,
    // which the handler wrote.
    if (!RewriteWrittenRanges(fd, ranges, memory, masked, request.hasContext ? request.registers[REG_RSP] : 0,
                              crashedUnplaced)) {
        error = "the minidump could not be written";
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "the minidump cannot be read";
        return false;
    }
    DumpAppender dump(fd, static_cast<uint64_t>(st.st_size));

    // And what the handler's thread held of it in its registers, from the crash's context: the handler cleared those
    // it could not vouch for.
    for (const MdThread& thread : threadList) {
        MdContextAmd64 context;
        if (thread.context.dataSize != sizeof context || !ReadAt(fd, &context, sizeof context, thread.context.rva))
            continue;
        const bool reopened =
            request.hasContext && !crashedUnplaced && static_cast<int32_t>(thread.threadId) == request.threadId;
        if (reopened)
            ReopenRegisters(request, context);
        if (!ClearMaskedRegisters(context, masked) && !reopened)
            continue;
        if (::pwrite(fd, &context, sizeof context, thread.context.rva) != static_cast<ssize_t>(sizeof context)) {
            error = "the minidump could not be written";
            return false;
        }
    }

    for (const StoppedThread& thread : threads) {
        MdThread entry{};
        entry.threadId = static_cast<uint32_t>(thread.id);
        MdContextAmd64 context = ContextOf(thread);
        CloseValueRegisters(context);
        ClearMaskedRegisters(context, masked);
        dump.Align();
        entry.context = {sizeof context, dump.Append(&context, sizeof context)};
        if (unplacedThreads.count(thread.id) == 0)
            entry.stack = AppendStack(dump, memory, maps, thread.registers.rsp, masked);
        if (entry.stack.memory.dataSize > 0)
            ranges.push_back(entry.stack);
        threadList.push_back(entry);
    }

    // The modules' data segments, as far as they can be read.
    for (const auto& [start, end] : DataSegments(maps)) {
        if (Overlaps(ranges, start, end) || end - start > 64 * 1024 * 1024)
            continue;
        std::vector<uint8_t> bytes(end - start);
        size_t got = memory.ReadPartial(start, bytes.data(), bytes.size());
        if (got == 0 || !dump.Fits(got))
            continue;
        masked.Blank(&memory, start, bytes.data(), got, '*');
        dump.Align();
        ranges.push_back({start, {static_cast<uint32_t>(got), dump.Append(bytes.data(), got)}});
    }

    dump.Align();
    uint32_t threadCount = static_cast<uint32_t>(threadList.size());
    uint32_t at = dump.Append(&threadCount, sizeof threadCount);
    dump.Append(threadList.data(), threadList.size() * sizeof(MdThread));
    MdLocation threadLocation{static_cast<uint32_t>(sizeof threadCount + threadList.size() * sizeof(MdThread)), at};

    dump.Align();
    uint32_t rangeCount = static_cast<uint32_t>(ranges.size());
    at = dump.Append(&rangeCount, sizeof rangeCount);
    dump.Append(ranges.data(), ranges.size() * sizeof(MdMemoryDescriptor));
    MdLocation memoryLocation{static_cast<uint32_t>(sizeof rangeCount + ranges.size() * sizeof(MdMemoryDescriptor)),
                              at};

    // Thread information for every thread of the list.
    uint64_t boot = BootTime();
    long ticks = ::sysconf(_SC_CLK_TCK);
    std::vector<MdThreadInfo> infos;
    for (const MdThread& thread : threadList)
        infos.push_back(ThreadInfo(request.processId, static_cast<pid_t>(thread.threadId), boot,
                                   ticks > 0 ? static_cast<uint64_t>(ticks) : 100));
    MdThreadInfoListHeader infoHeader{sizeof(MdThreadInfoListHeader), sizeof(MdThreadInfo),
                                      static_cast<uint32_t>(infos.size())};
    dump.Align();
    at = dump.Append(&infoHeader, sizeof infoHeader);
    dump.Append(infos.data(), infos.size() * sizeof(MdThreadInfo));
    MdLocation infoLocation{static_cast<uint32_t>(sizeof infoHeader + infos.size() * sizeof(MdThreadInfo)), at};

    // The memory information, from the map.
    std::vector<MdMemoryInfo> regions;
    // A file with code mapped from it is a module image; its mappings share the allocation base of its first.
    std::map<std::string, uint64_t> images;
    for (const MapEntry& entry : maps) {
        if (entry.executable && !entry.path.empty() && entry.path[0] == '/')
            images.emplace(entry.path, 0);
    }
    for (const MapEntry& entry : maps) {
        MdMemoryInfo region{};
        auto image = images.find(entry.path);
        if (image != images.end()) {
            if (image->second == 0)
                image->second = entry.start;
            region.allocationBase = image->second;
            region.type = meminfo::kImage;
        } else {
            region.allocationBase = entry.start;
            region.type = entry.inode != 0 || entry.shared ? meminfo::kMapped : meminfo::kPrivate;
        }
        region.baseAddress = entry.start;
        region.regionSize = entry.end - entry.start;
        region.state = meminfo::kCommit;
        region.protect = Protection(entry);
        region.allocationProtect = region.protect;
        regions.push_back(region);
    }
    MdMemoryInfoListHeader regionHeader{sizeof(MdMemoryInfoListHeader), sizeof(MdMemoryInfo), regions.size()};
    dump.Align();
    at = dump.Append(&regionHeader, sizeof regionHeader);
    dump.Append(regions.data(), regions.size() * sizeof(MdMemoryInfo));
    MdLocation regionLocation{static_cast<uint32_t>(sizeof regionHeader + regions.size() * sizeof(MdMemoryInfo)), at};

    MdLocation handleLocation{};
    AppendHandles(dump, request.processId, masked, handleLocation);

    // The new directory: the handler's streams with the thread and memory lists replaced, and the new ones.
    for (MdDirectory& stream : directory) {
        if (stream.streamType == kThreadList)
            stream.location = threadLocation;
        else if (stream.streamType == kMemoryList)
            stream.location = memoryLocation;
    }
    directory.push_back({kThreadInfoList, infoLocation});
    directory.push_back({kMemoryInfoList, regionLocation});
    directory.push_back({kHandleData, handleLocation});
    dump.Align();
    uint32_t directoryAt = dump.Append(directory.data(), directory.size() * sizeof(MdDirectory));
    if (!dump.Ok() || ::fsync(fd) != 0) {
        error = "the minidump could not be written";
        return false;
    }
    header.streamCount = static_cast<uint32_t>(directory.size());
    header.streamDirectoryRva = directoryAt;
    header.flags |=
        dumptype::kWithDataSegs | dumptype::kWithHandleData | dumptype::kWithFullMemoryInfo | dumptype::kWithThreadInfo;
    if (::pwrite(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        error = "the minidump could not be written";
        return false;
    }
    return true;
}

}  // namespace errorreporting::helper
