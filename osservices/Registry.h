#pragma once
// The registry: keys below the roots HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT, kept in one
// REGEDIT4 text file (see RegistryStore.h for where it lives and how it is guarded). The calls mirror the Win32
// registry functions one to one and answer with their Win32 result codes:
//
//   RegOpenKeyEx / RegCreateKeyEx   Registry::OpenKey / Registry::CreateKey (the whole missing path is created)
//   RegQueryValueEx                 Key::QueryValue (null data asks for the size only)
//   RegSetValueEx / RegDeleteValue  Key::SetValue / Key::DeleteValue
//   RegDeleteKey / RegDeleteTree    Registry::DeleteKey / Registry::DeleteTree
//   RegEnumKeyEx / RegEnumValue     Key::EnumKey / Key::EnumValue
//   RegCloseKey                     Key::Close, or the Key going out of scope
//
// Results: 0 success, 2 key or value not found, 5 access denied (the store was refused, the key was not opened
// for the access, or a key to delete has subkeys), 6 the key is not open, 13 malformed store or a value of
// another type than a typed helper reads, 87 invalid parameter, 234 more data (the buffer is too small; the
// size needed is still given), 259 no more items, 1018 the key was deleted since it was opened.
//
// An open key reads the snapshot of the store taken when it was opened; writes made through it (or through
// CreateKey/DeleteKey on it as the parent) refresh that snapshot, Refresh takes a new one. Every write is one
// read-modify-write transaction on the store. Key and value names compare without regard to case; subkeys are
// enumerated in name order, values in the order they were created.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "osservices/RegistryText.h"

namespace platform {

class Registry {
  public:
    using Root = RegistryRoot;

    // Value types, by their Win32 numbers.
    static constexpr uint32_t kNone = 0;
    static constexpr uint32_t kSz = 1;
    static constexpr uint32_t kExpandSz = 2;
    static constexpr uint32_t kBinary = 3;
    static constexpr uint32_t kDword = 4;
    static constexpr uint32_t kMultiSz = 7;

    // Access rights, by their Win32 bits. The 32/64-bit view flags are accepted and mean nothing here.
    static constexpr uint32_t kQueryValue = 0x0001;
    static constexpr uint32_t kSetValue = 0x0002;
    static constexpr uint32_t kCreateSubKey = 0x0004;
    static constexpr uint32_t kEnumerateSubKeys = 0x0008;
    static constexpr uint32_t kNotify = 0x0010;
    static constexpr uint32_t kWow64_64Key = 0x0100;
    static constexpr uint32_t kWow64_32Key = 0x0200;
    static constexpr uint32_t kRead = 0x20019;
    static constexpr uint32_t kWrite = 0x20006;
    static constexpr uint32_t kAllAccess = 0xF003F;

    // Limits of names, as Win32 has them.
    static constexpr size_t kMaxKeyNameLength = 255;
    static constexpr size_t kMaxValueNameLength = 16383;

    // An open key. Movable, not copyable; closed when it goes out of scope. Several threads may read and write
    // through one Key at once; closing or replacing it must wait until they are done, as with any handle.
    class Key {
      public:
        Key();
        ~Key();
        Key(Key&& other) noexcept;
        Key& operator=(Key&& other) noexcept;
        Key(const Key&) = delete;
        Key& operator=(const Key&) = delete;

        bool IsOpen() const { return m_State != nullptr; }
        void Close();
        Root GetRoot() const;
        // The key's path below its root, as it was opened.
        std::string Path() const;

        // Takes a fresh snapshot of the store.
        uint32_t Refresh();

        // RegQueryValueEx: `type` (may be null) receives the type. With null `data` only the size is given;
        // otherwise `size` holds the buffer's size and receives the data's size, and a buffer too small gives
        // 234 and copies nothing. A text's size counts its terminating zero.
        uint32_t QueryValue(std::string_view name, uint32_t* type, void* data, uint32_t* size) const;
        // REG_SZ or REG_EXPAND_SZ (not expanded), up to its first zero.
        uint32_t QueryString(std::string_view name, std::string& text) const;
        // REG_DWORD of 4 bytes.
        uint32_t QueryDword(std::string_view name, uint32_t& value) const;
        // The bytes of a value of any type.
        uint32_t QueryBinary(std::string_view name, std::vector<uint8_t>& data) const;
        // REG_MULTI_SZ: the texts up to the empty one that ends the list.
        uint32_t QueryMultiString(std::string_view name, std::vector<std::string>& texts) const;

        // RegSetValueEx: stores `size` bytes of `data` exactly as given, with any type number.
        uint32_t SetValue(std::string_view name, uint32_t type, const void* data, uint32_t size);
        // The text with its terminating zero, as REG_SZ or, when asked, REG_EXPAND_SZ.
        uint32_t SetString(std::string_view name, std::string_view text, uint32_t type = kSz);
        uint32_t SetDword(std::string_view name, uint32_t value);
        uint32_t SetBinary(std::string_view name, const void* data, uint32_t size);
        // Each text with its zero, then the empty text's zero. A text may not hold a zero itself (87).
        uint32_t SetMultiString(std::string_view name, const std::vector<std::string>& texts);
        uint32_t DeleteValue(std::string_view name);

        // RegEnumKeyEx and RegEnumValue over the snapshot: 259 once `index` is past the last item.
        uint32_t EnumKey(uint32_t index, std::string& name) const;
        uint32_t EnumValue(uint32_t index, std::string& name, uint32_t& type, std::vector<uint8_t>& data) const;

        struct State;  // defined where the key is implemented

      private:
        friend class Registry;
        std::unique_ptr<State> m_State;
    };

    // Opens an existing key of the store's published copy (RegistryStore.h), for reading only: what a user who may
    // not read the store may learn. 3 (path not found) when there is no copy.
    static uint32_t OpenPublishedKey(Root root, std::string_view path, Key& key);
    // Opens an existing key; an empty path opens the root (or, below a parent, the parent again). On failure
    // `key` is closed.
    static uint32_t OpenKey(Root root, std::string_view path, uint32_t access, Key& key);
    static uint32_t OpenKey(const Key& parent, std::string_view path, uint32_t access, Key& key);
    // Opens a key, creating it and every missing key on its path; `created` (may be null) tells whether the
    // key itself was made. Below a parent, the parent must be open for kCreateSubKey.
    static uint32_t CreateKey(Root root, std::string_view path, uint32_t access, Key& key, bool* created = nullptr);
    static uint32_t CreateKey(const Key& parent, std::string_view path, uint32_t access, Key& key,
                              bool* created = nullptr);
    // Deletes a key without subkeys (one with subkeys gives 5); a root cannot be deleted (87).
    static uint32_t DeleteKey(Root root, std::string_view path);
    static uint32_t DeleteKey(const Key& parent, std::string_view path);
    // Deletes a key with everything below it. Below a parent, an empty path empties the parent of its values
    // and subkeys and keeps it, as RegDeleteTree does; a root cannot be deleted or emptied (87).
    static uint32_t DeleteTree(Root root, std::string_view path);
    static uint32_t DeleteTree(const Key& parent, std::string_view path);

  private:
    static uint32_t DeleteThrough(const Key& parent, std::string_view path, bool tree);
};

}  // namespace platform
