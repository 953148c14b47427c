#include "platform/Xml.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/FileDescriptor.h"
#include "platform/FolderFile.h"
#include "platform/FullIo.h"
#include "platform/PathText.h"
#include "platform/ReplaceFile.h"

namespace platform {
namespace {

// Not XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDVALID: entities stay unexpanded in the tree and nothing
// outside the document is ever read. Whitespace-only text between elements is of no use to the readers.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS;

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct ErrorSink {
    XmlParseError first;
    bool haveError = false;    // an error or fatal error is kept
    bool haveWarning = false;  // only a warning is kept so far
};

void TakeError(void* data, xmlErrorPtr error) {
    auto* sink = static_cast<ErrorSink*>(data);
    if (!sink || !error || sink->haveError)
        return;
    bool isError = error->level >= XML_ERR_ERROR;
    if (!isError && sink->haveWarning)
        return;
    sink->first.code = error->code;
    sink->first.line = error->line;
    sink->first.column = error->int2;
    sink->first.message = error->message ? error->message : "";
    while (!sink->first.message.empty() && (sink->first.message.back() == '\n' || sink->first.message.back() == ' '))
        sink->first.message.pop_back();
    if (isError)
        sink->haveError = true;
    else
        sink->haveWarning = true;
}

void DropGeneric(void*, const char*, ...) {}

// Routes libxml2's messages into a sink for the life of one call. libxml2 keeps its handlers per thread, so this
// neither sees nor disturbs what other threads parse at the same time.
class ErrorCapture {
  public:
    explicit ErrorCapture(ErrorSink* sink)
        : m_OldStructured(xmlStructuredError),
          m_OldStructuredContext(xmlStructuredErrorContext),
          m_OldGeneric(xmlGenericError),
          m_OldGenericContext(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(sink, TakeError);
        xmlSetGenericErrorFunc(nullptr, DropGeneric);
    }
    ~ErrorCapture() {
        xmlSetStructuredErrorFunc(m_OldStructuredContext, m_OldStructured);
        xmlSetGenericErrorFunc(m_OldGenericContext, m_OldGeneric);
    }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

  private:
    xmlStructuredErrorFunc m_OldStructured;
    void* m_OldStructuredContext;
    xmlGenericErrorFunc m_OldGeneric;
    void* m_OldGenericContext;
};

const xmlChar* X(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

std::string TakeString(xmlChar* text) {
    if (!text)
        return std::string();
    std::string result(reinterpret_cast<const char*>(text));
    xmlFree(text);
    return result;
}

// The write callback of a save into a std::string; -1 (the save fails) when memory runs out.
int AppendToText(void* context, const char* buffer, int length) {
    try {
        static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(length));
        return length;
    } catch (...) {
        return -1;
    }
}

// Splits "a/b/c" into its steps; an empty path or an empty step gives no steps (nothing can match).
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> steps;
    if (path.empty())
        return steps;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view step = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (step.empty())
            return {};
        steps.push_back(step);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return steps;
}

bool StepMatches(const xmlNode* node, std::string_view step) {
    if (node->type != XML_ELEMENT_NODE)
        return false;
    return step == "*" || step == reinterpret_cast<const char*>(node->name);
}

// Depth-first over the steps, children in order: the matches come out in document order.
void Walk(xmlNode* first, const std::vector<std::string_view>& steps, size_t index, bool all,
          std::vector<XmlNode>& out) {
    for (xmlNode* node = first; node; node = node->next) {
        if (!StepMatches(node, steps[index]))
            continue;
        if (index + 1 == steps.size())
            out.emplace_back(node);
        else
            Walk(node->children, steps, index + 1, all, out);
        if (!all && !out.empty())
            return;
    }
}

std::vector<XmlNode> Select(xmlNode* first, std::string_view path, bool all) {
    std::vector<XmlNode> out;
    std::vector<std::string_view> steps = SplitPath(path);
    if (first && !steps.empty())
        Walk(first, steps, 0, all, out);
    return out;
}

}  // namespace

bool IsXmlText(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t code;
        size_t length;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1Fu;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0Fu;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07u;
            length = 4;
        } else {
            return false;
        }
        if (text.size() - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // The shortest form only: an overlong one would hide a character from this very test.
        static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kShortest[length])
            return false;
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
        if (!allowed)
            return false;
        i += length;
    }
    return true;
}

// --- XmlNode ---

std::string XmlNode::Name() const {
    return m_Node ? reinterpret_cast<const char*>(m_Node->name) : std::string();
}

std::string XmlNode::Text() const {
    return m_Node ? TakeString(xmlNodeGetContent(m_Node)) : std::string();
}

std::optional<std::string> XmlNode::Attribute(const std::string& name) const {
    if (!m_Node)
        return std::nullopt;
    xmlChar* value = xmlGetNoNsProp(m_Node, X(name));
    if (!value)
        return std::nullopt;
    return TakeString(value);
}

std::vector<XmlNode> XmlNode::Children() const {
    std::vector<XmlNode> children;
    if (!m_Node)
        return children;
    for (xmlNode* child = m_Node->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            children.emplace_back(child);
    return children;
}

XmlNode XmlNode::SelectSingleNode(std::string_view path) const {
    std::vector<XmlNode> found = Select(m_Node ? m_Node->children : nullptr, path, false);
    return found.empty() ? XmlNode() : found.front();
}

std::vector<XmlNode> XmlNode::SelectNodes(std::string_view path) const {
    return Select(m_Node ? m_Node->children : nullptr, path, true);
}

XmlNode XmlNode::AddElement(const std::string& name, const std::string& text) {
    if (!m_Node || xmlValidateName(X(name), 0) != 0 || !IsXmlText(text))
        return XmlNode();
    xmlNode* child = xmlNewDocNode(m_Node->doc, nullptr, X(name), nullptr);
    if (!child)
        return XmlNode();
    if (!text.empty())
        xmlAddChild(child, xmlNewDocText(m_Node->doc, X(text)));
    return XmlNode(xmlAddChild(m_Node, child));
}

bool XmlNode::SetAttribute(const std::string& name, const std::string& value) {
    if (!m_Node || xmlValidateName(X(name), 0) != 0 || !IsXmlText(value))
        return false;
    // xmlSetProp stores the value as text, so markup characters in it are escaped on saving.
    return xmlSetProp(m_Node, X(name), X(value)) != nullptr;
}

bool XmlNode::SetText(const std::string& text) {
    if (!m_Node || !IsXmlText(text))
        return false;
    xmlNodeSetContent(m_Node, nullptr);  // drops the children
    if (text.empty())
        return true;
    // A text node, not xmlNodeSetContent with the text, which would read '&' as the start of a reference.
    return xmlAddChild(m_Node, xmlNewDocText(m_Node->doc, X(text))) != nullptr;
}

// --- XmlDocument ---

void XmlDocument::Free::operator()(_xmlDoc* doc) const {
    xmlFreeDoc(doc);
}

XmlDocument::XmlDocument() {
    InitOnce();
}
XmlDocument::~XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument&& other) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept = default;

bool XmlDocument::LoadFile(const std::string& path) {
    m_Doc.reset();
    m_Error = XmlParseError();
    // We read the file ourselves: libxml2 would also open URIs and unpack compressed files. It is taken only as
    // the folder holds it (FolderFile.h): the folder may be another user's.
    std::string text;
    std::string why;
    int err = 0;
    FileDescriptor folder(OpenFolder(ParentFolder(path)));
    if (!folder) {
        err = errno;
        why = std::strerror(err);
    } else {
        const size_t slash = path.rfind('/');
        ReadFolderFileAt(folder.Get(), slash == std::string::npos ? path : path.substr(slash + 1), text,
                         XmlDocument::kMaxFileSize, err, why);
    }
    if (err != 0) {
        m_Error.code = XML_IO_LOAD_ERROR;
        m_Error.message = "cannot read " + path + ": " + why;
        return false;
    }
    return LoadMemory(text);
}

bool XmlDocument::LoadMemory(std::string_view text) {
    m_Doc.reset();
    m_Error = XmlParseError();
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        m_Error.code = XML_ERR_INTERNAL_ERROR;
        m_Error.message = "document too large";
        return false;
    }
    ErrorSink sink;
    xmlDoc* doc = nullptr;
    {
        ErrorCapture capture(&sink);
        xmlParserCtxtPtr context = xmlNewParserCtxt();
        if (context) {
            doc =
                xmlCtxtReadMemory(context, text.data(), static_cast<int>(text.size()), nullptr, nullptr, kParseOptions);
            if (doc && !context->wellFormed) {
                xmlFreeDoc(doc);
                doc = nullptr;
            }
            xmlFreeParserCtxt(context);
        }
    }
    if (doc) {
        m_Doc.reset(doc);
        return true;
    }
    if (sink.haveError || sink.haveWarning) {
        m_Error = sink.first;
    } else {
        m_Error.code = XML_ERR_INTERNAL_ERROR;
        m_Error.message = "the document could not be parsed";
    }
    return false;
}

XmlNode XmlDocument::Root() const {
    return XmlNode(m_Doc ? xmlDocGetRootElement(m_Doc.get()) : nullptr);
}

XmlNode XmlDocument::SelectSingleNode(std::string_view path) const {
    std::vector<XmlNode> found = Select(m_Doc ? m_Doc->children : nullptr, path, false);
    return found.empty() ? XmlNode() : found.front();
}

std::vector<XmlNode> XmlDocument::SelectNodes(std::string_view path) const {
    return Select(m_Doc ? m_Doc->children : nullptr, path, true);
}

XmlNode XmlDocument::CreateRoot(const std::string& name) {
    m_Doc.reset();
    m_Error = XmlParseError();
    if (xmlValidateName(X(name), 0) != 0)
        return XmlNode();
    m_Doc.reset(xmlNewDoc(BAD_CAST "1.0"));
    if (!m_Doc)
        return XmlNode();
    xmlNode* root = xmlNewDocNode(m_Doc.get(), nullptr, X(name), nullptr);
    if (!root)
        return XmlNode();
    xmlDocSetRootElement(m_Doc.get(), root);
    return XmlNode(root);
}

std::string XmlDocument::SaveToText(Declaration declaration) const {
    if (!m_Doc)
        return std::string();
    ErrorSink sink;
    ErrorCapture capture(&sink);
    if (declaration == Declaration::Omitted) {
        // Straight into the text, which grows as a string does: libxml2's own buffer would grow by what each write
        // adds, copying the whole document again and again.
        std::string text;
        if (xmlSaveCtxtPtr save = xmlSaveToIO(AppendToText, nullptr, &text, "UTF-8", XML_SAVE_NO_DECL)) {
            const bool saved = xmlSaveDoc(save, m_Doc.get()) >= 0;
            if (xmlSaveClose(save) < 0 || !saved)
                text.clear();
        }
        // The document is its root element alone: no line break after it either.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    xmlChar* memory = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(m_Doc.get(), &memory, &size, "UTF-8", 0);
    if (!memory)
        return std::string();
    std::string text(reinterpret_cast<const char*>(memory), static_cast<size_t>(size > 0 ? size : 0));
    xmlFree(memory);
    return text;
}

bool XmlDocument::SaveFile(const std::string& path, int* error, Declaration declaration, uid_t owner) const {
    auto fail = [error](int code) {
        if (error)
            *error = code;
        return false;
    };
    std::string text = SaveToText(declaration);
    if (text.empty())
        return fail(EINVAL);
    // A file that LoadFile would refuse is not written: the next reader would only throw it away.
    if (text.size() > kMaxFileSize)
        return fail(EFBIG);
    if (int err = ReplaceFile(path, text, 0600, owner))
        return fail(err);
    if (error)
        *error = 0;
    return true;
}

}  // namespace platform
