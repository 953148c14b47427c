#pragma once
// CSMTPBodyPart: one node of the MIME tree of an outgoing mail: a text part, a file attachment or a container of
// further parts. Each part gives the three pieces of its wire form: its header (opening with its parent's
// boundary), its body (text or file, transfer-encoded) and, when it has children, its closing boundary. The
// message (SMTPMessage.h) owns one root part; a part owns its children and deletes them when it goes; the parent
// pointer is not owned. A part is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Codecs.h"
#include "platform/FileDescriptor.h"

namespace qvEmailFramework {

class CSMTPBodyPart {
  public:
    CSMTPBodyPart();
    // Copies every field but the parent (the boundary too) and deep copies of the children, whose parent becomes
    // the copy. A new copy has no parent; an assigned part keeps its own, so it stays in the tree it is in.
    CSMTPBodyPart(const CSMTPBodyPart& other);
    CSMTPBodyPart& operator=(const CSMTPBodyPart& other);
    virtual ~CSMTPBodyPart();

    // Stores the text with every line end made CR LF and makes the part "text/plain".
    void SetText(const std::string& text);
    const std::string& GetText() const { return m_sText; }
    void SetContentType(const std::string& type) { m_sContentType = type; }
    const std::string& GetContentType() const { return m_sContentType; }
    void SetCharset(const std::string& charset) { m_sCharset = charset; }
    const std::string& GetCharset() const { return m_sCharset; }
    void SetContentBase(const std::string& base) { m_sContentBase = base; }
    // Content-ID and Content-Location exclude each other: setting one empties the other.
    void SetContentID(const std::string& id);
    const std::string& GetContentID() const { return m_sContentID; }
    void SetContentLocation(const std::string& location);
    const std::string& GetContentLocation() const { return m_sContentLocation; }
    const std::string& GetBoundary() const { return m_sBoundary; }
    CSMTPBodyPart* GetParentBodyPart() const { return m_pParentBodyPart; }
    const std::string& GetFilename() const { return m_sFilename; }
    const std::string& GetTitle() const { return m_sTitle; }

    // Makes the part an attachment of the file: false, with nothing changed, when the file does not exist.
    bool SetFilename(const std::string& path);
    // Makes the part an attachment of the regular file open as `file`, named after `path`: the part (and every copy
    // of it) reads that file and never opens the path, so what a path comes to name meanwhile is never sent. False,
    // with nothing changed, when `file` is no regular file.
    bool SetFilename(const std::string& path, platform::FileDescriptor file);

    // Appends a deep copy of the part (its parent becomes this part); returns its index.
    int AddChildBodyPart(const CSMTPBodyPart& part);
    int GetNumberOfChildBodyParts() const { return static_cast<int>(m_ChildBodyParts.size()); }
    // An index outside the list throws std::out_of_range.
    CSMTPBodyPart* GetChildBodyPart(int index);
    void RemoveChildBodyPart(int index);
    // The first direct child of this content type (any case), or null.
    CSMTPBodyPart* FindFirstBodyPart(const std::string& contentType);

    // The part header, for a part that has a parent; it ends with the blank line before the body.
    std::string GetHeader() const;
    // The transfer-encoded body. An attachment file that cannot be read throws CSMTPException (facility 7 with
    // the system error; a file larger than the Base64 coder takes, 512 MiB: 223). An attachment holds the bytes
    // its file had when it was opened: what is written to it later is not sent.
    std::string GetBody(bool dotStuff) const;
    // An attachment's file, opened for its body to be encoded as it is sent (NextAttachmentPiece), with its size
    // at this moment in `size`; throws as GetBody does for a file it cannot read.
    platform::FileDescriptor OpenAttachment(uint64_t* size = nullptr) const;
    // The next piece of an attachment's body from `fd`, read at `offset` (moved on) and never past `size`, the
    // size it had when opened: whole lines of Base64, so that the pieces joined are the text GetBody gives. Empty
    // once `size` bytes were read; false (errno set) when the file cannot be read or has become shorter.
    static bool NextAttachmentPiece(int fd, uint64_t& offset, uint64_t size, std::string& piece);
    // The closing boundary of a part with children (no line end after it).
    std::string GetFooter() const;

    // Body of a text part quoted-printable (on by default) or Base64 (takes precedence).
    int m_bQuotedPrintable = 1;
    int m_bBase64 = 0;
    // Copied with the part; nothing reads it.
    int m_nMaxAttachmentSize = 52428800;

  private:
    void CopyFrom(const CSMTPBodyPart& other);

    std::string m_sFilename;
    // The attachment's file when it was handed over open; shared by the part's copies.
    std::shared_ptr<const platform::FileDescriptor> m_pFile;
    std::string m_sTitle;
    std::string m_sContentType = "text/plain";
    std::string m_sCharset = "iso-8859-1";
    std::string m_sContentBase;
    std::string m_sContentID;
    std::string m_sContentLocation;
    std::string m_sText;
    std::vector<std::unique_ptr<CSMTPBodyPart>> m_ChildBodyParts;
    CSMTPBodyPart* m_pParentBodyPart = nullptr;
    std::string m_sBoundary;
};

// SMTP transparency: every line that starts with a period gets one more.
void DotStuffText(std::string& text);

// A header value with CR and LF taken out, so that it cannot start a line of its own.
std::string HeaderValueText(const std::string& text);
// A text for a quoted string: CR and LF taken out, '"' and '\' escaped.
std::string QuotedStringText(const std::string& text);

}  // namespace qvEmailFramework
