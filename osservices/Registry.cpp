/*
 * Gives registry keys that read from a snapshot of the registry store and write through store
 * transactions, with results as Win32 codes. A key's state holds its root, its split path, the
 * access it was opened with and a shared, unchanging hive; every read resolves the path again in
 * that hive, so a key removed by others shows as kKeyDeleted. Each change runs through
 * UpdateRegistryStore, after which the changing key, or the parent it went through, takes the hive
 * as written as its new snapshot. Keys of the published copy load that copy instead and refuse
 * deletes. Two mutexes split the work: changeMutex orders a key's loads and changes, while mutex
 * only guards the snapshot pointer, so readers never wait for a store write.
 */
#include "osservices/Registry.h"

#include <cstring>
#include <functional>
#include <mutex>

#include "osservices/RegistryStore.h"
#include "platform/ErrorText.h"

namespace platform {

// Lives behind the key's unique_ptr, so a move hands it over; a closed or never-opened key has
// none, and then ReadNode, ChangeNode and Refresh answer kInvalidHandle.
struct Registry::Key::State {
    mutable std::mutex mutex;  // guards the snapshot pointer
    // Held across every store access that ends in a new snapshot, so a slower one never puts back an older one.
    mutable std::mutex changeMutex;
    Root root = Root::LocalMachine;
    // The names from the root, already split and checked by SplitPath, so none holds a backslash
    // and Path() can join them and split them again.
    std::vector<std::string> path;
    // The rights asked for at open; each read or change needs all of its bits here, e.g.
    // QueryValue needs kQueryValue, while SetValue and DeleteValue need kSetValue.
    uint32_t access = 0;
    bool published = false;  // a key of the published copy, which it reads afresh too
    // A hive shared with other holders; readers copy the pointer under mutex and keep that copy
    // while they walk it, so a change that swaps in a new hive cannot free the nodes they are
    // reading.
    std::shared_ptr<const RegistryHive> snapshot;
};

namespace {

using Path = std::vector<std::string>;

bool HasLineBreakOrZero(std::string_view name) {
    // The explicit length 3 keeps the zero in the set of refused bytes, where a plain C string
    // literal would end before it.
    return name.find_first_of(std::string_view("\0\r\n", 3)) != name.npos;
}

// Splits "A\B\C" into its names. One trailing backslash is allowed; an empty name anywhere else is not.
uint32_t SplitPath(std::string_view text, Path& parts) {
    parts.clear();
    // An empty path names the root itself and gives no parts; a lone backslash does not, because
    // removing it leaves an empty first name.
    if (text.empty())
        return win32::kSuccess;
    if (text.back() == '\\')
        text.remove_suffix(1);
    while (true) {
        size_t slash = text.find('\\');
        std::string_view name = text.substr(0, slash);
        // For example "A\B\" gives {A, B}, while "A\\B" has an empty second name and fails, and so
        // does any path that starts with a backslash.
        if (name.empty() || name.size() > Registry::kMaxKeyNameLength || HasLineBreakOrZero(name)) {
            return win32::kInvalidParameter;
        }
        parts.emplace_back(name);
        if (slash == std::string_view::npos)
            return win32::kSuccess;
        text.remove_prefix(slash + 1);
    }
}

// A value name must fit on one line of the store.
bool IsValidValueName(std::string_view name) {
    return name.size() <= Registry::kMaxValueNameLength && !HasLineBreakOrZero(name);
}

// Walks one child per name from the root's node; a missing child anywhere gives null, which
// callers turn into kFileNotFound or kKeyDeleted.
const RegistryNode* Resolve(const RegistryHive& hive, Registry::Root root, const Path& path) {
    const RegistryNode* node = &hive.Root(root);
    for (const std::string& name : path) {
        node = node->FindChild(name);
        if (!node)
            return nullptr;
    }
    return node;
}

RegistryNode* Resolve(RegistryHive& hive, Registry::Root root, const Path& path) {
    // Shares the walk with the const overload for updates that must change the node they find; the
    // hive passed in is itself non-const.
    return const_cast<RegistryNode*>(Resolve(static_cast<const RegistryHive&>(hive), root, path));
}

std::vector<uint8_t> Bytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A null data pointer only arrives with size 0, because SetValue refuses null data with a
    // non-zero size before calling this.
    return size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + size);
}

// The text of a string value's bytes: up to the first zero.
std::string TextOf(const std::vector<uint8_t>& data, size_t from = 0) {
    // For example bytes 'a','b',0,'c' give "ab"; bytes with no zero give everything from `from` to
    // the end.
    size_t end = from;
    while (end < data.size() && data[end] != 0)
        ++end;
    return std::string(data.begin() + static_cast<std::ptrdiff_t>(from),
                       data.begin() + static_cast<std::ptrdiff_t>(end));
}

// Key removes a key only when it has no subkeys, Tree removes it with everything below it, and
// Contents empties a key but keeps it.
enum class Deletion { Key, Tree, Contents };

uint32_t Delete(Registry::Root root, const Path& path, Deletion how, std::shared_ptr<const RegistryHive>* result) {
    // The root itself is never deleted, so an empty path is refused before the store is touched.
    // On success `result` gets the hive as written, which DeleteThrough makes the parent's
    // snapshot.
    if (path.empty())
        return win32::kInvalidParameter;
    return UpdateRegistryStore(
        [&](RegistryHive& hive, bool& changed) {
            RegistryNode* parent = Resolve(hive, root, Path(path.begin(), path.end() - 1));
            if (!parent)
                return win32::kFileNotFound;
            // Children are keyed by the RegistryFold form of a name, so the last name is folded
            // before the lookup.
            auto it = parent->children.find(RegistryFold(path.back()));
            if (it == parent->children.end())
                return win32::kFileNotFound;
            RegistryNode& node = *it->second;
            // Contents on a key that already has no values and no subkeys reports no change.
            if (how == Deletion::Contents) {
                changed = !node.values.empty() || !node.children.empty();
                node.values.clear();
                node.children.clear();
                return win32::kSuccess;
            }
            // As Win32 does, a key that still has subkeys is only deleted as a tree.
            if (how == Deletion::Key && !node.children.empty())
                return win32::kAccessDenied;
            // Erasing the parent's entry takes the whole subtree with it, which is what Tree
            // needs.
            parent->children.erase(it);
            changed = true;
            return win32::kSuccess;
        },
        result);
}

}  // namespace

// --- Key ---

Registry::Key::Key() = default;
Registry::Key::~Key() = default;
Registry::Key::Key(Key&& other) noexcept = default;
Registry::Key& Registry::Key::operator=(Key&& other) noexcept = default;

void Registry::Key::Close() {
    // Only this key's hold on its snapshot goes; other keys keep theirs.
    m_State.reset();
}

Registry::Root Registry::Key::GetRoot() const {
    return m_State ? m_State->root : Root::LocalMachine;
}

std::string Registry::Key::Path() const {
    std::string text;
    if (!m_State)
        return text;
    for (const std::string& name : m_State->path) {
        if (!text.empty())
            text += '\\';
        text += name;
    }
    return text;
}

// Reloads the whole store, or the published copy for a published key, and keeps it even when the
// key's node is gone; the key stays open and answers kKeyDeleted until the key exists again.
uint32_t Registry::Key::Refresh() {
    if (!m_State)
        return win32::kInvalidHandle;
    // Held across the load so that a refresh cannot replace a newer snapshot that a change through
    // this key installs at the same time.
    std::lock_guard<std::mutex> serial(m_State->changeMutex);
    std::shared_ptr<const RegistryHive> hive;
    uint32_t code = m_State->published ? LoadPublishedRegistry(hive) : LoadRegistryStore(hive);
    if (code != win32::kSuccess)
        return code;
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->snapshot = std::move(hive);
    return Resolve(*m_State->snapshot, m_State->root, m_State->path) ? win32::kSuccess : win32::kKeyDeleted;
}

namespace {

// The key's node in its snapshot, for a read that needs `access`; `hold` keeps the snapshot alive.
uint32_t ReadNode(const std::unique_ptr<Registry::Key::State>& state, uint32_t access, const RegistryNode*& node,
                  std::shared_ptr<const RegistryHive>& hold) {
    if (!state)
        return win32::kInvalidHandle;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Every asked-for bit must be present in the key's access, not just one of them.
        if ((state->access & access) != access)
            return win32::kAccessDenied;
        hold = state->snapshot;
    }
    // node points into the hive that `hold` keeps alive, so callers must keep `hold` for as long
    // as they use node or anything inside it.
    node = Resolve(*hold, state->root, state->path);
    return node ? win32::kSuccess : win32::kKeyDeleted;
}

uint32_t ReadValue(const std::unique_ptr<Registry::Key::State>& state, std::string_view name,
                   const RegistryValue*& value, std::shared_ptr<const RegistryHive>& hold) {
    const RegistryNode* node = nullptr;
    uint32_t code = ReadNode(state, Registry::kQueryValue, node, hold);
    if (code != win32::kSuccess)
        return code;
    value = node->FindValue(name);
    // A missing value gives kFileNotFound; a key that is gone from the snapshot has already given
    // kKeyDeleted.
    return value ? win32::kSuccess : win32::kFileNotFound;
}

// One transaction on the key's node in the store; on success the key's snapshot becomes the store as written.
uint32_t ChangeNode(const std::unique_ptr<Registry::Key::State>& state, uint32_t access,
                    const std::function<uint32_t(RegistryNode&, bool&)>& change) {
    if (!state)
        return win32::kInvalidHandle;
    // Orders this key's changes, so each resulting snapshot is installed in the order the store
    // applied them.
    std::lock_guard<std::mutex> serial(state->changeMutex);
    Registry::Root root;
    Path path;
    {
        // root and path are copied out so the store transaction runs without holding mutex, and
        // readers are not blocked meanwhile.
        std::lock_guard<std::mutex> lock(state->mutex);
        if ((state->access & access) != access)
            return win32::kAccessDenied;
        root = state->root;
        path = state->path;
    }
    std::shared_ptr<const RegistryHive> after;
    uint32_t code = UpdateRegistryStore(
        [&](RegistryHive& hive, bool& changed) {
            // The node is found in the store's current hive, not in the key's snapshot; a key
            // deleted meanwhile gives kKeyDeleted without calling `change`.
            RegistryNode* node = Resolve(hive, root, path);
            return node ? change(*node, changed) : win32::kKeyDeleted;
        },
        &after);
    // On failure the key keeps its old snapshot.
    if (code == win32::kSuccess) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->snapshot = std::move(after);
    }
    return code;
}

}  // namespace

uint32_t Registry::Key::QueryValue(std::string_view name, uint32_t* type, void* data, uint32_t* size) const {
    // Data without a size to check it against is refused; with neither data nor size, only the
    // type is reported.
    if (data && !size)
        return win32::kInvalidParameter;
    const RegistryValue* value = nullptr;
    std::shared_ptr<const RegistryHive> hold;
    uint32_t code = ReadValue(m_State, name, value, hold);
    if (code != win32::kSuccess)
        return code;
    if (type)
        *type = value->type;
    const auto needed = static_cast<uint32_t>(value->data.size());
    if (data) {
        // When the buffer is too small nothing is copied, and the size needed comes back, e.g. a
        // size of 4 for an 8-byte value becomes 8 with kMoreData.
        if (*size < needed) {
            *size = needed;
            return win32::kMoreData;
        }
        if (needed > 0)
            std::memcpy(data, value->data.data(), needed);
    }
    if (size)
        *size = needed;
    return win32::kSuccess;
}

// Copies the bytes of a value of any type, without checking the type.
uint32_t Registry::Key::QueryBinary(std::string_view name, std::vector<uint8_t>& data) const {
    const RegistryValue* value = nullptr;
    std::shared_ptr<const RegistryHive> hold;
    uint32_t code = ReadValue(m_State, name, value, hold);
    if (code == win32::kSuccess)
        data = value->data;
    return code;
}

uint32_t Registry::Key::QueryString(std::string_view name, std::string& text) const {
    const RegistryValue* value = nullptr;
    std::shared_ptr<const RegistryHive> hold;
    uint32_t code = ReadValue(m_State, name, value, hold);
    if (code != win32::kSuccess)
        return code;
    // Only kSz and kExpandSz are accepted; the text stops at the first zero, so the terminator
    // SetString stores is not part of it, and an expandable string comes back unexpanded.
    if (value->type != kSz && value->type != kExpandSz)
        return win32::kInvalidData;
    text = TextOf(value->data);
    return win32::kSuccess;
}

uint32_t Registry::Key::QueryDword(std::string_view name, uint32_t& number) const {
    const RegistryValue* value = nullptr;
    std::shared_ptr<const RegistryHive> hold;
    uint32_t code = ReadValue(m_State, name, value, hold);
    if (code != win32::kSuccess)
        return code;
    // Exactly four bytes, read little-endian: 01 02 00 00 gives 0x201, which is 513.
    if (value->type != kDword || value->data.size() != 4)
        return win32::kInvalidData;
    const std::vector<uint8_t>& b = value->data;
    number = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
             static_cast<uint32_t>(b[3]) << 24;
    return win32::kSuccess;
}

uint32_t Registry::Key::QueryMultiString(std::string_view name, std::vector<std::string>& texts) const {
    const RegistryValue* value = nullptr;
    std::shared_ptr<const RegistryHive> hold;
    uint32_t code = ReadValue(m_State, name, value, hold);
    if (code != win32::kSuccess)
        return code;
    if (value->type != kMultiSz)
        return win32::kInvalidData;
    texts.clear();
    // Texts are read one after another up to each zero, and the empty text at the closing double
    // zero ends the list; "a\0bc\0\0" gives {"a", "bc"}. Data that lacks the final zero still
    // stops at its end.
    for (size_t pos = 0; pos < value->data.size();) {
        std::string text = TextOf(value->data, pos);
        if (text.empty())
            break;
        pos += text.size() + 1;
        texts.push_back(std::move(text));
    }
    return win32::kSuccess;
}

uint32_t Registry::Key::SetValue(std::string_view name, uint32_t type, const void* data, uint32_t size) {
    // The name is checked before the store is touched, and the bytes are copied out of the
    // caller's buffer before the transaction.
    if (!IsValidValueName(name) || (!data && size > 0))
        return win32::kInvalidParameter;
    std::vector<uint8_t> bytes = Bytes(data, size);
    return ChangeNode(m_State, kSetValue, [&](RegistryNode& node, bool& changed) {
        node.SetValue(name, type, bytes);
        // Reported as a change even when the same value is written again, so every set counts as a
        // write.
        changed = true;
        return win32::kSuccess;
    });
}

uint32_t Registry::Key::SetString(std::string_view name, std::string_view text, uint32_t type) {
    if (type != kSz && type != kExpandSz)
        return win32::kInvalidParameter;
    // The stored size counts the terminating zero, so "ab" takes 3 bytes.
    std::string data(text);
    return SetValue(name, type, data.c_str(), static_cast<uint32_t>(data.size() + 1));
}

uint32_t Registry::Key::SetDword(std::string_view name, uint32_t value) {
    // Little-endian, the order QueryDword reads back: 513 becomes 01 02 00 00.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return SetValue(name, kDword, bytes, sizeof bytes);
}

uint32_t Registry::Key::SetBinary(std::string_view name, const void* data, uint32_t size) {
    return SetValue(name, kBinary, data, size);
}

uint32_t Registry::Key::SetMultiString(std::string_view name, const std::vector<std::string>& texts) {
    std::string data;
    for (const std::string& text : texts) {
        // An empty text or a zero inside one would end the list early when it is read back.
        if (text.empty() || text.find('\0') != std::string::npos)
            return win32::kInvalidParameter;
        data += text;
        data += '\0';
    }
    // The closing zero ends the list: {"a", "bc"} becomes a\0bc\0\0, which is 6 bytes, and an
    // empty list is a single zero byte that reads back as no texts.
    data += '\0';
    return SetValue(name, kMultiSz, data.data(), static_cast<uint32_t>(data.size()));
}

uint32_t Registry::Key::DeleteValue(std::string_view name) {
    // A missing value gives kFileNotFound and reports no change.
    return ChangeNode(m_State, kSetValue, [&](RegistryNode& node, bool& changed) {
        changed = node.EraseValue(name);
        return changed ? win32::kSuccess : win32::kFileNotFound;
    });
}

// Needs kEnumerateSubKeys. The index counts in the children map's own order, and std::next steps
// there one child at a time; each call reads the snapshot the key holds at that moment, so a
// change through this key between calls can shift the indices.
uint32_t Registry::Key::EnumKey(uint32_t index, std::string& name) const {
    const RegistryNode* node = nullptr;
    std::shared_ptr<const RegistryHive> hold;
    uint32_t code = ReadNode(m_State, kEnumerateSubKeys, node, hold);
    if (code != win32::kSuccess)
        return code;
    if (index >= node->children.size())
        return win32::kNoMoreItems;
    // Returns the name as it is stored in the node, not the folded key of the map.
    name = std::next(node->children.begin(), index)->second->name;
    return win32::kSuccess;
}

uint32_t Registry::Key::EnumValue(uint32_t index, std::string& name, uint32_t& type, std::vector<uint8_t>& data) const {
    const RegistryNode* node = nullptr;
    std::shared_ptr<const RegistryHive> hold;
    uint32_t code = ReadNode(m_State, kQueryValue, node, hold);
    if (code != win32::kSuccess)
        return code;
    if (index >= node->values.size())
        return win32::kNoMoreItems;
    // Values are indexed directly in their stored order; this needs kQueryValue rather than
    // kEnumerateSubKeys.
    const RegistryValue& value = node->values[index];
    name = value.name;
    type = value.type;
    data = value.data;
    return win32::kSuccess;
}

// --- Registry ---

namespace {

// The parent's root and its path joined with `path`; the parent must be open.
uint32_t Below(const Registry::Key& parent, std::string_view path, Registry::Root& root, Path& parts,
               bool* empty = nullptr) {
    // For example, a parent at "Software\A" and a path of "B\C" give {Software, A, B, C}; `empty`
    // tells DeleteThrough that the subpath named the parent itself.
    if (!parent.IsOpen())
        return win32::kInvalidHandle;
    Path below;
    uint32_t code = SplitPath(path, below);
    if (code != win32::kSuccess)
        return code;
    if (empty)
        *empty = below.empty();
    root = parent.GetRoot();
    code = SplitPath(parent.Path(), parts);
    parts.insert(parts.end(), below.begin(), below.end());
    return code;
}

uint32_t Open(Registry::Root root, const Path& path, uint32_t access, std::unique_ptr<Registry::Key::State>& out,
              bool published = false) {
    std::shared_ptr<const RegistryHive> hive;
    uint32_t code = published ? LoadPublishedRegistry(hive) : LoadRegistryStore(hive);
    if (code != win32::kSuccess)
        return code;
    // out is only set on success; callers move it into the key anyway, so a failed open leaves the
    // key closed.
    if (!Resolve(*hive, root, path))
        return win32::kFileNotFound;
    out = std::make_unique<Registry::Key::State>();
    out->root = root;
    out->path = path;
    out->access = access;
    out->published = published;
    out->snapshot = std::move(hive);
    return win32::kSuccess;
}

uint32_t Create(Registry::Root root, const Path& path, uint32_t access, std::unique_ptr<Registry::Key::State>& out,
                bool* created) {
    // An existing key is only opened, so reaching one needs no write access to the store.
    uint32_t code = Open(root, path, access, out);
    // Any error other than a missing key, such as a failed load, is returned as it is, without
    // trying to create.
    if (code != win32::kFileNotFound) {
        if (code == win32::kSuccess && created)
            *created = false;
        return code;
    }
    // made is overwritten at each level, so it ends up telling whether the last key was new, while
    // changed collects whether any level was made.
    bool made = false;
    std::shared_ptr<const RegistryHive> after;
    code = UpdateRegistryStore(
        [&](RegistryHive& hive, bool& changed) {
            RegistryNode* node = &hive.Root(root);
            changed = false;
            for (const std::string& name : path) {
                node = &node->Child(name, &made);
                changed = changed || made;
            }
            return win32::kSuccess;
        },
        &after);
    if (code != win32::kSuccess)
        return code;
    out = std::make_unique<Registry::Key::State>();
    out->root = root;
    out->path = path;
    out->access = access;
    // The new key's snapshot is the hive as written, so it sees itself without another load; it is
    // never a published key.
    out->snapshot = std::move(after);
    if (created)
        *created = made;
    return win32::kSuccess;
}

}  // namespace

uint32_t Registry::OpenPublishedKey(Root root, std::string_view path, Key& key) {
    Path parts;
    std::unique_ptr<Key::State> state;
    uint32_t code = SplitPath(path, parts);
    if (code == win32::kSuccess)
        code = Open(root, parts, kRead, state, true);
    key.m_State = std::move(state);
    return code;
}

uint32_t Registry::OpenKey(Root root, std::string_view path, uint32_t access, Key& key) {
    Path parts;
    std::unique_ptr<Key::State> state;
    uint32_t code = SplitPath(path, parts);
    if (code == win32::kSuccess)
        code = Open(root, parts, access, state);
    // The key is overwritten even on failure, which closes any key it held before.
    key.m_State = std::move(state);
    return code;
}

uint32_t Registry::OpenKey(const Key& parent, std::string_view path, uint32_t access, Key& key) {
    Root root;
    Path parts;
    std::unique_ptr<Key::State> state;
    uint32_t code = Below(parent, path, root, parts);
    // Below a key of the published copy, only the copy is read.
    const bool published = code == win32::kSuccess && parent.m_State->published;
    if (code == win32::kSuccess)
        code = Open(root, parts, published ? kRead : access, state, published);
    key.m_State = std::move(state);
    return code;
}

uint32_t Registry::CreateKey(Root root, std::string_view path, uint32_t access, Key& key, bool* created) {
    Path parts;
    std::unique_ptr<Key::State> state;
    uint32_t code = SplitPath(path, parts);
    if (code == win32::kSuccess)
        code = Create(root, parts, access, state, created);
    key.m_State = std::move(state);
    return code;
}

uint32_t Registry::CreateKey(const Key& parent, std::string_view path, uint32_t access, Key& key, bool* created) {
    Root root;
    Path parts;
    std::unique_ptr<Key::State> state;
    uint32_t code = Below(parent, path, root, parts);
    // The check uses the parent's access, not the access asked for the new key.
    if (code == win32::kSuccess && (parent.m_State->access & kCreateSubKey) == 0)
        code = win32::kAccessDenied;
    if (code == win32::kSuccess) {
        // Holding the parent's changeMutex orders this snapshot update with the parent's own
        // changes.
        std::lock_guard<std::mutex> serial(parent.m_State->changeMutex);
        code = Create(root, parts, access, state, created);
        if (code == win32::kSuccess) {
            std::lock_guard<std::mutex> lock(parent.m_State->mutex);
            // The parent shares the new key's snapshot, so it sees the subkey at once.
            parent.m_State->snapshot = state->snapshot;
        }
    }
    key.m_State = std::move(state);
    return code;
}

uint32_t Registry::DeleteKey(Root root, std::string_view path) {
    Path parts;
    uint32_t code = SplitPath(path, parts);
    // Deletes by root only change the store; open keys keep their snapshots until they Refresh or
    // change something.
    return code == win32::kSuccess ? Delete(root, parts, Deletion::Key, nullptr) : code;
}

uint32_t Registry::DeleteTree(Root root, std::string_view path) {
    Path parts;
    uint32_t code = SplitPath(path, parts);
    // An empty path is refused here by Delete, whereas a DeleteTree below a parent with an empty
    // path empties the parent.
    return code == win32::kSuccess ? Delete(root, parts, Deletion::Tree, nullptr) : code;
}

uint32_t Registry::DeleteKey(const Key& parent, std::string_view path) {
    return DeleteThrough(parent, path, false);
}

uint32_t Registry::DeleteTree(const Key& parent, std::string_view path) {
    return DeleteThrough(parent, path, true);
}

uint32_t Registry::DeleteThrough(const Key& parent, std::string_view path, bool tree) {
    Root root;
    Path parts;
    bool empty = false;
    uint32_t code = Below(parent, path, root, parts, &empty);
    if (code != win32::kSuccess)
        return code;
    if (parent.m_State->published)
        return win32::kAccessDenied;  // the copy is only read
    std::lock_guard<std::mutex> serial(parent.m_State->changeMutex);
    std::shared_ptr<const RegistryHive> after;
    // With tree, an empty subpath empties the parent itself, e.g. DeleteTree(key, "") leaves key
    // with no values and no subkeys; without tree, an empty subpath names the parent's own key.
    Deletion how = !tree ? Deletion::Key : empty ? Deletion::Contents : Deletion::Tree;
    code = Delete(root, parts, how, &after);
    if (code == win32::kSuccess) {
        // The parent sees the store as its own change left it.
        std::lock_guard<std::mutex> lock(parent.m_State->mutex);
        parent.m_State->snapshot = std::move(after);
    }
    return code;
}

}  // namespace platform
