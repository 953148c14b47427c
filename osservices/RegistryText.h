#pragma once
// The registry store in memory (roots, keys, values) and its text form, REGEDIT4 as the registry editor writes it.
// Key and value names compare without regard to case and keep the case they were created with.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegistryRoot : uint8_t { LocalMachine = 0, CurrentUser = 1, ClassesRoot = 2 };
constexpr int kRegistryRootCount = 3;

// "HKEY_LOCAL_MACHINE" and its siblings, as the section headers of the text name them.
std::string_view RegistryRootName(RegistryRoot root);

// The form in which names are compared: ASCII letters lower-cased, every other byte kept.
std::string RegistryFold(std::string_view name);

// One value; the empty name is the key's default value ("@" in the text).
struct RegistryValue {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// One key: its name as created, its values in the order they were created, its subkeys by folded name (which
// is also the order in which they are enumerated).
struct RegistryNode {
    std::string name;
    std::vector<RegistryValue> values;
    std::map<std::string, std::unique_ptr<RegistryNode>> children;

    RegistryValue* FindValue(std::string_view valueName);
    const RegistryValue* FindValue(std::string_view valueName) const;
    RegistryNode* FindChild(std::string_view childName);
    const RegistryNode* FindChild(std::string_view childName) const;
    // The subkey of that name, created when missing; `created` is set when it was.
    RegistryNode& Child(std::string_view childName, bool* created = nullptr);
    // Sets a value, keeping the name's first spelling when it exists already.
    void SetValue(std::string_view valueName, uint32_t type, std::vector<uint8_t> data);
    bool EraseValue(std::string_view valueName);
};

struct RegistryHive {
    RegistryNode roots[kRegistryRootCount];

    RegistryNode& Root(RegistryRoot root) { return roots[static_cast<int>(root)]; }
    const RegistryNode& Root(RegistryRoot root) const { return roots[static_cast<int>(root)]; }
};

// Reads a store's text into `hive` (which should be empty). A text that holds nothing but blank lines and
// comments is an empty store. On a malformed text returns false and describes the first fault, with its line,
// in `error`.
bool ParseRegistryText(std::string_view text, RegistryHive& hive, std::string& error);

// The text of a store: "REGEDIT4", then one section per key, depth first, subkeys in enumeration order. Every
// byte of every value survives a round trip through ParseRegistryText.
std::string FormatRegistryText(const RegistryHive& hive);

}  // namespace platform
