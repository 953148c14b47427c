/*
 * Converts between the in-memory registry store (RegistryHive, RegistryNode, RegistryValue) and
 * its REGEDIT4 text. ParseRegistryText splits the text into lines and requires a REGEDIT4 header
 * line. After that, each key header sets a current node, creating subkeys through
 * RegistryNode::Child. Each value line calls SetValue on that node, and hex lists continued with
 * trailing backslashes are joined first. FormatRegistryText walks each root depth first through
 * AppendNode and AppendValue, choosing quoted text, dword: or hex forms so the bytes read back
 * unchanged. Names are matched through RegistryFold, and subkeys live in a map keyed by the folded
 * name.
 */
#include "osservices/RegistryText.h"

#include "platform/HexDigit.h"

#include <algorithm>

namespace platform {
namespace {

// Value type codes kept in RegistryValue::type; only these three get a named text form, and every
// other code is written and read as hex(type).
constexpr uint32_t kTypeSz = 1;
constexpr uint32_t kTypeBinary = 3;
constexpr uint32_t kTypeDword = 4;

// Bytes per line of a hex list before it continues on the next line, as the registry editor wraps them.
constexpr size_t kHexBytesPerLine = 25;

// Indexed by RegistryRoot's numeric value, so this order must match the enum: LocalMachine 0,
// CurrentUser 1, ClassesRoot 2.
constexpr std::string_view kRootNames[kRegistryRootCount] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER",
                                                             "HKEY_CLASSES_ROOT"};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Strips only spaces and tabs from both ends; a line's trailing '\r' is removed separately when
// ParseRegistryText splits lines.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return RegistryFold(a) == RegistryFold(b);
}

// Callers treat a negative result as a character that is not a hex digit.
int HexDigit(char c) {
    return platform::HexDigitValue(static_cast<unsigned char>(c));
}

// Parses 1 to `maxDigits` hex digits making up all of `text`.
bool ParseHexNumber(std::string_view text, size_t maxDigits, uint32_t& value) {
    // The digit limit keeps the result in range: 8 digits fill a uint32_t, 2 fill a byte. Example:
    // "1f" gives (1 << 4) | 15 = 31.
    if (text.empty() || text.size() > maxDigits)
        return false;
    value = 0;
    for (char c : text) {
        int d = HexDigit(c);
        if (d < 0)
            return false;
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

// Reads a quoted text starting at line[pos] == '"'; only \\ and \" are escapes. `pos` ends after the closing quote.
bool ParseQuoted(std::string_view line, size_t& pos, std::string& out) {
    out.clear();
    // Skips the opening quote; the caller guarantees line[pos] is '"'.
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"')
            return true;
        if (c == '\\') {
            // A backslash at the end of the line or before any other character rejects the text,
            // matching exactly what AppendQuoted writes.
            if (pos >= line.size() || (line[pos] != '\\' && line[pos] != '"'))
                return false;
            c = line[pos++];
        }
        out += c;
    }
    // Reaching the end of the line without a closing quote is malformed.
    return false;
}

// Parses "01,02,ff" (blanks allowed around the items); an empty list is no bytes.
bool ParseHexList(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    text = Trim(text);
    if (text.empty())
        return true;
    while (true) {
        // Each item runs up to the next comma; "01,,02" yields an empty item and fails, and so
        // does a trailing comma in "01,".
        size_t comma = text.find(',');
        std::string_view item = Trim(text.substr(0, comma));
        uint32_t value = 0;
        if (!ParseHexNumber(item, 2, value))
            return false;
        out.push_back(static_cast<uint8_t>(value));
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
}

// Escapes exactly the two characters ParseQuoted accepts after a backslash, so the written text
// parses back to the same bytes.
void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
}

// A REG_SZ goes out as a quoted text only when that gives back the same bytes: one terminating zero, no other
// zero, and no line break, which the line-based text cannot hold.
bool FitsQuotedText(const std::vector<uint8_t>& data) {
    // An empty REG_SZ has no terminator, so it fails here and is written as hex(1): with no bytes.
    if (data.empty() || data.back() != 0)
        return false;
    return std::none_of(data.begin(), data.end() - 1, [](uint8_t b) { return b == 0 || b == '\r' || b == '\n'; });
}

void AppendValue(std::string& out, const RegistryValue& value) {
    // The default value (empty name) is written @, the only spelling ParseRegistryText accepts for
    // it.
    if (value.name.empty()) {
        out += '@';
    } else {
        AppendQuoted(out, value.name);
    }
    out += '=';
    const std::vector<uint8_t>& data = value.data;
    if (value.type == kTypeSz && FitsQuotedText(data)) {
        // The terminating zero is left off; ParseRegistryText appends it again when reading.
        AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(data.data()), data.size() - 1));
    } else if (value.type == kTypeDword && data.size() == 4) {
        // The four bytes are read little-endian, the order ParseRegistryText stores them in; bytes
        // 78 56 34 12 give dword:12345678.
        uint32_t number = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                          static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        out += "dword:";
        // Always eight digits, most significant first, with leading zeros kept.
        for (int shift = 28; shift >= 0; shift -= 4)
            out += HexDigitChar(number >> shift, false);
    } else {
        if (value.type == kTypeBinary) {
            out += "hex:";
        } else {
            std::string type;
            // The type code is written in hex without leading zeros, built from the low digit
            // upward; type 7 gives hex(7):, and the do-while makes type 0 give hex(0):.
            uint32_t t = value.type;
            do {
                type.insert(type.begin(), HexDigitChar(t, false));
                t >>= 4;
            } while (t != 0);
            out += "hex(" + type + "):";
        }
        for (size_t i = 0; i < data.size(); ++i) {
            if (i > 0)
                out += (i % kHexBytesPerLine == 0) ? ",\\\n  " : ",";
            AppendHex(out, &data[i], 1, false);
        }
    }
    out += '\n';
}

void AppendNode(std::string& out, const std::string& path, const RegistryNode& node, bool writeEmpty) {
    // A root gets a section only when it has values (writeEmpty false), but every subkey gets one
    // even when empty, so its header alone recreates it through Child on reading.
    if (writeEmpty || !node.values.empty()) {
        out += '[' + path + "]\n";
        for (const RegistryValue& value : node.values)
            AppendValue(out, value);
        out += '\n';
    }
    // Children come in map order, that is by folded name, while the path uses each child's own
    // spelling.
    for (const auto& [folded, child] : node.children)
        AppendNode(out, path + '\\' + child->name, *child, true);
}

}  // namespace

std::string_view RegistryRootName(RegistryRoot root) {
    return kRootNames[static_cast<int>(root)];
}

// Only ASCII A to Z change; bytes of any other encoding compare exactly.
std::string RegistryFold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

RegistryValue* RegistryNode::FindValue(std::string_view valueName) {
    // Delegates to the const overload; casting away const is sound because this object is
    // non-const here.
    return const_cast<RegistryValue*>(static_cast<const RegistryNode*>(this)->FindValue(valueName));
}

const RegistryValue* RegistryNode::FindValue(std::string_view valueName) const {
    // A linear scan in creation order. The size test skips folding names that cannot match, since
    // folding keeps the length.
    std::string folded = RegistryFold(valueName);
    for (const RegistryValue& value : values) {
        if (value.name.size() == folded.size() && RegistryFold(value.name) == folded)
            return &value;
    }
    return nullptr;
}

RegistryNode* RegistryNode::FindChild(std::string_view childName) {
    auto it = children.find(RegistryFold(childName));
    return it == children.end() ? nullptr : it->second.get();
}

const RegistryNode* RegistryNode::FindChild(std::string_view childName) const {
    auto it = children.find(RegistryFold(childName));
    return it == children.end() ? nullptr : it->second.get();
}

RegistryNode& RegistryNode::Child(std::string_view childName, bool* created) {
    // try_emplace inserts an empty pointer only when the folded name is absent; the node is then
    // made with the caller's spelling, so a later lookup in another case returns that same node.
    auto [it, inserted] = children.try_emplace(RegistryFold(childName));
    if (inserted) {
        it->second = std::make_unique<RegistryNode>();
        it->second->name = std::string(childName);
    }
    if (created)
        *created = inserted;
    return *it->second;
}

void RegistryNode::SetValue(std::string_view valueName, uint32_t type, std::vector<uint8_t> data) {
    RegistryValue* value = FindValue(valueName);
    if (!value) {
        // Appending keeps values in creation order, which FormatRegistryText reproduces.
        values.emplace_back();
        value = &values.back();
        value->name = std::string(valueName);
    }
    value->type = type;
    value->data = std::move(data);
}

bool RegistryNode::EraseValue(std::string_view valueName) {
    const RegistryValue* value = FindValue(valueName);
    if (!value)
        return false;
    // Turns the pointer into an index because erase needs an iterator; later values shift down one
    // place.
    values.erase(values.begin() + (value - values.data()));
    return true;
}

bool ParseRegistryText(std::string_view text, RegistryHive& hive, std::string& error) {
    std::vector<std::string_view> lines;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    while (!text.empty()) {
        // Splits on '\n' and drops one trailing '\r', so both line-ending styles read the same. A
        // final line without '\n' is kept, and text ending in '\n' adds no extra empty line.
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }

    bool sawHeader = false;
    RegistryNode* current = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t lineNumber = i + 1;
        // Captures the line where the entry began, so an error found on a hex-list continuation
        // line still names the first line.
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        std::string_view line = Trim(lines[i]);
        // Blank lines and ';' comments are skipped even before the header. A text of only such
        // lines never sets sawHeader and returns true with the hive untouched.
        if (line.empty() || line.front() == ';')
            continue;
        if (!sawHeader) {
            if (line != "REGEDIT4")
                return fail("the text does not begin with REGEDIT4");
            sawHeader = true;
            continue;
        }

        if (line.front() == '[') {
            if (line.back() != ']')
                return fail("a key header does not end with ']'");
            // The text between the brackets, e.g. HKEY_CURRENT_USER\Software\X; its first segment
            // names the root, matched without regard to case.
            std::string_view path = line.substr(1, line.size() - 2);
            if (!path.empty() && path.front() == '-')
                return fail("a key deletion has no place in the store");
            size_t slash = path.find('\\');
            std::string_view rootName = path.substr(0, slash);
            int root = -1;
            for (int r = 0; r < kRegistryRootCount; ++r) {
                if (EqualsNoCase(rootName, kRootNames[r]))
                    root = r;
            }
            if (root < 0)
                return fail("unknown root key '" + std::string(rootName) + "'");
            current = &hive.roots[root];
            // Each further segment walks into or creates one subkey. "HKEY_CURRENT_USER\" or a
            // doubled backslash yields an empty segment and fails.
            while (slash != std::string_view::npos) {
                path.remove_prefix(slash + 1);
                slash = path.find('\\');
                std::string_view name = path.substr(0, slash);
                if (name.empty())
                    return fail("a key path has an empty name");
                current = &current->Child(name);
            }
            // The header sets the key that the following value lines belong to.
            continue;
        }

        if (!current)
            return fail("a value comes before any key");
        size_t pos = 0;
        std::string name;
        if (line.front() == '@') {
            // The default value keeps an empty name.
            pos = 1;
        } else if (line.front() == '"') {
            if (!ParseQuoted(line, pos, name))
                return fail("a value name is not a well-formed quoted text");
            if (name.empty())
                return fail("an empty value name must be written @");
        } else {
            return fail("neither a key header nor a value");
        }
        // Blanks may surround '=', as in "a" = dword:1.
        std::string_view rest = Trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=')
            return fail("a value name is not followed by '='");
        rest = Trim(rest.substr(1));

        uint32_t type = 0;
        std::vector<uint8_t> data;
        bool hexList = false;
        if (!rest.empty() && rest.front() == '"') {
            std::string content;
            size_t end = 0;
            // Anything but blanks after the closing quote is rejected.
            if (!ParseQuoted(rest, end, content) || !Trim(rest.substr(end)).empty()) {
                return fail("a text value is not a well-formed quoted text");
            }
            type = kTypeSz;
            // Stored as the text bytes plus one terminating zero, the form FitsQuotedText requires
            // to write it back as quoted text.
            data.assign(content.begin(), content.end());
            data.push_back(0);
        } else if (rest.size() >= 6 && EqualsNoCase(rest.substr(0, 6), "dword:")) {
            uint32_t number = 0;
            if (!ParseHexNumber(rest.substr(6), 8, number))
                return fail("a dword value is not 1 to 8 hex digits");
            type = kTypeDword;
            data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
                    static_cast<uint8_t>(number >> 24)};
        } else if (rest.size() >= 4 && EqualsNoCase(rest.substr(0, 4), "hex:")) {
            type = kTypeBinary;
            hexList = true;
            rest.remove_prefix(4);
        } else if (rest.size() >= 4 && EqualsNoCase(rest.substr(0, 4), "hex(")) {
            // The type inside the parentheses is 1 to 8 hex digits followed directly by ':';
            // hex(2):41,00 is type 2 with bytes 41 00.
            size_t close = rest.find(')');
            if (close == std::string_view::npos || !ParseHexNumber(rest.substr(4, close - 4), 8, type) ||
                rest.substr(close + 1, 1) != ":") {
                return fail("a hex(type) value has no well-formed type");
            }
            hexList = true;
            rest.remove_prefix(close + 2);
        } else {
            return fail("the value's data is neither a quoted text, dword: nor hex:");
        }

        if (hexList) {
            // A hex list, which continues on the next line while a line ends in a backslash.
            std::string list(Trim(rest));
            // A trailing backslash is removed and the next line, trimmed, is appended; the comma
            // written before the backslash keeps items apart.
            while (!list.empty() && list.back() == '\\') {
                list.pop_back();
                // The outer loop index advances too, so continuation lines are not read again as
                // entries.
                if (++i >= lines.size())
                    return fail("a hex list continues past the end of the text");
                list += Trim(lines[i]);
            }
            if (!ParseHexList(list, data))
                return fail("a hex list holds something other than hex bytes");
        }
        // A repeated name in one key replaces the earlier value but keeps its first spelling and
        // position.
        current->SetValue(name, type, std::move(data));
    }
    return true;
}

std::string FormatRegistryText(const RegistryHive& hive) {
    // The header and a blank line come first, then each root under its fixed name in RegistryRoot
    // order.
    std::string out = "REGEDIT4\n\n";
    for (int r = 0; r < kRegistryRootCount; ++r) {
        AppendNode(out, std::string(kRootNames[r]), hive.roots[r], false);
    }
    return out;
}

}  // namespace platform
