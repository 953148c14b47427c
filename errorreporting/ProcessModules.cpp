/*
 * Builds a picture of this process's memory from /proc/self/maps. Each mapping becomes a region
 * with read, write and execute flags. A file mapped from offset zero whose memory holds a 64-bit
 * ELF header starts a module, and later mappings of the same path extend its end. The headers in
 * each module's mapped memory give its load bias and GNU build-id. ElfFile reads a module's file
 * on disk through pread to name the section or symbol at an address and to read an object's bytes
 * by symbol name, which ReadFileVersion uses to parse a four-part version.
 */
#include "errorreporting/ProcessModules.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "errorreporting/SafeIo.h"
#include "errorreporting/SafeText.h"

namespace errorreporting {
namespace {

// Bounds the stack array in ReadMappedHeaders; an ELF with more program headers is skipped,
// keeping the base as bias and no build-id.
constexpr uint16_t kMaxProgramHeaders = 128;
// Symbols fetched per pread in FindSymbol and ReadSymbolData: 128 entries of 24 bytes, 3 KiB of
// stack each time.
constexpr size_t kSymbolsPerRead = 128;

// Only the magic and the 64-bit class are checked; byte order and machine are not.
bool IsElf64(const Elf64_Ehdr& header) {
    return memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64;
}

// Parses "start-end perms offset dev inode path" of one maps line.
bool ParseMapsLine(const char* line, size_t length, uintptr_t& start, uintptr_t& end, const char*& perms,
                   uint64_t& offset, uint64_t& inode, const char*& path) {
    // Example: "7f00-7f10 r-xp 00001000 08:01 1234 /lib/x.so" gives start 0x7f00, end 0x7f10,
    // perms "r-xp", offset 0x1000, inode 1234 and path "/lib/x.so".
    const char* p = line;
    const char* stop = line + length;
    uint64_t value = 0;
    if (!ParseUnsigned(&p, stop, value, 16) || p >= stop || *p != '-')
        return false;
    start = value;
    ++p;
    // Requiring six bytes from the space guarantees the four permission characters and the space
    // after them, which the next lines read without further bounds checks.
    if (!ParseUnsigned(&p, stop, value, 16) || p + 6 > stop || *p != ' ')
        return false;
    end = value;
    perms = ++p;
    p += 4;
    if (*p++ != ' ' || !ParseUnsigned(&p, stop, offset, 16) || p >= stop || *p++ != ' ')
        return false;
    while (p < stop && *p != ' ')  // device
        ++p;
    while (p < stop && *p == ' ')
        ++p;
    // Inode 0 marks a mapping not backed by a file, which LoadProcessMap uses to end a module.
    if (!ParseUnsigned(&p, stop, inode, 10))
        return false;
    while (p < stop && *p == ' ')
        ++p;
    path = p;
    return true;
}

// Finds the load bias and the build-id of a module from its mapped ELF and program headers.
void ReadMappedHeaders(ModuleInfo& module) {
    // Defaults that stand when the headers cannot be read: no bias beyond the base and no
    // build-id.
    module.loadBias = module.base;
    module.buildIdSize = 0;
    Elf64_Ehdr header;
    if (!ReadOwnMemoryWhole(module.base, &header, sizeof header) || !IsElf64(header) ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders)
        return;
    Elf64_Phdr headers[kMaxProgramHeaders];
    size_t bytes = sizeof(Elf64_Phdr) * header.e_phnum;
    // The program headers are read at base + e_phoff, taking their file offset as an offset into
    // the mapping that starts at file offset zero.
    if (!ReadOwnMemoryWhole(module.base + header.e_phoff, headers, bytes))
        return;
    bool biasFound = false;
    for (uint16_t i = 0; i < header.e_phnum && !biasFound; ++i) {
        if (headers[i].p_type == PT_LOAD && headers[i].p_offset == 0) {
            // Example: a non-PIE executable mapped at 0x400000 whose first PT_LOAD has p_vaddr
            // 0x400000 gets bias 0; the page rounding matches a p_vaddr that is not page-aligned.
            module.loadBias = module.base - (headers[i].p_vaddr & ~static_cast<uint64_t>(0xFFF));
            biasFound = true;
        }
    }
    for (uint16_t i = 0; i < header.e_phnum && module.buildIdSize == 0; ++i) {
        const Elf64_Phdr& note = headers[i];
        if (note.p_type != PT_NOTE)
            continue;
        // Only the first 2048 bytes of each note segment are searched; a build-id further in is
        // missed.
        alignas(8) unsigned char notes[2048];
        size_t size = note.p_filesz < sizeof notes ? note.p_filesz : sizeof notes;
        size = ReadOwnMemory(module.loadBias + note.p_vaddr, notes, size);
        size_t align = note.p_align == 8 ? 8 : 4;
        size_t at = 0;
        while (at + sizeof(Elf64_Nhdr) <= size) {
            Elf64_Nhdr entry;
            memcpy(&entry, notes + at, sizeof entry);
            size_t nameAt = at + sizeof entry;
            // Name and description are padded to the alignment: with align 4, namesz 4 and descsz
            // 20, descAt is at + 16 and next is at + 36.
            size_t descAt = nameAt + ((entry.n_namesz + align - 1) & ~(align - 1));
            size_t next = descAt + ((entry.n_descsz + align - 1) & ~(align - 1));
            // Stops at an entry that overruns what was read; next <= at catches sizes so large
            // that the sum wraps.
            if (descAt > size || next > size || next <= at)
                break;
            // The first GNU build-id that fits kMaxBuildId ends both loops.
            if (entry.n_type == NT_GNU_BUILD_ID && entry.n_namesz == 4 && memcmp(notes + nameAt, "GNU", 4) == 0 &&
                entry.n_descsz > 0 && entry.n_descsz <= kMaxBuildId) {
                memcpy(module.buildId, notes + descAt, entry.n_descsz);
                module.buildIdSize = entry.n_descsz;
                break;
            }
            at = next;
        }
    }
}

}  // namespace

// Counts are cleared first so that a map that cannot be opened leaves an empty map.
bool LoadProcessMap(ProcessMap& map) {
    map.regionCount = 0;
    map.moduleCount = 0;
    platform::FileDescriptor fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    static LineReader reader;  // 8 KiB: kept off the signal stack
    reader.Reset(fd.Get());
    const char* line;
    size_t length;
    ModuleInfo* current = nullptr;
    while (reader.Next(line, length)) {
        uintptr_t start, end;
        const char* perms;
        const char* path;
        uint64_t offset, inode;
        if (!ParseMapsLine(line, length, start, end, perms, offset, inode, path))
            continue;
        // Regions past kMaxRegions are dropped, but module detection goes on for the rest of the
        // file.
        if (map.regionCount < kMaxRegions) {
            map.regions[map.regionCount++] = {start, end, perms[0] == 'r', perms[1] == 'w', perms[2] == 'x'};
        }
        // An anonymous or special mapping breaks the chain, so a later mapping of the same file at
        // a non-zero offset starts nothing and is not added to the module.
        if (*path != '/' || inode == 0) {
            current = nullptr;
            continue;
        }
        if (current && offset != 0 && strcmp(current->path, path) == 0) {
            if (end > current->end)
                current->end = end;
            continue;
        }
        // A new module starts where a file is mapped from its first byte and holds an ELF header.
        current = nullptr;
        Elf64_Ehdr header;
        // A module needs offset zero, a free slot and a readable 64-bit ELF header in its own
        // memory.
        if (offset != 0 || map.moduleCount >= kMaxModules || !ReadOwnMemoryWhole(start, &header, sizeof header) ||
            !IsElf64(header))
            continue;
        ModuleInfo& module = map.modules[map.moduleCount++];
        module.base = start;
        module.end = end;
        size_t pathLength = strlen(path);
        // pathWhole is false when the path was cut to fit.
        module.pathWhole = CopyText(module.path, sizeof module.path, path);
        static const char kDeleted[] = " (deleted)";
        // A deleted file's path may now name another file or none, so it is marked not whole and
        // MiniDump does not read a version from it.
        if (pathLength >= sizeof kDeleted - 1 && strcmp(path + pathLength - (sizeof kDeleted - 1), kDeleted) == 0)
            module.pathWhole = false;
        ReadMappedHeaders(module);
        current = &module;
    }
    return true;
}

// Linear scan with the end exclusive; the first region containing the address wins.
const MemoryRegion* FindRegion(const ProcessMap& map, uintptr_t address) {
    for (size_t i = 0; i < map.regionCount; ++i) {
        if (address >= map.regions[i].start && address < map.regions[i].end)
            return &map.regions[i];
    }
    return nullptr;
}

const ModuleInfo* FindModule(const ProcessMap& map, uintptr_t address) {
    for (size_t i = 0; i < map.moduleCount; ++i) {
        if (address >= map.modules[i].base && address < map.modules[i].end)
            return &map.modules[i];
    }
    return nullptr;
}

struct ElfFile::Section {
    Elf64_Shdr header;
};

bool ElfFile::Open(const char* path) {
    m_Fd.Reset();  // the one held is closed first, as a crash may be near the descriptor limit
    m_Fd.Reset(::open(path, O_RDONLY | O_CLOEXEC));
    if (!m_Fd)
        return false;
    Elf64_Ehdr header;
    if (::pread(m_Fd.Get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) || !IsElf64(header) ||
        header.e_shentsize != sizeof(Elf64_Shdr)) {
        m_Fd.Reset();
        return false;
    }
    // The header fields are kept so that later lookups read single section headers by pread
    // instead of holding a table.
    m_SectionOffset = header.e_shoff;
    m_SectionCount = header.e_shnum;  // 0 also for the extended numbering, which then finds nothing
    m_SectionNames = header.e_shstrndx;
    return true;
}

bool ElfFile::ReadSection(uint16_t index, Section& section) {
    if (index >= m_SectionCount)
        return false;
    // Example: with e_shoff 0x2000, section 3 is read at 0x2000 + 3 * 64 = 0x20C0.
    off_t at = static_cast<off_t>(m_SectionOffset + static_cast<uint64_t>(index) * sizeof(Elf64_Shdr));
    return ::pread(m_Fd.Get(), &section.header, sizeof section.header, at) ==
           static_cast<ssize_t>(sizeof section.header);
}

// Reads at most nameSize - 1 bytes and terminates after what was read, so a longer name comes back
// cut; example: table size 40, nameOffset 30, nameSize 128 reads 10 bytes.
bool ElfFile::ReadName(uint64_t tableOffset, uint64_t tableSize, uint32_t nameOffset, char* name, size_t nameSize) {
    if (nameSize == 0 || nameOffset >= tableSize)
        return false;
    uint64_t available = tableSize - nameOffset;
    size_t want = available < nameSize - 1 ? static_cast<size_t>(available) : nameSize - 1;
    ssize_t got = ::pread(m_Fd.Get(), name, want, static_cast<off_t>(tableOffset + nameOffset));
    if (got <= 0)
        return false;
    name[got] = '\0';
    // An empty name counts as a failure.
    return name[0] != '\0';
}

// The address is compared with sh_addr, so it must be in the file's own virtual addresses, not the
// process's.
bool ElfFile::FindSection(uint64_t address, char* name, size_t nameSize, uint64_t& offset) {
    if (!m_Fd)
        return false;
    Section names;
    if (!ReadSection(m_SectionNames, names))
        return false;
    // Section 0 is the null section; only allocated, non-empty sections are searched, and the
    // first containing one is returned.
    for (uint16_t i = 1; i < m_SectionCount; ++i) {
        Section section;
        if (!ReadSection(i, section))
            return false;
        const Elf64_Shdr& h = section.header;
        if (!(h.sh_flags & SHF_ALLOC) || h.sh_size == 0 || address < h.sh_addr || address - h.sh_addr >= h.sh_size)
            continue;
        offset = address - h.sh_addr;
        if (!ReadName(names.header.sh_offset, names.header.sh_size, h.sh_name, name, nameSize))
            CopyText(name, nameSize, "?");
        return true;
    }
    return false;
}

// The full symbol table is preferred over the dynamic one; sh_link gives the matching string
// table.
bool ElfFile::SymbolTable(Section& symbols, Section& strings) {
    for (uint32_t wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
        for (uint16_t i = 1; i < m_SectionCount; ++i) {
            if (ReadSection(i, symbols) && symbols.header.sh_type == wanted &&
                symbols.header.sh_entsize == sizeof(Elf64_Sym) &&
                ReadSection(static_cast<uint16_t>(symbols.header.sh_link), strings))
                return true;
        }
    }
    return false;
}

// A symbol containing the address ends the search; failing one, the nearest preceding function of
// unknown size is named.
bool ElfFile::FindSymbol(uint64_t address, char* name, size_t nameSize, uint64_t& displacement) {
    Section symbols, strings;
    if (!m_Fd || !SymbolTable(symbols, strings))
        return false;
    uint64_t count = symbols.header.sh_size / sizeof(Elf64_Sym);
    Elf64_Sym best{};
    bool exact = false;
    bool found = false;
    Elf64_Sym chunk[kSymbolsPerRead];
    for (uint64_t first = 0; first < count && !exact; first += kSymbolsPerRead) {
        uint64_t n = count - first < kSymbolsPerRead ? count - first : kSymbolsPerRead;
        off_t at = static_cast<off_t>(symbols.header.sh_offset + first * sizeof(Elf64_Sym));
        if (::pread(m_Fd.Get(), chunk, n * sizeof(Elf64_Sym), at) != static_cast<ssize_t>(n * sizeof(Elf64_Sym)))
            return false;
        for (uint64_t i = 0; i < n; ++i) {
            const Elf64_Sym& s = chunk[i];
            int type = ELF64_ST_TYPE(s.st_info);
            if (s.st_shndx == SHN_UNDEF || s.st_value == 0 || s.st_value > address ||
                (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE))
                continue;
            // Example: st_value 0x1000, st_size 0x40, address 0x1030 is contained, giving
            // displacement 0x30.
            if (address - s.st_value < s.st_size) {
                best = s;
                exact = true;
                found = true;
                break;
            }
            // A function of unknown size may reach the address; one whose size is known and ends before it
            // does not, and naming it would mislead.
            if (type == STT_FUNC && s.st_size == 0 && (!found || s.st_value > best.st_value)) {
                best = s;
                found = true;
            }
        }
    }
    if (!found || !ReadName(strings.header.sh_offset, strings.header.sh_size, best.st_name, name, nameSize))
        return false;
    displacement = address - best.st_value;
    return true;
}

// Returns the bytes read from the file for the first data object of that name that fits `size`, or
// 0.
size_t ElfFile::ReadSymbolData(const char* symbol, char* out, size_t size) {
    Section symbols, strings;
    if (!m_Fd || !SymbolTable(symbols, strings))
        return 0;
    size_t symbolLength = strlen(symbol);
    uint64_t count = symbols.header.sh_size / sizeof(Elf64_Sym);
    Elf64_Sym chunk[kSymbolsPerRead];
    for (uint64_t first = 0; first < count; first += kSymbolsPerRead) {
        uint64_t n = count - first < kSymbolsPerRead ? count - first : kSymbolsPerRead;
        off_t at = static_cast<off_t>(symbols.header.sh_offset + first * sizeof(Elf64_Sym));
        if (::pread(m_Fd.Get(), chunk, n * sizeof(Elf64_Sym), at) != static_cast<ssize_t>(n * sizeof(Elf64_Sym)))
            return 0;
        for (uint64_t i = 0; i < n; ++i) {
            const Elf64_Sym& s = chunk[i];
            // Only data objects that fit the caller's buffer are worth reading the name of.
            if (ELF64_ST_TYPE(s.st_info) != STT_OBJECT || s.st_shndx == SHN_UNDEF || s.st_size == 0 || s.st_size > size)
                continue;
            char name[128];
            if (!ReadName(strings.header.sh_offset, strings.header.sh_size, s.st_name, name, sizeof name) ||
                strlen(name) != symbolLength || memcmp(name, symbol, symbolLength) != 0)
                continue;
            Section holder;
            // A matching symbol whose section is unreadable, has no file bytes (SHT_NOBITS) or
            // does not hold it ends the search with 0.
            if (!ReadSection(s.st_shndx, holder) || holder.header.sh_type == SHT_NOBITS ||
                s.st_value < holder.header.sh_addr || s.st_value - holder.header.sh_addr >= holder.header.sh_size)
                return 0;
            size_t want = static_cast<size_t>(s.st_size);
            off_t from = static_cast<off_t>(holder.header.sh_offset + (s.st_value - holder.header.sh_addr));
            ssize_t got = ::pread(m_Fd.Get(), out, want, from);
            // A short read returns fewer than st_size bytes.
            return got > 0 ? static_cast<size_t>(got) : 0;
        }
    }
    return 0;
}

// Reads the marker object into a buffer that keeps a byte for the terminator and expects a fixed
// prefix, then four comma-separated numbers, each at most UINT32_MAX.
bool ReadFileVersion(const char* path, uint32_t version[4]) {
    ElfFile file;
    if (!file.Open(path))
        return false;
    char text[128];
    size_t size = file.ReadSymbolData("tarvik_file_version_marker", text, sizeof text - 1);
    text[size] = '\0';
    // The tag is compared in two parts so that this file does not carry it whole.
    const char* p = text;
    if (strncmp(p, "TARVIK-FILE-", 12) != 0 || strncmp(p + 12, "VERSION:", 8) != 0)
        return false;
    // Skips the 12 + 8 prefix characters.
    p += 20;
    const char* end = text + strlen(text);
    for (int part = 0; part < 4; ++part) {
        uint64_t value = 0;
        if (!ParseUnsigned(&p, end, value) || value > UINT32_MAX)
            return false;
        version[part] = static_cast<uint32_t>(value);
        // Text after the fourth number is ignored; on failure `version` may be partly written.
        if (part < 3 && (p >= end || *p++ != ','))
            return false;
    }
    return true;
}

}  // namespace errorreporting
