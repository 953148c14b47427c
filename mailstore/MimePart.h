#pragma once
// CMimePart: one node of a parsed mail's MIME part tree. The root owns the message text; every part holds views
// into it: its whole text, and its body from the line end of the empty line that ends its header up to the line
// end before the delimiter line that ends the part. Lines end in CR LF or in LF alone. Nothing is decoded.
//
// A crafted message must not cost more than its size: the boundary walk is one pass over the text, MIME nesting
// deeper than kMimeMaxDepth levels is read as body text, and what is kept of headers is capped (see the limits).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailstore/HeaderText.h"

// Kind codes of header fields, by name (any case). They are plain identifiers, compared for equality.
enum MimeHeaderKind : uint16_t {
    MIME_HEADER_OTHER = 0x01,
    MIME_HEADER_TO = 0x02,
    MIME_HEADER_FROM = 0x04,
    MIME_HEADER_CONTENT_TYPE = 0x08,
    MIME_HEADER_BCC = 0x10,
    MIME_HEADER_CC = 0x20,
    MIME_HEADER_X_TARVIK_RCPT = 0x25,
    MIME_HEADER_X_TARVIK_ANTISPAM = 0x29,
    MIME_HEADER_DOMAINKEY_SIGNATURE = 0x30,
    MIME_HEADER_SUBJECT = 0x40,
    MIME_HEADER_DATE = 0x80,
    MIME_HEADER_MESSAGE_ID = 0x90,
    MIME_HEADER_X_RCPT_TO = 0x100,
    MIME_HEADER_ENVELOPE_TO = 0x120,
    MIME_HEADER_X_RECIPIENT = 0x140,
    MIME_HEADER_X_TO = 0x160,
    MIME_HEADER_REPLY_TO = 0x170,
    MIME_HEADER_DELIVERED_TO = 0x180,
    MIME_HEADER_RETURN_PATH = 0x190,
    MIME_HEADER_X_ENVELOPE_TO = 0x200,
    MIME_HEADER_RECEIVED = 0x210,
    MIME_HEADER_X_ORIGINAL_TO = 0x220,
    MIME_HEADER_X_LYRIS = 0x240,
    MIME_HEADER_X_SENDER = 0x244,
    MIME_HEADER_X_RECEIVER = 0x246,
};

// The kind of a header name; 0x01 for a name outside the table.
uint16_t GetMimeHeaderKind(std::string_view name);

// Limits of what a part keeps.
constexpr size_t kMimeNameMax = 254;        // characters of a header name
constexpr size_t kMimeValueMax = 2044;      // characters of a header value
constexpr size_t kMimeLineMax = 64 * 1024;  // of one header line with its continuations; the rest is passed over
constexpr size_t kMimeMaxFields = 4096;     // header fields kept per message; later ones are passed over
// Of a mail file's header that the filing reads (with the empty line that ends it); the body is never read.
constexpr size_t kMimeMaxHeaderBytes = 4 * 1024 * 1024;
constexpr size_t kMimeMaxParts = 10000;  // parts per message; later delimiters are body text
constexpr int kMimeMaxDepth = 64;        // a part this deep is never multipart: its children stay body text

struct MimeHeaderField {
    std::string name;
    std::string value;  // cut to kMimeValueMax characters
    uint16_t kind = MIME_HEADER_OTHER;
    bool cut = false;                     // the value (or its line) was longer than what is kept
    size_t rawStart = std::string::npos;  // where the field's line starts in the root's text; npos: added
    size_t rawEnd = std::string::npos;    // where the line after it (and its continuation lines) starts
};

class CMimePart {
  public:
    // A root part.
    CMimePart();
    ~CMimePart();
    CMimePart(const CMimePart&) = delete;
    CMimePart& operator=(const CMimePart&) = delete;

    // Takes the text (up to its first zero byte) and parses the header and, for a multipart part, the whole tree
    // below it. Returns null when the text ends inside the part (or the part already holds a text), otherwise the
    // position of the closing delimiter line of the part.
    const char* Parse(std::string text);
    // The same on a copy of a C text.
    const char* ParseFromText(const char* text);
    // Takes the text as body only: no header fields, no parts.
    void ParseBodyText(std::string text);

    // Adds the field of one unfolded header line ("name: value"); a line without ':' adds nothing. The name is
    // cut to kMimeNameMax and the value to kMimeValueMax characters, both trimmed of blanks and TABs. Beyond
    // kMimeMaxFields fields in the whole message nothing is added, and the part records that it lost fields.
    void ParseHeaderLine(std::string_view line);
    // Joins name, ": " and value and adds the field as a header line.
    void AddHeader(const char* name, const char* value);

    // Value of the first field of exactly this kind, or null.
    const char* GetHeaderValueByKind(int kind) const;
    // The first field of exactly this kind, or null.
    const MimeHeaderField* FindHeaderByKind(int kind) const;
    // The field's value as the message holds it, however long: unfolded again from the text when it was cut.
    std::string WholeValue(const MimeHeaderField& field) const;
    // True when fields of this part's header were passed over because the message holds more than kMimeMaxFields.
    bool LostFields() const { return m_LostFields; }
    // Value of the first field of this name (any case), or null.
    const char* GetHeaderValue(const char* name) const;
    // Replaces the value of the first field whose kind holds every bit of `mask`.
    void SetHeaderValueByKind(int mask, const char* value);
    // Zeroes `out` and reads the first Date field into it; 0 when the date was read whole, 1 otherwise.
    int GetDate(MimeDateTime* out) const;
    // Frees the fields, the boundary, the children and, for the root, the text.
    void Clear();

    const std::vector<MimeHeaderField>& GetHeaderFields() const { return m_Fields; }
    // Empty unless the part is multipart.
    const std::string& GetBoundary() const { return m_Boundary; }
    std::string_view GetText() const { return m_Text; }
    std::string_view GetBody() const { return m_Body; }
    // From the part's start to the end of the whole text.
    uint64_t GetLength() const { return m_Length; }
    CMimePart* GetRoot() const { return m_pRoot; }
    int GetDepth() const { return m_Depth; }
    const std::vector<std::unique_ptr<CMimePart>>& GetChildren() const { return m_Children; }

  private:
    CMimePart(CMimePart* root, int depth);

    // Parses the header that starts at `start` of the root's text: the fields, then the boundary. Returns the
    // position where the body begins, or npos when the header runs to the end of the text.
    size_t ParseHeaderAt(size_t start);
    // ParseHeaderLine for a line read from the text at `rawStart` up to `rawEnd`, which was cut when `cut`.
    void AddField(std::string_view line, size_t rawStart, size_t rawEnd, bool cut);
    void FindBoundary();
    // Ends the part's text and body at `end`.
    void EndAt(size_t end);
    // The body walk over the whole tree, in one pass.
    const char* ParseBody(size_t bodyStart);
    // The innermost open multipart part whose boundary begins the delimiter text (any case), as an index into
    // `open`, or -1.
    static int FindBoundaryPart(const std::vector<CMimePart*>& open, std::string_view delimiter);

    std::vector<MimeHeaderField> m_Fields;
    std::string m_Buffer;  // the root's text; empty in every other part
    bool m_HasText = false;
    std::string m_Boundary;
    std::string_view m_Text;
    std::string_view m_Body;
    uint64_t m_Length = 0;
    size_t m_Start = 0;  // offsets into the root's text
    size_t m_BodyStart = 0;
    CMimePart* m_pRoot;
    int m_Depth = 0;
    bool m_LostFields = false;
    size_t m_FieldCount = 0;  // root only: fields kept in the whole tree
    size_t m_PartCount = 1;   // root only
    std::vector<std::unique_ptr<CMimePart>> m_Children;
};
