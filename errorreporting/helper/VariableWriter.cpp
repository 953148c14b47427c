#include "errorreporting/helper/VariableWriter.h"

#include <dwarf.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "errorreporting/SafeText.h"
#include "errorreporting/helper/ReportCompletion.h"

namespace errorreporting::helper {
namespace {

constexpr size_t kMaxValueBytes = 4096;  // what is read of one value
constexpr size_t kMaxValueText = 4095;   // what is shown of it, as a report line's buffer holds
constexpr int kMaxMemberDepth = 6;
constexpr size_t kMaxMembers = 256;
constexpr int kMaxModuleDepth = 16;
constexpr size_t kMaxMaskedString = 4096;  // what is blanked of the text a masked character pointer points to

const char* const kRegisterNames[] = {"RAX", "RDX", "RCX", "RBX", "RSI", "RDI", "RBP", "RSP", "R8",
                                      "R9",  "R10", "R11", "R12", "R13", "R14", "R15", "RIP"};

std::string RegisterName(unsigned number) {
    if (number < kDwarfGeneralRegisters)
        return kRegisterNames[number];
    if (number >= 17 && number <= 32)
        return "XMM" + std::to_string(number - 17);
    return "DWARF register " + std::to_string(number);
}

// What a variable's line says when a register that holds it, or that its place is counted from, is not known in
// the frame: the same words either way.
std::string UnknownRegisterText(unsigned number) {
    return ", Register " + RegisterName(number) + " not known in this frame";
}

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0)
        out.append(text, static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1);
}

// Where a value's bytes come from: the crashed process's memory, or bytes of its own (a register, a constant). What
// is read to be shown has the masked memory and every copy of a masked value in it blanked; a register that holds a
// piece of one is blanked whole, as the minidump clears it.
class ValueSource {
  public:
    ValueSource(const RemoteMemory& memory, uint64_t address, const MaskedMemory* masked)
        : m_Memory(&memory), m_Address(address), m_Masked(masked) {}
    ValueSource(std::vector<uint8_t> bytes, bool inRegister, const MaskedMemory* masked)
        : m_Bytes(std::move(bytes)),
          m_Masked(masked),
          m_RegisterHoldsPiece(masked && inRegister && masked->HoldsPiece(m_Bytes.data(), m_Bytes.size())) {}

    // The bytes as shown; `blanked` (may be null) is set when any of them was blanked.
    bool Read(uint64_t offset, void* out, size_t size, bool* blanked = nullptr) const {
        if (!ReadRaw(offset, out, size))
            return false;
        bool any = m_RegisterHoldsPiece;
        if (m_RegisterHoldsPiece)
            memset(out, '*', size);
        else if (m_Masked && m_Memory)
            any = m_Masked->Blank(m_Memory, m_Address + offset, static_cast<uint8_t*>(out), size, '*');
        else if (m_Masked)
            any = m_Masked->BlankCopies(static_cast<uint8_t*>(out), size, '*');
        if (blanked)
            *blanked = any;
        return true;
    }
    // The bytes as they stand, for what the value points to.
    bool ReadRaw(uint64_t offset, void* out, size_t size) const {
        if (m_Memory)
            return m_Memory->Read(m_Address + offset, out, size);
        if (offset > m_Bytes.size() || size > m_Bytes.size() - offset)
            return false;
        memcpy(out, m_Bytes.data() + offset, size);
        return true;
    }
    // Where the value lies in the process's memory; false for a value of its own (a register's, a constant).
    bool Address(uint64_t& address) const {
        address = m_Address;
        return m_Memory != nullptr;
    }

  private:
    const RemoteMemory* m_Memory = nullptr;
    uint64_t m_Address = 0;
    std::vector<uint8_t> m_Bytes;
    const MaskedMemory* m_Masked = nullptr;
    bool m_RegisterHoldsPiece = false;
};

// What writing a variable needs besides the variable: the process's memory, the table of masked memory that masked
// values go into (may be null), and whether the values are only looked for, not shown.
struct Masking {
    const RemoteMemory& memory;
    MaskedMemory* masked;
    bool findOnly;
};

bool AttributeDie(Dwarf_Die* die, unsigned name, Dwarf_Die* result) {
    Dwarf_Attribute attribute;
    return dwarf_attr_integrate(die, name, &attribute) && dwarf_formref_die(&attribute, result);
}

bool Unsigned(Dwarf_Die* die, unsigned name, Dwarf_Word& value) {
    Dwarf_Attribute attribute;
    return dwarf_attr_integrate(die, name, &attribute) && dwarf_formudata(&attribute, &value) == 0;
}

// The type of a variable or member with typedefs and qualifiers taken off; false for void.
bool PeeledType(Dwarf_Die* die, Dwarf_Die* type) {
    Dwarf_Die declared;
    if (!AttributeDie(die, DW_AT_type, &declared))
        return false;
    return dwarf_peel_type(&declared, type) == 0;
}

bool IsAggregate(int tag) {
    return tag == DW_TAG_structure_type || tag == DW_TAG_class_type || tag == DW_TAG_union_type;
}

// The basic type and the whole length in bytes of a (peeled) type; arrays give their elements' basic type.
void Shape(Dwarf_Die* type, BasicType& basic, uint64_t& length) {
    basic = BasicType::None;
    length = 0;
    Dwarf_Word size = 0;
    switch (dwarf_tag(type)) {
        case DW_TAG_base_type: {
            Dwarf_Word encoding = 0;
            Unsigned(type, DW_AT_encoding, encoding);
            Unsigned(type, DW_AT_byte_size, size);
            const char* name = dwarf_diename(type);
            bool isLong = name && strstr(name, "long") && size == 8;
            switch (encoding) {
                case DW_ATE_signed_char:
                case DW_ATE_unsigned_char:
                    basic = BasicType::Char;
                    break;
                case DW_ATE_signed:
                    basic = size == 1 ? BasicType::Char : isLong ? BasicType::Long : BasicType::Int;
                    break;
                case DW_ATE_unsigned:
                    basic = size == 1 ? BasicType::Char : isLong ? BasicType::ULong : BasicType::UInt;
                    break;
                case DW_ATE_UTF:
                    basic = size == 1 ? BasicType::Char : BasicType::UInt;
                    break;
                case DW_ATE_float:
                    basic = BasicType::Float;
                    break;
                case DW_ATE_boolean:
                    basic = BasicType::Bool;
                    break;
                default:
                    basic = BasicType::None;
                    break;
            }
            length = size;
            return;
        }
        case DW_TAG_pointer_type:
        case DW_TAG_reference_type:
        case DW_TAG_rvalue_reference_type:
        case DW_TAG_ptr_to_member_type:
            basic = BasicType::Pointer;
            length = Unsigned(type, DW_AT_byte_size, size) ? size : 8;
            return;
        case DW_TAG_enumeration_type: {
            Dwarf_Die underlying;
            if (PeeledType(type, &underlying))
                Shape(&underlying, basic, length);
            else
                basic = BasicType::Int;
            if (Unsigned(type, DW_AT_byte_size, size))
                length = size;
            return;
        }
        case DW_TAG_array_type: {
            Dwarf_Die element;
            uint64_t elementLength = 0;
            if (PeeledType(type, &element))
                Shape(&element, basic, elementLength);
            if (dwarf_aggregate_size(type, &size) == 0)
                length = size;
            if (basic == BasicType::None)
                length = 0;
            return;
        }
        default:
            if (dwarf_aggregate_size(type, &size) == 0)
                length = size;
            return;
    }
}

// A value as the report shows it. Characters show each blanked byte as '*', where a copy of a secret stands among
// them; any other value with a blanked byte shows the mask alone.
std::string ValueText(BasicType basic, uint64_t length, const ValueSource& source, uint64_t offset) {
    size_t shown = length < kMaxValueBytes ? static_cast<size_t>(length) : kMaxValueBytes;
    if (basic == BasicType::Void)
        shown = 4;
    std::vector<uint8_t> bytes(shown);
    bool blanked = false;
    if (basic != BasicType::None && !source.Read(offset, bytes.data(), shown, &blanked))
        return "Error displaying symbol";
    if (blanked && basic != BasicType::Char)
        return "********";
    std::string text = BasicTypeValue(basic, bytes.data(), static_cast<size_t>(length));
    if (text.size() > kMaxValueText)
        text.resize(kMaxValueText);
    return text;
}

std::string Tabs(int count) {
    return std::string(static_cast<size_t>(count), '\t');
}

bool IsSecret(const char* name) {
    return name && IsSecretName(name, strlen(name));
}

// The size of a character of text or a byte that a pointer's type says it points to (char, signed and unsigned char,
// std::byte, char8_t, char16_t, char32_t, wchar_t); 0 for anything else.
uint64_t TextUnit(Dwarf_Die* pointee) {
    Dwarf_Die type = *pointee;
    if (dwarf_tag(&type) == DW_TAG_enumeration_type) {
        Dwarf_Word size = 0;
        return Unsigned(&type, DW_AT_byte_size, size) && size == 1 ? 1 : 0;
    }
    Dwarf_Word encoding = 0;
    Dwarf_Word size = 0;
    if (dwarf_tag(&type) != DW_TAG_base_type || !Unsigned(&type, DW_AT_encoding, encoding) ||
        !Unsigned(&type, DW_AT_byte_size, size))
        return 0;
    const char* name = dwarf_diename(&type);
    switch (encoding) {
        case DW_ATE_signed_char:
        case DW_ATE_unsigned_char:
        case DW_ATE_UTF:
            return size == 1 || size == 2 || size == 4 ? size : 0;
        case DW_ATE_signed:
        case DW_ATE_unsigned:
            return size == 1 || (size == 4 && name && strcmp(name, "wchar_t") == 0) ? size : 0;
        default:
            return 0;
    }
}

// What a value leads to through its pointers. For a value masked by its name (a whole one), all of it: the text its
// pointers lead to, and the structures its pointers lead to with what they lead to in turn (the elements of a
// vector, what a smart pointer owns, the nodes of a map), each blanked where it lies. For any other value, only what
// a member named as a secret holds, wherever the value's pointers lead to such a member: that member is then whole.
//
// The pointers and the counts that stand beside them are gathered first, at every depth of members, each with the
// structure it is a member of, so that what a pointer leads to is bounded by what its own structure and the one
// around it say: a sibling pointer to the same kind of text or structure (a vector's end), a count (a string's
// length, a view's size), else the text's end or a single structure. The walk is bounded in depth, in the
// structures it follows and in the bytes it takes.
class HeldMemory {
  public:
    HeldMemory(MaskedMemory& masked, const RemoteMemory& memory) : m_Masked(masked), m_Memory(memory) {}

    // The value of `type` at `offset` of `source`, a member of the structure `scope`; `whole` when it is masked.
    void Walk(Dwarf_Die* type, const ValueSource& source, uint64_t offset, int scope, int depth, bool whole) {
        if (depth > kMaxHeldDepth || m_Visited > kMaxHeldMembers)
            return;
        ++m_Visited;
        const int tag = dwarf_tag(type);
        Dwarf_Die target;
        uint64_t value = 0;
        if (tag == DW_TAG_pointer_type || tag == DW_TAG_reference_type || tag == DW_TAG_rvalue_reference_type) {
            if (!PeeledType(type, &target) || !source.ReadRaw(offset, &value, sizeof value) || value == 0)
                return;
            if (uint64_t unit = TextUnit(&target)) {
                if (whole)
                    m_Pointers.push_back({value, unit, scope});
                return;
            }
            Dwarf_Word size = 0;
            if (tag == DW_TAG_pointer_type) {
                if (IsAggregate(dwarf_tag(&target)) && !dwarf_hasattr(&target, DW_AT_declaration) &&
                    dwarf_aggregate_size(&target, &size) == 0 && size > 0 && size <= kMaxHeldText)
                    AddStructure({value, target, size, scope, depth, whole});
                return;
            }
            // What a reference names is the value itself: a `const std::string& password`.
            if (dwarf_aggregate_size(&target, &size) != 0 || size == 0 || size > kMaxHeldText)
                return;
            if (whole)
                m_Masked.Add(value, value + size);
            Walk(&target, ValueSource(m_Memory, value, nullptr), 0, scope, depth + 1, whole);
            return;
        }
        if (tag == DW_TAG_base_type) {
            Dwarf_Word encoding = 0;
            Dwarf_Word size = 0;
            if (whole && Unsigned(type, DW_AT_encoding, encoding) && encoding == DW_ATE_unsigned &&
                Unsigned(type, DW_AT_byte_size, size) && size == sizeof value &&
                source.ReadRaw(offset, &value, sizeof value))
                m_Counts.push_back({value, scope});
            if (whole)
                TakeValue(type, source, offset);
            return;
        }
        if (tag == DW_TAG_array_type || tag == DW_TAG_enumeration_type) {
            if (whole)
                TakeValue(type, source, offset);
            return;
        }
        if (!IsAggregate(tag))
            return;
        const int inner = static_cast<int>(m_Parents.size());
        m_Parents.push_back(scope);
        if (const char* name = dwarf_diename(type))
            ContainerNodes(type, name, source, offset, depth, whole);
        Dwarf_Die child;
        if (dwarf_child(type, &child) != 0)
            return;
        do {
            int childTag = dwarf_tag(&child);
            if ((childTag != DW_TAG_member && childTag != DW_TAG_inheritance) ||
                dwarf_hasattr(&child, DW_AT_external) || dwarf_hasattr(&child, DW_AT_declaration) ||
                dwarf_hasattr(&child, DW_AT_bit_size))
                continue;
            Dwarf_Word memberOffset = 0;
            Dwarf_Die memberType;
            if (!Unsigned(&child, DW_AT_data_member_location, memberOffset))
                memberOffset = 0;
            if (!PeeledType(&child, &memberType))
                continue;
            // Which member of a union holds the value is not known: its numbers and characters are blanked with the
            // structure around it, never looked for elsewhere (a long string's unused buffer holds what the memory
            // held before), but its pointers are followed.
            const int memberTag = dwarf_tag(&memberType);
            if (tag == DW_TAG_union_type && (memberTag == DW_TAG_base_type || memberTag == DW_TAG_array_type ||
                                             memberTag == DW_TAG_enumeration_type))
                continue;
            // A member named as a secret is masked wherever its structure is reached from.
            const bool secret = !whole && childTag == DW_TAG_member && IsSecret(dwarf_diename(&child));
            uint64_t address = 0;
            Dwarf_Word size = 0;
            if (secret && IsAggregate(dwarf_tag(&memberType)) && source.Address(address) &&
                dwarf_aggregate_size(&memberType, &size) == 0 && size > 0)
                m_Masked.AddBlankOnly(address + offset + memberOffset, address + offset + memberOffset + size);
            Walk(&memberType, source, offset + memberOffset, inner, depth + 1, whole || secret);
        } while (dwarf_siblingof(&child, &child) == 0);
    }

    // Follows the structures the pointers lead to, and what they lead to in turn, then adds the text each pointer
    // leads to.
    void Mask() {
        for (size_t next = 0; next < m_Structures.size() && m_Taken < kMaxHeldBytes && m_Followed < kMaxStructures;
             ++next)
            FollowStructure(next);
        for (const Pointer& pointer : m_Pointers) {
            uint64_t length = TextLength(pointer);
            for (const Pointer& other : m_Pointers) {
                if (other.scope == pointer.scope && other.unit == pointer.unit && other.address > pointer.address &&
                    other.address - pointer.address <= kMaxHeldText)
                    length = std::max(length, other.address - pointer.address);
            }
            const int parent = pointer.scope >= 0 ? m_Parents[static_cast<size_t>(pointer.scope)] : -1;
            for (const Count& count : m_Counts) {
                if ((count.scope == pointer.scope || (parent >= 0 && count.scope == parent)) &&
                    count.value <= kMaxHeldText / pointer.unit)
                    length = std::max(length, count.value * pointer.unit);
            }
            if (length > 0)
                m_Masked.Add(pointer.address, pointer.address + length);
        }
    }

  private:
    static constexpr int kMaxHeldDepth = 24;
    static constexpr size_t kMaxHeldMembers = 4096;
    // The most that a pointer's text is taken to hold by what stands beside it, and the largest structure followed.
    static constexpr uint64_t kMaxHeldText = 64 * 1024;
    // The most a walk follows: structures behind pointers (elements and nodes each count), and their bytes.
    static constexpr size_t kMaxStructures = 1024;
    static constexpr uint64_t kMaxHeldBytes = 1024 * 1024;

    struct Pointer {
        uint64_t address;
        uint64_t unit;
        int scope;
    };
    struct Count {
        uint64_t value;
        int scope;
    };
    // A pointer to a structure: where it points, the structure's type and size, where the pointer stands.
    struct Structure {
        uint64_t address;
        Dwarf_Die type;
        uint64_t size;
        int scope;
        int depth;
        bool whole;
    };

    bool SameType(Dwarf_Die& a, Dwarf_Die& b) const { return dwarf_dieoffset(&a) == dwarf_dieoffset(&b); }

    // Notes a pointer to a structure, with the others of its structure. Past what the walk can follow, no more.
    void AddStructure(const Structure& structure) {
        if (m_Structures.size() >= 4 * kMaxStructures)
            return;
        m_ByScope[structure.scope].push_back(m_Structures.size());
        m_Structures.push_back(structure);
    }

    // A masked value that is no structure (a number, an array of characters) within what is walked: its bytes are
    // the value, blanked and looked for wherever they stand.
    void TakeValue(Dwarf_Die* type, const ValueSource& source, uint64_t offset) {
        uint64_t address = 0;
        Dwarf_Word size = 0;
        if (source.Address(address) && dwarf_aggregate_size(type, &size) == 0 && size > 0 && size <= kMaxHeldText)
            m_Masked.Add(address + offset, address + offset + size);
    }

    // One structure at `address`, blanked when whole, and what it leads to; false when it was taken before or the
    // walk's bounds are reached.
    bool TakeStructure(uint64_t address, Dwarf_Die type, uint64_t size, int depth, bool whole) {
        if (m_Followed >= kMaxStructures || m_Taken + size > kMaxHeldBytes ||
            !m_Seen.insert({address, dwarf_dieoffset(&type)}).second ||
            (!whole && !m_Masked.FirstSearch(address, dwarf_dieoffset(&type))))
            return false;
        ++m_Followed;
        m_Taken += size;
        if (whole)
            m_Masked.AddBlankOnly(address, address + size);
        Walk(&type, ValueSource(m_Memory, address, nullptr), 0, -1, depth + 1, whole);
        return true;
    }

    // The structures pointer `index` leads to: one, or the elements up to the next pointer of its structure to the
    // same type (a vector's start and end). A pointer that such a start stands before is an end: its elements are
    // the start's.
    void FollowStructure(size_t index) {
        Structure pointer = m_Structures[index];
        uint64_t count = 1;
        uint64_t end = UINT64_MAX;
        for (size_t k : m_ByScope[pointer.scope]) {
            Structure& other = m_Structures[k];
            if (k == index || !SameType(other.type, pointer.type))
                continue;
            const bool before = other.address < pointer.address || (other.address == pointer.address && k < index);
            if (before && (pointer.address - other.address) % pointer.size == 0 &&
                (pointer.address - other.address) / pointer.size <= kMaxStructures)
                return;
            if (!before && other.address >= pointer.address && other.address < end &&
                (other.address - pointer.address) % pointer.size == 0 &&
                (other.address - pointer.address) / pointer.size <= kMaxStructures)
                end = other.address;
        }
        if (end != UINT64_MAX)
            count = (end - pointer.address) / pointer.size;
        for (uint64_t i = 0; i < count; ++i) {
            if (!TakeStructure(pointer.address + i * pointer.size, pointer.type, pointer.size, pointer.depth,
                               pointer.whole) &&
                (m_Followed >= kMaxStructures || m_Taken >= kMaxHeldBytes))
                return;
        }
    }

    // The offset of the member `name` within `type`, looking through its members and bases.
    static bool MemberOffset(Dwarf_Die* type, const char* name, uint64_t& offset, int depth) {
        Dwarf_Die child;
        if (depth > 4 || dwarf_child(type, &child) != 0)
            return false;
        do {
            int childTag = dwarf_tag(&child);
            if (childTag != DW_TAG_member && childTag != DW_TAG_inheritance)
                continue;
            if (dwarf_hasattr(&child, DW_AT_external) || dwarf_hasattr(&child, DW_AT_declaration))
                continue;
            Dwarf_Word memberOffset = 0;
            if (!Unsigned(&child, DW_AT_data_member_location, memberOffset))
                memberOffset = 0;
            const char* childName = dwarf_diename(&child);
            if (childTag == DW_TAG_member && childName && strcmp(childName, name) == 0) {
                offset = memberOffset;
                return true;
            }
            Dwarf_Die memberType;
            uint64_t inner = 0;
            if (PeeledType(&child, &memberType) && IsAggregate(dwarf_tag(&memberType)) &&
                MemberOffset(&memberType, name, inner, depth + 1)) {
                offset = memberOffset + inner;
                return true;
            }
        } while (dwarf_siblingof(&child, &child) == 0);
        return false;
    }

    // The nodes of the standard library's node-based containers, whose node pointers name only the nodes' base: the
    // values are found where the library places them after that base, as the container's template argument says.
    struct NodeLayout {
        const char* prefix;  // the name of the container's implementation type
        int valueParameter;  // which template argument is the value
        const char* anchor;  // the member that leads to the first node
        uint64_t firstAt;    // where in that member the first node's address stands
        uint64_t links[2];   // where in a node the next nodes' addresses stand (0 for none past the first)
        size_t linkCount;
        uint64_t valueAt;  // where in a node its value starts
        bool anchorEnds;   // the anchor's own address ends the chain (a ring)
    };
    static constexpr NodeLayout kNodeLayouts[] = {
        // std::map, std::set: colour, parent, left, right; the header's parent is the root.
        {"_Rb_tree<", 1, "_M_header", 8, {16, 24}, 2, 32, false},
        // std::unordered_map, std::unordered_set: a list from the node before the first.
        {"_Hashtable<", 1, "_M_before_begin", 0, {0, 0}, 1, 8, false},
        // std::list: a ring through the header, next and previous.
        {"_List_base<", 0, "_M_node", 0, {0, 0}, 1, 16, true},
    };

    void ContainerNodes(Dwarf_Die* container, const char* name, const ValueSource& source, uint64_t offset, int depth,
                        bool whole) {
        const NodeLayout* layout = nullptr;
        for (const NodeLayout& known : kNodeLayouts) {
            if (strncmp(name, known.prefix, strlen(known.prefix)) == 0)
                layout = &known;
        }
        if (!layout)
            return;
        Dwarf_Die child;
        Dwarf_Die valueType;
        int parameter = 0;
        bool found = false;
        if (dwarf_child(container, &child) != 0)
            return;
        do {
            if (dwarf_tag(&child) == DW_TAG_template_type_parameter && parameter++ == layout->valueParameter)
                found = PeeledType(&child, &valueType);
        } while (!found && dwarf_siblingof(&child, &child) == 0);
        Dwarf_Word valueSize = 0;
        uint64_t anchor = 0;
        uint64_t first = 0;
        if (!found || dwarf_aggregate_size(&valueType, &valueSize) != 0 || valueSize == 0 || valueSize > kMaxHeldText ||
            !MemberOffset(container, layout->anchor, anchor, 0) ||
            !source.ReadRaw(offset + anchor + layout->firstAt, &first, sizeof first))
            return;
        uint64_t address = 0;
        const uint64_t end = layout->anchorEnds && source.Address(address) ? address + offset + anchor : 0;
        std::vector<uint64_t> nodes;
        if (first && first != end)
            nodes.push_back(first);
        std::unordered_set<uint64_t> seen;
        while (!nodes.empty() && seen.size() < kMaxStructures) {
            const uint64_t node = nodes.back();
            nodes.pop_back();
            uint64_t links[2] = {0, 0};
            if (!seen.insert(node).second)
                continue;
            bool linked = true;
            for (size_t k = 0; k < layout->linkCount; ++k)
                linked = linked && m_Memory.Read(node + layout->links[k], &links[k], sizeof links[k]);
            if (!linked)
                continue;
            if (whole)
                m_Masked.AddBlankOnly(node, node + layout->valueAt);
            if (!TakeStructure(node + layout->valueAt, valueType, valueSize, depth, whole) &&
                (m_Followed >= kMaxStructures || m_Taken >= kMaxHeldBytes))
                return;
            for (size_t k = 0; k < layout->linkCount; ++k) {
                if (links[k] && links[k] != end)
                    nodes.push_back(links[k]);
            }
        }
    }

    // The text up to and with its first zero character, at most kMaxMaskedString bytes.
    uint64_t TextLength(const Pointer& pointer) const {
        std::vector<uint8_t> text(kMaxMaskedString);
        size_t got = m_Memory.ReadPartial(pointer.address, text.data(), text.size());
        got -= got % pointer.unit;
        for (size_t at = 0; at < got; at += pointer.unit) {
            bool zero = true;
            for (size_t b = 0; b < pointer.unit; ++b)
                zero = zero && text[at + b] == 0;
            if (zero)
                return at + pointer.unit;
        }
        return got;
    }

    struct SeenHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& seen) const {
            return std::hash<uint64_t>()(seen.first * 31 + seen.second);
        }
    };

    MaskedMemory& m_Masked;
    const RemoteMemory& m_Memory;
    std::vector<Pointer> m_Pointers;
    std::vector<Count> m_Counts;
    std::vector<Structure> m_Structures;
    std::unordered_map<int, std::vector<size_t>> m_ByScope;  // each structure's pointers to structures
    std::vector<int> m_Parents;  // the structure each structure is a member of; -1 for the walked value's own
    std::unordered_set<std::pair<uint64_t, uint64_t>, SeenHash> m_Seen;  // structures taken, by place and type
    size_t m_Visited = 0;
    size_t m_Followed = 0;
    uint64_t m_Taken = 0;
};

// A value masked by its name is blanked where it lies in memory (`offset` of the source, the whole type), and so
// is everything it leads to through its pointers and references, at any depth of its members (HeldMemory): the text
// of a std::string, a std::string_view, a std::vector<char>, a std::unique_ptr<char[]>, a char*; the elements of a
// std::vector<std::string>, what a std::shared_ptr owns, the nodes of a std::map, a std::unordered_map, a std::list.
// The dumps' copies of that memory then show none of them, nor do the copies of what they hold.
void MaskValue(MaskedMemory* masked, const RemoteMemory& memory, Dwarf_Die* type, const ValueSource& source,
               uint64_t offset) {
    if (!masked || !type)
        return;
    uint64_t address = 0;
    Dwarf_Word size = 0;
    if (source.Address(address) && dwarf_aggregate_size(type, &size) == 0 && size > 0)
        masked->Add(address + offset, address + offset + size);
    HeldMemory held(*masked, memory);
    held.Walk(type, source, offset, -1, 0, true);
    held.Mask();
}

// A value of a plain name has masked what members named as secrets hold, wherever its pointers lead to them: a
// `Session* session` whose structure holds a `password`.
void MaskSecretMembers(MaskedMemory* masked, const RemoteMemory& memory, Dwarf_Die* type, const ValueSource& source) {
    if (!masked || !type)
        return;
    HeldMemory held(*masked, memory);
    held.Walk(type, source, 0, -1, 0, false);
    held.Mask();
}

// The members of a structure, class or union at `offset` of the source, each on a line of its own indented by
// `indent` tabs: " name, value", or " name" and its own members one level deeper. False when it has none.
bool WriteMembers(std::string& out, Dwarf_Die* type, const ValueSource& source, uint64_t offset, int indent, int depth,
                  const Masking& masking) {
    if (depth >= kMaxMemberDepth)
        return false;
    Dwarf_Die child;
    if (dwarf_child(type, &child) != 0)
        return false;
    std::vector<Dwarf_Die> members;
    do {
        int tag = dwarf_tag(&child);
        if (tag != DW_TAG_member && tag != DW_TAG_inheritance)
            continue;
        // Static members are declarations without a place in the object.
        if (dwarf_hasattr(&child, DW_AT_external) || dwarf_hasattr(&child, DW_AT_declaration))
            continue;
        members.push_back(child);
    } while (members.size() < kMaxMembers && dwarf_siblingof(&child, &child) == 0);
    if (members.empty())
        return false;
    out += kLineEnd + Tabs(indent);
    for (size_t i = 0; i < members.size(); ++i) {
        Dwarf_Die& member = members[i];
        Dwarf_Die memberType;
        bool typed = PeeledType(&member, &memberType);
        const char* name =
            dwarf_tag(&member) == DW_TAG_inheritance && typed ? dwarf_diename(&memberType) : dwarf_diename(&member);
        out += " ";
        out += name ? name : "<unnamed>";
        Dwarf_Word memberOffset = 0;
        Dwarf_Word bitSize = 0;
        bool bitField = Unsigned(&member, DW_AT_bit_size, bitSize);
        Dwarf_Word bitOffset = 0;
        if (bitField && Unsigned(&member, DW_AT_data_bit_offset, bitOffset))
            memberOffset = bitOffset / 8;
        else if (!Unsigned(&member, DW_AT_data_member_location, memberOffset))
            memberOffset = 0;
        bool blanked = false;
        if (IsSecret(name)) {
            out += ", ********";
            if (typed)
                MaskValue(masking.masked, masking.memory, &memberType, source, offset + memberOffset);
        } else if (!typed) {
            out += ", No Type";
        } else if (IsAggregate(dwarf_tag(&memberType)) &&
                   WriteMembers(out, &memberType, source, offset + memberOffset, indent + 1, depth + 1, masking)) {
            // its members are written
        } else if (masking.findOnly) {
            // no value to show
        } else if (bitField) {
            // A bit field: its bits, as a number.
            uint64_t word = 0;
            uint64_t firstBit = bitOffset % 8;
            size_t bytes = static_cast<size_t>((firstBit + bitSize + 7) / 8);
            if (bitSize == 0 || bytes > sizeof word || !source.Read(offset + memberOffset, &word, bytes, &blanked)) {
                out += ", Error displaying symbol";
            } else if (blanked) {
                out += ", ********";
            } else {
                word >>= firstBit;
                if (bitSize < 64)
                    word &= (uint64_t{1} << bitSize) - 1;
                Append(out, ", bit field, len: %" PRIu64 ", Value: %" PRIu64, static_cast<uint64_t>(bitSize), word);
            }
        } else {
            BasicType basic;
            uint64_t length;
            Shape(&memberType, basic, length);
            out += ", " + ValueText(basic, length, source, offset + memberOffset);
        }
        if (i + 1 < members.size())
            out += kLineEnd + Tabs(indent);
    }
    return true;
}

// A location: where a variable's value lives at one address.
struct Location {
    enum class Kind { Memory, Register, Value, Unknown } kind = Kind::Unknown;
    const char* where = "";  // ", Frame Relative", ", Register Relative" or nothing (a fixed address)
    uint64_t address = 0;
    unsigned reg = 0;
    std::vector<uint8_t> bytes;
    std::string why;  // Unknown: what the line says in place of the value
    // Where the frame base or RBP placed the variable: that value (the frame base, or RBP for a register-relative
    // place through it), which only the thread's stack vouches for.
    bool placedByFrame = false;
    uint64_t frameValue = 0;
};

const char* OperationName(uint8_t atom) {
    switch (atom) {
        case DW_OP_piece:
            return "DW_OP_piece";
        case DW_OP_bit_piece:
            return "DW_OP_bit_piece";
        case DW_OP_entry_value:
        case DW_OP_GNU_entry_value:
            return "DW_OP_entry_value";
        case DW_OP_implicit_pointer:
        case DW_OP_GNU_implicit_pointer:
            return "DW_OP_implicit_pointer";
        case DW_OP_form_tls_address:
        case DW_OP_GNU_push_tls_address:
            return "DW_OP_form_tls_address";
        case DW_OP_GNU_parameter_ref:
            return "DW_OP_GNU_parameter_ref";
        case DW_OP_GNU_variable_value:
            return "DW_OP_GNU_variable_value";
        default:
            return nullptr;
    }
}

std::string NotEvaluated(uint8_t atom) {
    const char* name = OperationName(atom);
    char text[96];
    if (name)
        std::snprintf(text, sizeof text, ", Location not evaluated (%s)", name);
    else
        std::snprintf(text, sizeof text, ", Location not evaluated (DWARF operation 0x%02X)", atom);
    return text;
}

bool RegisterValue(const FrameState* frame, unsigned number, uint64_t& value) {
    if (!frame || number >= kDwarfGeneralRegisters || !frame->known[number])
        return false;
    value = frame->registers[number];
    return true;
}

Location Evaluate(const RemoteMemory& memory, const Dwarf_Op* ops, size_t count, Dwarf_Addr pc, Dwarf_Addr bias,
                  Dwarf_Die* frameBase, const FrameState* frame, Dwarf_Attribute* attribute, int nesting);

// The frame base of a function at `pc`: the value its DW_AT_frame_base computes.
bool FrameBase(const RemoteMemory& memory, Dwarf_Die* function, Dwarf_Addr pc, Dwarf_Addr bias, const FrameState* frame,
               uint64_t& value, int nesting) {
    Dwarf_Attribute attribute;
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    if (!function || nesting > 2 || !dwarf_attr_integrate(function, DW_AT_frame_base, &attribute) ||
        dwarf_getlocation_addr(&attribute, pc, &ops, &count, 1) < 1)
        return false;
    Location base = Evaluate(memory, ops, count, pc, bias, nullptr, frame, &attribute, nesting + 1);
    if (base.kind == Location::Kind::Memory) {
        value = base.address;
        return true;
    }
    if (base.kind == Location::Kind::Register)
        return RegisterValue(frame, base.reg, value);
    return false;
}

Location Evaluate(const RemoteMemory& memory, const Dwarf_Op* ops, size_t count, Dwarf_Addr pc, Dwarf_Addr bias,
                  Dwarf_Die* frameBase, const FrameState* frame, Dwarf_Attribute* attribute, int nesting) {
    Location location;
    std::vector<uint64_t> stack;
    auto unknownRegister = [&](unsigned number) {
        location.kind = Location::Kind::Unknown;
        location.why = UnknownRegisterText(number);
        return location;
    };
    for (size_t i = 0; i < count; ++i) {
        const Dwarf_Op& op = ops[i];
        uint8_t atom = op.atom;
        if (atom >= DW_OP_reg0 && atom <= DW_OP_reg31) {
            if (count != 1) {
                location.why = NotEvaluated(ops[1].atom);
                return location;
            }
            location.kind = Location::Kind::Register;
            location.reg = atom - DW_OP_reg0;
            return location;
        }
        if (atom == DW_OP_regx) {
            if (count != 1) {
                location.why = NotEvaluated(ops[1].atom);
                return location;
            }
            location.kind = Location::Kind::Register;
            location.reg = static_cast<unsigned>(op.number);
            return location;
        }
        if ((atom >= DW_OP_breg0 && atom <= DW_OP_breg31) || atom == DW_OP_bregx) {
            unsigned number = atom == DW_OP_bregx ? static_cast<unsigned>(op.number) : atom - DW_OP_breg0;
            int64_t add = static_cast<int64_t>(atom == DW_OP_bregx ? op.number2 : op.number);
            uint64_t value = 0;
            if (!RegisterValue(frame, number, value))
                return unknownRegister(number);
            if (i == 0)
                location.where = ", Register Relative";
            if (number == kDwarfRbp) {
                location.placedByFrame = true;
                location.frameValue = value;
            }
            stack.push_back(value + static_cast<uint64_t>(add));
            continue;
        }
        if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
            stack.push_back(atom - DW_OP_lit0);
            continue;
        }
        switch (atom) {
            case DW_OP_addr:
                stack.push_back(op.number + bias);
                continue;
            case DW_OP_const1u:
            case DW_OP_const2u:
            case DW_OP_const4u:
            case DW_OP_const8u:
            case DW_OP_constu:
            case DW_OP_const1s:
            case DW_OP_const2s:
            case DW_OP_const4s:
            case DW_OP_const8s:
            case DW_OP_consts:
                stack.push_back(op.number);
                continue;
            case DW_OP_fbreg: {
                uint64_t base = 0;
                if (!FrameBase(memory, frameBase, pc, bias, frame, base, nesting)) {
                    location.why = ", Frame base not known in this frame";
                    return location;
                }
                if (i == 0)
                    location.where = ", Frame Relative";
                location.placedByFrame = true;
                location.frameValue = base;
                stack.push_back(base + op.number);
                continue;
            }
            case DW_OP_call_frame_cfa:
                if (!frame || !frame->haveCfa) {
                    location.why = ", Frame base not known in this frame";
                    return location;
                }
                stack.push_back(frame->cfa);
                continue;
            case DW_OP_plus_uconst:
                if (stack.empty())
                    break;
                stack.back() += op.number;
                continue;
            case DW_OP_plus:
            case DW_OP_minus: {
                if (stack.size() < 2)
                    break;
                uint64_t right = stack.back();
                stack.pop_back();
                stack.back() = atom == DW_OP_plus ? stack.back() + right : stack.back() - right;
                continue;
            }
            case DW_OP_deref: {
                uint64_t value = 0;
                if (stack.empty() || !memory.Read(stack.back(), &value, sizeof value)) {
                    location.why = ", Error displaying symbol";
                    return location;
                }
                stack.back() = value;
                continue;
            }
            case DW_OP_stack_value:
                if (stack.empty() || i + 1 != count)
                    break;
                location.kind = Location::Kind::Value;
                location.bytes.resize(sizeof(uint64_t));
                memcpy(location.bytes.data(), &stack.back(), sizeof(uint64_t));
                return location;
            case DW_OP_implicit_value: {
                Dwarf_Block block;
                if (count != 1 || !attribute || dwarf_getlocation_implicit_value(attribute, &op, &block) != 0)
                    break;
                location.kind = Location::Kind::Value;
                location.bytes.assign(block.data, block.data + block.length);
                return location;
            }
            default:
                location.why = NotEvaluated(atom);
                return location;
        }
        location.why = NotEvaluated(atom);
        return location;
    }
    if (stack.empty()) {
        if (location.why.empty())
            location.why = count > 0 ? NotEvaluated(ops[0].atom) : ", No location (optimised away)";
        return location;
    }
    location.kind = Location::Kind::Memory;
    location.address = stack.back();
    return location;
}

std::vector<uint8_t> RegisterBytes(const FrameState* frame, unsigned number, bool& known);

// A value an optimised build keeps in pieces (DW_OP_piece), each in a register, in memory or computed: its bytes put
// together, a piece that is not there (optimised away) as zeros. A piece this writer does not evaluate leaves the
// whole value unknown, with the reason.
Location Composite(const RemoteMemory& memory, const Dwarf_Op* ops, size_t count, Dwarf_Addr pc, Dwarf_Addr bias,
                   Dwarf_Die* frameBase, const FrameState* frame, Dwarf_Attribute* attribute) {
    constexpr size_t kMaxComposite = 4096;
    Location composite;
    std::vector<uint8_t> bytes;
    size_t first = 0;
    for (size_t i = 0; i < count; ++i) {
        if (ops[i].atom == DW_OP_bit_piece) {
            composite.why = NotEvaluated(ops[i].atom);
            return composite;
        }
        if (ops[i].atom != DW_OP_piece)
            continue;
        const size_t size = static_cast<size_t>(ops[i].number);
        if (size == 0 || bytes.size() + size > kMaxComposite) {
            composite.why = NotEvaluated(ops[i].atom);
            return composite;
        }
        std::vector<uint8_t> piece(size, 0);
        if (i > first) {
            Location part = Evaluate(memory, ops + first, i - first, pc, bias, frameBase, frame, attribute, 0);
            bool known = true;
            std::vector<uint8_t> got;
            switch (part.kind) {
                case Location::Kind::Register:
                    got = RegisterBytes(frame, part.reg, known);
                    break;
                case Location::Kind::Value:
                    got = std::move(part.bytes);
                    break;
                case Location::Kind::Memory:
                    got.resize(size);
                    known = memory.Read(part.address, got.data(), size);
                    break;
                case Location::Kind::Unknown:
                    known = false;
                    break;
            }
            if (!known) {
                composite.why = part.why.empty() ? ", Error displaying symbol" : part.why;
                return composite;
            }
            memcpy(piece.data(), got.data(), std::min(got.size(), size));
        }
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        first = i + 1;
    }
    composite.kind = Location::Kind::Value;
    composite.bytes = std::move(bytes);
    return composite;
}

// The location of a variable at `pc`, or the reason there is none.
Location Locate(const RemoteMemory& memory, Dwarf_Die* variable, Dwarf_Addr pc, Dwarf_Addr bias, Dwarf_Die* frameBase,
                const FrameState* frame) {
    Location location;
    Dwarf_Attribute attribute;
    if (dwarf_attr_integrate(variable, DW_AT_const_value, &attribute)) {
        location.kind = Location::Kind::Value;
        Dwarf_Block block;
        Dwarf_Sword signedValue = 0;
        Dwarf_Word value = 0;
        if (dwarf_formblock(&attribute, &block) == 0) {
            location.bytes.assign(block.data, block.data + block.length);
        } else if (dwarf_formsdata(&attribute, &signedValue) == 0) {
            location.bytes.resize(sizeof signedValue);
            memcpy(location.bytes.data(), &signedValue, sizeof signedValue);
        } else if (dwarf_formudata(&attribute, &value) == 0) {
            location.bytes.resize(sizeof value);
            memcpy(location.bytes.data(), &value, sizeof value);
        } else {
            location.kind = Location::Kind::Unknown;
            location.why = ", Constant of a form not evaluated";
        }
        return location;
    }
    if (!dwarf_attr(variable, DW_AT_location, &attribute)) {
        location.why = ", No location (optimised away)";
        return location;
    }
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    int found = dwarf_getlocation_addr(&attribute, pc, &ops, &count, 1);
    if (found < 0) {
        location.why = ", Location not evaluated (unreadable location list)";
        return location;
    }
    if (found == 0) {
        location.why = ", Not available at this address";
        return location;
    }
    for (size_t i = 0; i < count; ++i) {
        if (ops[i].atom == DW_OP_piece || ops[i].atom == DW_OP_bit_piece)
            return Composite(memory, ops, count, pc, bias, frameBase, frame, &attribute);
    }
    return Evaluate(memory, ops, count, pc, bias, frameBase, frame, &attribute, 0);
}

std::vector<uint8_t> RegisterBytes(const FrameState* frame, unsigned number, bool& known) {
    std::vector<uint8_t> bytes;
    uint64_t value = 0;
    known = true;
    if (RegisterValue(frame, number, value)) {
        bytes.resize(sizeof value);
        memcpy(bytes.data(), &value, sizeof value);
    } else if (frame && frame->floatState && number >= 17 && number <= 32) {
        const uint8_t* xmm = frame->floatState + 160 + 16 * (number - 17);
        bytes.assign(xmm, xmm + 16);
    } else {
        known = false;
    }
    return bytes;
}

}  // namespace

std::string BasicTypeValue(BasicType type, const uint8_t* bytes, size_t length) {
    std::string text;
    size_t shown = length < kMaxValueBytes ? length : kMaxValueBytes;
    auto each = [&](size_t size, auto&& print) {
        for (size_t at = 0; at + size <= shown; at += size)
            print(bytes + at);
    };
    switch (type) {
        case BasicType::None:
            return "No Type";
        case BasicType::Void: {
            uint32_t value;
            memcpy(&value, bytes, sizeof value);
            Append(text, "void, Value: %08X", value);
            return text;
        }
        case BasicType::Char:
            Append(text, "char, len: %zu, value(s): ", length);
            // Control characters would break the report's lines.
            for (size_t i = 0; i < shown; ++i)
                text += bytes[i] >= 0x20 && bytes[i] != 0x7F ? static_cast<char>(bytes[i]) : '.';
            return text;
        case BasicType::Int:
        case BasicType::UInt: {
            bool isSigned = type == BasicType::Int;
            if (length == 2 || length == 6) {
                Append(text, isSigned ? "short, len: %zu, value(s): " : "WORD, len: %zu, value(s): ", length / 2);
                each(2, [&](const uint8_t* p) {
                    uint16_t v;
                    memcpy(&v, p, sizeof v);
                    if (isSigned)
                        Append(text, "%d ", static_cast<int16_t>(v));
                    else
                        Append(text, "%u ", v);
                });
            } else {
                Append(text, isSigned ? "int, len: %zu, value(s): " : "unsigned int, len: %zu, value(s): ", length / 4);
                each(4, [&](const uint8_t* p) {
                    uint32_t v;
                    memcpy(&v, p, sizeof v);
                    if (isSigned)
                        Append(text, "%d ", static_cast<int32_t>(v));
                    else
                        Append(text, "%u ", v);
                });
            }
            return text;
        }
        case BasicType::Float:
            if (length == 4) {
                float v;
                memcpy(&v, bytes, sizeof v);
                Append(text, "float, Value: %f", static_cast<double>(v));
            } else if (length == 8) {
                double v;
                memcpy(&v, bytes, sizeof v);
                Append(text, "double, Value: %lf", v);
            } else {
                Append(text, "btFloat, len (bytes): %zu, value(s): ", length);
                each(1, [&](const uint8_t* p) { Append(text, "%02X ", *p); });
            }
            return text;
        case BasicType::Long:
        case BasicType::ULong: {
            // A long is 8 bytes here: one value each, not two halves.
            size_t size = length % 8 == 0 ? 8 : 4;
            bool isSigned = type == BasicType::Long;
            Append(text,
                   isSigned ? "long, len: %zu, value(s): " : "unsigned long, len: %zu, value(s): ", length / size);
            each(size, [&](const uint8_t* p) {
                int64_t v = 0;
                if (size == 8) {
                    memcpy(&v, p, 8);
                } else {
                    int32_t half;
                    memcpy(&half, p, 4);
                    v = isSigned ? half : static_cast<int64_t>(static_cast<uint32_t>(half));
                }
                if (isSigned)
                    Append(text, "%" PRId64 " ", v);
                else
                    Append(text, "%" PRIu64 " ", static_cast<uint64_t>(v));
            });
            return text;
        }
        case BasicType::Pointer:
            if (length == 8) {
                uint64_t v;
                memcpy(&v, bytes, sizeof v);
                Append(text, "pointer, Value: 0x%.16" PRIX64, v);
            } else {
                Append(text, "pointer, len: %zu, value(s): ", length / 8);
                each(8, [&](const uint8_t* p) {
                    uint64_t v;
                    memcpy(&v, p, sizeof v);
                    Append(text, "0x%.16" PRIX64 " ", v);
                });
            }
            return text;
        case BasicType::Bool:
            break;
    }
    return "Unknown Type";
}

bool VariableWriter::FrameBaseInStack(const FrameState* frame, uint64_t value) const {
    uint64_t rsp = 0;
    if (!m_Maps || !RegisterValue(frame, kDwarfRsp, rsp) || value < rsp || (frame->haveCfa && value > frame->cfa))
        return false;
    const MapEntry* stack = FindMapEntry(*m_Maps, rsp);
    return stack && stack == FindMapEntry(*m_Maps, value);
}

void VariableWriter::Write(std::string& out, Dwarf_Die* variable, const char* prefix, Dwarf_Addr pc, Dwarf_Addr bias,
                           Dwarf_Die* frameBase, const FrameState* frame) const {
    const char* name = dwarf_diename(variable);
    out += prefix;
    out += " ";
    out += name ? name : "<unnamed>";
    Location location = Locate(m_Memory, variable, pc, bias, frameBase, frame);
    if (location.placedByFrame && !FrameBaseInStack(frame, location.frameValue)) {
        // A frame base that is not in the thread's stack (RBP held something else at the crash) places nothing:
        // no address made from it is shown, and the thread's stack stays as the handler closed it.
        m_FrameUnplaced = true;
        out += ", Frame base outside the stack";
        if (IsSecret(name))
            out += ", ********";
        return;
    }
    std::vector<uint8_t> bytes;
    switch (location.kind) {
        case Location::Kind::Unknown:
            out += location.why;
            return;
        case Location::Kind::Register: {
            bool known = false;
            bytes = RegisterBytes(frame, location.reg, known);
            if (!known) {
                out += UnknownRegisterText(location.reg);
                return;
            }
            out += ", Register " + RegisterName(location.reg);
            break;
        }
        case Location::Kind::Value:
            out += ", Value";
            bytes = std::move(location.bytes);
            break;
        case Location::Kind::Memory:
            out += location.where;
            Append(out, ", Address: %" PRIX64, location.address);
            break;
    }
    ValueSource source = location.kind == Location::Kind::Memory
                             ? ValueSource(m_Memory, location.address, m_Masked)
                             : ValueSource(std::move(bytes), location.kind == Location::Kind::Register, m_Masked);
    Dwarf_Die type;
    bool typed = PeeledType(variable, &type);
    if (IsSecret(name)) {
        out += ", ********";
        if (typed)
            MaskValue(m_Masked, m_Memory, &type, source, 0);
        return;
    }
    if (!typed) {
        out += ", No Type";
        return;
    }
    // Looked for once, while the values are only looked for: each frame and module is looked at then.
    if (m_FindOnly)
        MaskSecretMembers(m_Masked, m_Memory, &type, source);
    if (IsAggregate(dwarf_tag(&type))) {
        if (const char* typeName = dwarf_diename(&type)) {
            out += " ";
            out += typeName;
        }
        if (WriteMembers(out, &type, source, 0, 3, 0, Masking{m_Memory, m_Masked, m_FindOnly}))
            return;
    }
    if (m_FindOnly)
        return;
    BasicType basic;
    uint64_t length;
    Shape(&type, basic, length);
    out += ", " + ValueText(basic, length, source, 0);
}

std::string FrameVariablesText(const VariableWriter& writer, Dwarf_Die* cu, Dwarf_Addr pc, Dwarf_Addr bias,
                               const FrameState& frame) {
    std::string text;
    Dwarf_Die* scopes = nullptr;
    int count = dwarf_getscopes(cu, pc, &scopes);
    if (count <= 0)
        return text;
    // The innermost function (an inlined one counts) owns the parameters; the frame base is the real function's.
    int function = -1;
    int real = -1;
    for (int i = 0; i < count; ++i) {
        int tag = dwarf_tag(&scopes[i]);
        if (function < 0 && (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine))
            function = i;
        if (tag == DW_TAG_subprogram) {
            real = i;
            break;
        }
    }
    if (function >= 0) {
        Dwarf_Die* frameBase = real >= 0 ? &scopes[real] : nullptr;
        Dwarf_Die child;
        if (dwarf_child(&scopes[function], &child) == 0) {
            do {
                if (dwarf_tag(&child) == DW_TAG_formal_parameter) {
                    writer.Write(text, &child, "   Parameter: ", pc, bias, frameBase, &frame);
                    text += kLineEnd;
                }
            } while (dwarf_siblingof(&child, &child) == 0);
        }
        // Locals from the function's own scope inwards to the block that holds the address.
        for (int i = function; i >= 0; --i) {
            if (dwarf_child(&scopes[i], &child) != 0)
                continue;
            do {
                if (dwarf_tag(&child) == DW_TAG_variable && !dwarf_hasattr(&child, DW_AT_declaration)) {
                    writer.Write(text, &child, "   Local:     ", pc, bias, frameBase, &frame);
                    text += kLineEnd;
                }
            } while (dwarf_siblingof(&child, &child) == 0);
        }
    }
    std::free(scopes);
    return text;
}

void ModuleVariableLister::AddUnit(Dwarf_Die* cu, Dwarf_Addr bias) {
    Walk(cu, bias, 0);
}

void ModuleVariableLister::Walk(Dwarf_Die* parent, Dwarf_Addr bias, int depth) {
    Dwarf_Die child;
    if (depth > kMaxModuleDepth || dwarf_child(parent, &child) != 0)
        return;
    do {
        switch (dwarf_tag(&child)) {
            case DW_TAG_variable: {
                // Only variables at a fixed address: the module's global and static data.
                Dwarf_Attribute attribute;
                Dwarf_Op* ops = nullptr;
                size_t count = 0;
                if (dwarf_hasattr(&child, DW_AT_declaration) || !dwarf_attr(&child, DW_AT_location, &attribute) ||
                    dwarf_getlocation(&attribute, &ops, &count) != 0 || count != 1 || ops[0].atom != DW_OP_addr)
                    break;
                if (!m_Seen.insert(ops[0].number + bias).second)
                    break;
                m_Writer.Write(m_Text, &child, " ", 0, bias, nullptr, nullptr);
                m_Text += kLineEnd;
                break;
            }
            case DW_TAG_namespace:
            case DW_TAG_subprogram:
            case DW_TAG_lexical_block:
                Walk(&child, bias, depth + 1);
                break;
            default:
                break;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace errorreporting::helper
