#pragma once
// CMessage: one mail file read into memory and parsed into a MIME part tree. From the root part it derives the
// top-level header list with kind codes and destination flags (read by the destination collection), the rebuilt
// header block (sent by TOP) and the summary texts; the destination collection stores its results here. One
// object per use, never shared between threads.
//
// Results: each operation has its pair of codes, named below; the system numbers them differently (Open fails
// with 1, OpenFromText succeeds with 1), so callers compare with the names only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailstore/MimePart.h"

class CLogging;
class CServerConfig;

namespace qvSpamScanFramework {
// One destination address of a message.
struct _MessageDestinations {
    std::string Address;
    std::string Kind = "email";
    int Value1 = -1;  // the three numbers are kept for the record's layout; nothing reads them
    int Value2 = -1;
    int Value3 = 0;
};
}  // namespace qvSpamScanFramework

// One top-level header field as the destination collection sees it.
struct MessageHeaderEntry {
    std::string Value;  // a destination field's whole value, however long; any other's as the part keeps it
    std::string Name;
    int Destination = 0;  // CServerConfig::IsDestinationHeader of the name
    int Kind = 0;         // MimeHeaderKind
};

// Reads the header of the mail file open at `fd`, from the file's start whatever the descriptor's offset: up to and
// with the empty line that ends it, up to a zero byte (where the parser stops reading), or the whole file when it
// has neither; never more than kMimeMaxHeaderBytes. Parsed with CMessage::OpenFileText, it gives the root part's
// header fields that the whole file gives. `whole` tells whether the header ended within the limit. False with
// errno set on a read error.
bool ReadMailFileHeader(int fd, std::string& header, bool& whole);

class CMessage {
  public:
    // `config` gives the destination flags of the header list (none: every flag 0); `log` receives the open
    // failure (may be null). Both must outlive the message.
    explicit CMessage(const CServerConfig* config = nullptr, CLogging* log = nullptr);
    ~CMessage();
    CMessage(const CMessage&) = delete;
    CMessage& operator=(const CMessage&) = delete;

    // The results, as the system numbers them: each operation has its own pair.
    enum : int {
        OPEN_OK = 0,  // Open, OpenFileText
        OPEN_FAILED = 1,
        TEXT_PARSED = 1,  // OpenFromText
        TEXT_FAILED = -1,
        WRITE_OK = 0,  // WriteToFile
        WRITE_FAILED = -1,
    };

    // Reads and parses the mail file; OPEN_OK, or OPEN_FAILED (logged). Replaces any previous content. The file is
    // opened without following a symbolic link and must be a regular file.
    int Open(const char* path);
    // Parses the bytes of a mail file read already; OPEN_OK. Replaces any previous content.
    int OpenFileText(std::string text);
    // A copy of the header block.
    std::string GetHeaderText() const { return m_HeaderText; }
    // Empties destinations, header list, part tree, body text and header block; the summary texts stay until the
    // next successful parse.
    void Clear();

    // Parses a text in memory: every field but those of kind 0x01 goes into the header list as a destination
    // field, Reply-To and Return-Path stay as they were, no header block is built. TEXT_PARSED or TEXT_FAILED.
    int OpenFromText(const char* text);
    // Takes a text as the body of a new root part (no header fields).
    void ParseText(const char* text);
    // The part tree written back as text; returns its length.
    size_t Serialize(std::string& out) const;
    // Writes Serialize's text to a new file (replacing one of that name); WRITE_OK or WRITE_FAILED.
    int WriteToFile(const char* path) const;
    // The decoded text of every text part (Content-Type absent or holding "text/"); `html` strips the tags of
    // "text/html" parts. GetBodyText keeps the result as the cached body text. The walk ends early when the stop
    // test says so.
    size_t GetBodyText(std::string& out, bool html);
    size_t ExtractBodyText(std::string& out, bool html) const;
    // The service's stop and pause flags, for the body walk.
    void SetStopTest(std::function<bool()> stop) { m_StopTest = std::move(stop); }

    CMimePart* GetRootPart() const { return m_pRoot.get(); }
    // True when the message's own header holds more fields than the parser keeps, so that fields of it (and the
    // recipients they may name) were passed over.
    bool HeaderLostFields() const { return m_pRoot && m_pRoot->LostFields(); }

    // Folds a header value as the header block writes it: while more than 70 characters remain, break at the
    // last blank among the first 70 (not at index 0 or 1) with CR LF TAB in its place.
    static void AppendFoldedValue(std::string& out, std::string_view value);

    uint64_t m_Size = 0;
    std::string m_HeaderText;
    std::unique_ptr<CMimePart> m_pRoot;
    std::string m_BodyText;

    std::string m_ReturnPath;
    std::string m_ReplyTo;
    std::string m_To;
    std::string m_From;
    std::string m_ContentType;
    std::string m_MessageID;
    std::string m_Subject;
    std::string m_DateText;
    std::string m_TarvikRCPT;
    std::string m_TarvikAntispam;
    std::string m_DomainKeySignature;

    std::vector<MessageHeaderEntry> m_HeaderList;
    std::vector<qvSpamScanFramework::_MessageDestinations> m_Destinations;

  private:
    enum class Source { File, Text };
    void TakeRootHeaders(Source source);

    const CServerConfig* m_pConfig;
    CLogging* m_pLogging;
    std::function<bool()> m_StopTest;
};
