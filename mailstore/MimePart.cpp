#include "mailstore/MimePart.h"

#include <cstring>

#include "foundation/StringSearch.h"
#include "platform/AsciiCase.h"
#include "platform/DropWriter.h"

// The drop writer refuses a message whose header this parser would not read whole.
static_assert(kMimeMaxFields == platform::kDropMaxHeaderFields);
static_assert(kMimeMaxHeaderBytes == platform::kDropMaxHeaderBytes);

namespace {

constexpr size_t npos = std::string_view::npos;

using platform::EqualNoCase;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// The line that starts at `pos`: `end` is where its text ends (before the CR of a CR LF), `next` where the line
// after it starts. False when no LF follows.
struct LineSpan {
    size_t end = 0;
    size_t next = 0;
};
bool FindLine(std::string_view all, size_t pos, LineSpan& line) {
    const size_t lf = all.find('\n', pos);
    if (lf == npos)
        return false;
    line.end = lf > pos && all[lf - 1] == '\r' ? lf - 1 : lf;
    line.next = lf + 1;
    return true;
}

// The header line at `pos` with its continuation lines, unfolded into `line`: each continuation adds one blank and
// the line without its first character. At most `cap` characters are kept; what goes beyond is passed over, so a
// field folded over any number of lines costs bounded memory. Returns the position after the field, or npos when
// `pos` starts no field: an empty line, or a line no line end follows.
size_t UnfoldHeaderLine(std::string_view all, size_t pos, size_t cap, std::string& line, bool& cut) {
    const size_t n = all.size();
    LineSpan span;
    if (pos >= n || !FindLine(all, pos, span) || span.end == pos)
        return npos;
    cut = span.end - pos > cap;
    line.assign(all.substr(pos, std::min(span.end - pos, cap)));
    pos = span.next;
    while (pos < n && (all[pos] == ' ' || all[pos] == '\t')) {
        if (!FindLine(all, pos, span)) {
            // No line end follows: the blanks are passed over one by one, as the reader always has.
            while (pos < n && (all[pos] == ' ' || all[pos] == '\t'))
                ++pos;
            break;
        }
        const size_t length = span.end - pos - 1;
        if (line.size() < cap) {
            line.push_back(' ');
            cut = cut || length > cap - line.size();
            line.append(all.substr(pos + 1, std::min(length, cap - line.size())));
        } else {
            cut = true;
        }
        pos = span.next;
    }
    return pos;
}

struct KindName {
    const char* name;
    uint16_t kind;
};

const KindName kKinds[] = {
    {"BCC", MIME_HEADER_BCC},
    {"CC", MIME_HEADER_CC},
    {"X-RCPT-TO", MIME_HEADER_X_RCPT_TO},
    {"ENVELOPE-TO", MIME_HEADER_ENVELOPE_TO},
    {"X-RECIPIENT", MIME_HEADER_X_RECIPIENT},
    {"X-To", MIME_HEADER_X_TO},
    {"Delivered-To", MIME_HEADER_DELIVERED_TO},
    {"X-ENVELOPE-TO", MIME_HEADER_X_ENVELOPE_TO},
    {"X-ORIGINAL-TO", MIME_HEADER_X_ORIGINAL_TO},
    {"X-LYRIS", MIME_HEADER_X_LYRIS},
    {"Return-Path", MIME_HEADER_RETURN_PATH},
    {"RECEIVED", MIME_HEADER_RECEIVED},
    {"To", MIME_HEADER_TO},
    {"Message-ID", MIME_HEADER_MESSAGE_ID},
    {"Subject", MIME_HEADER_SUBJECT},
    {"Date", MIME_HEADER_DATE},
    {"From", MIME_HEADER_FROM},
    {"Content-Type", MIME_HEADER_CONTENT_TYPE},
    {"X-Tarvik-RCPT", MIME_HEADER_X_TARVIK_RCPT},
    {"X-TarvikAntispam", MIME_HEADER_X_TARVIK_ANTISPAM},
    {"DomainKey-Signature", MIME_HEADER_DOMAINKEY_SIGNATURE},
    {"x-sender", MIME_HEADER_X_SENDER},
    {"x-receiver", MIME_HEADER_X_RECEIVER},
    {"Reply-To", MIME_HEADER_REPLY_TO},
};

}  // namespace

uint16_t GetMimeHeaderKind(std::string_view name) {
    for (const KindName& k : kKinds)
        if (EqualNoCase(name, k.name))
            return k.kind;
    return MIME_HEADER_OTHER;
}

CMimePart::CMimePart() : m_pRoot(this) {}

CMimePart::CMimePart(CMimePart* root, int depth) : m_pRoot(root), m_Depth(depth) {}

CMimePart::~CMimePart() {
    Clear();
}

void CMimePart::Clear() {
    // Children first: they point into the root's text. Iteratively, so a long chain cannot deepen the stack.
    std::vector<std::unique_ptr<CMimePart>> pending = std::move(m_Children);
    m_Children.clear();
    while (!pending.empty()) {
        std::unique_ptr<CMimePart> part = std::move(pending.back());
        pending.pop_back();
        for (auto& child : part->m_Children)
            pending.push_back(std::move(child));
        part->m_Children.clear();
    }
    m_Fields.clear();
    m_Boundary.clear();
    m_Text = {};
    m_Body = {};
    m_Length = 0;
    if (m_pRoot == this) {
        m_Buffer.clear();
        m_Buffer.shrink_to_fit();
        m_FieldCount = 0;
        m_PartCount = 1;
    }
    m_HasText = false;
}

const char* CMimePart::ParseFromText(const char* text) {
    if (!text)
        return nullptr;
    return Parse(std::string(text));
}

void CMimePart::ParseBodyText(std::string text) {
    if (m_HasText || m_pRoot != this)
        return;
    m_Buffer = std::move(text);
    m_Buffer.resize(strnlen(m_Buffer.data(), m_Buffer.size()));
    m_HasText = true;
    m_Text = m_Body = m_Buffer;
    m_Length = m_Buffer.size();
}

const char* CMimePart::Parse(std::string text) {
    if (m_HasText || m_pRoot != this)
        return nullptr;
    m_Buffer = std::move(text);
    // The parser has always read the message as one C text: what follows a zero byte is not part of it.
    m_Buffer.resize(strnlen(m_Buffer.data(), m_Buffer.size()));
    m_HasText = true;
    size_t body = ParseHeaderAt(0);
    if (body == npos)
        return nullptr;
    return ParseBody(body);
}

size_t CMimePart::ParseHeaderAt(size_t start) {
    std::string_view all = m_pRoot->m_Buffer;
    const size_t n = all.size();
    m_HasText = true;
    m_Start = start;
    m_Length = n - start;
    m_Text = all.substr(start);
    size_t pos = start;
    std::string line;
    while (pos < n) {
        bool cut = false;
        const size_t next = UnfoldHeaderLine(all, pos, kMimeLineMax, line, cut);
        if (next == npos)
            break;
        AddField(line, pos, next, cut);
        pos = next;
    }
    if (pos >= n) {
        m_BodyStart = n;
        m_Body = {};
        return npos;
    }
    m_BodyStart = pos;
    m_Body = all.substr(pos);
    FindBoundary();
    return pos;
}

void CMimePart::ParseHeaderLine(std::string_view line) {
    AddField(line, npos, npos, false);
}

void CMimePart::AddField(std::string_view line, size_t rawStart, size_t rawEnd, bool cut) {
    size_t colon = line.find(':');
    if (colon == npos)
        return;
    if (m_pRoot->m_FieldCount >= kMimeMaxFields) {
        m_LostFields = true;
        return;
    }
    ++m_pRoot->m_FieldCount;
    MimeHeaderField field;
    // Leading blanks do not count against the limits.
    std::string_view value = TrimBlanksView(line.substr(colon + 1));
    field.name = TrimBlanksView(TrimBlanksView(line.substr(0, colon)).substr(0, kMimeNameMax));
    field.value = TrimBlanksView(value.substr(0, kMimeValueMax));
    field.kind = GetMimeHeaderKind(field.name);
    field.cut = cut || value.size() > kMimeValueMax;
    field.rawStart = rawStart;
    field.rawEnd = rawEnd;
    m_Fields.push_back(std::move(field));
}

std::string CMimePart::WholeValue(const MimeHeaderField& field) const {
    if (!field.cut || field.rawStart == npos)
        return field.value;
    std::string line;
    bool cut = false;
    if (UnfoldHeaderLine(m_pRoot->m_Buffer, field.rawStart, npos, line, cut) == npos)
        return field.value;
    const size_t colon = line.find(':');
    return colon == npos ? field.value : std::string(TrimBlanksView(std::string_view(line).substr(colon + 1)));
}

void CMimePart::AddHeader(const char* name, const char* value) {
    if (!name || !value)
        return;
    std::string line = std::string(name) + ": " + value;
    ParseHeaderLine(line);
}

void CMimePart::FindBoundary() {
    m_Boundary.clear();
    if (m_Depth >= kMimeMaxDepth)
        return;
    const char* type = GetHeaderValueByKind(MIME_HEADER_CONTENT_TYPE);
    if (!type)
        return;
    std::string_view value = type;
    size_t multipart = StrSearchPos(value, "multipart", 1, STRSEARCH_LIBRARY);
    if (multipart == npos)
        return;
    size_t at = StrSearchPos(value.substr(multipart), "boundary", 1, STRSEARCH_LIBRARY);
    if (at == npos)
        return;
    size_t after = multipart + at + std::strlen("boundary");
    size_t end = value.find(';', after);
    if (end == npos)
        end = value.size();
    size_t eq = value.find('=', after);
    size_t begin = (eq != npos && eq < end) ? eq + 1 : after;
    std::string_view boundary = TrimBlanksView(value.substr(begin, end - begin));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    // An empty boundary would make every "--" line a delimiter; such a part is read as a single part.
    m_Boundary = boundary;
}

void CMimePart::EndAt(size_t end) {
    std::string_view all = m_pRoot->m_Buffer;
    m_Text = all.substr(m_Start, end - m_Start);
    m_Body = end >= m_BodyStart ? all.substr(m_BodyStart, end - m_BodyStart) : std::string_view();
}

int CMimePart::FindBoundaryPart(const std::vector<CMimePart*>& open, std::string_view delimiter) {
    for (int i = static_cast<int>(open.size()) - 1; i >= 0; --i)
        if (StartsWithNoCase(delimiter, open[i]->m_Boundary))
            return i;
    return -1;
}

const char* CMimePart::ParseBody(size_t bodyStart) {
    std::string_view all = m_Buffer;
    const size_t n = all.size();
    // The multipart parts whose delimiters are awaited, innermost last, and the part whose text the next
    // delimiter ends (none between a closing delimiter and the next delimiter: that is epilogue).
    std::vector<CMimePart*> open;
    if (!m_Boundary.empty())
        open.push_back(this);
    CMimePart* owner = this;
    const char* closed = nullptr;
    size_t pos = bodyStart;
    // Every line that begins with "--" is tested once against the open boundaries; the text between is found by
    // a single forward search, so the walk is linear in the size of the message.
    while (!open.empty()) {
        const size_t lf = all.find("\n--", pos);
        if (lf == npos)
            break;
        // The part ends at the line end before the delimiter line: its CR LF, or its LF alone.
        const size_t lineEnd0 = lf > bodyStart && all[lf - 1] == '\r' ? lf - 1 : lf;
        const size_t lineStart = lf + 1;
        LineSpan span;
        const bool ended = FindLine(all, lineStart, span);
        const size_t lineEnd = ended ? span.end : n;
        const size_t after = ended ? span.next : n;
        std::string_view delimiter = all.substr(lineStart + 2, lineEnd - lineStart - 2);
        int found = FindBoundaryPart(open, delimiter);
        if (found < 0) {
            pos = lineStart;
            continue;
        }
        CMimePart* part = open[found];
        const bool closing = delimiter.substr(part->m_Boundary.size()).substr(0, 2) == "--";
        if (!closing && m_PartCount >= kMimeMaxParts) {
            pos = lineStart;
            continue;
        }
        if (owner)
            owner->EndAt(lineEnd0);
        if (closing) {
            open.resize(found);
            owner = nullptr;
            if (part == this)
                closed = all.data() + lineStart;
            pos = after == n ? n : after - 1;
            continue;
        }
        // An opening delimiter also ends every part nested deeper than the one it names.
        open.resize(found + 1);
        auto child = std::unique_ptr<CMimePart>(new CMimePart(this, part->m_Depth + 1));
        CMimePart* added = child.get();
        part->m_Children.push_back(std::move(child));
        ++m_PartCount;
        size_t childBody = added->ParseHeaderAt(after);
        if (childBody == npos)
            return nullptr;
        if (!added->m_Boundary.empty())
            open.push_back(added);
        owner = added;
        pos = childBody;
    }
    return closed;
}

const MimeHeaderField* CMimePart::FindHeaderByKind(int kind) const {
    for (const MimeHeaderField& f : m_Fields)
        if (f.kind == kind)
            return &f;
    return nullptr;
}

const char* CMimePart::GetHeaderValueByKind(int kind) const {
    const MimeHeaderField* field = FindHeaderByKind(kind);
    return field ? field->value.c_str() : nullptr;
}

const char* CMimePart::GetHeaderValue(const char* name) const {
    if (!name)
        return nullptr;
    for (const MimeHeaderField& f : m_Fields)
        if (EqualNoCase(f.name, name))
            return f.value.c_str();
    return nullptr;
}

void CMimePart::SetHeaderValueByKind(int mask, const char* value) {
    if (!value)
        return;
    for (MimeHeaderField& f : m_Fields) {
        if ((f.kind & mask) == mask) {
            f.value.assign(value, strnlen(value, kMimeValueMax));
            return;
        }
    }
}

int CMimePart::GetDate(MimeDateTime* out) const {
    if (!out)
        return 1;
    *out = MimeDateTime();
    const char* date = GetHeaderValueByKind(MIME_HEADER_DATE);
    if (!date)
        return 1;
    return ParseDateText(date, out) ? 0 : 1;
}
