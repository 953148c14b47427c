#pragma once
// The composer: CSMTPMessage holds one outgoing mail in memory (addresses, subject, header options and a tree of
// body parts under one root part) and turns it into RFC 5322 / MIME text; CSMTPAddress is one friendly name with
// one e-mail address. The SMTP session asks the message for its header block and its parts; SaveToFile writes the
// same text to a file. A message owns its root part and, through it, every child part; it is used by one thread
// at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mailclient/SMTPBodyPart.h"

namespace qvEmailFramework {

class CSMTPAddress {
  public:
    CSMTPAddress() = default;
    // A display name followed by the address in angle brackets, a bare address, or an address followed by more
    // text.
    explicit CSMTPAddress(const std::string& text);
    CSMTPAddress(const std::string& friendlyName, const std::string& address);
    // The address is taken again from the source's address text (with any display name found in it, else the
    // source's friendly name); the delivery-status fields are not copied.
    CSMTPAddress(const CSMTPAddress& other);
    CSMTPAddress& operator=(const CSMTPAddress& other);

    // "\"name\" <address>", or the bare address without a friendly name. Neither part can break the line.
    std::string FormatAddress() const;
    // False for an address that would change the SMTP command it is sent in (CR, LF, '<' or '>').
    bool IsSafeForEnvelope() const;

    std::string m_sFriendlyName;
    std::string m_sEmailAddress;
    // The reply code a file send stored when the server refused this recipient, and the reply text.
    int64_t m_nDeliveryStatus = 0;
    std::string m_sDeliveryStatusText;
    int m_nIndex = -1;
    // The part after the first '@' (the whole address without one).
    std::string m_sDomain;
};

// One piece of a message's wire form, in sending order. An attachment's body may come as its open file instead of
// its text, to be encoded as it is sent (CSMTPBodyPart::NextAttachmentPiece) up to `fileSize`, the size it had
// when it was opened; the pieces share the descriptor.
struct WirePiece {
    enum class Kind { Header, Body, Footer };
    Kind kind;
    std::string text;
    std::shared_ptr<platform::FileDescriptor> file;
    uint64_t fileSize = 0;
};

class CSMTPMessage {
  public:
    enum RecipientKind { TO = 0, CC = 1, BCC = 2 };

    CSMTPMessage();
    CSMTPMessage(const CSMTPMessage& other) = default;
    CSMTPMessage& operator=(const CSMTPMessage& other) = default;
    virtual ~CSMTPMessage() = default;

    // Appends a copy to the To, Cc or Bcc list; its index, or -1 (nothing added) for another kind.
    int AddRecipient(const CSMTPAddress& address, int kind = TO);
    // Every address of the list text; true when at least one was found.
    bool AddMultipleRecipients(const std::string& text, int kind = TO);
    // Items end at ',', ';' or the end, outside double quotes; items without an address are left out. An item left
    // open by an unbalanced quote is dropped with the rest. Returns the number of addresses.
    static int ParseAddressList(const std::string& text, std::vector<CSMTPAddress>& list);
    // Indexes outside the list throw std::out_of_range.
    CSMTPAddress GetRecipient(int index, int kind = TO) const;
    void SetRecipient(int index, const CSMTPAddress& address, int kind = TO);
    void RemoveRecipient(int index, int kind = TO);
    int GetNumberOfRecipients(int kind = TO) const;

    void SetPlainTextBody(const std::string& text);
    void SetHtmlBody(const std::string& html, const std::string& contentBase = std::string());
    void SetMultipart(bool multipart);
    bool GetMultipart() const { return m_bMultipart != 0; }
    int AddBodyPart(const CSMTPBodyPart& part);
    // File names separated by ',' or ';'; missing files are left out. Returns the number added.
    int AddMultipleAttachments(const std::string& names);
    std::string GetBodyText() const { return m_RootPart.GetText(); }
    std::string GetHtmlBody() const;
    void SetCharset(const std::string& charset) { m_RootPart.SetCharset(charset); }
    std::string GetCharset() const { return m_RootPart.GetCharset(); }

    void AddCustomHeader(const std::string& line) { m_CustomHeaders.push_back(line); }
    std::string GetCustomHeader(int index) const;
    int GetNumberOfCustomHeaders() const { return static_cast<int>(m_CustomHeaders.size()); }
    void RemoveCustomHeader(int index);

    int GetNumberOfBodyParts() const { return m_RootPart.GetNumberOfChildBodyParts(); }
    CSMTPBodyPart* GetBodyPart(int index) { return m_RootPart.GetChildBodyPart(index); }
    void RemoveBodyPart(int index) { m_RootPart.RemoveChildBodyPart(index); }
    CSMTPBodyPart& GetRootPart() { return m_RootPart; }

    // The header block, every line ending in CR LF, without the blank line after it.
    virtual std::string FormHeader();
    // The "Date:" line with its line end, in the local time zone.
    virtual std::string FormDateHeader();

    // The pieces after the header and its blank line: the root's text alone for a single-part message, else the
    // part tree in wire order. Reads attachment files (CSMTPException when one cannot be read); with `openFiles`
    // it only opens them and hands them on in their pieces.
    std::vector<WirePiece> FormBody(bool dotStuff, bool openFiles = false) const;

    // Writes the message to the file, whole or not at all; failures throw CSMTPException (facility 7).
    bool SaveToFile(const std::string& path);
    // Writes one part (and its children) to an open file; failures throw CSMTPException.
    bool WriteBodyPartToFile(int fd, const CSMTPBodyPart& part, bool isRoot);

    // The recipients of a prepared message file: its To header's value, unfolded (several To headers joined by
    // ";"); a single blank when the file cannot be read or holds no header, and, with a log entry, when the
    // header, a header line or the To value is longer than 1 MiB. Only the header, up to that bound, is read.
    static std::string LoadEnvelopeFromFile(const std::string& path);

    std::vector<CSMTPAddress> m_To;
    std::vector<CSMTPAddress> m_CC;
    std::vector<CSMTPAddress> m_BCC;
    CSMTPAddress m_From;
    std::string m_sSubject;
    std::string m_sXMailer;
    CSMTPAddress m_ReplyTo;
    // 1, 2 and 3 are written as "X-Priority: 5", "3" and "1"; other values write nothing.
    int m_nPriority = 0;
    // Delivery status notification: return 0 "HDRS", else "FULL"; notify -1 off, else bits 1 SUCCESS,
    // 2 FAILURE, 4 DELAY (none of them: NEVER).
    int m_nDSNReturnType = 0;
    int m_nDSNNotify = -1;
    // Made by the session the first time the message is sent with DSN, and kept.
    std::string m_sDSNEnvelopeID;

  private:
    std::vector<CSMTPAddress>* List(int kind);
    const std::vector<CSMTPAddress>* List(int kind) const;
    // Makes the root the "multipart/mixed" container with its preamble, keeping its character set.
    void MakeRootContainer();

    CSMTPBodyPart m_RootPart;
    std::vector<std::string> m_CustomHeaders;
    int m_bMultipart = 0;
};

// Folds a header line before a blank so that no line is longer than 78 characters where a blank allows it.
std::string FoldHeaderLine(const std::string& line);
// "Subject: " and the subject as Q-encoded words, cut on character boundaries.
std::string EncodeSubjectHeader(const std::string& subject, const std::string& charset);
// The text as one Q-encoded word.
std::string EncodeHeaderWord(const std::string& text, const std::string& charset);
// The text of an HTML document's body without its tags.
std::string HtmlToPlainText(const std::string& html);

}  // namespace qvEmailFramework
