#pragma once
// A small DOM over libxml2, standing in for the XML document object the programs read and write their
// configuration with. Parsing never touches the network, never loads a DTD or an external entity and never prints:
// the parser's first error is kept in the document for the caller to report.
//
// Paths are our own walk, not XPath: "TARVIK/POP3/Outbound" is a chain of element names (or "*"), each step a
// child of the previous one. SelectSingleNode gives the first match in document order (the first element of what
// SelectNodes gives), so a later sibling is tried when an earlier one lacks the rest of the path.
#include "platform/ReplaceFile.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace platform {

// What the parser reported. `code` is libxml2's error number (xmlParserErrors), `line` and `column` count from 1
// (0 when unknown), `message` is the reason without its line feed.
struct XmlParseError {
    int code = 0;
    long line = 0;
    long column = 0;
    std::string message;
};

// Whether a text can be held by a document: UTF-8 in its shortest forms of characters that XML 1.0 allows (TAB,
// LF, CR and everything from U+0020 on, except the surrogates, U+FFFE and U+FFFF). No other control character, no
// zero byte: a document holding one is no XML any reader takes.
bool IsXmlText(std::string_view text);

// A light handle on an element of an XmlDocument; valid while the document lives. A default one is "no node".
class XmlNode {
  public:
    XmlNode() = default;
    explicit XmlNode(_xmlNode* node) : m_Node(node) {}

    explicit operator bool() const { return m_Node != nullptr; }
    _xmlNode* Raw() const { return m_Node; }

    std::string Name() const;
    // The text of the element and its descendants, as the document holds it (UTF-8, references resolved).
    std::string Text() const;
    // The attribute's value, or nothing when the element has no such attribute.
    std::optional<std::string> Attribute(const std::string& name) const;
    // The child elements in document order.
    std::vector<XmlNode> Children() const;

    // Paths relative to this element.
    XmlNode SelectSingleNode(std::string_view path) const;
    std::vector<XmlNode> SelectNodes(std::string_view path) const;

    // Writer side. Texts and values are taken as they are and escaped on saving; names must be XML names and all
    // texts IsXmlText, or the call fails (no node / false).
    XmlNode AddElement(const std::string& name, const std::string& text = std::string());
    bool SetAttribute(const std::string& name, const std::string& value);
    bool SetText(const std::string& text);

  private:
    _xmlNode* m_Node = nullptr;
};

class XmlDocument {
  public:
    // The largest file LoadFile reads: files read here are configuration, not archives. SaveFile writes nothing
    // larger.
    static constexpr size_t kMaxFileSize = 64 * 1024 * 1024;

    XmlDocument();
    ~XmlDocument();
    XmlDocument(XmlDocument&& other) noexcept;
    XmlDocument& operator=(XmlDocument&& other) noexcept;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Parse a file or a text; false on failure, with GetParseError filled. A previous document is dropped. The file
    // is opened through its folder as FolderFile.h says: a symbolic link, a file with a second name or one of
    // another user than root, this process's and the folder's owner is not read (XML_IO_LOAD_ERROR, the reason in
    // the message).
    bool LoadFile(const std::string& path);
    bool LoadMemory(std::string_view text);
    const XmlParseError& GetParseError() const { return m_Error; }
    bool IsLoaded() const { return m_Doc != nullptr; }

    XmlNode Root() const;
    // Paths from the document node: the first step names the root element.
    XmlNode SelectSingleNode(std::string_view path) const;
    std::vector<XmlNode> SelectNodes(std::string_view path) const;

    // Writer side: a new empty document holding only its root element.
    XmlNode CreateRoot(const std::string& name);
    // Whether a saved document begins with its XML declaration. Without it the text is the root element alone,
    // with no line break after it.
    enum class Declaration { Written, Omitted };
    // The document as UTF-8 text.
    std::string SaveToText(Declaration declaration = Declaration::Written) const;
    // Writes the document to `path` with mode 0600 (owned by `owner` when given, see ReplaceFile) through a
    // temporary file in the same folder and a rename; false with errno's value in `error` when it fails (the old
    // file then stays as it was), EFBIG for a document larger than kMaxFileSize.
    bool SaveFile(const std::string& path, int* error = nullptr, Declaration declaration = Declaration::Written,
                  uid_t owner = kWriterOwns) const;

  private:
    struct Free {
        void operator()(_xmlDoc* doc) const;
    };
    std::unique_ptr<_xmlDoc, Free> m_Doc;
    XmlParseError m_Error;
};

}  // namespace platform
