#pragma once
// What this process has mapped, read from /proc/self/maps at the moment of a crash: every region, and the ELF
// modules (the program and its shared libraries) with their build-ids, which are read from the notes of the
// mapped program headers. Also the lookups the report makes in a module's file: the section and the symbol that
// hold an address, and a symbol's bytes. Everything here may run in a fatal-signal handler: fixed tables, no
// allocation, guarded memory reads and plain file reads.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/FileDescriptor.h"

namespace errorreporting {

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxRegions = 8192;
constexpr size_t kMaxModules = 512;
constexpr size_t kMaxBuildId = 64;

struct MemoryRegion {
    uintptr_t start;
    uintptr_t end;
    bool readable;
    bool writable;
    bool executable;
};

struct ModuleInfo {
    uintptr_t base;      // where the file's first byte is mapped
    uintptr_t end;       // the end of its last mapping
    uintptr_t loadBias;  // what is added to the file's virtual addresses
    char path[kMaxPath];
    bool pathWhole;  // false when the path was cut or the file was deleted: the file is not opened
    uint8_t buildId[kMaxBuildId];
    size_t buildIdSize;
};

struct ProcessMap {
    MemoryRegion regions[kMaxRegions];
    size_t regionCount;
    ModuleInfo modules[kMaxModules];
    size_t moduleCount;
};

// Fills `map` from /proc/self/maps; false when the file cannot be read.
bool LoadProcessMap(ProcessMap& map);

const MemoryRegion* FindRegion(const ProcessMap& map, uintptr_t address);
const ModuleInfo* FindModule(const ProcessMap& map, uintptr_t address);

// A module file's ELF headers, opened for the lookups below. Closes its descriptor when it goes.
class ElfFile {
  public:
    // False when the file cannot be opened or is not a 64-bit ELF file.
    bool Open(const char* path);
    bool IsOpen() const { return m_Fd.IsOpen(); }

    // The allocated section that holds the virtual address `address` (file terms): its name and the offset.
    bool FindSection(uint64_t address, char* name, size_t nameSize, uint64_t& offset);
    // The symbol that holds `address`, else the nearest function of unknown size before it; from .symtab, else
    // .dynsym.
    bool FindSymbol(uint64_t address, char* name, size_t nameSize, uint64_t& displacement);
    // The data of the named data symbol as stored in the file, when it is at most `size` bytes; returns the count
    // (0 when there is no such symbol).
    size_t ReadSymbolData(const char* symbol, char* out, size_t size);

  private:
    struct Section;
    bool ReadSection(uint16_t index, Section& section);
    bool ReadName(uint64_t tableOffset, uint64_t tableSize, uint32_t nameOffset, char* name, size_t nameSize);
    bool SymbolTable(Section& symbols, Section& strings);

    platform::FileDescriptor m_Fd;
    uint64_t m_SectionOffset = 0;
    uint16_t m_SectionCount = 0;
    uint16_t m_SectionNames = 0;
};

// The four numbers of the file version marker that our own binaries carry; false for other files.
bool ReadFileVersion(const char* path, uint32_t version[4]);

}  // namespace errorreporting
